// The whole agent binary with its modules joined, against the TLS broker and
// the shadow simulator (whose plain listener is also the local broker):
// the reports after basic info, and a power "off" on the local broker.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <unistd.h>

#include "agent_fixture.h"
#include "cloudsim.h"
#include "harness/fakes.h"

namespace {

using namespace agenttest;
using cloudsim::CloudSim;

constexpr int kTlsPort = 8883;
constexpr const char *kLockFile = "/var/dying-gasp-service/korvo.lockfile";

std::vector<std::string> shadowUpdates(const CloudSim &sim) {
    std::vector<std::string> out;
    for (const auto &line : sim.requests())
        if (line.find("/update\"") != std::string::npos) out.push_back(line);
    return out;
}

// The "report" member of a recorded update's reported state ("" if none).
std::string reportName(const std::string &line) {
    json_object *doc = json_tokener_parse(line.c_str()), *node = doc;
    for (const char *key : {"payload", "state", "reported", "report"})
        if (!node || !json_object_object_get_ex(node, key, &node)) node = nullptr;
    std::string out = node ? json_object_get_string(node) : "";
    json_object_put(doc);
    return out;
}

bool anyUpdateHas(const CloudSim &sim, const std::string &text) {
    for (const auto &line : shadowUpdates(sim))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class AgentJoined : public ::testing::Test {
protected:
    void SetUp() override {
        writeIdentity();
        writeKeyFile(true);
        ASSERT_TRUE(sim.startWith(pkiFiles()));
        ASSERT_TRUE(storeDeviceCredentials());
        agent.start({"-f", "-h", "localhost", "-c", kCompany, "-p", std::to_string(kTlsPort)});
    }
    CloudSim sim{kTlsPort, 1883};
    Agent agent{10};
};

TEST_F(AgentJoined, ReportModulesPublishAfterBasicInfo) {
    // Basic info and devconfig basic come first; the status reports of the
    // report module follow on the worker's client once basic info was
    // accepted.
    auto statsSent = [&] {
        for (const auto &line : shadowUpdates(sim))
            if (reportName(line) == "stats") return true;
        return false;
    };
    ASSERT_TRUE(harness::waitUntil(statsSent, 30s)) << agent.log();
    auto sent = shadowUpdates(sim);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_NE(sent[0].find("KV123456"), std::string::npos) << sent[0];
    EXPECT_EQ(reportName(sent[1]), "device") << sent[1];
    EXPECT_EQ(reportName(sent[2]), "status") << sent[2];
    EXPECT_EQ(reportName(sent[3]), "stats") << sent[3];
    int status = agent.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AgentJoined, PowerOffRunsBrennicAndIsReported) {
    ASSERT_TRUE(agent.waitLog("Succesfully connected to local MQTT broker!")) << agent.log();
    ASSERT_TRUE(harness::waitUntil([] { return access(kLockFile, F_OK) == 0; }));
    auto r = harness::run({"mosquitto_pub", "-r", "-h", "127.0.0.1", "-p", "1883", "-t", "/system/event/power/status",
                           "-m", R"({"status":"off"})"});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(harness::waitUntil([] {
        for (const auto &call : harness::fakeCalls("brennic"))
            if (call == harness::FakeCall{"/usr/sbin/brennic"}) return true;
        return false;
    })) << agent.log();
    EXPECT_TRUE(harness::waitUntil([&] { return anyUpdateHas(sim, "power_off"); }, 30s)) << agent.log();
    EXPECT_TRUE(harness::waitUntil([] { return access(kLockFile, F_OK) != 0; }, 30s)) << agent.log();
    int status = agent.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
