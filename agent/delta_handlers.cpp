// The delta handlers of the worker's own state (registered, both encryption
// flags), the two reset stamps, the agent's own settings (firmware-update
// bypass, endpoints, remote reboot), and the LoRa, system, network and
// multi-WAN configuration. They run on the worker thread inside the client's
// yield.
#include "hooks.h"

#include "rollback.h"

#include "agent.h"
#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"
#include "nsclient.h"
#include "runner.h"
#include "shadow_schema.h"
#include "worker.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <syslog.h>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A null text yields an empty pointer without a parse, and every parsed tree is deleted when its
// pointer leaves scope.
json_ptr parse(const char *text) { return json_ptr(text ? cJSON_Parse(text) : nullptr, cJSON_Delete); }

// Yields null when the document, its state or the member is missing, because cJSON's lookup
// returns null for a null object.
const cJSON *stateMember(const cJSON *doc, const char *key) {
  return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "state"), key);
}

// A time stamp of the cloud: a whole number of seconds within 32 bits.
// Anything else is refused with a log line, and the caller changes nothing.
bool stampValue(const cJSON *stamp, const char *name, uint32_t *out) {
  if (devconf::jsonWhole(stamp, out)) return true;
  agent_log(LOG_ERR, "%s is not a whole number of seconds within range; ignored", name);
  return false;
}

// Reads the first four bytes of the stored value in host byte order; a missing or shorter value
// yields 0, which the encryption handlers treat as off.
int32_t storedInt32(const shadow_key_value *item) {
  int32_t v = 0;
  if (item && item->data && item->data_len >= sizeof v) std::memcpy(&v, item->data, sizeof v);
  return v;
}

using text_ptr = std::unique_ptr<char, decltype(&std::free)>;

// A network or multi-WAN change: applied under the rollback timer, only
// when newer than the local change.
struct guarded_change {
  // member is the delta object that is applied; stamp_member names the cloud time stamp that is
  // compared with local_stamp.
  const char *member, *stamp_member;
  char *(*current)();
  uint32_t (*local_stamp)();
  int (*set_local_stamp)(uint32_t);
  // Whether secret fields in state are deciphered before the change is read; kInterface sets it
  // and kMultiwan does not.
  bool decrypt;
  bool (*armed)();
  int (*arm)(int seconds);
  void (*apply)(const char *text);
  // update_text, unrecognized_text and running_text each take one %s; the others are printed as
  // they are.
  const char *update_text, *no_stamp_text, *same_text, *passed_text, *unrecognized_text, *running_text;
};

const guarded_change kInterface = {
    .member = "interface",
    .stamp_member = "lastNetworkUpdate",
    .current = dev_get_network_config,
    .local_stamp = dev_get_last_interface_timestamp,
    .set_local_stamp = dev_set_last_interface_timestamp,
    .decrypt = true,
    .armed = network_rollback_timer_armed,
    .arm = [](int s) { return network_rollback_arm(s); },
    .apply = dev_set_network_config_json,
    .update_text = "Interface Configure Update - %s",
    .no_stamp_text = "No timestamp in cloud interface config",
    .same_text = "Interface config in cloud is same as local, don't update",
    .passed_text = "Passed interface timestamp check",
    .unrecognized_text = "%s: Unrecognized delta update",
    .running_text = "%s : Network rollback Timer is running. Ignore new update",
};

const guarded_change kMultiwan = {
    .member = "multiwan",
    .stamp_member = "lastMultiwanUpdate",
    .current = dev_get_multiwan_config,
    .local_stamp = dev_get_last_multiwan_timestamp,
    .set_local_stamp = dev_set_last_multiwan_timestamp,
    .decrypt = false,
    .armed = multiwan_rollback_timer_armed,
    .arm = [](int s) { return multiwan_rollback_arm(s); },
    .apply = dev_set_multiwan_config_json,
    .update_text = "MultiWAN Configure Update - %s",
    .no_stamp_text = "No timestamp in cloud multiwan config",
    .same_text = "Multiwan config in cloud is same as local, don't update",
    .passed_text = "Passed multiwan timestamp check",
    .unrecognized_text = "%s : Unrecognized delta update",
    .running_text = "%s : Multiwan rollback timer is running. Ignore new update",
};

