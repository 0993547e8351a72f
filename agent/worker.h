// The worker thread: owns the cloud connection for one connection's life,
// loads credentials, connects, registers the delta keys and loops over
// timers, the client's yield and at most one shadow report per pass.
//   report flags         - report_mark / report_clear / report_is_marked
//   g_worker             - per-worker state (stop, field key, encryption
//                          flags, registered, basic info accepted, mode)
//   agent_worker_thread  - thread body (argument: the supervisor's record)
//   scheduler_pass       - the report choice of one pass
//   report_functions     - the table of report functions, in report order
//   report_publish       - shadow_update with the report's ack rule
//   update_ack_callback, shadow_reconnected_handler, register_config_deltas
//   statistics_timer_*, system_status_timer_*, bootstrap_timer_cb
#pragma once

#include <atomic>
#include <cstdint>

#include "agent_links.h"
#include "credentials.h"
#include "shadow.h"


// Set from any agent thread, cleared by the worker after a successful send.
void report_mark(report_id id);
void report_clear(report_id id);
bool report_is_marked(report_id id);

enum agent_mode { MODE_BOOTSTRAP = 0, MODE_NORMAL = 1 };

struct worker_state {
  std::atomic<bool> stop;
  std::atomic<bool> field_key_present;
  std::atomic<int32_t> encrypt_classic;
  std::atomic<int32_t> encrypt_gateway_config;
  std::atomic<int> registered;
  std::atomic<int> basic_info_accepted;
  std::atomic<int> mode;
  uint8_t field_key[kFieldKeyLen];
  uint8_t field_iv[kFieldIvLen];
};
extern worker_state g_worker;

// The connection the worker owns (one record for the process).
mqtt_client *agent_client();

// Flags at a worker start (run by the supervisor before it starts one).
void worker_reset_flags();
void worker_request_stop();
void *agent_worker_thread(void *record);

using report_fn = int (*)(mqtt_client *client);
extern report_fn report_functions[REPORT_COUNT];
// The scheduler's turns besides the reports (tests put their own in).
struct scheduler_turns {
  int (*echo_send)(mqtt_client *client);  // 0 when an echo was published
  bool (*events_pending)();
  int (*events_send)();  // 0: published or awaiting its ack
};
extern scheduler_turns g_scheduler_turns;
// One pass's report choice after a yield: the report sent, or -1.
int scheduler_pass(mqtt_client *client, int yield_result);

// The acknowledgement timeout of every report, in seconds (scaled, at least 1).
uint8_t report_ack_timeout_sec();
int report_publish(mqtt_client *client, shadow_index index, report_id id, const char *document);
// The context update_ack_callback gets for a report's publish.
void *report_ack_context(report_id id);
void update_ack_callback(const char *thing_name, shadow_action_type action, shadow_ack_status status,
                         const char *document, void *context);
void shadow_reconnected_handler(mqtt_client *client, void *data);
int register_config_deltas();

void statistics_timer_cb(void *arg);
void statistics_timer_start();
void system_status_timer_cb(void *arg);
void system_status_timer_start();
void bootstrap_timer_cb(void *arg);
