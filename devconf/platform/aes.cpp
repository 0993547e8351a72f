// AES-128 (FIPS-197) on a caller-allocated context: ECB on one block, CBC and
// CTR over buffers, with the IV kept in the context so calls continue the
// chain.
#include <cstring>

#include "devconf_platform.h"

namespace {

// AES-128 runs ten rounds over 16-byte blocks.
constexpr int kRounds = 10;
constexpr int kBlock = 16;
// Eleven 16-byte round keys plus the IV; the header's AES_ctx must keep this layout.
static_assert(sizeof(AES_ctx) == 176 + 16);

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// The inverse S-box, derived from the forward one at compile time.
constexpr auto kInvSbox = [] {
  // The table is wrapped in a struct so the constexpr lambda can return it by value; because the
  // S-box is a permutation, every entry gets written.
  struct {
    uint8_t v[256];
  } inv{};
  for (int i = 0; i < 256; ++i) inv.v[kSbox[i]] = static_cast<uint8_t>(i);
  return inv;
}();

// Read at i / 4 for i = 4, 8, ... 40, so only entries 1 to 10 are used.
constexpr uint8_t kRcon[kRounds + 1] = {0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Multiplies by 2 in GF(2^8): a left shift, reduced with 0x1b when the top bit falls out; e.g.
// 0x80 gives 0x1b and 0x57 gives 0xae.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x >> 7) * 0x1b)); }

// Shift-and-add product in GF(2^8): for each set bit of y, the matching doubling of x is XORed in;
// e.g. mul(0x57, 0x13) is 0x57 ^ 0xae ^ 0x07 = 0xfe.
uint8_t mul(uint8_t x, uint8_t y) {
  uint8_t r = 0;
  while (y) {
    if (y & 1) r ^= x;
    x = xtime(x);
    y >>= 1;
  }
  return r;
}

// Builds 44 four-byte words (176 bytes) from the 16-byte key. Each word is the word four back XOR
// the previous word; for every fourth word, the previous word is first rotated left one byte and
// substituted, and its first byte is XORed with the round constant.
void expandKey(uint8_t *roundKey, const uint8_t *key) {
  std::memcpy(roundKey, key, kBlock);
  for (int i = 4; i < 4 * (kRounds + 1); ++i) {
    uint8_t t[4];
    std::memcpy(t, roundKey + 4 * (i - 1), 4);
    if (i % 4 == 0) {
      uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / 4]);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    }
    for (int j = 0; j < 4; ++j) roundKey[4 * i + j] = roundKey[4 * (i - 4) + j] ^ t[j];
  }
}

// Round key r occupies bytes 16r to 16r + 15.
void addRoundKey(uint8_t *s, const uint8_t *roundKey, int round) {
  for (int i = 0; i < kBlock; ++i) s[i] ^= roundKey[round * kBlock + i];
}

// The state is column-major: byte r + 4c is row r of column c.
void shiftRows(uint8_t *s, bool inverse) {
  uint8_t t[kBlock];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // Forward, row r rotates left by r, so new column c takes old column c + r; the inverse
      // rotates right. The copy in t is needed because working in place would read bytes already
      // overwritten.
      int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[r + 4 * c] = s[r + 4 * from];
    }
  std::memcpy(s, t, kBlock);
}

void mixColumns(uint8_t *s, bool inverse) {
  // Forward coefficients are 2, 3, 1, 1 and inverse ones 14, 11, 13, 9, applied in a circulant:
  // row r sums m[k] times the column's byte r + k.
  const uint8_t m[4] = {static_cast<uint8_t>(inverse ? 14 : 2), static_cast<uint8_t>(inverse ? 11 : 3),
                        static_cast<uint8_t>(inverse ? 13 : 1), static_cast<uint8_t>(inverse ? 9 : 1)};
  for (int c = 0; c < 4; ++c) {
    uint8_t *col = s + 4 * c, a[4];
    // The column is copied first because every output row reads all four input bytes.
    std::memcpy(a, col, 4);
    for (int r = 0; r < 4; ++r)
      col[r] = mul(a[r], m[0]) ^ mul(a[(r + 1) % 4], m[1]) ^ mul(a[(r + 2) % 4], m[2]) ^ mul(a[(r + 3) % 4], m[3]);
  }
}

