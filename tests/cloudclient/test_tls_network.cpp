// TLS network layer against real peers: mosquitto's TLS listener requiring a
// client certificate (an MQTT session runs over the layer, with mosquitto_pub
// and mosquitto_sub on the other side), and the python TLS peer for ALPN,
// SNI, a silent server and a server that stops reading.
#include "tls_fixture.h"

#include "cloud_result.h"
#include "harness/syslog.h"
#include "mqtt_packet.h"
#include "tls_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;
using cloudtest::Pem;

namespace {

// The broker fixture listens here; connect() uses it by default and client_tool passes it to
// mosquitto_pub and mosquitto_sub.
constexpr int broker_port = 8883;

// Each test gets its own syslog receiver, TLS broker and second CA. net_ starts zeroed, and
// TearDown destroys it whatever state the test left it in.
class TlsNetwork : public ::testing::Test {
protected:
    // The syslog receiver has to be ready before any connect, or the expected log lines would be
    // missed. other_ is generated in scratch under its own CA, so neither its CA nor its client
    // certificate is related to the broker's. An empty caFile means that generation failed.
    void SetUp() override {
        ASSERT_TRUE(syslog_.ok());
        ASSERT_TRUE(broker_.startTls(true, "localhost"));
        const auto &t = broker_.tls();
        good_ = Pem::load(t.caFile, t.clientCertFile, t.clientKeyFile);
        other_ = harness::makeTlsFiles(cloudtest::scratch("other-ca"), "localhost");
        ASSERT_FALSE(other_.caFile.empty());
        otherPem_ = Pem::load(other_.caFile, other_.clientCertFile, other_.clientKeyFile);
    }
    // This destroy can follow a destroy the test already did; DestroyTwiceThenReconnect expects a
    // repeated destroy to succeed.
    void TearDown() override { tls_destroy(&net_); }

    // Each call runs tls_network_init again, so one test can connect several times with different
    // parameters. Each length is size()+1 so that it counts the terminating zero of c_str(). With
    // verify false, the handshake goes on even when the server certificate does not verify.
    int connect(const Pem &p, const char *host = "localhost", uint16_t port = broker_port,
                uint32_t handshake_ms = 5000, bool verify = true) {
        tls_network_init(&net_, p.ca.c_str(), p.ca.size() + 1, p.cert.c_str(), p.cert.size() + 1,
                         p.key.c_str(), p.key.size() + 1, host, port, handshake_ms, verify);
        return net_.connect(&net_, nullptr);
    }

    // Writes the whole packet under a 5 s deadline. The write's result is returned for the caller
    // to assert, and a short count is flagged here.
    int send(const std::vector<uint8_t> &packet) {
        platform_timer t;
        platform_timer_countdown_ms(&t, 5000);
        size_t n = 0;
        int rc = net_.write(&net_, packet.data(), packet.size(), &t, &n);
        EXPECT_EQ(n, packet.size());
        return rc;
    }

    // One whole MQTT packet: header, remaining length byte by byte, body.
    std::vector<uint8_t> receive() {
        platform_timer t;
        platform_timer_countdown_ms(&t, 5000);
        // Five bytes hold one header byte plus at most four remaining-length bytes, the MQTT
        // maximum.
        std::vector<uint8_t> p(5);
        size_t n = 0;
        if (net_.read(&net_, p.data(), 1, &t, &n) != CLOUD_SUCCESS) return {};
        size_t i = 1;
        // Length bytes are read while the continuation bit 0x80 is set, up to index 5. For
        // example, a remaining length of 200 arrives as 0xC8 0x01: 0xC8 carries the bit, 0x01 does
        // not, so i ends at 3.
        do {
            if (net_.read(&net_, p.data() + i, 1, &t, &n) != CLOUD_SUCCESS) return {};
        } while (p[i++] & 0x80 && i < 5);
        uint32_t remaining = 0;
        size_t field = 0;
        // Only the first i bytes are decoded. On any failure an empty vector comes back, and the
        // caller's deserialize then fails.
        if (mqtt_decode_remaining_length(p.data(), i, &remaining, &field) != CLOUD_SUCCESS) return {};
        p.resize(i + remaining);
        // A zero-length body, as in PINGRESP, needs no further read.
        if (remaining && net_.read(&net_, p.data() + i, remaining, &t, &n) != CLOUD_SUCCESS) return {};
        return p;
    }

