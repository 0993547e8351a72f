// Clocks a test can move: this header defines clock_gettime and gettimeofday
// for the whole test program (include it in one file only). They answer the
// kernel's clocks plus offsets the test sets, so the wall clock can be
// stepped and the monotonic clock moved on without waiting. With a tick set,
// every reading of the monotonic clock moves it on by the tick, so code that
// polls its timers runs through minutes in a moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace fake_clock {

inline std::atomic<int64_t> wall_offset_us{0};
inline std::atomic<int64_t> monotonic_offset_us{0};

inline std::atomic<int64_t> tick_us{0};

inline void step_wall_seconds(int64_t s) { wall_offset_us += s * 1000000; }
inline void advance_ms(int64_t ms) { monotonic_offset_us += ms * 1000; }
inline void set_tick_ms(int64_t ms) { tick_us = ms * 1000; }
inline void reset() {
    wall_offset_us = 0;
    monotonic_offset_us = 0;
    tick_us = 0;
}

inline void add_us(timespec *ts, int64_t us) {
    int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + us * 1000;
    ts->tv_sec = time_t(ns / 1000000000);
    ts->tv_nsec = long(ns % 1000000000);
}

}  // namespace fake_clock

extern "C" int clock_gettime(clockid_t id, timespec *ts) {
    int rc = int(syscall(SYS_clock_gettime, id, ts));
    if (rc != 0) return rc;
    if (id == CLOCK_REALTIME) fake_clock::add_us(ts, fake_clock::wall_offset_us);
    if (id == CLOCK_MONOTONIC) fake_clock::add_us(ts, fake_clock::monotonic_offset_us += fake_clock::tick_us);
    return 0;
}

namespace fake_clock {
// The monotonic clock in ms, read without moving it on.
inline int64_t peek_ms() {
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    add_us(&ts, monotonic_offset_us);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace fake_clock

extern "C" int gettimeofday(timeval *tv, void *) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = suseconds_t(ts.tv_nsec / 1000);
    return 0;
}
