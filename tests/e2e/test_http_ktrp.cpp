// Application delivery beyond MQTT, end to end with the real tarnwick, a
// broker, nginx and the packet-forwarder peer with devices simulated here:
// documents POSTed through an application's HTTP pool (and a reply turned
// into a downlink), and a KTRP device's fragmented messages both ways.
#include "e2eapp.h"
#include "lwdevice.h"
#include "pktfwd_peer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "peers/ktrp/ktrpframes.h"
#include "peers/nginx/nginx.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::App;
using e2e::Json;
using lwtest::Bytes;

constexpr const char *kWebEui = "70b3d57ed0002001";
constexpr const char *kKtrpEui = "70b3d57ed0002002";
constexpr const char *kNwkSKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr const char *kAppSKey = "00112233445566778899AABBCCDDEEFF";
constexpr uint32_t kWebAddr = 0x02aa0101;
constexpr uint32_t kKtrpAddr = 0x02aa0201;

std::string config(const peers::Nginx &web)
{
    return R"({
  "gwbridge": {
    "udp_bind_ip": "127.0.0.1", "udp_port": 1700,
    "broker_ip": "127.0.0.1", "broker_port": 1883,
    "mqtt_topic": {}, "mqtt_auth": {"enable": 0},
    "gwlist": [{"eui": "0102030405060708", "name": "gw", "proto": "udp"}]
  },
  "tarnd": {
    "enable": 1, "integration_enable": 1,
    "lorawan": {"region": "EU868", "adr_enable": 0, "network_id": 1},
    "broker_ip": "127.0.0.1", "broker_port": 1883, "client_id": "tarnwick-e2e", "qos": 1,
    "mqtt_auth": {"enable": 0},
    "mqtt_topic": {
      "topic_uplink": "application/{{application_name}}/device/{{device_EUI}}/rx",
      "topic_downlink": "application/{{application_name}}/device/{{device_EUI}}/tx",
      "topic_join": "application/{{application_name}}/device/{{device_EUI}}/join",
      "topic_ack": "application/{{application_name}}/device/{{device_EUI}}/ack",
      "topic_status": "application/{{application_name}}/device/{{device_EUI}}/status"
    },
    "application": [
      {"id": 1, "name": "web", "app_eui": "70b3d57ed00000a1", "data_encode": "base64",
       "http": {"enable": 1, "UplinkUrl": ")" + web.url("/chunked/web") + R"(",
                "AckUrl": ")" + web.url("/now/ack") + R"(", "JoinUrl": "", "StatusUrl": "",
                "http_max_connection": 1,
                "http_headers": ["Authorization: Bearer abc def", "X-Extra: one, two"]},
       "devices": [{"dev_eui": ")" + kWebEui + R"(", "name": "web-dev", "Class": "A",
                    "activation": "ABP", "dev_addr": "02aa0101",
                    "network_session_key": ")" + kNwkSKey + R"(",
                    "app_session_key": ")" + kAppSKey + R"(", "fcntwidth": "32"}]},
      {"id": 2, "name": "kapp", "app_eui": "70b3d57ed00000a2", "data_encode": "base64",
       "http": {"enable": 1, "UplinkUrl": ")" + web.url("/now/kup") + R"("},
       "devices": [{"dev_eui": ")" + kKtrpEui + R"(", "name": "ktrp-dev", "Class": "A",
                    "activation": "ABP", "dev_addr": "02aa0201", "ktrp": 1,
                    "network_session_key": ")" + kNwkSKey + R"(",
                    "app_session_key": ")" + kAppSKey + R"(", "fcntwidth": "32"}]}
    ],
    "mcast_group": []
  }
})";
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(web_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        harness::writeFile("/tmp/e2e-delivery.json", config(web_));
        ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-C", "/tmp/e2e-delivery.json"}), 0);
        ASSERT_TRUE(daemon_.waitLog("ENTER evloopRun")) << daemon_.log();
        app_ = std::make_unique<App>();
        ASSERT_TRUE(gw_.pull()) << gw_.errorText();
        web.devAddr = kWebAddr;
        ktrp.devAddr = kKtrpAddr;
        for (lwtest::Device *d : {&web, &ktrp}) {
            d->nwkSKey = e2e::key(kNwkSKey);
            d->appSKey = e2e::key(kAppSKey);
        }
    }
    void TearDown() override
    {
        app_.reset();
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
        EXPECT_TRUE(gw_.errors().empty()) << gw_.errorText();
    }
    // Sends the device's uplink; the next counter each time.
    void up(lwtest::Device &d, std::optional<uint8_t> fport, const Bytes &payload, bool ack = false,
            bool confirmed = false)
    {
        pktfwd::Rxpk p;
        p.phy = d.uplink(confirmed, ++d.fcntUp, {}, fport, payload, ack ? 0x20 : 0);
        p.tmst = tmst_ += 10000000;
        ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({p})));
    }
    // The downlink in RX1 of the last uplink, decrypted; nullopt when none.
    struct Down {
        lwtest::DataFrame frame;
        Bytes payload;
    };
    std::optional<Down> down(lwtest::Device &d, int timeoutMs = 3000)
    {
        auto resp = gw_.waitPullResp(timeoutMs);
        if (!resp)
            return std::nullopt;
        EXPECT_EQ(resp->tmst, std::optional<uint32_t>(tmst_ + 1000000));
        auto f = lwtest::parseData(resp->data);
        if (!f)
            return std::nullopt;
        EXPECT_TRUE(d.downlinkMicOk(resp->data, f->fcnt));
        return Down{*f, d.decryptDown(*f, f->fcnt)};
    }
    // A confirmed uplink, answered before the next one may follow: the
    // server takes one uplink per device at a time.
    void upConfirmed(lwtest::Device &d, uint8_t fport, const Bytes &payload)
    {
        up(d, fport, payload, false, true);
        auto ack = down(d);
        ASSERT_TRUE(ack && ack->frame.ack()) << gw_.errorText();
    }
    std::string topic(const char *app, const char *eui, const char *kind)
    {
        return std::string("application/") + app + "/device/" + eui + "/" + kind;
    }

    harness::Mosquitto broker_;
    peers::Nginx web_;
    harness::Tarnwick daemon_;
    std::unique_ptr<App> app_;
    pktfwd::Peer gw_;
    lwtest::Device web, ktrp;
    uint32_t tmst_ = 0;
};

