// The system settings document (host name and time zone, syslog, breathing
// light, battery service, NTP) read from and written to UCI, with the
// service restarts each part needs; beside it the root password, the
// password check, the factory reset and the low-log-memory flag.
#include <cjson/cJSON.h>
#include <unistd.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"
#include "runner.h"
#include "tz.h"
#include "uci_items.h"

namespace {

// Size of every buffer this file reads UCI values into; uci_get_config_option cuts longer values
// to kValueLen - 1 bytes.
constexpr int kValueLen = 512;
constexpr size_t kNameMax = 127;  // host and zone names are cut to this
// Upper bound on the NTP servers that ntpMember reports; any further list items are dropped.
constexpr size_t kNtpServersMax = 8;
// Level used when the stored level is unreadable or out of range; index 5 names "notice" in
// log_level_name.
constexpr int kDefaultLogLevel = 5;

// True only when the UCI read succeeds; buf must hold kValueLen bytes, and on a failed read it is
// left empty.
bool read(const char *path, char *buf) { return uci_get_config_option(path, buf, kValueLen) == 0; }

// An unreadable option gives the fallback; with a null fallback the key is left out. For example,
// a missing hostname adds no "hostname" member, while a missing zonename shows as "UTC".
void addString(cJSON *obj, const char *key, const char *path, const char *fallback) {
  char buf[kValueLen];
  if (read(path, buf)) cJSON_AddStringToObject(obj, key, buf);
  else if (fallback) cJSON_AddStringToObject(obj, key, fallback);
}

// atoi turns "30" into 30 and any non-numeric text into 0; a missing option omits the key.
void addNumber(cJSON *obj, const char *key, const char *path) {
  char buf[kValueLen];
  if (read(path, buf)) cJSON_AddNumberToObject(obj, key, std::atoi(buf));
}

// True exactly when the option reads 1; fallback when unreadable.
bool readsOne(const char *path, bool fallback) {
  char buf[kValueLen];
  return read(path, buf) ? std::atoi(buf) == 1 : fallback;
}

// Runs /etc/init.d/<service> restart; the exit status is ignored by every caller.
void restart(const char *service) { devconf::runCommand({std::string("/etc/init.d/") + service, "restart"}); }

const cJSON *member(const cJSON *obj, const char *key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

// A missing or non-string member leaves the option untouched; the write's result is ignored.
void setIfString(const cJSON *obj, const char *key, const char *path) {
  const cJSON *item = member(obj, key);
  if (cJSON_IsString(item)) uci_set_config_option(path, item->valuestring);
}

// valueint drops any fraction, so 2.9 is stored as "2"; 16 bytes hold any signed 32-bit number in
// decimal.
void setIfNumber(const cJSON *obj, const char *key, const char *path) {
  const cJSON *item = member(obj, key);
  char buf[16];
  if (cJSON_IsNumber(item)) uci_set_config_option(path, uci_fmt_i32(buf, sizeof buf, item->valueint));
}

// Keeps the first kNameMax bytes, so a 200-byte host name is stored as its first 127.
std::string cut(const char *text) { return std::string(text).substr(0, kNameMax); }

cJSON *systemMember() {
  cJSON *obj = cJSON_CreateObject();
  addString(obj, "hostname", "system.@system[0].hostname", nullptr);
  addString(obj, "zonename", "system.@system[0].zonename", "UTC");
  return obj;
}

cJSON *breathingLightMember() {
  cJSON *obj = cJSON_CreateObject();
  for (const char *key : {"mode", "abnormal_color", "normal_color", "normal_freq"})
    addString(obj, key, (std::string("system.breathing_light.") + key).c_str(), nullptr);
  return obj;
}

// log_ip and log_port are always present, empty when unset; expire and log_poll appear only when
// stored.
cJSON *syslogMember() {
  cJSON *obj = cJSON_CreateObject();
  addNumber(obj, "expire", "system.@system[0].log_expired");
  addString(obj, "log_ip", "system.@system[0].log_ip", "");
  addString(obj, "log_port", "system.@system[0].log_port", "");
  addNumber(obj, "log_poll", "system.@system[0].log_poll");
  cJSON_AddBoolToObject(obj, "log_upload", readsOne("system.@system[0].log_upload", false));
  // A stored level the setter never writes (not 0..7) shows as the default.
  char buf[kValueLen];
  char *end = buf;
  long level = read("lorawan.network.log_level", buf) ? std::strtol(buf, &end, 10) : -1;
  // end starts at buf, so an unreadable or empty option is caught too. For example, "7" gives 7,
  // while "9", "3a" or "" give 5.
  if (end == buf || *end || level < 0 || level > 7) level = kDefaultLogLevel;
  cJSON_AddStringToObject(obj, "log_level", log_level_name(static_cast<int>(level)));
  return obj;
}

// Reading the bare section path succeeds only when the brennic section exists; without it the
// object stays empty. Any nonzero enable value shows as true.
cJSON *powerMember() {
  cJSON *obj = cJSON_CreateObject();
  char buf[kValueLen];
  if (!read("brennic.brennic", buf)) return obj;
  cJSON *solar = cJSON_AddObjectToObject(obj, "solar_panel");
  if (read("brennic.brennic.enable", buf)) cJSON_AddBoolToObject(solar, "enable_battery_service", std::atoi(buf) != 0);
  return obj;
}

// enable defaults to true and enable_server to false when unreadable. A failed list read leaves
// the servers array empty.
cJSON *ntpMember() {
  cJSON *obj = cJSON_CreateObject();
  cJSON_AddBoolToObject(obj, "enable", readsOne("system.ntp.enable", true));
  cJSON_AddBoolToObject(obj, "enable_server", readsOne("system.ntp.enable_server", false));
  cJSON *servers = cJSON_AddArrayToObject(obj, "servers");
  std::vector<std::string> items;
  devconf::uciListItems("system.ntp.server", items, kNtpServersMax);
  for (const auto &s : items) cJSON_AddItemToArray(servers, cJSON_CreateString(s.c_str()));
  return obj;
}

}  // namespace

extern "C" {

// The five members are added in a fixed order and printed by devconf::jsonPrint. Returns null only
// if the root object cannot be created.
char *dev_get_system_config(void) {
  cJSON *doc = cJSON_CreateObject();
  if (!doc) return nullptr;
  cJSON_AddItemToObject(doc, "system", systemMember());
  cJSON_AddItemToObject(doc, "breathing_light", breathingLightMember());
  cJSON_AddItemToObject(doc, "syslog", syslogMember());
  cJSON_AddItemToObject(doc, "power", powerMember());
  cJSON_AddItemToObject(doc, "ntp", ntpMember());
  char *text = devconf::jsonPrint(doc);
  cJSON_Delete(doc);
  return text;
}

// A zone name is accepted only if it matches the first entry of a TZ row. On a match, that row's
// timezone and the name are stored together; an unknown name changes neither. The system service
// is restarted on every call, even when nothing changed.
int dev_set_system_system_config(const cJSON *obj) {
  if (!obj) return 0;
  const cJSON *host = member(obj, "hostname");
  if (cJSON_IsString(host)) {
    agent_log(6, "setting hostname to %s", host->valuestring);
    uci_set_config_option("system.@system[0].hostname", cut(host->valuestring).c_str());
  }
  const cJSON *zone = member(obj, "zonename");
  if (cJSON_IsString(zone)) {
    agent_log(6, "setting zonename to %s", zone->valuestring);
    std::string name = cut(zone->valuestring);
    bool found = false;
    for (unsigned i = 0; i < TZ_ROWS; ++i) {
      if (name != TZ[2 * i]) continue;
      agent_log(6, "setting timezone to %s", TZ[2 * i + 1]);
      uci_set_config_option("system.@system[0].timezone", TZ[2 * i + 1]);
      uci_set_config_option("system.@system[0].zonename", name.c_str());
      found = true;
    }
    if (!found) agent_log(3, "no such zonename:%s in database", name.c_str());
  }
  restart("system");
  return 0;
}

// log_upload is written on every call, as "0" when the member is missing or not true. The stored
// level is read before the new one is written. The forwarder services restart only when the level
// differs; without a log_level member, kDefaultLogLevel is compared. For example, stored 5 and
// "debug" (7) restart all seven services.
int dev_set_system_syslog_config(const cJSON *obj) {
  if (!obj) return 0;
  int stored = dev_get_lorawan_log_level();
  int level = kDefaultLogLevel;
  setIfNumber(obj, "expire", "system.@system[0].log_expired");
  setIfString(obj, "log_ip", "system.@system[0].log_ip");
  setIfString(obj, "log_port", "system.@system[0].log_port");
  setIfNumber(obj, "log_poll", "system.@system[0].log_poll");
  uci_set_config_option("system.@system[0].log_upload", cJSON_IsTrue(member(obj, "log_upload")) ? "1" : "0");
  const cJSON *name = member(obj, "log_level");
  if (cJSON_IsString(name)) {
    level = log_level_index(name->valuestring);
    char buf[16];
    uci_set_config_option("lorawan.network.log_level", uci_fmt_i32(buf, sizeof buf, level));
  }
  for (const char *service : {"system", "logger", "log"}) restart(service);
  if (level != stored) {
    for (const char *service : {"packet_forwarder", "sx130x_lora_pkt_fwd", "station", "sx130x_station", "tarnwick",
                                "loragwbridge", "awsproxy"})
      restart(service);
  }
  return 0;
}

int dev_set_system_breathing_light_config(const cJSON *obj) {
  if (!obj) return 0;
  for (const char *key : {"mode", "abnormal_color", "normal_color", "normal_freq"})
    setIfString(obj, key, (std::string("system.breathing_light.") + key).c_str());
  restart("breathing_lightd");
  return 0;
}

// Unlike the other setters, a null object returns 1. Without solar_panel.enable_battery_service
// nothing is written and no service restarts. Otherwise enable and alarm_enable get the same flag,
// and low_battery is always set to 20.
int dev_set_system_power_config(const cJSON *obj) {
  if (!obj) return 1;
  const cJSON *solar = member(obj, "solar_panel");
  const cJSON *enable = solar ? member(solar, "enable_battery_service") : nullptr;
  if (!enable) return 0;
  const char *flag = cJSON_IsTrue(enable) ? "1" : "0";
  uci_set_config_option("brennic.brennic.enable", flag);
  uci_set_config_option("brennic.brennic.alarm_enable", flag);
  uci_set_config_option("brennic.brennic.low_battery", "20");
  restart("brennic");
  return 0;
}

// Returns 1 when the system package or its ntp section cannot be loaded. A missing enable or
// enable_server member is stored as 0. The old server list is deleted first, so an array replaces
// the list instead of appending; an empty array clears it, and non-string items are skipped. The
// changes are saved before they are committed.
int dev_set_system_ntp_config(const cJSON *obj) {
  if (!obj) return 0;
  dc_uci_ctx *ctx = nullptr;
  if (uci_open_context(&ctx) != 0) return 1;
  dc_uci_package *pkg = nullptr;
  dc_uci_section *ntp = nullptr;
  if (uci_load_package(ctx, "system", &pkg) == 0) ntp = uci_find_section(ctx, pkg, "ntp");
  if (!ntp) {
    uci_close_context(&ctx);
    return 1;
  }
  UCI_SET_INT32_VAL(ctx, pkg, ntp, "enable", cJSON_IsTrue(member(obj, "enable")));
  UCI_SET_INT32_VAL(ctx, pkg, ntp, "enable_server", cJSON_IsTrue(member(obj, "enable_server")));
  const cJSON *servers = member(obj, "servers");
  if (cJSON_IsArray(servers)) {
    UCI_DELETE_OPTION(ctx, pkg, ntp, "server");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, servers) {
      if (cJSON_IsString(item)) uci_add_list_item(ctx, pkg, ntp, "server", item->valuestring);
    }
  }
  uci_save_package(ctx, pkg);
  uci_commit_package(ctx, pkg);
  uci_close_context(&ctx);
  restart("sysntpd");
  return 0;
}

// Returns 1 only when the text is null or does not parse. Each member must be an object to be
// applied, in the table's order. A setter's failure is logged at syslog priority 3, but the result
// is still 0.
int dev_set_system_config_json(const char *text) {
  cJSON *doc = text ? cJSON_Parse(text) : nullptr;
  if (!doc) return 1;
  struct {
    const char *key;
    int (*apply)(const cJSON *);
  } const members[] = {{"system", dev_set_system_system_config},
                       {"syslog", dev_set_system_syslog_config},
                       {"breathing_light", dev_set_system_breathing_light_config},
                       {"power", dev_set_system_power_config},
                       {"ntp", dev_set_system_ntp_config}};
  for (const auto &m : members) {
    const cJSON *obj = member(doc, m.key);
    if (cJSON_IsObject(obj) && m.apply(obj) != 0) agent_log(3, "problem appyling %s configuration", m.key);
  }
  cJSON_Delete(doc);
  return 0;
}

// Unlike syslogMember, this does no range check; atoi of stored "9" returns 9.
int dev_get_lorawan_log_level(void) {
  char buf[kValueLen];
  return read("lorawan.network.log_level", buf) ? std::atoi(buf) : kDefaultLogLevel;
}

// A stored 1 is returned once and then cleared, so the next call returns 0 until it is set again.
// Other values are returned as they are, without clearing.
int dev_check_free_log_space(void) {
  char buf[kValueLen];
  int low = read("system.@system[0].log_memory_low", buf) ? std::atoi(buf) : 0;
  if (low == 1) uci_set_config_option("system.@system[0].log_memory_low", "0");
  return low;
}

int dev_set_new_password(const char *text) {
  // passwd reads the password twice from its input, one line each.
  if (!text || std::strpbrk(text, "\r\n")) {
    agent_log(3, "Error occured setting the password: not a single line");
    return -1;
  }
  // For example, "abc" becomes "abc\nabc\n". The password goes to stdin, never to argv.
  std::string input = std::string(text) + "\n" + text + "\n";
  return devconf::runCommand({"passwd", "root"}, {.input = &input}) == 0 ? 0 : -1;
}

// The text is passed as one argv argument and the exit status is ignored. Returns 1 only when some
// newline-ended output line equals "correct", ignoring case. For example, "Correct\n" matches, but
// "incorrect\n" and a final "correct" without a newline do not.
int dev_check_password(const char *text) {
  if (!text) return 0;
  std::string out;
  devconf::runCommand({"/usr/bin/check_password.lua", text}, {.output = &out});
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;  // only whole lines count
    if (nl - pos == 7 && ::strncasecmp(out.c_str() + pos, "correct", 7) == 0) return 1;
    pos = nl + 1;
  }
  return 0;
}

// Returns 0 only when the unlink succeeds; a null path gives -1.
int remove_log_file(const char *path) { return path && ::unlink(path) == 0 ? 0 : -1; }

int dev_factory_reset(void) {
  // reboot runs only after firstboot exits with 0; any other status returns -1.
  int rc = devconf::runCommand({"firstboot", "-y"});
  if (rc == 0) rc = devconf::runCommand({"reboot"});
  return rc == 0 ? 0 : -1;
}

}  // extern "C"
