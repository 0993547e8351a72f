// The cloud MQTT client against the real broker: mosquitto with a TLS
// listener requiring a client certificate, and mosquitto_pub/mosquitto_sub
// on its plain listener as the other side.
#include "client_fixture.h"
#include "tls_fixture.h"

#include "cloudsim.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using cloudtest::Client;
using cloudtest::Inbox;
using namespace std::chrono_literals;

namespace {

// Each test gets a broker with a TLS listener, which the client uses through port 8883, and a
// plain listener on 1883 for the mosquitto tools.
class MqttClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.broker().startTlsAndPlain(1883, true, "localhost"));
        client_ = std::make_unique<Client>(sim_.tls());
        ASSERT_EQ(client_->init(8883), CLOUD_SUCCESS);
    }

    // Runs mosquitto_pub to completion and asserts that it exited with 0, showing its stderr
    // otherwise.
    void pub(const std::string &topic, const std::string &text, int qos = 1) {
        auto r = harness::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-q", std::to_string(qos), "-t",
                               topic, "-m", text});
        ASSERT_EQ(r.exitCode(), 0) << r.err;
    }

    // Rereads the whole broker log on each call, so waits and searches see new lines.
    std::string log() { return harness::readFile(sim_.broker().logFile()); }

    cloudsim::CloudSim sim_;
    std::unique_ptr<Client> client_;
};

TEST_F(MqttClient, SessionOptionsAndManualDisconnect) {
    mqtt_client *c = client_->c.get();
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_INITIALIZED);
    ASSERT_EQ(client_->connect("gw-client-1"), CLOUD_SUCCESS);
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_CONNECTED_IDLE);
    EXPECT_TRUE(mqtt_is_connected(c));
    // Client id, clean session, keep-alive 60 and the metrics text as user name.
    EXPECT_NE(log().find("as gw-client-1 (p2, c1, k60, u'?SDK=C&Version=3.0.1')"), std::string::npos) << log();
    // A second connect while connected is refused with CONNECT_BUSY and does not reconnect.
    EXPECT_EQ(client_->connect("again"), CLOUD_CONNECT_BUSY);

    EXPECT_EQ(mqtt_disconnect(c), CLOUD_SUCCESS);
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_DISCONNECTED_MANUALLY);
    // After a manual disconnect, yield reports that state instead of trying to reconnect.
    EXPECT_EQ(mqtt_yield(c, 100), CLOUD_DISCONNECTED_MANUALLY);
    EXPECT_EQ(mqtt_disconnect(c), CLOUD_NOT_CONNECTED);
    // A timeout of 0 is refused as CLOUD_NULL_ARG.
    EXPECT_EQ(mqtt_yield(c, 0), CLOUD_NULL_ARG);
    EXPECT_FALSE(mqtt_is_connected(nullptr));
    EXPECT_FALSE(mqtt_is_autoreconnect_enabled(nullptr));
    // Connect is allowed again after a manual disconnect.
    EXPECT_EQ(client_->connect("gw-client-1"), CLOUD_SUCCESS);
}

// The held promise guarantees the mutex is taken before the calls are made, and release lets the
// thread unlock it. Both calls must fail at once with MUTEX_LOCK instead of blocking, and must
// leave the state unchanged.
TEST_F(MqttClient, ACallWhileAnotherThreadHoldsTheStateFailsAtOnce) {
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    mqtt_client *c = client_->c.get();
    std::promise<void> held, release;
    std::thread other([&] {
        platform_mutex_lock(&c->state_mutex);
        held.set_value();
        release.get_future().wait();
        platform_mutex_unlock(&c->state_mutex);
    });
    held.get_future().wait();
    EXPECT_EQ(client_->publish("busy", "x"), CLOUD_MUTEX_LOCK);
    EXPECT_EQ(mqtt_yield(c, 100), CLOUD_MUTEX_LOCK);
    release.set_value();
    other.join();
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_CONNECTED_IDLE);
    EXPECT_EQ(client_->publish("busy", "x"), CLOUD_SUCCESS);
}

