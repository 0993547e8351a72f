// Band plans: behaviour of each region's operations, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hexbytes.h"
#include "nsrecords.h"
#include "region/region.h"

namespace {

// Rounds megahertz to whole hertz: MHz(869.525) is 869525000 and MHz(865.0625) is 865062500.
constexpr uint32_t MHz(double m) { return uint32_t(m * 1e6 + 0.5); }

// A zeroed device with a fixed DevAddr and MAC version 1.0.3; the cast to void * lets memset clear
// the object.
std::unique_ptr<nsMote> newMote()
{
    auto m = std::make_unique<nsMote>();
    memset(static_cast<void *>(m.get()), 0, sizeof(nsMote));
    m->devAddr = 0x26011bda;
    m->cfg.macVersion = NS_MAC_1_0_3;
    return m;
}

// Loads a region and sub-band into the global plan, failing the test unless lwBandInit returns 0.
void init(int region, uint8_t sub = 0)
{
    ASSERT_EQ(lwBandInit(region, sub), 0);
}

// Commands handed to capture pile up in queued. Returning len reports a command as queued; a
// sender returning 0 stands for a full queue, as in ChannelSyncDynamic.
std::vector<Bytes> queued;
int capture(nsMote *, size_t len, const uint8_t *cmd)
{
    queued.emplace_back(cmd, cmd + len);
    return int(len);
}

TEST(Region, Names)
{
    // For AS923 the variation picks the sub-band: "1" gives 0 and "4" gives 3, while "5", an empty
    // string or null is refused. Region names match case-sensitively.
    struct Case {
        const char *name, *variation;
        int id;
        uint8_t sub;
    } cases[] = {
        {"EU868", "1", LW_REGION_EU868, 0}, {"US915", nullptr, LW_REGION_US915, 0},
        {"RU864", "1", LW_REGION_RU864, 0}, {"AU915", "1", LW_REGION_AU915, 0},
        {"CN470", "1", LW_REGION_CN470, 0}, {"EU433", "1", LW_REGION_EU433, 0},
        {"KR920", "1", LW_REGION_KR920, 0}, {"IN865", "1", LW_REGION_IN865, 0},
        {"AS923", "1", LW_REGION_AS923, 0}, {"AS923", "4", LW_REGION_AS923, 3},
        {"AS923", "5", -1, 0}, {"AS923", "", -1, 0}, {"AS923", nullptr, -1, 0},
        {"eu868", "1", -1, 0}, {"", "1", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // sub starts at 99 so a lookup that leaves it untouched would show; it is checked only for
        // accepted names.
        uint8_t sub = 99;
        EXPECT_EQ(lwRegionIdByName(c.name, c.variation, &sub), c.id);
        if (c.id >= 0) {
            EXPECT_EQ(sub, c.sub);
        }
    }

    uint8_t sub = 0;
    // AS923 variation "2" sets RX2 to 921.4 MHz with uplink dwell on.
    ASSERT_EQ(lwRegionIdByName("AS923", "2", &sub), LW_REGION_AS923);
    init(LW_REGION_AS923, sub);
    EXPECT_EQ(lwParams.rx2Freq, MHz(921.4));
    EXPECT_EQ(lwParams.upDwell, 1);
}

TEST(Region, UnknownRegionDispatchesNothing)
{
    // A region id with no band plan fails init and leaves the region NONE. Every later call then
    // does nothing or reports failure, and the device's rx2Freq of 1234 survives a reset.
    EXPECT_EQ(lwBandInit(3, 0), -1);
    EXPECT_EQ(lwParams.region, LW_REGION_NONE);
    auto m = newMote();
    m->rx2Freq = 1234;
    lwBandResetChannels(m.get());
    EXPECT_EQ(m->rx2Freq, 1234u);
    uint8_t cf[16];
    EXPECT_EQ(lwBandCfList(m.get(), cf), 0);
    EXPECT_EQ(lwBandDataRateByPhy(LW_MOD_LORA, LW_BW_125, lwSfBit(7)), -1);
    lwTxConfigReq req{};
    lwTxConfig tx;
    EXPECT_EQ(lwBandTxConfig(&req, &tx), -1);
    EXPECT_FALSE(lwBandDrValid(m.get(), 0));
}

// Maps a received packet's modulation, bandwidth and spreading factor (or FSK bit rate) back to a
// data rate, -1 where the region has none. In EU868, SF12/125k is DR0, SF7/250k is DR6 and FSK 50
// kbps is DR7, while 500 kHz has no data rate.
TEST(Region, DataRateOfReceivedPacket)
{
    struct Case {
        int region;
        uint8_t mod, bw;
        uint32_t rate;
        int dr;
    } cases[] = {
        {LW_REGION_EU868, LW_MOD_LORA, LW_BW_125, lwSfBit(12), 0},
        {LW_REGION_EU868, LW_MOD_LORA, LW_BW_125, lwSfBit(7), 5},
        {LW_REGION_EU868, LW_MOD_LORA, LW_BW_250, lwSfBit(7), 6},
        {LW_REGION_EU868, LW_MOD_FSK, 0, 50000, 7},
        {LW_REGION_EU868, LW_MOD_LORA, LW_BW_500, lwSfBit(7), -1},
        {LW_REGION_IN865, LW_MOD_LORA, LW_BW_250, lwSfBit(7), -1},
        {LW_REGION_KR920, LW_MOD_FSK, 0, 50000, -1},
        {LW_REGION_AS923, LW_MOD_LORA, LW_BW_125, lwSfBit(13), -1},
        {LW_REGION_US915, LW_MOD_LORA, LW_BW_125, lwSfBit(10), 0},
        {LW_REGION_US915, LW_MOD_LORA, LW_BW_500, lwSfBit(8), 4},
        {LW_REGION_US915, LW_MOD_LORA, LW_BW_125, lwSfBit(12), -1},
        {LW_REGION_AU915, LW_MOD_LORA, LW_BW_125, lwSfBit(12), 0},
        {LW_REGION_AU915, LW_MOD_LORA, LW_BW_500, lwSfBit(8), 6},
        {LW_REGION_CN470, LW_MOD_LORA, LW_BW_125, lwSfBit(7), 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "region " << c.region << " rate " << c.rate);
        init(c.region);
        EXPECT_EQ(lwBandDataRateByPhy(c.mod, c.bw, c.rate), c.dr);
    }
}

TEST(Region, Rx1WindowForUplink)
{
    // In the dynamic plans RX1 uses the uplink frequency, and the DR drops by the offset, floored
    // at DR0 (EU868 DR5 with offset 2 gives DR3; DR1 with offset 3 gives DR0). With AS923 downlink
    // dwell the floor is DR2 and DR0 is refused; offsets 6 and 7 raise the DR there, capped at
    // DR5.
    struct Case {
        const char *what;
        int region;
        uint32_t upFreq;
        uint8_t upDr, offset, downDwell;
        int ok;
        uint32_t freq;
        uint8_t dr;
    } cases[] = {
        {"EU868 same DR", LW_REGION_EU868, MHz(868.1), 5, 0, 0, 0, MHz(868.1), 5},
        {"EU868 offset", LW_REGION_EU868, MHz(868.3), 5, 2, 0, 0, MHz(868.3), 3},
        {"EU868 floor at DR0", LW_REGION_EU868, MHz(868.5), 1, 3, 0, 0, MHz(868.5), 0},
        {"EU868 FSK", LW_REGION_EU868, MHz(868.1), 7, 0, 0, 0, MHz(868.1), 7},
        {"EU868 not a plan channel", LW_REGION_EU868, MHz(867.1), 5, 0, 0, -1, 0, 0},
        {"KR920", LW_REGION_KR920, MHz(922.3), 4, 1, 0, 0, MHz(922.3), 3},
        {"RU864", LW_REGION_RU864, MHz(868.9), 3, 0, 0, 0, MHz(868.9), 3},
        {"AS923 no dwell", LW_REGION_AS923, MHz(923.2), 1, 0, 0, 0, MHz(923.2), 1},
        {"AS923 dwell floor DR2", LW_REGION_AS923, MHz(923.2), 3, 2, 1, 0, MHz(923.2), 2},
        {"AS923 dwell refuses DR0", LW_REGION_AS923, MHz(923.2), 0, 0, 1, -1, 0, 0},
        {"AS923 offset 6 raises", LW_REGION_AS923, MHz(923.4), 3, 6, 0, 0, MHz(923.4), 4},
        {"AS923 capped at DR5", LW_REGION_AS923, MHz(923.4), 5, 7, 0, 0, MHz(923.4), 5},
        {"US915 ch0 DR0", LW_REGION_US915, MHz(902.3), 0, 0, 0, 0, MHz(923.3), 10},
        {"US915 ch9 DR2 off1", LW_REGION_US915, MHz(904.1), 2, 1, 0, 0, MHz(923.9), 11},
        {"US915 ch63", LW_REGION_US915, MHz(914.9), 3, 3, 0, 0, MHz(927.5), 10},
        {"US915 500k ch65 DR4", LW_REGION_US915, MHz(904.6), 4, 0, 0, 0, MHz(923.9), 13},
        {"US915 offset 4", LW_REGION_US915, MHz(902.3), 0, 4, 0, -1, 0, 0},
        {"US915 off grid", LW_REGION_US915, MHz(902.4), 0, 0, 0, -1, 0, 0},
        {"AU915 ch0 DR5", LW_REGION_AU915, MHz(915.2), 5, 0, 0, 0, MHz(923.3), 13},
        {"AU915 ch64 DR6 off5", LW_REGION_AU915, MHz(915.9), 6, 5, 0, 0, MHz(923.3), 9},
        {"AU915 DR2 off1", LW_REGION_AU915, MHz(915.4), 2, 1, 0, 0, MHz(923.9), 9},
        {"CN470 ch0", LW_REGION_CN470, MHz(470.3), 5, 0, 0, 0, MHz(500.3), 5},
        {"CN470 ch50 wraps", LW_REGION_CN470, MHz(480.3), 3, 5, 0, 0, MHz(500.7), 0},
        {"CN470 offset 5 allowed", LW_REGION_CN470, MHz(470.5), 5, 5, 0, 0, MHz(500.5), 0},
    };
    // US915 and AU915 answer on the uplink channel modulo 8, on a 600 kHz grid from 923.3 MHz:
    // channel 9 gives 923.9, channel 63 gives 927.5 and 500 kHz channel 65 also gives 923.9. In
    // CN470 channel 0 maps to 500.3 MHz and channel 50 wraps to 500.7 MHz.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        init(c.region);
        lwTxConfigReq req{};
        req.slot = LW_SLOT_RX1;
        req.uplinkFreq = c.upFreq;
        req.uplinkDr = c.upDr;
        req.rx1DrOffset = c.offset;
        req.downDwell = c.downDwell;
        req.receiveDelay1 = 2000000;
        lwTxConfig tx;
        // Refused cases end here; accepted ones are compared with the DR table row the region
        // reports for the resulting DR.
        ASSERT_EQ(lwBandTxConfig(&req, &tx), c.ok);
        if (c.ok != 0)
            continue;
        EXPECT_EQ(tx.freq, c.freq);
        EXPECT_EQ(tx.dr, c.dr);
        EXPECT_EQ(tx.txMode, LW_TXMODE_TIMESTAMP);
        EXPECT_EQ(tx.delayUs, 2000000u);
        const lwPhyValue row = lwBandPhyParam(LW_PHY_DR_ROW, c.dr, 0);
        EXPECT_EQ(tx.modulation, row.row.modulation);
        EXPECT_EQ(tx.bandwidth, row.row.bandwidth);
        EXPECT_EQ(tx.rate, row.row.rate);
        // A join accept keeps frequency and DR but is scheduled 5 s after the uplink instead of
        // receiveDelay1.
        req.join = 1;
        ASSERT_EQ(lwBandTxConfig(&req, &tx), 0);
        EXPECT_EQ(tx.delayUs, 5000000u);
    }
}

TEST(Region, Rx2ImmediateAndRefusedSlots)
{
    struct Case {
        int region;
        uint8_t sub;
        uint32_t rx2;
        uint8_t rx2Dr;
        uint8_t modulation, bandwidth;
    } cases[] = {
        {LW_REGION_EU868, 0, MHz(869.525), 0, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_IN865, 0, MHz(866.55), 2, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_AS923, 0, MHz(923.2), 2, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_AS923, 2, MHz(916.6), 2, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_KR920, 0, MHz(921.9), 0, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_EU433, 0, MHz(434.665), 0, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_RU864, 0, MHz(869.1), 0, LW_MOD_LORA, LW_BW_125},
        {LW_REGION_US915, 0, MHz(923.3), 8, LW_MOD_LORA, LW_BW_500},
        {LW_REGION_AU915, 0, MHz(923.3), 8, LW_MOD_LORA, LW_BW_500},
        {LW_REGION_CN470, 0, MHz(505.3), 0, LW_MOD_LORA, LW_BW_125},
    };
    // RX2 uses the region's configured frequency and DR with a 2 s delay, or 6 s for a join
    // accept. Immediate mode sends on the same frequency with no delay, and slot numbers 3, 5 and
    // 9 are refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(lwBandOpsGet(c.region)->name);
        init(c.region, c.sub);
        EXPECT_EQ(lwParams.rx2Freq, c.rx2);
        EXPECT_EQ(lwParams.rx2Dr, c.rx2Dr);
        lwTxConfigReq req{};
        req.rx2Freq = lwParams.rx2Freq;
        req.rx2Dr = lwParams.rx2Dr;
        req.receiveDelay1 = lwParams.receiveDelay1;
        lwTxConfig tx;
        req.slot = LW_SLOT_RX2;
        ASSERT_EQ(lwBandTxConfig(&req, &tx), 0);
        EXPECT_EQ(tx.freq, c.rx2);
        EXPECT_EQ(tx.dr, c.rx2Dr);
        EXPECT_EQ(tx.modulation, c.modulation);
        EXPECT_EQ(tx.bandwidth, c.bandwidth);
        EXPECT_EQ(tx.delayUs, 2000000u);
        req.join = 1;
        ASSERT_EQ(lwBandTxConfig(&req, &tx), 0);
        EXPECT_EQ(tx.delayUs, 6000000u);

        req.slot = LW_SLOT_IMMEDIATE;
        ASSERT_EQ(lwBandTxConfig(&req, &tx), 0);
        EXPECT_EQ(tx.txMode, LW_TXMODE_IMMEDIATE);
        EXPECT_EQ(tx.freq, c.rx2);
        EXPECT_EQ(tx.delayUs, 0u);

        for (uint8_t slot : {3, 5, 9}) {
            req.slot = slot;
            EXPECT_EQ(lwBandTxConfig(&req, &tx), -1) << "slot " << int(slot);
        }
    }
}

