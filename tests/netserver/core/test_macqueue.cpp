/*
 * Checks the ring of MAC command slots. lwMacQueuePush copies one command into a free slot and
 * returns its length, or 0 when it refuses, while q.bytes keeps the total of the queued lengths.
 * lwMacQueueDrain appends the queued commands in order to a caller buffer and reports each one to
 * an optional callback, saying whether it was taken. A drain empties the queue either way, so
 * pushes succeed again afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mac/macqueue.h"

namespace {

TEST(MacQueue, HoldsSevenCommandsAndRefusesTheEighth)
{
    lwMacCmdQueue q{};
    for (uint8_t i = 0; i < 7; i++) {
        uint8_t cmd[2] = {0x06, i};
        // Seven 2-byte commands fill every usable slot and leave q.bytes at 14.
        EXPECT_EQ(lwMacQueuePush(&q, sizeof cmd, cmd), 2) << int(i);
    }
    uint8_t extra[1] = {0x06};
    EXPECT_EQ(lwMacQueuePush(&q, 1, extra), 0);
    EXPECT_EQ(q.bytes, 14);

    // Taking everything out frees the slots again.
    uint8_t buf[64];
    size_t size = 0;
    // A 64-byte buffer takes all 14 bytes; a null callback and argument mean no per-command
    // report.
    lwMacQueueDrain(&q, sizeof buf, buf, &size, nullptr, nullptr);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(q.bytes, 0);
    EXPECT_EQ(lwMacQueuePush(&q, 1, extra), 1);
}

TEST(MacQueue, WrapsAroundTheSlots)
{
    lwMacCmdQueue q{};
    uint8_t buf[64];
    // Twenty push-and-drain rounds carry both indices round the 8 slots more than twice, and each
    // drain must give back the command just pushed.
    for (int round = 0; round < 20; round++) {
        uint8_t cmd[3] = {0x03, uint8_t(round), 0xAA};
        ASSERT_EQ(lwMacQueuePush(&q, 3, cmd), 3);
        size_t size = 0;
        lwMacQueueDrain(&q, sizeof buf, buf, &size, nullptr, nullptr);
        ASSERT_EQ(size, 3u);
        EXPECT_EQ(buf[1], round);
    }
}

TEST(MacQueue, RefusesOversizedAndEmptyCommands)
{
    lwMacCmdQueue q{};
    uint8_t big[8] = {};
    // 8 bytes is refused as too long and 0 as empty, and neither leaves anything queued.
    EXPECT_EQ(lwMacQueuePush(&q, 8, big), 0);
    EXPECT_EQ(lwMacQueuePush(&q, 0, big), 0);
    EXPECT_TRUE(lwMacQueueEmpty(&q));
}

TEST(MacQueue, DrainDropsWhatDoesNotFitAndKeepsOrder)
{
    lwMacCmdQueue q{};
    const std::vector<std::vector<uint8_t>> cmds = {
        {0x02, 10, 1}, {0x03, 0x50, 0x07, 0x00, 0x00}, {0x06}, {0x0D, 1, 2, 3, 4, 5}};
    for (auto &c : cmds)
        ASSERT_EQ(lwMacQueuePush(&q, c.size(), c.data()), int(c.size()));

    struct Seen {
        std::vector<std::pair<uint8_t, bool>> items;
    } seen;
    // Records each command's identifier and whether the drain copied it; the other arguments are
    // not checked here.
    auto trace = [](const uint8_t *cmd, size_t, bool taken, size_t, size_t, void *arg) {
        static_cast<Seen *>(arg)->items.push_back({cmd[0], taken});
    };
    uint8_t buf[16] = {0xEE};
    size_t size = 1;  // one byte already in the buffer
    lwMacQueueDrain(&q, 6, buf, &size, trace, &seen);

    // 1 + 3 fits, + 5 does not (dropped), + 1 fits, + 6 does not.
    EXPECT_EQ(size, 5u);
    const std::vector<uint8_t> want = {0xEE, 0x02, 10, 1, 0x06};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), want);
    const std::vector<std::pair<uint8_t, bool>> wantSeen = {
        {0x02, true}, {0x03, false}, {0x06, true}, {0x0D, false}};
    EXPECT_EQ(seen.items, wantSeen);
    // Dropped commands are removed as well; they are not kept for a later drain.
    EXPECT_TRUE(lwMacQueueEmpty(&q));
    EXPECT_EQ(q.bytes, 0);
}

}  // namespace
