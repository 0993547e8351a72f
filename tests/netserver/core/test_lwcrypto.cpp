// LoRaWAN 1.0.x frames built and checked with the crypto functions against
// frames computed by an independent implementation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "aes.h"
#include "dbg.h"
#include "hexbytes.h"
#include "lwcrypto.h"
#include "nsrecords.h"
#include "region/region.h"
#include "lwdevice.h"

namespace {

// The same AppKey, session keys and DevAddr run through the whole file; SessionKeys checks that
// this NwkSKey and AppSKey are what the AppKey derives with NetID 0x13, AppNonce 0xc0ffee and
// DevNonce 0x1a2b.
const Bytes kAppKey = hex("2b3f4c92420bce57e3989dce43c2c7c5");
const Bytes kNwkSKey = hex("2e63810fe56b929b4aea17f05352d579");
const Bytes kAppSKey = hex("ff05fd96b3a6c3ce07c3b02adb2b39ca");
const uint32_t kDevAddr = 0x26011bda;

// Builds a full data frame by appending the MIC, little-endian, to MHDR through FRMPayload; the
// status check only records a failure, and the frame is still returned.
Bytes withMic(const Bytes &msg, const Bytes &key, uint32_t devAddr, uint8_t dir, uint32_t fcnt)
{
    uint32_t mic = 0;
    EXPECT_EQ(lwComputeMic(key.data(), msg.data(), msg.size(), devAddr, dir, fcnt, &mic), 0);
    return cat(msg, le32(mic));
}

TEST(LwCrypto, JoinRequestMic)
{
    // MHDR, JoinEUI 70b3d57ed0000001, DevEUI 0004a30b001c0530, DevNonce 0x1a2b.
    const Bytes msg = hex("00" "010000d07ed5b370" "30051c000ba30400" "2b1a");
    uint32_t mic = 0;
    // The MIC covers all 19 bytes before it: MHDR 1, JoinEUI 8, DevEUI 8, DevNonce 2.
    lwJoinComputeMic(kAppKey.data(), msg.data(), msg.size(), &mic);
    EXPECT_EQ(cat(msg, le32(mic)), hex("00010000d07ed5b37030051c000ba304002b1af4dbe9e2"));
}

TEST(LwCrypto, JoinAcceptWithCfList)
{
    const Bytes cfList = hex("184f84e85684b85e84886684586e8400");
    lwJoinAcceptFields f{};
    f.appNonce = 0xc0ffee;
    f.netId = 0x000013;
    f.devAddr = kDevAddr;
    f.dlSettings = 0x00;
    f.rxDelay = 1;
    f.cfList = cfList.data();
    uint8_t frame[LW_JOIN_ACCEPT_MAX], plain[LW_JOIN_ACCEPT_MAX];
    uint32_t mic = 0;
    // 33 bytes: MHDR 1, AppNonce 3, NetID 3, DevAddr 4, DLSettings 1, RxDelay 1, CFList 16, MIC 4.
    // The plain copy keeps the MIC, and only the 32 bytes after the MHDR are encrypted.
    ASSERT_EQ(lwJoinAcceptFrame(kAppKey.data(), &f, frame, plain, &mic), 33);
    EXPECT_EQ(Bytes(plain, plain + 33),
              hex("20eeffc0130000da1b01260001184f84e85684b85e84886684586e84009d518faa"));
    EXPECT_EQ(Bytes(frame, frame + 33),
              hex("20660cded34ac1b6fd10fa3406cd7875363404d8ab783c28dc34b751b4fcae0ee5"));
    EXPECT_EQ(le32(mic), hex("9d518faa"));

    // The device recovers the plaintext with AES encryption.
    aesContext aes;
    aesSetKey(kAppKey.data(), 16, &aes);
    uint8_t back[32];
    // The two 16-byte blocks after the clear MHDR sit at offsets 1 and 17; each is run through AES
    // on its own, with no chaining.
    aesEncrypt(frame + 1, back, &aes);
    aesEncrypt(frame + 17, back + 16, &aes);
    EXPECT_EQ(0, memcmp(back, plain + 1, 32));
}

TEST(LwCrypto, JoinAcceptWithoutCfListIsOneBlock)
{
    // Fields in order: AppNonce, NetID, DevAddr, DLSettings, RxDelay and a null CFList, which
    // gives 1 + 12 + 4 = 17 bytes.
    lwJoinAcceptFields f{0xc0ffee, 0x13, kDevAddr, 0x00, 1, nullptr};
    uint8_t frame[LW_JOIN_ACCEPT_MAX], plain[LW_JOIN_ACCEPT_MAX];
    ASSERT_EQ(lwJoinAcceptFrame(kAppKey.data(), &f, frame, plain, nullptr), 17);
    aesContext aes;
    aesSetKey(kAppKey.data(), 16, &aes);
    uint8_t back[16];
    aesEncrypt(frame + 1, back, &aes);
    EXPECT_EQ(0, memcmp(back, plain + 1, 16));
    uint32_t mic = 0;
    // The first 13 bytes are MHDR through RxDelay; the MIC computed over them must equal the last
    // four plain bytes.
    lwJoinComputeMic(kAppKey.data(), plain, 13, &mic);
    EXPECT_EQ(le32(mic), Bytes(plain + 13, plain + 17));
}

TEST(LwCrypto, JoinAcceptEncryptOnlyWholeFrames)
{
    uint8_t in[48] = {0}, out[48];
    // Only 16 and 32 bytes are accepted, so even 48, a whole number of blocks, is refused. The
    // unchanged out[0] shows that nothing is written on refusal.
    for (size_t len : {0, 1, 15, 17, 31, 33, 48}) {
        SCOPED_TRACE(len);
        memset(out, 0xAA, sizeof(out));
        EXPECT_EQ(lwJoinAcceptEncrypt(kAppKey.data(), in, len, out), -1);
        EXPECT_EQ(out[0], 0xAA);
    }
    EXPECT_EQ(lwJoinAcceptEncrypt(kAppKey.data(), in, 16, out), 0);
    // out still holds the 0xAA fill from the loop's last pass, so this proves a 16-byte call
    // writes one block only.
    EXPECT_EQ(out[16], 0xAA);  // nothing beyond the one block
    EXPECT_EQ(lwJoinAcceptEncrypt(kAppKey.data(), in, 32, out), 0);
}

TEST(LwCrypto, SessionKeys)
{
    uint8_t nwk[16], app[16];
    lwSessionKeyDerive(LW_KEY_NWKS, kAppKey.data(), 0x13, 0xc0ffee, 0x1a2b, nwk);
    lwSessionKeyDerive(LW_KEY_APPS, kAppKey.data(), 0x13, 0xc0ffee, 0x1a2b, app);
    EXPECT_EQ(Bytes(nwk, nwk + 16), kNwkSKey);
    EXPECT_EQ(Bytes(app, app + 16), kAppSKey);
}

// Data frames: FHDR fields, payload encrypted with the key of its port, MIC
// with the NwkSKey and the full 32-bit counter.
TEST(LwCrypto, DataFrames)
{
    // fhdr is nine bytes with no FOpts, so the payload starts at offset 9 of wire. fcnt is the
    // full 32-bit counter, while the frame carries only its low 16 bits.
    struct Case {
        const char *name;
        const char *fhdr;  // MHDR..FPort
        uint32_t devAddr;
        uint8_t dir;
        uint32_t fcnt;
        Bytes nwkSKey, appSKey;
        const char *payload;
        const char *wire;
    } cases[] = {
        {"confirmed up, 32-bit FCnt", "80da1b01268005000" "2", kDevAddr, LW_DIR_UP, 0x00020005,
         kNwkSKey, kAppSKey, "0167000f", "80da1b0126800500029ad35fd87ac9215b"},
        {"unconfirmed down with ACK", "60da1b012620010003", kDevAddr, LW_DIR_DOWN, 1, kNwkSKey,
         kAppSKey, "0102", "60da1b012620010003f4b1dff6a2ce"},
        {"published uplink", "40f17dbe490002000" "1", 0x49be7df1, LW_DIR_UP, 2,
         hex("44024241ed4ce9a68c6a8bc055233fd3"), hex("ec925802ae430ca77fd3dd73cb2cc588"),
         "74657374", "40f17dbe4900020001954378762b11ff0d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = hex(c.payload);
        Bytes enc(plain.size());
        lwPayloadEncrypt(c.appSKey.data(), plain.data(), plain.size(), c.devAddr, c.dir, c.fcnt,
                         enc.data());
        const Bytes frame = withMic(cat(hex(c.fhdr), enc), c.nwkSKey, c.devAddr, c.dir, c.fcnt);
        EXPECT_EQ(frame, hex(c.wire));

        // And back: the same call decrypts the received payload.
        const Bytes wire = hex(c.wire);
        Bytes dec(plain.size());
        // Encryption XORs a keystream that depends only on key, address, direction and counter, so
        // running it over the ciphertext yields the plaintext.
        lwPayloadEncrypt(c.appSKey.data(), wire.data() + 9, dec.size(), c.devAddr, c.dir, c.fcnt,
                         dec.data());
        EXPECT_EQ(dec, plain);
    }
}

TEST(LwCrypto, MicDependsOnDirectionAndHighCounterBits)
{
    // The confirmed-up frame of DataFrames without its four MIC bytes. Changing only the counter's
    // upper half or only the direction must change the MIC.
    const Bytes msg = hex("80da1b0126800500029ad35fd8");
    uint32_t good = 0, other = 0;
    lwComputeMic(kNwkSKey.data(), msg.data(), msg.size(), kDevAddr, LW_DIR_UP, 0x00020005, &good);
    lwComputeMic(kNwkSKey.data(), msg.data(), msg.size(), kDevAddr, LW_DIR_UP, 0x00000005, &other);
    EXPECT_NE(good, other);
    lwComputeMic(kNwkSKey.data(), msg.data(), msg.size(), kDevAddr, LW_DIR_DOWN, 0x00020005, &other);
    EXPECT_NE(good, other);
    uint8_t big[256] = {0};
    // A 256-byte message is refused with -1.
    EXPECT_EQ(lwComputeMic(kNwkSKey.data(), big, 256, kDevAddr, LW_DIR_UP, 0, &other), -1);
}

TEST(LwCrypto, PayloadBlocksAndLengths)
{
    // Keystream: the encryption of zeros; block i must be AES(key, A_i).
    aesContext aes;
    aesSetKey(kAppSKey.data(), 16, &aes);
    // 33 bytes need three keystream blocks: two full blocks and one byte from the third.
    Bytes zeros(33, 0), ks(33);
    lwPayloadEncrypt(kAppSKey.data(), zeros.data(), 33, kDevAddr, LW_DIR_DOWN, 7, ks.data());
    for (uint8_t i = 1; i <= 3; i++) {
        // A_i: 0x01, four zero bytes, direction, DevAddr little-endian, the counter as four
        // little-endian bytes, a zero, then the block index counting from 1.
        uint8_t a[16] = {0x01, 0, 0, 0, 0, LW_DIR_DOWN, 0xda, 0x1b, 0x01, 0x26, 7, 0, 0, 0, 0, i};
        uint8_t s[16];
        aesEncrypt(a, s, &aes);
        // Only the first byte of block 3 was used for 33 bytes.
        size_t n = i == 3 ? 1 : 16;
        EXPECT_EQ(0, memcmp(ks.data() + 16 * (i - 1), s, n)) << "block " << int(i);
    }

    // 17 bytes use two blocks, the second for one byte; nothing written past.
    Bytes buf(18, 0x55);
    // An 18-byte buffer, so the sentinel at index 17 catches a write past the 17 requested bytes.
    lwPayloadEncrypt(kAppSKey.data(), zeros.data(), 17, kDevAddr, LW_DIR_DOWN, 7, buf.data());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 17), Bytes(ks.begin(), ks.begin() + 17));
    EXPECT_EQ(buf[17], 0x55);

