// The network server driven through its events: joins, uplinks from several
// gateways, class A answers, class B and C and multicast downlinks.
#include "support/nsfixture.h"

#include "mac/lwmac.h"

namespace lwtest {
namespace {

class Flow : public NsFixture {};

TEST_F(Flow, OtaaJoinAcceptDecryptsAndMatchesTheServerSession)
{
    Device dev;
    nsMote *m = addDevice(dev, 1);
    ASSERT_NE(m, nullptr);
    post(dev.joinRequest(0x1234), {.gateway = gw(3), .tmst = 7000000});
    ASSERT_TRUE(waitDownlinks(1));

    const nsGwDownlink &dl = downlinks()[0];
    auto ja = dev.acceptJoin(phyOf(dl), 0x1234);
    ASSERT_TRUE(ja);
    EXPECT_TRUE(ja->micOk);
    EXPECT_EQ(ja->netId, 0x13u);
    EXPECT_EQ(ja->devAddr >> 25, 0x13u);
    EXPECT_EQ(ja->devAddr, m->devAddr);
    // Configured RX1DrOffset 1, RX2 DR 2, RECEIVE_DELAY1 2 s.
    EXPECT_EQ(ja->dlSettings, 0x12);
    EXPECT_EQ(ja->rxDelay, 2);
    // CFList: the configured channels 3..7 as frequency / 100, then type 0.
    Bytes cf;
    for (uint32_t f : {8671000u, 8673000u, 8675000u, 8677000u, 8679000u})
        cf.insert(cf.end(), {uint8_t(f), uint8_t(f >> 8), uint8_t(f >> 16)});
    cf.push_back(0);
    EXPECT_EQ(ja->cflist, cf);
    EXPECT_EQ(Key(std::to_array(m->nwkSKey)), dev.nwkSKey);
    EXPECT_EQ(Key(std::to_array(m->appSKey)), dev.appSKey);

    // The accept goes out in the default RX1 window: 5 s, uplink channel and DR.
    EXPECT_EQ(dl.txMode, NS_TX_TIMESTAMP);
    EXPECT_EQ(dl.tmst, 7000000u + 5000000u);
    EXPECT_EQ(dl.freq, 868100000u);
    EXPECT_EQ(dl.datarate, 0x02u);
    EXPECT_EQ(dl.bandwidth, LW_BW_125);
    EXPECT_EQ(Eui(std::to_array(dl.gwEui)), gw(3));

    // The session now uses the configured settings; the join consumed no FCntDown.
    EXPECT_EQ(m->rx1DrOffset, 1);
    EXPECT_EQ(m->rxDelay1, 2000000u);
    EXPECT_EQ(m->fCntDown, 1u);
    ASSERT_TRUE(runUntil([] { return !appUplinks().empty(); }, 500));
    EXPECT_EQ(appUplinks()[0].join, 1);
}

TEST_F(Flow, JoinAcceptFallsBackToRx2WhenRx1IsRefused)
{
    Device dev;
    ASSERT_NE(addDevice(dev, 2), nullptr);
    // 868.9 MHz is no channel of the plan: no RX1 on it.
    post(dev.joinRequest(5), {.freq = 868900000, .tmst = 100});
    ASSERT_TRUE(waitDownlinks(1));
    const nsGwDownlink &dl = downlinks()[0];
    EXPECT_EQ(dl.freq, 869525000u);
    EXPECT_EQ(dl.tmst, 100u + 6000000u);
    EXPECT_EQ(dl.datarate, 0x40u);  // default RX2 DR0: SF12
    EXPECT_TRUE(dev.acceptJoin(phyOf(dl), 5)->micOk);
}

TEST_F(Flow, RepeatedDevNonceIsRefused)
{
    Device dev;
    ASSERT_NE(join(dev, 3, 77), nullptr);
    uint64_t failures = nsStatsGet()->joinFailures;
    post(dev.joinRequest(77));
    runFor(500);
    runUntil([&] { return nsStatsGet()->joinFailures > failures; }, 3000);
    EXPECT_TRUE(downlinks().empty());
    EXPECT_EQ(nsStatsGet()->joinFailures, failures + 1);
    // A fresh DevNonce joins again.
    post(dev.joinRequest(78));
    EXPECT_TRUE(waitDownlinks(1));
}

TEST_F(Flow, ConfirmedLinkCheckFromThreeGatewaysIsAnsweredViaTheBest)
{
    Device dev;
    nsMote *m = join(dev, 4);
    ASSERT_NE(m, nullptr);
    Bytes up = dev.uplink(true, 1, {0x02}, 1, {'h', 'i'});
    // Qualities (SNR * 12 + RSSI): -80, -60, -60: the first -60 stays best.
    post(up, {.gateway = gw(1), .rssi = -80, .snr = 0, .tmst = 1000});
    post(up, {.gateway = gw(2), .rssi = -120, .snr = 5, .tmst = 1000});
    post(up, {.gateway = gw(3), .rssi = -60, .snr = 0, .tmst = 1000});
    ASSERT_TRUE(waitDownlinks(1));

    const nsGwDownlink &dl = downlinks()[0];
    EXPECT_EQ(Eui(std::to_array(dl.gwEui)), gw(2));
    // RX1 with the session's settings: 2 s, DR5 - offset 1 = DR4 (SF8).
    EXPECT_EQ(dl.tmst, 1000u + 2000000u);
    EXPECT_EQ(dl.freq, 868100000u);
    EXPECT_EQ(dl.datarate, 0x04u);
    auto f = parseData(phyOf(dl));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mtype, 3);
    EXPECT_TRUE(f->ack());
    EXPECT_EQ(f->fcnt, 1);
    EXPECT_TRUE(dev.downlinkMicOk(phyOf(dl), 1));
    // LinkCheckAns: margin 5 - (-7.5) = 12 dB, three gateways.
    EXPECT_EQ(f->fopts, (Bytes{0x02, 12, 3}));

