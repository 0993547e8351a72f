// The LoRa configuration document and the radio records in the sandbox,
// through the exported API: UCI packages option by option, credential files,
// service restarts, and what tarnwick's own reader makes of the result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devconf.h"
#include "devconf_fixture.h"
#include "harness/devconf_support.h"
#include "harness/tarnwick.h"

namespace {

// The expected restart sequence, one line per init script, as recorded in the sandbox calls log.
// Tests whose restart argument has low byte 1 compare calls() with this.
constexpr const char *kRestarts =
    "init.d/packet_forwarder restart\ninit.d/sx130x_lora_pkt_fwd restart\ninit.d/station restart\n"
    "init.d/sx130x_station restart\ninit.d/tarnwick restart\ninit.d/loragwbridge restart\n"
    "init.d/awsproxy restart\n";

// Lets Json own a cJSON tree and release it with cJSON_Delete.
struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Adds the lora fixture packages and empty gwbridge and station directories to the sandbox, since
// credential files are written there. Log and upload records are cleared so each test sees only
// its own.
class LoraConfig : public DevconfSandbox {
 protected:
  void SetUp() override {
    DevconfSandbox::SetUp();
    // If the fixture copy fails, every option check below would compare against missing packages,
    // so the test stops here.
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/lora")));
    ::mkdir("/etc/gwbridge", 0755);
    ::mkdir("/etc/station", 0755);
    harness::devconf::clearLog();
    harness::devconf::clearUploads();
  }

  static Json document() {
    char *text = dev_get_lora_config_json();
    // A null text becomes "", which cJSON_Parse rejects. That gives an empty Json, which get()
    // reports as "(none)".
    Json doc(cJSON_Parse(text ? text : ""));
    std::free(text);
    return doc;
  }
  // The printed form of one member of the current document ("(none)").
  static std::string get(const char *path) {
    Json doc = document();
    const cJSON *item = doc.get();
    std::string p = path;
    size_t start = 0;
    // Walks a dotted path one key at a time: "radioParameters.beacon" looks up radioParameters,
    // then beacon. A missing key leaves item null and ends the walk.
    while (item && start <= p.size()) {
      size_t dot = p.find('.', start);
      std::string key = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      item = cJSON_GetObjectItemCaseSensitive(item, key.c_str());
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!item) return "(none)";
    // The member is printed compactly, so a string keeps its quotes and escapes ("\"mqtt\"") and a
    // JSON null prints as "null".
    char *t = cJSON_PrintUnformatted(item);
    std::string s = t;
    std::free(t);
    return s;
  }
  // Returns permission bits only, or 0 when the file is missing.
  static unsigned mode(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Priority 3 is the default because most checks look for error lines; other priorities are
  // passed explicitly.
  static bool logged(const std::string &text, int priority = 3) {
    for (const auto &l : harness::devconf::logLines())
      if (l.priority == priority && l.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Encodes raw text as a JSON string literal, with quotes and escapes, so PEM text with newlines
  // can be spliced into a document.
  static std::string jsonString(const std::string &s) {
    Json j(cJSON_CreateString(s.c_str()));
    char *t = cJSON_PrintUnformatted(j.get());
    std::string out = t;
    std::free(t);
    return out;
  }
};

// A CA chain above 12 KiB and a key, made by openssl.
struct Credentials {
  std::string chain, key;
};
// Generates one RSA key, then self-signed certificates with distinct subjects, appending each PEM
// until the chain reaches 12 KiB.
Credentials makeCredentials() {
  Credentials c;
  std::string dir = "/run/suite/creds";
  ::mkdir(dir.c_str(), 0700);
  auto r = harness::run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                         dir + "/ca.key"});
  // If openssl fails, the chain stays short or empty and the test's size assertion stops it.
  if (r.exitCode() != 0) return c;
  for (int i = 0; c.chain.size() < 12 * 1024; ++i) {
    std::string out = dir + "/ca" + std::to_string(i) + ".pem";
    r = harness::run({"openssl", "req", "-x509", "-new", "-key", dir + "/ca.key", "-subj",
                      "/CN=LoRa test CA " + std::to_string(i), "-days", "2", "-out", out});
    if (r.exitCode() != 0) return {};
    c.chain += harness::readFile(out);
  }
  c.key = harness::readFile(dir + "/ca.key");
  return c;
}

TEST_F(LoraConfig, PacketForwarderDocumentWritesEveryPackageAndRestarts) {
  Credentials cred = makeCredentials();
  ASSERT_GE(cred.chain.size(), 12u * 1024);
  ASSERT_FALSE(cred.key.empty());
  // A readable older key is planted first, so the test can see the write replace its content and
  // tighten its mode.
  harness::writeFile("/etc/gwbridge/tls.key", "old key\n", 0644);  // an older, readable key file
  std::string doc = R"({"workMode":"packet_forwarder",
    "radioParameters":{"region":"EU868","regionVariation":"2","isLoRaWANPublic":true,"frequencySubBand":"0_7,64",
      "multiSFLoRaChannel":[868.1,868.3,868.5,867.1,867.3,867.5,867.7,867.9],
      "standardLoRaChannel":[{"frequency":868.3,"sf":7,"bandwidth":250000}],
      "fskChannel":[{"frequency":868.8,"datarate":50000}],
      "beacon":{"beacon_period":64,"beacon_power":27}},
    "packet_forwarder":{"protocol":"mqtt","serverAddress":"lns.example","serverPortUp":1780,"serverPortDown":1782,
      "pushTimeoutInMs":150,"keepAliveIntervalInS":12,"autoRestartThreshold":3,"dataRecovery":true,"dgramMtu":0,
      "statisticInterval":60,"mqttBrokerAddress":"broker.example","mqttBrokerPort":8883,"mqttVersion":"3.1.1",
      "clientId":"gw 1","isCleanSession":false,"isRetain":true,"qos":2,"keepaliveIntervalInS":30,
      "isEnabledUserAuthentication":true,"username":"user","password":"p w'\"`id`;$HOME","sslTlsMode":"self_signed",
      "tlsVersion":"tlsv1.2","caCertificate":)" + jsonString(cred.chain) + R"(,"clientCertificate":"CERT\n",
      "clientKey":)" + jsonString(cred.key) + R"(,"keyPassphrase":"kp","uplinkTopic":"up/{{eui}}",
      "downlinkTopic":"down","downlinkAcknowledgeTopic":"ack","gatewayStatisticTopic":"stat","serverPort":"ignored"},
    "packetFilter":{"autoFilter":{"enable":true,"discardPeriod":600},
      "whitelist":{"enable":true,"netList":["000013","00001a"],"ouiList":["a84041"]}}})";
  // Restart argument 0x101 leads to the full restart list, while 0x100 in another test restarts
  // nothing, so only the low byte counts.
  dev_set_lora_config_json(doc.c_str(), 0x101);

