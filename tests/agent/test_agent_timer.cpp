// The agent's timer list on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_timer.h"
#include "fake_clock.h"

namespace {

using agenttest::FakeClock;

// The names of fired timers in firing order. record treats its argument as a C string.
std::vector<std::string> fired;
void record(void *arg) { fired.push_back(static_cast<const char *>(arg)); }

class TimerList : public ::testing::Test {
protected:
    void SetUp() override {
        fired.clear();
        timer_list_init();
        timer_process();  // the list's last look at the clock is now
    }
    void TearDown() override { timer_list_init(); }
    // Each node is zeroed before timer_init, which must return 0 on it.
    // InitialisedTimerIsNotInitialisedAgain shows a 1 for an already initialised node.
    void make(agent_timer &t, const char *name) {
        t = agent_timer{};
        ASSERT_EQ(timer_init(&t, record, const_cast<char *>(name), name), 0);
    }
    void makeAbc() {
        make(a, "a");
        make(b, "b");
        make(c, "c");
    }
    FakeClock clock;
    agent_timer a{}, b{}, c{};
};

// A list with nothing armed returns the 5000 ms cap as its wait.
TEST_F(TimerList, EmptyListWaitsTheCap) { EXPECT_EQ(timer_process(), 5000); }

// Trace: a is due at 300, b at 100 and c at 300, and the first wait is 101. At 100, b fires and
// 200 ms remain to a, returned as 201. At 250 nothing fires. At 300, a and then c fire in arming
// order, and the empty list returns 5000.
TEST_F(TimerList, FiresInExpiryOrderAndEqualDelaysInArmingOrder) {
    makeAbc();
    timer_start(&a, 300);
    timer_start(&b, 100);
    timer_start(&c, 300);
    EXPECT_EQ(timer_process(), 101);
    clock.advanceMs(100);
    EXPECT_EQ(timer_process(), 201);
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
    clock.advanceMs(150);
    timer_process();
    EXPECT_EQ(fired.size(), 1u);
    clock.advanceMs(50);
    EXPECT_EQ(timer_process(), 5000);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(TimerList, ZeroDelayFiresOnTheNextPass) {
    make(a, "a");
    timer_start(&a, 0);
    EXPECT_TRUE(timer_is_armed(&a));
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(timer_is_armed(&a));
}

// Rearming a at 50 ms with 400 moves it to 450, while b stays at 200 and c at 300. At 449, a is 1
// ms away, so the wait is 2, and at 450 a fires last.
TEST_F(TimerList, RearmingMovesOneTimerAndKeepsTheOthersExpiry) {
    makeAbc();
    timer_start(&a, 100);
    timer_start(&b, 200);
    timer_start(&c, 300);
    clock.advanceMs(50);
    timer_start(&a, 400);  // now due at 450
    clock.advanceMs(150);
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
    clock.advanceMs(100);
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "c"}));
    clock.advanceMs(149);
    EXPECT_EQ(timer_process(), 2);
    clock.advanceMs(1);
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(TimerList, StoppedTimerGivesItsDelayToItsSuccessor) {
    make(a, "a");
    make(b, "b");
    timer_start(&a, 100);
    // Stopping a leaves b due at 250, so the next wait is 251.
    timer_start(&b, 250);
    timer_stop(&a);
    EXPECT_FALSE(timer_is_armed(&a));
    EXPECT_EQ(timer_process(), 251);
    clock.advanceMs(250);
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
}

TEST_F(TimerList, CallbackMayRearmItsOwnTimer) {
    // The timer and counter are static so the captureless lambda, which converts to a plain
    // function pointer, can reach them. The callback rearms only until its third run, so five
    // seconds of ticks yield three runs.
    static agent_timer periodic;
    static int runs;
    runs = 0;
    periodic = agent_timer{};
    timer_init(&periodic, [](void *) { if (++runs < 3) timer_start(&periodic, 1000); }, nullptr, "periodic");
    timer_start(&periodic, 1000);
    for (int i = 0; i < 5; ++i) {
        clock.advanceMs(1000);
        timer_process();
    }
    EXPECT_EQ(runs, 3);
}

TEST_F(TimerList, InitialisedTimerIsNotInitialisedAgain) {
    make(a, "a");
    // A second init returns 1 and keeps the first callback argument, so the timer still fires as
    // "a".
    EXPECT_EQ(timer_init(&a, record, const_cast<char *>("x"), "x"), 1);
    timer_start(&a, 0);
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
}

// List init disarms both nodes, so nothing fires even after 300 ms pass.
TEST_F(TimerList, ListInitUnlinksNodesOfThePreviousWorker) {
    make(a, "a");
    make(b, "b");
    timer_start(&a, 100);
    timer_start(&b, 200);
    timer_list_init();
    EXPECT_FALSE(timer_is_armed(&a));
    EXPECT_FALSE(timer_is_armed(&b));
    clock.advanceMs(300);
    EXPECT_EQ(timer_process(), 5000);
    EXPECT_TRUE(fired.empty());
    // A heap node left armed is freed (ASan reports a leak otherwise).
    auto *h = static_cast<agent_timer *>(calloc(1, sizeof(agent_timer)));
    h->heap = true;
    timer_init(h, record, const_cast<char *>("h"), "h");
    timer_start(h, 100);
    timer_list_init();
    EXPECT_EQ(timer_process(), 5000);
}

TEST_F(TimerList, ScaledWaitsAndCap) {
    // A scale of 100 divides waits: 60000 ms becomes 600 ms of fake time, and the 5000 ms cap
    // becomes 50. The scale is global, so it is set back to 1 at the end.
    agent_time_scale_set(100);
    make(a, "a");
    timer_start(&a, 60000);  // 600 ms scaled
    EXPECT_EQ(timer_process(), 50);  // the cap of 5000 ms scaled
    clock.advanceMs(600);
    timer_process();
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    agent_time_scale_set(1);
}

using TimerListDeathTest = TimerList;

TEST_F(TimerListDeathTest, AGapOfMoreThanTenMinutesEndsTheProcess) {
    // A gap of 600001 ms since the list last read the clock makes timer_process exit with code 1
    // in the death-test child.
    EXPECT_EXIT(
        {
            clock.advanceMs(600001);
            timer_process();
        },
        ::testing::ExitedWithCode(1), "");
    // Exactly 600 s is still allowed, including across a list init.
    timer_list_init();
    // In the parent, exactly 600000 ms after a list init still returns the cap.
    clock.advanceMs(600000);
    EXPECT_EQ(timer_process(), 5000);
}

}  // namespace
