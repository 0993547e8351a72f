// Network and multi-WAN settings, status, counters and the Wi-Fi scan in the
// sandbox, through the exported API: fixture packages, canned ubus / iw /
// vandrix answers, a real broker holding the modem's retained status, and
// veth pairs in the sandbox's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devconf.h"
#include "devconf_fixture.h"
#include "harness/devconf_support.h"
#include "harness/mosquitto.h"
#include "wifi_mode.h"

namespace {

// Lets std::unique_ptr free a cJSON tree with cJSON_Delete, so Json owns one parsed document.
struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Takes the library's heap text, "(null)" for none.
std::string take(char *text) {
  std::string s = text ? text : "(null)";
  // The text is heap memory from cJSON and is freed once it has been copied.
  std::free(text);
  return s;
}

// The printed form of a member of a document ("(none)").
std::string at(const std::string &doc, std::initializer_list<const char *> path) {
  Json j(cJSON_Parse(doc.c_str()));
  const cJSON *item = j.get();
  // The loop does not stop at a missing key; later lookups are handed null. So a missing key at
  // any depth, or a document that does not parse, ends in "(none)".
  for (const char *key : path) item = cJSON_GetObjectItemCaseSensitive(item, key);
  if (!item) return "(none)";
  return take(cJSON_PrintUnformatted(item));
}

// Reprints expected JSON without whitespace, so raw literals can be laid out freely. Text that
// does not parse comes back marked, so the comparison fails visibly.
std::string compact(const char *text) {
  Json j(cJSON_Parse(text));
  return j ? take(cJSON_PrintUnformatted(j.get())) : std::string("(not JSON) ") + text;
}

class Network : public DevconfSandbox {
 protected:
  // Loads the network fixture packages and clears the log, so each test sees only its own lines.
  // Then it writes the scripts that answer ubus, iw and vandrix.
  void SetUp() override {
    DevconfSandbox::SetUp();
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/network")));
    harness::devconf::clearLog();
    // Fakes answer from canned files in the scratch directory.
    fake("ubus", R"SH(f="$SUITE_SCRATCH/ubus-${2#network.interface.}.json"
[ "$1 $3" = "call status" ] || exit 2
[ -f "$f" ] || exit 4
cat "$f")SH");
    // The third argument picks the files: "iw dev apcli0 scan" reads iw-scan. An iw-scan.status
    // file sets the exit code and suppresses the output.
    fake("iw", R"SH(s="$SUITE_SCRATCH"
[ -f "$s/iw-$3.status" ] && exit "$(cat "$s/iw-$3.status")"
[ -f "$s/iw-$3" ] && cat "$s/iw-$3"
exit 0)SH");
    // Prints the canned modem status only for "vandrix status".
    fake("vandrix", R"([ "$1" = status ] && cat "$SUITE_SCRATCH/vandrix-status")");
  }
  static void fake(const std::string &name, const std::string &body) {
    // Each script first appends its name and arguments to $SUITE_CALLS_LOG, so its calls show in
    // calls(). Mode 0755 makes it executable.
    harness::writeFile("/run/suite/fakes/" + name,
                       "#!/bin/sh\necho \"" + name + " $*\" >>\"$SUITE_CALLS_LOG\"\n" + body + "\n", 0755);
  }
  // Files under /run/suite are the ones the scripts read through $SUITE_SCRATCH.
  static void scratch(const std::string &name, const std::string &text) { harness::writeFile("/run/suite/" + name, text); }
  // Substring match against every collected log line.
  static bool logged(const std::string &text) {
    for (const auto &l : harness::devconf::logLines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Network, ConfigurationDocuments) {
  EXPECT_EQ(take(dev_get_network_config()),
            compact(R"({"wan":{"type":"ethernet","ipv4":{"proto":"static","ipaddr":"10.0.0.5",
              "netmask":"255.255.255.0","gateway":"10.0.0.1","username":"","password":"",
              "dns":["1.1.1.1","9.9.9.9"],"peerdns":false}},
            "wan0":{"type":"wifi","dev":{"disabled":false,"ssid":"Upstream Net","encryption":"psk2","key":"sta-secret"},
              "ipv4":{"proto":"dhcp","ipaddr":"","netmask":"","gateway":"","peerdns":true,"dns":[]}},
            "wwan":{"dev":{"disabled":true,"apn":"internet","username":"u1","password":"","pincode":""},
              "ipv4":{"proto":"dhcp","dns":[],"peerdns":true}},
            "lan":{"dhcp":{"ipaddr":"192.168.8.1","netmask":"255.255.255.0"},"ethernet":{"disabled":true},
              "wifi":{"disabled":false,"channel":0,"ssid":"Gateway-AP","encryption":"psk2","key":"ap-secret",
              "hidden":false}}})"));
  // Both fixture uplinks are listed; a section missing from the package yields no entry.
  EXPECT_EQ(take(dev_get_multiwan_config()),
            compact(R"({"wan":{"enable":true,"priority":1,"trackingIP":["8.8.8.8","1.1.1.1"],"trackingReliability":2,
              "pingCount":1,"pingInterval":10,"pingTimeout":4,"interfaceDown":5,"interfaceUp":5,"trackMethod":"ping"},
            "wwan":{"enable":false,"priority":3,"trackingIP":[],"trackingReliability":1,"pingCount":1,
              "pingInterval":10,"pingTimeout":4,"interfaceDown":5,"interfaceUp":5,"trackMethod":"arping"}})"));

