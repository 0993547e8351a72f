// The agent's clocks and waits. Every duration the agent waits for goes
// through agent_scaled_ms: with KORVO_TEST_HOOKS built in, KORVO_TIME_SCALE=N
// divides it by N (stamps stay real). Tests may also swap the clock.
//   agent_scaled_ms    - a wait in milliseconds as the agent really waits it
//   agent_scaled_sec   - the same for seconds (fractions kept)
//   monotonic_now_us   - CLOCK_MONOTONIC in microseconds (0 on failure)
//   agent_sleep_ms     - sleeps a scaled number of milliseconds
//   agent_clock_set    - replaces the monotonic clock and sleep (tests)
#pragma once

#include <cstdint>

int64_t agent_scaled_ms(int64_t ms);
double agent_scaled_sec(double seconds);
int64_t monotonic_now_us();
void agent_sleep_ms(int64_t ms);
// Sleeps microseconds that are already scaled.
void agent_sleep_us(int64_t us);

struct agent_clock {
  int64_t (*now_us)();          // monotonic microseconds
  void (*sleep_us)(int64_t us);  // already scaled
};
// nullptr restores the real clock; returns the previous one.
const agent_clock *agent_clock_set(const agent_clock *clock);
// The time scale in use (1 without test hooks); tests may set it.
int agent_time_scale();
void agent_time_scale_set(int scale);
