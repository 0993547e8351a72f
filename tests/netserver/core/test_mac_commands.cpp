// Uplink MAC commands on a device record, the request generators and ADR's
// LinkADRReq.
#include "support/nsfixture.h"

#include "adr.h"
#include "mac/lwmac.h"

namespace lwtest {
namespace {

class MacCmd : public NsFixture {
protected:
    // Registers one device from the default Device settings and builds a received packet over a
    // 12-byte zero frame, so each test starts with a device record and a packet context for
    // lwParseMacCmd; ASSERT_NE stops SetUp before any test body uses a null mote.
    void SetUp() override
    {
        NsFixture::SetUp();
        mote = addDevice(dev, 1);
        ASSERT_NE(mote, nullptr);
        pkt = rx(Bytes(12, 0));
    }

    // The queued commands, in order.
    std::vector<Bytes> queued()
    {
        std::vector<Bytes> out;
        // Copies the queue by value, so reading it leaves the device's own read index alone and a
        // later call still sees the same commands.
        lwMacCmdQueue q = nsMoteRareGet(mote)->macQueue;
        while (q.rd != q.wr) {
            // Each slot keeps the command length in its first byte and the command after it, so
            // the vector takes bytes 1 through length.
            out.emplace_back(q.slot[q.rd] + 1, q.slot[q.rd] + 1 + q.slot[q.rd][0]);
            // The ring has 8 slots and rd == wr means empty, which is why at most 7 commands fit.
            q.rd = uint8_t((q.rd + 1) % 8);
        }
        return out;
    }

    void parse(const Bytes &b) { lwParseMacCmd(&pkt, mote, b.data(), b.size()); }