  // Reading defaults: no wwan section, no wireless or modem package.
  config("network", "config interface 'wan'\n\toption device 'eth0.1'\n\toption dns '8.8.8.8 8.8.4.4'\n");
  ::unlink("/etc/config/wireless");
  ::unlink("/etc/config/quectel");
  // Missing options read as empty strings and peerdns as true, and the dns option is split on
  // spaces. No wwan section means no wwan entry. Without the wireless package both Wi-Fi sides
  // read as disabled and the AP as hidden.
  EXPECT_EQ(take(dev_get_network_config()),
            compact(R"({"wan":{"type":"ethernet","ipv4":{"proto":"","ipaddr":"","netmask":"","gateway":"",
              "username":"","password":"","dns":["8.8.8.8","8.8.4.4"],"peerdns":true}},
            "wan0":{"type":"wifi","dev":{"disabled":true,"ssid":"","encryption":"","key":""},
              "ipv4":{"proto":"","ipaddr":"","netmask":"","gateway":"","peerdns":true,"dns":[]}},
            "lan":{"dhcp":{"ipaddr":"","netmask":""},"ethernet":{"disabled":false},
              "wifi":{"disabled":true,"channel":0,"ssid":"","encryption":"","key":"","hidden":true}}})"));
  config("network", "config interface 'wan'\n\toption device 'eth1'\n");
  // lan.ethernet follows wan's device: eth0.1 gives disabled false, the fixture's eth0.2 gives
  // true, and any other device such as eth1 gives an empty object.
  EXPECT_EQ(at(take(dev_get_network_config()), {"lan", "ethernet"}), "{}");
  ::unlink("/etc/config/simple_multi_wan");
  // With no simple_multi_wan package the document is an empty object.
  EXPECT_EQ(take(dev_get_multiwan_config()), "{}");
}

