// The agent binary's reports as the cloud receives them: the shadow
// simulator behind a TLS broker that can be restarted, the packet forwarder's
// statistics socket and the network server's control port as fakes, the
// gateway API as the HTTP fixture, and the configuration library reading
// real UCI files (fixture tree reports/fixture). Time scaled by 5 (an
// acknowledgement may take 2 s on a loaded machine).
//
// Goldens (reports/golden/*.json) are whole documents; only the client
// token and the time stamps of the frame and of each event are normalised
// (see Normaliser), after checking their form and that they fall within the
// test's run. With E2E_GOLDEN_DUMP=DIR the test writes the normalised
// documents it received into DIR, to review and update the goldens.
#include "agent_e2e_reports.h"

#include "devconf.h"
#include "harness/fakes.h"
#include "peers/httpfix/httpfix.h"
#include "peers/localsvc/localsvc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

using namespace agenttest;
using namespace agente2e;
using cloudsim::CloudSim;

// The field key and IV of writeKeyFile(true).
std::string fieldKey() {
    std::string k;
    for (int i = 0; i < 32; ++i) k += char(0x40 + i);
    return k;
}
std::string fieldIv() {
    std::string v;
    for (int i = 32; i < 48; ++i) v += char(0x40 + i);
    return v;
}

// Setting an option to "" removes it.
constexpr const char *kUnset = "<unset>";

std::string uciOption(const std::string &path) {
    char buf[512];
    return uci_get_config_option(path.c_str(), buf, sizeof buf) == 0 ? buf : kUnset;
}
std::string korvoOption(const std::string &option) { return uciOption("korvo.korvo." + option); }

// The agent's settings: registered, with the time stamps the LoRa and
// network reports carry; extra lines are appended to the section.
void writeKorvo(const std::string &extra = "") {
    harness::writeFile("/etc/config/korvo", "config korvo 'korvo'\n"
                                            "\toption registered '1'\n"
                                            "\toption iotcore_endpoint ''\n"
                                            "\toption ota '1'\n"
                                            "\toption lastotaupdate '1690000000'\n"
                                            "\toption lastreboot '1690000100'\n"
                                            "\toption lastfactoryreset '1680000000'\n"
                                            "\toption lastconfigreset '1680000500'\n"
                                            "\toption network_last_update_time '1700000001'\n"
                                            "\toption multiwan_last_update_time '1700000002'\n" +
                                                extra);
}

// Statistics records of the forwarder: the second one grows on the first.
peers::PktFwdStats firstRecord() {
    peers::PktFwdStats s;
    s.channels = 3;
    const uint32_t freq[] = {868100000, 868300000, 868500000};
    const uint32_t air[] = {1234, 0, 60000}, up[] = {10, 20, 30}, down[] = {1, 2, 3};
    const uint8_t mod[] = {16, 17, 32};
    for (int i = 0; i < 3; ++i) {
        s.freq[i] = freq[i];
        s.airtime[i] = air[i];
        s.up[i] = up[i];
        s.down[i] = down[i];
        s.mod[i] = mod[i];
    }
    for (int i = 0; i < 16; ++i) s.up_dr[i] = uint32_t(i), s.down_dr[i] = uint32_t(16 - i);
    for (int i = 0; i < 8; ++i) s.snr[i] = uint32_t(2 * i);
    for (int i = 0; i < 7; ++i) s.rssi[i] = uint32_t(3 * i);
    s.up_total = 60, s.down_total = 6, s.active = 5, s.unusual = 1;
    s.crc_ok = 50, s.crc_err = 8, s.no_crc = 2;
    s.lat = 52.520000123, s.lon = -13.4049, s.alt = -12, s.fake_gps = 1;
    s.marker = 100;
    return s;
}

peers::PktFwdStats secondRecord() {
    peers::PktFwdStats s = firstRecord();
    s.channels = 4;
    s.freq[3] = 869525000, s.mod[3] = 99, s.airtime[3] = 7;
    s.up[0] += 5, s.up[2] += 7, s.down[1] += 2, s.up[3] = 4;
    for (int i = 0; i < 16; ++i) s.up_dr[i] += 1;
    s.down_dr[3] += 9;
    s.snr[7] += 4, s.rssi[0] += 6;
    s.up_total = 3000000000u, s.down_total = 8, s.active = 7, s.unusual = 0;
    s.crc_ok += 11, s.crc_err += 1, s.no_crc += 4;
    s.marker = 200;
    return s;
}