  struct Row {
    const char *path, *want;
  };
  // The freq list comes out sorted, and an explicit channel array marks the sub-band "custom"
  // despite the name given. Radio 1 is centred at 868.5 MHz, so multi-SF slot 5 (868.1) sits at
  // −400 kHz, the standard channel (868.3) at −200 kHz and FSK (868.8) at +300 kHz. A zero
  // dgramMtu leaves its option unset, and options the document does not cover, such as
  // vendor_tuning, keep their fixture values.
  const Row rows[] = {
      {"lorawan.network.mode", "packet_forwarder"},
      {"lora_pkt_fwd.freq_plan.region", "EU868"},
      {"lora_pkt_fwd.freq_plan.region_variation", "2"},
      {"lora_pkt_fwd.freq_plan.FSB", "custom"},
      {"lora_pkt_fwd.freq_plan.freq", "867.1MHz 867.3MHz 867.5MHz 867.7MHz 867.9MHz 868.1MHz 868.3MHz 868.5MHz"},
      {"lora_pkt_fwd.freq_plan.lora_std", "868.3MHz SF7 BW250"},
      {"lora_pkt_fwd.freq_plan.fsk", "868.8MHz 50Kbps"},
      {"lora_pkt_fwd.gateway_conf.freq_conf_mode", "standard"},
      {"lora_pkt_fwd.gateway_conf.proto", "mqtt"},
      {"lora_pkt_fwd.gateway_conf.server_address", "lns.example"},
      {"lora_pkt_fwd.gateway_conf.serv_port_up", "1780"},
      {"lora_pkt_fwd.gateway_conf.serv_port_down", "1782"},
      {"lora_pkt_fwd.gateway_conf.push_timeout_ms", "150"},
      {"lora_pkt_fwd.gateway_conf.keepalive_interval", "12"},
      {"lora_pkt_fwd.gateway_conf.autoquit_threshold", "3"},
      {"lora_pkt_fwd.gateway_conf.data_recovery", "1"},
      {"lora_pkt_fwd.gateway_conf.dgram_mtu", "(unreadable)"},
      {"lora_pkt_fwd.gateway_conf.stat_interval", "60"},
      {"lora_pkt_fwd.gateway_conf.beacon_period", "64"},
      {"lora_pkt_fwd.gateway_conf.beacon_power", "27"},
      {"lora_pkt_fwd.gateway_conf.beacon_freq_hz", "869525000"},
      {"lora_pkt_fwd.gateway_conf.beacon_infodesc", "3"},
      {"lora_pkt_fwd.gateway_conf.filter_enable", "1"},
      {"lora_pkt_fwd.gateway_conf.bl_duration", "600"},
      {"lora_pkt_fwd.gateway_conf.join_period", "(unreadable)"},
      {"lora_pkt_fwd.gateway_conf.white_enable", "1"},
      {"lora_pkt_fwd.gateway_conf.white_netids", "000013 00001a"},
      {"lora_pkt_fwd.gateway_conf.white_ouis", "a84041"},
      {"lora_pkt_fwd.gateway_conf.gateway_ID", "a84041ffff1f2a3b"},
      {"lora_pkt_fwd.gateway_conf.vendor_tuning", "keep-me"},
      {"lora_pkt_fwd.sx1301_0.lorawan_public", "1"},
      {"lora_pkt_fwd.sx1301_0.disabled", "0"},
      {"lora_pkt_fwd.sx1301_0.radio_0_freq", "867500000"},
      {"lora_pkt_fwd.sx1301_0.radio_0_tx_enable", "1"},
      {"lora_pkt_fwd.sx1301_0.radio_0_tx_freq_min", "863000000"},
      {"lora_pkt_fwd.sx1301_0.radio_0_tx_freq_max", "870000000"},
      {"lora_pkt_fwd.sx1301_0.radio_1_freq", "868500000"},
      {"lora_pkt_fwd.sx1301_0.radio_1_tx_enable", "0"},
      {"lora_pkt_fwd.sx1301_0.chan_multiSF_5_radio", "1"},
      {"lora_pkt_fwd.sx1301_0.chan_multiSF_5_if", "-400000"},
      {"lora_pkt_fwd.sx1301_0.chan_Lora_std_if", "-200000"},
      {"lora_pkt_fwd.sx1301_0.chan_Lora_std_bandwidth", "250000"},
      {"lora_pkt_fwd.sx1301_0.chan_Lora_std_spread_factor", "7"},
      {"lora_pkt_fwd.sx1301_0.chan_FSK_if", "300000"},
      {"lora_pkt_fwd.sx1301_0.chan_FSK_datarate", "50000"},
      {"lora_pkt_fwd.sx1301_0.clksrc", "1"},
      {"lora_pkt_fwd.sx1301_1.disabled", "1"},
      {"lora_pkt_fwd.sx1301_1.radio_0_enable", "0"},
      {"loragwbr.gwbridge.broker_ip", "broker.example"},
      {"loragwbr.gwbridge.broker_port", "8883"},
      {"loragwbr.gwbridge.mqtt_version", "3.1.1"},
      {"loragwbr.gwbridge.client_id", "gw 1"},
      {"loragwbr.gwbridge.clean_session", "0"},
      {"loragwbr.gwbridge.retain", "1"},
      {"loragwbr.gwbridge.qos", "2"},
      {"loragwbr.gwbridge.keepalive", "30"},
      {"loragwbr.gwbridge.auth_enable", "1"},
      {"loragwbr.gwbridge.username", "user"},
      {"loragwbr.gwbridge.password", "p w'\"`id`;$HOME"},
      {"loragwbr.gwbridge.tls_mode", "self_signed"},
      {"loragwbr.gwbridge.tls_version", "tlsv1.2"},
      {"loragwbr.gwbridge.tls_key_pwd", "kp"},
      {"loragwbr.gwbridge.rx_topic", "up/{{eui}}"},
      {"loragwbr.gwbridge.tx_topic", "down"},
      {"loragwbr.gwbridge.ack_topic", "ack"},
      {"loragwbr.gwbridge.stat_topic", "stat"},
      {"loragwbr.gwbridge.bridge_tuning", "keep-me"},
      {"station.station.whitelist_netid", "000013 00001a"},
      {"station.station.whitelist_oui", "a84041"},
      {"station.station.whitelist_enable", "1"},
      {"station.station.whitelist_netids_cnt", "2"},
      {"station.station.whitelist_ouis_cnt", "1"},
  };
  // The password with quotes, backquotes, a semicolon and $HOME must be stored unchanged.
  for (const Row &r : rows) EXPECT_EQ(option(r.path), r.want) << r.path;
  EXPECT_EQ(calls(), kRestarts);