TEST_F(Network, SettersWriteOptionByOptionAndRestart) {
  // Only the given members are written. A non-string such as gateway 7 leaves the option as it
  // was, arrays are joined with spaces and booleans become "1" or "0". The wwan dev members go to
  // the quectel package. Strings with quotes or shell characters are stored verbatim. Enabling lan
  // ethernet bridges both ports and puts eth0.1 on the WAN devices.
  dev_set_network_config_json(R"({
    "wan":{"ipv4":{"proto":"static","ipaddr":"10.0.0.9","dns":["8.8.4.4"],"peerdns":true,"gateway":7}},
    "wwan":{"dev":{"disabled":false,"apn":"iot.apn","username":"bob","pincode":"1234"},"ipv4":{"proto":"3g"}},
    "wan0":{"dev":{"disabled":false,"ssid":"Joe's \"Cafe\" Net","key":"k y; reboot"},
            "ipv4":{"proto":"static","ipaddr":"192.168.50.2","dns":["192.168.50.1","1.0.0.1"]}},
    "lan":{"dhcp":{"ipaddr":"192.168.9.1"},"ethernet":{"disabled":false},"wifi":{"channel":11,"hidden":true}}})");
  struct Row {
    const char *path, *want;
  };
  const Row rows[] = {
      {"network.wan.proto", "static"},
      {"network.wan.ipaddr", "10.0.0.9"},
      {"network.wan.gateway", "10.0.0.1"},  // not a string: left
      {"network.wan.dns", "8.8.4.4"},
      {"network.wan.peerdns", "1"},
      {"quectel.quectel.enable", "1"},
      {"quectel.quectel.apn", "iot.apn"},
      {"quectel.quectel.user", "bob"},
      {"quectel.quectel.pincode", "1234"},
      {"network.wwan.disabled", "0"},
      {"network.wwan.proto", "3g"},
      {"wireless.sta.ssid", "Joe's \"Cafe\" Net"},
      {"wireless.sta.key", "k y; reboot"},
      {"wireless.sta.encryption", "psk2"},
      {"wireless.radio0.linkit_mode", "apsta"},
      {"network.wan0.proto", "static"},
      {"network.wan0.dns", "192.168.50.1 1.0.0.1"},
      {"network.lan.ipaddr", "192.168.9.1"},
      {"network.lan.netmask", "255.255.255.0"},
      {"network.bridge.ports", "eth0.1 eth0.2"},
      {"network.wandev.name", "eth0.1"},
      {"network.wan.device", "eth0.1"},
      {"network.wan6.device", "eth0.1"},
      {"wireless.radio0.channel", "11"},
      {"wireless.ap.hidden", "1"},
  };
  for (const Row &r : rows) EXPECT_EQ(option(r.path), r.want) << r.path;
  // One restart of network and then quectel-CM per setter call.
  EXPECT_EQ(calls(), "init.d/network restart\ninit.d/quectel-CM restart\n");
  EXPECT_EQ(at(take(dev_get_network_config()), {"lan", "ethernet", "disabled"}), "false");

  // Disabling lan ethernet takes eth0.2 out of the bridge and puts it on wandev, wan and wan6.
  // Channel 0 is stored as "auto" and reads back as 0.
  dev_set_network_config_json(R"({"lan":{"ethernet":{"disabled":true},"wifi":{"channel":0}}})");
  EXPECT_EQ(option("network.bridge.ports"), "eth0.1");
  EXPECT_EQ(option("network.wandev.name"), "eth0.2");
  EXPECT_EQ(option("network.wan.device"), "eth0.2");
  EXPECT_EQ(option("network.wan6.device"), "eth0.2");
  EXPECT_EQ(option("wireless.radio0.channel"), "auto");
  EXPECT_EQ(at(take(dev_get_network_config()), {"lan", "wifi", "channel"}), "0");

  // Without one of the four sections the Ethernet bridging is left alone.
  std::string network = config("network");
  size_t wan6 = network.find("config interface 'wan6'");
  ASSERT_NE(wan6, std::string::npos);
  // Erases from the wan6 header through the blank line after it: the end of "\n\n" plus 2 minus
  // the start gives the length.
  network.erase(wan6, network.find("\n\n", wan6) + 2 - wan6);
  config("network", network);
  dev_set_network_config_json(R"({"lan":{"ethernet":{"disabled":false}}})");
  EXPECT_EQ(option("network.bridge.ports"), "eth0.1");
  EXPECT_EQ(option("network.wan.device"), "eth0.2");
  // Unparsable input changes nothing and restarts nothing, so only three restart pairs are
  // recorded. The call that left the bridging alone still restarted.
  dev_set_network_config_json("{not json");
  EXPECT_EQ(calls(), "init.d/network restart\ninit.d/quectel-CM restart\n"
                     "init.d/network restart\ninit.d/quectel-CM restart\n"
                     "init.d/network restart\ninit.d/quectel-CM restart\n");
}

// wifiModeChange gets the current linkit_mode, the radio's disabled value, which side is being set
// and whether it should be off. Turning a side off drops it from the mode: apsta goes to the other
// side, and a lone mode is deleted with the radio disabled "1". Turning a side on adds it and
// writes radio "0" only when the radio had been "1". A side already in the requested state changes
// nothing.
TEST(WifiMode, Table) {
  using devconf::WifiSide;
  struct Case {
    std::optional<std::string> mode, radioDisabled;
    WifiSide side;
    bool disabled;
    std::optional<std::string> newMode;
    bool deleteMode;
    std::optional<std::string> newDisabled;
  };
  const Case cases[] = {
      {"apsta", "0", WifiSide::Client, true, "ap", false, std::nullopt},
      {"sta", "0", WifiSide::Client, true, std::nullopt, true, "1"},
      {"ap", "0", WifiSide::Client, true, std::nullopt, false, std::nullopt},
      {std::nullopt, "0", WifiSide::Client, true, std::nullopt, false, std::nullopt},
      {"ap", "1", WifiSide::Client, false, "apsta", false, "0"},
      {std::nullopt, "1", WifiSide::Client, false, "sta", false, "0"},
      {"sta", std::nullopt, WifiSide::Client, false, "sta", false, std::nullopt},
      {"apsta", "0", WifiSide::AccessPoint, true, "sta", false, std::nullopt},
      {"ap", "0", WifiSide::AccessPoint, true, std::nullopt, true, "1"},
      {std::nullopt, "0", WifiSide::AccessPoint, true, std::nullopt, false, std::nullopt},
      {"sta", "1", WifiSide::AccessPoint, false, "apsta", false, "0"},
      {std::nullopt, "0", WifiSide::AccessPoint, false, "ap", false, std::nullopt},
  };
  for (const Case &c : cases) {
    auto r = devconf::wifiModeChange(c.mode, c.radioDisabled, c.side, c.disabled);
    // Labels each failure with the mode before the call, the side and the requested state.
    SCOPED_TRACE(c.mode.value_or("(none)") + (c.side == WifiSide::Client ? " client " : " ap ") +
                 (c.disabled ? "off" : "on"));
    EXPECT_EQ(r.mode, c.newMode);
    EXPECT_EQ(r.deleteMode, c.deleteMode);
    EXPECT_EQ(r.radioDisabled, c.newDisabled);
  }
}

