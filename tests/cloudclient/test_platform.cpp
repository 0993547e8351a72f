// Deadline timer and mutex wrappers: deadlines follow the monotonic clock
// only, and a try-lock on a mutex that another thread holds fails at once.
#include "fake_clock.h"

#include "agent_log.h"
#include "cloud_result.h"
#include "harness/syslog.h"
#include "platform_mutex.h"
#include "platform_timer.h"

#include <gtest/gtest.h>

#include <future>
#include <syslog.h>
#include <thread>

namespace {

// Starts from a reset fake clock. Steps of 56 years forward and back must leave the remaining time
// between 59000 and 60000 ms.
TEST(PlatformTimer, WallClockStepsMoveNoDeadline) {
    fake_clock::reset();
    platform_timer t;
    platform_timer_init(&t);
    // A timer that was only initialised counts as expired with nothing left.
    EXPECT_TRUE(platform_timer_expired(&t)) << "a cleared timer is expired";
    EXPECT_EQ(platform_timer_left_ms(&t), 0u);

    platform_timer_countdown_sec(&t, 60);
    // The first NTP sync of a gateway that booted in 1970, and a step back.
    fake_clock::step_wall_seconds(56LL * 365 * 86400);
    EXPECT_FALSE(platform_timer_expired(&t));
    EXPECT_GT(platform_timer_left_ms(&t), 59000u);
    fake_clock::step_wall_seconds(-2 * 56LL * 365 * 86400);
    EXPECT_FALSE(platform_timer_expired(&t));
    EXPECT_LE(platform_timer_left_ms(&t), 60000u);
    EXPECT_GT(platform_timer_left_ms(&t), 59000u);

    // The monotonic clock alone ends the countdown: at 59000 ms at most 1000 remain, and at 60000
    // it is expired.
    fake_clock::advance_ms(59000);
    EXPECT_FALSE(platform_timer_expired(&t));
    EXPECT_LE(platform_timer_left_ms(&t), 1000u);
    fake_clock::advance_ms(1000);
    EXPECT_TRUE(platform_timer_expired(&t));
    EXPECT_EQ(platform_timer_left_ms(&t), 0u);
    fake_clock::reset();
}

TEST(PlatformTimer, MillisecondsRunOut) {
    fake_clock::reset();
    platform_timer t;
    platform_timer_countdown_ms(&t, 1500);
    EXPECT_FALSE(platform_timer_expired(&t));
    EXPECT_GT(platform_timer_left_ms(&t), 1000u);
    // At 1499 of 1500 ms at least 1 ms must still read as left. The timer expires exactly at 1500.
    fake_clock::advance_ms(1499);
    EXPECT_FALSE(platform_timer_expired(&t));
    EXPECT_GE(platform_timer_left_ms(&t), 1u) << "a running timer never reads 0";
    fake_clock::advance_ms(1);
    EXPECT_TRUE(platform_timer_expired(&t));
    fake_clock::reset();
    // And on the real clock.
    platform_timer_countdown_ms(&t, 20);
    auto start = std::chrono::steady_clock::now();
    while (!platform_timer_expired(&t)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

TEST(PlatformMutex, TryLockHeldByAnotherThread) {
    platform_mutex m;
    ASSERT_EQ(platform_mutex_init(&m), CLOUD_SUCCESS);
    // held makes the main thread wait until the holder owns the mutex, and release keeps the
    // holder from unlocking until the try-lock has failed.
    std::promise<void> held, release;
    std::thread holder([&] {
        EXPECT_EQ(platform_mutex_lock(&m), CLOUD_SUCCESS);
        held.set_value();
        release.get_future().wait();
        EXPECT_EQ(platform_mutex_unlock(&m), CLOUD_SUCCESS);
    });
    held.get_future().wait();
    EXPECT_EQ(platform_mutex_trylock(&m), CLOUD_MUTEX_LOCK);
    release.set_value();
    holder.join();
    EXPECT_EQ(platform_mutex_trylock(&m), CLOUD_SUCCESS);
    EXPECT_EQ(platform_mutex_unlock(&m), CLOUD_SUCCESS);
    EXPECT_EQ(platform_mutex_destroy(&m), CLOUD_SUCCESS);
}

TEST(AgentLog, SyslogByDefaultStandardOutputWhenSwitched) {
    harness::SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    agent_log(LOG_WARNING, "first %d", 1);
    ASSERT_TRUE(rx.waitFor("first 1"));
    auto m = rx.messages().back();
    EXPECT_EQ(m.ident, "korvo");
    EXPECT_EQ(m.pid, getpid());
    // Syslog facility constants are shifted left by 3, so the received facility number is LOG_USER
    // >> 3.
    EXPECT_EQ(m.facility, LOG_USER >> 3);
    EXPECT_EQ(m.severity, LOG_WARNING);

    // Output goes to standard output only while switched on. It is switched back before the last
    // message, which must reach syslog again.
    agent_log_use_stdout(1);
    testing::internal::CaptureStdout();
    agent_log(LOG_ERR, "second %s", "line");
    std::string out = testing::internal::GetCapturedStdout();
    agent_log_use_stdout(0);
    // "hh.mm.ss.uuuuuu # " before the message, an empty line after it.
    const std::string shape = "00.00.00.000000 # second line\n\n";
    ASSERT_EQ(out.size(), shape.size()) << out;
    // Each '0' in the shape stands for any digit, so the time of day does not matter.
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0') EXPECT_TRUE(isdigit(out[i])) << out;
        else EXPECT_EQ(out[i], shape[i]) << out;
    }
    agent_log(LOG_INFO, "third");
    EXPECT_TRUE(rx.waitFor("third"));
}

}  // namespace
