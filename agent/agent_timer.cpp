/*
 * Keeps one-shot timers in a delta list. Each armed node stores the microseconds after its
 * predecessor, so the first node's delta is the time to the next expiry. timer_start and
 * timer_process both call advance first, which stamps the clock and takes the elapsed time off the
 * front nodes. timer_process unlinks each due node before calling its callback, so a callback may
 * restart its own timer. The sentinel and last-advance stamp are static and outlive a worker
 * restart.
 */
#include "agent_timer.h"

#include "agent_log.h"
#include "agent_time.h"

#include <cstdlib>
#include <syslog.h>

namespace {

constexpr int64_t kJumpLimitMs = 600000;
constexpr int64_t kYieldCapMs = 5000;

struct timer_list {
  agent_timer head;        // sentinel
  int64_t last_advance_us;  // 0 before the first advance of the process
};

timer_list L = {.head = {&L.head, &L.head, nullptr, nullptr, "head", 0, true, false, false},
                .last_advance_us = 0};

bool empty() { return L.head.next == &L.head; }

void unlink(agent_timer *t) {
  t->prev->next = t->next;
  t->next->prev = t->prev;
  t->next = t->prev = nullptr;
  t->armed = false;
}

void insertBefore(agent_timer *t, agent_timer *at) {
  t->next = at;
  t->prev = at->prev;
  at->prev->next = t;
  at->prev = t;
}

// The first call only stamps the time. A clock going backwards counts as no time passing. Example:
// deltas 3 ms and 4 ms with 5 ms elapsed leave 0 and 2 ms. More than 600 s (scaled) between two
// looks at the clock ends the process.
void advance() {
  int64_t now = monotonic_now_us();
  int64_t elapsed = 0;
  if (L.last_advance_us != 0) {
    elapsed = now - L.last_advance_us;
    if (elapsed < 0) elapsed = 0;
    if (elapsed > agent_scaled_ms(kJumpLimitMs) * 1000) {
      agent_log(LOG_ERR, "Timer wait too long! Exiting");
      exit(1);
    }
  }
  L.last_advance_us = now;
  for (agent_timer *t = L.head.next; t != &L.head && elapsed > 0; t = t->next) {
    if (t->delta_us > elapsed) {
      t->delta_us -= elapsed;
      break;
    }
    elapsed -= t->delta_us;
    t->delta_us = 0;
  }
}

}  // namespace

void timer_list_init() {
  // Nodes a previous worker left armed must not be walked by the next one.
  while (!empty()) {
    agent_timer *t = L.head.next;
    unlink(t);
    if (t->heap) free(t);
  }
}

int timer_init(agent_timer *t, void (*callback)(void *), void *arg, const char *name) {
  if (t->initialised) {
    agent_log(LOG_WARNING, "%s : Timer [%s] already initilized", "timer_init", t->name ? t->name : "unknown");
    return 1;
  }
  // The heap flag survives the reset, so timer_list_init still frees such a node.
  bool heap = t->heap;
  *t = agent_timer{};
  t->heap = heap;
  t->callback = callback;
  t->arg = arg;
  t->name = name;
  t->initialised = true;
  return 0;
}

void timer_setup(agent_timer *t, void (*callback)(void *), void *arg, const char *name) {
  if (!t->initialised) timer_init(t, callback, arg, name);
}

void timer_stop(agent_timer *t) {
  if (!t->armed) return;
  // The following node absorbs the stopped node's delta, so its absolute expiry does not move.
  if (t->next != &L.head) t->next->delta_us += t->delta_us;
  unlink(t);
}

void timer_start(agent_timer *t, int64_t ms) {
  advance();
  timer_stop(t);
  int64_t rest = agent_scaled_ms(ms) * 1000;
  agent_timer *at = L.head.next;
  // A node with an equal delay stays in front of the new one.
  while (at != &L.head && at->delta_us <= rest) {
    rest -= at->delta_us;
    at = at->next;
  }
  insertBefore(t, at);
  t->delta_us = rest;
  if (at != &L.head) at->delta_us -= rest;
  t->armed = true;
}

bool timer_is_armed(const agent_timer *t) { return t->armed; }

int64_t timer_process() {
  advance();
  while (!empty() && L.head.next->delta_us <= 0) {
    agent_timer *t = L.head.next;
    unlink(t);
    if (t->callback) t->callback(t->arg);
  }
  int64_t cap = agent_scaled_ms(kYieldCapMs);
  if (cap < 1) cap = 1;
  if (empty()) return cap;
  // The +1 keeps rounding down from waking early: 2500 µs gives 3 ms. The result is capped at 5000
  // ms scaled, and never below 1.
  int64_t next = L.head.next->delta_us / 1000 + 1;
  return next < cap ? next : cap;
}
