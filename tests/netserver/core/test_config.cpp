/*
 * Tests three things: the typed field readers on json-c objects, building the JSON configuration
 * from UCI files (tarndConfigFromUci and tarndRadioConfigFromUci), and tarndConfigLoad's fall back
 * from a JSON file to UCI. tarndUciGet is also tested on single options. Tests write real files
 * under /etc/config and /etc/tarnd with put, then compare the produced JSON as compact strings, so
 * member order is part of every expectation. Each test writes the UCI files it relies on before
 * building a Doc, whose constructor reads them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config.h"
#include "safe.h"
#include "tarnduci.h"

namespace {

std::string plain(json_object *o) {
  // Compact output with slashes left unescaped keeps the expected strings readable. A null object
  // prints as "(null)" so a mismatch is visible.
  return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "(null)";
}

// The temporary stream writes and closes at the end of the statement. A failed open is not
// reported.
void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Owns the document built from the current UCI files and releases it in the destructor. at() walks
// one or two member names and returns null if either is missing.
struct Doc {
  json_object *root;
  Doc() : root(tarndConfigFromUci()) {}
  ~Doc() { json_object_put(root); }
  json_object *at(const char *a, const char *b = nullptr) const {
    json_object *o = nullptr;
    if (!json_object_object_get_ex(root, a, &o)) return nullptr;
    if (b && !json_object_object_get_ex(o, b, &o)) return nullptr;
    return o;
  }
};

const char *kFwd =
    "config gateway_conf 'gateway_conf'\n\toption gateway_ID '0102030405060708'\n"
    "config freq_plan 'freq_plan'\n";

TEST(ConfigReaders, AcceptNumbersAndNumericStringsAlike) {
  // The table shows the rules case by case. Numbers and numeric strings, even with spaces around
  // them, read as integers, and doubles truncate (2.5 gives 2). A flag is on when its value reads
  // as a nonzero number or true. Text, objects and null give the default. tarndCfgStr returns only
  // string values.
  json_object *o = json_tokener_parse(
      R"({"n": 10, "s": "10", "neg": " -3 ", "d": 2.5, "ds": "2.5", "bad": "ten", "t": true, "f": false,
          "zero": "0", "one": "1", "obj": {}, "arr": [], "text": "x", "nul": null})");
  ASSERT_NE(o, nullptr);
  struct Case {
    const char *key;
    int asInt;        // default -99
    bool asBool;      // default false
    const char *str;  // default "def"
  } cases[] = {
      {"n", 10, true, "def"},      {"s", 10, true, "10"},     {"neg", -3, true, " -3 "},
      {"d", 2, true, "def"},       {"ds", 2, true, "2.5"},    {"bad", -99, false, "ten"},
      {"t", 1, true, "def"},       {"f", 0, false, "def"},    {"zero", 0, false, "0"},
      {"one", 1, true, "1"},       {"obj", -99, false, "def"}, {"missing", -99, false, "def"},
      {"nul", -99, false, "def"},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(tarndCfgInt(o, k.key, -99), k.asInt) << k.key;
    EXPECT_EQ(tarndCfgBool(o, k.key, false), k.asBool) << k.key;
    EXPECT_STREQ(tarndCfgStr(o, k.key, "def"), k.str) << k.key;
  }
  // A flag given as the string "0" is off even when the default is on.
  EXPECT_FALSE(tarndCfgBool(o, "zero", true));
  EXPECT_TRUE(tarndCfgBool(o, "missing", true));
  EXPECT_DOUBLE_EQ(tarndCfgDouble(o, "ds", 0), 2.5);
  EXPECT_NE(tarndCfgObj(o, "obj"), nullptr);
  EXPECT_EQ(tarndCfgObj(o, "arr"), nullptr);
  EXPECT_NE(tarndCfgArr(o, "arr"), nullptr);
  // A null object gives the default rather than failing.
  EXPECT_EQ(tarndCfgInt(nullptr, "n", 7), 7);
  json_object_put(o);
}

TEST(ConfigFromUci, MissingPackagesOrSectionGiveAnEmptyDocument) {
  // The three cases are: no tarnd package, no lora_pkt_fwd package, and a tarnd package without a
  // gwbridge section. Each yields an empty object.
  struct Case {
    const char *tarnd;  // nullptr: no package
    const char *fwd;
  } cases[] = {
      {nullptr, kFwd},
      {"config gwbridge 'gwbridge'\n", nullptr},
      {"config tarnd 'tarnd'\n\toption enable '1'\n", kFwd},
  };
  for (const auto &k : cases) {
    unlink("/etc/config/tarnd");
    unlink("/etc/config/lora_pkt_fwd");
    if (k.tarnd) put("/etc/config/tarnd", k.tarnd);
    if (k.fwd) put("/etc/config/lora_pkt_fwd", k.fwd);
    Doc d;
    EXPECT_EQ(plain(d.root), "{}");
  }
}

// The tarnd part gets only enable and an empty lorawan object when lora_pkt_fwd has no freq_plan
// section.
TEST(ConfigFromUci, WithoutFrequencyPlanTheServerPartStaysBare) {
  put("/etc/config/tarnd", "config gwbridge 'gwbridge'\nconfig tarnd 'tarnd'\n\toption enable '1'\n");
  put("/etc/config/lora_pkt_fwd", "config gateway_conf 'gateway_conf'\n");
  Doc d;
  EXPECT_EQ(plain(d.at("tarnd")), R"({"enable":"1","lorawan":{}})");
  // A gateway section without gateway_ID gives zeros.
  EXPECT_EQ(plain(d.at("gwbridge", "gwlist")), R"([{"eui":"0000000000000000","proto":"local"}])");
}

TEST(ConfigFromUci, OtherIntegrationModesUseTheLocalBroker) {
  // The expected output shows what the configured values become. The broker becomes 127.0.0.1. The
  // client id is derived from gateway_ID. The given topic is replaced by the defaults. Auth is
  // disabled despite auth_enable '1'. enable reads "0" because no enable option is set.
  put("/etc/config/tarnd",
      "config gwbridge 'gwbridge'\n"
      "config tarnd 'tarnd'\n\toption integration_mode 'http'\n\toption broker_ip '10.1.1.1'\n"
      "\toption client_id 'mine'\n\toption topic_uplink 'x'\n\toption auth_enable '1'\n");
  put("/etc/config/lora_pkt_fwd", kFwd);
  Doc d;
  EXPECT_EQ(plain(d.at("tarnd")),
            R"({"enable":"0","lorawan":{"region_variation":"1","mac_cmd_disable":"0","adr_enable":"0",)"
            R"("adr_margin_db":"10","dr_min":"0","dr_max":"15","network_id":"1","dl_pwr":"20","stat_interval":"600",)"
            R"("DisableFcntCheck":"0","channels":[]},"integration_enable":"1","broker_ip":"127.0.0.1",)"
            R"("broker_port":1883,"client_id":"tarnwick-0102030405060708","mqtt_version":"3.1","qos":"1",)"
            R"("clean_session":"1","retain":"0","keepalive":"10","mqtt_auth":{"enable":0},"mqtt_topic":{)"
            R"("topic_join":"application/{{application_name}}/device/{{device_EUI}}/join",)"
            R"("topic_uplink":"application/{{application_name}}/device/{{device_EUI}}/rx",)"
            R"("topic_downlink":"application/{{application_name}}/device/{{device_EUI}}/tx",)"
            R"("topic_ack":"application/{{application_name}}/device/{{device_EUI}}/ack",)"
            R"("topic_status":"application/{{application_name}}/device/{{device_EUI}}/status",)"
            R"("topic_mcast_downlink":"mcast_group/{{mcast_name}}/tx"},"application":[],"mcast_group":[]})");
}

TEST(ConfigFromUci, CertificatesAreRecordedOnlyWhenReadable) {
  put("/etc/config/tarnd",
      "config gwbridge 'gwbridge'\n\toption tls_mode 'self_signed'\n\toption tls_key_pwd 'k'\n"
      "config tarnd 'tarnd'\n\toption tls_mode 'self_signed'\n\toption tls_key_pwd 'secret'\n"
      "\toption auth_enable '1'\n\toption password 'pw'\n");
  put("/etc/config/lora_pkt_fwd", kFwd);
  // ca.crt and tls.key exist, and tls.crt is removed, so only the first two paths should appear.
  put("/etc/tarnd/ca.crt", "ca");
  put("/etc/tarnd/tls.key", "key");
  unlink("/etc/tarnd/tls.crt");
  Doc d;
  EXPECT_EQ(plain(d.at("tarnd", "mqtt_auth")),
            R"({"enable":1,"password":"pw","ca_cert":"/etc/tarnd/ca.crt","tls_key":"/etc/tarnd/tls.key",)"
            R"("tls_key_pwd":"secret","tls_version":"tlsv1"})");
  // The bridge's files are looked for under /etc/gwbridge, which holds none here.
  EXPECT_EQ(plain(d.at("gwbridge", "mqtt_auth")), R"({"enable":0,"tls_key_pwd":"k","tls_version":"tlsv1"})");
}

TEST(ConfigFromUci, RadioChannels) {
  // The channel comments mark what each case expects. multiSF_7 sits on radio 0 with if -100000,
  // giving 867500000 - 100000 = 867400000. The FSK channel on radio -1 keeps its datarate but gets
  // no frequency. sx1301_1 adds a LORA_STD with no radio or if. The section of type other adds
  // nothing.
  put("/etc/config/lora_pkt_fwd",
      "config sx1301 'sx1301_0'\n"
      "\toption radio_0_enable '1'\n\toption radio_0_freq '867500000'\n"
      "\toption radio_1_enable '0'\n\toption radio_1_freq '868500000'\n"
      // on the disabled radio: left out
      "\toption chan_multiSF_0_enable '1'\n\toption chan_multiSF_0_radio '1'\n\toption chan_multiSF_0_if '0'\n"
      // radio index out of range: left out
      "\toption chan_multiSF_1_enable '1'\n\toption chan_multiSF_1_radio '2'\n\toption chan_multiSF_1_if '0'\n"
      // without if: left out
      "\toption chan_multiSF_2_enable '1'\n\toption chan_multiSF_2_radio '0'\n"
      "\toption chan_multiSF_7_enable '1'\n\toption chan_multiSF_7_radio '0'\n\toption chan_multiSF_7_if '-100000'\n"
      // out-of-range radio: added without frequency
      "\toption chan_Lora_std_enable '1'\n\toption chan_Lora_std_radio '5'\n\toption chan_Lora_std_if '0'\n"
      "\toption chan_Lora_std_bandwidth '250000'\n"
      "\toption chan_FSK_enable '1'\n\toption chan_FSK_radio '-1'\n\toption chan_FSK_if '0'\n"
      "\toption chan_FSK_datarate '50000'\n"
      "config sx1301 'sx1301_1'\n\toption disabled '0'\n\toption radio_0_enable '1'\n\toption radio_0_freq '100'\n"
      "\toption chan_Lora_std_enable '1'\n"
      "config other 'sx1301_2'\n\toption radio_0_enable '1'\n\toption radio_0_freq '1'\n"
      "\toption chan_Lora_std_enable '1'\n");
  json_object *arr = json_object_new_array();
  tarndRadioConfigFromUci(arr);
  EXPECT_EQ(plain(arr),
            R"([{"model":"LORA_MULTI","frequency":867400000},{"model":"LORA_STD"},)"
            R"({"model":"FSK_STD","datarate":50000},{"model":"LORA_STD"}])");
  json_object_put(arr);
}

TEST(ConfigLoad, FileFirstThenUci) {
  put("/etc/config/tarnd", "config gwbridge 'gwbridge'\n");
  put("/etc/config/lora_pkt_fwd", kFwd);
  put("/etc/tarnd/good.json", R"({"tarnd": {"enable": 1}})");
  put("/etc/tarnd/bad.json", "{ not json");
  // A parseable file is returned as it is, without merging UCI data.
  json_object *doc = tarndConfigLoad("/etc/tarnd/good.json");
  EXPECT_EQ(plain(doc), R"({"tarnd":{"enable":1}})");
  json_object_put(doc);
  // A file that will not parse, a missing file or a null path all fall back to UCI, which has a
  // gwbridge section here.
  for (const char *path : {"/etc/tarnd/bad.json", "/etc/tarnd/missing.json", static_cast<const char *>(nullptr)}) {
    doc = tarndConfigLoad(path);
    json_object *gw = tarndCfgObj(doc, "gwbridge");
    EXPECT_NE(gw, nullptr) << (path ? path : "(none)");
    json_object_put(doc);
  }
}

TEST(TarndUciGet, ReadsOneStringOption) {
  put("/etc/config/lora_pkt_fwd",
      "config gateway_conf 'gateway_conf'\n\toption config_version 'v7'\n\tlist servers 'a'\n"
      "config sx1301\n\toption x 'first'\nconfig sx1301\n\toption x 'second'\n");
  // @sx1301[-1] picks the last anonymous sx1301 section. Lists, sections, missing options, missing
  // packages and a null path all return null. Found values are heap copies released with
  // safe_free.
  struct Case {
    const char *path;
    const char *value;
  } cases[] = {
      {"lora_pkt_fwd.gateway_conf.config_version", "v7"},
      {"lora_pkt_fwd.@sx1301[-1].x", "second"},
      {"lora_pkt_fwd.gateway_conf.servers", nullptr},  // a list
      {"lora_pkt_fwd.gateway_conf", nullptr},          // a section
      {"lora_pkt_fwd.gateway_conf.nosuch", nullptr},
      {"nosuch.a.b", nullptr},
      {nullptr, nullptr},
  };
  for (const auto &k : cases) {
    char *v = tarndUciGet(k.path);
    if (k.value) {
      ASSERT_NE(v, nullptr) << k.path;
      EXPECT_STREQ(v, k.value);
      safe_free(v);
    } else {
      EXPECT_EQ(v, nullptr) << (k.path ? k.path : "(null)");
    }
  }
}

}  // namespace
