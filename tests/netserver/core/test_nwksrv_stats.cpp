/*
 * Covers the statistics ring and a device's live-frame buffer. The ring is a fixed array of
 * NS_STAT_SLOTS counters, each spanning the global interval set by nsStatIntervalSet. On first use
 * nsStatCounterAdd takes that interval as the ring's width and aligns the start to a multiple of
 * it. On each call it advances past, and clears, the periods that went by since the last call,
 * then adds to the current slot and returns its total. Live frames are kept in mote->rare only
 * after a first collect call switches collecting on; nsLiveFrameStop switches it off and drops
 * them.
 */
#include "nwksrv.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

// Start of the current slot: now rounded down to a multiple of width; for example, now 1000 with
// width 600 gives 600.
uint32_t slotStart(uint32_t width)
{
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    return now - now % width;
}

TEST(NsStatRing, FirstUseAlignsToWidthAndCounts)
{
    nsStatIntervalSet(600);
    nsStatRing r{};
    // Adding 0 returns the slot's current total, 3, without changing it.
    EXPECT_EQ(nsStatCounterAdd(&r, 3), 3);
    EXPECT_EQ(nsStatCounterAdd(&r, 0), 3);
    EXPECT_EQ(r.width, 600u);
    EXPECT_EQ(r.start % 600, 0u);
    EXPECT_EQ(r.index, 0);
}

// A ring whose slots all hold `fill`, at `index`, silent for `idle` slots.
nsStatRing silentRing(uint32_t width, uint16_t index, uint32_t idle, uint16_t fill)
{
    // Also sets the global interval, so nsStatCounterAdd works with the same width; start is
    // placed idle whole periods before the current slot.
    nsStatIntervalSet(static_cast<int>(width));
    nsStatRing r{};
    for (auto &s : r.slot)
        s = fill;
    r.width = width;
    r.index = index;
    r.start = slotStart(width) - idle * width;
    return r;
}

TEST(NsStatRing, RotationClearsSkippedSlots)
{
    // Index 60 plus 10 silent slots ends at 70 % 64 = 6. The slots passed over, 61 to 63 and 0 to
    // 6, are cleared and slot 6 takes the new 1, while slots 7 to 60 keep 7.
    nsStatRing r = silentRing(600, 60, 10, 7);
    EXPECT_EQ(nsStatCounterAdd(&r, 1), 1);
    EXPECT_EQ(r.index, (60 + 10) % NS_STAT_SLOTS);  // wraps past 63
    EXPECT_EQ(r.start, slotStart(600));
    for (int i = 0; i < NS_STAT_SLOTS; i++) {
        bool cleared = i == 61 || i == 62 || i == 63 || (i >= 0 && i <= 6);
        EXPECT_EQ(r.slot[i], cleared ? (i == r.index ? 1 : 0) : 7) << i;
    }
}

TEST(NsStatRing, LongSilenceClearsEverything)
{
    // 100 silent slots are more than the ring's 64, so every slot is cleared and the index
    // restarts at 0 rather than at (17 + 100) % 64 = 53.
    nsStatRing r = silentRing(60, 17, 100, 9);
    EXPECT_EQ(nsStatCounterAdd(&r, 2), 2);
    EXPECT_EQ(r.index, 0);
    for (int i = 1; i < NS_STAT_SLOTS; i++)
        EXPECT_EQ(r.slot[i], 0) << i;
}

TEST(NsStatRing, NonPositiveIntervalIsDefault)
{
    // Zero and negative intervals both fall back to 600 seconds, both for the getter and for a new
    // ring's width.
    for (int bad : {0, -5}) {
        nsStatIntervalSet(bad);
        EXPECT_EQ(nsStatIntervalGet(), 600u);
        nsStatRing r{};
        nsStatCounterAdd(&r, 1);
        EXPECT_EQ(r.width, 600u);
    }
}

// Each test gets a zeroed device; collect appends every delivered frame and its type to got.
struct LiveFrames : ::testing::Test {
    nsMote *mote = new nsMote{};
    std::vector<std::pair<std::string, uint32_t>> got;
    static void collect(const char *text, uint32_t type, void *arg)
    {
        static_cast<LiveFrames *>(arg)->got.emplace_back(text, type);
    }
    // Stops collecting and cancels the timer that lives inside rare before freeing rare and then
    // the device, so no armed timer is left in freed memory.
    ~LiveFrames() override
    {
        nsLiveFrameStop(mote);
        if (mote->rare)
            evloopTimeoutCancel(&mote->rare->liveFrameTimer);
        delete mote->rare;
        delete mote;
    }
};

TEST_F(LiveFrames, KeptOnlyWhileCollecting)
{
    // A frame added before the first collect is not kept; that collect delivers nothing and
    // switches collecting on.
    nsLiveFrameAdd(mote, "before", 2);
    nsLiveFrameCollect(mote, collect, this);
    EXPECT_TRUE(got.empty());
    nsLiveFrameAdd(mote, "{\"a\":1}", 2);
    nsLiveFrameAdd(mote, "{\"b\":2}", 3);
    ASSERT_NE(mote->rare, nullptr);
    EXPECT_EQ(mote->rare->liveCount, 2u);
    // Collect hands over the frames in the order they were added and empties the buffer.
    nsLiveFrameCollect(mote, collect, this);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("{\"a\":1}"), 2u));
    EXPECT_EQ(got[1], std::make_pair(std::string("{\"b\":2}"), 3u));
    EXPECT_EQ(mote->rare->liveCount, 0u);
    // Collecting also re-arms a timer of about 60 seconds; at least 59 must remain.
    unsigned sec = 0;
    EXPECT_EQ(evloopTimeoutRemaining(&mote->rare->liveFrameTimer, &sec, nullptr), 0);
    EXPECT_GE(sec, 59u);

    // Stop drops the pending frame and switches collecting off; frames added afterwards are
    // ignored.
    nsLiveFrameAdd(mote, "dropped at stop", 2);
    nsLiveFrameStop(mote);
    EXPECT_EQ(mote->rare->liveFrameOn, 0);
    EXPECT_EQ(mote->rare->liveHead, nullptr);
    nsLiveFrameAdd(mote, "after", 2);
    EXPECT_EQ(mote->rare->liveCount, 0u);
}

} // namespace
