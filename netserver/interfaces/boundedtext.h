// Printf-style appends to a fixed buffer for documents that must go out
// whole: once a piece does not fit, the writer stays failed and nothing more
// is added, so a caller drops the document instead of sending it cut.
#pragma once
#include <cstddef>
#include <cstdio>

struct BoundedText {
    char *buf;
    size_t cap;
    size_t len = 0;
    bool ok = true;

    template <typename... Args>
    void put(const char *fmt, Args... args) {
        if (!ok) return;
        int n = snprintf(buf + len, cap - len, fmt, args...);
        if (n < 0 || size_t(n) >= cap - len)
            ok = false;
        else
            len += size_t(n);
    }
};