    ASSERT_EQ(appUplinks().size(), 1u);
    const nsAppUplink &a = appUplinks()[0];
    EXPECT_EQ(Bytes(a.payload, a.payload + a.payloadLen), (Bytes{'h', 'i'}));
    EXPECT_EQ(a.fPort, 1);
    EXPECT_EQ(a.fCntUp, 1);
    // Gateways most recent first.
    EXPECT_EQ(Eui(std::to_array(a.gw[0].gwEui)), gw(3));
    EXPECT_EQ(Eui(std::to_array(a.gw[2].gwEui)), gw(1));
    EXPECT_EQ(a.gw[3].rssi, 0.0f);
    EXPECT_EQ(m->fCntDown, 2u);
}

TEST_F(Flow, QueuedApplicationDownlinkIsDeliveredEncrypted)
{
    Device dev;
    nsMote *m = join(dev, 5);
    ASSERT_NE(m, nullptr);
    postDownlinkReq(m, 10, {'h', 'e', 'l', 'l', 'o'}, true);
    runFor(50);
    post(dev.uplink(false, 1, {}, 1, {1}));
    ASSERT_TRUE(waitDownlinks(1));
    Bytes phy = phyOf(downlinks()[0]);
    auto f = parseData(phy);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mtype, 5);  // confirmed data down
    EXPECT_FALSE(f->ack());
    ASSERT_TRUE(f->fport);
    EXPECT_EQ(*f->fport, 10);
    EXPECT_TRUE(dev.downlinkMicOk(phy, 1));
    EXPECT_EQ(dev.decryptDown(*f, 1), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(Flow, RefusesBadApplicationDownlinks)
{
    Device dev;
    nsMote *m = join(dev, 6);
    ASSERT_NE(m, nullptr);
    postDownlinkReq(m, 0, {1}, false);             // FPort 0 belongs to MAC commands
    postDownlinkReq(m, 224, {1}, false);           // reserved port
    postDownlinkReq(m, 5, Bytes(243, 0), false);   // over 242 without KTRP
    postDownlinkReq(m, 5, Bytes(242, 0), false);   // fits
    nsAppDownlinkReq tooLong{};
    tooLong.mote = m;
    tooLong.fPort = 5;
    tooLong.length = 1025;  // more than the request can hold
    ASSERT_EQ(mdCreateEvent(5, 1, 1, &tooLong, sizeof tooLong), 0);
    runFor(50);
    EXPECT_EQ(m->dlQueue.count, 1u);
}

TEST_F(Flow, UnknownDeviceOfAnAutoAddApplicationIsAddedOnJoin)
{
    nsApplication app{};
    app.id = 2;
    snprintf(app.name, sizeof app.name, "auto");
    app.eui[0] = 0x77;
    for (int i = 0; i < 16; i++)
        app.key[i] = uint8_t(0xC0 + i);
    app.autoAdd = 1;
    ASSERT_NE(nsApplicationAdd(&app), nullptr);

    Device dev;
    dev.devEui = {0x99, 1, 1, 1, 1, 1, 1, 1};
    dev.joinEui = {0x77, 0, 0, 0, 0, 0, 0, 0};
    Device wrongKey = dev;
    wrongKey.appKey.fill(0x11);
    post(wrongKey.joinRequest(1));
    runFor(400);
    EXPECT_EQ(nsMoteGetByDevEui(dev.devEui.data()), nullptr);

    std::copy(std::begin(app.key), std::end(app.key), dev.appKey.begin());
    post(dev.joinRequest(2));
    ASSERT_TRUE(waitDownlinks(1));
    nsMote *m = nsMoteGetByDevEui(dev.devEui.data());
    ASSERT_NE(m, nullptr);
    auto ja = dev.acceptJoin(phyOf(downlinks()[0]), 2);
    ASSERT_TRUE(ja && ja->micOk);
    EXPECT_EQ(Key(std::to_array(m->nwkSKey)), dev.nwkSKey);
}

TEST_F(Flow, MacCommandsOnPort0AreDecryptedWithTheNwkSKey)
{
    Device dev;
    nsMote *m = join(dev, 13);
    ASSERT_NE(m, nullptr);
    post(dev.uplink(false, 1, {}, 0, {0x02}));
    ASSERT_TRUE(waitDownlinks(1));
    auto f = parseData(phyOf(downlinks()[0]));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fopts.size(), 3u);
    EXPECT_EQ(f->fopts[0], 0x02);
    // Nothing for the application on port 0.
    EXPECT_TRUE(appUplinks().empty());
}

TEST_F(Flow, SixteenBytesOfMacCommandsGoOnPort0AndDataWaits)
{
    Device dev;
    nsMote *m = join(dev, 14);
    ASSERT_NE(m, nullptr);
    postDownlinkReq(m, 7, {1, 2, 3}, false);
    runFor(50);
    const Bytes cmd = {0x0D, 1, 2, 3, 4, 5};
    Bytes all;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(lwEnqueueMacCmd(m, cmd.size(), cmd.data()), int(cmd.size()));
        all.insert(all.end(), cmd.begin(), cmd.end());
    }
    post(dev.uplink(false, 1, {}, 1, {1}));
    ASSERT_TRUE(waitDownlinks(1));
    Bytes phy = phyOf(downlinks()[0]);
    auto f = parseData(phy);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fopts.empty());
    ASSERT_TRUE(f->fport);
    EXPECT_EQ(*f->fport, 0);
    EXPECT_TRUE(f->fpending());
    EXPECT_EQ(dev.decryptDown(*f, 1), all);
    EXPECT_TRUE(dev.downlinkMicOk(phy, 1));
    EXPECT_EQ(m->dlQueue.count, 1u);
}

