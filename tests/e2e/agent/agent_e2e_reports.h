// The agent binary's shadow reports end to end:
//   CloudEdge ....... the TLS broker the agent talks to (port 8883, the build
//                     tree's PKI), bridged to the shadow simulator's broker,
//                     so that it can be stopped and started again while the
//                     simulator and the local broker stay up
//   ShadowObserver .. the shadow updates exactly as they reach the
//                     simulator's broker (raw payload bytes), in order
//   reportOf ........ which of the ten reports (or the event report) a
//                     published update is
//   Normaliser ...... replaces the values that differ from run to run (the
//                     client token and time stamps) and checks them
//   openssl ......... the field cipher run as the openssl program
#pragma once

#include "agent/agent_fixture.h"
#include "cloudsim.h"
#include "harness/process.h"

#include <cjson/cJSON.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

namespace agente2e {

using namespace std::chrono_literals;

inline constexpr int kEdgePort = 8883;        // the agent's cloud port
inline constexpr int kEdgePlainPort = 1885;   // the edge's own plain listener (unused)
inline constexpr int kSimTlsPort = 8884;      // the simulator broker's TLS listener (unused)
inline constexpr int kLocalPort = 1883;       // simulator's plain listener = the gateway's local broker
inline constexpr const char *kBridgeId = "korvo-edge";

// Lines of a text file that contain the text.
inline size_t countLines(const std::string &file, const std::string &text) {
    return cloudsim::linesWith(file, text).size();
}

class CloudEdge {
public:
    explicit CloudEdge(cloudsim::CloudSim &sim) : sim_(sim) {
        broker_.extraConfig = "connection cloudsim\naddress 127.0.0.1:" + std::to_string(sim.plainPort()) +
                              "\nremote_clientid " + kBridgeId + "\ntopic $aws/things/# both 1\n";
    }
    bool start() {
        return up([&] { return broker_.startTlsAndPlainWith(agenttest::pkiFiles(), kEdgePlainPort, true, true); });
    }
    // Stops the broker (every client connection drops) and starts it again
    // on the same port with the same configuration.
    bool restart() { return up([&] { return broker_.restart(); }); }
    // Clients that connected with the device certificate.
    size_t deviceConnects() const { return countLines(broker_.logFile(), "u'korvo device'"); }

private:
    // The bridge is in place once the simulator's broker has its
    // subscription.
    template <typename F>
    bool up(F startBroker) {
        std::string log = sim_.broker().logFile(), subscribed = std::string(kBridgeId) + " 1 $aws/things/#";
        size_t before = countLines(log, subscribed);
        if (!startBroker()) return false;
        return harness::waitUntil([&] { return countLines(log, subscribed) > before; });
    }
    cloudsim::CloudSim &sim_;
    harness::Mosquitto broker_{kEdgePort};
};

struct Published {
    std::string topic, payload;
};

// mosquitto_sub on the simulator's broker; every update line holds the
// payload as an escaped JSON string, so the bytes come back unchanged.
class ShadowObserver {
public:
    explicit ShadowObserver(std::string out = "/run/suite/shadow-updates.jsonl") : out_(std::move(out)) {}
    ~ShadowObserver() {
        if (pid_ > 0) harness::stopProcess(pid_);
    }
    bool start() {
        harness::writeFile(out_, "");
        pid_ = harness::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(kLocalPort), "-q", "1", "-F",
                               "%j", "-t", "$aws/things/+/shadow/update", "-t", "$aws/things/+/shadow/name/+/update",
                               "-t", "e2e/observer"},
                              {}, out_, "/run/suite/shadow-observer.err");
        return harness::waitUntil(
            [&] {
                harness::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kLocalPort), "-t",
                              "e2e/observer", "-m", "probe"});
                return countLines(out_, "\"e2e/observer\"") > 0;
            },
            10s, 200ms);
    }
    std::vector<Published> updates() const {
        std::vector<Published> out;
        for (const auto &line : cloudsim::linesWith(out_, "\"topic\"")) {
            cJSON *doc = cJSON_Parse(line.c_str());
            const char *topic = cJSON_GetStringValue(cJSON_GetObjectItem(doc, "topic"));
            const char *payload = cJSON_GetStringValue(cJSON_GetObjectItem(doc, "payload"));
            if (topic && payload && std::string(topic) != "e2e/observer") out.push_back({topic, payload});
            cJSON_Delete(doc);
        }
        return out;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

enum class Report {
    BasicInfo,
    DevconfigBasic,
    Lora,
    Network,
    Multiwan,
    System,
    NetworkStatus,
    SystemStatus,
    Statistics,
    OtaState,
    Events,
    Unknown,
};

inline const char *reportName(Report r) {
    static constexpr const char *names[] = {"basic_info",    "devconfig_basic", "lora",       "network",
                                            "multiwan",      "system",          "network_status",
                                            "system_status", "statistics",      "ota_state",  "events",
                                            "unknown"};
    return names[int(r)];
}

// The shadow of an update topic: "classic" or the named shadow.
inline std::string shadowOf(const std::string &topic) {
    static const std::string named = "/shadow/name/";
    size_t at = topic.find(named);
    if (at == std::string::npos) return "classic";
    at += named.size();
    return topic.substr(at, topic.find('/', at) - at);
}

// Each report is told by its shadow and a key that only it reports there
// (the first match counts).
struct ReportKey {
    const char *shadow, *key;
    Report report;
};
inline constexpr ReportKey kReportKeys[] = {
    {"classic", "company", Report::BasicInfo},
    {"classic", "ota_state", Report::OtaState},
    {"classic", "lastconfigreset", Report::Lora},
    {"gateway_config", "interface", Report::Network},
    {"gateway_config", "multiwan", Report::Multiwan},
    {"gateway_config", "system", Report::System},
    {"gateway_config", "encrypt_en", Report::DevconfigBasic},
    {"gateway_status", "system", Report::SystemStatus},
    {"gateway_status", "interface", Report::NetworkStatus},
    {"stats", "report", Report::Statistics},
    {"event", "report", Report::Events},
};

inline Report reportOf(const Published &p) {
    cJSON *doc = cJSON_Parse(p.payload.c_str());
    const cJSON *reported = cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "state"), "reported");
    std::string shadow = shadowOf(p.topic);
    Report r = Report::Unknown;
    for (const auto &k : kReportKeys)
        if (shadow == k.shadow && cJSON_GetObjectItem(reported, k.key)) {
            r = k.report;
            break;
        }
    cJSON_Delete(doc);
    return r;
}