void encryptBlock(const uint8_t *roundKey, uint8_t *s) {
  addRoundKey(s, roundKey, 0);
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kBlock; ++i) s[i] = kSbox[s[i]];
    shiftRows(s, false);
    // The last round skips MixColumns, as the cipher specifies.
    if (round != kRounds) mixColumns(s, false);
    addRoundKey(s, roundKey, round);
  }
}

void decryptBlock(const uint8_t *roundKey, uint8_t *s) {
  // Undoes encryption in reverse order, using round keys from 10 down to 0, with InvMixColumns
  // after every key but the last.
  addRoundKey(s, roundKey, kRounds);
  for (int round = kRounds - 1; round >= 0; --round) {
    shiftRows(s, true);
    for (int i = 0; i < kBlock; ++i) s[i] = kInvSbox.v[s[i]];
    addRoundKey(s, roundKey, round);
    if (round != 0) mixColumns(s, true);
  }
}

void xorBlock(uint8_t *dst, const uint8_t *with) {
  for (int i = 0; i < kBlock; ++i) dst[i] ^= with[i];
}

}  // namespace

extern "C" {

void AES_init_ctx(struct AES_ctx *ctx, const uint8_t *key) { expandKey(ctx->RoundKey, key); }

void AES_init_ctx_iv(struct AES_ctx *ctx, const uint8_t *key, const uint8_t *iv) {
  expandKey(ctx->RoundKey, key);
  std::memcpy(ctx->Iv, iv, kBlock);
}

void AES_ctx_set_iv(struct AES_ctx *ctx, const uint8_t *iv) { std::memcpy(ctx->Iv, iv, kBlock); }

void AES_ECB_encrypt(const struct AES_ctx *ctx, uint8_t *buf) { encryptBlock(ctx->RoundKey, buf); }

void AES_ECB_decrypt(const struct AES_ctx *ctx, uint8_t *buf) { decryptBlock(ctx->RoundKey, buf); }

// Whole blocks only: any other length leaves buffer and context as they are.
void AES_CBC_encrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length) {
  if (length % kBlock) return;
  // iv points at the previous ciphertext block in the buffer, so each block chains on the one just
  // encrypted.
  const uint8_t *iv = ctx->Iv;
  for (size_t i = 0; i < length; i += kBlock) {
    xorBlock(buf + i, iv);
    encryptBlock(ctx->RoundKey, buf + i);
    iv = buf + i;
  }
  // The last ciphertext block becomes the context's IV so that the next call continues the chain;
  // an empty buffer leaves it as it was.
  if (length) std::memcpy(ctx->Iv, iv, kBlock);
}

void AES_CBC_decrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length) {
  if (length % kBlock) return;
  for (size_t i = 0; i < length; i += kBlock) {
    uint8_t next[kBlock];
    // The ciphertext is saved before decrypting in place because it is the IV for the following
    // block.
    std::memcpy(next, buf + i, kBlock);
    decryptBlock(ctx->RoundKey, buf + i);
    xorBlock(buf + i, ctx->Iv);
    std::memcpy(ctx->Iv, next, kBlock);
  }
}

void AES_CTR_xcrypt_buffer(struct AES_ctx *ctx, uint8_t *buf, size_t length) {
  uint8_t stream[kBlock];
  // Starting at 16 forces a fresh keystream block on the first byte; keystream bytes unused at
  // return are dropped, so the next call begins at a new counter block.
  int used = kBlock;
  for (size_t i = 0; i < length; ++i, ++used) {
    if (used == kBlock) {
      std::memcpy(stream, ctx->Iv, kBlock);
      encryptBlock(ctx->RoundKey, stream);
      // Increments the 16-byte counter big-endian, carrying while a byte wraps to zero; e.g. ...00
      // ff becomes ...01 00, and all 0xff wraps to all zero.
      for (int b = kBlock - 1; b >= 0 && ++ctx->Iv[b] == 0; --b) {
      }
      used = 0;
    }
    buf[i] ^= stream[used];
  }
}

}  // extern "C"