  // The whole 12 KiB chain reaches ca.crt. The key replaces the planted file and ends at 0600,
  // while the CA file stays 0644.
  EXPECT_EQ(harness::readFile("/etc/gwbridge/ca.crt"), cred.chain);
  EXPECT_EQ(harness::readFile("/etc/gwbridge/tls.crt"), "CERT\n");
  EXPECT_EQ(harness::readFile("/etc/gwbridge/tls.key"), cred.key);
  EXPECT_EQ(mode("/etc/gwbridge/tls.key"), 0600u);
  EXPECT_EQ(mode("/etc/gwbridge/ca.crt"), 0644u);

  // And the document reads it back.
  EXPECT_EQ(get("radioParameters.multiSFLoRaChannel"), "[867.1,867.3,867.5,867.7,867.9,868.1,868.3,868.5]");
  EXPECT_EQ(get("radioParameters.standardLoRaChannel"), R"([{"frequency":868.3,"sf":7,"bandwidth":250000}])");
  EXPECT_EQ(get("radioParameters.fskChannel"), R"([{"frequency":868.8,"datarate":50000}])");
  // Beacon fields the document left out (datarate, bandwidth, frequency count and step) are filled
  // in on read.
  EXPECT_EQ(get("radioParameters.beacon"),
            R"({"beacon_period":64,"beacon_datarate":9,"beacon_bw_hz":125000,"beacon_freq_hz":869525000,)"
            R"("beacon_freq_nb":1,"beacon_freq_step":0,"beacon_power":27})");
  Json got = document();
  const cJSON *pf = cJSON_GetObjectItemCaseSensitive(got.get(), "packet_forwarder");
  ASSERT_TRUE(cJSON_IsObject(pf));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pf, "caCertificate")->valuestring, cred.chain);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pf, "clientKey")->valuestring, cred.key);
  EXPECT_EQ(get("packet_forwarder.protocol"), "\"mqtt\"");
  EXPECT_EQ(get("packet_forwarder.keepAliveIntervalInS"), "(none)");  // not UDP
  // The MQTT keepalive is a separate key, spelled with a lowercase a.
  EXPECT_EQ(get("packet_forwarder.keepaliveIntervalInS"), "30");
  EXPECT_EQ(get("packet_forwarder.statisticInterval"), "60");
  EXPECT_EQ(get("packet_forwarder.password"), R"("p w'\"`id`;$HOME")");
  // Sections of the inactive modes are present as JSON null, not omitted.
  EXPECT_EQ(get("basic_station"), "null");
  EXPECT_EQ(get("network_server"), "null");
  // Join fields the document never gave (joinPeriod 1800 and the rest) still come back inside
  // autoFilter.
  EXPECT_EQ(get("packetFilter"),
            R"({"autoFilter":{"enable":true,"discardPeriod":600,"joinPeriod":1800,"joinInterval":6,)"
            R"("joinCount1":5,"joinCount2":20},"whitelist":{"enable":true,"netList":["000013","00001a"],)"
            R"("ouiList":["a84041"]}})");
}

TEST_F(LoraConfig, PacketForwarderNeedsBothPackages) {
  ::unlink("/etc/config/loragwbr");
  // With loragwbr removed, the whole packet_forwarder section is refused: lora_pkt_fwd stays as it
  // was and no key file appears.
  const std::string before = config("lora_pkt_fwd");
  dev_set_lora_config_json(R"({"packet_forwarder":{"serverAddress":"x.example","clientKey":"K"}})", 0);
  EXPECT_EQ(config("lora_pkt_fwd"), before);
  EXPECT_EQ(harness::readFile("/etc/gwbridge/tls.key"), "");
  // Without gwbridge the forwarder's keys are written and the bridge's not.
  config("loragwbr", "config other 'other'\n");
  dev_set_lora_config_json(R"({"packet_forwarder":{"serverAddress":"x.example","clientKey":"K"}})", 0);
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.server_address"), "x.example");
  // loragwbr exists but has no gwbridge section, so it stays exactly as written.
  EXPECT_EQ(config("loragwbr"), "config other 'other'\n");
  EXPECT_EQ(harness::readFile("/etc/gwbridge/tls.key"), "");
}

TEST_F(LoraConfig, RestartZeroWritesWithoutRestarting) {
  // 0x100 has a zero low byte, so options are written but nothing restarts.
  dev_set_lora_config_json(R"({"workMode":"network_server","radioParameters":{"region":"EU868"}})", 0x100);
  EXPECT_EQ(option("lorawan.network.mode"), "network_server");
  EXPECT_EQ(calls(), "");
  // Unparsable text writes nothing and restarts nothing, even with restart set.
  dev_set_lora_config_json("not json", 1);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(option("lorawan.network.mode"), "network_server");
}

