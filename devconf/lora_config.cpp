// The LoRa configuration document: work mode, radio parameters and the
// settings of the LoRa service the mode runs (packet forwarder with its MQTT
// bridge, multiplexer, Basic Station, the built-in network server) plus the
// packet filter, read from and written to their UCI packages and credential
// files; the service restarts, the two resets and the region numbering.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"
#include "lora_plan.h"
#include "runner.h"
#include "uci.h"
#include "uci_group.h"

namespace {

using devconf::UciGroup;

// read_text_file refuses files larger than 1 MiB (1048576 bytes).
constexpr size_t kTextFileMax = 1024 * 1024;
// A credential value equal to this text, or a token containing it, starts an upload instead of
// writing a file.
constexpr const char *kUploadMarker = "AJNXQ_ZVQ_FYGYR_HMTM";
// Stripped from a station token before it goes to the token file; UCI keeps the full text.
constexpr const char *kBearer = "Authorization: Bearer ";
constexpr const char *kStationToken = "/etc/station/token";

// Each position is a region number, shared with kTxRanges and lora_region_from_name.
constexpr const char *kRegionNames[devconf::kLoraRegions] = {"AS923", "KR920", "US915", "AU915", "EU868",
                                                             "IN865", "CN470", "EU433", "RU864"};

// restartServices runs these init scripts in this order.
constexpr const char *kRestarts[] = {"packet_forwarder", "sx130x_lora_pkt_fwd", "station", "sx130x_station",
                                     "tarnwick",         "loragwbridge",        "awsproxy"};

// ---- files ----------------------------------------------------------------

bool endsWith(const std::string &s, const char *tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The new text under a temporary name beside the file, synced, then renamed
// over it: readers see the old file or the whole new one.
bool replaceFile(const std::string &path, const char *text, mode_t mode) {
  // dir keeps its trailing slash. A path without a slash gives an empty dir, so the temporary goes
  // in ./, the same directory as the file, and rename never crosses directories.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  std::string tmp = (dir.empty() ? std::string("./") : dir) + ".tmp-XXXXXX";
  // mkostemp fills in XXXXXX with a unique suffix and creates the file exclusively. O_CLOEXEC
  // keeps the descriptor out of commands run later.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  // If fdopen fails the descriptor is closed here; otherwise fclose below closes it.
  if (fd >= 0 && !f) ::close(fd);
  size_t len = std::strlen(text);
  // The mode is set before any content is written, so a secret never sits with wider permissions.
  // fsync puts the data on disk before the rename makes it visible.
  bool ok = f && ::fchmod(fd, mode) == 0 && std::fwrite(text, 1, len, f) == len && std::fflush(f) == 0 &&
            ::fsync(fd) == 0;
  if (f && std::fclose(f) != 0) ok = false;
  // The rename happens only after every write, flush, sync and close has succeeded.
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    agent_log(3, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    // The temporary is removed only if mkostemp created it; errno is whatever the last failing
    // call left.
    if (fd >= 0) ::unlink(tmp.c_str());
  }
  return ok;
}

// Keys and tokens are readable by their owner only.
bool isSecret(const std::string &path) { return endsWith(path, ".key") || path == kStationToken; }

void writeCredential(const std::string &path, const char *text) {
  mode_t mode = 0644;
  struct stat st {};
  // Secrets always get 0600. Other files keep their current permission bits, or get 0644 when new.
  if (isSecret(path)) mode = 0600;
  else if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  replaceFile(path, text, mode);
}

// Missing, empty or oversized files all read as the empty string.
std::string fileText(const char *path) {
  char *t = read_text_file(path);
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

// Files a setter writes once its UCI changes are committed.
struct PendingFile {
  std::string path, text;
};
// Each write logs its own failure; nothing is reported back to the setter.
void writeFiles(const std::vector<PendingFile> &files) {
  for (const auto &f : files) writeCredential(f.path, f.text.c_str());
}

// ---- JSON and UCI values -------------------------------------------------

const cJSON *member(const cJSON *obj, const char *key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

// A null section reads as a missing option.
const std::string *opt(const uci::Section *s, const char *name) { return s ? s->get(name) : nullptr; }

// Non-numeric text counts as false, and any nonzero number such as 2 counts as true.
bool flagOf(const std::string &v) { return std::atoi(v.c_str()) != 0; }

// The comparison ignores case, and null on either side compares unequal.
bool sameText(const char *a, const char *b) { return a && b && ::strcasecmp(a, b) == 0; }

// Value kinds of a key: UCI text, decimal number, "1"/"0" flag, or the
// contents of a file.
enum class Kind { Text, Number, Flag, File };

// One row ties a document key to a UCI option or file, with its value kind and default. The same
// tables drive both the getters and the setters.
struct Field {
  const char *key;
  const char *option;  // or the file's path for Kind::File
  Kind kind;
  const char *fallback = nullptr;  // reading default; nullptr: key left out
};

// A stored option wins over the fallback; with neither, the key is left out.
void addValue(cJSON *obj, const Field &f, const std::string *v) {
  const char *text = v ? v->c_str() : f.fallback;
  // File keys always appear: the file's text, or an empty string when it cannot be read.
  if (f.kind == Kind::File) {
    cJSON_AddStringToObject(obj, f.key, fileText(f.option).c_str());
    return;
  }
  if (!text) return;
  switch (f.kind) {
    case Kind::Text: cJSON_AddStringToObject(obj, f.key, text); break;
    // atoi turns "1700" into 1700 and non-numeric text into 0.
    case Kind::Number: cJSON_AddNumberToObject(obj, f.key, std::atoi(text)); break;
    case Kind::Flag: cJSON_AddBoolToObject(obj, f.key, flagOf(text)); break;
    case Kind::File: break;
  }
}

template <size_t N>
void readFields(cJSON *obj, const uci::Section *s, const Field (&fields)[N]) {
  // Keys are added in table order, which becomes their order in the document.
  for (const Field &f : fields) addValue(obj, f, f.kind == Kind::File ? nullptr : opt(s, f.option));
}

// Applies one key of the document when its item has the field's type.
void applyField(UciGroup &g, const std::string &sec, const Field &f, const cJSON *item,
                std::vector<PendingFile> &files) {
  // Absent keys and values of the wrong JSON type leave the option unchanged; a port given as a
  // string is ignored, not converted.
  if (!item) return;
  switch (f.kind) {
    case Kind::Text:
      if (cJSON_IsString(item)) g.set(sec, f.option, item->valuestring);
      break;
    case Kind::Number:
      // Fractions are dropped through valueint.
      if (cJSON_IsNumber(item)) g.setI32(sec, f.option, item->valueint);
      break;
    case Kind::Flag:
      if (cJSON_IsBool(item)) g.setBool(sec, f.option, cJSON_IsTrue(item));
      break;
    case Kind::File:
      // File contents are queued rather than written, so files change only after the UCI commit
      // succeeds.
      if (cJSON_IsString(item)) files.push_back({f.option, item->valuestring});
      break;
  }
}

template <size_t N>
void applyFields(UciGroup &g, const std::string &sec, const cJSON *obj, const Field (&fields)[N],
                 std::vector<PendingFile> &files) {
  for (const Field &f : fields) applyField(g, sec, f, member(obj, f.key), files);
}

// ---- tables -----------------------------------------------------------------

constexpr Field kForwarderHead[] = {
    {"serverAddress", "server_address", Kind::Text, ""},
    {"serverPortUp", "serv_port_up", Kind::Number, "1700"},
    {"serverPortDown", "serv_port_down", Kind::Number, "1700"},
    {"pushTimeoutInMs", "push_timeout_ms", Kind::Number, "200"},
};
// The getter shows this key only for the UDP protocol and kBridgeKeepalive only for other
// protocols, but the setter applies both whenever they are present.
constexpr Field kForwarderUdpKeepalive = {"keepAliveIntervalInS", "keepalive_interval", Kind::Number, "5"};
constexpr Field kForwarderTail[] = {
    {"autoRestartThreshold", "autoquit_threshold", Kind::Number, "0"},
    {"dataRecovery", "data_recovery", Kind::Flag, "0"},
};
// The setter stores it only when it is a positive number.
constexpr Field kForwarderMtu = {"dgramMtu", "dgram_mtu", Kind::Number, "0"};
// Without a fallback, a missing stat_interval leaves the key out.
constexpr Field kForwarderStatInterval = {"statisticInterval", "stat_interval", Kind::Number};

constexpr Field kBridgeHead[] = {
    {"mqttBrokerAddress", "broker_ip", Kind::Text, ""},
    {"mqttBrokerPort", "broker_port", Kind::Number},
    {"mqttVersion", "mqtt_version", Kind::Text, ""},
    {"clientId", "client_id", Kind::Text, ""},
    {"isCleanSession", "clean_session", Kind::Flag, "1"},
    {"isRetain", "retain", Kind::Flag, "0"},
    {"qos", "qos", Kind::Number, "1"},
};
constexpr Field kBridgeKeepalive = {"keepaliveIntervalInS", "keepalive", Kind::Number, "10"};
constexpr Field kBridgeTail[] = {
    {"isEnabledUserAuthentication", "auth_enable", Kind::Flag, "0"},
    {"username", "username", Kind::Text, ""},
    {"password", "password", Kind::Text, ""},
    {"sslTlsMode", "tls_mode", Kind::Text, ""},
    {"tlsVersion", "tls_version", Kind::Text, ""},
    {"caCertificate", "/etc/gwbridge/ca.crt", Kind::File},
    {"clientCertificate", "/etc/gwbridge/tls.crt", Kind::File},
    {"clientKey", "/etc/gwbridge/tls.key", Kind::File},
    {"keyPassphrase", "tls_key_pwd", Kind::Text, ""},
    {"uplinkTopic", "rx_topic", Kind::Text, ""},
    {"downlinkTopic", "tx_topic", Kind::Text, ""},
    {"downlinkAcknowledgeTopic", "ack_topic", Kind::Text, ""},
    {"gatewayStatisticTopic", "stat_topic", Kind::Text, ""},
};

// The keys equal the option names and no row has a fallback, so only options set in a section
// appear.
constexpr Field kUplinkServer[] = {
    {"proto", "proto", Kind::Text},
    {"server_address", "server_address", Kind::Text},
    {"serv_port_up", "serv_port_up", Kind::Number},
    {"serv_port_down", "serv_port_down", Kind::Number},
    {"broker_port", "broker_port", Kind::Number},
    {"broker_ip", "broker_ip", Kind::Text},
    {"client_id", "client_id", Kind::Text},
    {"mqtt_version", "mqtt_version", Kind::Text},
    {"clean_session", "clean_session", Kind::Flag},
    {"retain", "retain", Kind::Flag},
    {"qos", "qos", Kind::Number},
    {"keepalive", "keepalive", Kind::Number},
    {"rx_topic", "rx_topic", Kind::Text},
    {"tx_topic", "tx_topic", Kind::Text},
    {"stat_topic", "stat_topic", Kind::Text},
    {"ack_topic", "ack_topic", Kind::Text},
    {"auth_enable", "auth_enable", Kind::Flag},
    {"username", "username", Kind::Text},
    {"password", "password", Kind::Text},
    {"tls_mode", "tls_mode", Kind::Text},
    {"tls_version", "tls_version", Kind::Text},
    {"tls_key_pwd", "tls_key_pwd", Kind::Text},
};
constexpr Field kMuxLog[] = {{"level", "level", Kind::Text}};
constexpr Field kMuxEnable[] = {{"enable", "enable", Kind::Flag}};
constexpr Field kMuxFullServer[] = {
    {"proto", "proto", Kind::Text},
    {"server_address", "server_address", Kind::Text},
    {"serv_port_up", "serv_port_up", Kind::Number},
    {"serv_port_down", "serv_port_down", Kind::Number},
};

constexpr Field kStation[] = {
    {"serverType", "server", Kind::Text},
    {"serverURL", "uri", Kind::Text, ""},
    {"serverPort", "port", Kind::Number},
    {"authenticationMode", "auth_mode", Kind::Text},
};
// Basic Station credentials: the key, its option and the file it names.
struct StationCredential {
  const char *key, *option, *path, *upload;
};
constexpr StationCredential kStationCredentials[] = {
    {"trustCACertificate", "trust", "/etc/station/server.trust", "server.trust"},
    {"clientCertificate", "crt", "/etc/station/client.crt", "client.crt"},
    {"clientKey", "key", "/etc/station/client.key", "client.key"},
};

constexpr Field kGeneral[] = {
    {"networkId", "network_id", Kind::Number},
    {"enableAdr", "adr_enable", Kind::Flag},
    {"adrMargin", "adr_margin_db", Kind::Number},
    {"minAdr", "dr_min", Kind::Number},
    {"maxAdr", "dr_max", Kind::Number},
    {"downlinkTxPower", "dl_pwr", Kind::Number},
    {"rx1Delay", "RECEIVE_DELAY1", Kind::Number},
    {"rx1DataRateOffset", "Rx1DrOffset", Kind::Number},
    // rx2Frequency: MHz here, Hz in UCI (handled apart)
    {"rx2DataRate", "Rx2Datarate", Kind::Number},
    {"uplinkDwellTimeLimit", "UpDwellTime", Kind::Number},
    {"downlinkDwellTimeLimit", "DownDwellTime", Kind::Number},
    {"deviceStatusRequestInterval", "status_interval", Kind::Number},
    {"statisticInterval", "stat_interval", Kind::Number},
    {"disableFrameCounterValidate", "DisableFcntCheck", Kind::Flag},
    {"logLevel", "loglvl", Kind::Number},
};
// The getter compares i+1 with this value, so insertion happens right after row index 7.
constexpr int kGeneralRx2After = 8;  // rx2Frequency follows rx1DataRateOffset

// The MQTT keys of the integration and of the gateway backend.
#define MQTT_FIELDS(ca, crt, key)                                 \
  {"mqttBrokerAddress", "broker_ip", Kind::Text, ""},             \
      {"mqttBrokerPort", "broker_port", Kind::Number},            \
      {"mqttVersion", "mqtt_version", Kind::Text, ""},            \
      {"clientId", "client_id", Kind::Text, ""},                  \
      {"isCleanSession", "clean_session", Kind::Flag, "1"},       \
      {"isRetain", "retain", Kind::Flag, "0"},                    \
      {"qos", "qos", Kind::Number, "1"},                          \
      {"keepaliveIntervalInS", "keepalive", Kind::Number, "10"},  \
      {"isEnabledUserAuthentication", "auth_enable", Kind::Flag, "0"}, \
      {"username", "username", Kind::Text, ""},                   \
      {"password", "password", Kind::Text, ""},                   \
      {"sslTlsMode", "tls_mode", Kind::Text, ""},                 \
      {"tlsVersion", "tls_version", Kind::Text, ""},              \
      {"caCertificate", ca, Kind::File},                          \
      {"clientCertificate", crt, Kind::File},                     \
      {"clientKey", key, Kind::File},                             \
      {"keyPassphrase", "tls_key_pwd", Kind::Text, ""}

// downlinkAcknowledgeTopic and ackTopic share topic_ack. Both read the same value, and when both
// are given the later row, ackTopic, wins.
constexpr Field kIntegration[] = {
    MQTT_FIELDS("/etc/tarnd/ca.crt", "/etc/tarnd/tls.crt", "/etc/tarnd/tls.key"),
    {"joinTopic", "topic_join", Kind::Text, ""},
    {"uplinkTopic", "topic_uplink", Kind::Text, ""},
    {"downlinkTopic", "topic_downlink", Kind::Text, ""},
    {"downlinkAcknowledgeTopic", "topic_ack", Kind::Text, ""},
    {"ackTopic", "topic_ack", Kind::Text, ""},
    {"statusTopic", "topic_status", Kind::Text, ""},
    {"aws_url", "aws_url", Kind::Text, ""},
    {"aws_port", "aws_port", Kind::Number},
    {"aws_root_ca", "/etc/tarnd/aws_ca.pem", Kind::File},
    {"aws_cert", "/etc/tarnd/aws_vendor.crt", Kind::File},
    {"aws_key", "/etc/tarnd/aws_vendor.key", Kind::File},
};
// The same MQTT rows with the gateway-bridge certificate paths, applied to the gwbridge section of
// the same package.
constexpr Field kBackend[] = {
    MQTT_FIELDS("/etc/tarnd/gwca.crt", "/etc/tarnd/gwtls.crt", "/etc/tarnd/gwtls.key"),
    {"uplinkTopic", "rx_topic", Kind::Text, ""},
    {"downlinkTopic", "tx_topic", Kind::Text, ""},
    {"downlinkAcknowledgeTopic", "ack_topic", Kind::Text, ""},
    {"gatewayStatisticTopic", "stat_topic", Kind::Text, ""},
};
#undef MQTT_FIELDS

// These fallbacks are what the getter reports for options not stored, for example discardPeriod
// 1800.
constexpr Field kAutoFilter[] = {
    {"enable", "filter_enable", Kind::Flag, "0"},
    {"discardPeriod", "bl_duration", Kind::Number, "1800"},
    {"joinPeriod", "join_period", Kind::Number, "1800"},
    {"joinInterval", "join_interval", Kind::Number, "6"},
    {"joinCount1", "join_count1", Kind::Number, "5"},
    {"joinCount2", "join_count2", Kind::Number, "20"},
};

// ---- getters ------------------------------------------------------------------

std::string workMode() {
  char buf[64];
  dev_get_lora_work_mode(buf, sizeof buf);
  return buf;
}

bool isUdp(const uci::Section *gc) {
  // A missing proto counts as UDP, and the comparison ignores case.
  const std::string *p = opt(gc, "proto");
  return !p || sameText(p->c_str(), "udp");
}

double channelMHz(const lora_chip_conf &chip, uint8_t radio, int32_t ifHz) {
  // A channel's absolute frequency is its radio's centre plus its IF, in MHz: 903000000 - 700000
  // gives 902.3.
  return (static_cast<double>(chip.radio[radio].freq_hz) + ifHz) / 1e6;
}

// Only radios 0 and 1 exist. A channel on any other index, or on a disabled radio, is left out of
// the document.
bool radioOn(const lora_chip_conf &chip, uint8_t radio) { return radio < 2 && chip.radio[radio].enable; }

cJSON *channelArrays(const lora_chip_conf *chips, int count, cJSON *obj) {
  cJSON *multi = cJSON_AddArrayToObject(obj, "multiSFLoRaChannel");
  cJSON *standard = cJSON_AddArrayToObject(obj, "standardLoRaChannel");
  cJSON *fsk = cJSON_AddArrayToObject(obj, "fskChannel");
  for (int c = 0; c < count; ++c) {
    const lora_chip_conf &chip = chips[c];
    // Channels are listed chip by chip, in slot order.
    for (const auto &ch : chip.multisf)
      if (ch.enable && radioOn(chip, ch.radio))
        cJSON_AddItemToArray(multi, cJSON_CreateNumber(channelMHz(chip, ch.radio, ch.if_hz)));
    if (chip.lora_std.enable && radioOn(chip, chip.lora_std.radio)) {
      cJSON *o = cJSON_CreateObject();
      cJSON_AddNumberToObject(o, "frequency", channelMHz(chip, chip.lora_std.radio, chip.lora_std.if_hz));
      cJSON_AddNumberToObject(o, "sf", chip.lora_std.spread_factor);
      cJSON_AddNumberToObject(o, "bandwidth", chip.lora_std.bandwidth);
      cJSON_AddItemToArray(standard, o);
    }
    if (chip.fsk.enable && radioOn(chip, chip.fsk.radio)) {
      cJSON *o = cJSON_CreateObject();
      cJSON_AddNumberToObject(o, "frequency", channelMHz(chip, chip.fsk.radio, chip.fsk.if_hz));
      cJSON_AddNumberToObject(o, "datarate", chip.fsk.datarate);
      cJSON_AddItemToArray(fsk, o);
    }
  }
  return obj;
}

cJSON *beaconObject() {
  // Fields that dev_get_lora_beacon_conf does not fill stay zero.
  lora_beacon_conf b{};
  dev_get_lora_beacon_conf(&b);
  cJSON *o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "beacon_period", b.period);
  cJSON_AddNumberToObject(o, "beacon_datarate", b.datarate);
  cJSON_AddNumberToObject(o, "beacon_bw_hz", b.bw_hz);
  cJSON_AddNumberToObject(o, "beacon_freq_hz", b.freq_hz);
  cJSON_AddNumberToObject(o, "beacon_freq_nb", b.freq_nb);
  cJSON_AddNumberToObject(o, "beacon_freq_step", b.freq_step);
  cJSON_AddNumberToObject(o, "beacon_power", b.power);
  return o;
}

cJSON *stringArray(const uci::Section *s, const char *name) {
  cJSON *a = cJSON_CreateArray();
  // A missing section or option gives an empty array, and a plain option becomes a one-element
  // array.
  const uci::Option *o = s ? s->option(name) : nullptr;
  if (!o) return a;
  if (!o->isList()) cJSON_AddItemToArray(a, cJSON_CreateString(o->value().c_str()));
  for (const auto &item : o->items()) cJSON_AddItemToArray(a, cJSON_CreateString(item.c_str()));
  return a;
}

// ---- setters' pieces ------------------------------------------------------------

// Replaces a list option with the strings of a JSON array.
void replaceList(UciGroup &g, const std::string &sec, const char *name, const cJSON *array) {
  // The old option is deleted first, so the array replaces the list. Non-string elements are
  // dropped, and an empty array leaves no option at all.
  g.del(sec, name);
  const cJSON *item;
  cJSON_ArrayForEach(item, array) {
    if (cJSON_IsString(item)) g.addList(sec, name, item->valuestring);
  }
}

void restartServices() {
  // Each script is run with restart, and the results are not checked.
  for (const char *svc : kRestarts) devconf::runCommand({std::string("/etc/init.d/") + svc, "restart"});
}

int missingSection(UciGroup &g, const char *what) {
  agent_log(3, "%s not found, nothing written\n", what);
  // Every caller reaches this before setting anything on g.
  g.commit();
  return uci::ERR_NOTFOUND;
}

// The gateway record as lora_pkt_fwd holds it now.
lora_gateway_conf currentGateway(const uci::Section *gc) {
  lora_gateway_conf rec{};
  // Missing or non-numeric options read as 0.
  auto u32 = [gc](const char *name) {
    const std::string *v = opt(gc, name);
    return v ? static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10)) : 0u;
  };
  // The gateway ID is stored as hexadecimal text.
  if (const std::string *v = opt(gc, "gateway_ID")) rec.gateway_id = std::strtoull(v->c_str(), nullptr, 16);
  if (const std::string *v = opt(gc, "server_address"))
    std::snprintf(rec.server_address, sizeof rec.server_address, "%s", v->c_str());
  // Ports are narrowed to 16 bits, so 70000 would become 4464.
  rec.serv_port_up = static_cast<uint16_t>(u32("serv_port_up"));
  rec.serv_port_down = static_cast<uint16_t>(u32("serv_port_down"));
  rec.keepalive_interval = u32("keepalive_interval");
  rec.stat_interval = u32("stat_interval");
  rec.fwd_valid_pkt = u32("fwd_valid_pkt") != 0;
  rec.fwd_error_pkt = u32("fwd_error_pkt") != 0;
  rec.fwd_nocrc_pkt = u32("fwd_nocrc_pkt") != 0;
  rec.push_timeout_ms = u32("push_timeout_ms");
  rec.fake_gps = u32("fake_gps") != 0;
  if (const std::string *v = opt(gc, "latitude")) rec.latitude = std::strtod(v->c_str(), nullptr);
  if (const std::string *v = opt(gc, "longitude")) rec.longitude = std::strtod(v->c_str(), nullptr);
  if (const std::string *v = opt(gc, "altitude")) rec.altitude = static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10));
  return rec;
}

