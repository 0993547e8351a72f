// The agent binary's gateway live-frame session, started by a "log" action
// through the simulator, fed by the forwarder fake and uploaded to the HTTP
// fixture, survives an agent restart with the rest of its duration.
#include <ctime>

#include "agent_e2e_deltas.h"
#include "peers/httpfix/httpfix.h"
#include "peers/localsvc/localsvc.h"

namespace {

using namespace agente2e;

constexpr const char *kPackets = R"({"packets":[{"tmst":1,"data":"QAEC"}]})";

class GatewayLiveFrame : public DeltaGateway {
protected:
    void SetUp() override {
        DeltaGateway::SetUp();
        fwd.answer("logread", {kPackets});
        ASSERT_TRUE(http.up());
    }
    void startAgent() { DeltaGateway::startAgent({"-a", http.url("/upload-api")}); }
    size_t puts() const { return http.requests("PUT").size(); }

    httpfix::Fixture http;
    peers::PktFwdSockFake fwd;
};

TEST_F(GatewayLiveFrame, ARestartResumesTheSessionWithTheRest) {
    SKIP_WITHOUT_TIME_SCALE();
    startAgent();
    ASSERT_TRUE(waitListening("")) << agent.log();
    ASSERT_TRUE(desire("", R"({"action": "log", "cid": "cid-1", "data": {"id": "gatewayLiveFrame",
        "action": "start", "gatewayEUI": "021A2BFFFE3C4D5E", "period": 30, "duration": 100, "token": "tok-1"}})"));
    // The first batch goes up at once.
    ASSERT_TRUE(http.waitRequests("PUT", 1, 30s)) << agent.log();
    EXPECT_EQ(uciOption("korvo.korvo.livelog_duration"), "100");
    // The cloud takes its action back, so that the next worker does not see
    // it again.
    ASSERT_TRUE(desire("", R"({"action": null, "cid": null, "data": null})"));
    ASSERT_TRUE(WIFEXITED(agent.terminate())) << agent.log();

    // 45 s of the session have passed when the agent starts again: 55 s are
    // left, resumed as two 30 s periods.
    std::string stamp = std::to_string(static_cast<long long>(::time(nullptr)) - 45);
    ASSERT_EQ(uci_set_config_option("korvo.korvo.livelog_timestamp", stamp.c_str()), 0);
    size_t before = puts();
    startAgent();
    ASSERT_TRUE(harness::waitUntil([] { return uciOption("korvo.korvo.livelog_duration") == "60"; }, 30s))
        << agent.log();
    EXPECT_EQ(uciOption("korvo.korvo.livelog_period"), "30");
    EXPECT_EQ(uciOption("korvo.korvo.livelog_token"), "tok-1");
    // The session ends after its second batch and forgets itself.
    ASSERT_TRUE(harness::waitUntil(
        [] {
            std::string eui = uciOption("korvo.korvo.livelog_eui");
            return eui.empty() || eui == "(missing)";
        },
        30s))
        << agent.log();
    EXPECT_EQ(puts(), before + 2);
    // Each batch is the forwarder's packets under the field key.
    for (const auto &r : http.requests("PUT"))
        EXPECT_EQ(fieldCipher(r.body, false), R"([{"tmst":1,"data":"QAEC"}])") << r.body;
    for (const auto &r : http.requests("POST"))
        EXPECT_NE(r.body.find("\"gatewayLiveFrame\""), std::string::npos) << r.body;
}

}  // namespace
