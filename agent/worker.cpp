/*
 * Runs the cloud agent's worker thread. startUp loads credentials and the field key, starts local
 * services, connects the shadow client and registers delta handlers. runLoop then alternates timer
 * processing, shadow_yield and one scheduler pass until the yield fails or a stop is requested.
 * Report work is driven by per-report atomic flags: timers, ack callbacks and the reconnect
 * handler set them, and sendReport clears one once its report is published. Each publish carries
 * its kAckRules entry as context, from which update_ack_callback recovers the report and decides
 * which flag to re-mark. On exit the thread disconnects, releases the client and finally clears
 * the supervisor record's running flag under its mutex.
 */
#include "worker.h"

#include "agent.h"
#include "agent_join.h"
#include "agent_log.h"
#include "agent_time.h"
#include "agent_timer.h"
#include "deltas.h"
#include "hooks.h"

#include <csignal>
#include <cstring>
#include <syslog.h>

worker_state g_worker;

// The report module publishes on the client bound by agent_client_bind.
template <int (*Report)(void)>
int onBoundClient(mqtt_client *) {
  return Report();
}

// Indexed by report_id, so the order must match the enum; the first two entries take the client
// directly.
report_fn report_functions[REPORT_COUNT] = {
    aws_iot_update_basic_info,
    aws_iot_update_devconfig_basic,
    onBoundClient<aws_iot_update_lora>,
    onBoundClient<aws_iot_update_network>,
    onBoundClient<aws_iot_update_multiwan>,
    onBoundClient<aws_iot_update_system>,
    onBoundClient<aws_iot_update_network_status>,
    onBoundClient<aws_iot_update_system_status>,
    onBoundClient<aws_iot_update_statistics>,
    onBoundClient<aws_iot_update_ota_state>,
};

// Tests may replace these turns through g_scheduler_turns.
scheduler_turns g_scheduler_turns = {
    .echo_send = action_echo_send,
    .events_pending = events_pending,
    .events_send = aws_iot_update_events,
};

