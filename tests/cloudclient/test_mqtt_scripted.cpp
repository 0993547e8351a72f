// The cloud MQTT client against the scripted MQTT server (tests/peers/cloudsim
// tls_peer.py --mode mqtt) for what a broker never does: refusing CONNACKs,
// stale acknowledgements, refused subscriptions, oversized and split packets,
// a PUBLISH while a handler waits for its SUBACK.
#include "client_fixture.h"
#include "tls_fixture.h"

#include "cloudsim.h"

#include <gtest/gtest.h>

using cloudtest::Client;
using cloudtest::Inbox;
using namespace std::chrono_literals;

namespace {

// Every test starts its own scripted server on this port and stops it in TearDown.
constexpr int port = 8884;

// Each test gets fresh TLS files and a client. The server is started only through serve(), so each
// test picks the CONNACK it wants.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        tls_ = harness::makeTlsFiles(cloudtest::scratch("scripted-tls"), "localhost");
        ASSERT_FALSE(tls_.caFile.empty());
        client_ = std::make_unique<Client>(tls_);
    }
    // The client is destroyed before the server is stopped. server_ stays -1 when no server was
    // started or a test already stopped it.
    void TearDown() override {
        client_.reset();
        if (server_ > 0) harness::stopProcess(server_);
    }
    // connack is the return code the server sends in its CONNACK; 0 accepts.
    void serve(int connack = 0) {
        server_ = cloudsim::startScriptedServer(tls_, port, record_, connack);
        ASSERT_TRUE(harness::processAlive(server_));
    }
    // Server instructions travel as JSON published on "ctl", so the client must already be
    // connected.
    void control(const std::string &json) { ASSERT_EQ(client_->publish("ctl", json), CLOUD_SUCCESS); }
    // Counts the server's recorded lines that contain the text, for example each CONNECT or
    // SUBSCRIBE it received.
    size_t received(const std::string &what) { return cloudsim::linesWith(record_, what).size(); }

    harness::TlsFiles tls_;
    std::string record_ = cloudtest::scratch("scripted.jsonl");
    pid_t server_ = -1;
    std::unique_ptr<Client> client_;
};

TEST_F(Scripted, RefusingConnacksLeaveAClosedLinkAndAllowAReconnect) {
    struct Case {
        int code, expected;
    };
    // Each round starts a new server and a new client. After a refusal the link must be closed and
    // its network contexts freed, and a second connect must still succeed.
    for (Case c : {Case{5, CLOUD_CONNACK_NOT_AUTHORIZED}, Case{6, CLOUD_CONNACK_UNKNOWN},
                   Case{1, CLOUD_CONNACK_PROTOCOL}}) {
        SCOPED_TRACE(c.code);
        serve(c.code);
        client_ = std::make_unique<Client>(tls_);
        ASSERT_EQ(client_->init(port), CLOUD_SUCCESS);
        EXPECT_EQ(client_->connect(), c.expected);
        EXPECT_EQ(mqtt_get_client_state(client_->c.get()), MQTT_STATE_DISCONNECTED_ERROR);
        EXPECT_FALSE(client_->c->network.data.contexts_live);
        // The server accepts its next connection.
        EXPECT_EQ(mqtt_connect(client_->c.get(), nullptr), CLOUD_SUCCESS);
        EXPECT_EQ(mqtt_get_client_state(client_->c.get()), MQTT_STATE_CONNECTED_IDLE);
        // The server is stopped and server_ reset each round, so the next round's serve() and
        // TearDown stop only the current process.
        harness::stopProcess(server_);
        server_ = -1;
    }
}