inline std::vector<Report> reportsOf(const std::vector<Published> &updates) {
    std::vector<Report> out;
    for (const auto &u : updates) out.push_back(reportOf(u));
    return out;
}

// The values of a document that differ between runs: the frame's client
// token ("<thing>-<counter>") and time stamp, and each event's time stamp
// (the time it was raised). Each must be of its form and within the run;
// the normalised text has "<thing>-<n>" and "<time>" in their place.
class Normaliser {
public:
    Normaliser(std::string thing, time_t from) : thing_(std::move(thing)), from_(from) {}

    std::string operator()(const std::string &payload, std::string *problem) const {
        time_t to = time(nullptr);
        std::string text = payload;
        if (!replaceDigits(text, "\"clientToken\":\"" + thing_ + "-", "<n>", 0, 0))
            *problem += "client token; ";
        std::string frame = ",\"thingname\":\"" + thing_ + "\",\"timestamp\":";
        size_t at = text.rfind(frame);
        // The frame ends the document.
        if (at == std::string::npos || !replaceDigits(text, frame, "<time>", at, to) ||
            text.compare(at, std::string::npos, frame + "<time>}") != 0)
            *problem += "frame time stamp; ";
        for (size_t pos = text.find("{\"event\":\""); pos != std::string::npos;
             pos = text.find("{\"event\":\"", pos + 1)) {
            size_t name = pos + 10, end = text.find('"', name);
            std::string label = end == std::string::npos ? "" : text.substr(name, end - name);
            if (!replaceDigits(text, "{\"event\":\"" + label + "\",\"timestamp\":", "<time>", pos, to))
                *problem += "time of event " + label + "; ";
        }
        return text;
    }

private:
    // Replaces the digits right after the first prefix at or after pos;
    // a time (to != 0) must lie within the run. False when missing.
    bool replaceDigits(std::string &text, const std::string &prefix, const char *with, size_t pos, time_t to) const {
        size_t at = text.find(prefix, pos);
        if (at == std::string::npos) return false;
        at += prefix.size();
        size_t end = text.find_first_not_of("0123456789", at);
        if (end == at || end == std::string::npos) return false;
        if (to != 0) {
            long long t = std::stoll(text.substr(at, end - at));
            if (t < from_ - 1 || t > to + 1) return false;
        }
        text.replace(at, end - at, with);
        return true;
    }
    std::string thing_;
    time_t from_;
};

inline std::string hexOf(const std::string &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// The field cipher as the openssl program runs it: AES-256-CFB8 with the
// key file's key and IV, Base64 on one line. Empty on failure.
inline std::string opensslField(bool decrypt, const std::string &input, const std::string &key,
                                const std::string &iv) {
    std::vector<std::string> argv = {"openssl", "enc", decrypt ? "-d" : "-e", "-aes-256-cfb8", "-K", hexOf(key),
                                     "-iv", hexOf(iv), "-a", "-A"};
    auto r = harness::run(argv, {}, 10s, decrypt ? input + "\n" : input);
    if (r.exitCode() != 0) return "";
    std::string out = r.out;
    if (!decrypt && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace agente2e