// The order is: read the current config, log the state and optionally decipher it, require a stamp
// newer than the local one, require a recognized object member, refuse while the rollback timer is
// armed, arm it, merge, apply, then record the cloud stamp. Any refusal leaves both the config and
// the stamp unchanged.
void applyGuarded(const guarded_change &c, const char *caller, const char *document) {
  text_ptr current_text(c.current(), std::free);
  json_ptr current = parse(current_text.get());
  if (!current) {
    agent_log(LOG_ERR, "read config error");
    return;
  }
  uint32_t local = c.local_stamp();
  json_ptr doc = parse(document);
  cJSON *state = cJSON_GetObjectItemCaseSensitive(doc.get(), "state");
  {
    text_ptr state_text(state ? devconf::jsonPrint(state) : nullptr, std::free);
    // Logged before deciphering, so the log line shows secret fields as the cloud sent them.
    agent_log(LOG_INFO, c.update_text, state_text ? state_text.get() : "");
  }
  if (c.decrypt && state)
    shadow_encrypt_fields_json(state, FIELD_DECRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT);
  const cJSON *stamp = cJSON_GetObjectItemCaseSensitive(state, c.stamp_member);
  if (!cJSON_IsNumber(stamp)) {
    agent_log(LOG_ERR, "%s", c.no_stamp_text);
    return;
  }
  uint32_t cloud = 0;
  if (!stampValue(stamp, c.stamp_member, &cloud)) return;
  // Equal or older stamps are refused: cloud 500 against local 500 changes nothing, while a local
  // stamp of 0 lets any positive cloud stamp through.
  if (cloud <= local) {
    agent_log(LOG_INFO, "%s", c.same_text);
    return;
  }
  agent_log(LOG_INFO, "%s", c.passed_text);
  const cJSON *change = cJSON_GetObjectItemCaseSensitive(state, c.member);
  if (!cJSON_IsObject(change) || !shadow_delta_is_recognized(change, c.member)) {
    agent_log(LOG_ERR, c.unrecognized_text, caller);
    return;
  }
  if (c.armed()) {
    agent_log(LOG_WARNING, c.running_text, caller);
    return;
  }
  // The backup must be there before anything changes; the deadline is
  // stored with it.
  if (c.arm(kRollbackSeconds) != 0) return;
  // Merging into the current config keeps every setting that the delta does not name.
  shadow_schema_merge(change, current.get());
  text_ptr merged(devconf::jsonPrint(current.get()), std::free);
  agent_log(LOG_INFO, "%s set %s config - %s", caller, c.member, merged ? merged.get() : "");
  if (merged) c.apply(merged.get());
  // With the cloud stamp recorded, a repeated delta carrying the same stamp stops at the
  // comparison above.
  c.set_local_stamp(cloud);
}

// Yields an empty pointer when the settings cannot be read or parsed.
json_ptr korvoSettings() {
  text_ptr text(dev_get_korvo_config(), std::free);
  return parse(text.get());
}

// The cloud's firmware-update bypass, unless the gateway's own setting is
// at least as recent and says otherwise: then the cloud is told.
void bypass_ota_apply(bool flag, double timestamp) {
  json_ptr stored = korvoSettings();
  const cJSON *stamp = cJSON_GetObjectItemCaseSensitive(stored.get(), "timestamp");
  const cJSON *bypass = cJSON_GetObjectItemCaseSensitive(stored.get(), "bypassOTA");
  // The local setting wins only when its stamp is at least as new and its flag differs; then an
  // event carrying the local value goes out and nothing is stored. Local stamp 200 with true
  // against cloud stamp 150 with false keeps true.
  if (cJSON_IsNumber(stamp) && stamp->valuedouble >= timestamp && cJSON_IsBool(bypass) &&
      bool(cJSON_IsTrue(bypass)) != flag) {
    event_create(EV_BYPASS_OTA_UPDATE, EVENT_CAT_KORVO, cJSON_IsTrue(bypass) ? "true" : "false", 0, nullptr,
                 nullptr);
    return;
  }
  json_ptr update(cJSON_CreateObject(), cJSON_Delete);
  if (!update) return;
  // The cloud's stamp is stored with the flag, so the next cloud delta is compared against it.
  cJSON_AddNumberToObject(update.get(), "timestamp", timestamp);
  cJSON_AddBoolToObject(update.get(), "bypassOTA", flag);
  text_ptr text(devconf::jsonPrint(update.get()), std::free);
  if (!text) return;
  dev_set_korvo_config(text.get());
  // ota_allowed is the inverse of the bypass flag.
  g_settings.ota_allowed = !flag;
  report_mark(REPORT_LORA_CONFIG);
}

