// Network and multi-WAN settings as JSON: the uplinks wan (Ethernet), wan0
// (Wi-Fi client on apcli0), wwan (cellular modem) and the LAN side, read from
// and written to network, wireless, quectel and simple_multi_wan, one commit
// per package and setter, then the services restarted.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "devconf.h"
#include "json_print.h"
#include "runner.h"
#include "uci.h"
#include "uci_group.h"
#include "wifi_mode.h"

namespace {

using devconf::UciGroup;

// Case-sensitive lookup. cJSON returns null for a null object, which lets nested lookups such as
// member(member(obj, "ethernet"), "disabled") run safely when a level is absent.
const cJSON *member(const cJSON *obj, const char *key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

const std::string *opt(const uci::Section *s, const char *name) { return s ? s->get(name) : nullptr; }

// An absent section or option reads as the empty string.
std::string text(const uci::Section *s, const char *name) {
  const std::string *v = opt(s, name);
  return v ? *v : "";
}

// Substring test, so "apsta" contains both "ap" and "sta"; an absent mode contains nothing.
bool contains(const std::optional<std::string> &mode, const char *what) {
  return mode && mode->find(what) != std::string::npos;
}

// Reading side ---------------------------------------------------------------

struct Packages {
  // Owns the loaded packages. The pointers below stay valid only while this object lives, and a
  // package that fails to load stays null, so every reader falls back to empty or default values.
  uci::Context ctx;
  const uci::Package *network = nullptr, *wireless = nullptr, *quectel = nullptr;
  Packages() {
    uci::Package *p = nullptr;
    if (ctx.load("network", &p) == uci::OK) network = p;
    if (ctx.load("wireless", &p) == uci::OK) wireless = p;
    if (ctx.load("quectel", &p) == uci::OK) quectel = p;
  }
  static const uci::Section *sec(const uci::Package *p, const char *name) { return p ? p->section(name) : nullptr; }
};

// Every listed name is added to the object, with "" for a missing option.
void addTexts(cJSON *obj, const uci::Section *s, std::initializer_list<const char *> names) {
  for (const char *n : names) cJSON_AddStringToObject(obj, n, text(s, n).c_str());
}

// A list option (or a string one split at blanks) as an array of strings.
cJSON *words(const uci::Section *s, const char *name) {
  cJSON *a = cJSON_CreateArray();
  const uci::Option *o = s ? s->option(name) : nullptr;
  if (!o) return a;
  std::string joined;
  if (o->isList()) {
    for (const auto &item : o->items()) joined += item + " ";
  } else {
    joined = o->value();
  }
  size_t i = 0;
  while (i < joined.size()) {
    size_t j = joined.find(' ', i);
    if (j == std::string::npos) j = joined.size();
    if (j > i) cJSON_AddItemToArray(a, cJSON_CreateString(joined.substr(i, j - i).c_str()));
    i = j + 1;
  }
  return a;
}

// True unless the option reads "0".
bool notZero(const uci::Section *s, const char *name) {
  // A missing option counts as true, so an absent peerdns reads as true.
  const std::string *v = opt(s, name);
  return !v || *v != "0";
}

// nullopt when wireless, radio0 or the option is absent.
std::optional<std::string> linkitMode(const uci::Package *wireless) {
  const std::string *v = opt(Packages::sec(wireless, "radio0"), "linkit_mode");
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

cJSON *wanMember(const Packages &p) {
  const uci::Section *wan = Packages::sec(p.network, "wan");
  cJSON *obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "type", "ethernet");
  cJSON *ipv4 = cJSON_AddObjectToObject(obj, "ipv4");
  addTexts(ipv4, wan, {"proto", "ipaddr", "netmask", "gateway", "username", "password"});
  cJSON_AddItemToObject(ipv4, "dns", words(wan, "dns"));
  cJSON_AddBoolToObject(ipv4, "peerdns", notZero(wan, "peerdns"));
  return obj;
}

cJSON *wan0Member(const Packages &p) {
  const uci::Section *wan0 = Packages::sec(p.network, "wan0"), *sta = Packages::sec(p.wireless, "sta");
  cJSON *obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "type", "wifi");
  cJSON *dev = cJSON_AddObjectToObject(obj, "dev");
  // Enabled only when the mode contains "sta": "apsta" gives disabled false, while "ap" or no mode
  // gives true.
  cJSON_AddBoolToObject(dev, "disabled", !contains(linkitMode(p.wireless), "sta"));
  addTexts(dev, sta, {"ssid", "encryption", "key"});
  cJSON *ipv4 = cJSON_AddObjectToObject(obj, "ipv4");
  addTexts(ipv4, wan0, {"proto", "ipaddr", "netmask", "gateway"});
  cJSON_AddBoolToObject(ipv4, "peerdns", notZero(wan0, "peerdns"));
  cJSON_AddItemToObject(ipv4, "dns", words(wan0, "dns"));
  return obj;
}

cJSON *wwanMember(const Packages &p) {
  const uci::Section *wwan = Packages::sec(p.network, "wwan");
  // Without a wwan section, the cellular member is left out of the document entirely.
  if (!wwan) return nullptr;
  const uci::Section *q = Packages::sec(p.quectel, "quectel");
  cJSON *obj = cJSON_CreateObject();
  cJSON *dev = cJSON_AddObjectToObject(obj, "dev");
  const std::string *enable = opt(q, "enable");
  // Disabled when enable is missing or reads as zero; a non-numeric value also parses to 0.
  cJSON_AddBoolToObject(dev, "disabled", !enable || std::atoi(enable->c_str()) == 0);
  cJSON_AddStringToObject(dev, "apn", text(q, "apn").c_str());
  // The JSON key "username" maps to the quectel option "user".
  cJSON_AddStringToObject(dev, "username", text(q, "user").c_str());
  cJSON_AddStringToObject(dev, "password", text(q, "password").c_str());
  cJSON_AddStringToObject(dev, "pincode", text(q, "pincode").c_str());
  cJSON *ipv4 = cJSON_AddObjectToObject(obj, "ipv4");
  cJSON_AddStringToObject(ipv4, "proto", text(wwan, "proto").c_str());
  cJSON_AddItemToObject(ipv4, "dns", words(wwan, "dns"));
  cJSON_AddBoolToObject(ipv4, "peerdns", notZero(wwan, "peerdns"));
  return obj;
}

cJSON *lanMember(const Packages &p) {
  const uci::Section *lan = Packages::sec(p.network, "lan"), *wan = Packages::sec(p.network, "wan");
  const uci::Section *radio = Packages::sec(p.wireless, "radio0"), *ap = Packages::sec(p.wireless, "ap");
  cJSON *obj = cJSON_CreateObject();
  addTexts(cJSON_AddObjectToObject(obj, "dhcp"), lan, {"ipaddr", "netmask"});
  cJSON *eth = cJSON_AddObjectToObject(obj, "ethernet");
  const std::string *device = opt(wan, "device");
  // eth0.2 or no device means Ethernet is disabled, and eth0.1 means enabled. Any other device
  // adds no "disabled" key. This mirrors the port swap in dev_set_lan_interface.
  if (!device || *device == "eth0.2") cJSON_AddBoolToObject(eth, "disabled", true);
  else if (*device == "eth0.1") cJSON_AddBoolToObject(eth, "disabled", false);
  cJSON *wifi = cJSON_AddObjectToObject(obj, "wifi");
  cJSON_AddBoolToObject(wifi, "disabled", !contains(linkitMode(p.wireless), "ap"));
  const std::string *channel = opt(radio, "channel");
  // "auto" or a missing channel reads as 0, which the setter turns back into "auto".
  cJSON_AddNumberToObject(wifi, "channel", channel && *channel != "auto" ? std::atoi(channel->c_str()) : 0);
  addTexts(wifi, ap, {"ssid", "encryption", "key"});
  cJSON_AddBoolToObject(wifi, "hidden", notZero(ap, "hidden"));
  return obj;
}

// Multi-WAN: the key, its option, its kind and reading default.
enum class Kind { Number, Text };
struct MultiwanField {
  const char *key, *option;
  Kind kind;
  const char *fallback;
};
// The read side emits keys in this order. Only the Number entries are written back from JSON;
// trackMethod is written separately.
constexpr MultiwanField kMultiwanFields[] = {
    {"priority", "priority", Kind::Number, "3"},
    {"trackingReliability", "reliability", Kind::Number, "1"},
    {"pingCount", "count", Kind::Number, "1"},
    {"pingInterval", "interval", Kind::Number, "10"},
    {"pingTimeout", "timeout", Kind::Number, "4"},
    {"interfaceDown", "down", Kind::Number, "5"},
    {"interfaceUp", "up", Kind::Number, "5"},
    {"trackMethod", "track_method", Kind::Text, "ping"},
};
// Uplink member and its section of simple_multi_wan.
constexpr const char *kMultiwanSections[][2] = {{"wan", "ethernet"}, {"wwan", "cellular"}, {"wan0", "wifi"}};

cJSON *multiwanMember(const uci::Section *s) {
  cJSON *obj = cJSON_CreateObject();
  const std::string *en = opt(s, "enabled");
  // True only when the option is present and nonzero.
  cJSON_AddBoolToObject(obj, "enable", en && std::atoi(en->c_str()) != 0);
  for (const auto &f : kMultiwanFields) {
    // trackingIP goes into the output just before trackingReliability.
    if (std::strcmp(f.key, "trackingReliability") == 0) cJSON_AddItemToObject(obj, "trackingIP", words(s, "track_ip"));
    const std::string *v = opt(s, f.option);
    // The fallback is used only when the option is absent. A present but empty value goes through
    // atoi and gives 0.
    const char *t = v ? v->c_str() : f.fallback;
    if (f.kind == Kind::Number) cJSON_AddNumberToObject(obj, f.key, std::atoi(t));
    else cJSON_AddStringToObject(obj, f.key, t);
  }
  return obj;
}

// Writing side ---------------------------------------------------------------

// Strings of the object to options of the section (only string items).
void setTexts(UciGroup &g, const char *sec, const cJSON *obj, std::initializer_list<const char *> names) {
  // Nothing is written when the section is missing. Keys that are absent or not strings leave
  // their options unchanged.
  if (!g.hasSection(sec)) return;
  for (const char *n : names) {
    const cJSON *item = member(obj, n);
    if (cJSON_IsString(item)) g.set(sec, n, item->valuestring);
  }
}

void setFlag(UciGroup &g, const char *sec, const char *option, const cJSON *item) {
  if (g.hasSection(sec) && cJSON_IsBool(item)) g.setBool(sec, option, cJSON_IsTrue(item));
}

// An array replaces the whole list.
void setList(UciGroup &g, const char *sec, const char *option, const cJSON *array) {
  // Anything but an array leaves the list untouched. An empty array deletes the option, and
  // non-string elements are skipped.
  if (!g.hasSection(sec) || !cJSON_IsArray(array)) return;
  g.del(sec, option);
  const cJSON *item;
  cJSON_ArrayForEach(item, array) {
    if (cJSON_IsString(item)) g.addList(sec, option, item->valuestring);
  }
}

// Switches one side of the Wi-Fi radio in the wireless group.
void applyWifiMode(UciGroup &wireless, devconf::WifiSide side, const cJSON *disabled) {
  // A non-boolean flag or a missing radio0 leaves the wireless config unchanged.
  if (!cJSON_IsBool(disabled) || !wireless.hasSection("radio0")) return;
  const uci::Section *radio = wireless.section("radio0");
  const std::string *mode = radio->get("linkit_mode"), *off = radio->get("disabled");
  auto change = devconf::wifiModeChange(mode ? std::optional<std::string>(*mode) : std::nullopt,
                                        off ? std::optional<std::string>(*off) : std::nullopt, side,
                                        cJSON_IsTrue(disabled));
  // The change may set a mode, delete it, or set the radio's disabled flag; the last can combine
  // with either of the others.
  if (change.mode) wireless.set("radio0", "linkit_mode", *change.mode);
  if (change.deleteMode) wireless.del("radio0", "linkit_mode");
  if (change.radioDisabled) wireless.set("radio0", "disabled", *change.radioDisabled);
}

// Both commits always run, even when the first fails. The first nonzero code is returned.
int commitBoth(UciGroup &a, UciGroup &b) {
  int rc = a.commit();
  int rc2 = b.commit();
  return rc ? rc : rc2;
}

void restart(const char *service) { devconf::runCommand({std::string("/etc/init.d/") + service, "restart"}); }

}  // namespace

