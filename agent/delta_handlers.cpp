// The delta handlers of the worker's own state (registered, both encryption
// flags) and of the system configuration. They run on the worker thread
// inside the client's yield.
#include "hooks.h"

#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"
#include "shadow_schema.h"
#include "worker.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse(const char *text) { return json_ptr(text ? cJSON_Parse(text) : nullptr, cJSON_Delete); }

const cJSON *stateMember(const cJSON *doc, const char *key) {
  return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "state"), key);
}

int32_t storedInt32(const shadow_key_value *item) {
  int32_t v = 0;
  if (item && item->data && item->data_len >= sizeof v) std::memcpy(&v, item->data, sizeof v);
  return v;
}

}  // namespace

AGENT_DELTA_HANDLER(registered_delta_callback) {
  (void)value, (void)value_len, (void)item;
  json_ptr doc = parse(document);
  const cJSON *registered = stateMember(doc.get(), "registered");
  if (!cJSON_IsBool(registered)) return;
  if (cJSON_IsTrue(registered)) {
    dev_set_korvo_registered(1);
    g_worker.registered = 1;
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
  if (!event_type_pending(EV_INTERFACE_LOCAL_UPDATE) && !event_type_pending(EV_INTERFACE_ROLLBACK))
    report_mark(REPORT_NETWORK_CONFIG);
  if (!event_type_pending(EV_MULTIWAN_LOCAL_UPDATE) && !event_type_pending(EV_MULTIWAN_ROLLBACK))
    report_mark(REPORT_MULTIWAN_CONFIG);
  report_mark(REPORT_SYSTEM_CONFIG);
  report_mark(REPORT_NETWORK_STATUS);
}

AGENT_DELTA_HANDLER(system_config_delta_callback) {
  (void)item;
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
  if (!merged || dev_set_system_config_json(merged.get()) != 0) {
    agent_log(LOG_ERR, " error applying system config ");
    return;
  }
  report_mark(REPORT_SYSTEM_CONFIG);
}
