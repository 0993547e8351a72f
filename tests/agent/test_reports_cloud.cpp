// Report and event documents through the real cloud client to the shadow
// simulator: what the simulator receives, and the event report's retry when
// the cloud rejects it.
#include "agent_links.h"
#include "events.h"
#include "reports.h"
#include "shadow_schema.h"

#include "cloudclient/shadow_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Ack statuses in arrival order. g_ok and g_err collect event names from the per-event success and
// error callbacks.
std::vector<int> g_acks;
std::vector<std::string> g_ok, g_err;

void reportAck(const char *, shadow_action_type, shadow_ack_status status, const char *, void *) {
    g_acks.push_back(int(status));
}

class ReportsCloud : public cloudtest::ShadowTest {
protected:
    // Stops if the simulator fixture failed fatally. Otherwise it clears the captures and event
    // queues, binds the agent to the fixture's client, and routes publishes through the real
    // agent_shadow_publish.
    void SetUp() override {
        cloudtest::ShadowTest::SetUp();
        if (HasFatalFailure()) return;
        g_acks.clear();
        g_ok.clear();
        g_err.clear();
        event_queues_reset();
        agent_links_bind_client(c(), cloudtest::thing, 10);
        agent_links l{};
        l.shadow_publish = agent_shadow_publish;
        for (auto &cb : l.report_ack) cb = reportAck;
        l.registered = [] { return 1; };
        l.company = [] { return "Acme \"Gate\" \\ Works"; };
        l.ota_state_name = [] { return "downloading"; };
        agent_links_set(&l);
    }
    void TearDown() override {
        event_queues_reset();
        agent_links_set(nullptr);
        agent_links_bind_client(nullptr, nullptr, 0);
        cloudtest::ShadowTest::TearDown();
    }
};

TEST_F(ReportsCloud, SimulatorReceivesTheDocuments) {
    harness::writeFile("/etc/config/system", "config system\n\toption hostname 'gw \"one\" \\ two'\n");
    ASSERT_EQ(aws_iot_update_system(), 0);
    ASSERT_EQ(aws_iot_update_ota_state(), 0);
    ASSERT_EQ(aws_iot_update_statistics(), 0);  // no forwarder: counts from zero
    // Acks arrive asynchronously, so the test yields the client until all three have come back.
    ASSERT_TRUE(yieldUntil([] { return g_acks.size() == 3; }));
    EXPECT_EQ(g_acks, (std::vector<int>{SHADOW_ACK_ACCEPTED, SHADOW_ACK_ACCEPTED, SHADOW_ACK_ACCEPTED}));
    auto reqs = sim_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    cloudtest::Json sys(reqs[0]), ota(reqs[1]), stats(reqs[2]);
    // Each report goes to its own topic: system to the gateway_config named shadow, ota_state to
    // the classic shadow, and statistics to the stats named shadow.
    EXPECT_EQ(sys.str({"topic"}), "$aws/things/gw-thing/shadow/name/gateway_config/update");
    // Quotes and backslashes in the hostname survive escaping end to end.
    EXPECT_EQ(sys.str({"payload", "state", "reported", "system", "system", "hostname"}), "gw \"one\" \\ two");
    EXPECT_EQ(ota.str({"topic"}), "$aws/things/gw-thing/shadow/update");
    EXPECT_EQ(ota.str({"payload", "state", "reported", "ota_state"}), "downloading");
    EXPECT_EQ(stats.str({"topic"}), "$aws/things/gw-thing/shadow/name/stats/update");
    EXPECT_EQ(stats.str({"payload", "state", "reported", "company"}), "Acme \"Gate\" \\ Works");
    EXPECT_EQ(json_object_get_int(stats.at({"payload", "state", "reported", "packets", "uplink", "total"})), 0);
}

void ok(event_node *n) { g_ok.push_back(event_names[n->type]); }
void err(event_node *n) { g_err.push_back(event_names[n->type]); }

TEST_F(ReportsCloud, RejectedEventReportIsSentAgain) {
    // The simulator rejects the next update with status 400, so the first event report fails.
    ASSERT_TRUE(sim_.control(R"({"reject_next": 400})"));
    event_create(EV_LINK_DOWN, EVENT_CAT_NETWORK, "{\"ifname\":\"wan\"}", 3, ok, err);
    event_create(EV_POWER_OFF, EVENT_CAT_SYSTEM, nullptr, 3, ok, err);
    ASSERT_EQ(aws_iot_update_events(), 0);
    ASSERT_TRUE(yieldUntil([] { return !event_report_in_flight(); }));
    // After the rejection no success callback has run, and both events stay queued for the next
    // report.
    EXPECT_TRUE(g_ok.empty());
    EXPECT_TRUE(events_pending());
    ASSERT_EQ(aws_iot_update_events(), 0);
    ASSERT_TRUE(yieldUntil([] { return !event_report_in_flight(); }));
    // The resend reports both events and runs their success callbacks in creation order.
    EXPECT_EQ(g_ok, (std::vector<std::string>{"link_down", "power_off"}));
    EXPECT_TRUE(g_err.empty());
    auto reqs = sim_.requests();
    std::vector<std::string> updates;
    for (const auto &r : reqs)
        if (r.find("shadow/name/event/update") != std::string::npos) updates.push_back(r);
    // Exactly two updates went to the event shadow: the rejected one and the resend.
    ASSERT_EQ(updates.size(), 2u);
    cloudtest::Json second(updates[1]);
    EXPECT_EQ(second.str({"payload", "state", "reported", "report"}), "event");
    json_object *net = second.at({"payload", "state", "reported", "network"});
    ASSERT_TRUE(net) << updates[1];
    // The network category holds only link_down; power_off is reported in the system category.
    ASSERT_EQ(json_object_array_length(net), 1u);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_array_get_idx(net, 0), "event")),
                 "link_down");
    EXPECT_TRUE(second.at({"payload", "state", "reported", "system"}));
}

}  // namespace
