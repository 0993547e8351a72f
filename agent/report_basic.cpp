// The basic-info report (classic shadow) and the devconfig-basic report
// (gateway_config shadow). Texts go to the shadow builder raw: it escapes
// string items itself; only the raw JSON of the capabilities is escaped here.
#include "agent.h"
#include "agent_log.h"
#include "hooks.h"
#include "json_out.h"
#include "worker.h"

#include <cstdio>
#include <string>
#include <syslog.h>

namespace {

// One size for both reports' buffers; finish passes it to finalize too.
constexpr size_t kReportBufLen = 8192;
// Limit on the capabilities text, both brackets included.
constexpr size_t kCapabilitiesMax = 1023;
// Reported as encrypt_ver only when a field key is present.
constexpr uint32_t kEncryptVersion = 1;

shadow_key_value item(const char *key, const void *data, json_primitive_type type) {
  // data_len stays 0 and data points at the caller's value, so each value must stay alive until
  // the document is built.
  return {.key = key, .data = const_cast<void *>(data), .data_len = 0, .type = type, .delta_callback = nullptr};
}
shadow_key_value text(const char *key, const char *value) { return item(key, value, SHADOW_JSON_STRING); }
// An OBJECT item carries JSON text that goes in as is, so it must already be valid JSON such as
// "null" or an array.
shadow_key_value raw(const char *key, const char *json) { return item(key, json, SHADOW_JSON_OBJECT); }

// The capability names as a JSON array of at most 1023 characters; names
// that would not fit whole are left out.
std::string capabilitiesJson() {
  std::string out = "[";
  for (uint32_t i = 0; i < g_identity.caps_count && i < DEVMAN_CAPS_MAX; ++i) {
    // Room for six output characters per input character, plus two quotes and a terminator.
    char quoted[sizeof g_identity.caps[i] * 6 + 3];
    json_out j(quoted, sizeof quoted);
    j.string(g_identity.caps[i]);
    // A name whose quoted form does not fit the buffer is skipped, and the loop goes on.
    if (!j.fits()) continue;
    size_t sep = out.size() > 1 ? 1 : 0;
    // The +1 keeps room for the closing bracket. Example: out "[" (1) plus a quoted name of 6
    // gives 1+0+6+1 = 8. Once a name would go past 1023, that name and all later ones are dropped.
    if (out.size() + sep + j.len + 1 > kCapabilitiesMax) break;
    if (sep) out += ',';
    out.append(quoted, j.len);
  }
  return out + "]";
}

// Closes the document, logs it and publishes it with the report's ack rule.
int finish(char *doc, int rc, mqtt_client *client, shadow_index index, report_id id, const char *log_format,
           const char *function) {
  // Finalize runs only after the items were added, so the first error code is the one logged.
  if (rc == CLOUD_SUCCESS) rc = shadow_json_finalize(doc, kReportBufLen);
  if (rc != CLOUD_SUCCESS) {
    agent_log(LOG_ERR, "%s: add report ERR %d", function, rc);
    return -1;
  }
  agent_log(LOG_INFO, log_format, doc);
  rc = report_publish(client, index, id, doc);
  if (rc != 0) agent_log(LOG_ERR, "%s: shadow update failed %d", function, rc);
  return rc;
}

}  // namespace

int aws_iot_update_basic_info(mqtt_client *client) {
  // static keeps the 8192-byte buffer off the stack; every call reuses it.
  static char doc[kReportBufLen];
  const devman_system_info &id = g_identity;
  char modules[16], band[16], mac[24];
  snprintf(modules, sizeof modules, "%u", id.lora_modules);
  snprintf(band, sizeof band, "%u", id.band_mhz);
  snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", id.mac[0], id.mac[1], id.mac[2], id.mac[3], id.mac[4],
           id.mac[5]);
  // Booleans and strings are built into locals first, because the items point at their values.
  bool lte = id.lte != 0, registered = dev_get_korvo_registered() != 0;
  std::string caps = capabilitiesJson();
  uint32_t encryptVer = kEncryptVersion, encryptEn = uint32_t(g_worker.encrypt_classic.load());
  bool keyed = g_worker.field_key_present;

  // With a field key, encrypt_ver and encrypt_en are numbers; without one, both are the JSON
  // literal null.
  shadow_key_value items[] = {
      text("company", g_settings.company),
      text("gatewayEUI", id.gw_eui),
      text("model", id.oem_name),
      text("loraModuleNb", modules),
      text("loraFreqBand", band),
      text("mac", mac),
      text("sn", id.serial),
      item("LTESupport", &lte, SHADOW_JSON_BOOL),
      text("version", id.release),
      text("build_no", id.revision),
      text("sw_sku", id.release_build),
      text("dev_core", id.core_board),
      raw("capabilities", caps.c_str()),
      raw("modules", "{\"dm_agent\":\"1.2.15\"}"),
      keyed ? item("encrypt_ver", &encryptVer, SHADOW_JSON_UINT32) : raw("encrypt_ver", "null"),
      item("registered", &registered, SHADOW_JSON_BOOL),
      keyed ? item("encrypt_en", &encryptEn, SHADOW_JSON_UINT32) : raw("encrypt_en", "null"),
  };
  int rc = shadow_json_init(doc, sizeof doc);
  // The count 17 must match the pointers passed; the static_assert below checks the array length,
  // not this argument list.
  if (rc == CLOUD_SUCCESS)
    rc = shadow_json_add_reported(doc, sizeof doc, 17, &items[0], &items[1], &items[2], &items[3], &items[4],
                                  &items[5], &items[6], &items[7], &items[8], &items[9], &items[10], &items[11],
                                  &items[12], &items[13], &items[14], &items[15], &items[16]);
  static_assert(std::size(items) == 17);
  // The function name is passed so that finish's log lines name this report.
  return finish(doc, rc, client, SHADOW_CLASSIC, REPORT_BASIC_INFO, "Update Shadow: %s", "aws_iot_update_basic_info");
}

int aws_iot_update_devconfig_basic(mqtt_client *client) {
  static char doc[kReportBufLen];
  // The flag is read once into a local, because the encrypt item points at it.
  uint32_t encryptEn = uint32_t(g_worker.encrypt_gateway_config.load());
  shadow_key_value report = text("report", "device");
  shadow_key_value encrypt = g_worker.field_key_present ? item("encrypt_en", &encryptEn, SHADOW_JSON_UINT32)
                                                        : raw("encrypt_en", "null");
  int rc = shadow_json_init(doc, sizeof doc);
  if (rc == CLOUD_SUCCESS) rc = shadow_json_add_reported(doc, sizeof doc, 2, &report, &encrypt);
  return finish(doc, rc, client, SHADOW_GATEWAY_CONFIG, REPORT_DEVCONFIG_BASIC, "Update devconfig basic: %s",
                "aws_iot_update_devconfig_basic");
}