namespace {

// The first statistics report is due one second after its timer starts.
constexpr int64_t kStatisticsFirstMs = 1000;
// System status is re-marked every 600000 ms, i.e. 10 minutes.
constexpr int64_t kSystemStatusPeriodMs = 600000;
// In bootstrap mode the worker stops once this 10 s window expires.
constexpr int64_t kBootstrapWindowMs = 10000;
// Pause taken after a bootstrap start-up failure before startUp returns.
constexpr int64_t kStartFailurePauseMs = 2000;
// Base acknowledgement timeout before scaling by agent_scaled_sec.
constexpr double kReportAckTimeoutSec = 10.0;

// One flag per report, indexed by report_id: 1 means the report is pending.
std::atomic<uint8_t> g_flags[REPORT_COUNT];
mqtt_client g_client;
agent_timer g_statistics_timer, g_system_status_timer, g_bootstrap_timer;

// What an acknowledgement does to the flags besides touching the ack time.
enum class on_reject { nothing, mark, stop };
// timeout_mark is the report re-marked on timeout; reject_mark is used only when rejected is mark,
// and holds REPORT_COUNT where it is unused.
struct ack_rule {
  report_id timeout_mark;
  on_reject rejected;
  report_id reject_mark;
  const char *timed_out_text, *rejected_text, *accepted_text;
};

// Network, multiwan and system config timeouts re-mark network status rather than themselves; an
// OTA state timeout or rejection re-marks system status; a rejected statistics report stops the
// worker.
constexpr ack_rule kAckRules[REPORT_COUNT] = {
    [REPORT_BASIC_INFO] = {REPORT_BASIC_INFO, on_reject::mark, REPORT_BASIC_INFO, "basic_update Timeout--",
                           "basic_update RejectedXX", "basic_update Accepted !!"},
    [REPORT_DEVCONFIG_BASIC] = {REPORT_DEVCONFIG_BASIC, on_reject::mark, REPORT_DEVCONFIG_BASIC,
                                "Update Device Config Basic Timeout--", "Update Device Config Basic RejectedXX",
                                "Update Device Config Basic Accepted !!"},
    [REPORT_LORA_CONFIG] = {REPORT_LORA_CONFIG, on_reject::mark, REPORT_LORA_CONFIG, "Update Device Timeout--", "Update Device RejectedXX",
                     "Update Device Accepted !!"},
    [REPORT_NETWORK_CONFIG] = {REPORT_NETWORK_STATUS, on_reject::nothing, REPORT_COUNT, "Update Interface Timeout--",
                        "Update Interface RejectedXX", "Update Interface Accepted !!"},
    [REPORT_MULTIWAN_CONFIG] = {REPORT_NETWORK_STATUS, on_reject::nothing, REPORT_COUNT, "Update multiwan Timeout--",
                         "Update multiwan RejectedXX", "Update multiwan Accepted !!"},
    [REPORT_SYSTEM_CONFIG] = {REPORT_NETWORK_STATUS, on_reject::nothing, REPORT_COUNT, "Update System Timeout--",
                       "Update System RejectedXX", "Update System Accepted !!"},
    [REPORT_NETWORK_STATUS] = {REPORT_NETWORK_STATUS, on_reject::mark, REPORT_NETWORK_STATUS,
                               "Update Interface Status Timeout--", "Update Interface Status RejectedXX",
                               "Update Interface Status Accepted !!"},
    [REPORT_SYSTEM_STATUS] = {REPORT_SYSTEM_STATUS, on_reject::mark, REPORT_SYSTEM_STATUS, "System Status Timeout--",
                              "System Interface Status RejectedXX", "System Interface Status Accepted !!"},
    [REPORT_STATISTICS] = {REPORT_STATISTICS, on_reject::stop, REPORT_COUNT, "Update Statistic Timeout--",
                           "Update Statistic RejectedXX", "Update Statistic Accepted !!"},
    [REPORT_OTA_STATE] = {REPORT_SYSTEM_STATUS, on_reject::mark, REPORT_SYSTEM_STATUS, "ota state update Timeout--",
                          "ota state update RejectedXX", "ota state update Accepted !!"},
};

// Sends one report; clears its flag when it was published.
bool sendReport(mqtt_client *client, report_id id) {
  // A non-zero result leaves the flag set, so a later pass retries.
  if (report_functions[id](client) != 0) return false;
  report_clear(id);
  return true;
}

void blockProcessSignals() {
  // Quit signals belong to the supervisor, which logs and acts on them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&set, sig);
  // pthread_sigmask affects only this thread (and threads it creates), leaving these signals to
  // other threads.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct connection {
  device_credentials credentials;
  // True once shadow_init succeeded; it decides whether disconnect and free run at exit.
  bool initialised = false;
};

// Start-up: 0 when the loop may run.
int startUp(connection &conn) {
  g_worker.registered = dev_get_korvo_registered();
  g_worker.mode = device_credentials_load(&conn.credentials);
  // field_key_present becomes true only when the key file was read; otherwise it keeps its reset
  // value.
  if (aes_key_file_read(g_worker.field_key, sizeof g_worker.field_key, g_worker.field_iv,
                        sizeof g_worker.field_iv) == 0)
    g_worker.field_key_present = true;
  timer_list_init();
  agent_modules_join();
  livelog_restore();
  event_queues_init();
  if (dying_gasp_lock_create() != 0) agent_log(LOG_ERR, "Unable to create the dying-gasp lock file");
  ota_result_check();
  rollback_timers_restore();
  // A local MQTT failure ends start-up before shadow_init, so initialised stays false.
  if (local_mqtt_start() != 0) return -1;

  agent_log(LOG_INFO, "Shadow Init");
  shadow_init_params ip{};
  ip.host = g_settings.host;
  ip.port = uint16_t(g_settings.port);
  ip.root_ca = conn.credentials.root_ca.c_str();
  // Each length counts the terminating NUL, hence the +1.
  ip.root_ca_len = conn.credentials.root_ca.size() + 1;
  ip.device_cert = conn.credentials.cert.c_str();
  ip.device_cert_len = conn.credentials.cert.size() + 1;
  ip.private_key = conn.credentials.key.c_str();
  ip.private_key_len = conn.credentials.key.size() + 1;
  ip.auto_reconnect = true;
  ip.disconnect_handler = nullptr;
  ip.reconnected_handler = shadow_reconnected_handler;
  int rc = shadow_init(&g_client, &ip);
  if (rc != CLOUD_SUCCESS) {
    agent_log(LOG_ERR, "Shadow Init Error");
    return rc;
  }
  // Set straight after shadow_init, so a later connect failure still frees the client at exit.
  conn.initialised = true;
  shadow_connect_params cp{};
  cp.thing_name = g_settings.thing_name;
  cp.client_id = g_settings.thing_name;
  cp.client_id_len = uint16_t(strlen(g_settings.thing_name));
  rc = shadow_connect(&g_client, &cp);
  if (rc != CLOUD_SUCCESS) {
    agent_log(LOG_ERR, "Shadow Connection Error");
    // The pause applies only in bootstrap mode; in normal mode the error returns at once.
    if (g_worker.mode == MODE_BOOTSTRAP) agent_sleep_ms(kStartFailurePauseMs);
    return rc;
  }
  agent_log(LOG_INFO, "Shadow Connect Success");
  // The client is bound before any report function may publish through it.
  agent_client_bind(&g_client);
  rc = shadow_set_autoreconnect(&g_client, true);
  if (rc != CLOUD_SUCCESS) {
    agent_log(LOG_ERR, "Unable to set Auto Reconnect to true - %d", rc);
    return rc;
  }
  // Bootstrap registers only the cert delta and arms the bootstrap timer; its callback requests a
  // stop, ending the loop after the window.
  if (g_worker.mode == MODE_BOOTSTRAP) {
    agent_log(LOG_INFO, "Bootstrap mode");
    if (register_cert_delta() != 0) {
      agent_sleep_ms(kStartFailurePauseMs);
      return -1;
    }
    timer_setup(&g_bootstrap_timer, bootstrap_timer_cb, nullptr, "bootstrap timer");
    timer_start(&g_bootstrap_timer, kBootstrapWindowMs);
    return 0;
  }
  // Short-circuit: after the first failing registration the later ones are skipped.
  if (register_registered_delta() != 0 || register_action_delta() != 0 || register_config_deltas() != 0) return -1;
  return 0;
}

int runLoop() {
  int rc = CLOUD_SUCCESS;
  // The loop also keeps running while the client reconnects; any other code ends it.
  while (rc == CLOUD_SUCCESS || rc == CLOUD_RECONNECTED || rc == CLOUD_RECONNECT_IN_PROGRESS) {
    if (g_worker.stop || g_quit) {
      agent_log(LOG_ERR, "Quit");
      break;
    }
    // timer_process's return is passed as the yield timeout.
    int64_t timeout = timer_process();
    rc = shadow_yield(&g_client, uint32_t(timeout));
    // No scheduler pass runs while a reconnect is in progress.
    if (rc == CLOUD_SUCCESS || rc == CLOUD_RECONNECTED) scheduler_pass(&g_client, rc);
  }
  // A quit breaks out with rc still CLOUD_SUCCESS, so no error is logged.
  if (rc != CLOUD_SUCCESS) agent_log(LOG_ERR, "An error occurred in the loop %d", rc);
  return rc;
}

}  // namespace