TEST_F(Network, WifiModeThroughTheDocument) {
  struct Case {
    const char *mode;  // linkit_mode before ("" none)
    const char *doc;
    const char *wantMode, *wantDisabled;
  };
  const Case cases[] = {
      {"apsta", R"({"wan0":{"dev":{"disabled":true}}})", "ap", "(unreadable)"},
      {"sta", R"({"wan0":{"dev":{"disabled":true}}})", "(unreadable)", "1"},
      {"apsta", R"({"wan0":{"dev":{"disabled":true}},"lan":{"wifi":{"disabled":true}}})", "(unreadable)", "1"},
      {"", R"({"wan0":{"dev":{"disabled":true}}})", "(unreadable)", "(unreadable)"},
      {"ap", R"({"wan0":{"dev":{"disabled":false}},"lan":{"wifi":{"disabled":false}}})", "apsta", "(unreadable)"},
  };
  const std::string wireless = config("wireless");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.doc);
    std::string w = wireless;
    // 28 is the length of "\toption linkit_mode 'apsta'\n", which the fixture must contain. An
    // empty mode removes the line.
    w.replace(w.find("\toption linkit_mode 'apsta'\n"), 28,
              *c.mode ? std::string("\toption linkit_mode '") + c.mode + "'\n" : "");
    config("wireless", w);
    dev_set_network_config_json(c.doc);
    // option() gives "(unreadable)" when the option does not exist. With both sides off in one
    // document the changes combine: the mode is deleted and the radio disabled.
    EXPECT_EQ(option("wireless.radio0.linkit_mode"), c.wantMode);
    EXPECT_EQ(option("wireless.radio0.disabled"), c.wantDisabled);
  }
}

TEST_F(Network, MultiwanSetter) {
  const std::string before = config("simple_multi_wan");
  // JSON uplinks map to sections: wan to ethernet, wwan to cellular, wan0 to wifi. Keys are
  // renamed: trackingIP to track_ip, pingCount to count, interfaceUp to up, trackMethod to
  // track_method.
  dev_set_multiwan_config_json(R"({"wan":{"enable":true},"wan0":{"enable":true,"priority":2},
      "wwan":{"enable":1,"priority":4,"trackingIP":["4.4.4.4"],"pingCount":3,"interfaceUp":2,"trackMethod":"httping"}})");
  EXPECT_EQ(option("simple_multi_wan.ethernet.enabled"), "1");
  // Options absent from the document keep their stored values.
  EXPECT_EQ(option("simple_multi_wan.ethernet.track_method"), "ping");
  EXPECT_EQ(option("simple_multi_wan.ethernet.track_ip"), "8.8.8.8 1.1.1.1");
  EXPECT_EQ(option("simple_multi_wan.ethernet.priority"), "1");
  EXPECT_EQ(option("simple_multi_wan.cellular.enabled"), "0");  // enable not true
  EXPECT_EQ(option("simple_multi_wan.cellular.priority"), "4");
  EXPECT_EQ(option("simple_multi_wan.cellular.track_ip"), "4.4.4.4");
  EXPECT_EQ(option("simple_multi_wan.cellular.count"), "3");
  EXPECT_EQ(option("simple_multi_wan.cellular.up"), "2");
  EXPECT_EQ(option("simple_multi_wan.cellular.track_method"), "httping");
  // With no wifi section, the wan0 settings are dropped rather than creating one.
  EXPECT_EQ(option("simple_multi_wan.wifi"), "(unreadable)");
  EXPECT_EQ(config("simple_multi_wan").find("wifi"), std::string::npos);
  Json wifi(cJSON_Parse(R"({"enable":true})"));
  // Writing to a missing section reports 1. Only the earlier setter restarts smwan_configure, so
  // one restart is recorded.
  EXPECT_EQ(dev_set_multiwan_by_ifc(wifi.get(), "wifi"), 1);
  EXPECT_EQ(calls(), "init.d/smwan_configure restart\n");
}