constexpr const char *kMwan3Online =
    "Interface status:\n interface wan is online 00h:10m:00s, uptime 01h:00m:00s and tracking is active\n"
    " interface wwan is offline and tracking is active\n interface wan0 is offline\n\n"
    "Current ipv4 policies:\nbalanced:\n wan (100%)\n\n";

// Status sources with fixed contents: /proc, ubus, mwan3, the Basic
// Station's status file. (The sandbox has no uplink devices, so the
// interface counters are zero.)
void fixStatusSources() {
    const std::pair<const char *, const char *> proc[] = {
        {"/proc/stat", "cpu  123 0 77 700 50 0 0 0 0 0\ncpu0 123 0 77 700 50 0 0 0 0 0\n"},
        {"/proc/meminfo", "MemTotal:         255000 kB\nMemFree:          100000 kB\n"
                          "MemAvailable:     150000 kB\nBuffers:            5000 kB\nCached:  1 kB\n"},
        {"/proc/uptime", "12345.67 23456.78\n"},
    };
    for (const auto &[target, text] : proc) {
        std::string copy = std::string("/run/suite/fixed-") + (std::strrchr(target, '/') + 1);
        harness::writeFile(copy, text);
        ASSERT_TRUE(harness::bindFile(copy, target)) << target;
    }
    harness::scriptFake("ubus", {R"({"up":true,"uptime":3600,"l3_device":"eth0.2",)"
                                 R"("ipv4-address":[{"address":"10.0.0.5","mask":24}],)"
                                 R"("route":[{"target":"0.0.0.0","mask":0,"nexthop":"10.0.0.1"}],)"
                                 R"("dns-server":["1.1.1.1"]})"});
    harness::writeFile("/run/suite/mwan3-status", kMwan3Online);
    harness::writeFile("/tmp/station_status", R"({"state":"connected","muxs":"wss://lns.example:8887"})");
}

void publish(const std::string &topic, const std::string &payload, bool retained) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kLocalPort),
                                     "-t", topic, "-m", payload};
    if (retained) argv.push_back("-r");
    auto r = harness::run(argv);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
}

// What the monitors and the modem keep on the local broker.
void publishLocalStatus() {
    publish("/system/power/battery/status",
            R"({"timestamp":1700000000,"cur_voltage":52.125,"cur_soc":80,"battery_mode":3,)"
            R"("cust_fault_status_H":0,"cust_fault_status_L":0,"cust_warn_status_H":0,"sw_ver":"1.04"})",
            true);
    publish("sd_health_info", R"({"health":"good","life_used":3})", true);
    publish("/system/wdt/status", R"({"status":"ok","timeout":30})", true);
    publish("/system/gps/status", R"({"fix":true,"satellites":7})", true);
    publish("/system/network/lte/status", R"({"status":"connected","operator":"Net \"1\"","rssi":-71})", true);
}

// The reports every start sends, and the log lines of their acceptance.
const std::vector<Report> kFirstRound = {Report::BasicInfo, Report::DevconfigBasic, Report::NetworkStatus,
                                         Report::SystemStatus, Report::Statistics};
const std::vector<std::string> kFirstRoundAccepted = {
    "basic_update Accepted !!",          "Update Device Config Basic Accepted !!",
    "Update Interface Status Accepted !!", "System Interface Status Accepted !!",
    "Update Statistic Accepted !!",
};

// A member of a document's reported state by path ("" when absent or not a
// string).
std::string reportedText(const std::string &payload, std::initializer_list<const char *> path) {
    cJSON *doc = cJSON_Parse(payload.c_str());
    const cJSON *node = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "state"), "reported");
    for (const char *key : path) node = cJSON_GetObjectItem(node, key);
    std::string out = cJSON_IsString(node) ? node->valuestring : "";
    cJSON_Delete(doc);
    return out;
}

