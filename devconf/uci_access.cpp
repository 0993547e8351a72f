// UCI access over our UCI store: contexts, dotted-path reads and writes, the
// typed family on a loaded package, formatters, the network server's bulk
// deletions and the syslog level names.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "devconf.h"
#include "uci.h"
#include "uci_items.h"

// Wraps uci::Context so C callers hold an opaque handle; devconf::uciContextOf hands out the inner
// context.
struct dc_uci_ctx {
  uci::Context c;
};

namespace {

// The dc_ handle types are the uci objects reinterpreted; uci_load_package and uci_find_section
// hand out these same pointers cast the other way.
uci::Package *pkgOf(dc_uci_package *p) { return reinterpret_cast<uci::Package *>(p); }
const uci::Section *secOf(const dc_uci_section *s) { return reinterpret_cast<const uci::Section *>(s); }

// Bounded copy that always terminates (len >= 1).
void copyCut(char *buf, int len, std::string_view text) {
  // len - 1 leaves room for the terminator. For example, len 4 and "abcdef" give "abc".
  size_t n = std::min(text.size(), static_cast<size_t>(len - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

// buf is emptied first, so every failure leaves empty text. A path naming a section yields the
// section's type; a plain option yields its value; a list yields its items joined (a, b gives "a
// b"). Any other lookup result returns 1. A context is opened and closed for each call.
int readPath(const char *path, char *buf, int len, bool state) {
  if (!buf || len <= 0) return 1;
  buf[0] = '\0';
  if (!path) return 1;
  dc_uci_ctx *ctx = nullptr;
  if (uci_open_context(&ctx) != 0) return 1;
  if (state) ctx->c.addDeltaPath(uci::kStateDir);
  uci::Ptr ptr;
  int rc = 1;
  if (ctx->c.lookup(ptr, path) == uci::OK && ptr.complete && ptr.s) {
    if (ptr.option.empty()) {
      copyCut(buf, len, ptr.s->type());
      rc = 0;
    } else if (ptr.o && !ptr.o->isList()) {
      copyCut(buf, len, ptr.o->value());
      rc = 0;
    } else if (ptr.o) {
      // Items joined by one blank; an empty list gives an empty text.
      std::string joined;
      const auto &items = ptr.o->items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) joined += ' ';
        joined += items[i];
      }
      copyCut(buf, len, joined);
      rc = 0;
    }
  }
  uci_close_context(&ctx);
  return rc;
}

const uci::Option *optionOf(const dc_uci_section *section, const char *name) {
  if (!section || !name) return nullptr;
  return secOf(section)->option(name);
}

// The value of a string option, or null (missing, list, no name).
const std::string *stringOf(const dc_uci_section *section, const char *name) {
  const uci::Option *o = optionOf(section, name);
  return o && !o->isList() ? &o->value() : nullptr;
}

// The typed numeric getters: out = unreadable first, then the converted value.
template <typename T, typename Convert>
int getNumber(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, T *out, T unreadable,
              Convert convert) {
  if (!out) return 2;
  *out = unreadable;
  const std::string *v = ctx ? stringOf(section, name) : nullptr;
  if (!v) return 2;
  *out = convert(v->c_str());
  return 0;
}

// The option is changed only in the context; the caller must save and commit. A null name is
// passed as an empty option name, and the set's own result is not returned.
int setOption(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section, const char *name,
              const char *text) {
  if (!ctx || !pkg || !section || !text) return 2;
  ctx->c.set(pkgOf(pkg)->name(), secOf(section)->name(), name ? name : "", text);
  return 0;
}

// Names are gathered first and deleted afterwards, so no section is deleted while the sections are
// being walked. Only the tarnd package is touched. Returns 4 when the context or the package
// cannot be opened, else 0; the save and commit results are ignored.
int clearSections(const char *type) {
  dc_uci_ctx *ctx = nullptr;
  if (uci_open_context(&ctx) != 0) return 4;
  uci::Package *p = nullptr;
  if (ctx->c.load("tarnd", &p) != uci::OK) {
    uci_close_context(&ctx);
    return 4;
  }
  std::vector<std::string> names;
  for (const auto &s : p->sections())
    if (s.type() == type) names.push_back(s.name());
  for (const auto &n : names) ctx->c.del("tarnd", n, "");
  ctx->c.save("tarnd");
  ctx->c.commit("tarnd");
  uci_close_context(&ctx);
  return 0;
}

// Indexed 0..7 in the order of the syslog priorities, from emergency to debug.
constexpr const char *kLevelNames[8] = {"emergency", "alert", "critical", "error",
                                        "warning",   "notice", "info",    "debug"};

}  // namespace

// Uses a fresh uci::Context of its own, not a dc_uci_ctx. A plain option gives one item. At most
// max items are kept, so max 0 gives none. Returns true even when items were dropped.
bool devconf::uciListItems(const char *path, std::vector<std::string> &items, size_t max) {
  items.clear();
  uci::Context c;
  uci::Ptr ptr;
  if (!path || c.lookup(ptr, path) != uci::OK || !ptr.o) return false;
  if (!ptr.o->isList()) items.push_back(ptr.o->value());
  for (const auto &item : ptr.o->items())
    if (items.size() < max) items.push_back(item);
  items.resize(std::min(items.size(), max));
  return true;
}

extern "C" {

// Returns 4 for a null handle or a failed allocation; the handle is then null.
int uci_open_context(dc_uci_ctx **handle) {
  if (!handle) return 4;
  *handle = new (std::nothrow) dc_uci_ctx;
  return *handle ? 0 : 4;
}

// Nulls the handle, so closing the same handle twice does nothing the second time.
void uci_close_context(dc_uci_ctx **handle) {
  if (!handle || !*handle) return;
  delete *handle;
  *handle = nullptr;
}

// *out is cleared first, so it is non-null only on success; the load code is returned as it is.
int uci_load_package(dc_uci_ctx *ctx, const char *name, dc_uci_package **out) {
  if (out) *out = nullptr;
  if (!ctx || !name || !out) return uci::ERR_INVAL;
  uci::Package *p = nullptr;
  int rc = ctx->c.load(name, &p);
  if (rc == uci::OK) *out = reinterpret_cast<dc_uci_package *>(p);
  return rc;
}

// Callers here save before they commit.
int uci_save_package(dc_uci_ctx *ctx, dc_uci_package *pkg) {
  if (!ctx || !pkg) return uci::ERR_INVAL;
  return ctx->c.save(pkgOf(pkg)->name());
}

int uci_commit_package(dc_uci_ctx *ctx, dc_uci_package *pkg) {
  if (!ctx || !pkg) return uci::ERR_INVAL;
  return ctx->c.commit(pkgOf(pkg)->name());
}

void uci_unload_package(dc_uci_ctx *ctx, dc_uci_package *pkg) {
  if (!ctx || !pkg) return;
  // The name is copied first, so unload does not get a string borrowed from the package it
  // unloads.
  std::string name = pkgOf(pkg)->name();
  ctx->c.unload(name);
}

// Returns null when the section is missing; the const_cast only fits the mutable C handle type.
dc_uci_section *uci_find_section(dc_uci_ctx *ctx, dc_uci_package *pkg, const char *name) {
  if (!ctx || !pkg || !name) return nullptr;
  const uci::Section *s = pkgOf(pkg)->section(name);
  return reinterpret_cast<dc_uci_section *>(const_cast<uci::Section *>(s));
}

const dc_uci_option *uci_find_option(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name) {
  if (!ctx) return nullptr;
  return reinterpret_cast<const dc_uci_option *>(optionOf(section, name));
}

// Null for a missing option or a list option; otherwise the text points into the stored option
// value.
const char *uci_get_option_string(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name) {
  if (!ctx) return nullptr;
  const std::string *v = stringOf(section, name);
  return v ? v->c_str() : nullptr;
}

// Splits in place at each single blank, which becomes a terminator; consecutive blanks give empty
// words. Once the slots are full, the rest stays in the last word. For example, "a b c" with 2
// slots gives "a" and "b c" and returns 2; empty text gives one empty word.
int split_words(char *text, char **slots, int nslots) {
  if (!text || !slots || nslots <= 0) return 0;
  int n = 0;
  slots[n++] = text;
  for (char *p = text; *p && n < nslots; ++p) {
    if (*p == ' ') {
      *p = '\0';
      slots[n++] = p + 1;
    }
  }
  return n;
}

int uci_get_config_option(const char *path, char *buf, int len) { return readPath(path, buf, len, false); }

int uci_get_state_option(const char *path, char *buf, int len) { return readPath(path, buf, len, true); }

// A null path returns 1. A named option in a missing section, or a null value, returns 2. Set,
// save and commit each run only if the step before succeeded, and the first failing code is
// returned.
int uci_set_config_option(const char *path, const char *value) {
  dc_uci_ctx *ctx = nullptr;
  if (uci_open_context(&ctx) != 0) return 4;
  int rc = 1;
  uci::Ptr ptr;
  if (path) {
    rc = ctx->c.lookup(ptr, path);
    if (rc == uci::OK && ((!ptr.s && !ptr.option.empty()) || !value)) rc = 2;
    if (rc == uci::OK) rc = ctx->c.set(ptr, value);
    if (rc == uci::OK) rc = ctx->c.save(ptr.package);
    if (rc == uci::OK) rc = ctx->c.commit(ptr.package);
  }
  uci_close_context(&ctx);
  return rc;
}

// Unlike the getNumber family, out is left untouched when the option cannot be read.
int UCI_GET_INT_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, int *out) {
  const std::string *v = ctx && out ? stringOf(section, name) : nullptr;
  if (!v) return 2;
  *out = std::atoi(v->c_str());
  return 0;
}

int UCI_GET_STRING_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, char *out,
                       int cap, int *len_out) {
  // out is emptied and *len_out zeroed before the lookup; on success *len_out is the length after
  // any cut.
  if (!out || cap <= 0) return 2;
  out[0] = '\0';
  if (len_out) *len_out = 0;
  const std::string *v = ctx ? stringOf(section, name) : nullptr;
  if (!v) return 2;
  copyCut(out, cap, *v);
  if (len_out) *len_out = static_cast<int>(std::strlen(out));
  return 0;
}