// Builds a ubus status with routes whose targets are 10.(i/250).(i%250).0, e.g. i=0 gives
// 10.0.0.0. Eighty routes push the text past 4096 bytes, so the status must be read beyond that
// size.
std::string bigStatus(const char *device, int routes) {
  std::string r;
  for (int i = 0; i < routes; ++i)
    r += std::string(i ? "," : "") + R"({"target":"10.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) +
         R"(.0","mask":24,"nexthop":"10.0.0.1","source":"0.0.0.0/0"})";
  return std::string(R"({"up":true,"pending":false,"uptime":4242,"l3_device":")") + device +
         R"(","device":"eth0.2","ipv4-address":[{"address":"10.0.0.5","mask":24}],"route":[)" + r +
         R"(],"dns-server":["1.1.1.1"],"data":{}})";
}

TEST_F(Network, StatusDocument) {
  const std::string wan = bigStatus("eth0.2", 80);
  ASSERT_GT(wan.size(), 4096u);
  scratch("ubus-wan.json", wan);
  scratch("ubus-wan0.json", R"({"up":false,"uptime":0,"ipv4-address":[],"route":[],"dns-server":[]})");
  scratch("ubus-wwan.json", R"({"up":true,"uptime":17,"ipv4-address":[{"address":"100.64.0.9","mask":30}],
                               "route":[],"dns-server":["100.64.0.1"]})");
  // iw link gives the SSID, BSSID, signal and bitrate, and iw info the channel. 72.2 MBit/s comes
  // out as 72200.
  scratch("iw-link", "Connected to 0a:1b:2c:3d:4e:5f (on apcli0)\n\tSSID: Upstream Net 5G\n\tfreq: 5180\n"
                     "\tRX: 1000 bytes (10 packets)\n\tsignal: -61 dBm\n\ttx bitrate: 72.2 MBit/s MCS 7 short GI\n");
  scratch("iw-info", "Interface apcli0\n\tifindex 9\n\ttype managed\n\tchannel 36 (5180 MHz), width: 20 MHz\n");
  scratch("vandrix-status", R"({"source":"vandrix","rssi":-90})");

  // The retained message on /system/network/lte/status becomes wwan's dev object while the broker
  // runs.
  harness::Mosquitto broker(1883);
  ASSERT_TRUE(broker.start());
  auto pub = harness::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-r", "-t",
                           "/system/network/lte/status", "-m", R"({"source":"broker","operator":"Net One"})"});
  ASSERT_EQ(pub.exitCode(), 0) << pub.err;

  std::string doc = take(dev_get_network_status());
  Json want(cJSON_Parse(wan.c_str()));
  EXPECT_EQ(at(doc, {"wan", "up"}), "true");
  EXPECT_EQ(at(doc, {"wan", "uptime"}), "4242");
  EXPECT_EQ(at(doc, {"wan", "ipv4", "route"}),
            take(cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(want.get(), "route"))));
  EXPECT_EQ(at(doc, {"wan", "ipv4", "ipv4-address"}), R"([{"address":"10.0.0.5","mask":24}])");
  EXPECT_EQ(at(doc, {"wan", "ipv4", "dns-server"}), R"(["1.1.1.1"])");
  // The Ethernet uplink gets no dev object.
  EXPECT_EQ(at(doc, {"wan", "dev"}), "(none)");
  EXPECT_EQ(at(doc, {"wan0", "dev"}),
            R"({"associated":true,"ssid":"Upstream Net 5G","bssid":"0a:1b:2c:3d:4e:5f","channel":36,)"
            R"("bitrate":72200,"rssi":-61})");
  EXPECT_EQ(at(doc, {"wwan", "dev"}), R"({"source":"broker","operator":"Net One"})");
  EXPECT_EQ(at(doc, {"wwan", "uptime"}), "17");

  // Without the broker the modem's status comes from vandrix; an uplink that
  // is no interface, or whose status does not parse, is left out.
  broker.stop();
  // Setting the section itself to "device" makes wan0 no interface, so it is left out of the
  // document.
  ASSERT_EQ(uci_set_config_option("network.wan0", "device"), 0);
  // A status that does not parse drops wan and logs the failure.
  scratch("ubus-wan.json", "not json");
  harness::devconf::clearLog();
  doc = take(dev_get_network_status());
  EXPECT_EQ(at(doc, {"wwan", "dev"}), R"({"source":"vandrix","rssi":-90})");
  EXPECT_EQ(at(doc, {"wan0"}), "(none)");
  EXPECT_EQ(at(doc, {"wan"}), "(none)");
  EXPECT_TRUE(logged("failed to parse ubus wan status to JSON"));
  EXPECT_NE(calls().find("vandrix status\n"), std::string::npos);

  // Not connected: an empty link.
  scratch("iw-link", "Not connected.\n");
  scratch("iw-info", "");
  // Turns wan0 back into an interface section so its Wi-Fi link is read again.
  ASSERT_EQ(uci_set_config_option("network.wan0", "interface"), 0);
  doc = take(dev_get_network_status());
  // With no association the channel reads -1 and the other members are empty or zero.
  EXPECT_EQ(at(doc, {"wan0", "dev"}),
            R"({"associated":false,"ssid":"","bssid":"","channel":-1,"bitrate":0,"rssi":0})");
}

