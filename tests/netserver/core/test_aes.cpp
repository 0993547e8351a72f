// AES and AES-CMAC against the published vectors and against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes.h"
#include "cmac.h"
#include "hexbytes.h"

namespace {

// Returns n bytes counting up from zero, so seq(16) is 00 01 … 0f. The uint8_t cast wraps each
// value modulo 256, so seq(300)[256] is 0.
Bytes seq(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i);
    return b;
}

// Runs init, set key, a single update and final, in that order, and returns the 16-byte tag. A
// refused key is only a non-fatal expectation failure, so a tag is still computed and returned.
Bytes cmacOf(const Bytes &key, const Bytes &msg)
{
    aesCmacContext c;
    aesCmacInit(&c);
    EXPECT_EQ(aesCmacSetKey(&c, key.data()), 0);
    aesCmacUpdate(&c, msg.data(), msg.size());
    Bytes tag(16);
    aesCmacFinal(tag.data(), &c);
    return tag;
}

// Each case encrypts the same plaintext under a key of bytes 0 … keyLen-1. The same context then
// decrypts the result back, so one aesSetKey call serves both directions.
TEST(Aes, Fips197Vectors)
{
    struct Case {
        size_t keyLen;
        const char *cipher;
    } cases[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    for (const auto &c : cases) {
        // Labels any failure inside this iteration with the key length being tested.
        SCOPED_TRACE(c.keyLen);
        aesContext ctx;
        ASSERT_EQ(aesSetKey(seq(c.keyLen).data(), c.keyLen, &ctx), 0);
        Bytes out(16), back(16);
        ASSERT_EQ(aesEncrypt(plain.data(), out.data(), &ctx), 0);
        EXPECT_EQ(out, hex(c.cipher));
        ASSERT_EQ(aesDecrypt(out.data(), back.data(), &ctx), 0);
        EXPECT_EQ(back, plain);
    }
}

// The context first gets a valid 16-byte key. This shows that a refused length returns 255 and
// resets rounds to 0 rather than leaving the earlier schedule usable.
TEST(Aes, RefusesOtherKeyLengths)
{
    aesContext ctx;
    ASSERT_EQ(aesSetKey(seq(16).data(), 16, &ctx), 0);
    for (size_t len : {0, 15, 17, 20, 31, 33}) {
        SCOPED_TRACE(len);
        // The 40-byte source is longer than every tested length, so the call never reads past the
        // buffer.
        EXPECT_EQ(aesSetKey(seq(40).data(), len, &ctx), 255);
        EXPECT_EQ(ctx.rounds, 0);
        uint8_t blk[16] = {0};
        // A refused key leaves nothing to encrypt with.
        EXPECT_NE(aesEncrypt(blk, blk, &ctx), 0);
        EXPECT_NE(aesDecrypt(blk, blk, &ctx), 0);
    }
}

// Passing the same pointer as input and output checks that a block can be encrypted in place.
TEST(Aes, InPlaceBlockAndCbc)
{
    aesContext ctx;
    aesSetKey(seq(16).data(), 16, &ctx);
    Bytes b = hex("00112233445566778899aabbccddeeff");
    aesEncrypt(b.data(), b.data(), &ctx);
    EXPECT_EQ(b, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

    Bytes msg = seq(48), enc(48);
    uint8_t iv[16] = {0};
    // The count is in 16-byte blocks, not bytes: 3 covers all 48 bytes of msg.
    aesCbcEncrypt(msg.data(), enc.data(), 3, iv, &ctx);
    // The IV carries on: two calls of one block each equal one call of two.
    Bytes enc2(48);
    uint8_t iv2[16] = {0};
    aesCbcEncrypt(msg.data(), enc2.data(), 1, iv2, &ctx);
    aesCbcEncrypt(msg.data() + 16, enc2.data() + 16, 2, iv2, &ctx);
    EXPECT_EQ(enc, enc2);
    // Both IV arrays start at zero and end equal. This shows that aesCbcEncrypt writes the
    // chaining value back into the IV buffer it is given.
    EXPECT_EQ(0, memcmp(iv, iv2, 16));

    // A fresh zero IV is needed because iv was overwritten by the encryption above.
    uint8_t div[16] = {0};
    aesCbcDecrypt(enc.data(), enc.data(), 3, div, &ctx);
    EXPECT_EQ(enc, msg);
}

// Checks the two derived subkeys first, then tags over prefixes of one message. The prefixes are 0
// bytes, exactly one block, 40 bytes ending in a partial block, and four full blocks, so both the
// padded and the unpadded final-block paths run.
TEST(Cmac, Rfc4493Vectors)
{
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    aesContext aes;
    aesSetKey(key.data(), 16, &aes);
    Bytes k1(16), k2(16);
    aesCmacSubkeys(&aes, k1.data(), k2.data());
    EXPECT_EQ(k1, hex("fbeed618357133667c85e08f7236a8de"));
    EXPECT_EQ(k2, hex("f7ddac306ae266ccf90bc11ee46d513b"));

    const Bytes m = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        size_t len;
        const char *tag;
    } cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(cmacOf(key, Bytes(m.begin(), m.begin() + c.len)), hex(c.tag));
    }
}

