// One-shot UCI read of the network server.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The string value of "package.section.option" (an "@type[i]" section
// selector is allowed), as a new heap copy the caller frees (safe_free);
// NULL when the path does not resolve or names a list. Uses its own context.
char *tarndUciGet(const char *path);

#ifdef __cplusplus
}
#endif