TEST_F(Network, MultiwanStatusOfTheThreeUplinks) {
  // Text after "online" still counts as online. balanced starts with wan0 at 100%, so wan0 is the
  // only active uplink.
  scratch("mwan3-status",
          "Interface status:\n interface wan is online 00h:10m:00s, uptime 01h:00m:00s and tracking is active\n"
          " interface wwan is offline and tracking is active\n interface wan0 is online 00h:01m:00s\n\n"
          "Current ipv4 policies:\nbalanced:\n wan0 (100%)\n\n");
  EXPECT_EQ(take(dev_get_multiwan_status()),
            R"({"wan":{"active":false,"tracking-online":true},"wwan":{"active":false,"tracking-online":false},)"
            R"("wan0":{"active":true,"tracking-online":true}})");
}

// A veth pair in the sandbox's network namespace, quiet (no IPv6).
class Veth {
 public:
  Veth(std::string a, std::string b) : a_(std::move(a)) {
    // ok_ is chained with &&, so after the first failed step the remaining commands are skipped
    // and ok() stays false.
    ok_ = harness::run({"ip", "link", "add", a_, "type", "veth", "peer", "name", b}).exitCode() == 0;
    for (const auto &n : {a_, b}) {
      // With IPv6 off no traffic of its own reaches the counters, so the peer receives exactly the
      // injected frames.
      harness::writeFile("/proc/sys/net/ipv6/conf/" + n + "/disable_ipv6", "1\n");
      ok_ = ok_ && harness::run({"ip", "link", "set", n, "up"}).exitCode() == 0;
    }
    // Frames sent before the carrier is seen are held back: wait for it.
    for (const auto &n : {a_, b})
      ok_ = ok_ && harness::waitUntil([&] {
              auto r = harness::run({"ip", "-j", "link", "show", n});
              return r.out.find("\"operstate\":\"UP\"") != std::string::npos;
            });
  }
  // Deleting one end removes the whole pair.
  ~Veth() { harness::run({"ip", "link", "del", a_}); }
  bool ok() const { return ok_; }

 private:
  std::string a_;
  bool ok_ = false;
};

// Sends count Ethernet frames of size bytes out of the interface.
bool inject(const std::string &ifname, int count, size_t size) {
  // A raw packet socket. Without the needed privilege the call fails and inject returns false.
  int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return false;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  // An unknown name gives index 0, and sendto then fails.
  addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  addr.sll_halen = ETH_ALEN;
  // size must be at least 14, the length of the header copied over the frame's start.
  std::vector<unsigned char> frame(size, 0x5a);
  const unsigned char head[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xb5};
  std::copy(std::begin(head), std::end(head), frame.begin());
  bool ok = true;
  // Stops at the first failed or short send.
  for (int i = 0; i < count && ok; ++i)
    ok = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ==
         static_cast<ssize_t>(frame.size());
  ::close(fd);
  return ok;
}

