// An action written into the classic shadow by the cloud simulator reaches
// the dispatcher through the real shadow client, and its echo lands in the
// cmdresp shadow; a rejected echo is not sent again.
#include "action_support.h"

#include "../cloudclient/shadow_fixture.h"
#include "harness/syslog.h"

#include <gtest/gtest.h>

using namespace cloudtest;

namespace {

class ActionEcho : public ShadowTest {
protected:
    void SetUp() override {
        ShadowTest::SetUp();
        action_hooks h{};
        h.registered = [] { return 1; };
        h.company = [] { return "acme"; };
        h.network_server_request = [](const char *) -> char * { return strdup(R"({"status":200,"message":"OK"})"); };
        actions_init(&h, thing);
        action_echo_clear();
        ASSERT_EQ(shadow_register_delta(c(), &item_, SHADOW_CLASSIC), CLOUD_SUCCESS);
    }
    void TearDown() override {
        action_echo_clear();
        actions_init(nullptr, nullptr);
        ShadowTest::TearDown();
    }
    // The worker's pass: publish the next echo when none is in flight.
    bool echoUntil(const std::function<bool()> &cond) {
        return yieldUntil([&] {
            action_echo_send(c());
            return cond();
        });
    }
    std::vector<std::string> cmdrespUpdates() const {
        return cloudsim::linesWith(sim_.recordFile(), "shadow/name/cmdresp/update\"");
    }
    char name_[ACTION_NAME_MAX + 1] = "";
    shadow_key_value item_{"action", name_, sizeof name_, SHADOW_JSON_STRING, action_callback};
};

TEST_F(ActionEcho, ConfigActionIsEchoedToTheCmdrespShadow) {
    harness::SyslogReceiver syslog;
    ASSERT_TRUE(syslog.ok());
    ASSERT_TRUE(sim_.control(
        R"({"desire": {"thing": "gw-thing", "state": {"action": "config", "cid": "cid-77", "data": {"id": "GetGateway"}}}})"));
    ASSERT_TRUE(echoUntil([&] { return syslog.texts().find("Action echo Accepted !!") != std::string::npos; }));
    auto updates = cmdrespUpdates();
    ASSERT_EQ(1u, updates.size());
    Json line(updates[0]);
    EXPECT_EQ("config", std::string(json_object_get_string(line.at({"payload", "state", "reported", "report"}))));
    EXPECT_EQ("cid-77", line.str({"payload", "state", "reported", "cid"}));
    EXPECT_EQ("acme", line.str({"payload", "state", "reported", "company"}));
    EXPECT_EQ("OK", line.str({"payload", "state", "reported", "data", "message"}));
    EXPECT_EQ(-1, action_echo_send(c()));

    // Rejected: logged, dropped, and the next echo goes out after it.
    ASSERT_TRUE(sim_.control(R"({"reject_next": 400})"));
    ASSERT_EQ(0, action_echo_queue("config", "cid-78", nullptr));
    ASSERT_EQ(0, action_echo_queue("config", "cid-79", nullptr));
    ASSERT_TRUE(echoUntil([&] { return cmdrespUpdates().size() == 3; }));
    ASSERT_TRUE(yieldUntil([&] { return syslog.texts().find("Action echo Accepted !! {\"state\":{\"reported\":{\"report\":\"config\", \"company\":\"acme\", \"cid\":\"cid-79\"") != std::string::npos; }));
    EXPECT_NE(std::string::npos, syslog.texts().find("Action echo Rejected-- {\"state\":{\"reported\":{\"report\":\"config\", \"company\":\"acme\", \"cid\":\"cid-78\""));
    yieldFor(std::chrono::milliseconds(300));
    EXPECT_EQ(3u, cmdrespUpdates().size());
}

}  // namespace