TEST_F(Flow, FcntRolloverIsAcceptedWithTheUpperHalfAdvanced)
{
    Device dev;
    nsMote *m = join(dev, 7);
    ASSERT_NE(m, nullptr);
    m->fCntUp = 0x0001FFF0;
    post(dev.uplink(false, 0x00020005, {}, 2, {9}));
    ASSERT_TRUE(runUntil([] { return !appUplinks().empty(); }, 1000));
    EXPECT_EQ(m->fCntUp, 0x00020005u);
    EXPECT_EQ(appUplinks()[0].fCntUp, 0x0005);
    EXPECT_EQ(appUplinks()[0].payload[0], 9);
    // The counter moved by 0x15: 0x14 frames were lost.
    EXPECT_EQ(m->statLost, 0x14u);
}

TEST_F(Flow, ReplayedAndForgedFramesAreDropped)
{
    Device dev;
    nsMote *m = join(dev, 8);
    ASSERT_NE(m, nullptr);
    m->fCntUp = 0x100;
    uint64_t dropped = nsStatsGet()->uplinksDropped;
    post(dev.uplink(false, 0x50, {}, 2, {1}));  // far behind
    Bytes forged = dev.uplink(false, 0x101, {}, 2, {1});
    forged[forged.size() - 1] ^= 1;
    post(forged);
    runFor(500);
    EXPECT_TRUE(appUplinks().empty());
    EXPECT_EQ(nsStatsGet()->uplinksDropped, dropped + 2);
    EXPECT_EQ(m->fCntUp, 0x100u);
}

