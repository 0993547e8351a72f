/*
 * Appends text to a bounded buffer while counting its full length: each write stores what fits,
 * keeps the stored part NUL-terminated, and still adds its whole length to len, so callers compare
 * len with size to detect truncation.
 */
#include "json_out.h"

#include <cstdio>

void json_out::printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // Once the buffer is full, vsnprintf with a null buffer only measures, so len keeps growing by
    // the true length.
    int n = len < size ? vsnprintf(buf + len, size - len, format, ap) : vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) failed = true;
    else len += size_t(n);
}

void json_out::put(char c) {
    // The character is stored only with room for its terminator too; with one byte left only the
    // terminator goes in. len grows by one in every case.
    if (len + 1 < size) {
        buf[len] = c;
        buf[len + 1] = '\0';
    } else if (len < size) {
        buf[len] = '\0';
    }
    len++;
}

void json_out::string(const char *s) {
    if (!s) {
        printf("null");
        return;
    }
    put('"');
    for (; *s; ++s) {
        auto c = static_cast<unsigned char>(*s);
        switch (c) {
        case '"': put('\\'); put('"'); break;
        case '\\': put('\\'); put('\\'); break;
        case '\b': put('\\'); put('b'); break;
        case '\f': put('\\'); put('f'); break;
        case '\n': put('\\'); put('n'); break;
        case '\r': put('\\'); put('r'); break;
        case '\t': put('\\'); put('t'); break;
        default:
            if (c < 0x20) printf("\\u%04x", c);
            else put(char(c));
        }
    }
    put('"');
}
