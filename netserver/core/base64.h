// Base64 (standard alphabet, "=" padding) into caller-owned buffers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Padded, NUL-terminated text; returns its length, or -1 for NULL
// arguments or when the text and its terminator do not fit.
int b64Encode(const uint8_t *data, size_t len, char *out, size_t outSize);
// Number of bytes decoded (not terminated); -1 for NULL arguments, a length
// of the form 4k+1, a character outside the alphabet, or too small an output.
// Texts whose length is not a multiple of 4 are taken as unpadded.
int b64Decode(const char *text, size_t len, uint8_t *out, size_t outSize);

#ifdef __cplusplus
}
#endif
