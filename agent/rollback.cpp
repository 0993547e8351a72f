/*
 * Runs the network and multi-WAN rollback timers from one table each. Arming makes and checks a
 * backup, starts a worker-seam timer and stores an absolute deadline in UCI. At expiry the timer
 * callback either keeps the change or rolls it back, and then blanks the deadline. Timers are
 * created on first use through the seams, so without timer_create only the stored deadline
 * remains. After a restart rollback_timers_restore rebuilds the timers from the stored deadlines,
 * and rollback_deinit stops and destroys them.
 */
#include "rollback.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "agent_log.h"
#include "devconf.h"
#include "events.h"
#include "gwapi.h"
#include "worker_seams.h"

namespace {

// What differs between the network and the multi-WAN rollback.
struct RollbackKind {
  const char *timer_name;
  // UCI option that holds the deadline as seconds since the epoch; an empty value means no
  // rollback is pending.
  const char *deadline_option;
  const char *backup_path;
  int (*create_backup)();
  void (*callback)(void *);
  // Null until timerOf creates it, and it stays null when the seams offer no timer_create.
  void *timer;
};

RollbackKind g_network = {
    .timer_name = "Network Rollback Timer",
    .deadline_option = "korvo.korvo.interfaceRollbackTimer",
    .backup_path = "/etc/config/network.backup",
    .create_backup = dev_create_backup_network,
    .callback = network_rollback_timer_callback,
    .timer = nullptr,
};

RollbackKind g_multiwan = {
    .timer_name = "Multiwan Rollback Timer",
    .deadline_option = "korvo.korvo.multiwanRollbackTimer",
    .backup_path = "/etc/config/simple_multi_wan.backup",
    .create_backup = dev_create_backup_multiwan,
    .callback = multiwan_rollback_timer_callback,
    .timer = nullptr,
};

// Creates the timer once and reuses it afterwards; a failed creation is tried again on the next
// call.
void *timerOf(RollbackKind &k) {
  const worker_seams &w = worker_seams_get();
  if (!k.timer && w.timer_create) k.timer = w.timer_create(k.callback, nullptr, k.timer_name);
  return k.timer;
}

void timerStart(RollbackKind &k, int seconds) {
  const worker_seams &w = worker_seams_get();
  if (timerOf(k) && w.timer_start) w.timer_start(k.timer, scaled_ms(seconds * 1000L));
  // The deadline is stored even when no timer could be started, so restore can act on it later;
  // for example, now 1000 and 120 s store "1120".
  std::string deadline = std::to_string(static_cast<long long>(::time(nullptr)) + seconds);
  uci_set_config_option(k.deadline_option, deadline.c_str());
}

int arm(RollbackKind &k, int seconds) {
  // A change without its backup could never be undone.
  if (k.create_backup() != 0 || ::access(k.backup_path, F_OK) != 0) {
    agent_log(3, "%s: no backup at %s, change refused", k.timer_name, k.backup_path);
    return -1;
  }
  // Goes through the public start functions, which log before starting; the two kinds are told
  // apart by address.
  if (&k == &g_network) network_rollback_timer_start(seconds);
  else multiwan_rollback_timer_start(seconds);
  return 0;
}

void restore(RollbackKind &k) {
  timerOf(k);
  char value[32];
  // An unreadable or empty deadline means nothing is pending, though the timer has already been
  // created above.
  if (uci_get_config_option(k.deadline_option, value, sizeof value) != 0 || !value[0]) return;
  char *end = nullptr;
  long long deadline = std::strtoll(value, &end, 10);
  if (end == value) return;
  long long rest = deadline - static_cast<long long>(::time(nullptr));
  // A deadline already past runs the expiry check at once, on the calling thread.
  if (rest <= 0) {
    k.callback(nullptr);
    return;
  }
  const worker_seams &w = worker_seams_get();
  // Capped at kRollbackSeconds: a deadline stored 1000 s ahead, as after the clock stepped back,
  // restarts as 120 s.
  rest = std::min<long long>(rest, kRollbackSeconds);
  if (k.timer && w.timer_start) w.timer_start(k.timer, scaled_ms(static_cast<long>(rest) * 1000L));
}

bool armed(const RollbackKind &k) {
  char value[32];
  // Armed means a timer exists and a non-empty deadline is stored; the callbacks blank the
  // deadline, which ends this state.
  return k.timer && uci_get_config_option(k.deadline_option, value, sizeof value) == 0 && value[0];
}

}  // namespace

void rollback_init() {}

void rollback_deinit() {
  const worker_seams &w = worker_seams_get();
  for (RollbackKind *k : {&g_network, &g_multiwan}) {
    if (!k->timer) continue;
    if (w.timer_stop) w.timer_stop(k->timer);
    if (w.timer_destroy) w.timer_destroy(k->timer);
    k->timer = nullptr;
  }
}

int network_rollback_arm(int seconds) { return arm(g_network, seconds); }
int multiwan_rollback_arm(int seconds) { return arm(g_multiwan, seconds); }

void network_rollback_timer_start(int seconds) {
  agent_log(6, "Network Rollback Timer Started ");
  timerStart(g_network, seconds);
}

void multiwan_rollback_timer_start(int seconds) {
  agent_log(6, "Multiwan rollback timer started ");
  timerStart(g_multiwan, seconds);
}

bool network_rollback_timer_armed() { return armed(g_network); }
bool multiwan_rollback_timer_armed() { return armed(g_multiwan); }

void network_rollback_timer_callback(void *) {
  agent_log(6, "Network rollback callback entered ");
  int online = dev_check_internet_connection();
  int dns = dev_check_dnstrack_connection();
  // The change stays only when both internet and DNS tracking are up; the event reason names DNS
  // when only DNS failed.
  if (online && dns) {
    const worker_seams &w = worker_seams_get();
    if (w.mark_network_config_report) w.mark_network_config_report();
    dev_remove_backup_network();
  } else {
    agent_log(4, "%s: Network config roll-back", __func__);
    dev_rollback_network();
    network_rollback_event_raise(online ? "dns_not_resolved" : "mwan3_offline");
  }
  // Cleared on both outcomes, so a restart does not resume a rollback that has already finished.
  uci_set_config_option(g_network.deadline_option, "");
}

void multiwan_rollback_timer_callback(void *) {
  if (dev_check_internet_connection()) {
    const worker_seams &w = worker_seams_get();
    if (w.mark_multiwan_config_report) w.mark_multiwan_config_report();
    dev_remove_backup_multiwan();
  } else {
    agent_log(4, "%s: Multiwan config roll-back", __func__);
    dev_rollback_multiwan();
    multiwan_rollback_event_raise("mwan3_offline");
  }
  uci_set_config_option(g_multiwan.deadline_option, "");
}

void rollback_timers_restore() {
  restore(g_network);
  restore(g_multiwan);
}
