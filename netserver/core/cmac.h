// AES-CMAC (RFC 4493) over AES-128, fed incrementally.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aes.h"

struct aesCmacContext {
    aesContext aes;
    uint8_t x[16];        // running CBC value
    uint8_t pending[16];  // last block, held back until more data or the final
    size_t pendingLen;
};

void aesCmacInit(aesCmacContext *ctx);
// 0 on success, 255 when the key is refused.
int aesCmacSetKey(aesCmacContext *ctx, const uint8_t key[16]);
void aesCmacUpdate(aesCmacContext *ctx, const uint8_t *data, size_t length);
void aesCmacFinal(uint8_t tag[16], aesCmacContext *ctx);

// RFC 4493 subkeys K1, K2 of an already keyed context.
void aesCmacSubkeys(const aesContext *aes, uint8_t k1[16], uint8_t k2[16]);
