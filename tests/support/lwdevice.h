// A LoRaWAN 1.0.x end device for tests, built only on OpenSSL's AES and CMAC
// so that it checks the server's frames independently of the server's crypto.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace lwtest {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;
using Eui = std::array<uint8_t, 8>;  // least significant byte first

// Encrypts one 16-byte block with AES-128 in ECB mode and padding off, so `in` must point at 16
// readable bytes and exactly 16 bytes come out; any OpenSSL failure throws rather than returning a
// partial block.
inline std::array<uint8_t, 16> aesBlock(const Key &key, const uint8_t *in)
{
    std::array<uint8_t, 16> out{};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in, 16) != 1 || n != 16) {
        // The context is freed before the throw so a failed setup does not leak it; freeing a null
        // context is allowed.
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("aes");
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Computes AES-CMAC with a 16-byte key through OpenSSL's EVP_MAC interface, with AES-128-CBC named
// as the underlying cipher; it throws when any step fails or the tag is not 16 bytes long.
inline std::array<uint8_t, 16> cmac(const Key &key, const uint8_t *data, size_t len)
{
    std::array<uint8_t, 16> out{};
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; the
    // size 0 makes OpenSSL take the length up to the NUL.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end()};
    size_t outl = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, data, len) == 1 &&
              EVP_MAC_final(ctx, out.data(), &outl, out.size()) == 1 && outl == 16;
    // Both frees run on every path, before the throw, and accept the null left by a failed fetch
    // or context creation.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok)
        throw std::runtime_error("cmac");
    return out;
}

// The MIC is the first four CMAC bytes read little-endian: 11 22 33 44 gives 0x44332211. Casting
// t[3] before the 24-bit shift keeps a byte of 0x80 or more out of the sign bit of int.
inline uint32_t mic4(const std::array<uint8_t, 16> &t)
{
    return t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24;
}

// Appends v low byte first: 0x01020304 adds 04 03 02 01.
inline void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// The inverse of put32; p must have four readable bytes.
inline uint32_t get32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// MIC of a data frame: CMAC over B0 | msg.
inline uint32_t dataMic(const Key &nwkSKey, const uint8_t *msg, size_t len, uint32_t devAddr,
                        int dirDown, uint32_t fcnt)
{
    // The B0 block is 0x49, four zero bytes, the direction (0 up, 1 down), DevAddr, the full
    // 32-bit counter, a zero byte and the message length.
    Bytes b{0x49, 0, 0, 0, 0, uint8_t(dirDown)};
    put32(b, devAddr);
    put32(b, fcnt);
    b.push_back(0);
    b.push_back(uint8_t(len));
    // The CMAC runs over B0 followed by the frame without its MIC, so callers pass the frame up
    // to, but not including, its last four bytes.
    b.insert(b.end(), msg, msg + len);
    return mic4(cmac(nwkSKey, b.data(), b.size()));
}

// FRMPayload cipher (same for both directions of use).
inline Bytes payloadCrypt(const Key &key, const Bytes &in, uint32_t devAddr, int dirDown,
                          uint32_t fcnt)
{
    Bytes out(in.size());
    // Keystream block i, counting from 1, is AES of an A block laid out like B0 but starting with
    // 0x01 and ending with i. XORing with it both encrypts and decrypts.
    for (size_t off = 0, i = 1; off < in.size(); off += 16, i++) {
        Bytes a{0x01, 0, 0, 0, 0, uint8_t(dirDown)};
        put32(a, devAddr);
        put32(a, fcnt);
        a.push_back(0);
        a.push_back(uint8_t(i));
        auto s = aesBlock(key, a.data());
        // The last block may be partial: a 20-byte payload uses blocks 1 and 2, and only 4 bytes
        // of block 2.
        for (size_t k = 0; k < 16 && off + k < in.size(); k++)
            out[off + k] = in[off + k] ^ s[k];
    }
    return out;
}