TEST_F(MqttClient, ServerOfAnotherCaIsRefused) {
    auto other = harness::makeTlsFiles(cloudtest::scratch("other-ca"), "localhost");
    ASSERT_FALSE(other.caFile.empty());
    Client stranger(sim_.tls());
    stranger.pem.ca = harness::readFile(other.caFile);
    ASSERT_EQ(stranger.init(8883), CLOUD_SUCCESS);
    // The handshake fails because the server's certificate does not chain to this CA.
    EXPECT_EQ(stranger.connect("stranger"), CLOUD_TLS_CONNECT);
    EXPECT_EQ(mqtt_get_client_state(stranger.c.get()), MQTT_STATE_DISCONNECTED_ERROR);
    EXPECT_FALSE(stranger.c->network.data.contexts_live) << "a failed connect frees the TLS contexts";
    // The same record connects once it trusts the right CA.
    stranger.pem.ca = harness::readFile(sim_.tls().caFile);
    // The network parameters hold raw pointers, so they are pointed at the new PEM string, with
    // its length including the NUL.
    stranger.c->network.params.root_ca = stranger.pem.ca.c_str();
    stranger.c->network.params.root_ca_len = stranger.pem.ca.size() + 1;
    EXPECT_EQ(mqtt_connect(stranger.c.get(), nullptr), CLOUD_SUCCESS);
}

TEST_F(MqttClient, QosOneBothWaysAndPacketIds) {
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox in;
    ASSERT_EQ(client_->subscribe("cc/in", in), CLOUD_SUCCESS);
    pub("cc/in", "to the gateway");
    ASSERT_TRUE(client_->yieldUntil([&] { return !in.messages.empty(); }));
    EXPECT_EQ(in.messages[0].payload, "to the gateway");
    EXPECT_EQ(in.messages[0].qos, 1);

    std::string out = cloudtest::scratch("sub.out");
    // -C 3 makes mosquitto_sub exit after three messages, writing each payload on its own line to
    // out.
    pid_t sub = harness::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-q", "1", "-t", "cc/out", "-C",
                                "3", "-i", "cc-sub"},
                               {}, out);
    // Waiting for the subscription in the broker log ensures none of the three publishes arrives
    // before mosquitto_sub is subscribed.
    ASSERT_TRUE(harness::waitUntil([&] { return log().find("cc/out (QoS 1)") != std::string::npos; }));
    // The first id after init is 2; after 65535 comes 1.
    uint16_t id = 0;
    ASSERT_EQ(client_->publish("cc/out", "one", 1, &id), CLOUD_SUCCESS);
    EXPECT_GT(id, 1);
    // The id used is one past next_packet_id, so 65534 gives 65535; the following publish wraps to
    // 1 and skips 0, which MQTT does not allow as a packet id.
    client_->c->next_packet_id = 65534;
    ASSERT_EQ(client_->publish("cc/out", "two", 1, &id), CLOUD_SUCCESS);
    EXPECT_EQ(id, 65535);
    ASSERT_EQ(client_->publish("cc/out", "three", 1, &id), CLOUD_SUCCESS);
    EXPECT_EQ(id, 1);
    EXPECT_GE(harness::waitExit(sub, 10s), 0);
    EXPECT_EQ(harness::readFile(out), "one\ntwo\nthree\n");
}

// Both slots match "a/b" and run in subscription order. The message the handler publishes on "a/c"
// matches only "a/+", which is the third entry. Publish, subscribe and unsubscribe all succeed
// from inside the handler.
TEST_F(MqttClient, MatchingSlotsInOrderAndCallsFromAHandler) {
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    std::vector<std::string> order;
    Inbox wildcard, exact, later;
    wildcard.on_message = [&](mqtt_client *, const cloudtest::Message &m) { order.push_back("a/+ " + m.topic); };
    int inner_pub = 99, inner_sub = 99, inner_unsub = 99;
    exact.on_message = [&](mqtt_client *c, const cloudtest::Message &m) {
        order.push_back("a/b " + m.topic);
        EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_CONNECTED_IN_HANDLER);
        inner_pub = client_->publish("a/c", "from the handler", 1);
        inner_sub = client_->subscribe("x/y", later);
        inner_unsub = mqtt_unsubscribe(c, "a/b", 3);
    };
    ASSERT_EQ(client_->subscribe("a/+", wildcard), CLOUD_SUCCESS);
    ASSERT_EQ(client_->subscribe("a/b", exact), CLOUD_SUCCESS);
    pub("a/b", "both");
    ASSERT_TRUE(client_->yieldUntil([&] { return order.size() >= 3; }));
    EXPECT_EQ(inner_pub, CLOUD_SUCCESS);
    EXPECT_EQ(inner_sub, CLOUD_SUCCESS);
    EXPECT_EQ(inner_unsub, CLOUD_SUCCESS);
    EXPECT_EQ(order, (std::vector<std::string>{"a/+ a/b", "a/b a/b", "a/+ a/c"}));
    EXPECT_EQ(mqtt_get_client_state(client_->c.get()), MQTT_STATE_CONNECTED_IDLE);
    pub("x/y", "new slot");
    ASSERT_TRUE(client_->yieldUntil([&] { return !later.messages.empty(); }));
    EXPECT_EQ(mqtt_unsubscribe(client_->c.get(), "a/b", 3), CLOUD_FAILURE) << "no longer subscribed";
}

