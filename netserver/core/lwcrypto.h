// LoRaWAN 1.0.x security: join and data MICs, FRMPayload and join-accept
// encryption, session keys, class B ping offset, join-accept frame.
// Multi-byte LoRaWAN fields are little-endian; a MIC as u32 holds the four
// MIC bytes in frame order read little-endian, so it is stored back with a
// little-endian write.
#pragma once

#include <cstddef>
#include <cstdint>

enum { LW_DIR_UP = 0, LW_DIR_DOWN = 1 };
enum { LW_KEY_NWKS = 0x01, LW_KEY_APPS = 0x02 };

enum {
    LW_JOIN_ACCEPT_MAX = 33,  // MHDR + 12 fixed bytes + CFList + MIC
};

// MIC of a join request (MHDR..DevNonce, 19 bytes) under the AppKey.
void lwJoinComputeMic(const uint8_t appKey[16], const uint8_t *msg, size_t length,
                      uint32_t *mic);

// MIC of a data frame (MHDR..FRMPayload) with the B0 block. -1 for a
// message longer than B0's length byte can state.
int lwComputeMic(const uint8_t nwkSKey[16], const uint8_t *msg, size_t length, uint32_t devAddr,
                 uint8_t direction, uint32_t fcnt, uint32_t *mic);

// FRMPayload encryption with the A_i blocks; the same call decrypts.
// `out` may be `data`.
void lwPayloadEncrypt(const uint8_t key[16], const uint8_t *data, size_t length, uint32_t devAddr,
                      uint8_t direction, uint32_t fcnt, uint8_t *out);

// Join-accept encryption (AES decryption, as the device decrypts with AES
// encryption) of the bytes after MHDR, MIC included: 16 or 32 bytes.
// 0 on success, -1 for any other length.
int lwJoinAcceptEncrypt(const uint8_t appKey[16], const uint8_t *data, size_t length,
                        uint8_t *out);

// NwkSKey (kind LW_KEY_NWKS) or AppSKey (LW_KEY_APPS); NetID and AppNonce
// are 24-bit values.
void lwSessionKeyDerive(uint8_t kind, const uint8_t appKey[16], uint32_t netId, uint32_t appNonce,
                        uint16_t devNonce, uint8_t out[16]);

// Class B ping offset for a beacon, in slots below the ping period (0 for a
// period of 0).
uint16_t lwPingOffsetRand(uint32_t beaconTime, uint32_t devAddr, uint16_t pingPeriod);

// Fields of a join accept.
struct lwJoinAcceptFields {
    uint32_t appNonce;       // 24 bits
    uint32_t netId;          // 24 bits
    uint32_t devAddr;
    uint8_t dlSettings;      // (RX1DrOffset << 4) | RX2 DR
    uint8_t rxDelay;         // seconds
    const uint8_t *cfList;   // 16 bytes, or null for none
};

// Builds the join accept into `frame` (encrypted, as sent) and, when `plain`
// is given, the frame before encryption. Returns the length (17 or 33);
// `mic` receives the MIC when given.
int lwJoinAcceptFrame(const uint8_t joinKey[16], const lwJoinAcceptFields *fields,
                      uint8_t frame[LW_JOIN_ACCEPT_MAX], uint8_t *plain, uint32_t *mic);

struct nsMote;

// Join accept for a device whose join request carried `devNonce`: draws the
// AppNonce, derives and stores the session keys, takes the RX settings and
// DevAddr from the device and the CFList from the band plan. Returns the
// frame length in `frame` (LW_JOIN_ACCEPT_MAX bytes).
int lwJoinAcceptBuild(nsMote *mote, uint16_t devNonce, uint8_t frame[LW_JOIN_ACCEPT_MAX]);
