#include "aes.h"

#include <cstring>

namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

struct SBoxes {
    uint8_t fwd[256];
    uint8_t inv[256];
};

// Built at compile time: walk GF(2^8) with the generator 3 and its inverse
// together, then apply the affine map.
constexpr SBoxes makeSBoxes()
{
    SBoxes t{};
    uint8_t p = 1, q = 1;
    do {
        p = uint8_t(p ^ xtime(p));
        q ^= uint8_t(q << 1);
        q ^= uint8_t(q << 2);
        q ^= uint8_t(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        uint8_t s = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
        t.fwd[p] = s;
    } while (p != 1);
    t.fwd[0] = 0x63;
    for (int i = 0; i < 256; i++)
        t.inv[t.fwd[i]] = uint8_t(i);
    return t;
}

constexpr SBoxes kBox = makeSBoxes();
static_assert(kBox.fwd[0x00] == 0x63 && kBox.fwd[0x53] == 0xed && kBox.inv[0x63] == 0x00);

void addRoundKey(uint8_t s[16], const uint8_t *rk)
{
    for (int i = 0; i < 16; i++)
        s[i] ^= rk[i];
}

// State bytes are column-major: byte 4*c + r is row r of column c.
void subShift(uint8_t s[16])
{
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[4 * c + r] = kBox.fwd[s[4 * ((c + r) & 3) + r]];
    memcpy(s, t, 16);
}

void invSubShift(uint8_t s[16])
{
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[4 * ((c + r) & 3) + r] = kBox.inv[s[4 * c + r]];
    memcpy(s, t, 16);
}

void mixColumns(uint8_t s[16])
{
    for (int c = 0; c < 4; c++) {
        uint8_t *col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        col[0] ^= all ^ xtime(a0 ^ a1);
        col[1] ^= all ^ xtime(a1 ^ a2);
        col[2] ^= all ^ xtime(a2 ^ a3);
        col[3] ^= all ^ xtime(a3 ^ a0);
    }
}

void invMixColumns(uint8_t s[16])
{
    for (int c = 0; c < 4; c++) {
        uint8_t *col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
        col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
        col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
        col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
    }
}

bool keyed(const aesContext *ctx)
{
    return ctx && (ctx->rounds == 10 || ctx->rounds == 12 || ctx->rounds == 14);
}

} // namespace

int aesSetKey(const uint8_t *key, size_t length, aesContext *ctx)
{
    if (!ctx)
        return 255;
    if (!key || (length != 16 && length != 24 && length != 32)) {
        ctx->rounds = 0;
        return 255;
    }
    const size_t nk = length / 4;
    ctx->rounds = uint8_t(nk + 6);
    const size_t words = 4 * (size_t(ctx->rounds) + 1);
    uint8_t *w = ctx->roundKeys;
    memcpy(w, key, length);
    uint8_t rcon = 1;
    for (size_t i = nk; i < words; i++) {
        uint8_t t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            uint8_t t0 = t[0];
            t[0] = uint8_t(kBox.fwd[t[1]] ^ rcon);
            t[1] = kBox.fwd[t[2]];
            t[2] = kBox.fwd[t[3]];
            t[3] = kBox.fwd[t0];
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (auto &b : t)
                b = kBox.fwd[b];
        }
        for (int j = 0; j < 4; j++)
            w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    }
    return 0;
}

int aesEncrypt(const uint8_t in[16], uint8_t out[16], const aesContext *ctx)
{
    if (!keyed(ctx))
        return 255;
    uint8_t s[16];
    memcpy(s, in, 16);
    addRoundKey(s, ctx->roundKeys);
    for (int r = 1; r < ctx->rounds; r++) {
        subShift(s);
        mixColumns(s);
        addRoundKey(s, ctx->roundKeys + 16 * r);
    }
    subShift(s);
    addRoundKey(s, ctx->roundKeys + 16 * ctx->rounds);
    memcpy(out, s, 16);
    return 0;
}

int aesDecrypt(const uint8_t in[16], uint8_t out[16], const aesContext *ctx)
{
    if (!keyed(ctx))
        return 255;
    uint8_t s[16];
    memcpy(s, in, 16);
    addRoundKey(s, ctx->roundKeys + 16 * ctx->rounds);
    for (int r = ctx->rounds - 1; r > 0; r--) {
        invSubShift(s);
        addRoundKey(s, ctx->roundKeys + 16 * r);
        invMixColumns(s);
    }
    invSubShift(s);
    addRoundKey(s, ctx->roundKeys);
    memcpy(out, s, 16);
    return 0;
}

int aesCbcEncrypt(const uint8_t *in, uint8_t *out, size_t blocks, uint8_t iv[16],
                  const aesContext *ctx)
{
    if (!keyed(ctx))
        return 255;
    for (size_t b = 0; b < blocks; b++) {
        for (int i = 0; i < 16; i++)
            iv[i] ^= in[16 * b + i];
        aesEncrypt(iv, iv, ctx);
        memcpy(out + 16 * b, iv, 16);
    }
    return 0;
}

int aesCbcDecrypt(const uint8_t *in, uint8_t *out, size_t blocks, uint8_t iv[16],
                  const aesContext *ctx)
{
    if (!keyed(ctx))
        return 255;
    for (size_t b = 0; b < blocks; b++) {
        uint8_t c[16], p[16];
        memcpy(c, in + 16 * b, 16);  // in and out may overlap
        aesDecrypt(c, p, ctx);
        for (int i = 0; i < 16; i++)
            out[16 * b + i] = p[i] ^ iv[i];
        memcpy(iv, c, 16);
    }
    return 0;
}