TEST_F(Delivery, HttpDocumentsAndReplyDownlink)
{
    // Each uplink document reaches its URL byte-equal to the MQTT text, on
    // the pool's one connection, with the fixed and the application's headers.
    upConfirmed(web, 2, {0x01, 0x02, 0x03});
    std::string first = app_->take(topic("web", kWebEui, "rx"));
    ASSERT_NE(first, "");
    // The reply ends a second later, well after that uplink's window; its
    // downlink waits for the device's next one.
    ASSERT_TRUE(daemon_.waitLog(" fPort: 7 - confirm : false")) << daemon_.log();
    up(web, 2, {0x04});
    std::string second = app_->take(topic("web", kWebEui, "rx"));
    ASSERT_NE(second, "");
    auto d = down(web);
    ASSERT_TRUE(d) << gw_.errorText();
    EXPECT_EQ(d->frame.mtype, 3);
    EXPECT_EQ(*d->frame.fport, 7);
    EXPECT_EQ(d->payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    ASSERT_TRUE(harness::waitUntil([&] { return web_.requests("/chunked/web").size() == 2; }));
    auto got = web_.requests("/chunked/web");
    EXPECT_EQ(got[0].body, first);
    EXPECT_EQ(got[1].body, second);
    for (auto &r : got) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.contentType, "application/json;charset=UTF-8");
        EXPECT_EQ(r.connectionHeader, "keep-alive");
        EXPECT_EQ(r.authorization, "Bearer abc def");
        EXPECT_EQ(r.xExtra, "one, two");
    }
    EXPECT_EQ(got[1].connection, got[0].connection);
    EXPECT_EQ(got[1].requests, got[0].requests + 1);
    // Documents of the other kinds go to their own URLs; empty ones post nothing.
    EXPECT_EQ(web_.requests().size(), 2u);
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