// Fields of a data PHYPayload as carried; nothing is decrypted or checked when it is filled in.
struct DataFrame {
    uint8_t mtype = 0;
    uint32_t devAddr = 0;
    uint8_t fctrl = 0;
    uint16_t fcnt = 0;
    Bytes fopts;
    std::optional<uint8_t> fport;
    Bytes payload;  // as carried (encrypted)
    uint32_t mic = 0;
    // FCtrl bits read here: 0x80 ADR, 0x20 ACK, 0x10 FPending; the low nibble holds the FOpts
    // length.
    bool ack() const { return fctrl & 0x20; }
    bool fpending() const { return fctrl & 0x10; }
    bool adr() const { return fctrl & 0x80; }
};

// Twelve bytes is the smallest data frame: MHDR, DevAddr 4, FCtrl, FCnt 2, MIC 4. A frame whose
// FOpts would run into the MIC gives nullopt: FOpts length 3 needs at least 15 bytes.
inline std::optional<DataFrame> parseData(const Bytes &phy)
{
    if (phy.size() < 12)
        return std::nullopt;
    DataFrame f;
    // MType is the top three bits of MHDR.
    f.mtype = phy[0] >> 5;
    f.devAddr = get32(&phy[1]);
    f.fctrl = phy[5];
    // Only the low 16 bits of the frame counter are in the frame.
    f.fcnt = uint16_t(phy[6] | phy[7] << 8);
    size_t foptsLen = f.fctrl & 0x0F;
    if (phy.size() < 12 + foptsLen)
        return std::nullopt;
    f.fopts.assign(phy.begin() + 8, phy.begin() + 8 + foptsLen);
    size_t p = 8 + foptsLen;
    size_t end = phy.size() - 4;
    // Any bytes between FOpts and the MIC start with FPort. A single byte there sets fport with an
    // empty payload; none (a 12-byte frame has p == end == 8) leaves fport unset.
    if (p < end) {
        f.fport = phy[p];
        f.payload.assign(phy.begin() + p + 1, phy.begin() + end);
    }
    f.mic = get32(&phy[end]);
    return f;
}

// The device side of one OTAA or ABP session.
struct Device {
    Eui devEui{};
    Eui joinEui{};
    Key appKey{};
    // devAddr and the two session keys are set by acceptJoin on a join accept whose MIC checks
    // out, or directly by a test for an ABP session.
    uint32_t devAddr = 0;
    Key nwkSKey{};
    Key appSKey{};
    // Reset to 0 by a good join accept; uplink takes its counter as an argument and never advances
    // this field.
    uint32_t fcntUp = 0;

    // Builds MHDR 0x00, JoinEUI and DevEUI in their stored byte order, DevNonce little-endian,
    // then a MIC under AppKey: 23 bytes in all.
    Bytes joinRequest(uint16_t devNonce) const
    {
        // Sized up front: growing from one byte draws GCC 12's false
        // -Warray-bounds at -O2 and above.
        Bytes b;
        b.reserve(1 + joinEui.size() + devEui.size() + 2 + 4);
        b.push_back(0x00);
        b.insert(b.end(), joinEui.begin(), joinEui.end());
        b.insert(b.end(), devEui.begin(), devEui.end());
        b.push_back(uint8_t(devNonce));
        b.push_back(uint8_t(devNonce >> 8));
        // The MIC covers the 19 bytes built so far and is then appended.
        put32(b, mic4(cmac(appKey, b.data(), b.size())));
        return b;
    }

    // Fields as decoded. It is returned even when micOk is false, so a test can tell a bad MIC
    // from a malformed frame.
    struct JoinAccept {
        uint32_t appNonce = 0;
        uint32_t netId = 0;
        uint32_t devAddr = 0;
        uint8_t dlSettings = 0;
        uint8_t rxDelay = 0;
        Bytes cflist;
        bool micOk = false;
    };