TEST_F(LoraConfig, ReadingDefaultsAndModes) {
  config("lora_pkt_fwd", "config gateway_conf 'gateway_conf'\n\toption proto 'UDP'\n\n"
                         "config freq_plan 'freq_plan'\n");
  config("loragwbr", "");
  // A bare gateway_conf with proto 'UDP' reads back lowercased, with defaults filled in: both
  // ports 1700, push timeout 200 and keepalive 5.
  EXPECT_EQ(get("packet_forwarder"),
            R"({"protocol":"udp","serverAddress":"","serverPortUp":1700,"serverPortDown":1700,)"
            R"("pushTimeoutInMs":200,"keepAliveIntervalInS":5,"autoRestartThreshold":0,"dataRecovery":false,)"
            R"("dgramMtu":0})");
  // No chip section: public; no beacon options: zeros.
  EXPECT_EQ(get("radioParameters"),
            R"({"isLoRaWANPublic":true,"multiSFLoRaChannel":[],"standardLoRaChannel":[],"fskChannel":[],)"
            R"("beacon":{"beacon_period":0,"beacon_datarate":0,"beacon_bw_hz":0,"beacon_freq_hz":0,)"
            R"("beacon_freq_nb":0,"beacon_freq_step":0,"beacon_power":0}})");
  // Without a freq_plan section, radioParameters is an empty object.
  config("lora_pkt_fwd", "config gateway_conf 'gateway_conf'\n");
  EXPECT_EQ(get("radioParameters"), "{}");

  // In Basic Station mode the document keeps a fixed key order, with packet_forwarder null and
  // basic_station filled from the station fixture.
  config("lorawan", "config network 'network'\n\toption mode 'Basic_Station'\n");
  Json doc = document();
  std::vector<std::string> keys;
  for (const cJSON *c = doc->child; c; c = c->next) keys.push_back(c->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"workMode", "radioParameters", "packet_forwarder", "basic_station",
                                            "network_server", "packetFilter"}));
  EXPECT_EQ(get("packet_forwarder"), "null");
  EXPECT_EQ(get("basic_station"),
            R"({"serverType":"lns","serverURL":"wss://lns.example:8887","trustCACertificate":"",)"
            R"("clientCertificate":"","clientKey":"","token":""})");
  // An unrecognised mode drops the three mode sections altogether instead of nulling them.
  config("lorawan", "config network 'network'\n\toption mode 'repeater'\n");
  doc = document();
  keys.clear();
  for (const cJSON *c = doc->child; c; c = c->next) keys.push_back(c->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"workMode", "radioParameters", "packetFilter"}));
}

TEST_F(LoraConfig, BasicStationCredentialsTokenAndUploads) {
  // The existing trust and token files show which of them the write replaces.
  harness::writeFile("/etc/station/server.trust", "old trust\n");
  harness::writeFile("/etc/station/token", "old token\n", 0644);
  // The UCI token option keeps the whole value, while the token file gets only what follows the
  // "Authorization: Bearer" prefix.
  dev_set_lora_config_json(R"({"workMode":"basic_station","basic_station":{"serverType":"cups",
      "serverURL":"https://cups.example","serverPort":443,"authenticationMode":"token",
      "trustCACertificate":"","clientCertificate":"AJNXQ_ZVQ_FYGYR_HMTM","clientKey":"KEY\n",
      "token":"Authorization: Bearer abc.def"}})",
                           0);
  EXPECT_EQ(option("station.station.server"), "cups");
  EXPECT_EQ(option("station.station.uri"), "https://cups.example");
  EXPECT_EQ(option("station.station.port"), "443");
  EXPECT_EQ(option("station.station.auth_mode"), "token");
  EXPECT_EQ(option("station.station.trust"), "/etc/station/server.trust");
  EXPECT_EQ(option("station.station.crt"), "/etc/station/client.crt");
  EXPECT_EQ(option("station.station.key"), "/etc/station/client.key");
  EXPECT_EQ(option("station.station.token"), "Authorization: Bearer abc.def");
  EXPECT_EQ(harness::readFile("/etc/station/server.trust"), "old trust\n");  // "" leaves the file
  EXPECT_EQ(harness::readFile("/etc/station/client.crt"), "");               // uploaded instead
  EXPECT_EQ(harness::readFile("/etc/station/client.key"), "KEY\n");
  EXPECT_EQ(mode("/etc/station/client.key"), 0600u);
  // Only the bearer value is in the token file, at mode 0600.
  EXPECT_EQ(harness::readFile("/etc/station/token"), "abc.def");
  EXPECT_EQ(mode("/etc/station/token"), 0600u);
  EXPECT_EQ(harness::devconf::uploads(), (std::vector<std::string>{"client.crt /etc/station/client.crt"}));

  // The mode is compared without case; the key reads back from its file.
  config("lorawan", "config network 'network'\n\toption mode 'BASIC_station'\n");
  EXPECT_EQ(get("basic_station.clientKey"), "\"KEY\\n\"");
  EXPECT_EQ(get("basic_station.trustCACertificate"), "\"old trust\\n\"");
  // The stored port comes back as the number 443.
  EXPECT_EQ(get("basic_station.serverPort"), "443");

  harness::devconf::clearUploads();
  // This token value leaves the file as it was and is recorded as an upload instead.
  dev_set_lora_config_json(R"({"basic_station":{"token":"x AJNXQ_ZVQ_FYGYR_HMTM"}})", 0);
  EXPECT_EQ(harness::readFile("/etc/station/token"), "abc.def");
  EXPECT_EQ(harness::devconf::uploads(), (std::vector<std::string>{"token /etc/station/token"}));
}

TEST_F(LoraConfig, MultiplexerWritesExistingSectionsOnly) {
  Json doc(cJSON_Parse(R"({"multiplexer":{"log":{"level":"debug"},
      "full_server":{"server_address":"full2.example","serv_port_up":1800},
      "uplink_server":[{"server_address":"up1b.example","qos":1,"retain":true,"client_id":"c 1"},
                       {"server_address":"up2.example"}],
      "prometheus_exporter":{"enable":true}}})"));
  // The document is built with cJSON and printed, so it reaches the setter as compact text.
  char *text = cJSON_PrintUnformatted(doc.get());
  dev_set_lora_config_json(text, 0);
  std::free(text);
  EXPECT_EQ(option("multiplexer.log.level"), "debug");
  EXPECT_EQ(option("multiplexer.mx.enable"), "0");  // no mx object: off
  EXPECT_EQ(option("multiplexer.full_server.server_address"), "full2.example");
  EXPECT_EQ(option("multiplexer.full_server.serv_port_up"), "1800");
  EXPECT_EQ(option("multiplexer.@uplink_server[0].server_address"), "up1b.example");
  EXPECT_EQ(option("multiplexer.@uplink_server[0].client_id"), "c 1");
  EXPECT_EQ(option("multiplexer.@uplink_server[0].retain"), "1");
  // Only uplink_server sections that already exist are written. The second array entry has no
  // section, so nothing is created for it and up2.example appears nowhere in the package.
  EXPECT_EQ(option("multiplexer.@uplink_server[1].server_address"), "(unreadable)");
  EXPECT_EQ(option("multiplexer.prometheus_exporter.enable"), "1");
  EXPECT_EQ(config("multiplexer").find("up2.example"), std::string::npos);

  dev_set_lora_config_json(R"({"multiplexer":{"mx":{"enable":true}}})", 0);
  EXPECT_EQ(option("multiplexer.mx.enable"), "1");
  // Reading back fills in stored fields (proto udp, serv_port_down 1700, serv_port_up 1710). The
  // uplink list has one entry, matching the one section.
  EXPECT_EQ(get("multiplexer"),
            R"({"log":{"level":"debug"},"mx":{"enable":true},"full_server":{"proto":"udp",)"
            R"("server_address":"full2.example","serv_port_up":1800,"serv_port_down":1700},)"
            R"("uplink_server":[{"proto":"udp","server_address":"up1b.example","serv_port_up":1710,)"
            R"("client_id":"c 1","retain":true,"qos":1}],"prometheus_exporter":{"enable":true}})");
}