std::string golden(const std::string &name) {
    std::string text = harness::readFile(harness::sourcePath("tests/e2e/agent/reports/golden/" + name + ".json"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class AgentReportsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        from_ = time(nullptr);
        ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/e2e/agent/reports/fixture")));
        writeIdentity();
        ASSERT_EQ(uci_set_config_option("ulbex.lora.band", "EU868"), 0);
        writeKorvo();
        writeKeyFile(true);
        ASSERT_TRUE(storeDeviceCredentials());
        fixStatusSources();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sim.startWith(pkiFiles()));
        ASSERT_TRUE(edge.start());
        ASSERT_TRUE(observer.start());
        publishLocalStatus();
        forwarder.answer("aws-iot-stats", {firstRecord().bytes()});
    }

    void startAgent(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-f", "-h", "localhost", "-c", kCompany, "-p", std::to_string(kEdgePort),
                                         "-a", api.url("/api")};
        args.insert(args.end(), extra.begin(), extra.end());
        agent.start(args);
    }

    // Waits until the observer saw every report kind at or after index
    // from.
    bool waitReports(const std::vector<Report> &kinds, size_t from = 0, std::chrono::milliseconds t = 40s) {
        return harness::waitUntil(
            [&] {
                auto seen = reportsOf(observer.updates());
                if (seen.size() < from) return false;
                for (Report k : kinds)
                    if (std::find(seen.begin() + long(from), seen.end(), k) == seen.end()) return false;
                return true;
            },
            t, 100ms);
    }

    bool waitAccepted(const std::vector<std::string> &lines) {
        for (const auto &l : lines)
            if (!agent.waitLog(l, 30s)) return false;
        return true;
    }

    bool firstRoundDone() {
        return waitReports(kFirstRound) && waitAccepted(kFirstRoundAccepted);
    }

    // The updates of one kind at or after index from.
    std::vector<std::string> all(Report kind, size_t from = 0) {
        std::vector<std::string> out;
        auto ups = observer.updates();
        for (size_t i = from; i < ups.size(); ++i)
            if (reportOf(ups[i]) == kind) out.push_back(ups[i].payload);
        return out;
    }
    std::string first(Report kind, size_t from = 0) {
        auto docs = all(kind, from);
        return docs.empty() ? "" : docs.front();
    }

    std::string normalised(const std::string &payload) {
        std::string problem;
        std::string out = Normaliser(kSerial, from_)(payload, &problem);
        EXPECT_EQ(problem, "") << payload;
        return out;
    }

    time_t from_ = 0;
    CloudSim sim{kSimTlsPort, kLocalPort};
    CloudEdge edge{sim};
    ShadowObserver observer;
    peers::CtrlPortFake controlPort;
    peers::PktFwdSockFake forwarder;
    httpfix::Fixture api;
    Agent agent{5};
};

