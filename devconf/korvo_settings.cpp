// The agent's own settings in korvo.korvo: registration, firmware-update
// permission, time stamps and cloud endpoints, one option per call.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>

#include "devconf.h"
#include "devconf_endpoints.h"
#include "json_print.h"

namespace {

// Size of the value buffer every readOption caller supplies, used for stamps, numbers, flags and
// endpoints alike.
constexpr int kValueLen = 512;

// Builds the path korvo.korvo.<option> and reports true only when the UCI read returns 0; the
// caller's buffer and length go to the reader unchanged.
bool readInto(const char *option, char *buf, int len) {
  char path[96];
  std::snprintf(path, sizeof path, "korvo.korvo.%s", option);
  return uci_get_config_option(path, buf, len) == 0;
}

bool readOption(const char *option, char *buf) { return readInto(option, buf, kValueLen); }

int writeOption(const char *option, const char *value) {
  char path[96];
  std::snprintf(path, sizeof path, "korvo.korvo.%s", option);
  return uci_set_config_option(path, value);
}

// Parses the stored text as unsigned decimal. An unreadable option yields the caller's default,
// while text that holds no number parses to 0.
uint32_t readStamp(const char *option, uint32_t unreadable) {
  char buf[kValueLen];
  if (!readOption(option, buf)) return unreadable;
  return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

// buf is the formatting space for uci_fmt_u32, whose result becomes the option's stored value.
int writeStamp(const char *option, uint32_t stamp) {
  char buf[16];
  return writeOption(option, uci_fmt_u32(buf, sizeof buf, stamp));
}

// Unreadable options read as 0. The text goes through strtoll, so a stamp such as 1700000000 keeps
// its exact value as a double.
double readNumber(const char *option) {
  char buf[kValueLen];
  return readOption(option, buf) ? static_cast<double>(std::strtoll(buf, nullptr, 10)) : 0;
}

// The JSON key doubles as the option name, and an unreadable option falls back to the built-in
// default endpoint.
void addEndpoint(cJSON *doc, const char *key, const char *fallback) {
  char buf[kValueLen];
  cJSON_AddStringToObject(doc, key, readOption(key, buf) ? buf : fallback);
}

}  // namespace

extern "C" {

char *dev_get_korvo_config(void) {
  cJSON *doc = cJSON_CreateObject();
  if (!doc) return nullptr;
  char buf[kValueLen];
  // bypassOTA is true only when the ota option is readable and parses to 0. A missing option
  // reports false, leaving OTA allowed.
  cJSON_AddBoolToObject(doc, "bypassOTA", readOption("ota", buf) && std::atoi(buf) == 0);
  cJSON_AddNumberToObject(doc, "timestamp", readNumber("lastotaupdate"));
  cJSON_AddNumberToObject(doc, "reboot", readNumber("lastreboot"));
  addEndpoint(doc, "iotcore_endpoint", DEVCONF_DEFAULT_IOT_ENDPOINT);
  addEndpoint(doc, "api_endpoint", DEVCONF_DEFAULT_API_ENDPOINT);
  addEndpoint(doc, "ota_endpoint", DEVCONF_DEFAULT_OTA_ENDPOINT);
  addEndpoint(doc, "log_endpoint", DEVCONF_DEFAULT_LOG_ENDPOINT);
  // The printed text belongs to the caller. The tree is deleted in every case, and a null from the
  // printer is passed straight through.
  char *text = devconf::jsonPrint(doc);
  cJSON_Delete(doc);
  return text;
}

int dev_set_korvo_config(const char *text) {
  cJSON *doc = text ? cJSON_Parse(text) : nullptr;
  if (!doc) return 1;
  // Any bypassOTA item is taken. True stores ota=0, and any other value, even a non-boolean,
  // stores ota=1.
  if (const cJSON *bypass = cJSON_GetObjectItemCaseSensitive(doc, "bypassOTA"))
    writeOption("ota", cJSON_IsTrue(bypass) ? "0" : "1");
  char buf[16];
  const cJSON *stamp = cJSON_GetObjectItemCaseSensitive(doc, "timestamp");
  // Stamps go through valueint, so fractions are dropped. buf is shared by both stamps because
  // each write finishes before the next value is formatted into it.
  if (cJSON_IsNumber(stamp)) writeOption("lastotaupdate", uci_fmt_i32(buf, sizeof buf, stamp->valueint));
  const cJSON *reboot = cJSON_GetObjectItemCaseSensitive(doc, "reboot");
  if (cJSON_IsNumber(reboot)) writeOption("lastreboot", uci_fmt_i32(buf, sizeof buf, reboot->valueint));
  cJSON_Delete(doc);
  // Reached whenever parsing succeeded, so the results of the writes above do not change what is
  // returned.
  return 0;
}

int dev_get_korvo_registered(void) {
  char buf[kValueLen];
  // Registered only for a readable value that parses to exactly 1. A missing option, 0 or any
  // other number all read as 0.
  return readOption("registered", buf) && std::atoi(buf) == 1;
}

// Only the low byte of flag counts: 256 stores "0" and 257 stores "1".
int dev_set_korvo_registered(int flag) { return writeOption("registered", (flag & 0xff) ? "1" : "0"); }

int dev_get_korvo_endpoints(char *iot, int iot_len, char *api, int api_len, char *ota, int ota_len,
                            char *log, int log_len) {
  struct {
    const char *option;
    char *buf;
    int len;
  } const wanted[] = {{"iotcore_endpoint", iot, iot_len},
                      {"api_endpoint", api, api_len},
                      {"ota_endpoint", ota, ota_len},
                      {"log_endpoint", log, log_len}};
  int read = 0;
  for (const auto &w : wanted) read += readInto(w.option, w.buf, w.len);
  // Each successful readInto adds 1, so the result is 1 only when all four endpoints were read
  // into their buffers.
  return read == 4;
}

int dev_set_korvo_iotcore_endpoint(const char *text) { return writeOption("iotcore_endpoint", text); }
int dev_set_korvo_api_endpoint(const char *text) { return writeOption("api_endpoint", text); }
int dev_set_korvo_ota_endpoint(const char *text) { return writeOption("ota_endpoint", text); }
int dev_set_korvo_log_endpoint(const char *text) { return writeOption("log_endpoint", text); }

// Reset stamps default to 0 when unreadable, while the multiwan and interface stamps below default
// to 1.
uint32_t dev_get_last_config_reset_timestamp(void) { return readStamp("lastconfigreset", 0); }
int dev_set_last_config_reset_timestamp(uint32_t stamp) { return writeStamp("lastconfigreset", stamp); }
uint32_t dev_get_last_factory_reset_timestamp(void) { return readStamp("lastfactoryreset", 0); }
int dev_set_last_factory_reset_timestamp(uint32_t stamp) { return writeStamp("lastfactoryreset", stamp); }
uint32_t dev_get_last_multiwan_timestamp(void) { return readStamp("multiwan_last_update_time", 1); }
int dev_set_last_multiwan_timestamp(uint32_t stamp) { return writeStamp("multiwan_last_update_time", stamp); }
uint32_t dev_get_last_interface_timestamp(void) { return readStamp("network_last_update_time", 1); }
int dev_set_last_interface_timestamp(uint32_t stamp) { return writeStamp("network_last_update_time", stamp); }

}  // extern "C"
