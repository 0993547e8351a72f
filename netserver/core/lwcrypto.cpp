/*
 * Computes LoRaWAN frame cryptography with the AES and AES-CMAC primitives: MICs over join and
 * data frames, payload encryption through a keystream, session-key derivation, the ping-slot
 * offset and join-accept frames. lwJoinAcceptBuild picks the join key, fills the accept fields
 * from the device record, derives both session keys into that record and hands the fields to
 * lwJoinAcceptFrame. lwJoinAcceptFrame assembles the plain frame, appends its MIC and encrypts
 * everything after the first byte.
 */
#include "lwcrypto.h"

#include <cstring>

#include <cstdlib>

#include "aes.h"
#include "cmac.h"
#include "dbg.h"
#include "internal.h"
#include "nsrecords.h"
#include "region/region.h"

namespace {

// Writes the n low bytes of v, least significant first.
void putLe(uint8_t *p, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// The MIC is the first four bytes of the CMAC tag, read little-endian.
uint32_t micOf(const uint8_t tag[16])
{
    return uint32_t(tag[0]) | uint32_t(tag[1]) << 8 | uint32_t(tag[2]) << 16 |
           uint32_t(tag[3]) << 24;
}

// The B0 and A_i blocks share one layout.
void frameBlock(uint8_t b[16], uint8_t first, uint8_t direction, uint32_t devAddr, uint32_t fcnt,
                uint8_t last)
{
    // Bytes 1 to 4 and 14 stay zero; direction sits in byte 5, devAddr in 6 to 9 and fcnt in 10 to
    // 13.
    memset(b, 0, 16);
    b[0] = first;
    b[5] = direction;
    putLe(b + 6, devAddr, 4);
    putLe(b + 10, fcnt, 4);
    b[15] = last;
}

} // namespace

void lwJoinComputeMic(const uint8_t appKey[16], const uint8_t *msg, size_t length, uint32_t *mic)
{
    aesCmacContext c;
    uint8_t tag[16];
    aesCmacInit(&c);
    aesCmacSetKey(&c, appKey);
    aesCmacUpdate(&c, msg, length);
    aesCmacFinal(tag, &c);
    *mic = micOf(tag);
}

int lwComputeMic(const uint8_t nwkSKey[16], const uint8_t *msg, size_t length, uint32_t devAddr,
                 uint8_t direction, uint32_t fcnt, uint32_t *mic)
{
    // The message length must fit the single last byte of B0.
    if (length > 255)
        return -1;
    uint8_t b0[16], tag[16];
    frameBlock(b0, 0x49, direction, devAddr, fcnt, uint8_t(length));
    aesCmacContext c;
    aesCmacInit(&c);
    aesCmacSetKey(&c, nwkSKey);
    aesCmacUpdate(&c, b0, sizeof(b0));
    aesCmacUpdate(&c, msg, length);
    aesCmacFinal(tag, &c);
    *mic = micOf(tag);
    return 0;
}

void lwPayloadEncrypt(const uint8_t key[16], const uint8_t *data, size_t length, uint32_t devAddr,
                      uint8_t direction, uint32_t fcnt, uint8_t *out)
{
    if (length == 0)
        return;
    aesContext aes;
    aesSetKey(key, 16, &aes);
    // Block i, counting from 1, yields 16 keystream bytes that are XORed into the data, so the
    // same call also decrypts. A 20-byte payload uses blocks 1 and 2, the second for 4 bytes.
    for (size_t off = 0, i = 1; off < length; off += 16, i++) {
        uint8_t a[16], s[16];
        frameBlock(a, 0x01, direction, devAddr, fcnt, uint8_t(i));
        aesEncrypt(a, s, &aes);
        size_t n = length - off < 16 ? length - off : 16;
        for (size_t j = 0; j < n; j++)
            out[off + j] = data[off + j] ^ s[j];
    }
}

int lwJoinAcceptEncrypt(const uint8_t appKey[16], const uint8_t *data, size_t length, uint8_t *out)
{
    if (length != 16 && length != 32)
        return -1;
    aesContext aes;
    aesSetKey(appKey, 16, &aes);
    // Uses AES decryption, as LoRaWAN specifies for join accepts, so the device recovers the plain
    // frame with AES encryption.
    for (size_t off = 0; off < length; off += 16)
        aesDecrypt(data + off, out + off, &aes);
    return 0;
}

void lwSessionKeyDerive(uint8_t kind, const uint8_t appKey[16], uint32_t netId, uint32_t appNonce,
                        uint16_t devNonce, uint8_t out[16])
{
    // appNonce goes in bytes 1 to 3, netId in 4 to 6 and devNonce in 7 to 8, all little-endian;
    // the rest stays zero.
    uint8_t b[16] = {0};
    b[0] = kind;
    putLe(b + 1, appNonce, 3);
    putLe(b + 4, netId, 3);
    putLe(b + 7, devNonce, 2);
    aesContext aes;
    aesSetKey(appKey, 16, &aes);
    aesEncrypt(b, out, &aes);
}

uint16_t lwPingOffsetRand(uint32_t beaconTime, uint32_t devAddr, uint16_t pingPeriod)
{
    // A zero period would divide by zero in the modulus below.
    if (pingPeriod == 0)
        return 0;
    static const uint8_t zeroKey[16] = {0};
    uint8_t b[16] = {0}, r[16];
    putLe(b, beaconTime, 4);
    putLe(b + 4, devAddr, 4);
    aesContext aes;
    aesSetKey(zeroKey, 16, &aes);
    aesEncrypt(b, r, &aes);
    // The first two output bytes, little-endian, reduced to 0..pingPeriod-1.
    return uint16_t((r[0] | r[1] << 8) % pingPeriod);
}

int lwJoinAcceptFrame(const uint8_t joinKey[16], const lwJoinAcceptFields *f,
                      uint8_t frame[LW_JOIN_ACCEPT_MAX], uint8_t *plain, uint32_t *mic)
{
    uint8_t p[LW_JOIN_ACCEPT_MAX];
    size_t n = 0;
    p[n++] = 0x20;
    putLe(p + n, f->appNonce, 3);
    n += 3;
    putLe(p + n, f->netId, 3);
    n += 3;
    putLe(p + n, f->devAddr, 4);
    n += 4;
    p[n++] = f->dlSettings;
    p[n++] = f->rxDelay;
    if (f->cfList) {
        memcpy(p + n, f->cfList, 16);
        n += 16;
    }
    // The MIC covers the plain frame from its first byte. Without a CFList the frame comes to 13
    // bytes plus 4 of MIC, with one it is 33 bytes.
    uint32_t m;
    lwJoinComputeMic(joinKey, p, n, &m);
    putLe(p + n, m, 4);
    n += 4;
    if (plain)
        memcpy(plain, p, n);
    if (mic)
        *mic = m;
    frame[0] = p[0];
    // n - 1 is 16 or 32, the only lengths lwJoinAcceptEncrypt takes, so its result is not checked.
    lwJoinAcceptEncrypt(joinKey, p + 1, n - 1, frame + 1);
    return int(n);
}

namespace {

void logHex(const char *label, const uint8_t *bytes, size_t n)
{
    static dbgModule *dbg = dbgModuleGet("lorawan");
    // Returns before formatting unless debug output is enabled.
    if (dbg->level < dbgLevelDebug)
        return;
    // Room for the hex of a whole join accept and its terminator; tarndBytesToHex cuts anything
    // longer.
    char text[2 * LW_JOIN_ACCEPT_MAX + 3];
    tarndBytesToHex(bytes, int(n), text, int(sizeof(text)));
    dbgLog(dbg, dbgLevelDebug, "%s:%s", label, text);
}

} // namespace

int lwJoinAcceptBuild(nsMote *mote, uint16_t devNonce, uint8_t frame[LW_JOIN_ACCEPT_MAX])
{
    const uint8_t *joinKey = mote->cfg.appKey;
    // When the device has an application whose authMode is not 1, that application's key replaces
    // the device's appKey.
    if (mote->app && mote->app->authMode != 1)
        joinKey = mote->app->key;

    lwJoinAcceptFields f{};
    // rand() is cut to the 24 bits of the 3-byte nonce.
    f.appNonce = uint32_t(rand()) & 0xFFFFFF;
    f.netId = lwParams.networkId;
    f.devAddr = mote->devAddr;
    // rx1DrOffset fills bits 4 to 6 and rx2Dr bits 0 to 3: offset 2 with rx2Dr 8 gives 0x28.
    f.dlSettings = uint8_t(((mote->rx1DrOffset & 0x07) << 4) | (mote->rx2Dr & 0x0F));
    // Keeps the low four bits of rxDelay1 / 1000000; 1000000 gives 1.
    f.rxDelay = uint8_t((mote->rxDelay1 / 1000000) & 0x0F);
    uint8_t cfList[16];
    // The CFList is sent only when the band fills all 16 bytes.
    if (lwBandCfList(mote, cfList) == 16)
        f.cfList = cfList;

    // Both session keys are written into the device record before the frame is built, from the
    // same nonces the frame carries.
    lwSessionKeyDerive(LW_KEY_NWKS, joinKey, f.netId, f.appNonce, devNonce, mote->nwkSKey);
    lwSessionKeyDerive(LW_KEY_APPS, joinKey, f.netId, f.appNonce, devNonce, mote->appSKey);

    uint8_t plain[LW_JOIN_ACCEPT_MAX];
    uint32_t mic = 0;
    const int len = lwJoinAcceptFrame(joinKey, &f, frame, plain, &mic);
    const uint8_t micBytes[4] = {uint8_t(mic), uint8_t(mic >> 8), uint8_t(mic >> 16),
                                 uint8_t(mic >> 24)};
    logHex("app_key", joinKey, 16);
    logHex("network_session_key", mote->nwkSKey, 16);
    logHex("app_session_key", mote->appSKey, 16);
    logHex("join-mic", micBytes, 4);
    logHex("joinacc-unencrypt", plain, size_t(len));
    logHex("joinacc-encrypt", frame, size_t(len));
    return len;
}