TEST_F(AgentReportsE2E, GoldenDocumentsOfAllReports) {
    SKIP_WITHOUT_TIME_SCALE();
    // A rollback left for this start (its reason with a quote and a
    // backslash) and a firmware update that was being applied: both events
    // go out in the first event report.
    writeKorvo("\toption interface_rollback_event '1'\n"
               "\toption interface_rollback_reason 'dns \"x\" \\ y'\n"
               "\toption ota_state 'apply'\n"
               "\toption ota_version '2.1.0'\n");
    startAgent({"-s", "20"});
    std::vector<Report> round = kFirstRound;
    round.insert(round.end(), {Report::OtaState, Report::Events});
    ASSERT_TRUE(waitReports(round)) << agent.log();
    std::vector<std::string> accepted = kFirstRoundAccepted;
    accepted.insert(accepted.end(), {"ota state update Accepted !!", "Update Event Accepted !!"});
    ASSERT_TRUE(waitAccepted(accepted)) << agent.log();

    // The next statistics report counts from the first record.
    forwarder.answer("aws-iot-stats", {secondRecord().bytes()});
    auto grown = [&] {
        for (const auto &doc : all(Report::Statistics))
            if (doc.find("\"grand_total\":3000000000") != std::string::npos) return doc;
        return std::string();
    };
    ASSERT_TRUE(harness::waitUntil([&] { return !grown().empty(); }, 30s)) << agent.log();

    // The configuration reports follow a reconnection.
    size_t before = observer.updates().size();
    ASSERT_TRUE(edge.restart());
    ASSERT_TRUE(waitReports({Report::Lora, Report::Network, Report::Multiwan, Report::System}, before)) << agent.log();

    const std::map<std::string, std::string> docs = {
        {"basic_info", first(Report::BasicInfo)},
        {"devconfig_basic", first(Report::DevconfigBasic)},
        {"lora", first(Report::Lora, before)},
        {"network", first(Report::Network, before)},
        {"multiwan", first(Report::Multiwan, before)},
        {"system", first(Report::System, before)},
        {"network_status", first(Report::NetworkStatus)},
        {"system_status", first(Report::SystemStatus)},
        {"statistics_first", first(Report::Statistics)},
        {"statistics_grown", grown()},
        {"ota_state", first(Report::OtaState)},
        {"events", first(Report::Events)},
    };
    for (const auto &[name, payload] : docs) {
        std::string got = normalised(payload);
        if (const char *dump = getenv("E2E_GOLDEN_DUMP"))
            harness::writeFile(std::string(dump) + "/" + name + ".json", got + "\n");
        EXPECT_EQ(got, golden(name)) << name;
    }

    // Secrets decrypt with the openssl program to what UCI holds.
    struct Secret {
        const char *report;
        std::initializer_list<const char *> path;
        const char *clear;
    };
    const Secret secrets[] = {
        {"lora", {"packet_forwarder", "password"}, "br \"pass\" \\ 1"},
        {"lora", {"packet_forwarder", "keyPassphrase"}, "key-phrase"},
        {"network", {"interface", "wan0", "dev", "ssid"}, "Upstream Net"},
        {"network", {"interface", "wan0", "dev", "encryption"}, "psk2"},
        {"network", {"interface", "wan0", "dev", "key"}, "sta-secret"},
        {"network", {"interface", "wwan", "dev", "apn"}, "internet"},
        {"network", {"interface", "lan", "wifi", "ssid"}, "Gateway-AP"},
        {"network", {"interface", "lan", "wifi", "key"}, "ap-secret"},
    };
    for (const auto &s : secrets) {
        std::string sealed = reportedText(docs.at(s.report), s.path);
        EXPECT_NE(sealed, s.clear);
        EXPECT_EQ(opensslField(true, sealed, fieldKey(), fieldIv()), s.clear) << s.report << " " << *s.path.begin();
    }

    // Certificates travel as the last 16 characters of their encrypted
    // form; one shorter than 16 characters as it is. In full they go to the
    // gateway API, encrypted.
    const std::pair<const char *, const char *> certs[] = {
        {"caCertificate", "/etc/gwbridge/ca.crt"},
        {"clientCertificate", "/etc/gwbridge/tls.crt"},
        {"clientKey", "/etc/gwbridge/tls.key"},
    };
    ASSERT_TRUE(api.waitRequests("POST", 1)) << agent.log();
    cJSON *ext = nullptr;
    for (const auto &r : api.requests("POST")) {
        cJSON *body = cJSON_Parse(r.body.c_str());
        if (body && std::string(cJSON_GetStringValue(cJSON_GetObjectItem(body, "id")) ?: "") == "shadow_ext_delta") {
            cJSON_Delete(ext);
            ext = body;
        } else {
            cJSON_Delete(body);
        }
    }
    ASSERT_TRUE(ext);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(ext, "sn")), kSerial);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(ext, "method")), "set");
    EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(ext, "token")) ?: ""), fieldKey() + fieldIv());
    const cJSON *data = cJSON_GetObjectItem(ext, "data");
    EXPECT_EQ(cJSON_GetArraySize(data), 3);
    for (const auto &[key, file] : certs) {
        std::string clear = harness::readFile(file);
        std::string sealed = opensslField(false, clear, fieldKey(), fieldIv());
        std::string hash = clear.size() >= 16 ? sealed.substr(sealed.size() - 16) : clear;
        EXPECT_EQ(reportedText(docs.at("lora"), {"packet_forwarder", key}), hash) << key;
        const char *full = cJSON_GetStringValue(cJSON_GetObjectItem(data, (std::string("packet_forwarder.") + key).c_str()));
        ASSERT_TRUE(full) << key;
        EXPECT_EQ(opensslField(true, full, fieldKey(), fieldIv()), clear) << key;
    }
    cJSON_Delete(ext);

    // The simulator answered the same updates, in the same order.
    std::vector<std::string> observed;
    for (const auto &u : observer.updates()) observed.push_back(u.topic);
    auto simulated = [&] {
        std::vector<std::string> topics;
        for (const auto &line : sim.requests()) {
            cJSON *r = cJSON_Parse(line.c_str());
            std::string topic = cJSON_GetStringValue(cJSON_GetObjectItem(r, "topic")) ?: "";
            if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/update") == 0) topics.push_back(topic);
            cJSON_Delete(r);
        }
        return topics;
    };
    EXPECT_TRUE(harness::waitUntil([&] {
        auto t = simulated();
        return t.size() >= observed.size() && std::equal(observed.begin(), observed.end(), t.begin());
    }));

    // Statistics asked the forwarder; no report asked the network server.
    auto asked = forwarder.requests();
    EXPECT_GE(asked.size(), 2u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "aws-iot-stats"), long(asked.size()));
    EXPECT_TRUE(controlPort.requests().empty());
}