// The first frame after a join carries FCnt 0, the counter the join left:
// sent again it is a retransmission, not a new frame.
TEST_F(Flow, FirstFrameAfterJoinIsNotAcceptedTwice)
{
    Device dev;
    nsMote *m = join(dev, 17);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->upSinceJoin);
    Bytes first = dev.uplink(false, 0, {}, 2, {0x01});
    for (int i = 0; i < 3; i++) {
        post(first);
        runFor(300);
        ASSERT_TRUE(runUntil([m] { return !m->gathered; }, 3000));
    }
    EXPECT_EQ(appUplinks().size(), 1u);
    EXPECT_TRUE(m->upSinceJoin);
    post(dev.uplink(false, 1, {}, 2, {0x02}));
    ASSERT_TRUE(runUntil([] { return appUplinks().size() == 2; }, 1000));
    // A new join starts the state over: FCnt 0 is new again.
    ASSERT_TRUE(runUntil([m] { return !m->gathered; }, 3000));
    downlinks().clear();
    post(dev.joinRequest(2));
    ASSERT_TRUE(waitDownlinks(1));
    ASSERT_TRUE(dev.acceptJoin(phyOf(downlinks().back()), 2));
    ASSERT_TRUE(runUntil([m] { return !m->gathered; }, 3000));
    appUplinks().clear();
    post(dev.uplink(false, 0, {}, 2, {0x01}));
    ASSERT_TRUE(runUntil([] { return appUplinks().size() == 1; }, 1000));
}

TEST_F(Flow, RetransmissionIsAckedAgainWithoutSecondApplicationUplink)
{
    Device dev;
    nsMote *m = join(dev, 9);
    ASSERT_NE(m, nullptr);
    Bytes up = dev.uplink(true, 3, {}, 1, {0x42});
    post(up);
    ASSERT_TRUE(waitDownlinks(1));
    post(up);
    ASSERT_TRUE(waitDownlinks(2));
    runFor(300);
    EXPECT_EQ(appUplinks().size(), 1u);
    ASSERT_EQ(downlinks().size(), 2u);
    for (int i = 0; i < 2; i++) {
        auto f = parseData(phyOf(downlinks()[i]));
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->ack());
        EXPECT_EQ(f->fcnt, 1 + i);
    }
}

TEST_F(Flow, LateCopyStartsNoSecondRound)
{
    Device dev;
    nsMote *m = join(dev, 10);
    ASSERT_NE(m, nullptr);
    Bytes up = dev.uplink(true, 1, {}, 1, {1});
    post(up, {.gateway = gw(1)});
    // Gathering ends after 200 ms; the answer waits until 700 ms. The copy
    // comes in between.
    ASSERT_TRUE(runUntil([m] { return m->gathered && !nsTimerRunning(&m->gatherTimer); }, 3000));
    ASSERT_TRUE(downlinks().empty());
    post(up, {.gateway = gw(2)});
    ASSERT_TRUE(waitDownlinks(1));
    runFor(800);
    EXPECT_EQ(downlinks().size(), 1u);
    EXPECT_EQ(appUplinks().size(), 1u);
}