    // Length 0 touches nothing.
    uint8_t untouched = 0x99;
    lwPayloadEncrypt(kAppSKey.data(), zeros.data(), 0, kDevAddr, LW_DIR_DOWN, 7, &untouched);
    EXPECT_EQ(untouched, 0x99);
}

TEST(LwCrypto, PingOffset)
{
    // Clearing the low seven bits rounds the time down to the start of a 128-second beacon period.
    const uint32_t beacon = 1386000000u & ~127u;
    static const uint8_t zero[16] = {0};
    aesContext aes;
    aesSetKey(zero, 16, &aes);
    uint8_t b[16] = {0}, r[16];
    memcpy(b, le32(beacon).data(), 4);
    memcpy(b + 4, le32(kDevAddr).data(), 4);
    aesEncrypt(b, r, &aes);
    // The random value is the first two cipher bytes read little-endian. Each period is checked
    // against it modulo that period.
    const unsigned rand16 = r[0] | r[1] << 8;
    for (uint16_t period : {32, 64, 4096}) {
        SCOPED_TRACE(period);
        uint16_t off = lwPingOffsetRand(beacon, kDevAddr, period);
        EXPECT_EQ(off, rand16 % period);
        EXPECT_LT(off, period);
    }
    // With this address, the offset changes from one beacon period to the next.
    EXPECT_NE(lwPingOffsetRand(beacon, kDevAddr, 4096), lwPingOffsetRand(beacon + 128, kDevAddr, 4096));
    // A period of 0 returns 0, with no division.
    EXPECT_EQ(lwPingOffsetRand(beacon, kDevAddr, 0), 0);
}

