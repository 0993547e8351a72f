// The supervisor's decisions on an injected clock: starts, the 31-start end,
// and the two acknowledgement rules.
#include <gtest/gtest.h>

#include "agent.h"
#include "fake_clock.h"

namespace {

using agenttest::FakeClock;

// Shared between the fake start, the fake sleep and the cases. SetUp resets all of it before each
// test.
int starts;
int64_t quitAtUs;  // the fake sleep sets the quit flag from then on (0: never)
int timeoutsOnFirstStart;
bool workerEndsAtOnce;

// The fake start acts like a fresh worker: it counts the start, resets the timeout counter and
// touches the acknowledgement time. On the first start only, it adds timeoutsOnFirstStart
// timeouts. When workerEndsAtOnce is set, running is left false, so the supervisor finds the
// worker already ended.
bool fakeStart(worker_record *record) {
    ++starts;
    shadow_ack_timeout_reset();
    shadow_ack_time_touch();
    for (int i = 0; starts == 1 && i < timeoutsOnFirstStart; ++i) shadow_ack_timeout_inc();
    record->running = !workerEndsAtOnce;
    return true;
}

int64_t fakeNow() { return agenttest::g_fakeNowUs; }
// The fake sleep advances the fake clock by the whole request, then raises g_quit once quitAtUs is
// reached, so the supervisor sees quit at its next check.
void fakeSleep(int64_t us) {
    agenttest::g_fakeNowUs += us;
    if (quitAtUs && agenttest::g_fakeNowUs >= quitAtUs) g_quit = true;
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        agent_clock_set(&clock_);
        // The fake clock starts at one second. elapsedSec subtracts this base and truncates to
        // whole seconds.
        agenttest::g_fakeNowUs = 1000000;
        agent_time_scale_set(1);
        starts = 0;
        quitAtUs = 0;
        timeoutsOnFirstStart = 0;
        workerEndsAtOnce = false;
        g_quit = false;
        pthread_mutex_init(&record.mutex, nullptr);
        record.running = false;
        shadow_ack_timeout_reset();
        // The acknowledgement age is measured from this moment, which is time zero for the
        // half-hour tests.
        shadow_ack_time_touch();
    }
    void TearDown() override {
        agent_clock_set(nullptr);
        g_quit = false;
    }
    int run() { return supervisor_run(&record, supervisor_seam{fakeStart}); }
    int64_t elapsedSec() const { return (agenttest::g_fakeNowUs - 1000000) / 1000000; }
    agent_clock clock_{fakeNow, fakeSleep};
    worker_record record{};
};

// Every start ends at once, so the supervisor starts again each minute. The test expects 31 starts
// and 31*60 = 1860 s of fake time.
TEST_F(Supervisor, RestartsAnEndedWorkerEveryMinuteAndStopsAfterTheLastStart) {
    workerEndsAtOnce = true;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(starts, 31);
    // The 31st start is followed by one more minute, then the end.
    EXPECT_EQ(elapsedSec(), 31 * 60);
}

TEST_F(Supervisor, ARunningWorkerIsNotStartedAgain) {
    // Quit comes at 25 minutes while the first worker still runs, and it is never started a second
    // time.
    quitAtUs = 1000000 + 25 * 60 * 1000000LL;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(starts, 1);
}

TEST_F(Supervisor, QuitCutsTheSleepShort) {
    quitAtUs = 1000000 + 10 * 1000000LL;
    record.running = true;  // never cleared: the exit wait is bounded
    EXPECT_EQ(run(), 0);
    EXPECT_LT(elapsedSec(), 60);
}

// Quitting at 1799 s, one second short of the half hour since SetUp, ends normally with return 0
// and a single start.
TEST_F(Supervisor, HalfAnHourWithoutAcknowledgementIsStillAllowedUpToItsEnd) {
    quitAtUs = 1000000 + (1800 - 1) * 1000000LL;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(starts, 1);
}

using SupervisorDeathTest = Supervisor;

TEST_F(SupervisorDeathTest, HalfAnHourWithoutAcknowledgementEndsTheProcess) {
    // With no quit time set, the fake clock keeps running past the half hour without an
    // acknowledgement, and the child process is expected to exit with code 1.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
}

TEST_F(SupervisorDeathTest, TwentyTimeoutsEndTheProcessAtTheNextWakeUp) {
    timeoutsOnFirstStart = 20;
    // exit(0) after run makes a normal return fail the death test, so only the supervisor's own
    // exit with code 1 passes.
    EXPECT_EXIT(
        {
            run();
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // Nineteen are not enough.
    timeoutsOnFirstStart = 19;
    // With 19 timeouts, a quit after five minutes still returns 0.
    quitAtUs = 1000000 + 5 * 60 * 1000000LL;
    EXPECT_EQ(run(), 0);
}

}  // namespace