// The kernel's own counters of an interface, from ip's JSON.
struct KernelStats {
  // -1 marks a counter that could not be read.
  long long rxBytes = -1, rxPackets = -1, txBytes = -1, txPackets = -1;
};
KernelStats kernelStats(const std::string &ifname) {
  KernelStats k;
  auto r = harness::run({"ip", "-s", "-j", "link", "show", ifname});
  Json j(cJSON_Parse(r.out.c_str()));
  // Counters come from stats64 of the first entry in ip's JSON array.
  const cJSON *s = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(j.get(), 0), "stats64");
  auto num = [&](const char *dir, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(s, dir), key);
    return cJSON_IsNumber(v) ? static_cast<long long>(v->valuedouble) : -1;
  };
  k.rxBytes = num("rx", "bytes");
  k.rxPackets = num("rx", "packets");
  k.txBytes = num("tx", "bytes");
  k.txPackets = num("tx", "packets");
  return k;
}

TEST_F(Network, InterfaceCountersAndRates) {
  Veth veth("vwan", "vpeer");
  ASSERT_TRUE(veth.ok());
  devman_interface_stat rec{};
  // The first call fills in the name and counters, and rate 0 because there is no earlier sample.
  ASSERT_EQ(devman_get_interface_stat("vwan", &rec), 0);
  EXPECT_STREQ(rec.ifname, "vwan");
  EXPECT_EQ(rec.tx_rate, 0u);  // first sample: nothing to compare with

  // Moving the stored time back 2 s makes the elapsed time at least 2 whole seconds, so the rate
  // is a known division.
  rec.last.tv_sec -= 2;
  const timeval before = rec.last;
  const uint32_t txBefore = rec.tx_bytes;
  const long long sentBefore = kernelStats("vwan").txPackets;
  ASSERT_TRUE(inject("vwan", 25, 300));
  // The kernel counts the frames asynchronously, so the test waits for all 25 first.
  ASSERT_TRUE(harness::waitUntil([&] { return kernelStats("vwan").txPackets == sentBefore + 25; }));
  ASSERT_EQ(devman_get_interface_stat("vwan", &rec), 0);
  KernelStats k = kernelStats("vwan");
  EXPECT_EQ(rec.tx_bytes, k.txBytes);
  EXPECT_EQ(rec.tx_packets, k.txPackets);
  EXPECT_EQ(rec.rx_packets, k.rxPackets);
  // 25 frames of 300 bytes give 7500 bytes.
  EXPECT_EQ(rec.tx_bytes - txBefore, 25u * 300);
  const auto elapsed = static_cast<uint32_t>(rec.last.tv_sec - before.tv_sec);
  ASSERT_GE(elapsed, 2u);
  // Rate is byte growth over whole seconds since the stored sample: 7500 over 2 s gives 3750.
  EXPECT_EQ(rec.tx_rate, 25u * 300 / elapsed);
  // The peer received what was sent.
  devman_interface_stat peer{};
  ASSERT_EQ(devman_get_interface_stat("vpeer", &peer), 0);
  EXPECT_EQ(peer.rx_bytes, kernelStats("vpeer").rxBytes);
  EXPECT_EQ(peer.rx_packets, 25u);

  // A stored counter above the current one: the 32-bit growth.
  devman_interface_stat wrapped = rec;
  // A stored counter 1000 above the current one makes the unsigned difference wrap to 2^32 - 1000,
  // which is then divided by the elapsed seconds.
  wrapped.tx_bytes = rec.tx_bytes + 1000;
  wrapped.last.tv_sec -= 1;
  const timeval wrappedBefore = wrapped.last;
  ASSERT_EQ(devman_get_interface_stat("vwan", &wrapped), 0);
  EXPECT_EQ(wrapped.tx_rate, (uint32_t{0} - 1000u) / static_cast<uint32_t>(wrapped.last.tv_sec - wrappedBefore.tv_sec));

  devman_interface_stat none{};
  // An unknown interface and a null name both return 4.
  EXPECT_EQ(devman_get_interface_stat("nosuch0", &none), 4);
  EXPECT_EQ(devman_get_interface_stat(nullptr, &none), 4);

  // The counters document: device from ubus "l3_device", else the UCI device.
  scratch("ubus-wan.json", R"({"up":true,"uptime":99,"l3_device":"vwan","device":"eth9"})");
  config("network", "config interface 'wan'\n\toption device 'eth0.2'\n\n"
                    "config interface 'wan0'\n\toption device 'vpeer'\n\nconfig device 'wwan'\n");
  std::string doc = take(dev_get_network_stat());
  k = kernelStats("vwan");
  EXPECT_EQ(at(doc, {"wan", "uptime"}), "99");
  EXPECT_EQ(at(doc, {"wan", "tx", "bytes"}), std::to_string(k.txBytes));
  EXPECT_EQ(at(doc, {"wan", "tx", "packets"}), std::to_string(k.txPackets));
  EXPECT_EQ(at(doc, {"wan0", "uptime"}), "0");
  EXPECT_EQ(at(doc, {"wan0", "rx", "packets"}), "25");
  EXPECT_EQ(at(doc, {"wwan"}), "(none)");
}

