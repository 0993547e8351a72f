// What gateways and applications send from outside, through the real
// interfaces of tarnwick -f -S: datagrams of the packet forwarder peer (UDP)
// and downlink requests (MQTT). Bad numbers and text never reach documents,
// bad requests are dropped, replays are refused, dropped requests cost no
// memory, and a forwarder's plain stat leaves GPS time alone.
#include "lwdevice.h"
#include "pktfwd_peer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "e2eapp.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <mosquitto.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lwtest::Bytes;
using namespace e2e::demo;
using e2e::App;
using e2e::eui;
using e2e::Json;
using e2e::key;

constexpr uint32_t kGpsEpochOffset = 315964782;  // Unix seconds at GPS 0, leap seconds counted

// Well-formed UTF-8 JSON that a strict parser takes whole.
bool validJsonDocument(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || i + size_t(more) >= text.size() + (more == 0 ? 1 : 0))
            return false;
        for (int k = 1; k <= more; k++)
            if ((static_cast<unsigned char>(text[i + size_t(k)]) & 0xC0) != 0x80)
                return false;
        i += size_t(more) + 1;
    }
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *o = json_tokener_parse_ex(tok, text.c_str(), int(text.size()));
    bool ok = o && json_tokener_get_error(tok) == json_tokener_success &&
              json_tokener_get_parse_end(tok) == text.size();
    json_object_put(o);
    json_tokener_free(tok);
    return ok;
}

long rssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

class OutsideInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Requests are not thrown away by the broker while the server is busy.
        broker_.extraConfig = "max_queued_messages 0\n";
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        // The demonstration configuration; its gateway is the local one,
        // whose stat gives the time reference.
        std::string doc = harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json"));
        size_t at = doc.find("\"proto\": \"udp\"");
        ASSERT_NE(at, std::string::npos);
        doc.replace(at, 14, "\"proto\": \"local\"");
        harness::writeFile(config_, doc);
        // Under ASan freed memory waits in a quarantine: without it the
        // memory figures count what the server holds, as in release.
        std::string asan = harness::tarnwickEnv()[0] + ":quarantine_size_mb=0";
        ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-C", config_}, {asan}), 0);
        ASSERT_TRUE(daemon_.waitLog("ENTER evloopRun")) << daemon_.log();
        app_ = std::make_unique<App>();
        ASSERT_TRUE(gw_.pull());
        abp_.devAddr = kAbpDevAddr;
        abp_.nwkSKey = key(kAbpNwkSKey);
        abp_.appSKey = key(kAbpAppSKey);
    }

    static pktfwd::Rxpk rxpk(const Bytes &phy)
    {
        static uint32_t tmst = 1000000;
        pktfwd::Rxpk p;
        p.phy = phy;
        p.tmst = tmst += 5000000;
        p.time = "2026-12-12T10:00:00.000123Z";
        return p;
    }
    // An ABP uplink; its document, "" when none came.
    std::string abpUplink(uint32_t fcnt, std::chrono::milliseconds wait = 5s)
    {
        EXPECT_TRUE(gw_.waitPushAck(gw_.pushRxpk({rxpk(abp_.uplink(false, fcnt, {}, uint8_t(3), {1}))})));
        return app_->take(abpTopic_ + "/rx", wait);
    }
    void request(const std::string &doc) { app_->publish(abpTopic_ + "/tx", doc); }
    // Waits until the server has read every request published so far: a
    // last one, to the other device, shows in the log after all of them.
    void settle()
    {
        const size_t from = logSize();
        app_->publish(std::string("application/demo/device/") + kOtaaEui + "/tx",
                      R"({"fPort":99,"data":"AA=="})");
        ASSERT_TRUE(harness::waitUntil(
            [&] { return logFrom(from).find(" fPort: 99 - confirm") != std::string::npos; }, 60s, 100ms));
    }
    size_t logSize() const
    {
        struct stat st {};
        return stat(daemon_.logFile().c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    }
    std::string logFrom(size_t offset) const
    {
        std::ifstream in(daemon_.logFile(), std::ios::binary);
        in.seekg(std::streamoff(offset));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t count(const std::string &needle) const
    {
        std::string log = daemon_.log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos; at++)
            n++;
        return n;
    }

    const std::string config_ = std::string(getenv("SUITE_SCRATCH")) + "/outside-tarnwick.json";
    const std::string abpTopic_ = std::string("application/demo/device/") + kAbpEui;
    harness::Mosquitto broker_;
    harness::Tarnwick daemon_;
    std::unique_ptr<App> app_;
    pktfwd::Peer gw_;
    lwtest::Device abp_;
};