TEST_F(LoraConfig, PacketFilterDisabledClearsStationCounts) {
  // A disabled whitelist still stores its net list in both packages, but the station counts are
  // zeroed and the absent OUI list stays unwritten.
  dev_set_lora_config_json(R"({"packetFilter":{"whitelist":{"enable":false,"netList":["000013"]}}})", 0);
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.white_enable"), "0");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.white_netids"), "000013");
  EXPECT_EQ(option("station.station.whitelist_netid"), "000013");
  EXPECT_EQ(option("station.station.whitelist_oui"), "(unreadable)");
  EXPECT_EQ(option("station.station.whitelist_enable"), "0");
  EXPECT_EQ(option("station.station.whitelist_netids_cnt"), "0");
  EXPECT_EQ(option("station.station.whitelist_ouis_cnt"), "0");
}

TEST_F(LoraConfig, NetworkServerDocumentReadsBackInTarnwick) {
  dev_set_lora_config_json(R"({"workMode":"network_server",
      "radioParameters":{"region":"EU868","multiSFLoRaChannel":[868.1,868.3,868.5,867.1,867.3,867.5,867.7,867.9],
        "standardLoRaChannel":[{"frequency":868.3,"sf":7,"bandwidth":250000}],
        "fskChannel":[{"frequency":868.8,"datarate":50000}]},
      "network_server":{"general":{"networkId":19,"enableAdr":true,"rx2Frequency":869.525,"rx2DataRate":3,
          "disableFrameCounterValidate":true},
        "globalIntegration":{"integrationMode":"mqtt","mqttBrokerAddress":"10.1.2.3","mqttBrokerPort":1884,
          "downlinkAcknowledgeTopic":"ack/one","ackTopic":"ack/{{device_EUI}}","caCertificate":"CA\n",
          "clientKey":"K\n"},
        "gatewayBackend":{"uplinkTopic":"gw/{{eui}}/up","clientKey":"GK\n"}}})",
                           1);
  EXPECT_EQ(option("tarnd.tarnd.network_id"), "19");
  EXPECT_EQ(option("tarnd.tarnd.adr_enable"), "1");
  // 869.525 MHz is stored as 869525000 Hz.
  EXPECT_EQ(option("tarnd.tarnd.Rx2Frequency"), "869525000");
  EXPECT_EQ(option("tarnd.tarnd.integration_enable"), "1");
  EXPECT_EQ(option("tarnd.tarnd.topic_ack"), "ack/{{device_EUI}}");  // ackTopic applied last
  // gatewayBackend writes to the gwbridge section of the tarnd package, not to loragwbr.
  EXPECT_EQ(option("tarnd.gwbridge.rx_topic"), "gw/{{eui}}/up");
  // globalIntegration's key goes to tls.key and gatewayBackend's to gwtls.key, both at mode 0600.
  EXPECT_EQ(harness::readFile("/etc/tarnd/ca.crt"), "CA\n");
  EXPECT_EQ(mode("/etc/tarnd/tls.key"), 0600u);
  EXPECT_EQ(mode("/etc/tarnd/gwtls.key"), 0600u);
  EXPECT_EQ(calls(), kRestarts);
  EXPECT_EQ(get("network_server.general"),
            R"({"networkId":19,"enableAdr":true,"rx2Frequency":869.525,"rx2DataRate":3,)"
            R"("disableFrameCounterValidate":true})");
  // Both topic fields read back the one stored option, so the earlier downlinkAcknowledgeTopic
  // value is gone.
  EXPECT_EQ(get("network_server.globalIntegration.downlinkAcknowledgeTopic"), "\"ack/{{device_EUI}}\"");
  EXPECT_EQ(get("network_server.globalIntegration.ackTopic"), "\"ack/{{device_EUI}}\"");
  EXPECT_EQ(get("network_server.globalIntegration.integrationMode"), "\"mqtt\"");

  // tarnwick's reader on the same packages.
  ASSERT_TRUE(harness::makeDbmVersionTable(1001));
  // The export binary reads the same sandbox packages after a version table has been created, and
  // must exit 0.
  auto r = harness::run({harness::binaryPath("netserver/nscfg-export")});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  Json out(cJSON_Parse(r.out.c_str()));
  ASSERT_TRUE(out) << r.out;
  auto at = [](const cJSON *o, const char *key) { return cJSON_GetObjectItemCaseSensitive(o, key); };
  // Strings pass through and numbers print as whole integers; anything missing or of another type
  // gives "(none)", which is what the multi-SF bandwidth shows.
  auto str = [&](const cJSON *o, const char *key) {
    const cJSON *x = at(o, key);
    if (cJSON_IsString(x)) return std::string(x->valuestring);
    if (cJSON_IsNumber(x)) return std::to_string(static_cast<long long>(x->valuedouble));
    return std::string("(none)");
  };
  const cJSON *tarnd = at(out.get(), "tarnd"), *lorawan = at(tarnd, "lorawan");
  ASSERT_TRUE(cJSON_IsObject(lorawan));
  EXPECT_EQ(str(lorawan, "region"), "EU868");
  EXPECT_EQ(str(lorawan, "network_id"), "19");
  EXPECT_EQ(str(lorawan, "Rx2Frequency"), "869525000");
  EXPECT_EQ(str(tarnd, "broker_ip"), "10.1.2.3");
  EXPECT_EQ(str(tarnd, "broker_port"), "1884");
  EXPECT_EQ(str(at(tarnd, "mqtt_topic"), "topic_ack"), "ack/{{device_EUI}}");
  std::vector<std::string> channels;
  const cJSON *c;
  cJSON_ArrayForEach(c, at(lorawan, "channels")) {
    channels.push_back(str(c, "model") + " " + str(c, "frequency") + " " + str(c, "bandwidth") + " " +
                       str(c, "datarate"));
  }
  // The export lists the multi-SF channels by frequency, then the standard channel, then FSK with
  // bandwidth 0.
  EXPECT_EQ(channels, (std::vector<std::string>{
                          "LORA_MULTI 867100000 (none) (none)", "LORA_MULTI 867300000 (none) (none)",
                          "LORA_MULTI 867500000 (none) (none)", "LORA_MULTI 867700000 (none) (none)",
                          "LORA_MULTI 867900000 (none) (none)", "LORA_MULTI 868100000 (none) (none)",
                          "LORA_MULTI 868300000 (none) (none)", "LORA_MULTI 868500000 (none) (none)",
                          "LORA_STD 868300000 250000 7", "FSK_STD 868800000 0 50000"}));
}