// OpenSSL as the reference for many keys and message lengths.
class AgainstOpenssl : public ::testing::Test {
protected:
    // A fixed seed makes the "random" keys, IVs and messages identical on every run, so a failure
    // can be reproduced.
    std::mt19937 rng{20261212};

    Bytes random(size_t n)
    {
        Bytes b(n);
        for (auto &x : b)
            x = uint8_t(rng());
        return b;
    }

    // Any key length other than 16 or 24 falls to AES-256. Callers here pass only 16, 24 or 32.
    static const EVP_CIPHER *cipher(size_t keyLen, bool cbc)
    {
        switch (keyLen) {
        case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        }
    }

    // A null iv selects ECB, otherwise CBC. enc picks the direction. Padding is off, so a whole
    // number of blocks comes out the same length it went in. The output gets 16 spare bytes for
    // the final call and is then trimmed to n + m.
    static Bytes evp(const Bytes &key, const Bytes *iv, const Bytes &in, bool enc)
    {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EXPECT_TRUE(EVP_CipherInit_ex(c, cipher(key.size(), iv != nullptr), nullptr, key.data(),
                                      iv ? iv->data() : nullptr, enc ? 1 : 0));
        EVP_CIPHER_CTX_set_padding(c, 0);
        Bytes out(in.size() + 16);
        int n = 0, m = 0;
        EXPECT_TRUE(EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size())));
        EXPECT_TRUE(EVP_CipherFinal_ex(c, out.data() + n, &m));
        EVP_CIPHER_CTX_free(c);
        out.resize(size_t(n + m));
        return out;
    }

    // Uses the OpenSSL 3 EVP_MAC CMAC with the AES-128-CBC cipher name, so it matches only 16-byte
    // keys. The tag buffer is fixed at 16 bytes.
    static Bytes evpCmac(const Bytes &key, const Bytes &msg)
    {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
        char cipherName[] = "AES-128-CBC";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
            OSSL_PARAM_construct_end(),
        };
        EXPECT_TRUE(EVP_MAC_init(c, key.data(), key.size(), params));
        EXPECT_TRUE(EVP_MAC_update(c, msg.data(), msg.size()));
        Bytes tag(16);
        size_t n = 0;
        EXPECT_TRUE(EVP_MAC_final(c, tag.data(), &n, tag.size()));
        EVP_MAC_CTX_free(c);
        EVP_MAC_free(mac);
        return tag;
    }
};

TEST_F(AgainstOpenssl, EcbAndCbc)
{
    static const size_t keyLens[] = {16, 24, 32};
    // i % 3 cycles the key length through 16, 24 and 32. Messages are 1 to 4 whole blocks.
    for (int i = 0; i < 1000; i++) {
        const Bytes key = random(keyLens[i % 3]);
        const size_t blocks = 1 + rng() % 4;
        const Bytes msg = random(16 * blocks);
        aesContext ctx;
        ASSERT_EQ(aesSetKey(key.data(), key.size(), &ctx), 0);

        Bytes ecb(msg.size()), back(msg.size());
        // aesEncrypt and aesDecrypt each handle one 16-byte block, so ECB is done block by block.
        for (size_t b = 0; b < blocks; b++) {
            aesEncrypt(msg.data() + 16 * b, ecb.data() + 16 * b, &ctx);
            aesDecrypt(ecb.data() + 16 * b, back.data() + 16 * b, &ctx);
        }
        ASSERT_EQ(ecb, evp(key, nullptr, msg, true)) << "key length " << key.size();
        ASSERT_EQ(back, msg);

        const Bytes iv = random(16);
        Bytes cbc(msg.size()), plain(msg.size());
        // aesCbcEncrypt overwrites the IV it is given, so it works on a copy. The copy is reset
        // before decrypting, while evp always gets the original iv.
        Bytes ivWork = iv;
        aesCbcEncrypt(msg.data(), cbc.data(), blocks, ivWork.data(), &ctx);
        ASSERT_EQ(cbc, evp(key, &iv, msg, true));
        ivWork = iv;
        aesCbcDecrypt(cbc.data(), plain.data(), blocks, ivWork.data(), &ctx);
        ASSERT_EQ(plain, evp(key, &iv, cbc, false));
        ASSERT_EQ(plain, msg);
    }
}

TEST_F(AgainstOpenssl, CmacInRandomPieces)
{
    for (int i = 0; i < 1000; i++) {
        const Bytes key = random(16);
        // i % 65 gives lengths 0 to 64: empty, partial final blocks, and every exact multiple of
        // 16 up to four blocks.
        const Bytes msg = random(size_t(i % 65));
        aesCmacContext c;
        aesCmacInit(&c);
        aesCmacSetKey(&c, key.data());
        // Feed in random pieces (including empty ones) to exercise the
        // held-back last block.
        for (size_t off = 0; off < msg.size();) {
            // Pieces of 0 to 19 bytes, clamped to what remains, so some updates are empty and
            // block boundaries fall anywhere. An empty message makes no update calls at all.
            size_t n = rng() % 20;
            n = std::min(n, msg.size() - off);
            aesCmacUpdate(&c, msg.data() + off, n);
            off += n;
        }
        Bytes tag(16);
        aesCmacFinal(tag.data(), &c);
        ASSERT_EQ(tag, evpCmac(key, msg)) << "length " << msg.size();
    }
}

} // namespace