// Beacon and ping-slot frequencies: fixed ones in the dynamic plans,
// hopping over 8 channels in US915, AU915 and CN470.
TEST(Region, ClassBFrequencies)
{
    const uint32_t beacon = 128 * 1000 + 128 * 5;  // beacon period index 1005: n = 5
    const uint32_t devAddr = 6;
    // In the hopping plans the beacon channel is (beacon / 128) mod 8 and the ping channel adds
    // the DevAddr. 1005 mod 8 = 5, so US915 beacons on 923.3 + 5 x 0.6 = 926.3 MHz and pings on
    // channel (5 + 6) mod 8 = 3, that is 925.1 MHz; CN470 steps 200 kHz up from 508.3 MHz.
    struct Case {
        int region;
        uint8_t sub;
        uint32_t beacon, ping;
        uint8_t pingDr;
    } cases[] = {
        {LW_REGION_EU868, 0, MHz(869.525), MHz(869.525), 3},
        {LW_REGION_IN865, 0, MHz(866.55), MHz(866.55), 4},
        {LW_REGION_AS923, 0, MHz(923.4), MHz(923.4), 3},
        {LW_REGION_AS923, 1, MHz(921.6), MHz(921.6), 3},
        {LW_REGION_AS923, 3, MHz(917.5), MHz(917.5), 3},
        {LW_REGION_KR920, 0, MHz(923.1), MHz(923.1), 3},
        {LW_REGION_EU433, 0, MHz(434.665), MHz(434.665), 3},
        {LW_REGION_RU864, 0, MHz(869.1), MHz(868.9), 3},
        // n = 1005 mod 8 = 5; with DevAddr 6: 11 mod 8 = 3
        {LW_REGION_US915, 0, MHz(926.3), MHz(925.1), 8},
        {LW_REGION_AU915, 0, MHz(926.3), MHz(925.1), 10},
        {LW_REGION_CN470, 0, MHz(509.3), MHz(508.9), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << lwBandOpsGet(c.region)->name << " sub " << int(c.sub));
        init(c.region, c.sub);
        auto m = newMote();
        m->devAddr = devAddr;
        lwBandResetChannels(m.get());
        EXPECT_EQ(lwBandBeaconFreq(beacon), c.beacon);
        // Computing the ping frequency also stores the ping-slot DR on the device.
        EXPECT_EQ(lwBandPingSlotFreq(m.get(), beacon), c.ping);
        EXPECT_EQ(m->pingSlotDr, c.pingDr);

        // The ping-slot window goes out on that frequency at the slot's time.
        lwTxConfigReq req{};
        req.slot = LW_SLOT_PING;
        req.pingFreq = m->pingSlotFreq;
        req.pingDr = m->pingSlotDr;
        req.devAddr = devAddr;
        // A GPS time in ms inside that beacon period; the request must carry it unchanged into
        // gpsTimeMs.
        req.pingGpsMs = uint64_t(beacon) * 1000 + 2120 + 30 * 17;
        lwTxConfig tx;
        ASSERT_EQ(lwBandTxConfig(&req, &tx), 0);
        EXPECT_EQ(tx.freq, c.ping);
        EXPECT_NE(tx.freq, 0u);
        EXPECT_EQ(tx.dr, c.pingDr);
        EXPECT_EQ(tx.txMode, LW_TXMODE_GPS);
        EXPECT_EQ(tx.gpsTimeMs, req.pingGpsMs);
    }

    // A device given a fixed ping-slot frequency no longer hops; the next
    // beacon period hops to the next channel.
    init(LW_REGION_US915);
    auto m = newMote();
    m->devAddr = devAddr;
    // One period later, 1006 mod 8 = 6 and (6 + 6) mod 8 = 4, so the ping moves to 923.3 + 4 x 0.6
    // = 925.7 MHz.
    EXPECT_EQ(lwBandPingSlotFreq(m.get(), beacon + 128), MHz(925.7));
    m->pingSlotFreq = MHz(923.9);
    EXPECT_EQ(lwBandPingSlotFreq(m.get(), beacon), MHz(923.9));
}