TEST_F(Scripted, OnlyTheAwaitedAcknowledgementIsTaken) {
    serve();
    ASSERT_EQ(client_->init(port, true, 1000), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    // The server acknowledges with the wrong packet id. The publish must time out instead of
    // taking that PUBACK, and the link stays up.
    control(R"({"stale_puback": true})");
    EXPECT_EQ(client_->publish("q/one", "x", 1), CLOUD_ACK_TIMEOUT);
    EXPECT_TRUE(mqtt_is_connected(client_->c.get()));

    control(R"({"stale_puback": false, "suback_code": {"filter": "no/way", "code": 128}})");
    Inbox in;
    // A SUBACK code of 128 fails the call and frees every subscription slot. The following
    // subscribe and QoS 1 publish show the link is still usable.
    EXPECT_EQ(client_->subscribe("no/way", in), CLOUD_FAILURE);
    for (const auto &slot : client_->c->subscriptions) EXPECT_EQ(slot.topic, nullptr);
    EXPECT_EQ(client_->subscribe("yes/way", in), CLOUD_SUCCESS);
    EXPECT_EQ(client_->publish("q/two", "y", 1), CLOUD_SUCCESS);
}

// The server closes the link and refuses the subscription on the reconnect. That counts as one
// disconnect and no reconnect, and the reconnect wait has grown to at least 2000 ms.
TEST_F(Scripted, RefusedResubscriptionIsADeadLink) {
    serve();
    ASSERT_EQ(client_->init(port), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox in;
    ASSERT_EQ(client_->subscribe("keep/me", in), CLOUD_SUCCESS);
    control(R"({"suback_code": {"filter": "keep/me", "code": 128}})");
    control(R"({"close": true})");
    mqtt_client *c = client_->c.get();
    // The reconnect one second after the loss gets its session but not the
    // subscription: the client goes back to waiting for the next attempt.
    ASSERT_TRUE(client_->yieldUntil([&] { return received("SUBSCRIBE") == 2; }));
    ASSERT_TRUE(client_->yieldUntil([&] { return mqtt_get_client_state(c) == MQTT_STATE_PENDING_RECONNECT; }));
    EXPECT_EQ(received("CONNECT"), 2u);
    EXPECT_EQ(client_->reconnects, 0);
    EXPECT_EQ(client_->disconnects, 1);
    EXPECT_GE(c->current_reconnect_wait_ms, 2000u) << "the back-off went on";
    EXPECT_FALSE(c->network.data.contexts_live);
}

// A 200000-byte PUBLISH arrives on a subscribed topic. It is dropped without a failing yield and
// without closing the link, and the PUBLISH after it still arrives whole.
TEST_F(Scripted, OversizedPacketDroppedAndTheNextDelivered) {
    serve();
    ASSERT_EQ(client_->init(port), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox big, next;
    ASSERT_EQ(client_->subscribe("big", big), CLOUD_SUCCESS);
    ASSERT_EQ(client_->subscribe("next", next), CLOUD_SUCCESS);
    control(R"({"oversized": 200000, "then": {"topic": "next", "payload": "after the big one"}})");
    std::vector<int> codes;
    ASSERT_TRUE(client_->yieldUntil([&] { return !next.messages.empty(); }, 10s, &codes));
    EXPECT_TRUE(big.messages.empty());
    EXPECT_EQ(next.messages[0].payload, "after the big one");
    for (int rc : codes) EXPECT_EQ(rc, CLOUD_SUCCESS);
    EXPECT_TRUE(mqtt_is_connected(client_->c.get()));
}

// The server sends 4 bytes, pauses 400 ms, then sends the rest. The client must keep the partial
// packet across yields that return success.
TEST_F(Scripted, SplitPacketAssembledAcrossCycles) {
    serve();
    ASSERT_EQ(client_->init(port), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox in;
    ASSERT_EQ(client_->subscribe("split", in), CLOUD_SUCCESS);
    control(R"({"split": {"topic": "split", "payload": "arrives in two pieces", "cut": 4, "pause_ms": 400}})");
    std::vector<int> codes;
    ASSERT_TRUE(client_->yieldUntil([&] { return !in.messages.empty(); }, 10s, &codes));
    EXPECT_GT(codes.size(), 3u) << "several cycles ran while the packet was incomplete";
    EXPECT_EQ(in.messages[0].payload, "arrives in two pieces");
    for (int rc : codes) EXPECT_EQ(rc, CLOUD_SUCCESS);
    // The stream is still in step.
    control(R"({"send": [{"topic": "split", "payload": "and one more"}]})");
    ASSERT_TRUE(client_->yieldUntil([&] { return in.messages.size() == 2; }));
    EXPECT_EQ(in.messages[1].payload, "and one more");
}

TEST_F(Scripted, PublishDuringASubackWaitIsDeliveredAfterTheHandler) {
    serve();
    ASSERT_EQ(client_->init(port), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect(), CLOUD_SUCCESS);
    Inbox outer, inner;
    bool in_handler = false;
    std::vector<std::string> log;
    // Only the "first" message subscribes from inside the handler. The log proves "second", which
    // arrives during that subscribe, starts only after "end first".
    outer.on_message = [&](mqtt_client *, const cloudtest::Message &m) {
        EXPECT_FALSE(in_handler) << "delivery re-entered";
        log.push_back("start " + m.payload);
        if (m.payload != "first") return;
        in_handler = true;
        EXPECT_EQ(client_->subscribe("inner", inner), CLOUD_SUCCESS);
        in_handler = false;
        log.push_back("end " + m.payload);
    };
    // The handler's topic and payload, compared again after its own subscribe
    // read further packets.
    static std::vector<bool> intact;
    intact.clear();
    // The client's own subscribe is called directly with QoS 1, so the callback can compare topic
    // and payload before and after Inbox::handler runs the nested subscribe.
    ASSERT_EQ(mqtt_subscribe(
                  client_->c.get(), "outer", 5, 1,
                  [](mqtt_client *c, const char *topic, uint16_t len, mqtt_publish_params *p, void *d) {
                      std::string t(topic, len), body(static_cast<const char *>(p->payload), p->payload_len);
                      Inbox::handler(c, topic, len, p, d);
                      intact.push_back(t == std::string(topic, len) &&
                                       body == std::string(static_cast<const char *>(p->payload), p->payload_len));
                  },
                  &outer),
              CLOUD_SUCCESS);
    // The server is told to send "second" on outer before it answers the SUBSCRIBE for inner.
    control(R"({"before_suback": {"filter": "inner", "topic": "outer", "payload": "second"}})");
    control(R"({"send": [{"topic": "outer", "payload": "first"}]})");
    ASSERT_TRUE(client_->yieldUntil([&] { return outer.messages.size() == 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"start first", "end first", "start second"}));
    EXPECT_EQ(intact, (std::vector<bool>{true, true}));
    EXPECT_EQ(outer.messages[0].payload, "first");
    EXPECT_EQ(outer.messages[1].payload, "second");
    EXPECT_EQ(mqtt_get_client_state(client_->c.get()), MQTT_STATE_CONNECTED_IDLE);
}

}  // namespace
