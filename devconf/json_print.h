// JSON printer shared by the library and the agent: unformatted text with
// the gateway's number rule (integral int-range values "%d", other integral
// values "%.0f", magnitudes below 1e-6 or above 1e9 "%e", the rest "%0.9g",
// non-finite numbers null).
#pragma once

#include <cjson/cJSON.h>

namespace devconf {

// malloc'd text (the caller frees it), NULL for a NULL item or no memory.
char *jsonPrint(const cJSON *item);

}  // namespace devconf