TEST_F(Network, WifiScanDocument) {
  // One scan entry as iw prints it; extra appends lines such as security blocks.
  auto block = [](const std::string &bssid, int freq, const std::string &ssid, int signal, const std::string &extra) {
    return "BSS " + bssid + "(on apcli0)\n\tfreq: " + std::to_string(freq) + "\n\tsignal: " +
           std::to_string(signal) + ".00 dBm\n\tSSID: " + ssid + "\n" + extra;
  };
  const std::string rsn = "\tRSN:\t * Version: 1\n\t\t * Authentication suites: PSK\n";
  const std::string wpa = "\tWPA:\t * Version: 1\n";
  scratch("iw-scan", block("02:00:00:00:00:0a", 2412, "open", -40, "\tDS Parameter set: channel 1\n") +
                         block("02:00:00:00:00:0b", 2437, "wep", -70, "\tcapability: ESS Privacy (0x0011)\n") +
                         block("02:00:00:00:00:0c", 2462, "wpa", -80, wpa) +
                         block("02:00:00:00:00:0d", 2462, "wpa2", -20, rsn) +
                         block("02:00:00:00:00:0e", 2472, "mixed", -120, rsn + wpa) +
                         block("02:00:00:00:00:0f", 2412, "", -60, "") +
                         block("ac:de:48:00:11:22", 5500, "five g", -55, rsn));
  // BSSIDs are upper-cased and an empty SSID reads "unknown". Channels come from the frequency:
  // 2437 gives 6, 2472 gives 13, 5500 gives 100. Quality is signal + 110 clamped to 0..70: -55
  // gives 55, -20 gives 70, -120 gives 0. RSN alone is WPA2_PSK, WPA alone WPA_PSK and both
  // MIX_MODE. WEP with the Privacy flag is still NO_ENC.
  EXPECT_EQ(take(dev_get_wifi_scan()),
            compact(R"({"networks":[
      {"ssid":"open","bssid":"02:00:00:00:00:0A","channel":1,"signal":-40,"quality":70,"encryption":"NO_ENC"},
      {"ssid":"wep","bssid":"02:00:00:00:00:0B","channel":6,"signal":-70,"quality":40,"encryption":"NO_ENC"},
      {"ssid":"wpa","bssid":"02:00:00:00:00:0C","channel":11,"signal":-80,"quality":30,"encryption":"WPA_PSK"},
      {"ssid":"wpa2","bssid":"02:00:00:00:00:0D","channel":11,"signal":-20,"quality":70,"encryption":"WPA2_PSK"},
      {"ssid":"mixed","bssid":"02:00:00:00:00:0E","channel":13,"signal":-120,"quality":0,"encryption":"MIX_MODE"},
      {"ssid":"unknown","bssid":"02:00:00:00:00:0F","channel":1,"signal":-60,"quality":50,"encryption":"NO_ENC"},
      {"ssid":"five g","bssid":"AC:DE:48:00:11:22","channel":100,"signal":-55,"quality":55,"encryption":"WPA2_PSK"}]})"));
  EXPECT_NE(calls().find("iw dev apcli0 scan\n"), std::string::npos);

  struct Case {
    const char *status, *log;
  };
  // Exit 127 and exit 1 each log their own message. Exit 0 with empty output logs "No scan
  // results".
  const Case failures[] = {{"127", "Unable to iw with apcli0"}, {"1", "Scanning not possible"}, {"0", "No scan results"}};
  scratch("iw-scan", "");
  for (const Case &c : failures) {
    SCOPED_TRACE(c.log);
    harness::devconf::clearLog();
    // Removing the status file lets the script exit 0 with the empty output.
    if (std::string(c.status) != "0") scratch("iw-scan.status", c.status);
    else ::unlink("/run/suite/iw-scan.status");
    // Every failure returns null, printed here as "(null)".
    EXPECT_EQ(take(dev_get_wifi_scan()), "(null)");
    EXPECT_TRUE(logged(c.log));
  }
  ::unlink("/run/suite/fakes/iw");
  harness::devconf::clearLog();
  EXPECT_EQ(take(dev_get_wifi_scan()), "(null)");  // no iw at all
}

}  // namespace
