// The whole agent in its surroundings: the real binary (time scaled) against
// the TLS broker and the shadow simulator, a plain local broker on
// 127.0.0.1:1883, the HTTP fixture as gateway API and download server, and
// the forwarder's socket fake. Actions go in as classic-shadow deltas; what
// the agent answers is read from the simulator's record.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../agent/agent_fixture.h"
#include "../../agent/module_fixture.h"
#include "cloudsim.h"
#include "harness/fakes.h"
#include "peers/localsvc/localsvc.h"
#include "peers/httpfix/httpfix.h"

namespace agente2e {

using namespace std::chrono_literals;
using namespace agenttest;

inline constexpr int kTlsPort = 8883;
inline constexpr int kSimPort = 1884;
inline constexpr int kLocalPort = 1883;
inline constexpr int kScale = 10;

// The field key file holding the module tests' key, so that their cipher
// reads what the agent encrypts.
inline void writeFieldKeyFile() {
    harness::writeFile(kAesKeyPath, std::string("\x0b\x2c\x87\xa0", 4) + kFieldKey + kFieldIv, 0600);
}

using JsonDoc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
inline JsonDoc parse(const std::string &text) { return JsonDoc(cJSON_Parse(text.c_str()), cJSON_Delete); }

inline const cJSON *at(const cJSON *node, std::initializer_list<const char *> path) {
    for (const char *key : path) node = node ? cJSON_GetObjectItemCaseSensitive(node, key) : nullptr;
    return node;
}

inline std::string printed(const cJSON *node) {
    if (!node) return "<missing>";
    char *text = cJSON_PrintUnformatted(node);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// One update document the agent sent: its topic and reported state.
struct Update {
    std::string topic;
    std::string reported;  // printed JSON
};

struct ReportedEvent {
    std::string name, data;  // data printed, "" without
};

class AgentE2E : public ::testing::Test {
protected:
    void SetUp() override {
        writeIdentity();
        writeFieldKeyFile();
        ASSERT_TRUE(local_.start());
        ASSERT_TRUE(sim_.startWith(pkiFiles()));
        ASSERT_TRUE(storeDeviceCredentials());
        ASSERT_TRUE(http_.up());
    }

    void startAgent() {
        agent_.start({"-f", "-h", "localhost", "-c", kCompany, "-p", std::to_string(kTlsPort), "-a",
                      http_.url("/api"), "-o"});
    }
    // Connected to both brokers, listening for actions and past its first
    // reports.
    bool startAgentReady() {
        startAgent();
        std::string delta = std::string("$aws/things/") + kSerial + "/shadow/update/delta";
        return agent_.waitLog("Succesfully connected to local MQTT broker!") &&
               harness::waitUntil([&] { return harness::readFile(sim_.broker().logFile()).find(delta) !=
                                               std::string::npos; },
                                  30s) &&
               harness::waitUntil([&] { return updates("").size() >= 2; }, 30s);
    }

    // The cloud writes an action into the classic shadow: a delta of its
    // own (the simulator would merge every earlier action's data into it).
    void action(const std::string &name, const std::string &cid, const std::string &dataJson) {
        std::string delta = "{\"version\":" + std::to_string(++version_) + ",\"timestamp\":1700000000,\"state\":" +
                            "{\"action\":\"" + name + "\",\"cid\":\"" + cid + "\",\"data\":" + dataJson + "}}";
        JsonDoc ctl(cJSON_CreateObject(), cJSON_Delete);
        cJSON *pub = cJSON_AddObjectToObject(ctl.get(), "publish");
        cJSON_AddStringToObject(pub, "topic", (std::string("$aws/things/") + kSerial + "/shadow/update/delta").c_str());
        cJSON_AddStringToObject(pub, "payload", delta.c_str());
        ASSERT_TRUE(sim_.control(printed(ctl.get())));
    }

    // Update requests whose topic ends with suffix ("" any), oldest first.
    std::vector<Update> updates(const std::string &suffix) const {
        std::vector<Update> out;
        for (const auto &line : sim_.requests()) {
            JsonDoc doc = parse(line);
            const cJSON *topic = at(doc.get(), {"topic"});
            if (!cJSON_IsString(topic)) continue;
            std::string t = topic->valuestring;
            if (t.size() < 7 || t.compare(t.size() - 7, 7, "/update") != 0) continue;
            if (!suffix.empty() && (t.size() < suffix.size() || t.compare(t.size() - suffix.size(), suffix.size(), suffix)))
                continue;
            out.push_back({t, printed(at(doc.get(), {"payload", "state", "reported"}))});
        }
        return out;
    }

    // The echo of an action (its reported state), once it was sent.
    std::string echo(const std::string &cid) const {
        for (const Update &u : updates("/shadow/name/cmdresp/update")) {
            JsonDoc r = parse(u.reported);
            const cJSON *c = at(r.get(), {"cid"});
            if (cJSON_IsString(c) && cid == c->valuestring) return u.reported;
        }
        return "";
    }
    std::string waitEcho(const std::string &cid, std::chrono::milliseconds t = 30s) const {
        std::string out;
        harness::waitUntil([&] { return !(out = echo(cid)).empty(); }, t);
        return out;
    }

    std::vector<ReportedEvent> events() const {
        std::vector<ReportedEvent> out;
        for (const Update &u : updates("")) {
            JsonDoc r = parse(u.reported);
            const cJSON *report = at(r.get(), {"report"});
            if (!cJSON_IsString(report) || std::string(report->valuestring) != "event") continue;
            const cJSON *category = nullptr;
            cJSON_ArrayForEach(category, r.get()) {
                if (!cJSON_IsArray(category)) continue;
                const cJSON *e = nullptr;
                cJSON_ArrayForEach(e, category) {
                    const cJSON *name = at(e, {"event"}), *data = at(e, {"data"});
                    if (cJSON_IsString(name)) out.push_back({name->valuestring, data ? printed(data) : ""});
                }
            }
        }
        return out;
    }
    bool eventReported(const std::string &name, std::chrono::milliseconds t = 30s) const {
        return harness::waitUntil(
            [&] {
                for (const auto &e : events())
                    if (e.name == name) return true;
                return false;
            },
            t);
    }

    bool localPublish(const std::string &topic, const std::string &payload, bool retain = false) {
        std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kLocalPort), "-t",
                                         topic, "-m", payload, "-q", "1"};
        if (retain) argv.push_back("-r");
        return harness::run(argv).exitCode() == 0;
    }

    harness::Mosquitto local_{kLocalPort};
    cloudsim::CloudSim sim_{kTlsPort, kSimPort};
    httpfix::Fixture http_;
    Agent agent_{kScale};
    int version_ = 1000000;
};

// Children of a process (from /proc), with their command lines.
struct Child {
    pid_t pid;
    std::string cmdline;  // arguments joined by ' '
};
inline std::vector<Child> childrenOf(pid_t parent) {
    std::vector<Child> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::string stat = harness::readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == "Z") continue;
        std::string cmd = harness::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        out.push_back({pid, cmd});
    }
    closedir(d);
    return out;
}

// Lines of the recording fakes' log that start with prefix.
inline std::vector<std::string> callLines(const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream all(harness::readFile("/run/suite/calls.log"));
    for (std::string line; std::getline(all, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

}  // namespace agente2e