TEST_F(LoraConfig, PartialPacketForwarderDocumentKeepsTheRest) {
  // Rewrites the package with its current content, then clears chip 0's public flag to check that
  // the partial write leaves it alone.
  config("lora_pkt_fwd", harness::readFile("/etc/config/lora_pkt_fwd") + "");
  ASSERT_EQ(uci_set_config_option("lora_pkt_fwd.sx1301_0.lorawan_public", "0"), 0);
  // serverPortUp as a string is accepted, while each channel is checked on its own and bad ones
  // are skipped with a logged index.
  EXPECT_EQ(dev_set_packet_forwarder_conf_json(R"({"serverAddress":"new.example","serverPortUp":"1690",
      "region":"US915","channels":[
        {"frequency":902300000,"modulation":"LORA","loRaModulationConfig":{"spreadingFactors":[7,8,9,10],"bandwidth":125}},
        {"frequency":902500000,"modulation":"LORA","loRaModulationConfig":{"spreadingFactors":[7,8,9,10],"bandwidth":125}},
        {"frequency":903000000,"modulation":"LORA","loRaModulationConfig":{"spreadingFactors":[8],"bandwidth":500}},
        {"frequency":"902700000","modulation":"LORA"},
        {"frequency":902700000,"modulation":"LORA"},
        {"frequency":902900000,"modulation":"LORA","loRaModulationConfig":{"bandwidth":125}},
        {"frequency":902900000}]})"),
            0);
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.server_address"), "new.example");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.serv_port_up"), "1690");
  // Options the document does not name, such as serv_port_down, GPS and forward flags, keep their
  // fixture values.
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.serv_port_down"), "1701");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.gateway_ID"), "a84041ffff1f2a3b");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.fwd_valid_pkt"), "1");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.fwd_nocrc_pkt"), "1");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.fake_gps"), "1");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.latitude"), "52.520000");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.longitude"), "13.405000");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.altitude"), "34");
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.region"), "US915");
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.lorawan_public"), "0");
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_1.lorawan_public"), "0");
  // US915 sets the TX minimum to 902000000 from its table row.
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_0_tx_freq_min"), "902000000");
  // Only the two 125 kHz multi-SF channels are kept here; the 500 kHz SF8 one becomes the standard
  // channel. The rest fail by index: 3 has a string frequency, 4 no modulation config, 5 no
  // spreading factors and 6 no modulation.
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.freq"), "902.3MHz 902.5MHz");
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.lora_std"), "903MHz SF8 BW500");
  EXPECT_TRUE(logged("freq of channel 3 ERR"));
  EXPECT_TRUE(logged("loRaModulationConfig of channel 4 ERR"));
  EXPECT_TRUE(logged("spreadingFactors of channel 5 ERR"));
  EXPECT_TRUE(logged("modulation of channel 6 ERR"));
  // The channel count is logged at priority 6.
  EXPECT_TRUE(logged("channels size 7", 6));

  const std::string before = config("lora_pkt_fwd");
  // Each bad document returns −1 and leaves the package unchanged: unknown region, no region,
  // channels not an array, no channels, and text that does not parse.
  for (const char *bad : {R"({"region":"EU999","channels":[]})", R"({"channels":[]})",
                          R"({"region":"EU868","channels":{"frequency":868100000}})", R"({"region":"EU868"})",
                          "{region"}) {
    EXPECT_EQ(dev_set_packet_forwarder_conf_json(bad), -1) << bad;
    EXPECT_EQ(config("lora_pkt_fwd"), before) << bad;
  }
  EXPECT_TRUE(logged("region ERR"));
  EXPECT_TRUE(logged("parse config json ERR"));
  // This setter restarts nothing.
  EXPECT_EQ(calls(), "");
}