TEST(Region, MaxPayloadBoundaries)
{
    // Payload limits per DR and dwell setting, plain and for repeaters; a DR past the table gives
    // 0. The repeater limit is 20 bytes lower at the larger sizes (242 to 222, 53 to 33) and equal
    // at the small ones, while US915 DR4 keeps 242 for both.
    struct Case {
        int region;
        uint8_t dr, dwell;
        uint32_t plain, repeater;
    } cases[] = {
        {LW_REGION_EU868, 0, 0, 51, 51},   {LW_REGION_EU868, 3, 0, 115, 115},
        {LW_REGION_EU868, 4, 0, 242, 222}, {LW_REGION_EU868, 7, 0, 242, 222},
        {LW_REGION_EU868, 8, 0, 0, 0},     {LW_REGION_KR920, 5, 0, 242, 222},
        {LW_REGION_KR920, 6, 0, 0, 0},     {LW_REGION_CN470, 6, 0, 0, 0},
        {LW_REGION_AS923, 0, 0, 51, 51},   {LW_REGION_AS923, 0, 1, 0, 0},
        {LW_REGION_AS923, 2, 1, 11, 11},   {LW_REGION_AS923, 5, 1, 242, 222},
        {LW_REGION_US915, 0, 0, 11, 11},   {LW_REGION_US915, 4, 0, 242, 242},
        {LW_REGION_US915, 5, 0, 0, 0},     {LW_REGION_US915, 8, 0, 53, 33},
        {LW_REGION_US915, 13, 0, 242, 222}, {LW_REGION_US915, 14, 0, 0, 0},
        {LW_REGION_AU915, 2, 0, 51, 51},   {LW_REGION_AU915, 2, 1, 11, 11},
        {LW_REGION_AU915, 9, 1, 129, 109},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << lwBandOpsGet(c.region)->name << " DR" << int(c.dr)
                                        << " dwell " << int(c.dwell));
        init(c.region);
        EXPECT_EQ(lwBandPhyParam(LW_PHY_MAX_PAYLOAD, c.dr, c.dwell).value, c.plain);
        EXPECT_EQ(lwBandPhyParam(LW_PHY_MAX_PAYLOAD_REPEATER, c.dr, c.dwell).value, c.repeater);
    }
}

