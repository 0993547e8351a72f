// Keep-alive and reconnect back-off of the cloud MQTT client on a clock the
// test moves fast (fake_clock.h): minutes of protocol time in about a second,
// against the scripted MQTT server.
#include "fake_clock.h"

#include "client_fixture.h"
#include "tls_fixture.h"

#include "cloudsim.h"

#include <gtest/gtest.h>

using cloudtest::Client;
using namespace std::chrono_literals;

namespace {

// Port of the scripted server, which is separate from the broker ports used elsewhere.
constexpr int port = 8885;

// Operations of the network record that note when they were called.
std::vector<std::pair<int64_t, uint8_t>> writes;  // clock ms, first byte
// Clock times of each connect attempt; lost_at stays -1 until the disconnect handler runs.
std::vector<int64_t> connects;
int64_t lost_at = -1;

void note_loss(mqtt_client *, void *) { lost_at = fake_clock::peek_ms(); }

// Records the first byte, which is the MQTT packet type (0xc0 PINGREQ, 0xe0 DISCONNECT), then
// passes the write on unchanged.
int recording_write(tls_network *n, const uint8_t *buf, size_t len, platform_timer *t, size_t *count) {
    if (len > 0) writes.emplace_back(fake_clock::peek_ms(), buf[0]);
    return tls_write(n, buf, len, t, count);
}

// Fails every attempt without opening a socket, so only the back-off timing is measured.
int refused_connect(tls_network *, tls_connect_params *) {
    connects.push_back(fake_clock::peek_ms());
    return CLOUD_TCP_CONNECT;
}

class ClientClock : public ::testing::Test {
protected:
    // The recording globals are shared by all tests and must be cleared before each one.
    void SetUp() override {
        fake_clock::reset();
        writes.clear();
        connects.clear();
        tls_ = harness::makeTlsFiles(cloudtest::scratch("clock-tls"), "localhost");
        ASSERT_FALSE(tls_.caFile.empty());
        server_ = cloudsim::startScriptedServer(tls_, port, record_);
        client_ = std::make_unique<Client>(tls_);
    }
    void TearDown() override {
        fake_clock::reset();
        client_.reset();
        harness::stopProcess(server_);
    }

    harness::TlsFiles tls_;
    std::string record_ = cloudtest::scratch("clock.jsonl");
    pid_t server_ = -1;
    std::unique_ptr<Client> client_;
};

TEST_F(ClientClock, PingAfterTheKeepAliveAndDisconnectOneIntervalLater) {
    ASSERT_EQ(client_->init(port, false), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect("ka", 60), CLOUD_SUCCESS);
    mqtt_client *c = client_->c.get();
    c->network.write = recording_write;
    ASSERT_EQ(mqtt_set_disconnect_handler(c, note_loss, nullptr), CLOUD_SUCCESS);
    lost_at = -1;
    // After this message the test expects no answer to the ping: the single PINGREQ is followed by
    // a DISCONNECT one keep-alive later.
    ASSERT_EQ(client_->publish("ctl", R"({"pingresp": false})"), CLOUD_SUCCESS);
    int64_t start = fake_clock::peek_ms();
    // Every clock reading now advances 250 ms, so at most 2000 yields cover well over the two 60 s
    // intervals. The loop stops at the first non-success.
    fake_clock::set_tick_ms(250);
    int rc = CLOUD_SUCCESS;
    for (int i = 0; i < 2000 && rc == CLOUD_SUCCESS; ++i) rc = mqtt_yield(c, 1000);
    fake_clock::set_tick_ms(0);
    EXPECT_EQ(rc, CLOUD_NOT_CONNECTED);
    ASSERT_GE(lost_at, 0);
    // The link is given up when its DISCONNECT goes out.
    std::vector<int64_t> pings, disconnects;
    for (auto [at, first] : writes) {
        if (first == 0xc0) pings.push_back(at - start);
        if (first == 0xe0) disconnects.push_back(at - start);
    }
    ASSERT_EQ(pings.size(), 1u);
    // 60000 ms is the 60 s keep-alive passed to connect.
    EXPECT_GE(pings[0], 60000);
    // Each reading of the clock moves it 250 ms: a few readings lie between
    // a timer's expiry and the packet it sends.
    EXPECT_LT(pings[0], 63000);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_GE(disconnects[0] - pings[0], 60000) << pings[0] << " " << disconnects[0];
    EXPECT_LT(disconnects[0] - pings[0], 63000) << pings[0] << " " << disconnects[0];
    EXPECT_EQ(mqtt_get_network_disconnected_count(c), 1u);
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_DISCONNECTED_ERROR);
    EXPECT_TRUE(harness::waitUntil([&] { return cloudsim::linesWith(record_, "PINGREQ").size() == 1; }));
}

// The scripted server closes the link on request; from then on every reconnect is refused by
// refused_connect.
TEST_F(ClientClock, ReconnectAttemptsDoubleTheirWaitThenGiveUp) {
    ASSERT_EQ(client_->init(port, true), CLOUD_SUCCESS);
    ASSERT_EQ(client_->connect("backoff", 60), CLOUD_SUCCESS);
    mqtt_client *c = client_->c.get();
    ASSERT_EQ(mqtt_set_disconnect_handler(c, note_loss, nullptr), CLOUD_SUCCESS);
    lost_at = -1;
    ASSERT_EQ(client_->publish("ctl", R"({"close": true})"), CLOUD_SUCCESS);
    ASSERT_TRUE(client_->yieldUntil([&] { return lost_at >= 0; }));
    int64_t lost = lost_at;
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_PENDING_RECONNECT);
    c->network.connect = refused_connect;

    fake_clock::set_tick_ms(10);
    int rc = CLOUD_SUCCESS;
    // Every yield must report either a reconnect in progress or the final give-up.
    for (int i = 0; i < 1000 && rc != CLOUD_RECONNECT_GIVEN_UP; ++i) {
        rc = mqtt_yield(c, 5000);
        ASSERT_TRUE(rc == CLOUD_RECONNECT_IN_PROGRESS || rc == CLOUD_RECONNECT_GIVEN_UP) << rc;
    }
    fake_clock::set_tick_ms(0);
    ASSERT_EQ(rc, CLOUD_RECONNECT_GIVEN_UP);
    // Waits of 1, 2, 4 … 128 s add up to these offsets from the loss (1, 1 + 2 = 3, 3 + 4 = 7 …).
    // There are eight attempts, each allowed up to 500 ms of drift from the 10 ms ticks.
    const int64_t expected[] = {1, 3, 7, 15, 31, 63, 127, 255};
    ASSERT_EQ(connects.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(connects[i] - lost, expected[i] * 1000);
        EXPECT_LT(connects[i] - lost, expected[i] * 1000 + 500);
    }
    // Once given up, yield makes no further attempts but keeps reporting GIVEN_UP, and the state
    // stays PENDING_RECONNECT.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mqtt_yield(c, 1000), CLOUD_RECONNECT_GIVEN_UP);
    EXPECT_EQ(connects.size(), 8u);
    EXPECT_EQ(mqtt_get_client_state(c), MQTT_STATE_PENDING_RECONNECT);
    EXPECT_EQ(mqtt_get_network_disconnected_count(c), 1u);

    // A connect of its own leaves the given-up state.
    c->network.connect = tls_connect;
    EXPECT_EQ(mqtt_connect(c, nullptr), CLOUD_SUCCESS);
    EXPECT_TRUE(mqtt_is_connected(c));
}

}  // namespace