    harness::SyslogReceiver syslog_;
    harness::Mosquitto broker_{broker_port};
    harness::TlsFiles other_;
    Pem good_, otherPem_;
    tls_network net_{};
};

// Serializes a small fixed packet such as PINGREQ or DISCONNECT into 16 bytes and trims the buffer
// to the length written. The serializer's return value is not checked.
std::vector<uint8_t> build(int (*fn)(uint8_t *, size_t, size_t *)) {
    std::vector<uint8_t> b(16);
    size_t len = 0;
    fn(b.data(), b.size(), &len);
    b.resize(len);
    return b;
}

// Builds the command line for a mosquitto client tool that authenticates to the broker with the
// given certificate files.
std::vector<std::string> client_tool(const harness::TlsFiles &t, const std::string &tool) {
    return {tool, "-h", "localhost", "-p", std::to_string(broker_port), "--cafile", t.caFile, "--cert",
            t.clientCertFile, "--key", t.clientKeyFile};
}

TEST_F(TlsNetwork, MqttSessionOverTheLayer) {
    ASSERT_EQ(connect(good_), CLOUD_SUCCESS);
    EXPECT_EQ(net_.is_connected(&net_), CLOUD_NETWORK_LINK_UP);

    // Protocol level 4 is MQTT 3.1.1. client_id_len 8 is the length of "tls-test".
    mqtt_connect_params cp{};
    cp.protocol_level = 4;
    cp.client_id = "tls-test";
    cp.client_id_len = 8;
    cp.keep_alive_sec = 60;
    cp.clean_session = 1;
    std::vector<uint8_t> buf(256);
    size_t len = 0;
    ASSERT_EQ(mqtt_serialize_connect(buf.data(), buf.size(), &cp, &len), CLOUD_SUCCESS);
    ASSERT_EQ(send({buf.begin(), buf.begin() + long(len)}), CLOUD_SUCCESS);
    auto connack = receive();
    uint8_t session = 0, code = 0;
    ASSERT_EQ(mqtt_deserialize_connack(&session, &code, connack.data(), connack.size()), CLOUD_CONNACK_ACCEPTED);

    const char *topics[] = {"cc/in"};
    const uint16_t lens[] = {5};
    const uint8_t qos[] = {1};
    // Packet id 2 carries one topic, "cc/in" (5 bytes), requested at QoS 1.
    ASSERT_EQ(mqtt_serialize_subscribe(buf.data(), buf.size(), 2, 1, topics, lens, qos, &len), CLOUD_SUCCESS);
    ASSERT_EQ(send({buf.begin(), buf.begin() + long(len)}), CLOUD_SUCCESS);
    auto suback = receive();
    uint16_t id = 0;
    uint32_t count = 0;
    uint8_t granted[2];
    // Room is given for two granted entries, but only one topic was requested, so count must be 1.
    ASSERT_EQ(mqtt_deserialize_suback(&id, 2, &count, granted, suback.data(), suback.size()), CLOUD_SUCCESS);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(granted[0], 1);

    // mosquitto_pub with the client certificate: a QoS 1 PUBLISH reaches us.
    auto pub = client_tool(broker_.tls(), "mosquitto_pub");
    pub.insert(pub.end(), {"-t", "cc/in", "-q", "1", "-m", "from the broker"});
    ASSERT_EQ(harness::run(pub).exitCode(), 0);
    auto publish = receive();
    uint8_t dup, pq, retained;
    const char *topic;
    uint16_t topic_len;
    const uint8_t *payload;
    size_t payload_len;
    ASSERT_EQ(mqtt_deserialize_publish(&dup, &pq, &retained, &id, &topic, &topic_len, &payload, &payload_len,
                                       publish.data(), publish.size()),
              CLOUD_SUCCESS);
    EXPECT_EQ(std::string(topic, topic_len), "cc/in");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(payload), payload_len), "from the broker");
    EXPECT_EQ(pq, 1);
    // The PUBACK echoes the id of the received PUBLISH, which completes the broker's QoS 1
    // delivery.
    ASSERT_EQ(mqtt_serialize_puback(buf.data(), buf.size(), id, &len), CLOUD_SUCCESS);
    ASSERT_EQ(send({buf.begin(), buf.begin() + long(len)}), CLOUD_SUCCESS);

    // Our QoS 1 PUBLISH reaches mosquitto_sub and is acknowledged.
    std::string out = cloudtest::scratch("sub.out");
    auto sub = client_tool(broker_.tls(), "mosquitto_sub");
    sub.insert(sub.end(), {"-t", "cc/out", "-q", "1", "-C", "1", "-i", "cc-sub"});
    // -C 1 makes mosquitto_sub exit after one message, and its output goes to the scratch file.
    pid_t subPid = harness::spawn(sub, {}, out);
    // The publish is non-retained, so it has to wait until the broker log shows the subscription;
    // sent earlier, the message would be dropped.
    ASSERT_TRUE(harness::waitUntil([&] {
        return harness::readFile(broker_.logFile()).find("cc/out (QoS 1)") != std::string::npos;
    }));
    const uint8_t text[] = {'t', 'o', ' ', 's', 'u', 'b'};
    // The arguments are dup 0, QoS 1, retained 0, packet id 3 and topic length 6 for "cc/out".
    ASSERT_EQ(mqtt_serialize_publish(buf.data(), buf.size(), 0, 1, 0, 3, "cc/out", 6, text, sizeof text, &len),
              CLOUD_SUCCESS);
    ASSERT_EQ(send({buf.begin(), buf.begin() + long(len)}), CLOUD_SUCCESS);
    auto puback = receive();
    uint8_t type = 0;
    ASSERT_EQ(mqtt_deserialize_ack(&type, &dup, &id, puback.data(), puback.size()), CLOUD_SUCCESS);
    EXPECT_EQ(type, MQTT_PUBACK);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(harness::waitExit(subPid, 10s) >= 0, true);
    // mosquitto_sub ends each printed message with a newline.
    EXPECT_EQ(harness::readFile(out), "to sub\n");

    // Reads against the deadline: nothing at all, then part of what was asked.
    uint8_t rx[10];
    // n starts at 99 to show that a read returning nothing sets it back to 0.
    size_t n = 99;
    platform_timer t;
    platform_timer_countdown_ms(&t, 300);
    auto start = std::chrono::steady_clock::now();
    // Nothing is pending, so the read waits out the 300 ms deadline; the next two checks bound
    // that wait.
    EXPECT_EQ(net_.read(&net_, rx, sizeof rx, &t, &n), CLOUD_NOTHING_RECEIVED);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, 0u);
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3s);
    // The broker answers the PINGREQ with a two-byte PINGRESP (0xd0 0x00). Asking for 10 bytes
    // under a 1 s deadline therefore yields a partial read of 2.
    ASSERT_EQ(send(build(mqtt_serialize_pingreq)), CLOUD_SUCCESS);
    platform_timer_countdown_ms(&t, 1000);
    EXPECT_EQ(net_.read(&net_, rx, sizeof rx, &t, &n), CLOUD_TLS_READ_PARTIAL);
    ASSERT_EQ(n, 2u) << "the bytes that did arrive are counted";
    EXPECT_EQ(rx[0], 0xd0);
    EXPECT_EQ(rx[1], 0x00);

    // DISCONNECT is sent before the TLS link closes, so the broker sees a clean MQTT end.
    ASSERT_EQ(send(build(mqtt_serialize_disconnect)), CLOUD_SUCCESS);
    EXPECT_EQ(net_.disconnect(&net_), CLOUD_SUCCESS);
    EXPECT_EQ(net_.destroy(&net_), CLOUD_SUCCESS);
}