TEST(Region, PhyParams)
{
    // Parameter types given as bare numbers are checked by value only; type 99 names no parameter
    // and yields 0.
    struct Case {
        int region, type;
        uint32_t value;
    } cases[] = {
        {LW_REGION_EU868, LW_PHY_MAX_UPLINK_DR, 7}, {LW_REGION_EU868, LW_PHY_MAX_TX_POWER_IDX, 7},
        {LW_REGION_EU868, LW_PHY_DEF_DR, 0},        {LW_REGION_EU868, LW_PHY_DEF_TX_POWER, 0},
        {LW_REGION_EU868, LW_PHY_MIN_TX_POWER_IDX, 0}, {LW_REGION_EU868, 12, 64},
        {LW_REGION_EU868, 22, 0x4000},              {LW_REGION_EU868, 49, MHz(869.525)},
        {LW_REGION_EU868, 29, 16},                  {LW_REGION_EU868, 99, 0},
        {LW_REGION_US915, LW_PHY_MAX_UPLINK_DR, 4}, {LW_REGION_US915, LW_PHY_MAX_TX_POWER_IDX, 14},
        {LW_REGION_US915, 29, 72},                  {LW_REGION_US915, 25, MHz(923.3)},
        {LW_REGION_US915, 49, MHz(923.3)},          {LW_REGION_US915, 52, 600000},
        {LW_REGION_US915, 1, 8},                    {LW_REGION_US915, 54, 8},
        {LW_REGION_AU915, LW_PHY_MAX_UPLINK_DR, 6}, {LW_REGION_CN470, 29, 96},
        {LW_REGION_KR920, LW_PHY_MAX_UPLINK_DR, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << lwBandOpsGet(c.region)->name << " type " << c.type);
        init(c.region);
        EXPECT_EQ(lwBandPhyParam(c.type, 0, 0).value, c.value);
    }
    // This parameter is sampled 20 times, and every value must lie between 1000 and 3000.
    init(LW_REGION_EU868);
    for (int i = 0; i < 20; i++) {
        uint32_t ack = lwBandPhyParam(23, 0, 0).value;
        EXPECT_GE(ack, 1000u);
        EXPECT_LE(ack, 3000u);
    }
    EXPECT_FLOAT_EQ(lwBandPhyParam(34, 0, 0).fvalue, 2.15f);
    // The channel list starts with the region's first default channel, 868.1 MHz in EU868.
    EXPECT_EQ(lwBandPhyParam(LW_PHY_CHANNELS, 0, 0).channels[0].freq, MHz(868.1));
}