TEST_F(Flow, ClassCDownlinkGoesAtOnceOnRx2)
{
    Device dev;
    nsMote *m = join(dev, 11, 1, NS_CLASS_C);
    ASSERT_NE(m, nullptr);
    runFor(50);
    postDownlinkReq(m, 3, {0xC0, 0xFF}, false);
    // Well before the 2 s class C fallback.
    ASSERT_TRUE(waitDownlinks(1, 1500));
    const nsGwDownlink &dl = downlinks()[0];
    EXPECT_EQ(dl.txMode, NS_TX_IMMEDIATE);
    EXPECT_EQ(dl.freq, 869525000u);
    EXPECT_EQ(dl.datarate, 0x10u);  // configured RX2 DR2: SF10
    auto f = parseData(phyOf(dl));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ack());
    EXPECT_EQ(dev.decryptDown(*f, 1), (Bytes{0xC0, 0xFF}));

    // After a confirmed uplink the class A answer carries the ACK; the next
    // class C frame does not.
    post(dev.uplink(true, 1, {}, 1, {5}));
    ASSERT_TRUE(waitDownlinks(2, 3000));
    EXPECT_TRUE(parseData(phyOf(downlinks()[1]))->ack());
    downlinks().erase(downlinks().begin() + 1);

    // The next one waits for the 2 s fallback.
    postDownlinkReq(m, 3, {0x01}, false);
    runFor(300);
    EXPECT_EQ(downlinks().size(), 1u);
    ASSERT_TRUE(waitDownlinks(2, 3000));
    auto second = parseData(phyOf(downlinks()[1]));
    EXPECT_EQ(second->fcnt, 3);
    EXPECT_FALSE(second->ack());
}

// Ping offset computed on the test side: AES with a zero key over
// beacon time | DevAddr, first two bytes modulo the period.
uint16_t pingOffset(uint32_t beacon, uint32_t devAddr, uint16_t period)
{
    uint8_t blk[16] = {};
    for (int i = 0; i < 4; i++) {
        blk[i] = uint8_t(beacon >> (8 * i));
        blk[4 + i] = uint8_t(devAddr >> (8 * i));
    }
    auto r = aesBlock(Key{}, blk);
    return uint16_t((r[0] | r[1] << 8) % period);
}

bool isPingSlot(uint64_t ms, uint32_t devAddr, int pingNb)
{
    uint16_t period = uint16_t(4096 / pingNb);
    uint32_t beacon = uint32_t(ms / 1000) & ~127u;
    if (ms < uint64_t(beacon) * 1000 + 2120)
        return false;
    uint64_t rel = ms - uint64_t(beacon) * 1000 - 2120;
    if (rel % 30)
        return false;
    uint64_t slot = rel / 30;
    uint16_t off = pingOffset(beacon, devAddr, period);
    return slot >= off && (slot - off) % period == 0 && (slot - off) / period < uint64_t(pingNb);
}

TEST_F(Flow, ClassBSlotsFollowThePingOffset)
{
    const uint32_t addr = 0x26011234;
    for (uint8_t periodicity : {0, 3, 7}) {
        int nb = lwPingNb(periodicity);
        EXPECT_EQ(nb, 128 >> periodicity);
        uint64_t now = 1400000000000ull + periodicity * 77777ull;
        uint64_t prev = 0;
        for (int i = 0; i < 5; i++) {
            uint64_t slot = lwNextPingSlot(addr, nb, now, prev);
            EXPECT_TRUE(isPingSlot(slot, addr, nb)) << slot;
            EXPECT_GT(slot, now);
            EXPECT_GT(slot, prev);
            prev = slot;
        }
    }
}

