/*
 * Builds the tables through which the agent's modules reach one another and installs them: report
 * links, worker seams for timers and events, local status hooks and action hooks, all backed by
 * g_worker and g_settings. agent_modules_join runs the module inits once per process, installs
 * every table again on each call, and ends with applyFieldKey so the shadow and the gateway API
 * use the current field key. agent_client_bind then gives the links an MQTT client and the thing
 * name, or clears both with null.
 */
#include "agent_join.h"

#include "agent.h"
#include "agent_log.h"
#include "agent_time.h"
#include "agent_timer.h"
#include "gwapi.h"
#include "hooks.h"
#include "nsclient.h"
#include "shadow_schema.h"
#include "worker.h"
#include "worker_seams.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <syslog.h>
#include <utility>

namespace {

// Each report's acknowledgement goes to the worker's callback with that
// report's rule.
template <int Id>
void reportAck(const char *thing, shadow_action_type action, shadow_ack_status status, const char *doc, void *) {
  // The report id is a template parameter, so each report gets its own plain function; the
  // callback's context argument goes unused.
  update_ack_callback(thing, action, status, doc, report_ack_context(report_id(Id)));
}
// The fold assigns reportAck<0> through reportAck<REPORT_COUNT - 1>, one to each report slot.
template <int... Ids>
void fillReportAcks(agent_links &links, std::integer_sequence<int, Ids...>) {
  ((links.report_ack[Ids] = reportAck<Ids>), ...);
}

// The delayed marks run on the worker thread (event acknowledgements).
agent_timer g_mark_timers[REPORT_COUNT];
// The report id travels in the timer's argument as an integer, not as a pointer.
void markLaterExpired(void *arg) { report_mark(report_id(reinterpret_cast<intptr_t>(arg))); }
void markLater(report_id report, unsigned ms, const char *name) {
  // Out-of-range ids are ignored; each report reuses its single timer.
  if (report < 0 || report >= REPORT_COUNT) return;
  timer_setup(&g_mark_timers[report], markLaterExpired, reinterpret_cast<void *>(intptr_t(report)), name);
  timer_start(&g_mark_timers[report], ms);
}

// Copies at most size - 1 characters plus a NUL and returns the copied length: size 8 and
// "abcdefghij" give "abcdefg" and 7. A missing text or a size of 0 or less returns 0 and leaves
// buf untouched.
int keptText(kept_text_id which, char *buf, int size) {
  // Watchdog and GPS have their own texts; every other id reads the SD health text.
  local_text text = which == KEPT_WATCHDOG ? LOCAL_TEXT_WDT : which == KEPT_GPS ? LOCAL_TEXT_GPS : LOCAL_TEXT_SD_HEALTH;
  char *kept = local_kept_text(text);
  if (!kept || size <= 0) {
    std::free(kept);
    return 0;
  }
  int n = int(strnlen(kept, size_t(size) - 1));
  std::memcpy(buf, kept, size_t(n));
  buf[n] = '\0';
  std::free(kept);
  return n;
}

agent_links joinedLinks() {
  agent_links links{};
  agent_links_library_defaults(&links);
  links.shadow_publish = agent_shadow_publish;
  fillReportAcks(links, std::make_integer_sequence<int, REPORT_COUNT>{});
  links.mark_report = report_mark;
  links.mark_report_later = markLater;
  links.registered = [] { return g_worker.registered.load(); };
  links.company = [] { return static_cast<const char *>(g_settings.company); };
  // The body length is taken from strlen, so the body must be NUL-terminated.
  links.gateway_api_request_async = [](const char *body) { return http_gateway_api_request_async(body, strlen(body)); };
  links.log_sharing_start = [] { log_sharing_start(); };
  links.battery_status = battery_status_parse;
  links.kept_text = keptText;
  links.ota_state_name = ota_state_name;
  links.lora_config = dev_get_lora_config_json;
  // The restart flag is passed through, and the result is always 0.
  links.lora_config_set = [](const char *text, int restart) {
    dev_set_lora_config_json(text, restart);
    return 0;
  };
  return links;
}

// The modules' one-shot timers are agent timers; they scale their own
// delays already, so the seam undoes the agent timer's scaling.
void *seamTimerCreate(void (*callback)(void *), void *argument, const char *name) {
  // The caller owns the heap timer, and seamTimerDestroy frees it after stopping it.
  auto *timer = new agent_timer{};
  timer_setup(timer, callback, argument, name);
  return timer;
}
void seamTimerStart(void *timer, long ms) {
  // With a scale of 4, a 250 ms request reaches timer_start as 1000.
  timer_start(static_cast<agent_timer *>(timer), int64_t(ms) * agent_time_scale());
}
void seamTimerStop(void *timer) { timer_stop(static_cast<agent_timer *>(timer)); }
void seamTimerDestroy(void *timer) {
  timer_stop(static_cast<agent_timer *>(timer));
  delete static_cast<agent_timer *>(timer);
}

void seamEventRaise(int type, int category, const char *data, int retries) {
  event_create(type, category, data, retries, nullptr, nullptr);
}

std::string pktFwdLogread() {
  static constexpr char kRequest[] = "logread";
  // The reply buffer is 64 KiB; a zero or negative result empties it, and a larger n is clamped to
  // the buffer.
  std::string reply(64 * 1024, '\0');
  int n = pkt_fwd_api_request(kRequest, sizeof kRequest - 1, reply.data(), reply.size());
  reply.resize(n > 0 ? std::min(size_t(n), reply.size()) : 0);
  return reply;
}

std::string deviceLiveFrame(const char *eui) {
  // The returned heap text is freed here; null becomes "".
  char *data = device_live_frame_request(eui);
  std::string out = data ? data : "";
  std::free(data);
  return out;
}

bool fieldEncrypt(const char *data, size_t length, std::string *out) {
  if (!g_worker.field_key_present) return false;
  // The buffer is twice the input plus 64 bytes, and a result of 0 or less means failure.
  std::string buf(length * 2 + 64, '\0');
  // The cipher gives the length of its text, 0 on failure.
  int n = aes256_cfb_encrypt_b64(reinterpret_cast<const uint8_t *>(data), length, buf.data(), buf.size(),
                                 g_worker.field_key, g_worker.field_iv);
  if (n <= 0) return false;
  buf.resize(size_t(n));
  *out = std::move(buf);
  return true;
}

worker_seams joinedSeams() {
  worker_seams seams;
  seams.time_divisor = unsigned(agent_time_scale());
  seams.event_raise = seamEventRaise;
  seams.mark_ota_state_report = [] { report_mark(REPORT_OTA_STATE); };
  seams.mark_network_config_report = [] { report_mark(REPORT_NETWORK_CONFIG); };
  seams.mark_multiwan_config_report = [] { report_mark(REPORT_MULTIWAN_CONFIG); };
  seams.timer_create = seamTimerCreate;
  seams.timer_start = seamTimerStart;
  seams.timer_stop = seamTimerStop;
  seams.timer_destroy = seamTimerDestroy;
  seams.pkt_fwd_logread = pktFwdLogread;
  seams.device_live_frame = deviceLiveFrame;
  seams.field_encrypt_b64 = fieldEncrypt;
  return seams;
}

// Local status passes plain callbacks; the event queue calls back with the
// node. Only the power-off report has callbacks there.
void powerOffAccepted(event_node *) { power_off_report_success(); }
void powerOffFailed(event_node *) { power_off_report_error(); }
void localEventRaise(int type, int category, int retries, const char *data, void (*on_success)(void),
                     void (*on_error)(void)) {
  // Only the power-off report callbacks have node-taking counterparts; any other callback is
  // dropped with a warning, and the event is still created.
  event_callback ok = on_success == power_off_report_success ? powerOffAccepted : nullptr;
  event_callback failed = on_error == power_off_report_error ? powerOffFailed : nullptr;
  if ((on_success && !ok) || (on_error && !failed))
    agent_log(LOG_WARNING, "event %d: a report callback without a counterpart is dropped", type);
  event_create(type, category, data, retries, ok, failed);
}

// The field key as the key file holds it: 32 and 16 characters.
std::string fieldToken() {
  // The stored key and iv are fixed-length byte arrays, read with explicit lengths rather than up
  // to a NUL.
  return std::string(reinterpret_cast<const char *>(g_worker.field_key), kFieldKeyLen) +
         std::string(reinterpret_cast<const char *>(g_worker.field_iv), kFieldIvLen);
}

void fieldKeyGet(char key[FIELD_KEY_LEN + 1], char iv[FIELD_IV_LEN + 1]) {
  // Without a key both strings are empty, so key_action_handle treats any key or iv of the right
  // length as new.
  key[0] = iv[0] = '\0';
  if (!g_worker.field_key_present) return;
  std::memcpy(key, g_worker.field_key, FIELD_KEY_LEN);
  key[FIELD_KEY_LEN] = '\0';
  std::memcpy(iv, g_worker.field_iv, FIELD_IV_LEN);
  iv[FIELD_IV_LEN] = '\0';
}

void applyFieldKey() {
  // Without a key, both the shadow's key and the gateway API token are cleared.
  if (g_worker.field_key_present) shadow_field_key_set(g_worker.field_key, g_worker.field_iv);
  else shadow_field_key_clear();
  gwapi_settings s = gwapi_settings_get();
  s.token = g_worker.field_key_present ? fieldToken() : std::string();
  gwapi_configure(s);
}

int fieldKeyStore(const char *key, const char *iv) {
  // The key file is written first; if that fails, nothing in memory changes and -1 is returned.
  if (aes_key_file_write(reinterpret_cast<const uint8_t *>(key), kFieldKeyLen, reinterpret_cast<const uint8_t *>(iv),
                         kFieldIvLen) != 0)
    return -1;
  std::memcpy(g_worker.field_key, key, kFieldKeyLen);
  std::memcpy(g_worker.field_iv, iv, kFieldIvLen);
  g_worker.field_key_present = true;
  applyFieldKey();
  return 0;
}

// strdup gives heap text the caller frees, matching the action hooks' contract; an empty optional
// gives null.
char *heapCopy(const std::optional<std::string> &text) { return text ? strdup(text->c_str()) : nullptr; }

action_hooks joinedActionHooks() {
  action_hooks h{};
  h.registered = [] { return g_worker.registered.load(); };
  h.ota_allowed = [] { return g_settings.ota_allowed.load() ? 1 : 0; };
  h.company = [] { return static_cast<const char *>(g_settings.company); };
  h.field_key_get = fieldKeyGet;
  h.field_key_store = fieldKeyStore;
  h.mark_basic_info = [] { report_mark(REPORT_BASIC_INFO); };
  h.register_config_deltas = register_config_deltas;
  h.worker_stop = worker_request_stop;
  h.shadow_ext_delta = [](const char *data_json) {
    // Invalid JSON is ignored, and the parsed tree is freed after the callback.
    cJSON *data = cJSON_Parse(data_json);
    if (data) shadow_ext_delta_callback(data);
    cJSON_Delete(data);
  };
  h.ota_handle = ota_handle;
  h.gateway_live_frame_start = gateway_live_frame_start;
  // Wraps the void stop function in the int result the hook type requires.
  h.gateway_live_frame_stop = [] {
    gateway_live_frame_stop();
    return 0;
  };
  h.gateway_live_frame_extend = gateway_live_frame_extend;
  h.end_device_timer_create = end_device_timer_create;
  h.end_device_timer_stop = end_device_timer_stop;
  h.end_device_timer_extend = end_device_timer_extend;
  h.ns_remove_all_applications = [] { lora_network_server_clear_app_device(); };
  h.ns_remove_all_gateways = [] { lora_network_server_clear_gateway(); };
  h.network_server_reset = dev_network_server_reset;
  h.network_server_request = network_server_request;
  h.api_cmd_upload = api_cmd_upload_start;
  h.http_get_text = [](const char *url) { return heapCopy(http_get_text(url)); };
  h.http_put_upload = [](const char *url, const char *text) {
    return http_put_upload(url, text, strlen(text), http_budget::upload);
  };
  return h;
}

}  // namespace

