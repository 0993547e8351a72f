// JSON helpers shared by the library and the agent. The printer writes
// unformatted text with the gateway's number rule (integral int-range values
// "%d", other integral values "%.0f", magnitudes below 1e-6 or above 1e9
// "%e", the rest "%0.9g", non-finite numbers null). The whole-number reader
// is the one way a JSON number becomes an integer field: a value that is
// not whole or does not fit is refused, never cast.
#pragma once

#include <cjson/cJSON.h>

#include <limits>

namespace devconf {

// malloc'd text (the caller frees it), NULL for a NULL item or no memory.
char *jsonPrint(const cJSON *item);

// True when item is a number with a whole value within [min, max], which
// goes to *out; false (and *out untouched) otherwise.
bool jsonWholeNumber(const cJSON *item, double min, double max, double *out);

// The same within the range of an integer type of at most 32 bits.
template <class T>
bool jsonWhole(const cJSON *item, T *out) {
  static_assert(std::numeric_limits<T>::is_integer && sizeof(T) <= 4, "exact in a double");
  double v = 0;
  if (!jsonWholeNumber(item, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()), &v))
    return false;
  *out = static_cast<T>(v);
  return true;
}

}  // namespace devconf