TEST_F(Flow, ClassBDownlinkIsSentInAPingSlot)
{
    Device dev;
    nsMote *m = join(dev, 12, 1, NS_CLASS_B);
    ASSERT_NE(m, nullptr);
    m->pingSlotPeriod = 0;  // 128 slots per beacon: about one a second
    // An uplink with the class B bit switches class B on.
    post(dev.uplink(false, 1, {}, 1, {1}, 0x10));
    ASSERT_TRUE(runUntil([] { return !appUplinks().empty(); }, 1000));
    EXPECT_EQ(m->classBActive, 1);
    runFor(800);
    downlinks().clear();
    postDownlinkReq(m, 4, {0xB0}, false);
    ASSERT_TRUE(waitDownlinks(1, 8000));
    const nsGwDownlink &dl = downlinks()[0];
    EXPECT_EQ(dl.txMode, NS_TX_GPS);
    EXPECT_TRUE(isPingSlot(dl.gpsTimeMs, m->devAddr, 128)) << dl.gpsTimeMs;
    EXPECT_EQ(dl.freq, m->pingSlotFreq ? m->pingSlotFreq : dl.freq);
    auto f = parseData(phyOf(dl));
    ASSERT_TRUE(f);
    EXPECT_EQ(dev.decryptDown(*f, f->fcnt), (Bytes{0xB0}));
    EXPECT_FALSE(f->ack());
}

// Messages queued back to back for a class B group each take a slot of
// their own: one slot carries one frame.
TEST_F(Flow, ClassBMulticastMessagesTakeSuccessiveSlots)
{
    nsMcastGroup rec{};
    rec.id = 6;
    snprintf(rec.name, sizeof rec.name, "group6");
    rec.devAddr = 0x01AB0002;
    rec.dr = 3;
    rec.freq = 869525000;
    rec.mcClass = 1;
    rec.periodicity = 0;  // 128 slots per beacon period: about one a second
    ASSERT_NE(nsAddMulticastGroup(&rec), nullptr);
    for (uint8_t b : {0x01, 0x02, 0x03})
        postDownlinkReq(nullptr, 8, {b}, false, 6);
    ASSERT_TRUE(waitDownlinks(3, 8000));
    uint64_t prev = 0;
    for (int i = 0; i < 3; i++) {
        const nsGwDownlink &dl = downlinks()[size_t(i)];
        EXPECT_EQ(dl.txMode, NS_TX_GPS);
        EXPECT_TRUE(isPingSlot(dl.gpsTimeMs, rec.devAddr, 128)) << dl.gpsTimeMs;
        EXPECT_GT(dl.gpsTimeMs, prev) << "message " << i << " shares a slot";
        prev = dl.gpsTimeMs;
        auto f = parseData(phyOf(dl));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->fcnt, i);
    }
}

TEST_F(Flow, MulticastFramesVerifyWithTheGroupKeysAndCountUp)
{
    nsMcastGroup rec{};
    rec.id = 5;
    snprintf(rec.name, sizeof rec.name, "group5");
    rec.devAddr = 0x01AB0001;
    for (int i = 0; i < 16; i++) {
        rec.nwkSKey[i] = uint8_t(0x50 + i);
        rec.appSKey[i] = uint8_t(0x60 + i);
    }
    rec.dr = 0;
    rec.freq = 869525000;
    rec.mcClass = 2;
    rec.fCntDown = 41;
    ASSERT_NE(nsAddMulticastGroup(&rec), nullptr);

    Device grp;  // the group's keys on the device side
    grp.devAddr = rec.devAddr;
    std::copy(std::begin(rec.nwkSKey), std::end(rec.nwkSKey), grp.nwkSKey.begin());
    std::copy(std::begin(rec.appSKey), std::end(rec.appSKey), grp.appSKey.begin());

    postDownlinkReq(nullptr, 8, {0xAA, 0xBB}, false, 5);
    postDownlinkReq(nullptr, 8, {0xCC}, false, 5);
    ASSERT_TRUE(waitDownlinks(2, 1500));
    const Bytes want[2] = {{0xAA, 0xBB}, {0xCC}};
    for (int i = 0; i < 2; i++) {
        const nsGwDownlink &dl = downlinks()[i];
        EXPECT_EQ(dl.txMode, NS_TX_IMMEDIATE);
        EXPECT_EQ(dl.freq, 869525000u);
        EXPECT_EQ(dl.datarate, 0x40u);
        Bytes phy = phyOf(dl);
        auto f = parseData(phy);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->devAddr, rec.devAddr);
        EXPECT_EQ(f->fcnt, 41 + i);
        EXPECT_TRUE(grp.downlinkMicOk(phy, 41 + i));
        EXPECT_EQ(grp.decryptDown(*f, 41 + i), want[i]);
    }
    EXPECT_EQ(nsMcastGroupGetById(5)->fCntDown, 43u);
}

}  // namespace
}  // namespace lwtest