TEST_F(TlsNetwork, ServerOfAnotherCaRefusedUnlessVerificationIsOff) {
    // The client certificate stays good, but the trusted CA is the other one, so the broker's
    // server certificate fails verification.
    Pem wrongCa{otherPem_.ca, good_.cert, good_.key};
    EXPECT_EQ(connect(wrongCa), CLOUD_TLS_CONNECT);
    EXPECT_TRUE(syslog_.waitFor("mbedtls_ssl_handshake returned -0x2700"));
    EXPECT_TRUE(syslog_.waitFor("Unable to verify the server's certificate. Either it is invalid,"));
    // Every message logged during the failed connect must carry the ident "korvo".
    for (const auto &m : syslog_.messages()) EXPECT_EQ(m.ident, "korvo");

    // Clearing the log makes the next waitFor see only messages from the second connect.
    syslog_.clear();
    EXPECT_EQ(connect(wrongCa, "localhost", broker_port, 5000, false), CLOUD_SUCCESS);
    EXPECT_TRUE(syslog_.waitFor("verification is off"));
    // With verification off, the connect succeeds, yet the verification flags stay non-zero.
    EXPECT_NE(net_.data.flags, 0u) << "the verification result stays as mbedTLS found it";
    tls_disconnect(&net_);
    tls_destroy(&net_);
}

