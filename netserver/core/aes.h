// AES block cipher (128/192/256-bit keys): encryption on 32-bit columns
// with tables built at compile time, decryption byte-oriented with the
// inverse S-box; plus CBC over whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct aesContext {
    uint8_t roundKeys[240];  // expanded key, 16 bytes per round plus one
    uint8_t rounds;          // 10, 12 or 14; 0 while no valid key is set
};

// Key of 16, 24 or 32 bytes: 0. Any other length clears the round count
// and returns 255.
int aesSetKey(const uint8_t *key, size_t length, aesContext *ctx);

// One 16-byte block; in and out may be the same buffer. 0 on success,
// 255 when no key is set.
int aesEncrypt(const uint8_t in[16], uint8_t out[16], const aesContext *ctx);
int aesDecrypt(const uint8_t in[16], uint8_t out[16], const aesContext *ctx);

// CBC over `blocks` whole blocks; the IV is updated in place so a longer
// message can be processed in pieces.
int aesCbcEncrypt(const uint8_t *in, uint8_t *out, size_t blocks, uint8_t iv[16],
                  const aesContext *ctx);
int aesCbcDecrypt(const uint8_t *in, uint8_t *out, size_t blocks, uint8_t iv[16],
                  const aesContext *ctx);
