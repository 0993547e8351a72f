/*
 * Routes monotonic time and sleeps through a swappable agent_clock, held in an atomic pointer and
 * defaulting to CLOCK_MONOTONIC and nanosleep. Waits are scaled by an integer factor read once at
 * static initialisation. Scaling only divides durations; stamps from monotonic_now_us are never
 * scaled.
 */
#include "agent_time.h"

#include "agent_log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <syslog.h>

namespace {

int64_t realNow() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    agent_log(LOG_ERR, "Failed to get monotonic time");
    return 0;
  }
  // Example: tv_sec 2 and tv_nsec 500000 give 2,000,500 µs.
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void realSleep(int64_t us) {
  if (us <= 0) return;
  timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
  // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes for what is
  // left instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr agent_clock kRealClock{realNow, realSleep};
std::atomic<const agent_clock *> g_clock{&kRealClock};

int readScale() {
#ifdef KORVO_TEST_HOOKS
  const char *text = getenv("KORVO_TIME_SCALE");
  int n = text ? atoi(text) : 1;
  // A missing, non-numeric, or ≤ 1 value gives 1.
  return n > 1 ? n : 1;
#else
  return 1;
#endif
}

std::atomic<int> g_scale{readScale()};

}  // namespace

int agent_time_scale() { return g_scale.load(); }
void agent_time_scale_set(int scale) { g_scale = scale > 1 ? scale : 1; }

// Integer division: at scale 7, 10 ms becomes 1 ms; at scale 20 it becomes 0, which realSleep
// skips.
int64_t agent_scaled_ms(int64_t ms) { return ms / g_scale.load(); }
double agent_scaled_sec(double seconds) { return seconds / g_scale.load(); }

int64_t monotonic_now_us() { return g_clock.load()->now_us(); }

void agent_sleep_ms(int64_t ms) { g_clock.load()->sleep_us(agent_scaled_ms(ms) * 1000); }
void agent_sleep_us(int64_t us) { g_clock.load()->sleep_us(us); }

const agent_clock *agent_clock_set(const agent_clock *clock) {
  return g_clock.exchange(clock ? clock : &kRealClock);
}
