// Appending JSON text to a caller's buffer, shared by the shadow and jobs
// documents: a running printf that counts the full length even when the
// buffer is too small, and strings written quoted and escaped.
#pragma once

#include <cstdarg>
#include <cstddef>

struct json_out {
    char *buf;
    size_t size;
    size_t len;           // full length written so far (may exceed size)
    bool failed = false;  // a conversion failed

    json_out(char *b, size_t s, size_t start = 0) : buf(b), size(s), len(start) {}
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void put(char c);
    // A string value: quoted, with quote, backslash and control characters
    // escaped; null prints null.
    void string(const char *s);
    bool fits() const { return len < size; }
};
