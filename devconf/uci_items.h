// Items of a UCI list option by dotted path, for readers that need them one
// by one rather than joined.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace devconf {

// At most max items of the list (a string option counts as one item);
// false when the path names no option.
bool uciListItems(const char *path, std::vector<std::string> &items, size_t max);

}  // namespace devconf

namespace uci {
class Context;
}
struct dc_uci_ctx;

namespace devconf {

// The store context behind a library handle (NULL for a NULL handle).
uci::Context *uciContextOf(dc_uci_ctx *ctx);

}  // namespace devconf
