// Network status for the agent: each uplink's interface status from ubus,
// the Wi-Fi client's link from iw, the modem's status from the local broker
// (or vandrix), multi-WAN tracking, interface counters from /proc/net/dev
// and the Wi-Fi scan.
#include <cjson/cJSON.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"
#include "runner.h"
#include "wifiscan.h"

namespace {

// Uplinks reported by dev_get_network_status, in this order; each is skipped unless UCI has it as
// an interface section.
constexpr const char *kUplinks[] = {"wan", "wan0", "wwan"};
// The Wi-Fi client interface whose link is read with iw and on which the scan runs.
constexpr const char *kWifiClient = "apcli0";
// Topic whose retained status message cellularStatus tries before falling back to vandrix.
constexpr const char *kLteTopic = "/system/network/lte/status";

// A lookup by exact key; cJSON returns null for a null object, so a missing ubus status can be
// passed straight through.
const cJSON *member(const cJSON *obj, const char *key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

// network.<name> is a section of type "interface".
bool isInterface(const char *name) {
  char type[32];
  std::string path = std::string("network.") + name;
  // True only when the lookup succeeds and the section type reads exactly "interface"; a missing
  // section or any other type gives false.
  return uci_get_config_option(path.c_str(), type, sizeof type) == 0 && std::strcmp(type, "interface") == 0;
}

// The interface's status document from ubus (caller deletes), or NULL.
cJSON *ubusStatus(const char *name) {
  std::string out;
  std::string object = std::string("network.interface.") + name;
  int rc = devconf::runCommand({"ubus", "call", object, "status"}, {.output = &out});
  // Only a command that could not start is logged here; one that ran but printed nothing or an
  // error falls through to the parse, which then fails and is logged below.
  if (rc == devconf::kCommandNotStarted) {
    agent_log(3, "popen failed: %s\n", "ubus");
    return nullptr;
  }
  cJSON *status = cJSON_Parse(out.c_str());
  if (!status) agent_log(3, "failed to parse ubus %s status to JSON: %s\n", name, out.c_str());
  return status;
}

void copyMember(cJSON *to, const char *key, const cJSON *from) {
  const cJSON *item = member(from, key);
  // Copies deeply so the member outlives the source status, which the caller deletes right after;
  // an absent key adds nothing.
  if (item) cJSON_AddItemToObject(to, key, cJSON_Duplicate(item, true));
}

// Returns the text from position from with trailing carriage returns and spaces removed; e.g. for
// "\tSSID: home \r" the caller passes 7 and gets "home".
std::string firstLineRest(const std::string &line, size_t from) {
  std::string rest = line.substr(from);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
  return rest;
}

// The Wi-Fi client's link from "iw dev apcli0 link" and "... info".
cJSON *wifiLink() {
  // These defaults are reported when iw prints nothing: not associated, empty ssid and bssid,
  // channel -1, rate and rssi 0.
  bool associated = false;
  std::string ssid, bssid;
  int channel = -1, rssi = 0;
  double rate = 0;
  std::string out;
  devconf::runCommand({"iw", "dev", kWifiClient, "link"}, {.output = &out});
  std::istringstream link(out);
  for (std::string line; std::getline(link, line);) {
    // Finding this line is what marks the link associated; the BSSID is the 17 characters after
    // the 13 of "Connected to ", cut at a blank if shorter.
    if (size_t at = line.find("Connected to "); at != std::string::npos) {
      bssid = line.substr(at + 13, 17);
      if (size_t blank = bssid.find(' '); blank != std::string::npos) bssid.resize(blank);
      associated = true;
    } else if (size_t s = line.find("SSID: "); s != std::string::npos) {
      ssid = firstLineRest(line, s + 6);
    } else if (size_t g = line.find("signal:"); g != std::string::npos) {
      // atoi reads the leading signed number after "signal:", e.g. " -54 dBm" gives -54.
      rssi = std::atoi(line.c_str() + g + 7);
    } else if (size_t t = line.find("tx bitrate:"); t != std::string::npos) {
      // strtod reads the number after "tx bitrate:", e.g. " 72.2 MBit/s" gives 72.2, reported
      // below multiplied by 1000 as 72200.
      rate = std::strtod(line.c_str() + t + 11, nullptr);
    }
  }
  devconf::runCommand({"iw", "dev", kWifiClient, "info"}, {.output = &out});
  std::istringstream info(out);
  for (std::string line; std::getline(info, line);) {
    int ch = 0;
    // Only a line that starts with a tab and "channel" matches, and the first one wins; e.g.
    // "\tchannel 6 (2437 MHz)" gives 6.
    if (std::sscanf(line.c_str(), "\tchannel %d", &ch) == 1) {
      channel = ch;
      break;
    }
  }
  // The caller owns the returned object and attaches it to the wan0 entry.
  cJSON *dev = cJSON_CreateObject();
  cJSON_AddBoolToObject(dev, "associated", associated);
  cJSON_AddStringToObject(dev, "ssid", ssid.c_str());
  cJSON_AddStringToObject(dev, "bssid", bssid.c_str());
  cJSON_AddNumberToObject(dev, "channel", channel);
  cJSON_AddNumberToObject(dev, "bitrate", rate * 1000);
  cJSON_AddNumberToObject(dev, "rssi", rssi);
  return dev;
}

// The modem's retained status on the local broker, else vandrix's answer.
cJSON *cellularStatus() {
  std::string out;
  // Takes a single message (-C 1) and waits at most 2 seconds (-W 2), so a retained status answers
  // at once.
  devconf::runCommand({"mosquitto_sub", "-t", kLteTopic, "-C", "1", "-W", "2"}, {.output = &out});
  // No output, or the timeout message in it, falls back to asking vandrix.
  if (out.empty() || out.find("Timed out") != std::string::npos)
    devconf::runCommand({"vandrix", "status"}, {.output = &out});
  // NULL when neither answer parses as JSON; the wwan entry then has no "dev" member.
  return cJSON_Parse(out.c_str());
}

// The device whose counters an uplink reports.
std::string uplinkDevice(const char *name, const cJSON *status) {
  // Prefers the layer-3 device, then the plain device, counting only non-empty strings. With a
  // NULL status both lookups fail, so UCI's network.<name>.device is used, and failing that an
  // empty name.
  for (const char *key : {"l3_device", "device"}) {
    const cJSON *d = member(status, key);
    if (cJSON_IsString(d) && *d->valuestring) return d->valuestring;
  }
  char dev[64];
  std::string path = std::string("network.") + name + ".device";
  return uci_get_config_option(path.c_str(), dev, sizeof dev) == 0 ? dev : "";
}

// cJSON numbers are doubles, which hold every 32-bit counter exactly.
cJSON *direction(uint32_t packets, uint32_t bytes, uint32_t rate) {
  cJSON *o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "packets", packets);
  cJSON_AddNumberToObject(o, "bytes", bytes);
  cJSON_AddNumberToObject(o, "rate", rate);
  return o;
}

// Frees the document once it is printed, so only the text from jsonPrint is left for the caller.
char *printAndDelete(cJSON *doc) {
  char *out = devconf::jsonPrint(doc);
  cJSON_Delete(doc);
  return out;
}

// The counters document's records: one per uplink for the process's life.
std::mutex g_statMutex;
// Each uplink's record keeps the last sample between calls, which the rates are measured against;
// g_statMutex guards the map and every record in it.
std::map<std::string, devman_interface_stat> g_stats;

}  // namespace