void agent_modules_join() {
  static std::once_flag process_once;
  // call_once keeps repeated joins from running the module inits again.
  std::call_once(process_once, [] {
    uploads_init();
    livelog_init();
    rollback_init();
  });
  agent_links links = joinedLinks();
  agent_links_set(&links);
  worker_seams_set(joinedSeams());
  local_status_hooks local{};
  local.event_raise = localEventRaise;
  local.mark_system_status = [] { report_mark(REPORT_SYSTEM_STATUS); };
  local.mark_network_status = [] { report_mark(REPORT_NETWORK_STATUS); };
  local.interface_local_update_raise = interface_local_update_raise;
  local.multiwan_local_update_raise = multiwan_local_update_raise;
  local_status_init(&local, nullptr);
  action_hooks actions = joinedActionHooks();
  // actions_init copies the hooks and the thing name, so these locals may go out of scope.
  actions_init(&actions, g_settings.thing_name);
  gwapi_settings api;
  api.api_url = g_settings.api_url;
  api.serial = g_identity.serial;
  gwapi_init(api);
  // Comes after gwapi_init because applyFieldKey reads the gateway API settings and configures
  // them again with the token.
  applyFieldKey();
}

void agent_client_bind(mqtt_client *client) {
  // A null client also passes a null thing name.
  agent_links_bind_client(client, client ? g_settings.thing_name : nullptr, report_ack_timeout_sec());
}