    Device dev;
    nsMote *mote = nullptr;
    nsRxPacket pkt{};
};

// One row per uplink command: the raw bytes to parse, an optional setup that primes pending state
// or global parameters (null skips it), and a check that always runs and gets the queued answers.
struct UplinkCmdCase {
    const char *name;
    Bytes bytes;
    void (*setup)(nsMote *m);
    void (*check)(nsMote *m, const std::vector<Bytes> &queued);
};

const UplinkCmdCase kUplinkCmds[] = {
    {"link_check_req", {0x02},
     [](nsMote *m) {
         m->ulModulation = LW_MOD_LORA;
         m->ulDatarate = 0x40;  // SF12: -20 dB required
         m->ulSnr = -3.5f;
     },
     [](nsMote *, const std::vector<Bytes> &q) {
         ASSERT_EQ(q.size(), 1u);
         // 16 is the SNR of -3.5 dB minus the -20 dB the datarate requires, 16.5 with the fraction
         // dropped; the last byte is a gateway count of 1.
         EXPECT_EQ(q[0], (Bytes{0x02, 16, 1}));
     }},
    {"link_check_margin_never_negative", {0x02},
     [](nsMote *m) {
         m->ulModulation = LW_MOD_LORA;
         m->ulDatarate = 0x02;
         // At -12 dB on this datarate the margin would fall below zero, and the answer is expected
         // to hold it at 0.
         m->ulSnr = -12.0f;
     },
     [](nsMote *, const std::vector<Bytes> &q) { EXPECT_EQ(q.at(0), (Bytes{0x02, 0, 1})); }},
    {"link_adr_ans_accepted", {0x03, 0x07},
     [](nsMote *m) {
         // With all three status bits of 0x07 set, the pending datarate and power index become
         // current and LinkADRReq is no longer required.
         m->linkAdrReqRequired = 1;
         m->drPending = 4;
         m->txPowerIdxPending = 2;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_EQ(m->dr, 4);
         EXPECT_EQ(m->txPowerIdx, 2);
         EXPECT_EQ(m->linkAdrReqRequired, 0);
     }},
    {"link_adr_ans_refused_changes_nothing", {0x03, 0x05},
     [](nsMote *m) {
         // 0x05 leaves one status bit clear, so nothing pending is applied and the request stays
         // required.
         m->linkAdrReqRequired = 1;
         m->dr = 1;
         m->drPending = 4;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_EQ(m->dr, 1);
         EXPECT_EQ(m->linkAdrReqRequired, 1);
     }},
    {"link_adr_ans_all_clear_drops_requirement", {0x03, 0x00},
     [](nsMote *m) { m->linkAdrReqRequired = 1; },
     [](nsMote *m, const std::vector<Bytes> &) { EXPECT_EQ(m->linkAdrReqRequired, 0); }},
    {"rx_param_setup_ans", {0x05, 0x07},
     [](nsMote *m) {
         // 0x07 acknowledges RX1 offset, RX2 datarate and RX2 frequency, so all three pending
         // values are copied in; in the next case 0x03 leaves rx2Dr unapplied.
         m->rx1DrOffsetPending = 3;
         m->rx2DrPending = 5;
         m->rx2FreqPending = 869100000;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_EQ(m->rx1DrOffset, 3);
         EXPECT_EQ(m->rx2Dr, 5);
         EXPECT_EQ(m->rx2Freq, 869100000u);
     }},
    {"rx_param_setup_ans_nack", {0x05, 0x03},
     [](nsMote *m) { m->rx2DrPending = 5; },
     [](nsMote *m, const std::vector<Bytes> &) { EXPECT_NE(m->rx2Dr, 5); }},
    {"dev_status_ans", {0x06, 0xFF, 0x3F}, nullptr,
     [](nsMote *m, const std::vector<Bytes> &) {
         // The margin byte is read as a 6-bit signed value: 0x3F gives -1, while 0x1F in the next
         // case gives 31. The battery byte is kept as is and the status is flagged fresh.
         EXPECT_EQ(m->devStatusBattery, 255);
         EXPECT_EQ(m->devStatusMargin, -1);
         EXPECT_EQ(m->devStatusFresh, 1);
     }},
    {"dev_status_ans_positive_margin", {0x06, 100, 0x1F}, nullptr,
     [](nsMote *m, const std::vector<Bytes> &) { EXPECT_EQ(m->devStatusMargin, 31); }},
    {"new_channel_ans_ok", {0x07, 0x03},
     [](nsMote *m) {
         // A NewChannelReq for channel 9 is pending. 0x03 acknowledges both frequency and datarate
         // range, so the channel is written, enabled in the mask and cleared of NS_CHAN_NOT_ACKED,
         // and a LinkADRReq becomes required; newChanIndex returns to 255 here and in the refused
         // case.
         m->newChanIndex = 9;
         m->newChanFreq = 868800000;
         m->newChanDrRange = 0x50;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_EQ(m->channels[9].freq, 868800000u);
         EXPECT_EQ(m->channels[9].drRange, 0x50);
         EXPECT_TRUE(m->chanMask[0] & (1 << 9));
         EXPECT_FALSE(m->channels[9].flags & NS_CHAN_NOT_ACKED);
         EXPECT_EQ(m->linkAdrReqRequired, 1);
         EXPECT_EQ(m->newChanIndex, 255);
     }},
    {"new_channel_ans_refused", {0x07, 0x01},
     [](nsMote *m) {
         // 0x01 sets only one of the two bits, so channel 9 stays out of the mask and keeps
         // NS_CHAN_NOT_ACKED.
         m->newChanIndex = 9;
         m->newChanFreq = 868800000;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_FALSE(m->chanMask[0] & (1 << 9));
         EXPECT_TRUE(m->channels[9].flags & NS_CHAN_NOT_ACKED);
         EXPECT_EQ(m->newChanIndex, 255);
     }},
    {"rx_timing_setup_ans", {0x08},
     [](nsMote *m) { m->rxDelay1Pending = 3000000; },
     [](nsMote *m, const std::vector<Bytes> &) { EXPECT_EQ(m->rxDelay1, 3000000u); }},
    {"tx_param_setup_ans", {0x09},
     [](nsMote *m) {
         m->upDwellPending = 1;
         m->dnDwellPending = 1;
         m->maxEirpPending = 9;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_EQ(m->upDwell, 1);
         EXPECT_EQ(m->dnDwell, 1);
         EXPECT_EQ(m->maxEirp, 9);
     }},
    {"ping_slot_info_req", {0x10, 0x03}, nullptr,
     [](nsMote *m, const std::vector<Bytes> &q) {
         // The request's period byte is stored, and the answer is a bare 0x10 with no payload.
         EXPECT_EQ(m->pingSlotPeriod, 3);
         EXPECT_EQ(m->pingSlotInfoRcvd, 1);
         EXPECT_EQ(q.at(0), (Bytes{0x10}));
     }},
    {"ping_slot_channel_ans", {0x11, 0x03},
     [](nsMote *m) {
         // These setups change the global lwParams. The answer copies the frequency from them and,
         // when both bits of 0x03 are set, the datarate too; with 0x01 in the next case only the
         // frequency is acknowledged and pingSlotDr keeps its old value 1.
         lwParams.pingSlotFreq = 869100000;
         lwParams.pingSlotDr = 5;
         m->pingSlotFreq = 0;
     },
     [](nsMote *m, const std::vector<Bytes> &) {
         EXPECT_EQ(m->pingSlotFreq, 869100000u);
         EXPECT_EQ(m->pingSlotDr, 5);
     }},
    {"ping_slot_channel_ans_freq_only", {0x11, 0x01},
     [](nsMote *m) {
         lwParams.pingSlotDr = 5;
         m->pingSlotDr = 1;
     },
     [](nsMote *m, const std::vector<Bytes> &) { EXPECT_EQ(m->pingSlotDr, 1); }},
    {"beacon_freq_ans", {0x13, 0x01},
     [](nsMote *m) {
         // Once acknowledged, the configured beacon frequency is copied into the device.
         lwParams.beaconFreq = 869300000;
         m->beaconFreq = 0;
     },
     [](nsMote *m, const std::vector<Bytes> &) { EXPECT_EQ(m->beaconFreq, 869300000u); }},
    // LinkCheckReq then DevStatusAns in one frame.
    {"two_commands", {0x02, 0x06, 0xFF, 0x3F}, nullptr,
     [](nsMote *m, const std::vector<Bytes> &q) {
         // Only LinkCheckReq queues an answer, yet the DevStatusAns after it is still applied, so
         // the parser steps past each command by its length.
         EXPECT_EQ(q.size(), 1u);
         EXPECT_EQ(m->devStatusBattery, 255);
         EXPECT_EQ(m->devStatusMargin, -1);
     }},
    // DutyCycleAns is not handled: the parse ends there.
    {"unknown_cid_ends_parse", {0x04, 0x02}, nullptr,
     [](nsMote *, const std::vector<Bytes> &q) { EXPECT_TRUE(q.empty()); }},
    // A DevStatusAns cut short by the end of the frame is not read.
    {"truncated_last_command", {0x02, 0x06, 0x80}, nullptr,
     [](nsMote *m, const std::vector<Bytes> &q) {
         // The LinkCheckReq before the cut is still answered. The DevStatusAns needs two payload
         // bytes but only one follows, so battery and freshness stay zero.
         EXPECT_EQ(q.size(), 1u);
         EXPECT_EQ(m->devStatusFresh, 0);
         EXPECT_EQ(m->devStatusBattery, 0);
     }},
};


// Lets GoogleTest print a failing case by its name instead of dumping the struct.
void PrintTo(const UplinkCmdCase &c, std::ostream *os)
{
    *os << c.name;
}

class UplinkCmd : public MacCmd, public testing::WithParamInterface<UplinkCmdCase> {};

TEST_P(UplinkCmd, Handles)
{
    const UplinkCmdCase &c = GetParam();
    if (c.setup)
        c.setup(mote);
    // The byte after the frame must never be read: the parser gets a copy
    // with exactly the frame's length on the heap.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    lwParseMacCmd(&pkt, mote, exact.data(), exact.size());
    c.check(mote, queued());
}

// Case names become test names, so they must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, UplinkCmd, testing::ValuesIn(kUplinkCmds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MacCmd, DeviceTimeAnsUsesTheGatewayGpsTime)
{
    // 1300000000500 ms splits into 1300000000 whole seconds, sent least significant byte first,
    // and 500 ms, which becomes 500 / 1000 * 256 = 128 in the fraction byte.
    pkt.gpsTimeMs = 1300000000500ull;
    parse({0x0D});
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    uint32_t sec = 1300000000u;
    EXPECT_EQ(q[0], (Bytes{0x0D, uint8_t(sec), uint8_t(sec >> 8), uint8_t(sec >> 16),
                           uint8_t(sec >> 24), 128}));
}

TEST_F(MacCmd, EighthCommandIsRefused)
{
    uint8_t cmd[1] = {0x06};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(lwEnqueueMacCmd(mote, 1, cmd), 1);
    EXPECT_EQ(lwEnqueueMacCmd(mote, 1, cmd), 0);
}

TEST_F(MacCmd, GeneratorsQueueOnlyWhatDiffers)
{
    // The device is first set to the configured values, so each generator finds nothing to change
    // and queues nothing.
    mote->rx1DrOffset = lwParams.rx1DrOffset;
    mote->rx2Dr = lwParams.rx2Dr;
    mote->rx2Freq = lwParams.rx2Freq;
    mote->rxDelay1 = lwParams.receiveDelay1;
    lwRxParamSetup(mote);
    lwRxTimingSetup(mote);
    lwTxParamSetup(mote);  // EU868 has none
    lwDevStatusReq(mote);  // status_interval 0, no PingSlotInfo
    EXPECT_TRUE(queued().empty());

    lwParams.rx1DrOffset = 5;
    lwParams.rx2Dr = 3;
    lwParams.rx2Freq = 869525000;
    // The device's RX2 frequency is made to differ as well, so RxParamSetupReq carries a change in
    // all three values.
    mote->rx2Freq = 868000000;
    lwParams.receiveDelay1 = 3000000;
    lwParams.statusInterval = 60;
    mote->devStatusTime = 0;
    lwRxParamSetup(mote);
    lwRxTimingSetup(mote);
    lwDevStatusReq(mote);
    // RX1DrOffset keeps all three bits; 869.525 MHz / 100 = 0x84ADD2.
    auto q = queued();
    ASSERT_EQ(q.size(), 3u);
    // 0x53 packs RX1DrOffset 5 into the high bits and RX2 datarate 3 into the low four, and the
    // frequency follows least significant byte first. receiveDelay1 3000000 is sent as 3.
    // DevStatusReq is queued because an interval is set and devStatusTime is 0.
    EXPECT_EQ(q[0], (Bytes{0x05, 0x53, 0xD2, 0xAD, 0x84}));
    EXPECT_EQ(q[1], (Bytes{0x08, 3}));
    EXPECT_EQ(q[2], (Bytes{0x06}));
    EXPECT_EQ(mote->rx1DrOffsetPending, 5);
    EXPECT_EQ(mote->rxDelay1Pending, 3000000u);
    // The answers make them current.
    parse({0x05, 0x07, 0x08});
    EXPECT_EQ(mote->rx1DrOffset, 5);
    EXPECT_EQ(mote->rx2Freq, 869525000u);
    EXPECT_EQ(mote->rxDelay1, 3000000u);
}

TEST_F(MacCmd, AdrQueuesLinkAdrReqForTheChannelMask)
{
    lwParams.adrEnable = 1;
    lwParams.adrMarginDb = 10;
    lwParams.drMax = 5;
    lwParams.drMin = 0;
    for (float s : {3.0f, 5.0f, 4.0f})
        lwAdrRecordSnr(mote, s);
    lwADR(mote, 0, 0x40);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    // DR4, power index unchanged (0), mask of the default channels 0x0007,
    // block 0.
    EXPECT_EQ(q[0], (Bytes{0x03, 0x40, 0x07, 0x00, 0x00}));
    // The new datarate waits as pending until a LinkADRAns accepts it, as the link_adr_ans cases
    // show.
    EXPECT_EQ(mote->drPending, 4);
}

TEST_F(MacCmd, AdrWithSmallMarginQueuesNothing)
{
    lwParams.adrMarginDb = 0;
    lwParams.drMax = 5;
    for (float s : {-6.0f, -6.0f, -6.0f})
        lwAdrRecordSnr(mote, s);
    lwADR(mote, 5, 0x02);
    EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace lwtest