int UCI_GET_INT32_VAL_DEF(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name,
                          int32_t *out, int32_t def) {
  // def is stored in out whenever the option is missing or is a list.
  return getNumber(ctx, section, name, out, def, [](const char *v) { return static_cast<int32_t>(std::atol(v)); });
}

int UCI_GET_UINT8_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, uint8_t *out) {
  // The int is narrowed to 8 bits, so "300" gives 44.
  return getNumber(ctx, section, name, out, uint8_t{0}, [](const char *v) { return static_cast<uint8_t>(std::atoi(v)); });
}

int UCI_GET_INT32_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, int32_t *out) {
  return getNumber(ctx, section, name, out, 0, [](const char *v) { return static_cast<int32_t>(std::atol(v)); });
}

int UCI_GET_UINT32_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, uint32_t *out) {
  // atol then a cast to unsigned, so "-1" gives 4294967295.
  return getNumber(ctx, section, name, out, 0u, [](const char *v) { return static_cast<uint32_t>(std::atol(v)); });
}

int UCI_GET_BOOL_VAL(dc_uci_ctx *ctx, const dc_uci_section *section, const char *name, uint8_t *out) {
  // Any nonzero number gives 1; "abc" gives 0.
  return getNumber(ctx, section, name, out, uint8_t{0}, [](const char *v) { return uint8_t{std::atoi(v) != 0}; });
}