// Gateway numbers and text: the element is skipped with a log line, the
// documents that do go out are valid UTF-8 JSON.
TEST_F(OutsideInput, GatewayValuesThatBreakDocumentsAreRefused)
{
    struct Case {
        const char *name;
        std::string from, to;
        bool delivered;
    } cases[] = {
        {"rssi NaN", "\"rssi\":-42", "\"rssi\":NaN", false},
        {"rssi 1e39", "\"rssi\":-42", "\"rssi\":1e39", false},
        {"lsnr Infinity", "\"lsnr\":9.5", "\"lsnr\":Infinity", false},
        {"time bytes 80 F2 01", "\"time\":\"2026-12-12T10:00:00.000123Z\"", "\"time\":\"\x80\xF2\x01\"", false},
        {"time in UTF-8", "\"time\":\"2026-12-12T10:00:00.000123Z\"", "\"time\":\"2026-12-12 \xC3\xA9t\xC3\xA9\"", true},
        {"plain", "", "", true},
    };
    uint32_t fcnt = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = rxpk(abp_.uplink(false, ++fcnt, {}, uint8_t(3), {1})).toJson();
        if (!c.from.empty()) {
            size_t at = text.find(c.from);
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, c.from.size(), c.to);
        }
        ASSERT_TRUE(gw_.push("{\"rxpk\":[" + text + "]}"));
        std::string doc = app_->take(abpTopic_ + "/rx", c.delivered ? 5s : 1s);
        if (!c.delivered) {
            EXPECT_EQ(doc, "");
            continue;
        }
        ASSERT_NE(doc, "");
        EXPECT_TRUE(validJsonDocument(doc)) << doc;
        EXPECT_EQ(Json(doc).num("fCnt"), fcnt);
        gw_.collectPullResp(700);  // the frame's answer window ends before the next one
    }
    EXPECT_TRUE(daemon_.waitLog("refused")) << daemon_.log();
    EXPECT_TRUE(daemon_.waitLog("is not UTF-8, packet skipped")) << daemon_.log();
    // The frames refused at the bridge were never taken: their counters stay
    // usable, and the device goes on.
    EXPECT_NE(abpUplink(++fcnt), "");
}

// fPort is checked as the whole number, "confirmed" only as a JSON boolean:
// the bad requests are dropped, so the next uplink gets the good one only.
TEST_F(OutsideInput, BadDownlinkRequestsAreDroppedWholeNumbersAndBooleansOnly)
{
    for (const char *doc : {R"({"fPort":257,"data":"AQ=="})", R"({"fPort":-255,"data":"AQ=="})",
                            R"({"fPort":0,"data":"AQ=="})", R"({"fPort":224,"data":"AQ=="})",
                            R"({"fPort":1.5,"data":"AQ=="})", R"({"confirmed":"false","fPort":6,"data":"AQ=="})",
                            R"({"confirmed":1,"fPort":6,"data":"AQ=="})"})
        request(doc);
    request(R"({"confirmed":false,"fPort":5,"data":"3q0="})");
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(count("drop request"), 7u) << daemon_.log();

    ASSERT_NE(abpUplink(1), "");
    auto down = gw_.waitPullResp(3000);
    ASSERT_TRUE(down) << gw_.errorText();
    auto f = lwtest::parseData(down->data);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mtype, 3);  // unconfirmed
    EXPECT_EQ(f->fport, std::optional<uint8_t>(5));
    EXPECT_EQ(abp_.decryptDown(*f, f->fcnt), (Bytes{0xDE, 0xAD}));
    // Nothing else was queued.
    ASSERT_NE(abpUplink(2), "");
    EXPECT_FALSE(gw_.waitPullResp(1500));
}