extern "C" {

int devman_get_interface_stat(const char *ifname, devman_interface_stat *rec) {
  // Missing arguments, an unreadable file, an absent interface or a line with fewer than 16
  // counters all return 4 and leave the record untouched.
  if (!ifname || !rec) return 4;
  std::ifstream in("/proc/net/dev");
  if (!in) return 4;
  std::string line;
  // Skips the two header lines of /proc/net/dev.
  std::getline(in, line);
  std::getline(in, line);
  unsigned long long v[16] = {};
  bool found = false;
  while (!found && std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are padded with spaces before the colon, so both ends are trimmed before comparing;
    // e.g. "  eth0" matches "eth0".
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name != ifname) continue;
    // The 16 counters are the receive columns (bytes, packets, errs, drop, fifo, frame,
    // compressed, multicast), then the transmit ones starting with bytes at index 8.
    found = std::sscanf(line.c_str() + colon + 1,
                        "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                        &v[13], &v[14], &v[15]) == 16;
    if (!found) return 4;
  }
  if (!found) return 4;
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // Narrowed to 32 bits to match the record; e.g. a previous 4294967000 and a new 200 give a
  // growth of 496.
  auto rxBytes = static_cast<uint32_t>(v[0]), txBytes = static_cast<uint32_t>(v[8]);
  // Counters are kept in 32 bits: unsigned subtraction is the growth also
  // across a wrap.
  uint32_t rxDelta = rxBytes - rec->rx_bytes, txDelta = txBytes - rec->tx_bytes;
  // A record whose last time is zero, as a new map entry's is, has no earlier sample to measure
  // against.
  if (rec->last.tv_sec == 0) {
    rec->rx_rate = rec->tx_rate = 0;  // no earlier sample to measure against
  } else if (now.tv_sec > rec->last.tv_sec) {
    auto elapsed = static_cast<uint32_t>(now.tv_sec - rec->last.tv_sec);
    rec->rx_rate = rxDelta / elapsed;
    rec->tx_rate = txDelta / elapsed;
  }
  std::snprintf(rec->ifname, sizeof rec->ifname, "%s", ifname);
  rec->rx_bytes = rxBytes;
  rec->rx_packets = static_cast<uint32_t>(v[1]);
  rec->rx_errors = static_cast<uint32_t>(v[2]);
  rec->rx_drops = static_cast<uint32_t>(v[3]);
  rec->tx_bytes = txBytes;
  rec->tx_packets = static_cast<uint32_t>(v[9]);
  rec->tx_errors = static_cast<uint32_t>(v[10]);
  rec->tx_drops = static_cast<uint32_t>(v[11]);
  // The sample time is stored last, as the base for the next call's rates.
  rec->last = now;
  return 0;
}

char *dev_get_network_status(void) {
  cJSON *doc = cJSON_CreateObject();
  for (const char *name : kUplinks) {
    // An uplink without an interface section or a parseable ubus status is left out of the
    // document.
    if (!isInterface(name)) continue;
    cJSON *status = ubusStatus(name);
    if (!status) continue;
    cJSON *m = cJSON_CreateObject();
    // Keeps only up, uptime and the IPv4 addresses, routes and DNS servers; the full status is
    // freed right after.
    copyMember(m, "up", status);
    copyMember(m, "uptime", status);
    cJSON *ipv4 = cJSON_AddObjectToObject(m, "ipv4");
    for (const char *key : {"ipv4-address", "route", "dns-server"}) copyMember(ipv4, key, status);
    cJSON_Delete(status);
    // wan0 always gets the iw link object, associated or not; wwan gets the modem status only when
    // it parses.
    if (std::strcmp(name, "wan0") == 0) cJSON_AddItemToObject(m, "dev", wifiLink());
    if (std::strcmp(name, "wwan") == 0)
      if (cJSON *dev = cellularStatus()) cJSON_AddItemToObject(m, "dev", dev);
    cJSON_AddItemToObject(doc, name, m);
  }
  return printAndDelete(doc);
}

char *dev_get_network_stat(void) {
  cJSON *doc = cJSON_CreateObject();
  // This order differs from kUplinks, so the keys come out as wan, wwan, wan0.
  for (const char *name : {"wan", "wwan", "wan0"}) {
    if (!isInterface(name)) continue;
    // status may be NULL; uplinkDevice then falls back to UCI, the uptime becomes 0, and
    // cJSON_Delete does nothing.
    cJSON *status = ubusStatus(name);
    std::string device = uplinkDevice(name, status);
    const cJSON *up = member(status, "uptime");
    double uptime = cJSON_IsNumber(up) ? up->valuedouble : 0;
    cJSON_Delete(status);
    devman_interface_stat rec;
    {
      // The lock covers the /proc read and the copy, so concurrent callers cannot interleave
      // updates to one record. A failed read is ignored: the record keeps its previous values, and
      // the entry reports them.
      std::lock_guard lock(g_statMutex);
      devman_interface_stat &kept = g_stats[name];
      devman_get_interface_stat(device.c_str(), &kept);
      rec = kept;
    }
    cJSON *m = cJSON_CreateObject();
    cJSON_AddNumberToObject(m, "uptime", uptime);
    cJSON_AddItemToObject(m, "rx", direction(rec.rx_packets, rec.rx_bytes, rec.rx_rate));
    cJSON_AddItemToObject(m, "tx", direction(rec.tx_packets, rec.tx_bytes, rec.tx_rate));
    cJSON_AddItemToObject(doc, name, m);
  }
  return printAndDelete(doc);
}

char *dev_get_multiwan_status(void) {
  cJSON *doc = cJSON_CreateObject();
  // An uplink whose mwan3 status is NULL is left out.
  for (const char *name : {"wan", "wwan", "wan0"})
    if (cJSON *s = dev_get_mwan3_status(name)) cJSON_AddItemToObject(doc, name, s);
  return printAndDelete(doc);
}

char *dev_get_wifi_scan(void) {
  std::vector<wifiscan::Entry> entries;
  // Adapts runCommand to the scanner's runner, capturing each command's output.
  auto run = [](const std::vector<std::string> &argv, std::string *out) {
    return devconf::runCommand(argv, {.output = out});
  };
  // A missing tool, a failed scan and an empty result each give NULL with a log line of its own.
  switch (wifiscan::scan(kWifiClient, run, entries)) {
    case wifiscan::Result::NoTool:
      agent_log(3, "Unable to iw with %s", kWifiClient);
      return nullptr;
    case wifiscan::Result::Failed:
      agent_log(3, "Scanning not possible\n\n");
      return nullptr;
    case wifiscan::Result::Ok: break;
  }
  if (entries.empty()) {
    agent_log(3, "No scan results\n\n");
    return nullptr;
  }
  // Indexed by the low two bits of wpa, so any value stays inside the table; e.g. wpa 6 gives
  // "WPA2_PSK".
  static constexpr const char *kEncryption[] = {"NO_ENC", "WPA_PSK", "WPA2_PSK", "MIX_MODE"};
  cJSON *doc = cJSON_CreateObject();
  cJSON *list = cJSON_AddArrayToObject(doc, "networks");
  for (const auto &e : entries) {
    cJSON *n = cJSON_CreateObject();
    // An empty SSID is reported as "unknown".
    cJSON_AddStringToObject(n, "ssid", e.ssid.empty() ? "unknown" : e.ssid.c_str());
    // Six two-digit groups and five colons make 17 characters, plus the terminator.
    char bssid[18];
    std::snprintf(bssid, sizeof bssid, "%02X:%02X:%02X:%02X:%02X:%02X", e.bssid[0], e.bssid[1], e.bssid[2],
                  e.bssid[3], e.bssid[4], e.bssid[5]);
    cJSON_AddStringToObject(n, "bssid", bssid);
    cJSON_AddNumberToObject(n, "channel", e.channel);
    cJSON_AddNumberToObject(n, "signal", e.signal);
    cJSON_AddNumberToObject(n, "quality", e.quality);
    cJSON_AddStringToObject(n, "encryption", kEncryption[e.wpa & 3]);
    cJSON_AddItemToArray(list, n);
  }
  return printAndDelete(doc);
}

}  // extern "C"
