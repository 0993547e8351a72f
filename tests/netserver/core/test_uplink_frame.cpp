// Frame accessors, frame-counter derivation and lost-frame counting.
#include <gtest/gtest.h>

#include <vector>

#include "uplink.h"

namespace {

struct FcntCase {
    const char *name;
    uint32_t last;
    uint16_t f;
    bool width32;
    bool ok;
    uint32_t fcnt;
};

const FcntCase kFcnt[] = {
    {"next", 10, 11, true, true, 11},
    {"same_is_gap_0", 0x00012345, 0x2345, true, true, 0x00012345},
    {"max_gap_forward", 0x100, 0x4100, true, true, 0x4100},
    {"gap_too_big", 0x100, 0x4101, true, false, 0x4101},
    {"rollover_32", 0x0001FFF0, 0x0005, true, true, 0x00020005},
    {"rollover_16", 0xFFF0, 0x0005, false, true, 0x0005},
    // A gap of exactly 0x4000 across the rollover still advances the upper half.
    {"rollover_exact_gap_32", 0x0001C005, 0x0005, true, true, 0x00020005},
    {"rollover_gap_too_big", 0x0001C004, 0x0005, true, false, 0x00010005},
    {"backwards_refused", 0x5000, 0x4000, true, false, 0x4000},
};


void PrintTo(const FcntCase &c, std::ostream *os)
{
    *os << c.name;
}

class FcntDerive : public testing::TestWithParam<FcntCase> {};

TEST_P(FcntDerive, Table)
{
    const FcntCase &c = GetParam();
    lwFcntResult r = lwFcntDerive(c.last, c.f, c.width32);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.fcnt, c.fcnt);
}

INSTANTIATE_TEST_SUITE_P(Cases, FcntDerive, testing::ValuesIn(kFcnt),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LostFrames, CountsOnlyForwardGaps)
{
    EXPECT_EQ(lwLostFrames(11, 10, true), 0u);
    EXPECT_EQ(lwLostFrames(15, 10, true), 4u);
    EXPECT_EQ(lwLostFrames(10, 10, true), 0u);
    EXPECT_EQ(lwLostFrames(5, 10, true), 0u);           // backwards: nothing
    EXPECT_EQ(lwLostFrames(0x0003, 0xFFFE, false), 4u);  // 16-bit wrap forward
    EXPECT_EQ(lwLostFrames(0xFFFE, 0x0003, false), 0u);  // 16-bit backwards
}

TEST(FrameView, LengthChecksAndPort)
{
    // MHDR, DevAddr, FCtrl (FOptsLen 2), FCnt, FOpts, MIC: 14 bytes, no port.
    std::vector<uint8_t> f = {0x40, 1, 2, 3, 4, 0x02, 5, 0, 0xAA, 0xBB, 9, 9, 9, 9};
    lwFrameView v;
    ASSERT_TRUE(lwDataFrameView(f.data(), f.size(), &v));
    EXPECT_EQ(v.devAddr, 0x04030201u);
    EXPECT_EQ(v.fcnt, 5);
    EXPECT_EQ(v.foptsLen, 2);
    EXPECT_FALSE(v.hasFPort);
    EXPECT_EQ(v.fport, NS_NO_FPORT);

    // FOptsLen claims more bytes than the frame holds.
    std::vector<uint8_t> shortFrame = {0x40, 1, 2, 3, 4, 0x05, 5, 0, 0xAA, 9, 9, 9, 9};
    EXPECT_FALSE(lwDataFrameView(shortFrame.data(), shortFrame.size(), &v));
    EXPECT_FALSE(lwDataFrameView(f.data(), 11, &v));

    // Port and three payload bytes.
    std::vector<uint8_t> p = {0x40, 1, 2, 3, 4, 0x00, 5, 0, 7, 0x10, 0x11, 0x12, 9, 9, 9, 9};
    ASSERT_TRUE(lwDataFrameView(p.data(), p.size(), &v));
    EXPECT_TRUE(v.hasFPort);
    EXPECT_EQ(v.fport, 7);
    EXPECT_EQ(v.payloadLen, 3u);
    EXPECT_EQ(v.payload[0], 0x10);
}

}  // namespace
