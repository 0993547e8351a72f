/*
 * Keeps deadlines on CLOCK_MONOTONIC. set_after_us stores now plus a delay as a timeval, and
 * expired and left_ms compare that value with the current monotonic time in microseconds.
 */
#include "platform_timer.h"

#include <ctime>

namespace {

timeval now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are truncated to whole microseconds.
    return timeval{ts.tv_sec, suseconds_t(ts.tv_nsec / 1000)};
}

int64_t to_us(const timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

void set_after_us(platform_timer *t, int64_t us) {
    int64_t end = to_us(now()) + us;
    t->end_time.tv_sec = time_t(end / 1000000);
    t->end_time.tv_usec = suseconds_t(end % 1000000);
}

}  // namespace

extern "C" {

void platform_timer_init(platform_timer *t) { t->end_time = timeval{0, 0}; }

bool platform_timer_expired(const platform_timer *t) { return to_us(t->end_time) <= to_us(now()); }

// The delay is widened to 64 bits before scaling, so even the largest uint32_t count of
// milliseconds or seconds cannot overflow.
void platform_timer_countdown_ms(platform_timer *t, uint32_t ms) { set_after_us(t, int64_t(ms) * 1000); }

void platform_timer_countdown_sec(platform_timer *t, uint32_t s) { set_after_us(t, int64_t(s) * 1000000); }

uint32_t platform_timer_left_ms(const platform_timer *t) {
    // With 1500 µs left, the rounding below gives (1500+999)/1000 = 2 ms.
    int64_t left = to_us(t->end_time) - to_us(now());
    if (left <= 0) return 0;
    // A partial millisecond still counts, so a running timer never reads 0.
    return uint32_t((left + 999) / 1000);
}

}  // extern "C"
