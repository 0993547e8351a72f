// The agent's one-shot timers: one list sorted by expiry, each node's delta
// relative to its predecessor, driven by the worker loop. Only the worker
// thread uses it. A gap of more than 600 s between two looks at the clock
// ends the process (exit status 1).
//   timer_list_init  - empty the list at a worker start (stale nodes unlinked,
//                      heap nodes freed); the last-advance time is kept
//   timer_init       - 0, or 1 for a timer initialised before (unchanged)
//   timer_setup      - timer_init unless done already
//   timer_start, timer_stop, timer_is_armed
//   timer_process    - fire due timers; ms to wait (1..5000, scaled)
#pragma once

#include <cstdint>

struct agent_timer {
  agent_timer *next;
  agent_timer *prev;
  void (*callback)(void *arg);
  void *arg;
  const char *name;
  int64_t delta_us;  // relative to the previous node (the first: to the last advance)
  bool initialised;
  bool armed;
  bool heap;  // freed by timer_list_init when left armed
};

void timer_list_init();
int timer_init(agent_timer *timer, void (*callback)(void *), void *arg, const char *name);
void timer_setup(agent_timer *timer, void (*callback)(void *), void *arg, const char *name);
void timer_start(agent_timer *timer, int64_t ms);
void timer_stop(agent_timer *timer);
bool timer_is_armed(const agent_timer *timer);
int64_t timer_process();
