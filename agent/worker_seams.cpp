/*
 * Keeps one copy of the seams record; scaled_ms divides by time_divisor (0 taken as 1), e.g. 5/10
 * gives 0, raised to 1.
 */
#include "worker_seams.h"

namespace {
worker_seams g_seams;
}

void worker_seams_set(const worker_seams &seams) { g_seams = seams; }

const worker_seams &worker_seams_get() { return g_seams; }

long scaled_ms(long milliseconds) {
  unsigned d = g_seams.time_divisor ? g_seams.time_divisor : 1;
  long v = milliseconds / static_cast<long>(d);
  return (milliseconds > 0 && v == 0) ? 1 : v;
}