TEST_F(Delivery, KtrpDownlinkFragmentsAdvanceOnAck)
{
    // Three messages: the second and third are queued while the first is in
    // flight and carry the next MAGIC values.
    const std::vector<Bytes> msgs = {pattern(100, 1), pattern(30, 50), pattern(41, 90)};
    for (auto &m : msgs) {
        app_->publish(topic("kapp", kKtrpEui, "tx"),
                      R"({"confirmed":false,"fPort":9,"data":")" + pktfwd::b64(m) + R"("})");
        ASSERT_TRUE(daemon_.waitLog("new ktrp downlink enqueue - size " + std::to_string(m.size())))
            << daemon_.log();
    }
    std::vector<size_t> sizes;
    std::vector<uint8_t> magics;
    ktrptest::Reassembler r;
    std::vector<Bytes> got;
    bool ack = false;
    for (int frame = 0; frame < 6; frame++) {
        // Each fragment rides on the RX1 of the uplink that acknowledges the one before.
        up(ktrp, std::nullopt, {}, ack);
        auto d = down(ktrp);
        ASSERT_TRUE(d) << "fragment " << frame << "\n" << gw_.errorText();
        EXPECT_EQ(d->frame.mtype, 5);
        EXPECT_EQ(d->frame.fport, std::optional<uint8_t>(9));
        std::string why;
        auto f = ktrptest::parseDown(d->payload, &why);
        ASSERT_TRUE(f) << why;
        ASSERT_TRUE(r.take(*f, &why)) << why;
        sizes.push_back(d->payload.size());
        if (f->fser == 1)
            magics.push_back(f->magic);
        if (r.complete())
            got.push_back(r.message());
        ack = true;
    }
    // Header, data and checksum: 40 + 6, 40 + 6, 20 + 6 for the 100 bytes.
    EXPECT_EQ(sizes, (std::vector<size_t>{46, 46, 26, 36, 46, 7}));
    EXPECT_EQ(got, msgs);
    ASSERT_EQ(magics.size(), 3u);
    EXPECT_EQ(magics[1], uint8_t(magics[0] + 1));
    EXPECT_EQ(magics[2], uint8_t(magics[1] + 1));
    // The last ACK ends the queue: nothing more is sent.
    up(ktrp, std::nullopt, {}, true);
    EXPECT_FALSE(down(ktrp, 1500));
}

TEST_F(Delivery, KtrpUplinkReassembly)
{
    using ktrptest::fragment;
    const std::string rx = topic("kapp", kKtrpEui, "rx");
    auto expectDoc = [&](const Bytes &msg, int fport) {
        Json doc(app_->take(rx));
        ASSERT_NE(doc.o, nullptr) << daemon_.log();
        EXPECT_EQ(doc.num("size"), double(msg.size()));
        EXPECT_EQ(doc.str("data"), pktfwd::b64(msg));
        EXPECT_EQ(doc.num("fPort"), fport);
        EXPECT_EQ(doc.str("devEUI"), kKtrpEui);
    };

    // LTYPE 0 in three fragments; a repeat of the second replaces it.
    Bytes a = pattern(10, 1), b = pattern(10, 40), b2 = pattern(10, 80), c = pattern(5, 120);
    upConfirmed(ktrp, 10, fragment(0, 7, 3, 1, a));
    upConfirmed(ktrp, 10, fragment(0, 7, 3, 2, b));
    upConfirmed(ktrp, 10, fragment(0, 7, 3, 2, b2));
    upConfirmed(ktrp, 10, fragment(0, 7, 3, 3, c));
    Bytes whole = a;
    whole.insert(whole.end(), b2.begin(), b2.end());
    whole.insert(whole.end(), c.begin(), c.end());
    expectDoc(whole, 10);
    // The same document went to the application's uplink URL.
    ASSERT_TRUE(harness::waitUntil([&] { return web_.requests("/now/kup").size() == 1; }));

    // LTYPE 1: a skipped FSER is refused, the final fragment ends it, and a
    // repeat of the final fragment publishes nothing.
    Bytes d1 = pattern(8, 3), d2 = pattern(8, 33);
    upConfirmed(ktrp, 11, fragment(1, 8, 1, 1, d1));
    upConfirmed(ktrp, 11, fragment(1, 8, 1, 3, pattern(8, 99)));
    upConfirmed(ktrp, 11, fragment(1, 8, 0, 2, d2));
    Bytes two = d1;
    two.insert(two.end(), d2.begin(), d2.end());
    expectDoc(two, 11);
    upConfirmed(ktrp, 11, fragment(1, 8, 0, 2, d2));

    // Short fragments and ones whose FSIZE runs past the frame change nothing.
    Bytes e1 = pattern(4, 5), e2 = pattern(4, 9);
    upConfirmed(ktrp, 12, fragment(0, 9, 2, 1, e1));
    upConfirmed(ktrp, 12, Bytes{0, 9, 2});
    Bytes over = fragment(0, 9, 2, 2, pattern(10, 1));
    over[4] = 50;
    upConfirmed(ktrp, 12, over);
    upConfirmed(ktrp, 12, fragment(0, 9, 2, 2, e2));
    Bytes three = e1;
    three.insert(three.end(), e2.begin(), e2.end());
    // The next document is this one: the repeated final fragment made none.
    expectDoc(three, 12);
    EXPECT_EQ(app_->take(rx, 500ms), "");
    ASSERT_TRUE(harness::waitUntil([&] { return web_.requests("/now/kup").size() == 3; }));
    auto posted = web_.requests("/now/kup");
    EXPECT_EQ(Json(posted[2].body).str("data"), pktfwd::b64(three));
    EXPECT_NE(daemon_.log().find("KTRP: FSER ERROR"), std::string::npos);
}

} // namespace
