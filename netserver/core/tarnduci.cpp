/*
 * Looks up a UCI option in a fresh context and returns a heap copy of its single value.
 */
#include "tarnduci.h"

#include "safe.h"
#include "uci.h"

char *tarndUciGet(const char *path) {
  if (!path) return nullptr;
  uci::Context ctx;
  uci::Ptr ptr;
  if (ctx.lookup(ptr, path) != uci::OK || ptr.option.empty() || !ptr.o || ptr.o->isList()) return nullptr;
  return safe_strdup(ptr.o->value().c_str());
}