TEST(Region, AddChannelDynamicPlans)
{
    // Each case starts from a fresh plan. A refused channel must leave lwPlan byte-identical. An
    // added one lands in the given slot with the expected DR range and sub-band and sets its mask
    // bit. A default channel such as 868.1 MHz returns 0 without taking a slot.
    struct Case {
        const char *what;
        int region;
        int kind;
        uint32_t freq;
        uint8_t bw;
        uint32_t rate;
        int ret;
        int slot;         // where it landed, -1 none
        uint8_t drRange;
        uint8_t subBand;
    } cases[] = {
        {"EU868 multi-SF", LW_REGION_EU868, LORA_MULTI, MHz(867.1), 0, 0, 0, 3, 0x50, 0},
        {"EU868 LoRa std", LW_REGION_EU868, LORA_STD, MHz(868.3), LW_BW_250, lwSfBit(7), 0, 3, 0x66, 1},
        {"EU868 LoRa std at 125k", LW_REGION_EU868, LORA_STD, MHz(868.3), LW_BW_125, lwSfBit(7), -1, -1, 0, 0},
        {"EU868 FSK at 868.8", LW_REGION_EU868, FSK_STD, MHz(868.8), 0, 50000, 0, 3, 0x77, 2},
        {"EU868 FSK in band", LW_REGION_EU868, FSK_STD, MHz(869.5), 0, 50000, 0, 3, 0x77, 3},
        {"EU868 FSK wrong rate", LW_REGION_EU868, FSK_STD, MHz(869.5), 0, 100000, -1, -1, 0, 0},
        {"EU868 between sub-bands", LW_REGION_EU868, LORA_MULTI, MHz(868.65), 0, 0, -1, -1, 0, 0},
        {"EU868 above 870", LW_REGION_EU868, LORA_MULTI, MHz(870.1), 0, 0, -1, -1, 0, 0},
        {"EU868 863-865", LW_REGION_EU868, LORA_MULTI, MHz(864.1), 0, 0, 0, 3, 0x50, 2},
        {"EU868 869.7-870", LW_REGION_EU868, LORA_MULTI, MHz(869.85), 0, 0, 0, 3, 0x50, 4},
        {"EU868 default again", LW_REGION_EU868, LORA_MULTI, MHz(868.1), 0, 0, 0, -1, 0, 0},
        {"IN865 FSK", LW_REGION_IN865, FSK_STD, MHz(866.0), 0, 50000, 0, 3, 0x77, 0},
        {"IN865 LoRa std", LW_REGION_IN865, LORA_STD, MHz(866.0), LW_BW_250, lwSfBit(7), -1, -1, 0, 0},
        {"IN865 out of band", LW_REGION_IN865, LORA_MULTI, MHz(867.5), 0, 0, -1, -1, 0, 0},
        {"KR920 multi-SF", LW_REGION_KR920, LORA_MULTI, MHz(922.7), 0, 0, 0, 3, 0x50, 0},
        {"KR920 FSK", LW_REGION_KR920, FSK_STD, MHz(922.7), 0, 50000, -1, -1, 0, 0},
        {"KR920 out of band", LW_REGION_KR920, LORA_MULTI, MHz(923.5), 0, 0, -1, -1, 0, 0},
        {"AS923 third channel", LW_REGION_AS923, LORA_MULTI, MHz(923.6), 0, 0, 0, 2, 0x50, 0},
        {"AS923 out of band", LW_REGION_AS923, LORA_MULTI, MHz(914.9), 0, 0, -1, -1, 0, 0},
        {"RU864", LW_REGION_RU864, LORA_MULTI, MHz(864.1), 0, 0, 0, 2, 0x50, 0},
        {"RU864 out of band", LW_REGION_RU864, LORA_MULTI, MHz(863.9), 0, 0, -1, -1, 0, 0},
        {"EU433", LW_REGION_EU433, LORA_MULTI, MHz(433.775), 0, 0, 0, 3, 0x50, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        init(c.region);
        // Snapshot for the byte-wise comparison after a refusal.
        const lwPlanState before = lwPlan;
        EXPECT_EQ(lwBandAddChannel(c.kind, c.freq, c.bw, c.rate), c.ret);
        if (c.slot < 0) {
            EXPECT_EQ(0, memcmp(&before, &lwPlan, sizeof(lwPlan)));
            continue;
        }
        EXPECT_EQ(lwPlan.ch[c.slot].freq, c.freq);
        EXPECT_EQ(lwPlan.ch[c.slot].drRange, c.drRange);
        EXPECT_EQ(lwPlan.ch[c.slot].subBand, c.subBand);
        EXPECT_EQ(lwPlan.mask[0], before.mask[0] | (1u << c.slot));
        // The same channel again changes nothing.
        const lwPlanState after = lwPlan;
        // Adding the same channel again must return 0 and leave the plan bytes unchanged.
        EXPECT_EQ(lwBandAddChannel(c.kind, c.freq, c.bw, c.rate), 0);
        EXPECT_EQ(0, memcmp(&after, &lwPlan, sizeof(lwPlan)));
    }
}

TEST(Region, AddChannelFixedPlans)
{
    // Each case starts with every mask word zero. Channel n sets bit n % 16 of word n / 16: 63 is
    // word 3 bit 15 (0x8000), 65 is word 4 bit 1, and CN470 95 is word 5 bit 15. A channel offered
    // with the wrong kind, bandwidth or spreading factor, or off the grid, is refused and sets
    // nothing.
    struct Case {
        const char *what;
        int region;
        int kind;
        uint32_t freq;
        uint8_t bw;
        uint32_t rate;
        int ret;
        int word;
        uint16_t bit;
    } cases[] = {
        {"US915 ch0", LW_REGION_US915, LORA_MULTI, MHz(902.3), 0, 0, 0, 0, 0x0001},
        {"US915 ch63", LW_REGION_US915, LORA_MULTI, MHz(914.9), 0, 0, 0, 3, 0x8000},
        {"US915 ch65 500k", LW_REGION_US915, LORA_STD, MHz(904.6), LW_BW_500, lwSfBit(8), 0, 4, 0x0002},
        {"US915 ch65 as multi-SF", LW_REGION_US915, LORA_MULTI, MHz(904.6), 0, 0, -1, 0, 0},
        {"US915 ch65 SF7", LW_REGION_US915, LORA_STD, MHz(904.6), LW_BW_500, lwSfBit(7), -1, 0, 0},
        {"US915 ch0 as std", LW_REGION_US915, LORA_STD, MHz(902.3), LW_BW_500, lwSfBit(8), -1, 0, 0},
        {"US915 off grid", LW_REGION_US915, LORA_MULTI, MHz(902.4), 0, 0, -1, 0, 0},
        {"AU915 ch8", LW_REGION_AU915, LORA_MULTI, MHz(916.8), 0, 0, 0, 0, 0x0100},
        {"AU915 ch71", LW_REGION_AU915, LORA_STD, MHz(927.1), LW_BW_500, lwSfBit(8), 0, 4, 0x0080},
        {"CN470 ch95", LW_REGION_CN470, LORA_MULTI, MHz(489.3), 0, 0, 0, 5, 0x8000},
        {"CN470 std ignored", LW_REGION_CN470, LORA_STD, MHz(470.3), LW_BW_125, lwSfBit(7), -1, 0, 0},
        {"CN470 unknown", LW_REGION_CN470, LORA_MULTI, MHz(489.5), 0, 0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        init(c.region);
        EXPECT_EQ(lwBandAddChannel(c.kind, c.freq, c.bw, c.rate), c.ret);
        for (int w = 0; w < LW_PLAN_MASK_WORDS; w++)
            EXPECT_EQ(lwPlan.mask[w], w == c.word ? c.bit : 0) << "word " << w;
    }
}

// Adds n channels at first, first + step, ... MHz; a refusal fails the test and ends only this
// helper.
void addAll(int kind, double first, double step, int n, uint8_t bw = 0, uint32_t rate = 0)
{
    for (int i = 0; i < n; i++)
        ASSERT_EQ(lwBandAddChannel(kind, MHz(first + step * i), bw, rate), 0);
}

TEST(Region, JoinAcceptCfList)
{
    // EU868: the five channels after the defaults, frequency / 100 each.
    init(LW_REGION_EU868);
    addAll(LORA_MULTI, 867.1, 0.2, 5);
    auto m = newMote();
    lwBandResetChannels(m.get());
    uint8_t cf[16];
    ASSERT_EQ(lwBandCfList(m.get(), cf), 16);
    EXPECT_EQ(Bytes(cf, cf + 16), hex("184f84e85684b85e84886684586e8400"));
    // Three defaults plus the five added channels in slots 3 to 7 give mask 0x00FF.
    EXPECT_EQ(m->chanMask[0], 0x00FF);
    EXPECT_EQ(m->channels[7].freq, MHz(867.9));
    EXPECT_EQ(m->channels[7].drRange, 0x50);

    // Fewer configured channels: zeros for the empty ones, no mask bits.
    init(LW_REGION_EU868);
    addAll(LORA_MULTI, 867.1, 0.2, 2);
    lwBandResetChannels(m.get());
    ASSERT_EQ(lwBandCfList(m.get(), cf), 16);
    EXPECT_EQ(Bytes(cf, cf + 16), hex("184f84e85684" "000000000000000000" "00"));
    // Two added channels: 3 + 2 bits, 0x001F.
    EXPECT_EQ(m->chanMask[0], 0x001F);

    // AS923 has two default channels: the list starts at the third.
    init(LW_REGION_AS923);
    addAll(LORA_MULTI, 923.6, 0.2, 5);
    lwBandResetChannels(m.get());
    ASSERT_EQ(lwBandCfList(m.get(), cf), 16);
    EXPECT_EQ(Bytes(cf, cf + 3), hex("20ee8c"));  // 923.6 MHz
    // Two defaults plus five added channels give 0x007F, with the first added channel in slot 2.
    EXPECT_EQ(m->chanMask[0], 0x007F);
    EXPECT_EQ(m->channels[2].freq, MHz(923.6));

    // US915 / AU915 with 1.0.3: the enabled channel masks, CFListType 1;
    // 1.0.2 gets no CFList.
    struct Case {
        int region;
        double first500;
        const char *bytes;
    } fixed[] = {
        {LW_REGION_US915, 904.6, "00ff00000000000002000000000000" "01"},
        {LW_REGION_AU915, 917.5, "00ff00000000000002000000000000" "01"},
    };
    for (const auto &c : fixed) {
        SCOPED_TRACE(lwBandOpsGet(c.region)->name);
        init(c.region);
        const double base = c.region == LW_REGION_US915 ? 903.9 : 916.8;  // channel 8
        addAll(LORA_MULTI, base, 0.2, 8);
        ASSERT_EQ(lwBandAddChannel(LORA_STD, MHz(c.first500), LW_BW_500, lwSfBit(8)), 0);
        auto d = newMote();
        lwBandResetChannels(d.get());
        ASSERT_EQ(lwBandCfList(d.get(), cf), 16);
        EXPECT_EQ(Bytes(cf, cf + 16), hex(c.bytes));
        // Channels 8 to 15 set the high byte of word 0, and 500 kHz channel 65 sets bit 1 of word
        // 4.
        EXPECT_EQ(d->chanMask[0], 0xFF00);
        EXPECT_EQ(d->chanMask[4], 0x0002);
        // Under MAC 1.0.2 no CFList is sent and all of word 0 is switched on.
        d->cfg.macVersion = NS_MAC_1_0_2;
        lwBandResetChannels(d.get());
        EXPECT_EQ(lwBandCfList(d.get(), cf), 0);
        EXPECT_EQ(d->chanMask[0], 0xFFFF);
    }
}

TEST(Region, ResetChannels)
{
    // The device starts with dirty channels, mask, delay, offset and pending index. Reset must
    // replace them with the region's defaults: RX1 delay 1 s, offset 0, no pending new channel
    // (255), an empty slot 15, and the region's own mask, first channel, RX2, EIRP and dwell.
    struct Case {
        int region;
        uint8_t sub;
        uint16_t mask0, mask4, mask5;
        uint32_t ch0;
        uint32_t rx2;
        uint8_t rx2Dr, maxEirp, upDwell;
    } cases[] = {
        {LW_REGION_EU868, 0, 0x0007, 0, 0, MHz(868.1), MHz(869.525), 0, 5, 0},
        {LW_REGION_AS923, 1, 0x0003, 0, 0, MHz(921.4), MHz(921.4), 2, 5, 1},
        {LW_REGION_RU864, 0, 0x0003, 0, 0, MHz(868.9), MHz(869.1), 0, 5, 0},
        {LW_REGION_IN865, 0, 0x0007, 0, 0, MHz(865.0625), MHz(866.55), 2, 13, 0},
        {LW_REGION_US915, 0, 0xFFFF, 0xFFFF, 0, 0, MHz(923.3), 8, 13, 0},
        {LW_REGION_AU915, 0, 0xFFFF, 0xFFFF, 0, 0, MHz(923.3), 8, 13, 1},
        {LW_REGION_CN470, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0, MHz(505.3), 0, 7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(lwBandOpsGet(c.region)->name);
        init(c.region, c.sub);
        auto m = newMote();
        memset(m->channels, 0x5A, sizeof(m->channels));
        m->chanMask[1] = 0x1234;
        m->rxDelay1 = 5000000;
        m->rx1DrOffset = 3;
        m->newChanIndex = 4;
        lwBandResetChannels(m.get());
        EXPECT_EQ(m->chanMask[0], c.mask0);
        EXPECT_EQ(m->chanMask[4], c.mask4);
        EXPECT_EQ(m->chanMask[5], c.mask5);
        EXPECT_EQ(m->channels[0].freq, c.ch0);
        EXPECT_EQ(m->channels[15].freq, 0u);
        EXPECT_EQ(m->rxDelay1, 1000000u);
        EXPECT_EQ(m->rx1DrOffset, 0);
        EXPECT_EQ(m->rx2Freq, c.rx2);
        EXPECT_EQ(m->rx2Dr, c.rx2Dr);
        EXPECT_EQ(m->maxEirp, c.maxEirp);
        EXPECT_EQ(m->upDwell, c.upDwell);
        EXPECT_EQ(m->newChanIndex, 255);
    }
}

// LinkADRReq blocks until the device's mask equals the plan's: one block per
// round, applied when the device accepts.
TEST(Region, LinkAdrBlocksConverge)
{
    struct Case {
        int region;
        std::vector<int> order;  // blocks sent, one per round
    } cases[] = {
        {LW_REGION_US915, {4, 3, 2, 1, 0}},
        {LW_REGION_AU915, {4, 3, 2, 1, 0}},
        {LW_REGION_CN470, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(lwBandOpsGet(c.region)->name);
        init(c.region);
        // Channels 8-15 (and for US915/AU915 the 500 kHz channel 65).
        const double base = c.region == LW_REGION_US915 ? 903.9
                            : c.region == LW_REGION_AU915 ? 916.8 : 471.9;
        addAll(LORA_MULTI, base, 0.2, 8);
        if (c.region != LW_REGION_CN470) {
            ASSERT_EQ(lwBandAddChannel(LORA_STD, MHz(c.region == LW_REGION_US915 ? 904.6 : 917.5),
                                       LW_BW_500, lwSfBit(8)), 0);
        }
        auto m = newMote();
        lwBandResetChannels(m.get());
        // In each round, sync flags that a request is needed. ApplyAdr with DR 3 and power index 2
        // then selects exactly one block, bit `block` of adrMaskBlocksToSend, holding the plan's
        // word. Acceptance copies that word into the device mask and applies the DR and power.
        for (int block : c.order) {
            SCOPED_TRACE(block);
            lwBandChannelSync(m.get(), capture);
            EXPECT_EQ(m->linkAdrReqRequired, 1);
            lwBandApplyAdr(m.get(), 3, 2);
            EXPECT_EQ(m->adrMaskBlocksToSend, 1u << block);
            EXPECT_EQ(m->adrMaskBlocks[block], lwPlan.mask[block]);
            lwBandLinkAdrAccepted(m.get());
            EXPECT_EQ(m->chanMask[block], lwPlan.mask[block]);
            EXPECT_EQ(m->dr, 3);
            EXPECT_EQ(m->txPowerIdx, 2);
            EXPECT_EQ(m->linkAdrReqRequired, 0);
        }
        // After the last round the device mask equals the plan, so sync asks for nothing more.
        EXPECT_EQ(0, memcmp(m->chanMask, lwPlan.mask, sizeof(m->chanMask)));
        lwBandChannelSync(m.get(), capture);
        EXPECT_EQ(m->linkAdrReqRequired, 0);
        // In step: block 0 with the device's word 0.
        lwBandApplyAdr(m.get(), 1, 0);
        EXPECT_EQ(m->adrMaskBlocksToSend, 0x01);
        EXPECT_EQ(m->adrMaskBlocks[0], m->chanMask[0]);
    }

    // Dynamic plans send the device's own mask as block 0; the answer does
    // not change the mask.
    init(LW_REGION_EU868);
    auto m = newMote();
    lwBandResetChannels(m.get());
    // 0x000B enables channels 0, 1 and 3, and the request carries that word. Acceptance keeps the
    // mask even though the pending block was changed to 0x0001, while DR 5 and power index 1 are
    // applied.
    m->chanMask[0] = 0x000B;
    lwBandApplyAdr(m.get(), 5, 1);
    EXPECT_EQ(m->adrMaskBlocksToSend, 0x01);
    EXPECT_EQ(m->adrMaskBlocks[0], 0x000B);
    m->adrMaskBlocks[0] = 0x0001;
    m->linkAdrReqRequired = 1;
    lwBandLinkAdrAccepted(m.get());
    EXPECT_EQ(m->chanMask[0], 0x000B);
    EXPECT_EQ(m->dr, 5);
    EXPECT_EQ(m->txPowerIdx, 1);
    EXPECT_EQ(m->linkAdrReqRequired, 0);
}

TEST(Region, DataRateValidation)
{
    // US915 DR4 and AU915 DR6 need a low-byte bit in word 4 (channels 64-71); high-byte bits
    // (0xFF00, 0x0100) do not count. US915 DR5 is refused even with those channels on, and CN470
    // accepts DR5 with any mask.
    struct Case {
        const char *what;
        int region;
        uint16_t mask0, mask4;
        uint8_t dr;
        bool valid;
    } cases[] = {
        {"US915 125k DR", LW_REGION_US915, 0, 0, 3, true},
        {"US915 DR4 with ch64-71", LW_REGION_US915, 0, 0x0001, 4, true},
        {"US915 DR4 with only high bits", LW_REGION_US915, 0xFFFF, 0xFF00, 4, false},
        {"US915 DR4 without", LW_REGION_US915, 0xFFFF, 0, 4, false},
        {"US915 DR5", LW_REGION_US915, 0xFFFF, 0x00FF, 5, false},
        {"AU915 DR5", LW_REGION_AU915, 0, 0, 5, true},
        {"AU915 DR6 with ch64-71", LW_REGION_AU915, 0, 0x0080, 6, true},
        {"AU915 DR6 with only high bits", LW_REGION_AU915, 0xFFFF, 0x0100, 6, false},
        {"CN470 any", LW_REGION_CN470, 0, 0, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        init(c.region);
        auto m = newMote();
        m->chanMask[0] = c.mask0;
        m->chanMask[4] = c.mask4;
        EXPECT_EQ(lwBandDrValid(m.get(), c.dr), c.valid);
    }

    // Dynamic plans: an enabled, acknowledged channel must cover the DR.
    init(LW_REGION_EU868);
    auto m = newMote();
    lwBandResetChannels(m.get());
    // The EU868 defaults cover DR5 but not DR6.
    EXPECT_TRUE(lwBandDrValid(m.get(), 5));
    EXPECT_FALSE(lwBandDrValid(m.get(), 6));
    // Channel 3 at 868.3 MHz with range 0x66 makes DR6 valid only once it is acknowledged and
    // enabled in the mask; with an all-zero mask even DR0 fails.
    m->channels[3] = {MHz(868.3), 0x66, NS_CHAN_NOT_ACKED, 0};
    m->chanMask[0] |= 0x8;
    EXPECT_FALSE(lwBandDrValid(m.get(), 6));
    m->channels[3].flags = 0;
    EXPECT_TRUE(lwBandDrValid(m.get(), 6));
    m->chanMask[0] = 0x0007;
    EXPECT_FALSE(lwBandDrValid(m.get(), 6));
    m->chanMask[0] = 0;
    EXPECT_FALSE(lwBandDrValid(m.get(), 0));
}

TEST(Region, ChannelSyncDynamic)
{
    // Each sync sends one command for the first configured channel the device lacks, into its
    // first free slot. It records the pending slot, frequency and range so the answer can be
    // matched.
    init(LW_REGION_EU868);
    addAll(LORA_MULTI, 867.1, 0.2, 2);
    auto m = newMote();
    lwBandResetChannels(m.get());
    m->cfg.moteClass = NS_CLASS_A;

    queued.clear();
    lwBandChannelSync(m.get(), capture);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], hex("0703" "184f84" "50"));
    EXPECT_EQ(m->newChanIndex, 3);
    EXPECT_EQ(m->newChanFreq, MHz(867.1));
    EXPECT_EQ(m->newChanDrRange, 0x50);

    // Once the device holds 867.1 the next one goes to the next free slot.
    m->channels[3] = {MHz(867.1), 0x50, 0, 0};
    m->chanMask[0] |= 0x8;
    queued.clear();
    lwBandChannelSync(m.get(), capture);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], hex("0704" "e85684" "50"));

    // In step: nothing.
    m->channels[4] = {MHz(867.3), 0x50, 0, 0};
    m->chanMask[0] |= 0x10;
    queued.clear();
    lwBandChannelSync(m.get(), capture);
    EXPECT_TRUE(queued.empty());

    // A full queue records no pending request.
    init(LW_REGION_EU868);
    addAll(LORA_MULTI, 867.1, 0.2, 1);
    lwBandResetChannels(m.get());
    // With a sender that queues nothing, no request is recorded as pending and newChanIndex stays
    // 255.
    lwBandChannelSync(m.get(), [](nsMote *, size_t, const uint8_t *) { return 0; });
    EXPECT_EQ(m->newChanIndex, 255);
}

TEST(Region, ChannelSyncClassB)
{
    // Class B devices are told only about beacon and ping settings that differ from the plan's
    // defaults. EU868 with ping DR 4 instead of 3, or with a beacon at 869.1 MHz, gets one
    // command; US915 with fixed frequencies gets two.
    struct Case {
        int region;
        uint32_t beacon, ping;
        uint8_t pingDr;
        std::vector<const char *> cmds;
    } cases[] = {
        // Configured as the plan's defaults: nothing to change.
        {LW_REGION_EU868, MHz(869.525), MHz(869.525), 3, {}},
        {LW_REGION_EU868, MHz(869.525), MHz(869.525), 4, {"11" "d2ad84" "04"}},
        {LW_REGION_EU868, MHz(869.1), MHz(869.525), 3, {"13" "389d84"}},
        {LW_REGION_US915, 0, 0, 8, {}},
        {LW_REGION_US915, MHz(923.3), MHz(923.9), 8, {"13" "68e28c", "11" "d8f98c" "08"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(lwBandOpsGet(c.region)->name);
        init(c.region);
        lwParams.beaconFreq = c.beacon;
        lwParams.pingSlotFreq = c.ping;
        lwParams.pingSlotDr = c.pingDr;
        auto m = newMote();
        lwBandResetChannels(m.get());
        // The device already holds the plan's mask, so only class B commands can be queued.
        memcpy(m->chanMask, lwPlan.mask, sizeof(m->chanMask));
        m->cfg.moteClass = NS_CLASS_B;
        queued.clear();
        lwBandChannelSync(m.get(), capture);
        std::vector<Bytes> want;
        for (const char *s : c.cmds)
            want.push_back(hex(s));
        EXPECT_EQ(queued, want);
        // Class A devices are not asked.
        m->cfg.moteClass = NS_CLASS_A;
        queued.clear();
        lwBandChannelSync(m.get(), capture);
        EXPECT_TRUE(queued.empty());
    }
}

} // namespace