void storeRebootNumber(int n) {
  json_ptr update(cJSON_CreateObject(), cJSON_Delete);
  if (!update) return;
  cJSON_AddNumberToObject(update.get(), "reboot", n);
  text_ptr text(devconf::jsonPrint(update.get()), std::free);
  if (text) dev_set_korvo_config(text.get());
}

// The cloud keeps its last reboot number in the delta: a number already
// seen is an old command, not a new one. Numbers are compared as UCI keeps
// them (int), so one that does not fit cannot reboot the gateway at every
// delta.
void remote_reboot_apply(int n) {
  text_ptr text(dev_get_korvo_config(), std::free);
  if (!text) {
    agent_log(LOG_ERR, "Read korvo config error");
    return;
  }
  json_ptr stored = parse(text.get());
  if (!stored) {
    agent_log(LOG_ERR, "Parse korvo config error");
    return;
  }
  // Without a stored number, nothing is stored and no reboot happens.
  const cJSON *last = cJSON_GetObjectItemCaseSensitive(stored.get(), "reboot");
  if (!cJSON_IsNumber(last)) return;
  // The new number is stored before the comparison and the reboot, so the same delta after the
  // restart is seen as old.
  storeRebootNumber(n);
  if (last->valueint == n) {
    agent_log(LOG_INFO, "Remote reboot command out of date, Ignore");
    return;
  }
  agent_log(LOG_INFO, "Remote reboot");
  devconf::runCommand({"reboot"});
}

struct endpoint_member {
  const char *key;
  const char *log_text;  // nullptr: logged as "Setting new Korvo %s - %s"
  // Called with the new text; its result is not checked.
  int (*store)(const char *text);
};

// The order must match current[] in korvo_config_delta_callback: api, iotcore, ota, then log.
constexpr endpoint_member kEndpoints[] = {
    {"api_endpoint", "Setting new Korvo Api Endpoint - %s", dev_set_korvo_api_endpoint},
    {"iotcore_endpoint", "Setting new Korvo Core Endpoint - %s", dev_set_korvo_iotcore_endpoint},
    {"ota_endpoint", nullptr, dev_set_korvo_ota_endpoint},
    {"log_endpoint", nullptr, dev_set_korvo_log_endpoint},
};

// The version of the last LoRa delta handled: one document carries several
// keys, each key calls the handler.
std::atomic<double> g_lora_version{-1};
// Set only once a numeric version has been seen, so the starting value of -1 never causes a delta
// to be skipped.
std::atomic<bool> g_lora_version_known{false};

}  // namespace

AGENT_DELTA_HANDLER(lora_config_delta_callback) {
  (void)value, (void)value_len, (void)item;
  json_ptr doc = parse(document);
  const cJSON *version = cJSON_GetObjectItemCaseSensitive(doc.get(), "version");
  if (cJSON_IsNumber(version)) {
    // A document with the same version as the last one handled is skipped, so a delta touching
    // several keys is applied once. A document without a version is always handled and leaves the
    // recorded version unchanged.
    if (g_lora_version_known && g_lora_version == version->valuedouble) return;
    g_lora_version = version->valuedouble;
    g_lora_version_known = true;
  }
  agent_log(LOG_INFO, "%s lora config delta - %s", __func__, document ? document : "");
  text_ptr current_text(dev_get_lora_config_json(), std::free);
  json_ptr current = parse(current_text.get());
  if (!current) {
    agent_log(LOG_ERR, "read config error");
    return;
  }
  cJSON *state = cJSON_GetObjectItemCaseSensitive(doc.get(), "state");
  // Certificate hash fields are taken out first; removed records whether there were any.
  bool removed = state && shadow_hash_fields_remove(state, shadow_cert_field_names, CERT_FIELD_COUNT);
  if (state) shadow_encrypt_fields_json(state, FIELD_DECRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT);
  // A state left empty after the removal is refused, so a delta carrying only certificate hashes
  // ends here.
  if (!cJSON_IsObject(state) || !state->child || !shadow_delta_is_recognized(state, nullptr)) {
    agent_log(LOG_ERR, "%s: unrecognized delta - %s", __func__, document ? document : "");
    return;
  }
  shadow_schema_merge(state, current.get());
  text_ptr merged(devconf::jsonPrint(current.get()), std::free);
  if (!merged) return;
  // Certificate fields come whole later (shadow_ext_delta): the services
  // restart and the report goes out then.
  dev_set_lora_config_json(merged.get(), removed ? 0 : 1);
  if (!removed) report_mark(REPORT_LORA_CONFIG);
}