// A device's join accept: decrypted as the device would, its fields, CFList
// and MIC check out, and the stored session keys are those the device derives.
TEST(LwCrypto, JoinAcceptBuildForDevice)
{
    // EU868 plus five multi-SF channels at 867.1 to 867.9 MHz; these five fill the CFList checked
    // at 929.
    ASSERT_EQ(lwBandInit(LW_REGION_EU868, 0), 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(lwBandAddChannel(LORA_MULTI, 867100000u + 200000u * i, 0, 0), 0);
    // NetID 0x13 shows up in the accept as the little-endian bytes checked at 925.
    lwParams.networkId = 0x13;
    dbgModuleLevelSet(dbgModuleGet("lorawan"), dbgLevelDebug);  // exercise the hex dumps

    const Bytes appKeyOfApp = hex("009e604a6e419cd6a010ed980eea3d8a");
    auto app = std::make_unique<nsApplication>();
    memset(static_cast<void *>(app.get()), 0, sizeof(nsApplication));
    memcpy(app->key, appKeyOfApp.data(), 16);

    struct Case {
        uint32_t authMode;
        const Bytes &key;  // the key the device joins with
    } cases[] = {{1, kAppKey}, {0, appKeyOfApp}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.authMode);
        app->authMode = c.authMode;
        auto mote = std::make_unique<nsMote>();
        memset(static_cast<void *>(mote.get()), 0, sizeof(nsMote));
        memcpy(mote->cfg.appKey, kAppKey.data(), 16);
        mote->app = app.get();
        mote->devAddr = kDevAddr;
        // Copies the band plan's channels into the mote; the expected chanMask 0x00FF enables
        // eight channels.
        lwBandResetChannels(mote.get());
        mote->rx1DrOffset = 5;
        mote->rx2Dr = 3;
        mote->rxDelay1 = 2000000;

        uint8_t frame[LW_JOIN_ACCEPT_MAX];
        ASSERT_EQ(lwJoinAcceptBuild(mote.get(), 0x1a2b, frame), 33);
        EXPECT_EQ(frame[0], 0x20);

        aesContext aes;
        aesSetKey(c.key.data(), 16, &aes);
        uint8_t p[33];
        p[0] = frame[0];
        // The server encrypts the join accept so that the device, using only AES encryption,
        // recovers the plain bytes.
        aesEncrypt(frame + 1, p + 1, &aes);
        aesEncrypt(frame + 17, p + 17, &aes);
        uint32_t mic = 0;
        // 29 = 33 minus the four MIC bytes.
        lwJoinComputeMic(c.key.data(), p, 29, &mic);
        EXPECT_EQ(le32(mic), Bytes(p + 29, p + 33));

        EXPECT_EQ(Bytes(p + 4, p + 7), hex("130000"));                   // NetID
        EXPECT_EQ(Bytes(p + 7, p + 11), le32(kDevAddr));
        // 0x53 packs RX1DrOffset 5 into bits 6..4 and RX2 DR 3 into the low bits.
        EXPECT_EQ(p[11], 0x53);                                          // DLSettings
        // rxDelay1 2000000 µs gives RxDelay 2 seconds.
        EXPECT_EQ(p[12], 2);                                             // RxDelay
        EXPECT_EQ(Bytes(p + 13, p + 29), hex("184f84e85684b85e84886684586e8400"));
        EXPECT_EQ(mote->chanMask[0], 0x00FF);

        // The AppNonce is chosen by the server, so it is read back from the decrypted bytes 1..3
        // and used to derive keys as the device would.
        const uint32_t appNonce = p[1] | p[2] << 8 | p[3] << 16;
        uint8_t nwk[16], aps[16];
        lwSessionKeyDerive(LW_KEY_NWKS, c.key.data(), 0x13, appNonce, 0x1a2b, nwk);
        lwSessionKeyDerive(LW_KEY_APPS, c.key.data(), 0x13, appNonce, 0x1a2b, aps);
        EXPECT_EQ(0, memcmp(mote->nwkSKey, nwk, 16));
        EXPECT_EQ(0, memcmp(mote->appSKey, aps, 16));
    }

    // A plan without a CFList for the device: one block.
    ASSERT_EQ(lwBandInit(LW_REGION_US915, 0), 0);
    auto mote = std::make_unique<nsMote>();
    memset(static_cast<void *>(mote.get()), 0, sizeof(nsMote));
    memcpy(mote->cfg.appKey, kAppKey.data(), 16);
    // This mote has no channels reset from the plan, and the expected 17 bytes mean no CFList
    // block is added.
    mote->cfg.macVersion = NS_MAC_1_0_2;
    uint8_t frame[LW_JOIN_ACCEPT_MAX];
    EXPECT_EQ(lwJoinAcceptBuild(mote.get(), 1, frame), 17);
}

} // namespace

