#include <gtest/gtest.h>

#include "adr.h"

namespace {

struct AdrCase {
    const char *name;
    float hist[3];
    int uplinkDr;
    uint32_t sfBit;
    int power;
    lwAdrLimits lim;
    int wantDr;
    int wantPower;
};

// EU868-like limits: power index 0 is the highest power, 7 the lowest.
constexpr lwAdrLimits eu(int margin, int top = 5, int drMin = 0)
{
    return {top, drMin, 7, 0, margin};
}

const AdrCase kCases[] = {
    // SNR 3.0 at SF12: n = (3 + 20 - 10) / 3 = 4 steps of DR.
    {"good_link_raises_dr", {3.0f, 5.0f, 4.0f}, 0, 0x40, 0, eu(10), 4, 0},
    // Steps beyond the top DR lower the power instead.
    {"top_dr_then_power", {10.0f, 10.0f, 10.0f}, 3, 0x08, 0, eu(0), 5, 5},
    // At the top DR and the lowest power the stepping stops.
    {"saturates", {20.0f, 20.0f, 20.0f}, 5, 0x02, 6, eu(0), 5, 7},
    // n = (-30 + 7.5) / 3 = -7: power goes up to the plan's highest.
    {"bad_link_raises_power", {-30.0f, -30.0f, -30.0f}, 5, 0x02, 5, eu(0), 5, 0},
    // |n| < 1 changes nothing.
    {"small_margin_no_change", {-6.0f, 0.0f, 0.0f}, 5, 0x02, 2, eu(0), 5, 2},
    // The lowest history entry counts, not the latest.
    {"worst_snr_counts", {10.0f, -19.0f, 10.0f}, 0, 0x40, 0, eu(0), 0, 0},
    // SNR is capped at 20 dB.
    {"snr_capped", {40.0f, 40.0f, 40.0f}, 0, 0x40, 0, eu(0, 7), 7, 6},
    // The uplink DR below dr_min is lifted to dr_min first; negative dr_min is 0.
    {"dr_min_floor", {-20.0f, -20.0f, -20.0f}, 0, 0x40, 0, eu(0, 5, 2), 2, 0},
    {"negative_dr_min", {-20.0f, -20.0f, -20.0f}, 0, 0x40, 0, eu(0, 5, -3), 0, 0},
    // FSK requires 0 dB.
    {"fsk", {6.0f, 6.0f, 6.0f}, 7, 50000, 0, eu(0, 7), 7, 2},
};


void PrintTo(const AdrCase &c, std::ostream *os)
{
    *os << c.name;
}

class AdrDecide : public testing::TestWithParam<AdrCase> {};

TEST_P(AdrDecide, StepsDrAndPower)
{
    const AdrCase &c = GetParam();
    lwAdrResult r = lwAdrDecide(c.hist, c.uplinkDr, c.sfBit, c.power, c.lim);
    EXPECT_EQ(r.dr, c.wantDr);
    EXPECT_EQ(r.power, c.wantPower);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdrDecide, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AdrRequiredSnr, BySpreadingFactor)
{
    const std::pair<uint32_t, float> table[] = {{0x02, -7.5f},  {0x04, -10.0f}, {0x08, -12.5f},
                                                {0x10, -15.0f}, {0x20, -17.5f}, {0x40, -20.0f},
                                                {50000, 0.0f}};
    for (auto [sf, want] : table)
        EXPECT_FLOAT_EQ(lwRequiredSnr(sf), want) << sf;
}

}  // namespace
