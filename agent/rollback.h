// Network and multi-WAN rollback: a change of either kind is applied after a
// backup and under a 120 s timer whose deadline is kept in korvo.korvo, so
// that a new worker resumes it. At expiry the change is kept when the gateway
// is online (multi-WAN tracking, and for the network also DNS tracking), else
// the backup is restored and an interface_rollback / multiwan_rollback event
// is raised through the event queue, which keeps it in UCI until it was
// reported. Worker thread only.
//   rollback_init / rollback_deinit
//   network_rollback_arm, multiwan_rollback_arm ... backup, check, deadline
//   network_rollback_timer_start, multiwan_rollback_timer_start
//   network_rollback_timer_armed, multiwan_rollback_timer_armed
//   network_rollback_timer_callback, multiwan_rollback_timer_callback
//   rollback_timers_restore ....................... worker start
#pragma once

inline constexpr int kRollbackSeconds = 120;

void rollback_init();
void rollback_deinit();

// Backs up, checks that the backup of the changed file is there and starts
// the timer (deadline stored): 0, then the caller applies the change; -1
// when the backup is missing (nothing changed, no timer).
int network_rollback_arm(int seconds = kRollbackSeconds);
int multiwan_rollback_arm(int seconds = kRollbackSeconds);

void network_rollback_timer_start(int seconds);
void multiwan_rollback_timer_start(int seconds);
bool network_rollback_timer_armed();
bool multiwan_rollback_timer_armed();
void network_rollback_timer_callback(void *argument);
void multiwan_rollback_timer_callback(void *argument);

// Re-arms stored deadlines (at most 120 s away: a clock that stepped back
// does not stretch them); a deadline already passed is checked at once.
void rollback_timers_restore();
