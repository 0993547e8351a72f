/*
 * Wraps malloc, strdup and free so that failure, or a NULL argument, prints a message to stderr
 * and ends the process with status 1; none of them ever returns NULL.
 */
#include "safe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

[[noreturn]] static void bailOut()
{
    // Flushes every open output stream first.
    fflush(nullptr);
    exit(1);
}

extern "C" void *safe_malloc(size_t size)
{
    // A zero-size request asks for 1 byte, because malloc(0) may return NULL; a NULL here can then
    // only mean failure.
    void *p = malloc(size ? size : 1);
    if (!p) {
        fprintf(stderr, "Failed to safe_malloc %d bytes of memory: %s.  Bailing out",
                (int)size, strerror(errno));
        bailOut();
    }
    return p;
}

extern "C" char *safe_strdup(const char *text)
{
    if (!text) {
        fprintf(stderr, "safe_strdup called with NULL which would have crashed strdup. Bailing out");
        bailOut();
    }
    char *copy = strdup(text);
    if (!copy) {
        fprintf(stderr, "Failed to duplicate a string: %s.  Bailing out", strerror(errno));
        bailOut();
    }
    return copy;
}

extern "C" void safe_free(void *ptr)
{
    // A NULL here means a double release or a lost pointer somewhere.
    if (!ptr) {
        fprintf(stderr, "safe_free called with NULL.  Bailing out");
        bailOut();
    }
    free(ptr);
}
