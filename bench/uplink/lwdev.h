// Simulated ABP devices of the uplink benchmark: identities derived from an
// index, and unconfirmed data-up frames secured with OpenSSL's AES and CMAC,
// independently of the server's own crypto code.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lwdev {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

struct Identity {
    uint64_t devEui;
    uint32_t devAddr;
    Key nwkSKey, appSKey;
};

// DevEUIs are this base plus the index; DevAddrs carry network ID 1.
constexpr uint64_t kDevEuiBase = 0x70b3d57e00000000ull;
constexpr uint32_t kDevAddrBase = 0x02000001u;

Identity identity(uint32_t index);
// The index of a DevEUI written as 16 hex digits, most significant first.
std::optional<uint32_t> indexOfEui(std::string_view hex);
std::string euiHex(uint64_t eui);   // 16 lowercase hex digits
std::string keyHex(const Key &k);   // 32 uppercase hex digits, byte order

// The FRMPayload a device sends with a frame counter: what the application
// must receive after decryption.
Bytes payloadFor(uint32_t index, uint32_t fcnt);

// Owns OpenSSL contexts; use one per thread.
class FrameBuilder {
public:
    FrameBuilder();
    ~FrameBuilder();
    FrameBuilder(const FrameBuilder &) = delete;
    FrameBuilder &operator=(const FrameBuilder &) = delete;

    // MHDR 0x40 | DevAddr | FCtrl 0 | FCnt | FPort | encrypted payload | MIC.
    Bytes dataUp(const Identity &dev, uint32_t fcnt, uint8_t fport, const Bytes &payload);

private:
    void aesBlock(const Key &key, const uint8_t in[16], uint8_t out[16]);
    void cmac(const Key &key, const uint8_t *msg, size_t len, uint8_t out[16]);

    EVP_CIPHER_CTX *aes_ = nullptr;
    EVP_MAC *mac_ = nullptr;
    EVP_MAC_CTX *macCtx_ = nullptr;
};

}  // namespace lwdev