// An unsigned decimal key (text, or a number): false when absent or not one.
bool unsignedKey(const cJSON *obj, const char *key, uint32_t *out) {
  const cJSON *item = member(obj, key);
  // Numbers from 0 to UINT32_MAX are truncated, so 5.9 gives 5.
  if (cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble <= UINT32_MAX) {
    *out = static_cast<uint32_t>(item->valuedouble);
    return true;
  }
  if (!cJSON_IsString(item) || !*item->valuestring) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(item->valuestring, &end, 10);
  // Strings must be decimal digits with nothing after them: "1700" passes, while "17x", "-1" and
  // values above UINT32_MAX fail.
  if (*end || errno || v > UINT32_MAX || item->valuestring[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// kHz below 1000, Hz above.
uint32_t documentBandwidth(double bw) { return bw < 1000 ? static_cast<uint32_t>(bw * 1000 + 0.5) : static_cast<uint32_t>(bw); }

// One element of a packet-forwarder channel array as a node, or false.
bool forwarderChannel(const cJSON *ch, int i, lora_channel_node *node) {
  const cJSON *freq = member(ch, "frequency");
  // Here the frequency is already in Hz and is truncated, unlike the MHz arrays of the radio
  // document.
  if (!cJSON_IsNumber(freq) || !(freq->valuedouble > 0) || freq->valuedouble >= 2147483648.0) {
    agent_log(3, "freq of channel %d ERR\n", i);
    return false;
  }
  *node = {};
  node->freq_hz = static_cast<int32_t>(freq->valuedouble);
  const cJSON *mod = member(ch, "modulation");
  if (!cJSON_IsString(mod)) {
    agent_log(3, "modulation of channel %d ERR\n", i);
    return false;
  }
  if (std::strcmp(mod->valuestring, "LORA") == 0) {
    const cJSON *cfg = member(ch, "loRaModulationConfig");
    if (!cJSON_IsObject(cfg)) {
      agent_log(3, "loRaModulationConfig of channel %d ERR\n", i);
      return false;
    }
    const cJSON *sfs = member(cfg, "spreadingFactors");
    if (!cJSON_IsArray(sfs)) {
      agent_log(3, "spreadingFactors of channel %d ERR\n", i);
      return false;
    }
    const cJSON *bw = member(cfg, "bandwidth");
    if (!cJSON_IsNumber(bw) || !(bw->valuedouble > 0) || bw->valuedouble > UINT32_MAX) {
      agent_log(3, "bandwidth of channel %d ERR\n", i);
      return false;
    }
    int n = cJSON_GetArraySize(sfs);
    // Several spreading factors on a 125 (kHz) channel make a multi-SF channel, which stores no SF
    // or bandwidth. Several SFs with any other bandwidth fall to the single-SF check below and are
    // refused.
    if (n > 1 && bw->valuedouble == 125) {
      node->kind = LORA_CHANNEL_MULTISF;
      return true;
    }
    const cJSON *sf = cJSON_GetArrayItem(sfs, 0);
    // A standard channel needs exactly one SF from 1 to 12. This refusal is not logged.
    if (n != 1 || !cJSON_IsNumber(sf) || sf->valuedouble < 1 || sf->valuedouble > 12) return false;
    node->kind = LORA_CHANNEL_STD;
    node->datarate = static_cast<uint32_t>(sf->valuedouble);
    // 125 becomes 125000, while 500000 stays 500000.
    node->bandwidth = documentBandwidth(bw->valuedouble);
    return true;
  }
  if (std::strcmp(mod->valuestring, "FSK") == 0) {
    const cJSON *cfg = member(ch, "fskModulationConfig");
    const cJSON *bw = member(cfg, "bandwidth"), *rate = member(cfg, "bitrate");
    // cJSON returns null when looking up a key in a null object, so a missing fskModulationConfig
    // also fails the number checks.
    if (!cJSON_IsObject(cfg) || !cJSON_IsNumber(bw) || !cJSON_IsNumber(rate) || !(bw->valuedouble > 0) ||
        !(rate->valuedouble > 0) || bw->valuedouble > UINT32_MAX || rate->valuedouble > UINT32_MAX)
      return false;
    node->kind = LORA_CHANNEL_FSK;
    node->bandwidth = documentBandwidth(bw->valuedouble);
    node->datarate = static_cast<uint32_t>(rate->valuedouble);
    return true;
  }
  agent_log(3, "modulation of channel %d ERR\n", i);
  return false;
}

}  // namespace

extern "C" {

int lora_region_from_name(const char *name) {
  // The match is exact and case-sensitive. A null or unknown name gives kLoraRegions, one past the
  // last region number.
  for (int i = 0; name && i < devconf::kLoraRegions; ++i)
    if (std::strcmp(name, kRegionNames[i]) == 0) return i;
  return devconf::kLoraRegions;
}

char *read_text_file(const char *path) {
  if (!path) return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives null, as an empty file does below.
  if (fd < 0) return nullptr;
  std::string text;
  char buf[8192];
  bool tooLong = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Stops as soon as the text passes the limit, so at most one buffer beyond it is ever held.
    if (text.size() > kTextFileMax) {
      tooLong = true;
      break;
    }
  }
  ::close(fd);
  if (tooLong) {
    agent_log(3, "%s is larger than %zu bytes, not read\n", path, kTextFileMax);
    return nullptr;
  }
  if (text.empty()) return nullptr;
  // The caller owns the malloc'd, NUL-terminated copy and releases it with free.
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void write_text_file(const char *path, const char *text) {
  if (!path || !text) return;
  // Goes through the credential writer: secrets get 0600, and the file is replaced whole through a
  // renamed temporary.
  writeCredential(path, text);
}

int dev_get_lora_work_mode(char *buf, int len) { return uci_get_config_option("lorawan.network.mode", buf, len); }

cJSON *dev_get_lora_radio_config(void) {
  cJSON *obj = cJSON_CreateObject();
  uci::Context c;
  uci::Package *p = nullptr;
  // Without the package or its freq_plan section the result is an empty object.
  const uci::Section *plan = c.load("lora_pkt_fwd", &p) == uci::OK ? p->section("freq_plan") : nullptr;
  if (!plan) return obj;
  if (const std::string *v = opt(plan, "region")) cJSON_AddStringToObject(obj, "region", v->c_str());
  if (const std::string *v = opt(plan, "region_variation")) cJSON_AddStringToObject(obj, "regionVariation", v->c_str());
  lora_chip_conf chips[LORA_CHIPS_MAX] = {};
  int count = 0;
  dev_get_lora_sx130x_conf(chips, &count);
  // When no chips are reported, the network counts as public.
  cJSON_AddBoolToObject(obj, "isLoRaWANPublic", count == 0 || chips[0].lorawan_public);
  if (const std::string *v = opt(plan, "FSB")) cJSON_AddStringToObject(obj, "frequencySubBand", v->c_str());
  channelArrays(chips, count, obj);
  cJSON_AddItemToObject(obj, "beacon", beaconObject());
  return obj;
}

cJSON *dev_get_lora_packet_forwarder_config(void) {
  cJSON *obj = cJSON_CreateObject();
  uci::Context c;
  uci::Package *fwd = nullptr, *br = nullptr;
  const uci::Section *gc = c.load("lora_pkt_fwd", &fwd) == uci::OK ? fwd->section("gateway_conf") : nullptr;
  const uci::Section *gw = c.load("loragwbr", &br) == uci::OK ? br->section("gwbridge") : nullptr;
  bool udp = isUdp(gc);
  const std::string *proto = opt(gc, "proto");
  // proto is non-null whenever udp is false, because isUdp treats a missing proto as UDP.
  cJSON_AddStringToObject(obj, "protocol", udp ? "udp" : proto->c_str());
  readFields(obj, gc, kForwarderHead);
  if (udp) addValue(obj, kForwarderUdpKeepalive, opt(gc, kForwarderUdpKeepalive.option));
  readFields(obj, gc, kForwarderTail);
  addValue(obj, kForwarderMtu, opt(gc, kForwarderMtu.option));
  // Without the bridge package or its section, the MQTT keys are left out.
  if (gw) {
    readFields(obj, gw, kBridgeHead);
    if (!udp) addValue(obj, kBridgeKeepalive, opt(gw, kBridgeKeepalive.option));
    readFields(obj, gw, kBridgeTail);
  }
  // statisticInterval is added last, after the bridge keys.
  addValue(obj, kForwarderStatInterval, opt(gc, kForwarderStatInterval.option));
  return obj;
}

cJSON *dev_get_lora_multiplexer_config(void) {
  cJSON *obj = cJSON_CreateObject();
  uci::Context c;
  uci::Package *p = nullptr;
  if (c.load("multiplexer", &p) != uci::OK) return obj;
  cJSON *log = cJSON_CreateObject(), *mx = cJSON_CreateObject(), *full = cJSON_CreateObject();
  cJSON *servers = cJSON_CreateArray(), *prom = cJSON_CreateObject();
  // Sections named log, mx, full_server and prometheus_exporter fill their own objects. Every
  // other section becomes one uplink_server element, in package order.
  for (const auto &s : p->sections()) {
    if (s.name() == "log") readFields(log, &s, kMuxLog);
    else if (s.name() == "mx") readFields(mx, &s, kMuxEnable);
    else if (s.name() == "full_server") readFields(full, &s, kMuxFullServer);
    else if (s.name() == "prometheus_exporter") readFields(prom, &s, kMuxEnable);
    else {
      cJSON *e = cJSON_CreateObject();
      readFields(e, &s, kUplinkServer);
      cJSON_AddItemToArray(servers, e);
    }
  }
  cJSON_AddItemToObject(obj, "log", log);
  cJSON_AddItemToObject(obj, "mx", mx);
  cJSON_AddItemToObject(obj, "full_server", full);
  cJSON_AddItemToObject(obj, "uplink_server", servers);
  cJSON_AddItemToObject(obj, "prometheus_exporter", prom);
  return obj;
}

cJSON *dev_get_lora_basic_station_config(void) {
  cJSON *obj = cJSON_CreateObject();
  uci::Context c;
  uci::Package *p = nullptr;
  const uci::Section *s = c.load("station", &p) == uci::OK ? p->section("station") : nullptr;
  if (!s) return obj;
  readFields(obj, s, kStation);
  for (const auto &cred : kStationCredentials) {
    const std::string *path = opt(s, cred.option);
    // The option holds a file path, and the document carries that file's text: empty when the
    // option or the file is missing.
    cJSON_AddStringToObject(obj, cred.key, path ? fileText(path->c_str()).c_str() : "");
  }
  const std::string *token = opt(s, "token");
  cJSON_AddStringToObject(obj, "token", token ? token->c_str() : "");
  return obj;
}

cJSON *dev_get_lora_network_server_config(void) {
  cJSON *obj = cJSON_CreateObject();
  uci::Context c;
  uci::Package *p = nullptr;
  if (c.load("tarnd", &p) != uci::OK) return obj;
  const uci::Section *t = p->section("tarnd"), *gw = p->section("gwbridge");
  cJSON *general = cJSON_AddObjectToObject(obj, "general");
  for (int i = 0; i < static_cast<int>(std::size(kGeneral)); ++i) {
    addValue(general, kGeneral[i], opt(t, kGeneral[i].option));
    if (i + 1 != kGeneralRx2After) continue;
    // Stored in Hz and shown in MHz, so 923300000 gives 923.3.
    if (const std::string *v = opt(t, "Rx2Frequency"))
      cJSON_AddNumberToObject(general, "rx2Frequency", std::strtod(v->c_str(), nullptr) / 1e6);
  }
  cJSON *integration = cJSON_AddObjectToObject(obj, "globalIntegration");
  const std::string *enable = opt(t, "integration_enable"), *mode = opt(t, "integration_mode");
  const char *integrationMode = "none";
  // Integration is none only when integration_enable parses to 0. Otherwise a missing mode or
  // "mqtt" gives mqtt, "aws-iot" passes through, and any other mode gives none.
  if (!(enable && std::atoi(enable->c_str()) == 0)) {
    if (!mode || *mode == "mqtt") integrationMode = "mqtt";
    else if (*mode == "aws-iot") integrationMode = "aws-iot";
  }
  cJSON_AddStringToObject(integration, "integrationMode", integrationMode);
  readFields(integration, t, kIntegration);
  // A missing gwbridge section still yields the object, filled with fallbacks and file contents.
  readFields(cJSON_AddObjectToObject(obj, "gatewayBackend"), gw, kBackend);
  return obj;
}

cJSON *dev_get_lora_packet_filter_config(void) {
  cJSON *obj = cJSON_CreateObject();
  uci::Context c;
  uci::Package *p = nullptr;
  const uci::Section *gc = c.load("lora_pkt_fwd", &p) == uci::OK ? p->section("gateway_conf") : nullptr;
  // Without gateway_conf the autoFilter keys show their fallbacks.
  readFields(cJSON_AddObjectToObject(obj, "autoFilter"), gc, kAutoFilter);
  cJSON *white = cJSON_AddObjectToObject(obj, "whitelist");
  const std::string *en = opt(gc, "white_enable");
  // The whitelist is off unless white_enable is stored with a nonzero number.
  cJSON_AddBoolToObject(white, "enable", en && flagOf(*en));
  cJSON_AddItemToObject(white, "netList", stringArray(gc, "white_netids"));
  cJSON_AddItemToObject(white, "ouiList", stringArray(gc, "white_ouis"));
  return obj;
}

char *dev_get_lora_config_json(void) {
  cJSON *doc = cJSON_CreateObject();
  if (!doc) return nullptr;
  std::string mode = workMode();
  cJSON_AddStringToObject(doc, "workMode", mode.c_str());
  cJSON_AddItemToObject(doc, "radioParameters", dev_get_lora_radio_config());
  // Modes are compared ignoring case.
  bool pf = sameText(mode.c_str(), "packet_forwarder"), bs = sameText(mode.c_str(), "basic_station"),
       ns = sameText(mode.c_str(), "network_server");
  // For these three modes the document names all three service keys, with null for those not
  // selected; multiplexer appears only for the packet forwarder. Any other mode omits them all.
  if (pf || bs || ns) {
    cJSON_AddItemToObject(doc, "packet_forwarder", pf ? dev_get_lora_packet_forwarder_config() : cJSON_CreateNull());
    if (pf) cJSON_AddItemToObject(doc, "multiplexer", dev_get_lora_multiplexer_config());
    cJSON_AddItemToObject(doc, "basic_station", bs ? dev_get_lora_basic_station_config() : cJSON_CreateNull());
    cJSON_AddItemToObject(doc, "network_server", ns ? dev_get_lora_network_server_config() : cJSON_CreateNull());
  }
  // The packet filter is reported whatever the mode.
  cJSON_AddItemToObject(doc, "packetFilter", dev_get_lora_packet_filter_config());
  char *text = devconf::jsonPrint(doc);
  cJSON_Delete(doc);
  return text;
}

int dev_set_lora_workmode_config(const cJSON *mode) {
  // A missing or non-string workMode is skipped and reports 0.
  if (!cJSON_IsString(mode)) return 0;
  return uci_set_config_option("lorawan.network.mode", mode->valuestring);
}

int dev_set_lora_radio_config(const cJSON *obj) {
  if (!cJSON_IsObject(obj)) return 0;
  const cJSON *region = member(obj, "region");
  int number = 0;
  UciGroup g("lora_pkt_fwd");
  // A missing gateway_conf stops the whole call; freq_plan is created when absent.
  if (!g.hasSection("gateway_conf")) return missingSection(g, "lora_pkt_fwd.gateway_conf");
  g.ensureSection("freq_plan", "freq_plan");
  if (cJSON_IsString(region)) {
    // An unknown region name is still stored, but its number becomes kLoraRegions, so no preset
    // applies and applyTxRange leaves TX off. Without a region key the number stays 0 and the
    // first region's TX range is used.
    number = lora_region_from_name(region->valuestring);
    g.set("freq_plan", "region", region->valuestring);
  }
  const cJSON *variation = member(obj, "regionVariation");
  if (cJSON_IsString(variation)) g.set("freq_plan", "region_variation", variation->valuestring);
  g.set("gateway_conf", "freq_conf_mode", "standard");
  // Region settings are committed before any channel is written. A commit error returns here and
  // skips both the channels and the beacon.
  int rc = g.commit();
  if (rc) return rc;

  // Only an explicit false makes the network private; an absent key or any other value gives 1.
  uint8_t pub = !cJSON_IsFalse(member(obj, "isLoRaWANPublic"));
  const cJSON *fsb = member(obj, "frequencySubBand");
  // 2, 3 and 6 are US915, AU915 and CN470. For them, a sub-band name other than "custom" selects
  // the preset. Anything else plans from the channel arrays, and writes nothing if all three
  // arrays are absent.
  bool preset = number == 2 || number == 3 || number == 6;
  if (preset && cJSON_IsString(fsb) && !sameText(fsb->valuestring, "custom"))
    dev_set_lora_fsb(number, fsb->valuestring, pub);
  else
    dev_set_lora_channels_json(member(obj, "multiSFLoRaChannel"), member(obj, "standardLoRaChannel"),
                               member(obj, "fskChannel"), number, pub);

  const cJSON *beacon = member(obj, "beacon");
  if (!cJSON_IsObject(beacon)) return 0;
  lora_beacon_conf b{};
  // Beacon keys not given keep the current configuration, and infodesc is first taken from its own
  // UCI option.
  dev_get_lora_beacon_conf(&b);
  char text[16];
  if (uci_get_config_option("lora_pkt_fwd.gateway_conf.beacon_infodesc", text, sizeof text) == 0)
    b.infodesc = static_cast<uint8_t>(std::atoi(text));
  // Numbers that fit the field; others keep its value.
  auto take = [beacon](const char *key, auto &field) {
    using Field = std::remove_reference_t<decltype(field)>;
    const cJSON *v = member(beacon, key);
    // A value is accepted only between 0 and the field type's maximum, so 300 would keep the old
    // value of an 8-bit field.
    if (cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble <= std::numeric_limits<Field>::max())
      field = static_cast<Field>(v->valuedouble);
  };
  take("beacon_period", b.period);
  take("beacon_freq_hz", b.freq_hz);
  take("beacon_freq_nb", b.freq_nb);
  take("beacon_freq_step", b.freq_step);
  take("beacon_datarate", b.datarate);
  take("beacon_bw_hz", b.bw_hz);
  take("beacon_power", b.power);
  take("beacon_infodesc", b.infodesc);
  return dev_set_lora_beacon_conf(&b);
}

int dev_set_lora_packet_forwarder_config(const cJSON *obj) {
  if (!cJSON_IsObject(obj)) return 0;
  UciGroup fwd("lora_pkt_fwd"), br("loragwbr");
  // Both packages are required. The bridge group is committed unchanged as well before returning.
  if (!fwd.hasSection("gateway_conf") || !br.loaded()) {
    br.commit();
    return missingSection(fwd, "lora_pkt_fwd.gateway_conf or loragwbr");
  }
  std::vector<PendingFile> files;
  const cJSON *proto = member(obj, "protocol");
  if (cJSON_IsString(proto)) fwd.set("gateway_conf", "proto", proto->valuestring);
  applyFields(fwd, "gateway_conf", obj, kForwarderHead, files);
  // Both keepalive keys are applied whatever the protocol, although the getter shows only one of
  // them.
  applyField(fwd, "gateway_conf", kForwarderUdpKeepalive, member(obj, kForwarderUdpKeepalive.key), files);
  applyFields(fwd, "gateway_conf", obj, kForwarderTail, files);
  const cJSON *mtu = member(obj, kForwarderMtu.key);
  // Only a positive MTU is stored; 0 or a negative value leaves the option as it is.
  if (cJSON_IsNumber(mtu) && mtu->valuedouble > 0) fwd.setI32("gateway_conf", "dgram_mtu", mtu->valueint);
  applyField(fwd, "gateway_conf", kForwarderStatInterval, member(obj, kForwarderStatInterval.key), files);
  if (br.hasSection("gwbridge")) {
    applyFields(br, "gwbridge", obj, kBridgeHead, files);
    applyField(br, "gwbridge", kBridgeKeepalive, member(obj, kBridgeKeepalive.key), files);
    applyFields(br, "gwbridge", obj, kBridgeTail, files);
  } else {
    // Without the gwbridge section no bridge keys are applied, and any queued certificate files
    // are dropped.
    files.clear();
  }
  int rc = fwd.commit();
  int rc2 = br.commit();
  // Certificate files are written only when both commits succeed. The forwarder's error is
  // reported before the bridge's.
  if (rc == 0 && rc2 == 0) writeFiles(files);
  return rc ? rc : rc2;
}

int dev_set_lora_multiplexer_config(const cJSON *obj) {
  if (!cJSON_IsObject(obj)) return 0;
  UciGroup g("multiplexer");
  // Without the package nothing is applied, and the commit result is returned.
  if (!g.loaded()) return g.commit();
  std::vector<PendingFile> files;
  // Only sections that exist are written; none is created.
  auto fixed = [&](const char *sec, const char *key, const auto &fields) {
    const cJSON *o = member(obj, key);
    if (g.hasSection(sec) && cJSON_IsObject(o)) applyFields(g, sec, o, fields, files);
  };
  fixed("log", "log", kMuxLog);
  if (g.hasSection("mx")) {
    // mx enable is reset to 0 first, so an mx object without enable, or no mx object at all, turns
    // it off.
    g.set("mx", "enable", "0");
    fixed("mx", "mx", kMuxEnable);
  }
  fixed("full_server", "full_server", kMuxFullServer);
  const cJSON *servers = member(obj, "uplink_server");
  if (!cJSON_IsArray(servers)) servers = nullptr;
  const cJSON *e;
  int n = 0;
  cJSON_ArrayForEach(e, servers) {
    // Array element n updates the nth existing uplink_server section. Extra elements are ignored
    // and no section is added.
    const uci::Section *s = g.package()->nth("uplink_server", n++);
    if (!s) break;
    // A non-object element still uses up its section, leaving that section unchanged.
    if (cJSON_IsObject(e)) applyFields(g, s->name(), e, kUplinkServer, files);
  }
  fixed("prometheus_exporter", "prometheus_exporter", kMuxEnable);
  return g.commit();
}

int dev_set_lora_basic_station_config(const cJSON *obj) {
  if (!cJSON_IsObject(obj)) return 0;
  UciGroup g("station");
  if (!g.hasSection("station")) return missingSection(g, "station.station");
  std::vector<PendingFile> files;
  std::vector<StationCredential> uploads;
  applyFields(g, "station", obj, kStation, files);
  for (const auto &cred : kStationCredentials) {
    const cJSON *item = member(obj, cred.key);
    if (!cJSON_IsString(item)) continue;
    // Any string sets the option to the fixed path. The marker queues an upload, an empty string
    // writes nothing, and any other text is written to that path.
    g.set("station", cred.option, cred.path);
    if (std::strcmp(item->valuestring, kUploadMarker) == 0) uploads.push_back(cred);
    else if (*item->valuestring) files.push_back({cred.path, item->valuestring});
  }
  const cJSON *token = member(obj, "token");
  if (cJSON_IsString(token)) {
    g.set("station", "token", token->valuestring);
    // For the token, the marker only has to appear somewhere in the text.
    if (std::strstr(token->valuestring, kUploadMarker)) {
      uploads.push_back({"token", "token", kStationToken, "token"});
    } else {
      const char *t = token->valuestring;
      // "Authorization: Bearer abc" writes only abc to the token file.
      if (std::strncmp(t, kBearer, std::strlen(kBearer)) == 0) t += std::strlen(kBearer);
      files.push_back({kStationToken, t});
    }
  }
  // Files and then uploads follow only after a successful commit.
  int rc = g.commit();
  if (rc) return rc;
  writeFiles(files);
  for (const auto &u : uploads) station_cert_upload_start(u.upload, u.path);
  return 0;
}

int dev_set_lora_network_server_config(const cJSON *obj) {
  if (!cJSON_IsObject(obj)) return 0;
  UciGroup g("tarnd");
  if (!g.hasSection("tarnd")) return missingSection(g, "tarnd.tarnd");
  std::vector<PendingFile> files;
  const cJSON *general = member(obj, "general");
  if (cJSON_IsObject(general)) {
    applyFields(g, "tarnd", general, kGeneral, files);
    const cJSON *rx2 = member(general, "rx2Frequency");
    int32_t hz;
    // Given in MHz and stored as whole Hz, so 923.3 stores 923300000. Values that mhzToHz refuses
    // are skipped.
    if (cJSON_IsNumber(rx2) && devconf::mhzToHz(rx2->valuedouble, &hz)) g.setI32("tarnd", "Rx2Frequency", hz);
  }
  const cJSON *integration = member(obj, "globalIntegration");
  if (cJSON_IsObject(integration)) {
    const cJSON *mode = member(integration, "integrationMode");
    if (cJSON_IsString(mode)) {
      g.set("tarnd", "integration_mode", mode->valuestring);
      // integration_enable follows the mode; only "none" turns it off.
      g.setBool("tarnd", "integration_enable", std::strcmp(mode->valuestring, "none") != 0);
    }
    applyFields(g, "tarnd", integration, kIntegration, files);
  }
  const cJSON *backend = member(obj, "gatewayBackend");
  // Backend keys are applied only when the gwbridge section already exists.
  if (cJSON_IsObject(backend) && g.hasSection("gwbridge")) applyFields(g, "gwbridge", backend, kBackend, files);
  int rc = g.commit();
  if (rc == 0) writeFiles(files);
  return rc;
}

int dev_set_lora_packet_filter_config(const cJSON *obj) {
  if (!cJSON_IsObject(obj)) return 0;
  UciGroup g("lora_pkt_fwd");
  if (!g.hasSection("gateway_conf")) return missingSection(g, "lora_pkt_fwd.gateway_conf");
  std::vector<PendingFile> files;
  const cJSON *autoFilter = member(obj, "autoFilter");
  if (cJSON_IsObject(autoFilter)) applyFields(g, "gateway_conf", autoFilter, kAutoFilter, files);
  const cJSON *white = member(obj, "whitelist");
  // Without a whitelist object, only the auto-filter changes are committed and the station package
  // is not touched.
  if (!cJSON_IsObject(white)) return g.commit();
  const cJSON *enable = member(white, "enable");
  if (cJSON_IsBool(enable)) g.setBool("gateway_conf", "white_enable", cJSON_IsTrue(enable));
  const cJSON *nets = member(white, "netList"), *ouis = member(white, "ouiList");
  if (cJSON_IsArray(nets)) replaceList(g, "gateway_conf", "white_netids", nets);
  if (cJSON_IsArray(ouis)) replaceList(g, "gateway_conf", "white_ouis", ouis);
  // Committed before the station copy; an error returns without touching the station.
  int rc = g.commit();
  if (rc) return rc;

  UciGroup st("station");
  // A missing station section is not an error here.
  if (!st.hasSection("station")) {
    st.commit();
    return 0;
  }
  if (cJSON_IsArray(nets)) replaceList(st, "station", "whitelist_netid", nets);
  if (cJSON_IsArray(ouis)) replaceList(st, "station", "whitelist_oui", ouis);
  // The station enable follows the document's enable, so an absent enable turns the station
  // whitelist off. The counts are the array sizes only while enabled, and 0 otherwise.
  bool on = cJSON_IsTrue(enable);
  st.setBool("station", "whitelist_enable", on);
  st.setI32("station", "whitelist_netids_cnt", on && cJSON_IsArray(nets) ? cJSON_GetArraySize(nets) : 0);
  st.setI32("station", "whitelist_ouis_cnt", on && cJSON_IsArray(ouis) ? cJSON_GetArraySize(ouis) : 0);
  return st.commit();
}

void dev_set_lora_config_json(const char *text, int restart) {
  // Each part setter ignores a missing or non-object part. They run in this order, and their
  // results are not collected.
  cJSON *doc = text ? cJSON_Parse(text) : nullptr;
  if (!doc) return;
  dev_set_lora_workmode_config(member(doc, "workMode"));
  dev_set_lora_radio_config(member(doc, "radioParameters"));
  dev_set_lora_packet_forwarder_config(member(doc, "packet_forwarder"));
  dev_set_lora_multiplexer_config(member(doc, "multiplexer"));
  dev_set_lora_basic_station_config(member(doc, "basic_station"));
  dev_set_lora_network_server_config(member(doc, "network_server"));
  dev_set_lora_packet_filter_config(member(doc, "packetFilter"));
  cJSON_Delete(doc);
  // Only the low byte of restart counts, so 256 means no restart.
  if (restart & 0xff) restartServices();
}

int dev_set_packet_forwarder_conf_json(const char *text) {
  cJSON *doc = text ? cJSON_Parse(text) : nullptr;
  if (!doc) {
    agent_log(3, "parse config json ERR\n");
    return -1;
  }
  const cJSON *region = member(doc, "region");
  // A missing, non-string or unknown region fails the whole call before anything is written.
  int number = cJSON_IsString(region) ? lora_region_from_name(region->valuestring) : devconf::kLoraRegions;
  if (number >= devconf::kLoraRegions) {
    agent_log(3, "region ERR\n");
    cJSON_Delete(doc);
    return -1;
  }
  const cJSON *channels = member(doc, "channels");
  if (!cJSON_IsArray(channels)) {
    agent_log(3, "channels ERR\n");
    cJSON_Delete(doc);
    return -1;
  }
  agent_log(6, "channels size %d\n", cJSON_GetArraySize(channels));
  lora_channel_node *list = nullptr;
  const cJSON *ch;
  int i = 0;
  // Invalid elements are skipped, and i counts every element so the logged index matches the array
  // position.
  cJSON_ArrayForEach(ch, channels) {
    lora_channel_node node;
    if (forwarderChannel(ch, i++, &node)) {
      // These malloc'd nodes are freed by lora_channel_list_free after planning.
      auto *n = static_cast<lora_channel_node *>(std::malloc(sizeof node));
      if (n) {
        *n = node;
        lora_channel_list_insert(&list, n);
      }
    }
  }

  // Start from what the forwarder has: keys the document leaves out keep
  // their values, and so does the network's sync word.
  lora_gateway_conf gw{};
  {
    uci::Context c;
    uci::Package *p = nullptr;
    // A missing package or section gives an all-zero record.
    gw = currentGateway(c.load("lora_pkt_fwd", &p) == uci::OK ? p->section("gateway_conf") : nullptr);
  }
  const cJSON *addr = member(doc, "serverAddress");
  if (cJSON_IsString(addr)) std::snprintf(gw.server_address, sizeof gw.server_address, "%s", addr->valuestring);
  uint32_t v;
  // Ports are narrowed to 16 bits.
  if (unsignedKey(doc, "serverPortUp", &v)) gw.serv_port_up = static_cast<uint16_t>(v);
  if (unsignedKey(doc, "serverPortDown", &v)) gw.serv_port_down = static_cast<uint16_t>(v);
  // The key names here, such as pushTimeout and keepaliveInterval, differ from those of the full
  // document.
  if (unsignedKey(doc, "pushTimeout", &v)) gw.push_timeout_ms = v;
  if (unsignedKey(doc, "statisticInterval", &v)) gw.stat_interval = v;
  if (unsignedKey(doc, "keepaliveInterval", &v)) gw.keepalive_interval = v;
  dev_set_lora_gateway_conf(&gw);
  // region is non-null here, because only a string can pass the region-number check.
  dev_set_lora_region(region->valuestring);

  lora_chip_conf current[LORA_CHIPS_MAX] = {};
  int count = 0;
  dev_get_lora_sx130x_conf(current, &count);
  // The public flag is kept from the stored chips; when none are stored, the network counts as
  // public.
  uint8_t pub = count == 0 || current[0].lorawan_public;
  agent_log(6, "start caculate channel\n");
  lora_chip_conf chips[LORA_CHIPS_MAX] = {};
  // If no channel was valid the list is null: the planner only logs, and every chip is written
  // disabled.
  dev_assign_lora_channels(list, chips, LORA_CHIPS_MAX);
  lora_channel_list_free(&list);
  devconf::applyTxRange(chips, number);
  devconf::writeChips(chips, pub);
  cJSON_Delete(doc);
  return 0;
}

void dev_lora_config_reset(void) {
  for (const char *pkg : {"lora_pkt_fwd", "tarnd", "loragwbr", "lorawan", "station"}) {
    std::string path = std::string("/etc/config/") + pkg;
    // Files already missing are fine; other failures are logged and the reset continues.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      agent_log(3, "cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
  }
  // Defaults scripts rebuild the removed packages, while loragwbr is copied from /rom instead.
  devconf::runCommand({"/rom/etc/uci-defaults/70_basic_station"});
  devconf::runCommand({"/rom/etc/uci-defaults/90_lora_pkt_fwd"});
  char *bridge = read_text_file("/rom/etc/config/loragwbr");
  // The copy replaces the file whole, with mode 0644.
  if (bridge) replaceFile("/etc/config/loragwbr", bridge, 0644);
  else agent_log(3, "no default /rom/etc/config/loragwbr\n");
  std::free(bridge);
  devconf::runCommand({"/rom/etc/uci-defaults/90_tarnd"});
  devconf::runCommand({"/rom/etc/uci-defaults/99_lorawan"});
  // Services are restarted only after every package has been rebuilt.
  restartServices();
}

void dev_network_server_reset(void) {
  // Gateway, device and application data of the network server are cleared before it is restarted.
  uci_clear_ns_gateway();
  uci_clear_ns_devices();
  uci_clear_ns_app();
  devconf::runCommand({"/etc/init.d/tarnwick", "restart"});
}

}  // extern "C"