namespace {

// A 1.0.x device reads every CFList channel as DR0-5 LoRa: only multi-SF
// channels go there; single-SF and FSK channels follow by NewChannelReq
// with their own DR range. Decoded on the device side.
TEST(LwCrypto, CfListCarriesOnlyMultiSfChannels)
{
    // rate is the FSK bit rate, or lwSfBit for a single-SF LoRa channel; bw 0 is passed for the
    // other kinds.
    struct Chan {
        int kind;
        uint32_t freq;
        uint8_t bw;
        uint32_t rate;
    };
    struct Case {
        const char *name;
        int region;
        std::vector<Chan> chans;
        // Channels keep their index, so slots taken by non-multi-SF channels stay zero. For EU868,
        // 867.1 MHz comes first, the LORA_STD and FSK channels leave the 2nd and 3rd zero, and
        // 867.3 MHz comes 4th.
        std::vector<uint32_t> cflist;  // five frequencies as the device reads them
        // The DR range byte holds the max DR in the high nibble and the min DR in the low one:
        // 0x66 allows DR6 only, 0x77 DR7 only.
        std::vector<std::pair<uint32_t, uint8_t>> newChannels;  // frequency, DR range
    } cases[] = {
        {"EU868",
         LW_REGION_EU868,
         {{LORA_MULTI, 867100000, 0, 0}, {LORA_STD, 868300000, LW_BW_250, lwSfBit(7)},
          {FSK_STD, 868800000, 0, 50000}, {LORA_MULTI, 867300000, 0, 0}},
         {867100000, 0, 0, 867300000, 0},
         {{868300000, 0x66}, {868800000, 0x77}}},
        {"IN865",
         LW_REGION_IN865,
         {{FSK_STD, 866500000, 0, 50000}, {LORA_MULTI, 865600000, 0, 0}},
         {0, 865600000, 0, 0, 0},
         {{866500000, 0x77}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lwBandInit(c.region, 0), 0);
        for (const Chan &ch : c.chans)
            ASSERT_EQ(lwBandAddChannel(ch.kind, ch.freq, ch.bw, ch.rate), 0);
        auto mote = std::make_unique<nsMote>();
        memset(static_cast<void *>(mote.get()), 0, sizeof(nsMote));
        memcpy(mote->cfg.appKey, kAppKey.data(), 16);
        lwBandResetChannels(mote.get());
        uint8_t frame[LW_JOIN_ACCEPT_MAX];
        ASSERT_EQ(lwJoinAcceptBuild(mote.get(), 7, frame), 33);

        lwtest::Device dev;
        std::copy(kAppKey.begin(), kAppKey.end(), dev.appKey.begin());
        auto ja = dev.acceptJoin(Bytes(frame, frame + 33), 7);
        ASSERT_TRUE(ja && ja->micOk);
        ASSERT_EQ(ja->cflist.size(), 16u);
        std::vector<uint32_t> freqs;
        for (int i = 0; i < 5; i++) {
            const uint8_t *f = ja->cflist.data() + 3 * i;
            // Each CFList entry is a 24-bit little-endian frequency in units of 100 Hz.
            freqs.push_back((f[0] | f[1] << 8 | f[2] << 16) * 100u);
        }
        EXPECT_EQ(freqs, c.cflist);
        EXPECT_EQ(ja->cflist[15], 0);  // CFListType: frequencies

        // The rest follows, one NewChannelReq at a time as each is answered.
        static std::vector<Bytes> sent;
        sent.clear();
        // Reports every byte as queued.
        auto enqueue = [](nsMote *, size_t len, const uint8_t *cmd) {
            sent.emplace_back(cmd, cmd + len);
            return int(len);
        };
        std::vector<std::pair<uint32_t, uint8_t>> got;
        // One round more than the expected requests, so an extra request after all are answered
        // would show up in got.
        for (size_t round = 0; round <= c.newChannels.size(); round++) {
            sent.clear();
            lwBandChannelSync(mote.get(), enqueue);
            for (const Bytes &cmd : sent) {
                // Only NewChannelReq (CID 0x07) is collected; other commands the sync queues are
                // skipped.
                if (cmd[0] != 0x07)
                    continue;
                // CID, channel index, three frequency bytes, DR range.
                ASSERT_EQ(cmd.size(), 6u);
                const uint32_t freq = (cmd[2] | cmd[3] << 8 | cmd[4] << 16) * 100u;
                got.emplace_back(freq, cmd[5]);
                // The server must only target an empty slot on the mote.
                EXPECT_EQ(mote->channels[cmd[1]].freq, 0u) << "slot " << int(cmd[1]) << " taken";
                // Plays the device's acceptance by writing the channel, its mask bit and
                // newChanIndex 255 by hand, since no answer comes back through the server here.
                mote->channels[cmd[1]] = {freq, cmd[5], 0, 0};  // the device's NewChannelAns
                mote->chanMask[0] |= uint16_t(1u << cmd[1]);
                mote->newChanIndex = 255;
            }
        }
        EXPECT_EQ(got, c.newChannels);
    }
}

}  // namespace