namespace lwtest {
namespace {

TEST_F(Flow, DevNonceHistoryKeepsTwentyAndReplacesTheOldest)
{
    Device dev;
    nsMote *m = addDevice(dev, 15);
    ASSERT_NE(m, nullptr);
    for (uint16_t n = 1; n <= 20; n++)
        ASSERT_EQ(lwCheckDevnonce(m, n), 0);
    ASSERT_NE(m->rare, nullptr);
    m->rare->devNonces[0].seen -= 10;  // nonce 1 is the oldest
    EXPECT_EQ(lwCheckDevnonce(m, 5), -1);
    EXPECT_EQ(lwCheckDevnonce(m, 21), 0);
    EXPECT_EQ(m->rare->devNonceCount, 20);
    EXPECT_EQ(lwCheckDevnonce(m, 1), 0);   // its entry was replaced
    EXPECT_EQ(lwCheckDevnonce(m, 21), -1);
    // However long ago it was used (the clock moved on by a day), a recorded
    // join request never takes the session again.
    for (auto &h : m->rare->devNonces)
        h.seen -= 86400;
    EXPECT_EQ(lwCheckDevnonce(m, 21), -1);
    EXPECT_EQ(lwCheckDevnonce(m, 5), -1);
}

}  // namespace
}  // namespace lwtest