TEST_F(AgentReportsE2E, ReconnectionReportsTheConfigurationAgain) {
    startAgent();
    ASSERT_TRUE(firstRoundDone()) << agent.log();
    size_t before = observer.updates().size(), connects = edge.deviceConnects();
    ASSERT_TRUE(edge.restart());
    ASSERT_TRUE(harness::waitUntil([&] { return edge.deviceConnects() > connects; }, 30s)) << agent.log();
    const std::vector<Report> resent = {Report::BasicInfo, Report::Lora, Report::Network, Report::Multiwan,
                                        Report::System};
    ASSERT_TRUE(waitReports(resent, before)) << agent.log();
    ASSERT_TRUE(waitAccepted({"Update Device Accepted !!", "Update Interface Accepted !!",
                              "Update multiwan Accepted !!", "Update System Accepted !!"}))
        << agent.log();
    // Basic info first, then the others in the scheduler's order, and
    // nothing else.
    auto after = reportsOf(observer.updates());
    after.erase(after.begin(), after.begin() + long(before));
    std::vector<std::string> names;
    for (Report r : after) names.push_back(reportName(r));
    EXPECT_EQ(names, (std::vector<std::string>{"basic_info", "lora", "network", "multiwan", "system"}));
    EXPECT_NE(agent.log().find("AWS-IoT client Reconnected Success"), std::string::npos);
}

