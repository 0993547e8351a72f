/*
 * Simulated devices are derived from a plain index, and their unconfirmed data-up frames are built
 * here. identity() turns an index into a DevEUI, a DevAddr and two session keys, and payloadFor()
 * gives the plaintext for a counter. FrameBuilder::dataUp() assembles the frame: it encrypts the
 * payload by XOR with AES-ECB keystream blocks under appSKey, then appends four bytes of an
 * AES-CMAC under nwkSKey. Each call reinitialises the builder's single AES and CMAC contexts with
 * its key, so one builder must not be used by two threads at once. indexOfEui() inverts the DevEUI
 * mapping so that received topics lead back to a device.
 */
#include "lwdev.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdio>
#include <stdexcept>

namespace lwdev {

namespace {

// Appends the low n bytes of v, least significant first; v=0x01020304 with n=2 appends 04 03.
// Callers pass 2 or 4.
void putLe(Bytes &b, uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// The B0 / A_i block of the up direction.
void block(uint8_t b[16], uint8_t first, uint32_t devAddr, uint32_t fcnt, uint8_t last) {
    b[0] = first;
    b[1] = b[2] = b[3] = b[4] = 0;
    b[5] = 0;  // direction up
    // The block carries the full 32-bit counter, although the frame only carries its low 16 bits.
    for (int i = 0; i < 4; i++) b[6 + i] = uint8_t(devAddr >> (8 * i));
    for (int i = 0; i < 4; i++) b[10 + i] = uint8_t(fcnt >> (8 * i));
    b[14] = 0;
    b[15] = last;
}

// Bytes 0..3 are the index little-endian and bytes 4..15 are salt+i. Index 5 with salt 0x10 gives
// 05 00 00 00 14 15 … 1F, so every index gets its own key.
Key derive(uint32_t index, uint8_t salt) {
    Key k;
    for (int i = 0; i < 4; i++) k[i] = uint8_t(index >> (8 * i));
    for (int i = 4; i < 16; i++) k[i] = uint8_t(salt + i);
    return k;
}

}  // namespace

Identity identity(uint32_t index) {
    // The two keys differ only in their salt, so they share their first four bytes and differ in
    // the other twelve.
    return {kDevEuiBase + index, kDevAddrBase + index, derive(index, 0x10), derive(index, 0x40)};
}

std::optional<uint32_t> indexOfEui(std::string_view hex) {
    // Only exactly 16 lowercase hex digits are accepted; uppercase or any other character gives
    // nullopt.
    if (hex.size() != 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : hex) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | uint64_t(d);
    }
    // A value below the base, or more than 2^32-1 above it, is rejected, so the result fits
    // uint32_t. kDevEuiBase+7, written by euiHex, comes back as 7. Callers still compare the
    // result with the device count.
    if (v < kDevEuiBase || v - kDevEuiBase > 0xffffffffull) return std::nullopt;
    return uint32_t(v - kDevEuiBase);
}

std::string euiHex(uint64_t eui) {
    char s[17];
    // Zero-padded to 16 digits, the form indexOfEui reads back; the buffer holds 16 digits plus
    // the terminator.
    snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(eui));
    return s;
}

std::string keyHex(const Key &k) {
    std::string s;
    char b[3];
    for (uint8_t c : k) {
        snprintf(b, sizeof b, "%02X", c);
        s += b;
    }
    return s;
}

// Eight bytes: the index, then the counter, both little-endian. Each device and counter pair has
// its own payload, so a document can be checked byte for byte.
Bytes payloadFor(uint32_t index, uint32_t fcnt) {
    Bytes p;
    putLe(p, index, 4);
    putLe(p, fcnt, 4);
    return p;
}

FrameBuilder::FrameBuilder() {
    aes_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    macCtx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    if (!aes_ || !macCtx_) throw std::runtime_error("OpenSSL: no AES or CMAC");
}

FrameBuilder::~FrameBuilder() {
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(mac_);
    EVP_CIPHER_CTX_free(aes_);
}

void FrameBuilder::aesBlock(const Key &key, const uint8_t in[16], uint8_t out[16]) {
    int n = 0;
    // The context is reinitialised with the key on every call. With padding off, one 16-byte input
    // must give exactly 16 output bytes; otherwise the call throws.
    if (EVP_EncryptInit_ex(aes_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(aes_, 0) != 1 || EVP_EncryptUpdate(aes_, out, &n, in, 16) != 1 || n != 16)
        throw std::runtime_error("OpenSSL: AES failed");
}

void FrameBuilder::cmac(const Key &key, const uint8_t *msg, size_t len, uint8_t out[16]) {
    // A writable buffer, because OSSL_PARAM_construct_utf8_string takes a non-const pointer.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    size_t n = 0;
    // Init with the key restarts the MAC, so nothing carries over from the previous message.
    if (EVP_MAC_init(macCtx_, key.data(), key.size(), params) != 1 || EVP_MAC_update(macCtx_, msg, len) != 1 ||
        EVP_MAC_final(macCtx_, out, &n, 16) != 1 || n != 16)
        throw std::runtime_error("OpenSSL: CMAC failed");
}

Bytes FrameBuilder::dataUp(const Identity &dev, uint32_t fcnt, uint8_t fport, const Bytes &payload) {
    Bytes f = {0x40};
    putLe(f, dev.devAddr, 4);
    f.push_back(0x00);
    // Only the low 16 bits of the counter go on the air.
    putLe(f, fcnt & 0xffff, 2);
    f.push_back(fport);
    uint8_t a[16], s[16];
    // Keystream block i, counting from 1, covers payload bytes 16(i-1) onwards. An 8-byte payload
    // uses one block and keeps 8 of its bytes, so no padding is added.
    for (size_t off = 0, i = 1; off < payload.size(); off += 16, i++) {
        block(a, 0x01, dev.devAddr, fcnt, uint8_t(i));
        aesBlock(dev.appSKey, a, s);
        for (size_t j = 0; j < 16 && off + j < payload.size(); j++) f.push_back(payload[off + j] ^ s[j]);
    }
    Bytes b0(16);
    // B0's last byte is the frame length so far, without the MIC: 9 header bytes plus the
    // ciphertext, so 17 for an 8-byte payload. The CMAC covers B0 followed by that frame.
    block(b0.data(), 0x49, dev.devAddr, fcnt, uint8_t(f.size()));
    b0.insert(b0.end(), f.begin(), f.end());
    uint8_t mic[16];
    cmac(dev.nwkSKey, b0.data(), b0.size(), mic);
    // Only the first four CMAC bytes are appended, as the MIC.
    f.insert(f.end(), mic, mic + 4);
    return f;
}

}  // namespace lwdev