// The broker requires a client certificate from its own CA, so one signed by the other CA fails
// the handshake.
TEST_F(TlsNetwork, ClientCertificateOfAnotherCaRefused) {
    Pem untrusted{good_.ca, otherPem_.cert, otherPem_.key};
    EXPECT_EQ(connect(untrusted), CLOUD_TLS_CONNECT);
}

TEST_F(TlsNetwork, SetupFailures) {
    // The PEM armor is valid but the body is not base64, so parsing fails inside the certificate.
    // The key case uses bare text with no armor at all.
    const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    struct Case {
        const char *name;
        Pem pem;
        const char *host;
        uint16_t port;
        int expected;
        const char *logged;
    };
    // Port 8999 is expected to have no listener. The .invalid top-level domain never resolves.
    // Each case pairs an error code with a log fragment.
    const Case cases[] = {
        {"root CA", {junk, good_.cert, good_.key}, "localhost", broker_port, CLOUD_ROOT_CA_PARSE,
         "while parsing root cert"},
        {"device certificate", {good_.ca, junk, good_.key}, "localhost", broker_port, CLOUD_CERT_PARSE,
         "while parsing device cert"},
        {"private key", {good_.ca, good_.cert, "junk"}, "localhost", broker_port, CLOUD_KEY_PARSE,
         "while parsing private key"},
        {"closed port", good_, "localhost", 8999, CLOUD_TCP_CONNECT, "mbedtls_net_connect returned"},
        {"unknown host", good_, "no-such-host.invalid", broker_port, CLOUD_UNKNOWN_HOST,
         "mbedtls_net_connect returned -0x52"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_.clear();
        EXPECT_EQ(connect(c.pem, c.host, c.port), c.expected);
        EXPECT_TRUE(syslog_.waitFor(c.logged));
    }
    // Nothing is left behind: a connect with good parameters still works.
    EXPECT_EQ(connect(good_), CLOUD_SUCCESS);
}

// The second connect has no new tls_network_init. It is expected to succeed after two destroys and
// a disconnect.
TEST_F(TlsNetwork, DestroyTwiceThenReconnect) {
    ASSERT_EQ(connect(good_), CLOUD_SUCCESS);
    EXPECT_EQ(net_.disconnect(&net_), CLOUD_SUCCESS);
    EXPECT_EQ(net_.destroy(&net_), CLOUD_SUCCESS);
    EXPECT_EQ(net_.destroy(&net_), CLOUD_SUCCESS);
    EXPECT_EQ(net_.disconnect(&net_), CLOUD_SUCCESS);
    ASSERT_EQ(net_.connect(&net_, nullptr), CLOUD_SUCCESS);
    ASSERT_EQ(send(build(mqtt_serialize_pingreq)), CLOUD_SUCCESS);
    // mosquitto closes a link whose first packet is not CONNECT: the read fails.
    uint8_t rx[2];
    size_t n = 0;
    platform_timer t;
    platform_timer_countdown_ms(&t, 5000);
    // The broker has closed the link, so the read reports CLOUD_TLS_READ instead of
    // CLOUD_NOTHING_RECEIVED.
    EXPECT_EQ(net_.read(&net_, rx, sizeof rx, &t, &n), CLOUD_TLS_READ);
}

TEST_F(TlsNetwork, AlpnOnlyOn443AndSniFromTheHost) {
    std::string record = cloudtest::scratch("handshakes.jsonl");
    // Both peers append their handshakes to the same record file, so the order of the two connects
    // sets the line order.
    pid_t p443 = cloudtest::start_tls_peer(broker_.tls(), 443, "idle", record);
    pid_t p8443 = cloudtest::start_tls_peer(broker_.tls(), 8443, "idle", record);
    // Keeps only completed lines that contain an "alpn" key; a last line without a newline is not
    // counted yet.
    auto handshakes = [&] {
        std::vector<std::string> lines;
        std::string text = harness::readFile(record), line;
        for (char ch : text) {
            if (ch != '\n') {
                line += ch;
            } else {
                if (line.find("\"alpn\"") != std::string::npos) lines.push_back(line);
                line.clear();
            }
        }
        return lines;
    };
    ASSERT_EQ(connect(good_, "localhost", 443), CLOUD_SUCCESS);
    ASSERT_TRUE(harness::waitUntil([&] { return handshakes().size() == 1; }));
    // On port 443 the client offers the ALPN name shown, and SNI carries the host passed to
    // connect.
    EXPECT_EQ(handshakes()[0], R"({"alpn": "x-amzn-mqtt-ca", "sni": "localhost"})");
    // The first link is torn down before connect re-initializes net_ for 8443.
    tls_disconnect(&net_);
    tls_destroy(&net_);
    ASSERT_EQ(connect(good_, "localhost", 8443), CLOUD_SUCCESS);
    ASSERT_TRUE(harness::waitUntil([&] { return handshakes().size() == 2; }));
    // On any port other than 443, no ALPN is offered but SNI is still sent.
    EXPECT_EQ(handshakes()[1], R"({"alpn": null, "sni": "localhost"})");
    harness::stopProcess(p443);
    harness::stopProcess(p8443);
}

TEST_F(TlsNetwork, SilentServerTimesOutTheHandshake) {
    // The silent peer accepts TCP but never answers the handshake.
    pid_t peer = cloudtest::start_tls_peer(broker_.tls(), 8444, "silent", cloudtest::scratch("silent.jsonl"));
    auto start = std::chrono::steady_clock::now();
    // handshake_ms of 500 must end the handshake at roughly 500 ms, long before the 5 s used
    // elsewhere.
    EXPECT_EQ(connect(good_, "localhost", 8444, 500), CLOUD_TLS_CONNECT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 5s);
    harness::stopProcess(peer);
}

TEST_F(TlsNetwork, WriteToAPeerThatStopsReadingTimesOut) {
    pid_t peer = cloudtest::start_tls_peer(broker_.tls(), 8445, "no-read", cloudtest::scratch("noread.jsonl"));
    ASSERT_EQ(connect(good_, "localhost", 8445), CLOUD_SUCCESS);
    // 64 MiB is far more than the socket buffers hold once the peer stops reading, so the write
    // has to block.
    std::vector<uint8_t> big(64 << 20, 0x42);
    platform_timer t;
    platform_timer_countdown_ms(&t, 500);
    size_t n = 0;
    auto start = std::chrono::steady_clock::now();
    // The 500 ms deadline ends the write with a timeout, and n counts the bytes that did go out.
    EXPECT_EQ(net_.write(&net_, big.data(), big.size(), &t, &n), CLOUD_TLS_WRITE_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(n, big.size());
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 3s);
    // Close-notify into the full send buffer is bounded as well.
    start = std::chrono::steady_clock::now();
    // The close-notify goes into a full send buffer, yet the disconnect must still return within 3
    // s.
    EXPECT_EQ(net_.disconnect(&net_), CLOUD_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    harness::stopProcess(peer);
}

}  // namespace
