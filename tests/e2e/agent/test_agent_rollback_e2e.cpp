// The agent binary applying network deltas under the rollback timer: the
// mwan3 fake and the DNS-tracking state decide at expiry (120 s, scaled)
// whether the change is kept or the backup restored and reported; a restart
// resumes a running timer.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "agent_e2e_deltas.h"

namespace {

using namespace agente2e;
using Clock = std::chrono::steady_clock;

constexpr const char *kNetwork = "/etc/config/network";
constexpr const char *kBackup = "/etc/config/network.backup";

bool exists(const char *path) { return ::access(path, F_OK) == 0; }

bool noDeadline() {
    std::string v = uciOption("korvo.korvo.interfaceRollbackTimer");
    return v.empty() || v == "(missing)";
}

// Restarts of the network by the change itself and by a rollback.
size_t networkRestarts() { return callLines("init.d/network restart").size(); }

long long now() { return static_cast<long long>(::time(nullptr)); }

void connectivity(bool mwan3, bool dns) {
    harness::writeFile("/run/suite/mwan3-status", std::string("Interface status:\n interface wan is ") +
                                                      (mwan3 ? "online" : "offline") + "\n");
    harness::writeFile("/var/state/dnstrack", std::string("dnstrack.dnstrack=dnstrack\n"
                                                          "dnstrack.dnstrack.test_wan='") +
                                                  (dns ? "1" : "0") + "'\n");
}

std::string interfaceDelta(long long stamp, const char *proto) {
    return "{\"lastNetworkUpdate\": " + std::to_string(stamp) + ", \"interface\": {\"wan\": {\"ipv4\": {\"proto\": \"" +
           proto + "\"}}}}";
}

// Seconds of the day at which the agent logged the last line holding the
// text (its "HH.MM.SS.micro" stamp), -1 when none.
double logTime(const std::string &log, const std::string &text) {
    size_t at = log.rfind(text);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int h, m, sec, us;
    if (std::sscanf(log.c_str() + line, "%d.%d.%d.%d", &h, &m, &sec, &us) != 4) return -1;
    return h * 3600.0 + m * 60.0 + sec + us / 1e6;
}

class NetworkRollback : public DeltaGateway {
protected:
    explicit NetworkRollback(int scale = 10) : DeltaGateway(scale) {}
    void SetUp() override {
        DeltaGateway::SetUp();
        ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/network")));
        for (const char *s : {"network", "quectel-CM"}) ASSERT_TRUE(makeFakeInit(s));
        original = harness::readFile(kNetwork);
    }
    // Sends the change and waits until it is applied under a stored deadline.
    void applyChange(long long stamp) {
        ASSERT_TRUE(desire("gateway_config", interfaceDelta(stamp, "dhcp")));
        ASSERT_TRUE(harness::waitUntil(
            [&] {
                return uciOption("network.wan.proto") == "dhcp" &&
                       uciOption("korvo.korvo.network_last_update_time") == std::to_string(stamp);
            },
            30s))
            << agent.log();
        EXPECT_EQ(harness::readFile(kBackup), original);
        std::string deadline = uciOption("korvo.korvo.interfaceRollbackTimer");
        ASSERT_NE(deadline, "(missing)");
        EXPECT_NEAR(std::stoll(deadline), now() + 120, 5);
    }
    // The check at expiry empties the deadline last.
    bool waitRolledBack(std::chrono::milliseconds timeout = 60s) {
        return harness::waitUntil(
            [&] { return harness::readFile(kNetwork) == original && !exists(kBackup) && noDeadline(); }, timeout,
            50ms);
    }
    // The rollback events the simulator received, as their data texts.
    std::vector<std::string> rollbackReasons() {
        std::vector<std::string> out;
        for (const auto &line : sim.requests()) {
            Json j(line);
            json_object *list = j.at({"payload", "state", "reported", "network"});
            if (!list || !json_object_is_type(list, json_type_array)) continue;
            for (size_t i = 0; i < json_object_array_length(list); ++i) {
                json_object *e = json_object_array_get_idx(list, i), *name, *data, *reason;
                if (json_object_object_get_ex(e, "event", &name) &&
                    std::string(json_object_get_string(name)) == "interface_rollback" &&
                    json_object_object_get_ex(e, "data", &data) && json_object_object_get_ex(data, "reason", &reason))
                    out.push_back(json_object_get_string(reason));
            }
        }
        return out;
    }
    std::string original;
};

TEST_F(NetworkRollback, ExpiryRestoresOrKeepsTheChange) {
    SKIP_WITHOUT_TIME_SCALE();
    connectivity(false, false);
    startAgent();
    ASSERT_TRUE(waitListening("gateway_config")) << agent.log();
    long long stamp = now();

    // mwan3 offline: restored, the network restarted, the reason reported.
    auto applied = Clock::now();
    applyChange(++stamp);
    ASSERT_FALSE(HasFatalFailure());
    size_t restarts = networkRestarts(), modem = callLines("init.d/quectel-CM restart").size();
    // A second change waits for the verdict on the first.
    ASSERT_TRUE(desire("gateway_config", interfaceDelta(++stamp, "pppoe")));
    ASSERT_TRUE(agent.waitLog("Network rollback Timer is running. Ignore new update")) << agent.log();
    EXPECT_EQ(uciOption("network.wan.proto"), "dhcp");
    ASSERT_TRUE(waitRolledBack()) << agent.log();
    EXPECT_GE(Clock::now() - applied, 9s) << "the scaled 120 s";
    EXPECT_EQ(networkRestarts(), restarts + 1);
    EXPECT_EQ(callLines("init.d/quectel-CM restart").size(), modem + 1);
    EXPECT_TRUE(harness::waitUntil([&] { return rollbackReasons().size() == 1; }, 30s)) << agent.log();
    EXPECT_EQ(rollbackReasons(), (std::vector<std::string>{"mwan3_offline"}));
    EXPECT_TRUE(harness::waitUntil([] { return uciOption("korvo.korvo.interface_rollback_event") == "0"; }, 30s));

    // mwan3 online, DNS tracking down.
    connectivity(true, false);
    applyChange(++stamp);
    ASSERT_FALSE(HasFatalFailure());
    restarts = networkRestarts();
    ASSERT_TRUE(waitRolledBack()) << agent.log();
    EXPECT_EQ(networkRestarts(), restarts + 1);
    EXPECT_TRUE(harness::waitUntil([&] { return rollbackReasons().size() == 2; }, 30s)) << agent.log();
    EXPECT_EQ(rollbackReasons(), (std::vector<std::string>{"mwan3_offline", "dns_not_resolved"}));

    // Both up: kept, the backup removed, the new configuration reported.
    connectivity(true, true);
    size_t sent = shadowUpdates(sim, "gateway_config").size();
    applyChange(++stamp);
    ASSERT_FALSE(HasFatalFailure());
    restarts = networkRestarts();
    ASSERT_TRUE(harness::waitUntil([] { return !exists(kBackup) && noDeadline(); }, 60s)) << agent.log();
    std::string report = waitUpdate("gateway_config", sent, [&](const Json &j) {
        return text(j, {"payload", "state", "reported", "lastNetworkUpdate"}) == std::to_string(stamp);
    });
    ASSERT_NE(report, "") << agent.log();
    EXPECT_EQ(text(Json(report), {"payload", "state", "reported", "interface", "wan", "ipv4", "proto"}), "dhcp");
    EXPECT_EQ(uciOption("network.wan.proto"), "dhcp");
    EXPECT_EQ(networkRestarts(), restarts);
    EXPECT_EQ(rollbackReasons().size(), 2u);
}

// Scale 5: the rest of a resumed timer (60 s = 12 s) and a whole new one
// (120 s = 24 s) lie far apart.
class NetworkRollbackRestart : public NetworkRollback {
protected:
    NetworkRollbackRestart() : NetworkRollback(5) {}
    // Ends the agent with the timer running, moves the stored deadline as if
    // the time had passed, and starts the agent again.
    void restartWithDeadline(long long deadline) {
        EXPECT_TRUE(WIFEXITED(agent.terminate())) << agent.log();
        uciSet("korvo.korvo.interfaceRollbackTimer", std::to_string(deadline));
        size_t sent = shadowUpdates(sim, "").size();
        startAgent();
        // Basic info again: the new worker listens.
        EXPECT_TRUE(harness::waitUntil([&] { return shadowUpdates(sim, "").size() > sent; }, 30s)) << agent.log();
    }
    // From the new worker's start to the rollback check, by the agent's log.
    double checkedAfter() {
        std::string log = agent.log();
        double start = logTime(log, "Starting Korvo Agent..."), check = logTime(log, "Network rollback callback entered");
        if (start < 0 || check < 0) return -1;
        return check >= start ? check - start : check + 86400 - start;
    }
    static void uciSet(const std::string &path, const std::string &value) {
        ASSERT_EQ(uci_set_config_option(path.c_str(), value.c_str()), 0);
    }
};

TEST_F(NetworkRollbackRestart, ARestartResumesTheTimerOrChecksAtOnce) {
    SKIP_WITHOUT_TIME_SCALE();
    connectivity(false, false);
    startAgent();
    ASSERT_TRUE(waitListening("gateway_config")) << agent.log();
    long long stamp = now();

    // 60 s of the 120 s have passed while the agent was down.
    applyChange(++stamp);
    ASSERT_FALSE(HasFatalFailure());
    restartWithDeadline(now() + 60);
    ASSERT_TRUE(waitRolledBack()) << agent.log();
    double took = checkedAfter();
    EXPECT_GE(took, 8) << "resumed with the rest, not checked at once";
    EXPECT_LT(took, 20) << "resumed with the rest, not a whole new period";
    EXPECT_TRUE(harness::waitUntil([&] { return rollbackReasons().size() == 1; }, 30s)) << agent.log();

    // The deadline passed while the agent was down.
    applyChange(++stamp);
    ASSERT_FALSE(HasFatalFailure());
    restartWithDeadline(now() - 1);
    ASSERT_TRUE(waitRolledBack()) << agent.log();
    took = checkedAfter();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 3);
    EXPECT_TRUE(harness::waitUntil([&] { return rollbackReasons().size() == 2; }, 30s)) << agent.log();
    EXPECT_EQ(rollbackReasons(), (std::vector<std::string>{"mwan3_offline", "mwan3_offline"}));
}

}  // namespace