void report_mark(report_id id) { g_flags[id].store(1); }
void report_clear(report_id id) { g_flags[id].store(0); }
bool report_is_marked(report_id id) { return g_flags[id].load() != 0; }

mqtt_client *agent_client() { return &g_client; }

void worker_reset_flags() {
  g_worker.stop = false;
  g_worker.field_key_present = false;
  g_worker.encrypt_classic = 0;
  g_worker.encrypt_gateway_config = 0;
  g_worker.registered = 0;
  g_worker.basic_info_accepted = 0;
  // A fresh worker reports basic info, devconfig basic and network status first; the rest wait to
  // be marked.
  for (report_id id : {REPORT_BASIC_INFO, REPORT_DEVCONFIG_BASIC, REPORT_NETWORK_STATUS}) report_mark(id);
  for (report_id id : {REPORT_LORA_CONFIG, REPORT_NETWORK_CONFIG, REPORT_MULTIWAN_CONFIG, REPORT_SYSTEM_CONFIG, REPORT_OTA_STATE, REPORT_STATISTICS})
    report_clear(id);
}

void worker_request_stop() { g_worker.stop = true; }

int scheduler_pass(mqtt_client *client, int yield_result) {
  // Bootstrap mode never sends reports.
  if (yield_result == CLOUD_RECONNECT_IN_PROGRESS || g_worker.mode == MODE_BOOTSTRAP) return -1;
  // Basic info first, then devconfig basic; each ends the pass.
  for (report_id id : {REPORT_BASIC_INFO, REPORT_DEVCONFIG_BASIC})
    if (report_is_marked(id)) return sendReport(client, id) ? id : -1;
  // Echoes, events and the remaining reports wait until the device is registered and the basic
  // info has been accepted (set by update_ack_callback).
  if (g_worker.registered != 1 || g_worker.basic_info_accepted != 1) return -1;
  const scheduler_turns &turns = g_scheduler_turns;
  // A published echo uses up the pass.
  if (turns.echo_send(client) == 0) return -1;
  // Events are sent only when some are pending; a send returning 0 ends the pass.
  if (turns.events_pending() && turns.events_send() == 0) return -1;
  // The lowest marked id wins: with LORA_CONFIG and STATISTICS both marked, LORA_CONFIG goes this
  // pass and STATISTICS the next. A failed send moves on to the next marked report within the same
  // pass.
  for (int i = REPORT_LORA_CONFIG; i < REPORT_COUNT; ++i) {
    auto id = report_id(i);
    if (!report_is_marked(id)) continue;
    if (sendReport(client, id)) return id;
  }
  return -1;
}

