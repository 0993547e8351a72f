/*
 * Builds the service's JSON configuration, either from a JSON file or, when none loads, from the
 * UCI packages tarnd and lora_pkt_fwd. From UCI it produces a gwbridge object (UDP, broker,
 * topics, authentication and gateway list) and a tarnd object (LoRaWAN parameters, radio channels,
 * broker settings, applications and multicast groups). Option values are mostly copied as strings,
 * with defaults. Channel frequencies are computed as a radio's centre frequency plus the channel's
 * IF offset. The tarndCfg accessors then read typed members from either kind of document and fall
 * back to a caller's default.
 */
#include "config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbc.h"
#include "dbg.h"
#include "internal.h"
#include "uci.h"

namespace {

// Topic option names paired with their default templates; the {{...}} placeholders are copied
// unchanged here.
constexpr const char *kTopicDefaults[][2] = {
    {"topic_join", "application/{{application_name}}/device/{{device_EUI}}/join"},
    {"topic_uplink", "application/{{application_name}}/device/{{device_EUI}}/rx"},
    {"topic_downlink", "application/{{application_name}}/device/{{device_EUI}}/tx"},
    {"topic_ack", "application/{{application_name}}/device/{{device_EUI}}/ack"},
    {"topic_status", "application/{{application_name}}/device/{{device_EUI}}/status"},
    {"topic_mcast_downlink", "mcast_group/{{mcast_name}}/tx"},
};

// Certificate files: the one whose readability is tested, the one recorded.
struct TlsFiles {
  const char *caTest, *caRecord;
  const char *certTest, *certRecord;
  const char *keyTest, *keyRecord;
};
// The bridge tests files in its own directory but records paths under the tarnd directory.
constexpr TlsFiles kGwBridgeFiles = {"/etc/gwbridge/ca.crt", "/etc/tarnd/gwca.crt", "/etc/gwbridge/tls.crt",
                                     "/etc/tarnd/gwtls.crt", "/etc/gwbridge/tls.key", "/etc/tarnd/gwtls.key"};
// For the server, both paths of each pair are the same.
constexpr TlsFiles kTarndFiles = {"/etc/tarnd/ca.crt", "/etc/tarnd/ca.crt", "/etc/tarnd/tls.crt",
                                  "/etc/tarnd/tls.crt", "/etc/tarnd/tls.key", "/etc/tarnd/tls.key"};

void addStr(json_object *obj, const char *key, const std::string &value) {
  // json_object_new_string copies the text, so the temporary string may be destroyed afterwards.
  json_object_object_add(obj, key, json_object_new_string(value.c_str()));
}

// Option text, or def when missing or a list.
std::string opt(const uci::Section *s, const char *name, const char *def) {
  // A null section yields the default, so callers may pass a section that was not found.
  const std::string *v = s ? s->get(name) : nullptr;
  return v ? *v : def;
}

void addOpt(json_object *obj, const uci::Section *s, const char *name, const char *def) {
  addStr(obj, name, opt(s, name, def));
}

// Adds the option only when it is set.
void addOptIfSet(json_object *obj, const uci::Section *s, const char *name) {
  if (const std::string *v = s ? s->get(name) : nullptr) addStr(obj, name, *v);
}

bool readable(const char *path) { return access(path, R_OK) == 0; }

std::string replaceAll(std::string text, const std::string &token, const std::string &value) {
  // The search resumes after the inserted value, so a value that contains the token is not
  // expanded again. For example, "a/{{eui}}/b" with eui "0011" gives "a/0011/b".
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
  return text;
}

// lora_pkt_fwd.gateway_conf.gateway_ID as 16 lowercase hex digits; "" without
// the section, zeros without the option.
std::string gatewayEuiText() {
  uci::Context ctx;
  uci::Package *p = nullptr;
  if (ctx.load("lora_pkt_fwd", &p) != uci::OK) return "";
  const uci::Section *s = p->section("gateway_conf");
  // A section of another type under that name counts as missing.
  if (!s || s->type() != "gateway_conf") return "";
  uint8_t bytes[8] = {};
  if (const std::string *id = s->get("gateway_ID")) tarndHexToBytes(bytes, id->c_str(), 8);
  char text[17];
  // Each call writes two digits and a terminator into 3 bytes; the last call puts the terminator
  // in text[16], which ends the string.
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// MQTT session options shared by the bridge's and the server's client.
void clientOptions(json_object *obj, const uci::Section *s) {
  addOpt(obj, s, "mqtt_version", "3.1");
  addOpt(obj, s, "qos", "1");
  addOpt(obj, s, "clean_session", "1");
  addOpt(obj, s, "retain", "0");
  addOpt(obj, s, "keepalive", "10");
}

json_object *mqttAuth(const uci::Section *s, const TlsFiles &files) {
  json_object *auth = json_object_new_object();
  // atoi turns non-numeric text into 0, which disables authentication; username and password are
  // added only when it is enabled.
  int enable = std::atoi(opt(s, "auth_enable", "0").c_str());
  json_object_object_add(auth, "enable", json_object_new_int(enable));
  if (enable) {
    addOptIfSet(auth, s, "username");
    addOptIfSet(auth, s, "password");
  }
  // An unset or unknown tls_mode adds no certificate keys. ca_signed points at the system store;
  // ca_cert adds only the CA; self_signed adds the CA, certificate, key and key password. Each
  // file is recorded only if its test path is readable at the time of the call.
  std::string mode = opt(s, "tls_mode", "");
  if (mode == "ca_signed") addStr(auth, "ca_path", "/etc/ssl/certs");
  if ((mode == "ca_cert" || mode == "self_signed") && readable(files.caTest)) addStr(auth, "ca_cert", files.caRecord);
  if (mode == "self_signed") {
    if (readable(files.certTest)) addStr(auth, "tls_cert", files.certRecord);
    if (readable(files.keyTest)) addStr(auth, "tls_key", files.keyRecord);
    addOptIfSet(auth, s, "tls_key_pwd");
  }
  addOpt(auth, s, "tls_version", "tlsv1");
  return auth;
}

json_object *gwBridgeObject(const uci::Section *s, const std::string &eui) {
  json_object *gw = json_object_new_object();
  // The UDP bind address and port are fixed; the broker settings come from the section.
  addStr(gw, "udp_bind_ip", "0.0.0.0");
  addStr(gw, "udp_port", "1698");
  addOpt(gw, s, "broker_port", "1883");
  addOpt(gw, s, "broker_ip", "127.0.0.1");
  json_object *topics = json_object_new_object();
  static const char *const topicMap[][2] = {{"uplink_topic_template", "rx_topic"},
                                            {"downlink_topic_template", "tx_topic"},
                                            {"stats_topic_template", "stat_topic"},
                                            {"ack_topic_template", "ack_topic"}};
  // s is dereferenced directly here, so it must not be null. Only topics set in the section
  // appear, and {{eui}} becomes the gateway EUI.
  for (const auto &m : topicMap)
    if (const std::string *v = s->get(m[1])) addStr(topics, m[0], replaceAll(*v, "{{eui}}", eui));
  json_object_object_add(gw, "mqtt_topic", topics);
  // The default client id is "gwbackend-" followed by the 16-digit EUI, e.g.
  // gwbackend-0011223344556677.
  addStr(gw, "client_id", opt(s, "client_id", ("gwbackend-" + eui).c_str()));
  clientOptions(gw, s);
  json_object_object_add(gw, "mqtt_auth", mqttAuth(s, kGwBridgeFiles));
  // The list starts with the local gateway as its first entry before it is passed to dbc_gw_fetch.
  json_object *list = json_object_new_array();
  json_object *self = json_object_new_object();
  addStr(self, "eui", eui);
  addStr(self, "proto", "local");
  json_object_array_add(list, self);
  dbc_gw_fetch(list);
  json_object_object_add(gw, "gwlist", list);
  return gw;
}

json_object *lorawanObject(const uci::Section *freqPlan, const uci::Section *s) {
  json_object *lw = json_object_new_object();
  addOptIfSet(lw, freqPlan, "region");
  addOpt(lw, freqPlan, "region_variation", "1");
  addOpt(lw, freqPlan, "mac_cmd_disable", "0");
  addOpt(lw, s, "adr_enable", "0");
  addOpt(lw, s, "adr_margin_db", "10");
  addOpt(lw, s, "dr_min", "0");
  addOpt(lw, s, "dr_max", "15");
  addOpt(lw, s, "network_id", "1");
  addOpt(lw, s, "dl_pwr", "20");
  // status_interval is copied only when set, while stat_interval always appears, with 600 as its
  // default.
  addOptIfSet(lw, s, "status_interval");
  addOpt(lw, s, "stat_interval", "600");
  for (const char *name :
       {"Rx1DrOffset", "RECEIVE_DELAY1", "UpDwellTime", "DownDwellTime", "Rx2Datarate", "Rx2Frequency", "MaxEIRP"})
    addOptIfSet(lw, s, name);
  addOpt(lw, s, "DisableFcntCheck", "0");
  for (const char *name : {"beacon_channel", "pingslot_channel", "pingslot_dr"}) addOptIfSet(lw, s, name);
  json_object *channels = json_object_new_array();
  // Channels are collected from every enabled radio section of lora_pkt_fwd.
  tarndRadioConfigFromUci(channels);
  json_object_object_add(lw, "channels", channels);
  return lw;
}

void brokerKeys(json_object *t, const uci::Section *s, const std::string &eui) {
  const std::string *mode = s->get("integration_mode");
  json_object *topics = json_object_new_object();
  // A missing integration_mode counts as mqtt. Any other mode ignores the section's broker, client
  // and auth options and writes fixed local values. In that mode broker_port is a JSON int,
  // whereas the mqtt branch writes it as a string.
  if (mode && *mode != "mqtt") {
    // Another integration: the application server talks to the local broker.
    addStr(t, "broker_ip", "127.0.0.1");
    json_object_object_add(t, "broker_port", json_object_new_int(1883));
    addStr(t, "client_id", "tarnwick-" + eui);
    addStr(t, "mqtt_version", "3.1");
    addStr(t, "qos", "1");
    addStr(t, "clean_session", "1");
    addStr(t, "retain", "0");
    addStr(t, "keepalive", "10");
    json_object *auth = json_object_new_object();
    json_object_object_add(auth, "enable", json_object_new_int(0));
    json_object_object_add(t, "mqtt_auth", auth);
    // Here the topics are always the defaults; the mqtt branch lets each one be overridden by the
    // option of the same name.
    for (const auto &d : kTopicDefaults) addStr(topics, d[0], d[1]);
  } else {
    addOpt(t, s, "broker_ip", "127.0.0.1");
    addOpt(t, s, "broker_port", "1883");
    addStr(t, "client_id", opt(s, "client_id", ("tarnwick-" + eui).c_str()));
    clientOptions(t, s);
    json_object_object_add(t, "mqtt_auth", mqttAuth(s, kTarndFiles));
    for (const auto &d : kTopicDefaults) addOpt(topics, s, d[0], d[1]);
  }
  json_object_object_add(t, "mqtt_topic", topics);
}

json_object *tarndObject(const uci::Section *s, const uci::Section *freqPlan, const std::string &eui,
                         bool devicesApart) {
  json_object *t = json_object_new_object();
  addOpt(t, s, "enable", "0");
  // Without a freq_plan section, only enable and an empty lorawan object are written: no broker,
  // application or multicast keys.
  if (!freqPlan) {
    json_object_object_add(t, "lorawan", json_object_new_object());
    return t;
  }
  json_object_object_add(t, "lorawan", lorawanObject(freqPlan, s));
  addOpt(t, s, "integration_enable", "1");
  brokerKeys(t, s, eui);
  json_object *apps = json_object_new_array();
  // The flag only chooses which of the two application fetches fills the array.
  if (devicesApart)
    dbc_app_fetch_apart(apps);
  else
    dbc_app_fetch(apps);
  json_object_object_add(t, "application", apps);
  json_object *groups = json_object_new_array();
  dbc_mcg_fetch(groups);
  json_object_object_add(t, "mcast_group", groups);
  return t;
}

// Numeric option: strtol / strtoul in base 10; false when missing.
bool optLong(const uci::Section *s, const std::string &name, long *out) {
  const std::string *v = s->get(name);
  if (!v) return false;
  *out = std::strtol(v->c_str(), nullptr, 10);
  return true;
}

bool optULong(const uci::Section *s, const std::string &name, unsigned long *out) {
  const std::string *v = s->get(name);
  if (!v) return false;
  *out = std::strtoul(v->c_str(), nullptr, 10);
  return true;
}

bool optOn(const uci::Section *s, const std::string &name) {
  long v = 0;
  // A missing or zero option is off; for example, "1" or "-3" is on.
  return optLong(s, name, &v) && v != 0;
}

// Frequency of a channel on radio 0 or 1; false for a missing radio or if
// option, or a radio index outside 0..1.
bool channelFrequency(const uci::Section *s, const std::string &prefix, const unsigned long centre[2],
                      long long *freq) {
  long radio = 0, ifOffset = 0;
  if (!optLong(s, prefix + "_radio", &radio) || !optLong(s, prefix + "_if", &ifOffset)) return false;
  // The range is checked before centre is indexed.
  if (radio < 0 || radio > 1) return false;
  *freq = static_cast<long long>(centre[radio]) + ifOffset;
  return true;
}

void addInt(json_object *obj, const char *key, long long v) { json_object_object_add(obj, key, json_object_new_int64(v)); }

void radioChannels(const uci::Section *s, json_object *channels) {
  // A radio that is disabled, or that has no frequency, keeps centre 0.
  unsigned long centre[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    std::string radio = "radio_" + std::to_string(r);
    if (optOn(s, radio + "_enable")) optULong(s, radio + "_freq", &centre[r]);
  }
  for (int ch = 0; ch < 8; ++ch) {
    std::string prefix = "chan_multiSF_" + std::to_string(ch);
    long radio = -1;
    // The radio is range-checked here before centre[radio] is read. A channel on a radio with
    // centre 0 is skipped. For example, a radio_0_freq of 867500000 and a chan_multiSF_0_if of
    // -400000 give 867100000.
    if (!optOn(s, prefix + "_enable") || !optLong(s, prefix + "_radio", &radio) || radio < 0 || radio > 1 ||
        centre[radio] == 0)
      continue;
    long long freq = 0;
    if (!channelFrequency(s, prefix, centre, &freq)) continue;
    json_object *c = json_object_new_object();
    addStr(c, "model", "LORA_MULTI");
    addInt(c, "frequency", freq);
    json_object_array_add(channels, c);
  }
  // Unlike multiSF channels, this entry is added even when its frequency cannot be computed, and
  // then it carries only its model. Its radio is not checked for centre 0, so a disabled radio
  // gives the IF offset alone as the frequency. Bandwidth and datarate are added only with a
  // frequency.
  if (optOn(s, "chan_Lora_std_enable")) {
    json_object *c = json_object_new_object();
    addStr(c, "model", "LORA_STD");
    long long freq = 0;
    if (channelFrequency(s, "chan_Lora_std", centre, &freq)) {
      addInt(c, "frequency", freq);
      unsigned long bw = 0;
      if (optULong(s, "chan_Lora_std_bandwidth", &bw)) addInt(c, "bandwidth", static_cast<long long>(bw));
      if (const std::string *sf = s->get("chan_Lora_std_spread_factor")) addInt(c, "datarate", std::atoi(sf->c_str()));
    }
    json_object_array_add(channels, c);
  }
  // The FSK channel's bandwidth and datarate are added whether or not a frequency was computed.
  if (optOn(s, "chan_FSK_enable")) {
    json_object *c = json_object_new_object();
    addStr(c, "model", "FSK_STD");
    long long freq = 0;
    if (channelFrequency(s, "chan_FSK", centre, &freq)) addInt(c, "frequency", freq);
    unsigned long v = 0;
    if (optULong(s, "chan_FSK_bandwidth", &v)) addInt(c, "bandwidth", static_cast<long long>(v));
    if (optULong(s, "chan_FSK_datarate", &v)) addInt(c, "datarate", static_cast<long long>(v));
    json_object_array_add(channels, c);
  }
}

// Whole text as a number (surrounding blanks allowed).
bool parseNumber(const char *text, double *out) {
  // errno is cleared so that an ERANGE left by an earlier call is not taken for overflow. strtod
  // skips leading blanks itself; trailing spaces and tabs are skipped below. For example, "
  // 12.5\t" is accepted and "12x" is refused.
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(v)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// A finite number with its integer part, held to the range of long long (a
// cast of a value outside it is undefined).
bool integral(double d, long long *ll) {
  if (!std::isfinite(d)) return false;
  *ll = d <= -0x1p63 ? LLONG_MIN : d >= 0x1p63 ? LLONG_MAX : static_cast<long long>(d);
  return true;
}

bool memberNumber(json_object *obj, const char *key, double *d, long long *ll) {
  json_object *v = nullptr;
  if (!obj || !key || !json_object_object_get_ex(obj, key, &v) || !v) return false;
  // Booleans count as 0 or 1; null, object and array members fail.
  switch (json_object_get_type(v)) {
    case json_type_int:
      *ll = json_object_get_int64(v);
      *d = static_cast<double>(*ll);
      return true;
    case json_type_double:
      *d = json_object_get_double(v);
      return integral(*d, ll);
    case json_type_boolean:
      *ll = json_object_get_boolean(v);
      *d = static_cast<double>(*ll);
      return true;
    case json_type_string: {
      const char *text = json_object_get_string(v);
      char *end = nullptr;
      errno = 0;
      // Decimal integer text is tried first so that large values keep full precision. "2.5" stops
      // at the dot and falls through to strtod, giving 2.5 and 2. "99999999999999999999" sets
      // ERANGE here, so strtod reads it and it saturates to LLONG_MAX. Empty text fails both
      // paths.
      long long n = std::strtoll(text, &end, 10);
      while (end && (*end == ' ' || *end == '\t')) ++end;
      if (end != text && end && !*end && errno == 0) {
        *ll = n;
        *d = static_cast<double>(n);
        return true;
      }
      return parseNumber(text, d) && integral(*d, ll);
    }
    default:
      return false;
  }
}

}  // namespace

void tarndRadioConfigFromUci(json_object *channels) {
  // For each of sx1301_0 to sx1301_7 that has type sx1301 and is not disabled, one entry is
  // appended per enabled channel. A null array or an unloadable package adds nothing.
  if (!channels) return;
  uci::Context ctx;
  uci::Package *p = nullptr;
  if (ctx.load("lora_pkt_fwd", &p) != uci::OK) return;
  for (int n = 0; n < 8; ++n) {
    const uci::Section *s = p->section("sx1301_" + std::to_string(n));
    if (!s || s->type() != "sx1301" || optOn(s, "disabled")) continue;
    radioChannels(s, channels);
  }
}

namespace {

json_object *configFromUci(bool devicesApart) {
  json_object *doc = json_object_new_object();
  if (!doc) return nullptr;
  uci::Context ctx;
  uci::Package *tarnd = nullptr, *fwd = nullptr;
  // A failed load of either package, or a missing gwbridge section, still returns an empty object
  // rather than NULL. The tarnd key appears only when a tarnd section exists.
  if (ctx.load("tarnd", &tarnd) != uci::OK || ctx.load("lora_pkt_fwd", &fwd) != uci::OK) return doc;
  const uci::Section *gw = tarnd->section("gwbridge");
  if (!gw) return doc;
  std::string eui = gatewayEuiText();
  json_object_object_add(doc, "gwbridge", gwBridgeObject(gw, eui));
  if (const uci::Section *t = tarnd->section("tarnd"))
    json_object_object_add(doc, "tarnd", tarndObject(t, fwd->section("freq_plan"), eui, devicesApart));
  return doc;
}

}  // namespace

json_object *tarndConfigFromUci(void) { return configFromUci(false); }

namespace {

// The file's document, or NULL (logged) when none is given or it is unusable.
json_object *configFile(const char *path) {
  if (!path) return nullptr;
  if (json_object *doc = json_object_from_file(path)) return doc;
  dbgLog(dbgModuleGet("tarnd"), 0, "Cannot load config file %s - load config from UCI", path);
  return nullptr;
}

}  // namespace

json_object *tarndConfigLoad(const char *path) {
  // Only a NULL path returns without logging before UCI is used.
  if (json_object *doc = configFile(path)) return doc;
  return tarndConfigFromUci();
}

json_object *tarndConfigLoadApart(const char *path, int *devicesApart) {
  json_object *doc = configFile(path);
  *devicesApart = !doc;
  return doc ? doc : configFromUci(true);
}

bool tarndCfgReadInt(json_object *obj, const char *key, long long *out) {
  double d;
  long long ll;
  // Integer members keep their exact value; doubles and numeric strings are truncated as described
  // in integral.
  if (!memberNumber(obj, key, &d, &ll)) return false;
  *out = ll;
  return true;
}

bool tarndCfgReadDouble(json_object *obj, const char *key, double *out) {
  double d;
  long long ll;
  if (!memberNumber(obj, key, &d, &ll)) return false;
  *out = d;
  return true;
}

int tarndCfgInt(json_object *obj, const char *key, int def) {
  long long v;
  // A missing or non-numeric member gives def.
  return tarndCfgReadInt(obj, key, &v) ? static_cast<int>(v) : def;
}

double tarndCfgDouble(json_object *obj, const char *key, double def) {
  double v;
  return tarndCfgReadDouble(obj, key, &v) ? v : def;
}

bool tarndCfgBool(json_object *obj, const char *key, bool def) {
  double v;
  // The value is read in its double form, so 0.5 or "0.5" counts as true and "0" as false.
  return tarndCfgReadDouble(obj, key, &v) ? v != 0 : def;
}

const char *tarndCfgStr(json_object *obj, const char *key, const char *def) {
  json_object *v = nullptr;
  // The returned text belongs to the document and is valid only while obj holds the member; a
  // non-string member gives def.
  if (!obj || !key || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
    return def;
  return json_object_get_string(v);
}

json_object *tarndCfgObj(json_object *obj, const char *key) {
  json_object *v = nullptr;
  // The object is borrowed, since json_object_object_get_ex takes no reference, so the caller must
  // not release it.
  if (!obj || !key || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_object))
    return nullptr;
  return v;
}

json_object *tarndCfgArr(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !key || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_array))
    return nullptr;
  return v;
}