// Worked cases for the client side. Disabling with "apsta" gives mode "ap"; disabling with "sta"
// deletes the mode and sets disabled "1"; disabling with "ap" or no mode changes nothing. Enabling
// with "ap" gives "apsta", and enabling with no mode gives "sta".
devconf::WifiModeChange devconf::wifiModeChange(const std::optional<std::string> &current,
                                                const std::optional<std::string> &radioDisabled, WifiSide side,
                                                bool disabled) {
  // The side switched and the one that stays as it is.
  const char *own = side == WifiSide::Client ? "sta" : "ap";
  const char *other = side == WifiSide::Client ? "ap" : "sta";
  WifiModeChange c;
  if (disabled) {
    if (!current) return c;
    if (*current == "apsta") c.mode = other;
    else if (*current == own) {
      c.radioDisabled = "1";
      c.deleteMode = true;
    }
    return c;
  }
  c.mode = contains(current, other) ? "apsta" : own;
  // The radio is switched back on only when disabled reads exactly "1".
  if (radioDisabled && *radioDisabled == "1") c.radioDisabled.emplace("0");
  return c;
}

extern "C" {

char *dev_get_network_config(void) {
  // The JSON is built and printed while p is alive, because the members read sections that p owns.
  Packages p;
  cJSON *doc = cJSON_CreateObject();
  cJSON_AddItemToObject(doc, "wan", wanMember(p));
  cJSON_AddItemToObject(doc, "wan0", wan0Member(p));
  if (cJSON *wwan = wwanMember(p)) cJSON_AddItemToObject(doc, "wwan", wwan);
  cJSON_AddItemToObject(doc, "lan", lanMember(p));
  char *out = devconf::jsonPrint(doc);
  cJSON_Delete(doc);
  return out;
}

char *dev_get_multiwan_config(void) {
  cJSON *doc = cJSON_CreateObject();
  uci::Context c;
  uci::Package *p = nullptr;
  // If the package fails to load the result is "{}", and sections that are absent are skipped.
  if (c.load("simple_multi_wan", &p) == uci::OK) {
    for (const auto &m : kMultiwanSections)
      if (const uci::Section *s = p->section(m[1])) cJSON_AddItemToObject(doc, m[0], multiwanMember(s));
  }
  char *out = devconf::jsonPrint(doc);
  cJSON_Delete(doc);
  return out;
}

int dev_set_wan_interface(const cJSON *obj) {
  UciGroup net("network");
  const cJSON *ipv4 = member(obj, "ipv4");
  setTexts(net, "wan", ipv4, {"proto", "username", "password", "ipaddr", "netmask", "gateway"});
  setFlag(net, "wan", "peerdns", member(ipv4, "peerdns"));
  setList(net, "wan", "dns", member(ipv4, "dns"));
  // Each setter writes and commits only the packages it touches; restarting services is left to
  // the callers.
  return net.commit();
}

int dev_set_cellular_interface(const cJSON *obj) {
  UciGroup quectel("quectel"), net("network");
  const cJSON *dev = member(obj, "dev"), *ipv4 = member(obj, "ipv4");
  const cJSON *disabled = member(dev, "disabled");
  // One flag drives two options in opposite senses: quectel enable gets its negation, and wwan
  // disabled gets it as given.
  if (cJSON_IsBool(disabled)) {
    if (quectel.hasSection("quectel")) quectel.setBool("quectel", "enable", !cJSON_IsTrue(disabled));
    setFlag(net, "wwan", "disabled", disabled);
  }
  setTexts(quectel, "quectel", dev, {"apn", "password", "pincode"});
  const cJSON *user = member(dev, "username");
  // username is set on its own because its option is named "user".
  if (cJSON_IsString(user) && quectel.hasSection("quectel")) quectel.set("quectel", "user", user->valuestring);
  setTexts(net, "wwan", ipv4, {"proto"});
  setList(net, "wwan", "dns", member(ipv4, "dns"));
  setFlag(net, "wwan", "peerdns", member(ipv4, "peerdns"));
  return commitBoth(quectel, net);
}

int dev_set_wifi_client_interface(const cJSON *obj) {
  UciGroup wireless("wireless"), net("network");
  const cJSON *dev = member(obj, "dev"), *ipv4 = member(obj, "ipv4");
  applyWifiMode(wireless, devconf::WifiSide::Client, member(dev, "disabled"));
  setTexts(wireless, "sta", dev, {"ssid", "encryption", "key"});
  setTexts(net, "wan0", ipv4, {"proto", "ipaddr", "netmask", "gateway"});
  setFlag(net, "wan0", "peerdns", member(ipv4, "peerdns"));
  setList(net, "wan0", "dns", member(ipv4, "dns"));
  return commitBoth(wireless, net);
}

int dev_set_lan_interface(const cJSON *obj) {
  UciGroup wireless("wireless"), net("network");
  setTexts(net, "lan", member(obj, "dhcp"), {"ipaddr", "netmask"});
  const cJSON *ethOff = member(member(obj, "ethernet"), "disabled");
  // The ports are swapped only when all four sections exist; otherwise the Ethernet flag is
  // ignored.
  bool bridged = net.hasSection("bridge") && net.hasSection("wandev") && net.hasSection("wan") && net.hasSection("wan6");
  if (cJSON_IsBool(ethOff) && bridged) {
    // Disabling Ethernet keeps only eth0.1 in the bridge and moves the WAN devices to eth0.2.
    // Enabling bridges both ports and moves the WAN devices to eth0.1.
    const char *name = cJSON_IsTrue(ethOff) ? "eth0.2" : "eth0.1";
    net.del("bridge", "ports");
    if (cJSON_IsTrue(ethOff)) {
      net.set("bridge", "ports", "eth0.1");
    } else {
      net.addList("bridge", "ports", "eth0.1");
      net.addList("bridge", "ports", "eth0.2");
    }
    net.set("wandev", "name", name);
    net.set("wan", "device", name);
    net.set("wan6", "device", name);
  }
  const cJSON *wifi = member(obj, "wifi");
  applyWifiMode(wireless, devconf::WifiSide::AccessPoint, member(wifi, "disabled"));
  const cJSON *channel = member(wifi, "channel");
  if (cJSON_IsNumber(channel) && wireless.hasSection("radio0")) {
    // A channel of 0 is stored as "auto", matching the read side.
    if (channel->valueint) wireless.setI32("radio0", "channel", channel->valueint);
    else wireless.set("radio0", "channel", "auto");
  }
  setTexts(wireless, "ap", wifi, {"ssid", "encryption", "key"});
  setFlag(wireless, "ap", "hidden", member(wifi, "hidden"));
  return commitBoth(wireless, net);
}

// Unparsable or null text returns before anything is restarted. The setters' return codes are
// ignored.
void dev_set_network_config_json(const char *text) {
  cJSON *doc = text ? cJSON_Parse(text) : nullptr;
  if (!doc) return;
  // Each top-level key is applied only when it holds an object; the others are skipped.
  if (const cJSON *m = member(doc, "wan"); cJSON_IsObject(m)) dev_set_wan_interface(m);
  if (const cJSON *m = member(doc, "wwan"); cJSON_IsObject(m)) dev_set_cellular_interface(m);
  if (const cJSON *m = member(doc, "wan0"); cJSON_IsObject(m)) dev_set_wifi_client_interface(m);
  if (const cJSON *m = member(doc, "lan"); cJSON_IsObject(m)) dev_set_lan_interface(m);
  cJSON_Delete(doc);
  // Services restart once, after every package has been committed.
  restart("network");
  restart("quectel-CM");
}

int dev_set_multiwan_by_ifc(const cJSON *obj, const char *section) {
  UciGroup g("simple_multi_wan");
  // Returns 1 when there is no name or no such section, and no option is set.
  if (!section || !g.hasSection(section)) {
    g.commit();
    return 1;
  }
  // Unlike the other keys, a missing or non-true enable is written as disabled rather than left
  // alone.
  g.setBool(section, "enabled", cJSON_IsTrue(member(obj, "enable")));
  setList(g, section, "track_ip", member(obj, "trackingIP"));
  for (const auto &f : kMultiwanFields) {
    const cJSON *item = member(obj, f.key);
    // Number fields that are absent or not numbers keep their current value.
    if (f.kind == Kind::Number && cJSON_IsNumber(item)) g.setI32(section, f.option, item->valueint);
  }
  const cJSON *method = member(obj, "trackMethod");
  // A missing or non-string trackMethod resets the method to "ping".
  g.set(section, "track_method", cJSON_IsString(method) ? method->valuestring : "ping");
  return g.commit() ? 1 : 0;
}

void dev_set_multiwan_config_json(const char *text) {
  cJSON *doc = text ? cJSON_Parse(text) : nullptr;
  if (!doc) return;
  // JSON key m[0] goes to the simple_multi_wan section m[1], for example "wwan" to "cellular".
  for (const auto &m : kMultiwanSections)
    if (const cJSON *obj = member(doc, m[0]); cJSON_IsObject(obj)) dev_set_multiwan_by_ifc(obj, m[1]);
  cJSON_Delete(doc);
  // The restart happens whatever each section's result was.
  restart("smwan_configure");
}

}  // extern "C"