uint8_t report_ack_timeout_sec() {
  double s = agent_scaled_sec(kReportAckTimeoutSec);
  // Below 1 becomes 1, and larger values truncate: 0.4 gives 1, 10.0 gives 10, 2.7 gives 2.
  return s < 1.0 ? 1 : uint8_t(s);
}

// const_cast is needed only because the context is void*; the callback reads it back as const.
void *report_ack_context(report_id id) { return const_cast<ack_rule *>(&kAckRules[id]); }

int report_publish(mqtt_client *client, shadow_index index, report_id id, const char *document) {
  int rc = shadow_update(client, g_settings.thing_name, index, document, update_ack_callback, report_ack_context(id),
                         report_ack_timeout_sec(), true);
  // Negative codes pass through, while other non-success codes become -1.
  return rc == CLOUD_SUCCESS ? 0 : (rc < 0 ? rc : -1);
}

void update_ack_callback(const char *, shadow_action_type, shadow_ack_status status, const char *, void *context) {
  shadow_ack_time_touch();
  const auto *rule = static_cast<const ack_rule *>(context);
  // The pointer difference gives the report index, valid as long as the context came from
  // report_ack_context.
  auto id = report_id(rule - kAckRules);
  switch (status) {
  case SHADOW_ACK_TIMEOUT:
    agent_log(LOG_INFO, "%s", rule->timed_out_text);
    // A timeout raises the timeout count, and an accepted ack resets it.
    shadow_ack_timeout_inc();
    report_mark(rule->timeout_mark);
    break;
  case SHADOW_ACK_REJECTED:
    agent_log(LOG_INFO, "%s", rule->rejected_text);
    if (rule->rejected == on_reject::mark) report_mark(rule->reject_mark);
    if (rule->rejected == on_reject::stop) worker_request_stop();
    break;
  case SHADOW_ACK_ACCEPTED:
    agent_log(LOG_INFO, "%s", rule->accepted_text);
    shadow_ack_timeout_reset();
    // Accepting basic info unlocks the scheduler's later turns.
    if (id == REPORT_BASIC_INFO) g_worker.basic_info_accepted = 1;
    break;
  }
}