AGENT_DELTA_HANDLER(korvo_config_delta_callback) {
  (void)value, (void)value_len, (void)item;
  json_ptr doc = parse(document);
  const cJSON *korvo = stateMember(doc.get(), "korvo");
  if (!cJSON_IsObject(korvo)) return;
  // A bypassOTA member of any type is acted on, but only a JSON true counts as true.
  if (const cJSON *bypass = cJSON_GetObjectItemCaseSensitive(korvo, "bypassOTA")) {
    const cJSON *stamp = cJSON_GetObjectItemCaseSensitive(korvo, "timestamp");
    if (cJSON_IsNumber(stamp)) bypass_ota_apply(cJSON_IsTrue(bypass), stamp->valuedouble);
    else agent_log(LOG_ERR, "%s : No BypassOTA timestamp", __func__);
  }

  char iot[kAgentHostLen + 1] = "", api[kAgentApiLen + 1] = "", ota[kAgentHostLen + 1] = "",
       log[kAgentHostLen + 1] = "";
  dev_get_korvo_endpoints(iot, sizeof iot, api, sizeof api, ota, sizeof ota, log, sizeof log);
  // Filled in kEndpoints' order from the getter's separate buffers; the getter itself takes iot
  // first.
  const char *current[] = {api, iot, ota, log};
  bool changed = false;
  for (size_t i = 0; i < std::size(kEndpoints); ++i) {
    const endpoint_member &e = kEndpoints[i];
    const cJSON *wanted = cJSON_GetObjectItemCaseSensitive(korvo, e.key);
    // Only strings that differ from the stored endpoint are logged and stored.
    if (!cJSON_IsString(wanted) || std::strcmp(wanted->valuestring, current[i]) == 0) continue;
    if (e.log_text) agent_log(LOG_INFO, e.log_text, wanted->valuestring);
    else agent_log(LOG_INFO, "Setting new Korvo %s - %s", e.key, wanted->valuestring);
    e.store(wanted->valuestring);
    changed = true;
  }
  // The next worker connects with the new endpoints.
  if (changed) worker_request_stop();

  const cJSON *reboot = cJSON_GetObjectItemCaseSensitive(korvo, "reboot");
  // The reboot is handled after the endpoints, so any new endpoints are already stored if the
  // gateway restarts.
  if (cJSON_IsNumber(reboot)) remote_reboot_apply(reboot->valueint);
}

AGENT_DELTA_HANDLER(interface_config_delta_callback) {
  (void)value, (void)value_len, (void)item;
  applyGuarded(kInterface, __func__, document);
}

AGENT_DELTA_HANDLER(multiwan_config_delta_callback) {
  (void)value, (void)value_len, (void)item;
  applyGuarded(kMultiwan, __func__, document);
}

AGENT_DELTA_HANDLER(registered_delta_callback) {
  (void)value, (void)value_len, (void)item;
  json_ptr doc = parse(document);
  const cJSON *registered = stateMember(doc.get(), "registered");
  if (!cJSON_IsBool(registered)) return;
  if (cJSON_IsTrue(registered)) {
    dev_set_korvo_registered(1);
    g_worker.registered = 1;
    // When registering the config deltas fails, the worker is stopped so that the next one starts
    // over.
    if (register_config_deltas() != 0) worker_request_stop();
    report_mark(REPORT_BASIC_INFO);
    report_mark(REPORT_DEVCONFIG_BASIC);
  } else {
    // The worker keeps its copy until the next worker.
    dev_set_korvo_registered(0);
    report_mark(REPORT_BASIC_INFO);
  }
}