// Sub-band presets and the channel arrays, read back through the document.
TEST_F(LoraConfig, SubBandPresetsAndChannelArrays) {
  struct Case {
    const char *radio;  // radioParameters
    const char *fsb, *multi, *standard;
    // Chip 1 is expected disabled unless the preset needs more than eight multi-SF channels.
    const char *chip1Disabled = "1";
  };
  // US915 8_15,65 gives 903.9 MHz upward in 200 kHz steps plus the 500 kHz channel at 904.6. An
  // unknown name falls back to 902.3 MHz upward, and an explicit multi-SF list reads back as
  // "custom" whatever name was given.
  const Case cases[] = {
      {R"({"region":"US915","frequencySubBand":"8_15,65"})", "\"8_15,65\"",
       "[903.9,904.1,904.3,904.5,904.7,904.9,905.1,905.3]", R"([{"frequency":904.6,"sf":8,"bandwidth":500000}])"},
      {R"({"region":"AU915","frequencySubBand":"0_15,64_65"})", "\"0_15,64_65\"",
       "[915.2,915.4,915.6,915.8,916,916.2,916.4,916.6,916.8,917,917.2,917.4,917.6,917.8,918,918.2]",
       R"([{"frequency":915.9,"sf":8,"bandwidth":500000},{"frequency":917.5,"sf":8,"bandwidth":500000}])", "0"},
      {R"({"region":"CN470","frequencySubBand":"0_15"})", "\"0_15\"",
       "[470.3,470.5,470.7,470.9,471.1,471.3,471.5,471.7,471.9,472.1,472.3,472.5,472.7,472.9,473.1,473.3]", "[]",
       "0"},
      {R"({"region":"US915","frequencySubBand":"no_such_band"})", "\"no_such_band\"",
       "[902.3,902.5,902.7,902.9,903.1,903.3,903.5,903.7]", R"([{"frequency":903,"sf":8,"bandwidth":500000}])"},
      {R"({"region":"US915","frequencySubBand":"Custom","multiSFLoRaChannel":[902.3]})", "\"custom\"", "[902.3]",
       "[]"},
      {R"({"region":"EU868","frequencySubBand":"0_7,64","multiSFLoRaChannel":[868.1,868.3]})", "\"custom\"",
       "[868.1,868.3]", "[]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.radio);
    std::string doc = std::string(R"({"radioParameters":)") + c.radio + "}";
    // The cases run in sequence on the same packages, each replacing the channel plan as a whole.
    dev_set_lora_config_json(doc.c_str(), 0);
    EXPECT_EQ(get("radioParameters.frequencySubBand"), c.fsb);
    EXPECT_EQ(get("radioParameters.multiSFLoRaChannel"), c.multi);
    EXPECT_EQ(get("radioParameters.standardLoRaChannel"), c.standard);
    EXPECT_EQ(option("lora_pkt_fwd.sx1301_1.disabled"), c.chip1Disabled);
  }
}

TEST_F(LoraConfig, MalformedChannelElementsAreDropped) {
  dev_set_lora_config_json(R"({"radioParameters":{"region":"EU868","isLoRaWANPublic":null,
      "multiSFLoRaChannel":["868.1",-1,1e12,868.3,null,0],
      "standardLoRaChannel":[{"frequency":868.5},{"frequency":"x","sf":7,"bandwidth":125000},5,
                             {"frequency":868.9,"sf":-9,"bandwidth":125000},
                             {"frequency":868.7,"sf":9,"bandwidth":125000}],
      "fskChannel":[{"frequency":869.0},{"datarate":50000}]}})",
                           0);
  // Only 868.3 survives: a string, a negative, 1e12 (beyond the int32 Hz range), null and zero are
  // dropped.
  EXPECT_EQ(get("radioParameters.multiSFLoRaChannel"), "[868.3]");
  // A standard entry needs frequency, sf and bandwidth of the right types and a positive sf.
  EXPECT_EQ(get("radioParameters.standardLoRaChannel"), R"([{"frequency":868.7,"sf":9,"bandwidth":125000}])");
  // FSK entries missing their datarate or frequency are both dropped.
  EXPECT_EQ(get("radioParameters.fskChannel"), "[]");
  // A null isLoRaWANPublic is not taken as false; the flag stays true.
  EXPECT_EQ(get("radioParameters.isLoRaWANPublic"), "true");
  EXPECT_TRUE(logged("read frequency error"));
  EXPECT_TRUE(logged("read sf error"));
  EXPECT_TRUE(logged("read datarate error"));
  // Dropped zero entries leave no "0MHz" text in the package.
  EXPECT_EQ(config("lora_pkt_fwd").find("'0MHz"), std::string::npos);

  // Missing or wrong arrays: the plan stays as it was.
  const std::string before = option("lora_pkt_fwd.freq_plan.freq");
  dev_set_lora_config_json(R"({"radioParameters":{"region":"EU868"}})", 0);
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.freq"), before);
  Json number(cJSON_CreateNumber(1));
  // A non-array or null multi-SF argument is refused with −1 before anything is written.
  EXPECT_EQ(dev_set_lora_channels_json(number.get(), nullptr, nullptr, 4, 1), -1);
  EXPECT_EQ(dev_set_lora_channels_json(nullptr, nullptr, nullptr, 4, 1), -1);
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.freq"), before);

  // No region: the first row's TX range; an unknown one: no TX at all.
  dev_set_lora_config_json(R"({"radioParameters":{"multiSFLoRaChannel":[923.2]}})", 0);
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_0_tx_enable"), "1");
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_0_tx_freq_min"), "915000000");
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_0_tx_freq_max"), "928000000");
  // The unknown region is still stored as given, but TX stays off and a warning names region index
  // 9.
  dev_set_lora_config_json(R"({"radioParameters":{"region":"XX1","multiSFLoRaChannel":[923.2]}})", 0);
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_0_tx_enable"), "0");
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.region"), "XX1");
  EXPECT_TRUE(logged("region 9 has no TX range", 4));
}

