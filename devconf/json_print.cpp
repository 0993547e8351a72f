/*
 * Renders a cJSON tree as compact text by recursing over each node's type tag, appending
 * everything to one std::string. jsonPrint then copies that string into a malloc'd buffer.
 * jsonWholeNumber accepts a number only when it is whole and inside the given range.
 */
#include "json_print.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace devconf {

namespace {

void number(std::string &out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[400];
  double mag = std::fabs(d);
  // The int-range check comes before the cast, so static_cast<int> never overflows. 3.0 prints "3"
  // and 1e10 prints through %.0f.
  if (d == std::floor(d) && d >= INT_MIN && d <= INT_MAX)
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(d));
  else if (d == std::floor(d))
    std::snprintf(buf, sizeof buf, "%.0f", d);
  else if (mag < 1e-6 || mag > 1e9)
    std::snprintf(buf, sizeof buf, "%e", d);
  else
    std::snprintf(buf, sizeof buf, "%0.9g", d);
  out += buf;
}

void string(std::string &out, const char *s) {
  out += '"';
  // Null is treated as empty. Bytes of 0x80 and above are copied unchanged, so UTF-8 passes
  // through.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : ""); *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", *p);
          out += esc;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  out += '"';
}

void value(std::string &out, const cJSON *item) {
  // Masks off the flag bits cJSON keeps above the type byte.
  switch (item->type & 0xff) {
    case cJSON_False: out += "false"; break;
    case cJSON_True: out += "true"; break;
    case cJSON_NULL: out += "null"; break;
    case cJSON_Number: number(out, item->valuedouble); break;
    case cJSON_String: string(out, item->valuestring); break;
    // Raw items are inserted verbatim, without quoting or escaping.
    case cJSON_Raw: out += item->valuestring ? item->valuestring : ""; break;
    case cJSON_Array:
    case cJSON_Object: {
      bool object = (item->type & 0xff) == cJSON_Object;
      out += object ? '{' : '[';
      // Children form a linked list, and object keys come from each child's string.
      for (const cJSON *c = item->child; c; c = c->next) {
        if (c != item->child) out += ',';
        if (object) {
          string(out, c->string);
          out += ':';
        }
        value(out, c);
      }
      out += object ? '}' : ']';
      break;
    }
    default: out += "null";
  }
}

}  // namespace

char *jsonPrint(const cJSON *item) {
  if (!item) return nullptr;
  std::string text;
  value(text, item);
  // The extra byte copies the terminator as well.
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool jsonWholeNumber(const cJSON *item, double min, double max, double *out) {
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  // NaN fails every comparison and so is refused too.
  if (!(v >= min && v <= max) || v != std::trunc(v)) return false;
  *out = v;
  return true;
}

}  // namespace devconf