void shadow_reconnected_handler(mqtt_client *, void *) {
  agent_log(LOG_INFO,
            "AWS-IoT client Reconnected Success, report the configuration & basic information to shadow again!");
  // After a reconnect, basic info, LoRa config and system config are reported again.
  for (report_id id : {REPORT_BASIC_INFO, REPORT_LORA_CONFIG, REPORT_SYSTEM_CONFIG}) report_mark(id);
  // Interface config is not re-marked while a local update or rollback event for it is still
  // pending; the multiwan check below works the same way.
  if (!event_type_pending(EV_INTERFACE_LOCAL_UPDATE) && !event_type_pending(EV_INTERFACE_ROLLBACK))
    report_mark(REPORT_NETWORK_CONFIG);
  if (!event_type_pending(EV_MULTIWAN_LOCAL_UPDATE) && !event_type_pending(EV_MULTIWAN_ROLLBACK))
    report_mark(REPORT_MULTIWAN_CONFIG);
}

int register_config_deltas() {
  // With no field key or an unregistered device, nothing is registered and 0 is returned, so
  // start-up still succeeds.
  if (!g_worker.field_key_present || g_worker.registered != 1) return 0;
  if (register_classic_deltas() != 0 || register_gateway_config_deltas() != 0 ||
      register_encrypt_classic_delta() != 0 || register_encrypt_gateway_config_delta() != 0)
    return -1;
  // Timers and log sharing start only after all four registrations succeeded.
  statistics_timer_start();
  system_status_timer_start();
  log_sharing_start();
  report_mark(REPORT_DEVCONFIG_BASIC);
  report_mark(REPORT_BASIC_INFO);
  return 0;
}

void statistics_timer_cb(void *) {
  report_mark(REPORT_STATISTICS);
  report_mark(REPORT_NETWORK_STATUS);
  // The period comes from settings in seconds: 300 gives 300000 ms, and the int64_t cast keeps the
  // product from overflowing int.
  timer_start(&g_statistics_timer, int64_t(g_settings.stats_period_s) * 1000);
}

void statistics_timer_start() {
  timer_setup(&g_statistics_timer, statistics_timer_cb, nullptr, "UpdateStatisticTimer");
  timer_start(&g_statistics_timer, kStatisticsFirstMs);
}

void system_status_timer_cb(void *) {
  report_mark(REPORT_SYSTEM_STATUS);
  timer_start(&g_system_status_timer, kSystemStatusPeriodMs);
}

void system_status_timer_start() {
  timer_setup(&g_system_status_timer, system_status_timer_cb, nullptr, "system_status_update_timer");
  // Marked immediately, so the first system status doesn't wait the full 10 minutes.
  report_mark(REPORT_SYSTEM_STATUS);
  timer_start(&g_system_status_timer, kSystemStatusPeriodMs);
}

void bootstrap_timer_cb(void *) { worker_request_stop(); }

void *agent_worker_thread(void *arg) {
  auto *record = static_cast<worker_record *>(arg);
  // The thread is detached, so the supervisor learns of its end only through record->running.
  pthread_detach(pthread_self());
  blockProcessSignals();
  static connection conn;
  // The static connection is reset on each run, so a previous worker's credentials and initialised
  // flag don't carry over.
  conn = connection{};
  if (startUp(conn) == 0) runLoop();

  agent_log(LOG_INFO, "Disconnecting");
  if (conn.initialised) {
    if (int rc = shadow_disconnect(&g_client); rc != CLOUD_SUCCESS) agent_log(LOG_ERR, "Disconnect error %d", rc);
  }
  local_mqtt_stop();
  dying_gasp_lock_remove();
  agent_log(LOG_INFO, "Stopping Korvo Agent...\n");
  // The client record is released before the flag clears: the next worker
  // initialises the same record.
  agent_client_bind(nullptr);
  // The client is freed only after it was unbound.
  if (conn.initialised) shadow_free(&g_client);
  conn.initialised = false;
  pthread_mutex_lock(&record->mutex);
  record->running = false;
  pthread_mutex_unlock(&record->mutex);
  return nullptr;
}