    // Decrypts a join accept (the device "encrypts" with AES to undo the
    // server's decryption), checks its MIC and derives the session keys.
    std::optional<JoinAccept> acceptJoin(const Bytes &phy, uint16_t devNonce)
    {
        // A join accept is 17 bytes, or 33 with a 16-byte CFList; only the MHDR, which must be
        // 0x20, travels in clear.
        if (phy.size() != 17 && phy.size() != 33)
            return std::nullopt;
        if (phy[0] != 0x20)
            return std::nullopt;
        Bytes plain{phy[0]};
        // Each 16-byte block after the MHDR goes through AES encryption under AppKey: one block
        // for 17 bytes, two for 33.
        for (size_t off = 1; off < phy.size(); off += 16) {
            auto blk = aesBlock(appKey, &phy[off]);
            plain.insert(plain.end(), blk.begin(), blk.end());
        }
        JoinAccept ja;
        // The MIC is the last four plaintext bytes and covers the MHDR and every field before it.
        size_t micAt = plain.size() - 4;
        ja.micOk = mic4(cmac(appKey, plain.data(), micAt)) == get32(&plain[micAt]);
        // AppNonce and NetID are three bytes each, little-endian.
        ja.appNonce = plain[1] | plain[2] << 8 | plain[3] << 16;
        ja.netId = plain[4] | plain[5] << 8 | plain[6] << 16;
        ja.devAddr = get32(&plain[7]);
        ja.dlSettings = plain[11];
        ja.rxDelay = plain[12];
        // The CFList lies between RxDelay at offset 12 and the MIC: empty for 17 bytes, 16 bytes
        // for 33.
        ja.cflist.assign(plain.begin() + 13, plain.begin() + micAt);
        // A key block is the kind byte, AppNonce, NetID and DevNonce, zero-filled to 16 bytes by
        // the initializer, then encrypted with AppKey.
        auto derive = [&](uint8_t kind) {
            uint8_t blk[16] = {kind};
            memcpy(blk + 1, &plain[1], 3);
            memcpy(blk + 4, &plain[4], 3);
            blk[7] = uint8_t(devNonce);
            blk[8] = uint8_t(devNonce >> 8);
            auto k = aesBlock(appKey, blk);
            Key out;
            std::copy(k.begin(), k.end(), out.begin());
            return out;
        };
        // The session changes only on a good MIC; a bad accept keeps the previous keys, address
        // and counter.
        if (ja.micOk) {
            nwkSKey = derive(0x01);
            appSKey = derive(0x02);
            devAddr = ja.devAddr;
            fcntUp = 0;
        }
        return ja;
    }

    // An uplink data frame with the given 32-bit counter (its low 16 bits travel).
    Bytes uplink(bool confirmed, uint32_t fcnt, const Bytes &fopts, std::optional<uint8_t> fport,
                 const Bytes &payload, uint8_t fctrlExtra = 0) const
    {
        // MType 2 (unconfirmed) or 4 (confirmed) in the top three bits gives 0x40 or 0x80.
        Bytes b{uint8_t((confirmed ? 4 : 2) << 5)};
        put32(b, devAddr);
        // fctrlExtra is ORed in with the FOpts length, which takes the low four bits.
        b.push_back(uint8_t(fctrlExtra | (fopts.size() & 0x0F)));
        b.push_back(uint8_t(fcnt));
        b.push_back(uint8_t(fcnt >> 8));
        b.insert(b.end(), fopts.begin(), fopts.end());
        // FPort 0 is encrypted with NwkSKey and any other port with AppSKey; with no port, payload
        // is not put in the frame at all.
        if (fport) {
            b.push_back(*fport);
            Bytes enc = payloadCrypt(*fport == 0 ? nwkSKey : appSKey, payload, devAddr, 0, fcnt);
            b.insert(b.end(), enc.begin(), enc.end());
        }
        // The MIC uses the full 32-bit counter although only 16 bits travel, so a test can build
        // frames past a 16-bit rollover.
        put32(b, dataMic(nwkSKey, b.data(), b.size(), devAddr, 0, fcnt));
        return b;
    }

    // fcntDown is the full counter the test expects, since the frame carries only its low 16 bits;
    // direction 1 selects the downlink B0.
    bool downlinkMicOk(const Bytes &phy, uint32_t fcntDown) const
    {
        return phy.size() >= 12 &&
               dataMic(nwkSKey, phy.data(), phy.size() - 4, devAddr, 1, fcntDown) ==
                   get32(&phy[phy.size() - 4]);
    }

    // A frame without FPort gives an empty result; otherwise the same XOR keystream as for
    // encryption applies, with direction 1.
    Bytes decryptDown(const DataFrame &f, uint32_t fcntDown) const
    {
        if (!f.fport)
            return {};
        return payloadCrypt(*f.fport == 0 ? nwkSKey : appSKey, f.payload, devAddr, 1, fcntDown);
    }
};

}  // namespace lwtest