TEST_F(LoraConfig, RadioRecordsRoundTrip) {
  lora_gateway_conf gw{};
  gw.gateway_id = 0xAB;
  std::snprintf(gw.server_address, sizeof gw.server_address, "%s", "ns.example");
  gw.serv_port_up = 1700;
  gw.serv_port_down = 1800;
  gw.fwd_valid_pkt = true;
  gw.latitude = -33.5;
  gw.altitude = -12;
  // gateway_ID is written as 16 lowercase, zero-padded hex digits (0xAB gives 00000000000000ab),
  // latitude with six decimals and altitude as a signed integer.
  EXPECT_EQ(dev_set_lora_gateway_conf(&gw), 0);
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.gateway_ID"), "00000000000000ab");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.latitude"), "-33.500000");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.altitude"), "-12");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.fwd_error_pkt"), "0");
  EXPECT_EQ(option("lora_pkt_fwd.gateway_conf.keepalive_interval"), "10");  // not written
  // A null record returns 1.
  EXPECT_EQ(dev_set_lora_gateway_conf(nullptr), 1);

  lora_beacon_conf b{};
  EXPECT_EQ(dev_get_lora_beacon_conf(&b), 0);
  EXPECT_EQ(b.period, 128u);
  EXPECT_EQ(b.freq_hz, 869525000u);
  EXPECT_EQ(b.power, 14);
  EXPECT_EQ(b.infodesc, 0);  // not read

  lora_chip_conf chips[LORA_CHIPS_MAX] = {};
  int count = -1;
  // count reports the chip sections found, two in the fixture.
  EXPECT_EQ(dev_get_lora_sx130x_conf(chips, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(chips[0].radio[0].tx_freq_min, 863000000u);
  // Radio 1 has no TX range, so its minimum reads 0.
  EXPECT_EQ(chips[0].radio[1].tx_freq_min, 0u);
  EXPECT_EQ(chips[0].radio[1].freq_hz, 868500000u);
  EXPECT_EQ(chips[0].multisf[0].if_hz, -400000);
  EXPECT_EQ(chips[1].radio[0].enable, 0);

  // Radio 1 off: only its enable is written; writing chip 1 keeps chip 0's list.
  chips[0].radio[1].enable = 0;
  chips[0].multisf[0].enable = 0;
  chips[0].multisf[1] = {.enable = 1, .radio = 0, .if_hz = 600000};
  EXPECT_EQ(dev_set_lora_sx130x_conf(&chips[0], 0), 0);
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_1_enable"), "0");
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_0.radio_1_freq"), "868500000");
  // With slot 0 off and slot 1 on radio 0 at +600 kHz (867500000 + 600000 = 868100000), 868.1 MHz
  // is chip 0's only plan frequency.
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.freq"), "868.1MHz");
  chips[1].radio[0] = {.enable = 1, .freq_hz = 868500000, .tx_enable = 0, .tx_freq_min = 0, .tx_freq_max = 0};
  chips[1].multisf[0] = {.enable = 1, .radio = 0, .if_hz = -400000};
  EXPECT_EQ(dev_set_lora_sx130x_conf(&chips[1], 1), 0);
  // Chip 1's 868500000 − 400000 = 868.1 MHz joins chip 0's, so the plan holds 868.1 twice and chip
  // 1 becomes enabled.
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.freq"), "868.1MHz 868.1MHz");
  EXPECT_EQ(option("lora_pkt_fwd.sx1301_1.disabled"), "0");
  // Chip 2 has no section: the call returns 3 and logs a warning.
  EXPECT_EQ(dev_set_lora_sx130x_conf(&chips[2], 2), 3);
  EXPECT_TRUE(logged("sx1301_2 not found, skip", 4));

  config("lora_pkt_fwd", "config gateway_conf 'gateway_conf'\n");
  // On a package without freq_plan, setting the region creates the section.
  EXPECT_EQ(dev_set_lora_region("KR920"), 0);
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan"), "freq_plan");
  EXPECT_EQ(option("lora_pkt_fwd.freq_plan.region"), "KR920");
  ::unlink("/etc/config/lora_pkt_fwd");
  // With the package file gone, writing a chip returns 2 and the gateway setter fails.
  EXPECT_EQ(dev_set_lora_sx130x_conf(&chips[0], 0), 2);
  EXPECT_NE(dev_set_lora_gateway_conf(&gw), 0);
}

TEST_F(LoraConfig, ResetsRunTheDefaultsAndRestart) {
  ::mkdir("/rom/etc", 0755);
  ::mkdir("/rom/etc/uci-defaults", 0755);
  ::mkdir("/rom/etc/config", 0755);
  // Each defaults script only appends its name to the calls log, so the order in which the reset
  // runs them shows up in calls().
  for (const char *s : {"70_basic_station", "90_lora_pkt_fwd", "90_tarnd", "99_lorawan"})
    harness::writeFile(std::string("/rom/etc/uci-defaults/") + s,
                       std::string("#!/bin/sh\necho \"defaults ") + s + "\" >>\"$SUITE_CALLS_LOG\"\n", 0755);
  // loragwbr comes back from the rom copy, while the four other packages end up empty.
  harness::writeFile("/rom/etc/config/loragwbr", "config gwbridge 'gwbridge'\n\toption broker_ip 'default'\n");
  dev_lora_config_reset();
  for (const char *pkg : {"lora_pkt_fwd", "tarnd", "lorawan", "station"})
    EXPECT_EQ(config(pkg), "") << pkg;
  EXPECT_EQ(config("multiplexer").empty(), false);
  EXPECT_EQ(option("loragwbr.gwbridge.broker_ip"), "default");
  // The defaults run in name order, before the services restart.
  EXPECT_EQ(calls(), std::string("defaults 70_basic_station\ndefaults 90_lora_pkt_fwd\ndefaults 90_tarnd\n"
                                 "defaults 99_lorawan\n") +
                         kRestarts);
}

TEST_F(LoraConfig, NetworkServerResetClearsItsSections) {
  dev_network_server_reset();
  const std::string tarnd = config("tarnd");
  // Device, application and gateway sections are removed, and network_id and broker_ip come back
  // at reset values. Only one service restarts.
  for (const char *gone : {"dev_1", "dev_2", "app_1", "gw_1"}) EXPECT_EQ(tarnd.find(gone), std::string::npos) << gone;
  EXPECT_EQ(option("tarnd.tarnd.network_id"), "1");
  EXPECT_EQ(option("tarnd.gwbridge.broker_ip"), "127.0.0.1");
  EXPECT_EQ(calls(), "init.d/tarnwick restart\n");
}

TEST_F(LoraConfig, TextFiles) {
  // Missing and empty files both give null.
  EXPECT_EQ(read_text_file("/run/suite/none"), nullptr);
  harness::writeFile("/run/suite/empty", "");
  EXPECT_EQ(read_text_file("/run/suite/empty"), nullptr);
  // Exactly 1 MiB is accepted; one byte more is refused and logged.
  std::string big(1024 * 1024, 'x');
  harness::writeFile("/run/suite/big", big);
  char *t = read_text_file("/run/suite/big");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t), big);
  std::free(t);
  harness::writeFile("/run/suite/big", big + "y");
  EXPECT_EQ(read_text_file("/run/suite/big"), nullptr);
  EXPECT_TRUE(logged("larger than"));

  // Overwriting keeps the file's existing 0640 mode.
  harness::writeFile("/run/suite/kept", "old", 0640);
  write_text_file("/run/suite/kept", "new text");
  EXPECT_EQ(harness::readFile("/run/suite/kept"), "new text");
  EXPECT_EQ(mode("/run/suite/kept"), 0640u);
  // A path in a missing directory is logged, not created.
  write_text_file("/run/suite/no/such/dir", "x");
  EXPECT_TRUE(logged("cannot write /run/suite/no/such/dir"));
  char mode_[32];
  // The work mode comes from the fixture's lorawan package.
  EXPECT_EQ(dev_get_lora_work_mode(mode_, sizeof mode_), 0);
  EXPECT_STREQ(mode_, "packet_forwarder");
}

}  // namespace
