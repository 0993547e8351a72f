// Allocation wrappers: they end the process (status 1) instead of returning
// NULL, so callers never handle allocation failure.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *safe_malloc(size_t size);
char *safe_strdup(const char *text);
void safe_free(void *ptr);

#ifdef __cplusplus
}
#endif
