/*
 * Computes an AES-CMAC tag incrementally. aesCmacSetKey keys the cipher and clears the chaining
 * value, aesCmacUpdate folds each complete block into it but always holds the latest block back in
 * pending, and aesCmacFinal masks that block with a subkey derived from encrypting a zero block,
 * absorbs it and returns the chaining value as the tag. Final also clears the state, so the same
 * key can authenticate a new message.
 */
#include "cmac.h"

#include <cstring>

namespace {

// Doubling in GF(2^128) with the constant 0x87.
void dbl(const uint8_t in[16], uint8_t out[16])
{
    // Byte 0 is the most significant: each output byte takes the top bit of the next input byte.
    uint8_t carry = in[0] & 0x80;
    for (int i = 0; i < 15; i++)
        out[i] = uint8_t((in[i] << 1) | (in[i + 1] >> 7));
    out[15] = uint8_t(in[15] << 1);
    if (carry)
        out[15] ^= 0x87;
}

void absorb(aesCmacContext *ctx, const uint8_t block[16])
{
    for (int i = 0; i < 16; i++)
        ctx->x[i] ^= block[i];
    aesEncrypt(ctx->x, ctx->x, &ctx->aes);
}

} // namespace

void aesCmacSubkeys(const aesContext *aes, uint8_t k1[16], uint8_t k2[16])
{
    uint8_t l[16] = {0};
    aesEncrypt(l, l, aes);
    dbl(l, k1);
    dbl(k1, k2);
}

void aesCmacInit(aesCmacContext *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
}

int aesCmacSetKey(aesCmacContext *ctx, const uint8_t key[16])
{
    memset(ctx->x, 0, sizeof(ctx->x));
    ctx->pendingLen = 0;
    return aesSetKey(key, 16, &ctx->aes);
}

void aesCmacUpdate(aesCmacContext *ctx, const uint8_t *data, size_t length)
{
    while (length > 0) {
        // A full pending block is absorbed only once more data follows it:
        // the final block is treated differently.
        if (ctx->pendingLen == 16) {
            absorb(ctx, ctx->pending);
            ctx->pendingLen = 0;
        }
        size_t n = 16 - ctx->pendingLen;
        if (n > length)
            n = length;
        memcpy(ctx->pending + ctx->pendingLen, data, n);
        ctx->pendingLen += n;
        data += n;
        length -= n;
    }
}

void aesCmacFinal(uint8_t tag[16], aesCmacContext *ctx)
{
    uint8_t k1[16], k2[16];
    aesCmacSubkeys(&ctx->aes, k1, k2);
    uint8_t last[16];
    // A complete final block is masked with K1. A partial or empty one is padded with 0x80 and
    // zeros and masked with K2; for example, 5 pending bytes give data in bytes 0 to 4, 0x80 in
    // byte 5 and zeros in bytes 6 to 15.
    if (ctx->pendingLen == 16) {
        for (int i = 0; i < 16; i++)
            last[i] = ctx->pending[i] ^ k1[i];
    } else {
        memset(last, 0, sizeof(last));
        memcpy(last, ctx->pending, ctx->pendingLen);
        last[ctx->pendingLen] = 0x80;
        for (int i = 0; i < 16; i++)
            last[i] ^= k2[i];
    }
    absorb(ctx, last);
    memcpy(tag, ctx->x, 16);
    memset(ctx->x, 0, sizeof(ctx->x));
    ctx->pendingLen = 0;
}