AGENT_DELTA_HANDLER(encrypt_classic_delta_callback) {
  (void)value, (void)value_len, (void)document;
  // The flag comes from the stored item, not from the document. Zero only updates the worker's
  // copy; any other value also marks the LoRa and basic-info reports.
  int32_t flag = storedInt32(item);
  g_worker.encrypt_classic = flag;
  if (flag == 0) return;
  agent_log(LOG_INFO, "%s: classic encryption enabled", __func__);
  report_mark(REPORT_LORA_CONFIG);
  report_mark(REPORT_BASIC_INFO);
}

AGENT_DELTA_HANDLER(encrypt_gateway_config_delta_callback) {
  (void)value, (void)value_len, (void)document;
  int32_t flag = storedInt32(item);
  g_worker.encrypt_gateway_config = flag;
  if (flag == 0) return;
  report_mark(REPORT_DEVCONFIG_BASIC);
  // Each network and multi-WAN report is left unmarked while a local-update or rollback event of
  // its kind is pending.
  if (!event_type_pending(EV_INTERFACE_LOCAL_UPDATE) && !event_type_pending(EV_INTERFACE_ROLLBACK))
    report_mark(REPORT_NETWORK_CONFIG);
  if (!event_type_pending(EV_MULTIWAN_LOCAL_UPDATE) && !event_type_pending(EV_MULTIWAN_ROLLBACK))
    report_mark(REPORT_MULTIWAN_CONFIG);
  report_mark(REPORT_SYSTEM_CONFIG);
  report_mark(REPORT_NETWORK_STATUS);
}

AGENT_DELTA_HANDLER(system_config_delta_callback) {
  (void)item;
  // value is not zero-terminated, so it is printed with its length.
  agent_log(LOG_INFO, "System Configure Update - %.*s", int(value_len), value);
  std::unique_ptr<char, decltype(&std::free)> current_text(dev_get_system_config(), std::free);
  json_ptr current = parse(current_text.get());
  if (!current) {
    agent_log(LOG_ERR, "read config error");
    return;
  }
  json_ptr doc = parse(document);
  const cJSON *system = stateMember(doc.get(), "system");
  if (!cJSON_IsObject(system) || !shadow_delta_is_recognized(system, "system")) {
    agent_log(LOG_ERR, "%s Unrecognized delta update", __func__);
    return;
  }
  shadow_schema_merge(system, current.get());
  std::unique_ptr<char, decltype(&std::free)> merged(devconf::jsonPrint(current.get()), std::free);
  // The system report is marked only after the merged config has been applied with status 0.
  if (!merged || dev_set_system_config_json(merged.get()) != 0) {
    agent_log(LOG_ERR, " error applying system config ");
    return;
  }
  report_mark(REPORT_SYSTEM_CONFIG);
}

AGENT_DELTA_HANDLER(lastconfigreset_delta_callback) {
  (void)value, (void)value_len, (void)item;
  json_ptr doc = parse(document);
  const cJSON *stamp = stateMember(doc.get(), "lastconfigreset");
  uint32_t cloud = 0;
  // Any stamp that differs from the stored one triggers the reset, an older one included; the
  // stamp is stored first, so a repeated delta is ignored.
  if (!cJSON_IsNumber(stamp) || !stampValue(stamp, "lastconfigreset", &cloud) ||
      cloud == dev_get_last_config_reset_timestamp())
    return;
  dev_set_last_config_reset_timestamp(cloud);
  lora_network_server_clear_app_device();
  lora_network_server_clear_gateway();
  dev_lora_config_reset();
  report_mark(REPORT_LORA_CONFIG);
}

AGENT_DELTA_HANDLER(lastfactoryreset_delta_callback) {
  (void)value, (void)value_len, (void)item;
  json_ptr doc = parse(document);
  const cJSON *stamp = stateMember(doc.get(), "lastfactoryreset");
  uint32_t cloud = 0;
  if (!cJSON_IsNumber(stamp) || !stampValue(stamp, "lastfactoryreset", &cloud)) return;
  uint32_t stored = dev_get_last_factory_reset_timestamp();
  // The first value only records the time.
  if (stored != 0 && stored != cloud) {
    dev_factory_reset();
    return;
  }
  dev_set_last_factory_reset_timestamp(cloud);
  report_mark(REPORT_LORA_CONFIG);
}