TEST_F(AgentReportsE2E, PersistedRollbackEventIsReportedAfterARestart) {
    // A network change whose deadline passed while the gateway is offline:
    // the first process rolls it back and raises the event, but the cloud
    // never answers its event reports before the process dies.
    harness::writeFile("/etc/config/network.backup",
                       harness::readFile("/etc/config/network") + "\nconfig interface 'kept'\n\toption proto 'none'\n");
    writeKorvo("\toption interfaceRollbackTimer '" + std::to_string(time(nullptr) - 5) + "'\n");
    harness::writeFile("/run/suite/mwan3-status", "Interface status:\n interface wan is offline\n");
    ASSERT_TRUE(sim.control(R"({"answer": {"shadow": "event", "mode": "silent"}})"));
    startAgent();
    ASSERT_TRUE(harness::waitUntil(
        [&] {
            for (const auto &doc : all(Report::Events))
                if (doc.find("interface_rollback") != std::string::npos) return true;
            return false;
        },
        30s))
        << agent.log();
    agent.stop();  // killed: nothing was accepted
    EXPECT_NE(harness::readFile("/etc/config/network").find("config interface 'kept'"), std::string::npos);
    EXPECT_EQ(korvoOption("interface_rollback_event"), "1");
    EXPECT_EQ(korvoOption("interface_rollback_reason"), "mwan3_offline");
    EXPECT_EQ(korvoOption("interfaceRollbackTimer"), kUnset);
    EXPECT_EQ(agent.log().find("interface_rollback event report"), std::string::npos);

    ASSERT_TRUE(sim.control(R"({"answer": {"shadow": "event", "mode": "accept"}})"));
    size_t before = observer.updates().size();
    from_ = time(nullptr);
    startAgent();
    ASSERT_TRUE(agent.waitLog("interface_rollback event report SUCCESS")) << agent.log();
    auto events = all(Report::Events, before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(normalised(events[0]),
              R"({"state":{"reported":{"report":"event","network":[{"event":"interface_rollback","timestamp":<time>,)"
              R"("data":{"reason":"mwan3_offline"}}]}},"clientToken":"KV123456-<n>","thingname":"KV123456","timestamp":<time>})");
    // The marks are cleared just after the success is logged.
    EXPECT_TRUE(harness::waitUntil(
        [&] { return korvoOption("interface_rollback_event") == "0" && korvoOption("interface_rollback_reason") == kUnset; },
        5s))
        << korvoOption("interface_rollback_event") << " " << korvoOption("interface_rollback_reason");
}

TEST_F(AgentReportsE2E, RejectedEventReportIsSentAgain) {
    ASSERT_TRUE(sim.control(R"({"answer": {"shadow": "event", "mode": "reject_once"}})"));
    startAgent();
    ASSERT_TRUE(firstRoundDone()) << agent.log();
    publish("/network/interface/event", R"({"ifname":"wan","action":"ifdown"})", false);
    ASSERT_TRUE(agent.waitLog("Update Event Accepted !!")) << agent.log();
    auto events = all(Report::Events);
    ASSERT_EQ(events.size(), 2u);
    for (const auto &doc : events)
        EXPECT_EQ(normalised(doc),
                  R"({"state":{"reported":{"report":"event","network":[{"event":"link_down","timestamp":<time>,)"
                  R"("data":{"ifname":"wan"}}]}},"clientToken":"KV123456-<n>","thingname":"KV123456","timestamp":<time>})");
    // The event keeps the time it was raised.
    auto stamp = [](const std::string &doc) {
        const std::string key = "\"event\":\"link_down\",\"timestamp\":";
        size_t at = doc.find(key);
        return at == std::string::npos ? "" : doc.substr(at + key.size(), 10);
    };
    EXPECT_NE(stamp(events[0]), "");
    EXPECT_EQ(stamp(events[0]), stamp(events[1]));
    std::string log = agent.log();
    EXPECT_LT(log.find("Update Event RejectedXX"), log.find("Update Event Accepted !!"));
}

TEST_F(AgentReportsE2E, FullLogStoreRaisesStorageEventAfterSystemReport) {
    ASSERT_EQ(uci_set_config_option("system.@system[0].log_memory_low", "1"), 0);
    startAgent();
    ASSERT_TRUE(firstRoundDone()) << agent.log();
    EXPECT_TRUE(all(Report::Events).empty());
    EXPECT_EQ(uciOption("system.@system[0].log_memory_low"), "1");

    // The cloud turns on encryption of the gateway configuration, which
    // reports it again.
    size_t before = observer.updates().size();
    ASSERT_TRUE(sim.control(std::string(R"({"desire": {"thing": ")") + kSerial +
                            R"(", "shadow": "gateway_config", "state": {"encrypt_en": 1}}})"));
    ASSERT_TRUE(agent.waitLog("Update Event Accepted !!")) << agent.log();
    auto after = reportsOf(observer.updates());
    after.erase(after.begin(), after.begin() + long(before));
    auto system = std::find(after.begin(), after.end(), Report::System);
    auto event = std::find(after.begin(), after.end(), Report::Events);
    ASSERT_NE(system, after.end());
    ASSERT_NE(event, after.end());
    EXPECT_LT(system - after.begin(), event - after.begin());
    auto events = all(Report::Events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(normalised(events[0]),
              R"({"state":{"reported":{"report":"event","system":[{"event":"sys_storage_full","timestamp":<time>,)"
              R"("data":{"log_system_memory":"full"}}]}},"clientToken":"KV123456-<n>","thingname":"KV123456","timestamp":<time>})");
    EXPECT_EQ(uciOption("system.@system[0].log_memory_low"), "0");
}

}  // namespace
