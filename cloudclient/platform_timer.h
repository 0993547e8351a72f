// Deadline timer of the cloud connection client. The deadline is kept on the
// monotonic clock, so a wall-clock step (the first NTP sync of a gateway that
// booted in 1970) neither expires every deadline at once nor holds it for years.
//   platform_timer_init          - clear (a cleared timer counts as expired)
//   platform_timer_expired       - deadline reached
//   platform_timer_countdown_ms  - deadline = now + ms
//   platform_timer_countdown_sec - deadline = now + seconds
//   platform_timer_left_ms       - time to the deadline, 0 once expired
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct platform_timer {
    struct timeval end_time;  // monotonic seconds and microseconds; zero when cleared
} platform_timer;

void platform_timer_init(platform_timer *t);
bool platform_timer_expired(const platform_timer *t);
void platform_timer_countdown_ms(platform_timer *t, uint32_t ms);
void platform_timer_countdown_sec(platform_timer *t, uint32_t s);
uint32_t platform_timer_left_ms(const platform_timer *t);

#ifdef __cplusplus
}
#endif