// Requests dropped because the queue is full arm no expiry: memory stays
// flat however many come.
TEST_F(OutsideInput, DroppedRequestsWithExpiryCostNoMemory)
{
    for (int i = 0; i < 128; i++)  // the device's queue is full (it never sends)
        request(R"({"fPort":5,"data":"AQ=="})");
    auto flood = [&](int n) {
        for (int i = 0; i < n; i++)
            request(R"({"fPort":5,"data":"AQ==","expires_at":3600})");
        ASSERT_NO_FATAL_FAILURE(settle());
    };
    flood(5000);  // warm-up: buffers and logs reach their size
    long before = rssKb(daemon_.pid());
    flood(40000);
    long after = rssKb(daemon_.pid());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 1024) << before << " kB -> " << after << " kB";
    EXPECT_GE(count("Queue is FULL"), 45000u);
}

// Replays from outside: the first frame after a join (FCnt 0) once only,
// and a recorded join request never again, however late.
TEST_F(OutsideInput, ReplaysAfterJoinAreRefused)
{
    lwtest::Device dev;
    dev.devEui = eui(kOtaaEui);
    dev.joinEui = eui("70b3d57ed00000ff");
    dev.appKey = key(kAppKey);
    const Bytes joinReq = dev.joinRequest(0x4242);
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({rxpk(joinReq)})));
    auto accept = gw_.waitPullResp(5000);
    ASSERT_TRUE(accept) << daemon_.log();
    ASSERT_TRUE(dev.acceptJoin(accept->data, 0x4242)->micOk);
    const std::string topic = std::string("application/demo/device/") + kOtaaEui;
    ASSERT_NE(app_->take(topic + "/join"), "");

    const Bytes first = dev.uplink(false, 0, {}, uint8_t(2), {0x01, 0x67, 0x00, 0xFF});
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({rxpk(first)})));
        gw_.collectPullResp(900);  // past gathering and answering
    }
    EXPECT_NE(app_->take(topic + "/rx"), "");
    EXPECT_EQ(app_->take(topic + "/rx", 500ms), "") << "FCnt 0 accepted twice";

    // The recorded join request again: refused, the session stays.
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({rxpk(joinReq)})));
    EXPECT_FALSE(gw_.waitPullResp(1500));
    EXPECT_EQ(app_->take(topic + "/join", 200ms), "");
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({rxpk(dev.uplink(false, 1, {}, uint8_t(2), {0x01, 0x67, 0x00, 0xFF}))})));
    EXPECT_EQ(Json(app_->take(topic + "/rx")).num("fCnt"), 1);
}

// Most forwarders' stat carries neither "gps" nor "utc": GPS time stays GPS
// time, and DeviceTimeAns says so.
TEST_F(OutsideInput, DeviceTimeAnsCarriesGpsSecondsAfterPlainStats)
{
    pktfwd::Stat plain;
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushStat(plain)));
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushStat(plain)));
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({rxpk(abp_.uplink(false, 1, {0x0D}, uint8_t(3), {1}))})));
    auto down = gw_.waitPullResp(3000);
    ASSERT_TRUE(down) << gw_.errorText() << daemon_.log();
    auto f = lwtest::parseData(down->data);
    ASSERT_TRUE(f);
    ASSERT_GE(f->fopts.size(), 6u);
    ASSERT_EQ(f->fopts[0], 0x0D);
    const uint32_t gps = lwtest::get32(&f->fopts[1]);
    const int64_t expected = int64_t(time(nullptr)) - kGpsEpochOffset;
    EXPECT_NEAR(double(gps), double(expected), 5.0);
}

}  // namespace