namespace lwtest {
namespace {

TEST_F(Flow, UnconfirmedUplinkWithNothingToSayGetsNoDownlink)
{
    Device dev;
    ASSERT_NE(join(dev, 16), nullptr);
    post(dev.uplink(false, 1, {}, 1, {1}));
    runFor(900);
    EXPECT_EQ(appUplinks().size(), 1u);
    EXPECT_TRUE(downlinks().empty());
}

TEST_F(Flow, AdrRaisesTheDataRateOnceTheHistoryIsGood)
{
    lwParams.adrEnable = 1;
    lwParams.adrMarginDb = 0;
    lwParams.drMax = 5;
    Device dev;
    nsMote *m = join(dev, 17);
    ASSERT_NE(m, nullptr);
    // SF12 uplinks with 10 dB SNR: n = (10 + 20) / 3 = 10 steps once the
    // three-entry history holds no -30 dB any more.
    const RxOpts sf12{.snr = 10.0f, .sfBit = 0x40};
    // Each uplink after the previous one's receive windows.
    for (uint32_t fcnt = 1; fcnt <= 3; fcnt++) {
        post(dev.uplink(false, fcnt, {}, 1, {1}, 0x80), sf12);
        runFor(1200);
    }
    ASSERT_EQ(downlinks().size(), 1u);
    auto f = parseData(phyOf(downlinks()[0]));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->adr());
    // DR5 with 5 power steps down; the mask of the eight channels the join
    // accept gave, block 0.
    EXPECT_EQ(f->fopts, (Bytes{0x03, 0x55, 0xFF, 0x00, 0x00}));
    // The device accepts: the new DR and power become current.
    post(dev.uplink(false, 4, {0x03, 0x07}, 1, {1}, 0x80), sf12);
    runUntil([m] { return m->dr == 5 && m->txPowerIdx == 5; }, 3000);
    EXPECT_EQ(m->dr, 5);
    EXPECT_EQ(m->txPowerIdx, 5);
}

TEST_F(Flow, AbpDeviceStartingAgainFromZeroResetsItsDownlinkCounter)
{
    nsMoteSettings s{};
    Device dev;
    dev.devEui = {0x42, 0, 0, 0, 0, 0, 0, 1};
    dev.devAddr = 0x26000042;
    dev.nwkSKey.fill(0x21);
    dev.appSKey.fill(0x22);
    memcpy(s.devEui, dev.devEui.data(), 8);
    s.abpDevAddr = dev.devAddr;
    memcpy(s.abpNwkSKey, dev.nwkSKey.data(), 16);
    memcpy(s.abpAppSKey, dev.appSKey.data(), 16);
    s.joinMode = NS_JOIN_ABP;
    s.fcntWidth = NS_FCNT_32;
    nsMote *m = NsAddMote(&s, 1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(nsMoteGetByDevAddr(dev.devAddr), m);
    m->fCntDown = 50;
    post(dev.uplink(false, 0, {}, 1, {0x33}));
    ASSERT_TRUE(runUntil([] { return !appUplinks().empty(); }, 1000));
    EXPECT_EQ(appUplinks()[0].payload[0], 0x33);
    EXPECT_EQ(m->fCntDown, 1u);
    // An ABP device does not join.
    runFor(800);
    downlinks().clear();
    post(dev.joinRequest(1));
    runFor(400);
    EXPECT_TRUE(downlinks().empty());
}

TEST_F(Flow, TxAckErrorsAreCountedByCode)
{
    Device dev;
    nsMote *m = join(dev, 18);
    ASSERT_NE(m, nullptr);
    nsGlobalStats before = *nsStatsGet();
    for (uint8_t code : {0, 2, 2, 6, 7}) {
        nsTxAckErr e{code, m->devAddr};
        ASSERT_EQ(mdCreateEvent(1, 1, 3, &e, sizeof e), 0);
    }
    nsTxAckErr unknown{1, 0x0BADADD7};
    ASSERT_EQ(mdCreateEvent(1, 1, 3, &unknown, sizeof unknown), 0);
    runFor(50);
    const nsGlobalStats &after = *nsStatsGet();
    EXPECT_EQ(after.txAckErr[0], before.txAckErr[0] + 1);
    EXPECT_EQ(after.txAckErr[1], before.txAckErr[1]);
    EXPECT_EQ(after.txAckErr[2], before.txAckErr[2] + 2);
    EXPECT_EQ(after.txAckErr[6], before.txAckErr[6] + 1);
}

TEST_F(Flow, GatewayTimeReferenceSetsGpsTime)
{
    uint32_t utc = uint32_t(time(nullptr));
    nsTimeRef r{utc, 1000000000u};
    ASSERT_EQ(mdCreateEvent(1, 1, 4, &r, sizeof r), 0);
    runFor(20);
    uint32_t gps = lwGpsTimeGet();
    EXPECT_GE(gps, 1000000000u);
    EXPECT_LE(gps, 1000000002u);
}

}  // namespace
}  // namespace lwtest

namespace lwtest {
namespace {

TEST_F(Flow, SixteenBitCountersWrapOnBothDirections)
{
    Device dev;
    nsMote *m = join(dev, 19);
    ASSERT_NE(m, nullptr);
    m->cfg.fcntWidth = NS_FCNT_16;
    m->fCntUp = 0xFFF0;
    m->fCntDown = 0xFFFF;
    // The device's 16-bit counter wrapped: its MIC uses 0x0005.
    Bytes up = dev.uplink(true, 0x0005, {}, 1, {7});
    post(up);
    ASSERT_TRUE(waitDownlinks(1));
    EXPECT_EQ(m->fCntUp, 0x0005u);
    Bytes phy = phyOf(downlinks()[0]);
    EXPECT_EQ(parseData(phy)->fcnt, 0xFFFF);
    EXPECT_TRUE(dev.downlinkMicOk(phy, 0xFFFF));
    EXPECT_EQ(m->fCntDown, 0u);
}

}  // namespace
}  // namespace lwtest
