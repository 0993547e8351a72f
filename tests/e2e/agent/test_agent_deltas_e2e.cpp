// The agent binary applying the cloud's configuration deltas: the simulator
// writes desired state, the agent changes real UCI files, runs the fake init
// scripts and reports the result back.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "agent_e2e_deltas.h"
#include "peers/localsvc/localsvc.h"

namespace {

using namespace agente2e;

// The init scripts a LoRa delta restarts, in the order the first test expects their restart calls;
// SetUp makes a recording fake for each.
constexpr const char *kLoraRestarts[] = {"packet_forwarder", "sx130x_lora_pkt_fwd", "station", "sx130x_station",
                                         "tarnwick",         "loragwbridge",        "awsproxy"};

// Counts matches that may overlap, since each search resumes one past the last hit: "aaa" holds
// "aa" twice.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The calls of the recording reboot fake.
std::vector<std::string> reboots() { return callLines("reboot"); }

// Adds the LoRa UCI fixture and fake init scripts for the LoRa services and "system" after the
// base gateway is set up, so every delta test starts from the same files.
class AgentDeltas : public DeltaGateway {
protected:
    void SetUp() override {
        DeltaGateway::SetUp();
        ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/lora")));
        for (const char *s : kLoraRestarts) ASSERT_TRUE(makeFakeInit(s));
        ASSERT_TRUE(makeFakeInit("system"));
    }
};

// The secret holds spaces, quotes, a backtick command and a variable; UCI must end up with these
// exact bytes.
TEST_F(AgentDeltas, LoraDeltaWithTwoKeysIsAppliedOnceAndReported) {
    const std::string secret = "p w'\"`id`;$HOME";
    startAgent();
    ASSERT_TRUE(waitListening("")) << agent.log();
    // The call log is emptied once the agent listens, so startup calls do not enter the restart
    // comparison below.
    harness::writeFile("/run/suite/calls.log", "");
    // The cloud sends the password as field ciphertext under the stored key; the other keys are
    // plain text.
    ASSERT_TRUE(desire("", R"({"workMode": "packet_forwarder", "packet_forwarder": {"protocol": "mqtt",
        "serverAddress": "lns.new.example", "mqttBrokerAddress": "broker.new.example",
        "isEnabledUserAuthentication": true, "username": "gw-user", "password": ")" +
                               fieldCipher(secret, true) + "\"}}"));

    // Any classic update since start counts (skip 0); only the one with the new server address is
    // the report of this delta.
    std::string report = waitUpdate("", 0, [](const Json &j) {
        return text(j, {"payload", "state", "reported", "packet_forwarder", "serverAddress"}) == "lns.new.example";
    });
    ASSERT_NE(report, "") << agent.log();
    Json sent(report);
    EXPECT_EQ(text(sent, {"payload", "state", "reported", "workMode"}), "packet_forwarder");
    EXPECT_EQ(text(sent, {"payload", "state", "reported", "packet_forwarder", "mqttBrokerAddress"}),
              "broker.new.example");
    std::string password = text(sent, {"payload", "state", "reported", "packet_forwarder", "password"});
    // The reported password is ciphertext again: decrypting it must give back the secret.
    EXPECT_EQ(fieldCipher(password, false), secret) << password;

    EXPECT_EQ(uciOption("lora_pkt_fwd.gateway_conf.proto"), "mqtt");
    EXPECT_EQ(uciOption("lora_pkt_fwd.gateway_conf.server_address"), "lns.new.example");
    EXPECT_EQ(uciOption("loragwbr.gwbridge.broker_ip"), "broker.new.example");
    EXPECT_EQ(uciOption("loragwbr.gwbridge.username"), "gw-user");
    EXPECT_EQ(uciOption("loragwbr.gwbridge.password"), secret);
    // An option the fixture has and the delta never names must survive the rewrite.
    EXPECT_EQ(uciOption("loragwbr.gwbridge.bridge_tuning"), "keep-me");
    // Both keys of the one document called the handler; the services were
    // restarted once, in order.
    std::vector<std::string> restarts = callLines(" restart");
    std::vector<std::string> want;
    for (const char *s : kLoraRestarts) want.push_back(std::string("init.d/") + s + " restart");
    EXPECT_EQ(restarts, want);
    // The two keys of the single document must produce one handler run, not one per key.
    EXPECT_EQ(occurrences(agent.log(), "lora config delta"), 1u) << agent.log();

    // A delta the schema does not know changes nothing.
    std::string files[] = {"/etc/config/lora_pkt_fwd", "/etc/config/loragwbr", "/etc/config/lorawan"};
    std::vector<std::string> before;
    for (const auto &f : files) before.push_back(harness::readFile(f));
    // Only radioParameters.noSuchSetting is left as a setting; the three files are compared byte
    // for byte and the restart list must not grow.
    ASSERT_TRUE(desire("", R"({"workMode": null, "packet_forwarder": null,
        "radioParameters": {"noSuchSetting": {"x": 1}}})"));
    ASSERT_TRUE(agent.waitLog("unrecognized delta")) << agent.log();
    for (size_t i = 0; i < std::size(files); ++i) EXPECT_EQ(harness::readFile(files[i]), before[i]) << files[i];
    EXPECT_EQ(callLines(" restart"), want);
}

TEST_F(AgentDeltas, SystemDeltaWritesUciRestartsAndReports) {
    harness::writeFile("/etc/config/system", "config system\n\toption hostname 'gw'\n");
    // The restarted service notes the signal state it started with.
    harness::writeFile("/etc/init.d/system",
                       "#!/bin/sh\n"
                       "echo \"init.d/system $*\" >>/run/suite/calls.log\n"
                       "grep -E '^Sig(Blk|Ign):' /proc/$$/status >/run/suite/system.sig\n",
                       0755);
    // The fake system init script written above appends its call to the log and saves its blocked
    // and ignored signal masks.
    startAgent();
    ASSERT_TRUE(waitListening("gateway_config")) << agent.log();
    ASSERT_TRUE(desire("gateway_config", R"({"system": {"system": {"hostname": "gw-cloud"}}})"));
    std::string report = waitUpdate("gateway_config", 0, [](const Json &j) {
        return text(j, {"payload", "state", "reported", "system", "system", "hostname"}) == "gw-cloud";
    });
    ASSERT_NE(report, "") << agent.log();
    EXPECT_EQ(uciOption("system.@system[0].hostname"), "gw-cloud");
    EXPECT_FALSE(callLines("init.d/system restart").empty());
    // Both masks must be all zero: the restarted script starts with no signal blocked or ignored.
    EXPECT_EQ(harness::readFile("/run/suite/system.sig"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(AgentDeltas, EncryptionFlagsSendTheReportsAgain) {
    startAgent();
    ASSERT_TRUE(waitListening("gateway_config")) << agent.log();
    auto encryptEn = [](const Json &j) { return text(j, {"payload", "state", "reported", "encrypt_en"}); };
    // The reports sent before carry the flag off.
    std::string first = waitUpdate("", 0, [&](const Json &j) { return encryptEn(j) != "<missing>"; });
    ASSERT_NE(first, "");
    EXPECT_EQ(encryptEn(Json(first)), "0");

    // Counting the updates before the desire makes the waits below skip reports that were already
    // sent.
    size_t classic = shadowUpdates(sim, "").size();
    ASSERT_TRUE(desire("", R"({"encrypt_en": 1})"));
    EXPECT_NE(waitUpdate("", classic, [&](const Json &j) { return encryptEn(j) == "1"; }), "") << agent.log();
    // workMode marks a LoRa configuration report, which must follow the flag change.
    EXPECT_NE(waitUpdate("", classic,
                         [](const Json &j) { return j.at({"payload", "state", "reported", "workMode"}) != nullptr; }),
              "")
        << "the LoRa configuration goes out again";

    // The same for the gateway_config shadow: its flag brings the interface, multiwan and system
    // reports out again.
    size_t gateway = shadowUpdates(sim, "gateway_config").size();
    ASSERT_TRUE(desire("gateway_config", R"({"encrypt_en": 1})"));
    EXPECT_NE(waitUpdate("gateway_config", gateway, [&](const Json &j) { return encryptEn(j) == "1"; }), "")
        << agent.log();
    for (const char *member : {"interface", "multiwan", "system"})
        EXPECT_NE(waitUpdate("gateway_config", gateway,
                             [&](const Json &j) { return j.at({"payload", "state", "reported", member}) != nullptr; }),
                  "")
            << member;
}

class UnregisteredGateway : public AgentDeltas {
protected:
    // Set in the constructor, because the base SetUp passes registered_ to writeIdentity.
    UnregisteredGateway() { registered_ = false; }
};

TEST_F(UnregisteredGateway, RegisteredDeltaStoresTheFlagAndListensForConfiguration) {
    startAgent();
    ASSERT_TRUE(waitListening("")) << agent.log();
    const std::string gatewayDelta = std::string("$aws/things/") + kSerial + "/shadow/name/gateway_config/update/delta";
    // Unregistered, the agent has not subscribed to the gateway_config delta topic yet.
    EXPECT_FALSE(brokerLogHas(gatewayDelta));
    size_t classic = shadowUpdates(sim, "").size();
    ASSERT_TRUE(desire("", R"({"registered": true})"));
    EXPECT_TRUE(harness::waitUntil([&] { return brokerLogHas(gatewayDelta); }, 30s)) << agent.log();
    // The registered delta is stored as "1" in UCI, and the subscription follows it.
    EXPECT_EQ(uciOption("korvo.korvo.registered"), "1");
    // Basic info goes out again.
    EXPECT_NE(waitUpdate("", classic, [](const Json &j) {
                  return text(j, {"payload", "state", "reported", "sn"}) == kSerial;
              }),
              "");
}

TEST_F(AgentDeltas, ConfigResetClearsTheNetworkServerFirst) {
    // The control port fake exists before the agent starts and records each request it receives.
    peers::CtrlPortFake ctrl;
    startAgent();
    ASSERT_TRUE(waitListening("")) << agent.log();
    // 3000000000 is above 2147483647, the largest 32-bit signed value, and must come back as the
    // same digits in the report and in UCI.
    ASSERT_TRUE(desire("", R"({"lastconfigreset": 3000000000})"));
    std::string report = waitUpdate("", 0, [](const Json &j) {
        return text(j, {"payload", "state", "reported", "lastconfigreset"}) == "3000000000";
    });
    ASSERT_NE(report, "") << agent.log();
    EXPECT_EQ(uciOption("korvo.korvo.lastconfigreset"), "3000000000");
    std::vector<std::string> ids;
    for (const auto &r : ctrl.requests()) ids.push_back(text(Json(r), {"id"}));
    // The network server loses its application first, then its gateway.
    EXPECT_EQ(ids, (std::vector<std::string>{"RemoveApplication", "RemoveGateway"}));

}

TEST_F(AgentDeltas, KorvoDeltaRebootsOncePerNumberAndNewEndpointsRestartTheWorker) {
    SKIP_WITHOUT_TIME_SCALE();
    // With lastreboot '5' stored, a reboot number of 5 is not newer and gets ignored.
    harness::writeFile("/etc/config/korvo", harness::readFile("/etc/config/korvo") + "\toption lastreboot '5'\n");
    startAgent();
    ASSERT_TRUE(waitListening("")) << agent.log();
    ASSERT_TRUE(desire("", R"({"korvo": {"reboot": 5}})"));
    ASSERT_TRUE(agent.waitLog("Remote reboot command out of date, Ignore")) << agent.log();
    EXPECT_TRUE(reboots().empty());

    // 6 is above the stored 5: the reboot fake is called and lastreboot becomes 6.
    ASSERT_TRUE(desire("", R"({"korvo": {"reboot": 6}})"));
    ASSERT_TRUE(harness::waitUntil([] { return !reboots().empty(); }, 30s)) << agent.log();
    EXPECT_EQ(uciOption("korvo.korvo.lastreboot"), "6");
    // The cloud sends the number again in a newer document: no second reboot.
    ASSERT_TRUE(desire("", R"({"korvo": {"reboot": 6}})"));
    // A second "out of date" line means the repeated 6 was rejected; the reboot fake still has its
    // one call.
    ASSERT_TRUE(harness::waitUntil(
        [&] { return occurrences(agent.log(), "Remote reboot command out of date, Ignore") == 2; }, 30s))
        << agent.log();
    EXPECT_EQ(reboots(), (std::vector<std::string>{"reboot "}));

    ASSERT_EQ(occurrences(agent.log(), "Starting Korvo Agent..."), 1u);
    // Same reboot number, new log endpoint: the agent starts its worker again (a second start
    // line) and does not reboot.
    ASSERT_TRUE(desire("", R"({"korvo": {"reboot": 6, "log_endpoint": "log.new.example"}})"));
    EXPECT_TRUE(harness::waitUntil([&] { return occurrences(agent.log(), "Starting Korvo Agent...") == 2; }, 30s))
        << agent.log();
    EXPECT_EQ(uciOption("korvo.korvo.log_endpoint"), "log.new.example");
    EXPECT_NE(agent.log().find("AWS IOT LOG Address: log.new.example"), std::string::npos);
    EXPECT_EQ(reboots().size(), 1u);
}

}  // namespace