int UCI_SET_INT32_VAL(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                      const char *name, int32_t value) {
  // 16 bytes hold the longest int32 text, "-2147483648" (11 characters).
  char text[16];
  return setOption(ctx, pkg, section, name, uci_fmt_i32(text, sizeof text, value));
}

int UCI_SET_STRING_VAL(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                       const char *name, const char *text) {
  return setOption(ctx, pkg, section, name, text);
}

int UCI_DELETE_OPTION(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                      const char *name) {
  // Null arguments are skipped without an error; the result is always 0.
  if (ctx && pkg && section && name) ctx->c.del(pkgOf(pkg)->name(), secOf(section)->name(), name);
  return 0;
}

int uci_add_list_item(dc_uci_ctx *ctx, dc_uci_package *pkg, const dc_uci_section *section,
                      const char *name, const char *item) {
  if (!ctx || !pkg || !section || !name || !item) return 2;
  return ctx->c.addList(pkgOf(pkg)->name(), secOf(section)->name(), name, item);
}

char *uci_fmt_u32(char *buf, size_t size, uint32_t value) {
  if (buf && size) std::snprintf(buf, size, "%u", value);
  return buf;
}

// Only the low 16 bits are kept, so 70000 is written as "4464".
char *uci_fmt_u16(char *buf, size_t size, uint32_t value) {
  if (buf && size) std::snprintf(buf, size, "%u", value & 0xffffu);
  return buf;
}

char *uci_fmt_i32(char *buf, size_t size, int32_t value) {
  if (buf && size) std::snprintf(buf, size, "%d", value);
  return buf;
}

char *uci_fmt_bool(char *buf, size_t size, int value) {
  // Only the low byte counts, so 256 gives "0".
  if (buf && size) std::snprintf(buf, size, "%s", (value & 0xff) ? "1" : "0");
  return buf;
}

char *uci_fmt_str(char *buf, size_t size, const char *text) {
  if (buf && size) std::snprintf(buf, size, "%s", text ? text : "");
  return buf;
}

char *uci_fmt_float(char *buf, size_t size, double value) {
  // %f writes six decimals, so 1.5 gives "1.500000".
  if (buf && size) std::snprintf(buf, size, "%f", value);
  return buf;
}

// Each clears every tarnd section of one type.
int uci_clear_ns_devices(void) { return clearSections("device"); }
int uci_clear_ns_app(void) { return clearSections("app"); }
int uci_clear_ns_gateway(void) { return clearSections("gateway"); }

const char *log_level_name(int index) {
  // Null for any index outside 0..7.
  return index >= 0 && index < 8 ? kLevelNames[index] : nullptr;
}

// Matching is case-sensitive; a null or unknown name gives 5 (notice).
int log_level_index(const char *name) {
  for (int i = 0; name && i < 8; ++i)
    if (std::strcmp(name, kLevelNames[i]) == 0) return i;
  return 5;
}

}  // extern "C"

// Null for a null handle.
uci::Context *devconf::uciContextOf(dc_uci_ctx *ctx) { return ctx ? &ctx->c : nullptr; }
