/*
 * Implements AES with the expanded key held in aesContext. Encryption works on four big-endian
 * 32-bit column words: each round combines SubBytes, ShiftRows and MixColumns through four
 * 256-entry tables derived from the S-box at compile time. Decryption works byte by byte with the
 * inverse S-box and an explicit InvMixColumns. aesSetKey must succeed first, because it sets
 * rounds to 10, 12 or 14, and every cipher entry point returns 255 otherwise. The CBC helpers
 * chain whole blocks through aesEncrypt or aesDecrypt and leave the last ciphertext block in iv.
 */
#include "aes.h"

#include <cstring>

namespace {

// Multiplies by x in GF(2^8), reducing by the AES polynomial (0x1b) when the top bit shifts out.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: each set bit of b adds the matching power-of-x multiple of a. For
// example, gmul(a, 3) equals xtime(a) ^ a.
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
        // p steps through the multiplicative group by multiplying by 3, while the shifts keep q
        // equal to p's inverse. The loop therefore visits each nonzero value once before p returns
        // to 1.
        p = uint8_t(p ^ xtime(p));
        q ^= uint8_t(q << 1);
        q ^= uint8_t(q << 2);
        q ^= uint8_t(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        // Applies the affine map to the inverse; 0x63 is its additive constant.
        uint8_t s = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
        t.fwd[p] = s;
    } while (p != 1);
    // Zero has no inverse and never appears in the loop, so its entry is set separately.
    t.fwd[0] = 0x63;
    // The forward box is a permutation, so inverting it entry by entry gives the inverse box.
    for (int i = 0; i < 256; i++)
        t.inv[t.fwd[i]] = uint8_t(i);
    return t;
}

constexpr SBoxes kBox = makeSBoxes();
// Checks a few entries at compile time, so a wrong construction fails the build.
static_assert(kBox.fwd[0x00] == 0x63 && kBox.fwd[0x53] == 0xed && kBox.inv[0x63] == 0x00);

// Encryption rounds on 32-bit columns: one table holds SubBytes and
// MixColumns of a byte for each row position (the others are rotations).
// Every uplink takes a few blocks for its MIC and payload.
struct EncTables {
    uint32_t t[4][256];
};

constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr EncTables makeEncTables()
{
    EncTables e{};
    for (int i = 0; i < 256; i++) {
        uint8_t s = kBox.fwd[i];
        // Packs what S-box output s contributes to a column from row 0: bytes 2s, s, s, 3s from
        // top to bottom. Rows 1 to 3 use the same word rotated right by 8, 16 and 24 bits.
        uint32_t w = uint32_t(xtime(s)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 |
                     uint32_t(uint8_t(xtime(s) ^ s));
        e.t[0][i] = w;
        e.t[1][i] = rotr32(w, 8);
        e.t[2][i] = rotr32(w, 16);
        e.t[3][i] = rotr32(w, 24);
    }
    return e;
}

constexpr EncTables kEnc = makeEncTables();

inline uint32_t loadBe(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void storeBe(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void addRoundKey(uint8_t s[16], const uint8_t *rk)
{
    for (int i = 0; i < 16; i++)
        s[i] ^= rk[i];
}

// State bytes are column-major: byte 4*c + r is row r of column c.
void invSubShift(uint8_t s[16])
{
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[4 * ((c + r) & 3) + r] = kBox.inv[s[4 * c + r]];
    memcpy(s, t, 16);
}

void invMixColumns(uint8_t s[16])
{
    for (int c = 0; c < 4; c++) {
        uint8_t *col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        // InvMixColumns multiplies each column by the fixed matrix with coefficients 14, 11, 13
        // and 9.
        col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
        col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
        col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
        col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
    }
}

// The round count is the only mark of a valid key; aesSetKey sets it to 0 on a bad key.
bool keyed(const aesContext *ctx)
{
    return ctx && (ctx->rounds == 10 || ctx->rounds == 12 || ctx->rounds == 14);
}

} // namespace

int aesSetKey(const uint8_t *key, size_t length, aesContext *ctx)
{
    // Without a context there is nowhere to record the failure, so only 255 is returned.
    if (!ctx)
        return 255;
    if (!key || (length != 16 && length != 24 && length != 32)) {
        ctx->rounds = 0;
        return 255;
    }
    const size_t nk = length / 4;
    // nk + 6 gives 10, 12 or 14 rounds for 4, 6 or 8 key words.
    ctx->rounds = uint8_t(nk + 6);
    if (nk == 4) {
        // Every frame's keys are 128-bit: one word at a time.
        uint32_t w0 = loadBe(key), w1 = loadBe(key + 4), w2 = loadBe(key + 8),
                 w3 = loadBe(key + 12);
        uint8_t *out = ctx->roundKeys;
        // Round key 0 is the key itself; the loop appends the 10 further round keys.
        memcpy(out, key, 16);
        uint8_t rcon = 1;
        for (int r = 1; r <= 10; r++) {
            const uint8_t *S = kBox.fwd;
            // Applies RotWord and SubWord to w3 (byte order 1, 2, 3, 0) and XORs rcon into the top
            // byte.
            w0 ^= (uint32_t(S[(w3 >> 16) & 0xff] ^ rcon) << 24) |
                  uint32_t(S[(w3 >> 8) & 0xff]) << 16 | uint32_t(S[w3 & 0xff]) << 8 |
                  S[w3 >> 24];
            w1 ^= w0;
            w2 ^= w1;
            w3 ^= w2;
            // rcon doubles in GF(2^8) each round: 1, 2, 4 and so on up to 0x80, then 0x1b and
            // 0x36.
            rcon = xtime(rcon);
            out += 16;
            storeBe(out, w0);
            storeBe(out + 4, w1);
            storeBe(out + 8, w2);
            storeBe(out + 12, w3);
        }
        return 0;
    }
    // General schedule: words = 4 * (rounds + 1), which is 52 words (208 bytes) for 192-bit keys
    // and 60 words (240 bytes) for 256-bit keys.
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
    const uint8_t *rk = ctx->roundKeys;
    // The initial AddRoundKey is done on whole words.
    uint32_t s0 = loadBe(in) ^ loadBe(rk), s1 = loadBe(in + 4) ^ loadBe(rk + 4);
    uint32_t s2 = loadBe(in + 8) ^ loadBe(rk + 8), s3 = loadBe(in + 12) ^ loadBe(rk + 12);
    const auto &T = kEnc.t;
    // Runs rounds - 1 full rounds. Output column c takes row r from column (c + r) mod 4, and that
    // index pattern is ShiftRows.
    for (int r = 1; r < ctx->rounds; r++) {
        rk += 16;
        uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xff] ^ T[2][(s2 >> 8) & 0xff] ^
                      T[3][s3 & 0xff] ^ loadBe(rk);
        uint32_t t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xff] ^ T[2][(s3 >> 8) & 0xff] ^
                      T[3][s0 & 0xff] ^ loadBe(rk + 4);
        uint32_t t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xff] ^ T[2][(s0 >> 8) & 0xff] ^
                      T[3][s1 & 0xff] ^ loadBe(rk + 8);
        uint32_t t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xff] ^ T[2][(s1 >> 8) & 0xff] ^
                      T[3][s2 & 0xff] ^ loadBe(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 16;
    const uint8_t *S = kBox.fwd;
    // The final round has no MixColumns, so plain S-box bytes replace the tables.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *k) {
        return (uint32_t(S[a >> 24]) << 24 | uint32_t(S[(b >> 16) & 0xff]) << 16 |
                uint32_t(S[(c >> 8) & 0xff]) << 8 | S[d & 0xff]) ^
               loadBe(k);
    };
    uint32_t o0 = last(s0, s1, s2, s3, rk), o1 = last(s1, s2, s3, s0, rk + 4);
    uint32_t o2 = last(s2, s3, s0, s1, rk + 8), o3 = last(s3, s0, s1, s2, rk + 12);
    // The output is written only after the whole state is in locals, so in and out may be the same
    // buffer.
    storeBe(out, o0);
    storeBe(out + 4, o1);
    storeBe(out + 8, o2);
    storeBe(out + 12, o3);
    return 0;
}

int aesDecrypt(const uint8_t in[16], uint8_t out[16], const aesContext *ctx)
{
    if (!keyed(ctx))
        return 255;
    uint8_t s[16];
    memcpy(s, in, 16);
    // Decryption starts from the last round key and walks the schedule backwards.
    addRoundKey(s, ctx->roundKeys + 16 * ctx->rounds);
    // Each inverse round applies InvShiftRows and InvSubBytes, then AddRoundKey, then
    // InvMixColumns; the last round skips InvMixColumns.
    for (int r = ctx->rounds - 1; r > 0; r--) {
        invSubShift(s);
        addRoundKey(s, ctx->roundKeys + 16 * r);
        invMixColumns(s);
    }
    invSubShift(s);
    addRoundKey(s, ctx->roundKeys);
    // The result is copied out last, so in and out may be the same buffer.
    memcpy(out, s, 16);
    return 0;
}

int aesCbcEncrypt(const uint8_t *in, uint8_t *out, size_t blocks, uint8_t iv[16],
                  const aesContext *ctx)
{
    if (!keyed(ctx))
        return 255;
    for (size_t b = 0; b < blocks; b++) {
        // XORs the plaintext into the chain value and encrypts it in place, so iv ends up holding
        // the last ciphertext block.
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
        // The saved ciphertext block, not out, becomes the next chain value.
        memcpy(iv, c, 16);
    }
    return 0;
}