// There are 32 slots. The test compares pointers, so the slots keep the caller's topic pointers;
// every topic string is created before the first subscribe and must outlive it.
TEST_F(MqttClient, ThirtyThirdSubscriptionAndSlotReuse) {
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox in;
    std::vector<std::string> topics;
    for (int i = 0; i < 33; ++i) topics.push_back("t/" + std::to_string(i));
    for (int i = 0; i < 32; ++i) ASSERT_EQ(client_->subscribe(topics[size_t(i)].c_str(), in), CLOUD_SUCCESS);
    EXPECT_EQ(client_->subscribe(topics[32].c_str(), in), CLOUD_NO_SUBSCRIPTION_SLOT);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(client_->c->subscriptions[i].topic, topics[size_t(i)].c_str());
    ASSERT_EQ(mqtt_unsubscribe(client_->c.get(), "t/5", 3), CLOUD_SUCCESS);
    // Unsubscribing nulls the slot's topic, and the next subscribe fills that lowest free slot.
    EXPECT_EQ(client_->c->subscriptions[5].topic, nullptr);
    ASSERT_EQ(client_->subscribe(topics[32].c_str(), in), CLOUD_SUCCESS);
    EXPECT_EQ(client_->c->subscriptions[5].topic, topics[32].c_str()) << "the freed slot is reused first";
}

TEST_F(MqttClient, BrokerRestartReconnectsAndResubscribes) {
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox one, two;
    ASSERT_EQ(client_->subscribe("r/one", one), CLOUD_SUCCESS);
    ASSERT_EQ(client_->subscribe("r/two", two, 0), CLOUD_SUCCESS);
    mqtt_client *c = client_->c.get();

    sim_.broker().stop();
    std::vector<int> codes;
    // codes collects each yield's return code; while the broker is down the last one is
    // RECONNECT_IN_PROGRESS.
    ASSERT_TRUE(client_->yieldUntil([&] { return mqtt_get_client_state(c) == MQTT_STATE_PENDING_RECONNECT; }, 10s,
                                    &codes));
    EXPECT_EQ(client_->disconnects, 1);
    EXPECT_EQ(mqtt_get_network_disconnected_count(c), 1u);
    EXPECT_EQ(codes.back(), CLOUD_RECONNECT_IN_PROGRESS);

    ASSERT_TRUE(sim_.broker().restart());
    ASSERT_TRUE(client_->yieldUntil([&] { return client_->reconnects == 1; }, 20s));
    // A successful reconnect does not count as another loss; both subscriptions come back with
    // their QoS (1 and 0).
    EXPECT_EQ(client_->disconnects, 1);
    EXPECT_EQ(mqtt_get_network_disconnected_count(c), 1u);
    EXPECT_TRUE(mqtt_is_connected(c));
    pub("r/one", "back");
    pub("r/two", "back", 0);
    ASSERT_TRUE(client_->yieldUntil([&] { return one.messages.size() == 1 && two.messages.size() == 1; }));
    // The reset clears only the loss counter; the connection stays as it is.
    mqtt_reset_network_disconnected_count(c);
    EXPECT_EQ(mqtt_get_network_disconnected_count(c), 0u);
}

}  // namespace
