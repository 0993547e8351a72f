// The agent's local service clients against the control-port and forwarder
// fakes (budgets, retries, the control-frame length), and the network-server
// requests against the real tarnwick -S.
#include "nsclient.h"

#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "peers/localsvc/localsvc.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deleter for malloc'd C strings returned by the client; Text owns such a reply and frees it at
// scope end.
struct Freed {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, Freed>;

// Budgets scaled down: the worker's 10 s to 0.3 s, the 120 s of other threads
// to 3 s, the forwarder's 10 s to 0.4 s.
class NsClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from the current settings so that fields not overridden here keep their values.
        nsclient_settings s = *nsclient_get_settings();
        s.worker_budget_ms = 300;
        s.action_budget_ms = 3000;
        s.pktfwd_budget_ms = 400;
        nsclient_configure(&s);
    }
    // A null settings pointer restores the defaults; the tests at 201 and 349 rely on this for
    // real timings.
    void TearDown() override { nsclient_configure(nullptr); }
};

long msSince(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Four attempts 1 s apart means three waits, hence at least 2900 ms. On failure the reply buffer
// is left as an empty string.
TEST_F(NsClient, ClosedPortGivesUpAfterFourAttemptsOneSecondApart) {
    nsclient_configure(nullptr);  // the real 1 s between attempts
    char reply[64];
    auto t0 = Clock::now();
    EXPECT_EQ(lora_ns_request("{}", 2, reply, sizeof reply), 0);
    long ms = msSince(t0);
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 6000);
    EXPECT_STREQ(reply, "");
    t0 = Clock::now();
    // Both calls fail against the closed port; together they take at least 5800 ms, so each pays
    // roughly the full three-second retry cost.
    EXPECT_EQ(network_server_request("{}"), nullptr);
    EXPECT_EQ(lora_network_server_clear_gateway(), 1);
    EXPECT_GE(msSince(t0), 5800);
}

TEST_F(NsClient, RequestArrivesWholeAndTheReplyIsReadUntilClose) {
    std::string big(100000, 'x');
    // The fake answers with one 100000-byte message, which checks that the reply is read until the
    // peer closes rather than in one read.
    peers::CtrlPortFake fake(57000, {"{\"status\":200,\"message\":\"" + big + "\"}"});
    Text reply(network_server_request("{\"id\":\"GetSystemInfo\"}"));
    ASSERT_TRUE(reply);
    // The prefix {"status":200,"message":" is 25 characters and the closing "} is 2, hence
    // big.size() + 27.
    EXPECT_EQ(strlen(reply.get()), big.size() + 27);
    EXPECT_EQ(fake.requests().at(0), "{\"id\":\"GetSystemInfo\"}");

    // A small buffer keeps its terminator.
    char small[16];
    // At most size − 1 = 15 bytes are copied and the return value counts them; byte 16 holds the
    // terminator.
    EXPECT_EQ(lora_ns_request("{}", 2, small, sizeof small), 15);
    EXPECT_EQ(std::string(small), std::string("{\"status\":200,\"message\":\"").substr(0, 15));
}

TEST_F(NsClient, ControlFrameLengthGetsATrailingBlank) {
    peers::CtrlPortFake fake;
    struct Case {
        size_t len;
        size_t arrives;
    } cases[] = {{1225, 1225}, {1226, 1227}, {1227, 1227}};
    for (const Case &c : cases) {
        // The fixed text {"id":"x","pad":" is 17 characters and "} is 2, so padding with len − 19
        // 'a's makes the request exactly len bytes.
        std::string req = "{\"id\":\"x\",\"pad\":\"" + std::string(c.len - 19, 'a') + "\"}";
        ASSERT_EQ(req.size(), c.len);
        char reply[256];
        EXPECT_GT(lora_ns_request(req.c_str(), req.size(), reply, sizeof reply), 0);
        std::string got = fake.requests().back();
        EXPECT_EQ(got.size(), c.arrives) << c.len;
        EXPECT_EQ(got.substr(0, c.len), req);
        if (c.arrives > c.len) {
            EXPECT_EQ(got.back(), ' ');
        }
    }
}

TEST_F(NsClient, StallCostsTheBudgetOfTheCallingThread) {
    peers::CtrlPortFake fake;
    // Two stalled replies: one for this thread's request and one for the worker thread's request
    // below.
    fake.script({{"", true}, {"", true}});
    char reply[64];
    auto t0 = Clock::now();
    EXPECT_EQ(lora_ns_request("{}", 2, reply, sizeof reply), 0);
    long ms = msSince(t0);
    // The main thread has no worker budget, so it waits out action_budget_ms (3000).
    EXPECT_GE(ms, 2950);
    EXPECT_LT(ms, 6000);

    std::thread worker([&] {
        // The budget choice is per thread: after this call, the same request gives up after
        // worker_budget_ms (300) instead.
        nsclient_use_worker_budget();
        auto t1 = Clock::now();
        EXPECT_EQ(lora_ns_request("{}", 2, reply, sizeof reply), 0);
        long wms = msSince(t1);
        EXPECT_GE(wms, 290);
        EXPECT_LT(wms, 2000);
    });
    worker.join();
}

TEST_F(NsClient, ClearRequestsAndLiveFrames) {
    peers::CtrlPortFake fake;
    // The scripted replies are consumed in order, one per call below. The last one closes without
    // sending a byte.
    fake.script({{"{\"status\":200}"},
                 {"{\"status\":200}"},
                 {"{\"status\":200,\"data\":[{\"fcnt\":1},{\"fcnt\":2}]}"},
                 {"{\"status\":200,\"data\":[]}"},
                 {"not json"},
                 {""}});
    EXPECT_EQ(lora_network_server_clear_app_device(), 0);
    EXPECT_EQ(lora_network_server_clear_gateway(), 0);
    Text frames(device_live_frame_request("70b3d57ed0001002"));
    ASSERT_TRUE(frames);
    EXPECT_STREQ(frames.get(), "[{\"fcnt\":1},{\"fcnt\":2}]");
    // An empty data array and a reply that is not JSON both give nullptr.
    EXPECT_EQ(device_live_frame_request("70b3d57ed0001002"), nullptr);
    EXPECT_EQ(device_live_frame_request("70b3d57ed0001002"), nullptr);
    EXPECT_EQ(lora_network_server_clear_gateway(), 1);  // closed without a byte

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 6u);
    // The requests are compared byte for byte, including the blank after the first colon of
    // RemoveGateway.
    EXPECT_EQ(reqs[0], "{\"id\":\"RemoveApplication\",\"params\":{\"applicationID\":-1}}");
    EXPECT_EQ(reqs[1], "{\"id\": \"RemoveGateway\",\"params\":{\"gatewayEUI\":\"all\"}}");
    EXPECT_EQ(reqs[2], "{\"id\":\"DeviceLiveFrame\",\"params\":{\"deviceEUI\":\"70b3d57ed0001002\"}}");
}

TEST_F(NsClient, ForwarderRepliesShortRepliesAndSilence) {
    peers::PktFwdSockFake fwd;
    peers::PktFwdStats st;
    st.marker = 7;
    st.channels = 2;
    std::string record = st.bytes();
    // The fake answers by request name; the stats reply is the raw bytes of a PktFwdStats record
    // with marker and channels set.
    fwd.answer("aws-iot-stats", {record});
    fwd.answer("logread", {"{\"packets\":[{\"rssi\":-40}]}"});

    uint8_t got[LNS_STATS_RECORD_LEN];
    EXPECT_EQ(lns_stats_request(got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), sizeof got), record);

    char reply[256];
    // 26 is the length of the JSON reply, which is copied whole into the 256-byte buffer.
    EXPECT_EQ(pkt_fwd_api_request("logread", 7, reply, sizeof reply), 26);
    EXPECT_STREQ(reply, "{\"packets\":[{\"rssi\":-40}]}");

    // Each reply, whether cut to 591 bytes, extended by the appended "x" up to 593, or empty, is
    // rejected with 1.
    for (size_t len : {size_t(591), size_t(593), size_t(0)}) {
        fwd.answer("aws-iot-stats", {std::string(record + "x").substr(0, len)});
        EXPECT_EQ(lns_stats_request(got), 1) << len;
    }
    EXPECT_EQ(fwd.requests().front(), "aws-iot-stats");

    // A stall costs pktfwd_budget_ms (400), hence the 380 ms lower bound.
    fwd.answer("aws-iot-stats", {"", true});
    auto t0 = Clock::now();
    EXPECT_EQ(lns_stats_request(got), 1);
    long ms = msSince(t0);
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 2000);
}

TEST_F(NsClient, ForwarderAbsentFailsAtOnce) {
    nsclient_settings s = *nsclient_get_settings();
    s.pktfwd_socket = "/tmp/run/nobody.sock";
    // Even with a 5 s budget, a socket path that does not exist fails within 2 s rather than
    // waiting out the budget.
    s.pktfwd_budget_ms = 5000;
    nsclient_configure(&s);
    char reply[16];
    auto t0 = Clock::now();
    EXPECT_EQ(pkt_fwd_api_request("logread", 7, reply, sizeof reply), 0);
    EXPECT_LT(msSince(t0), 2000);
}

// The same requests against the network server itself.
TEST_F(NsClient, RealNetworkServerAnswersTheAgentsRequests) {
    harness::Mosquitto broker;
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(harness::makeDbmVersionTable());
    // The schema is fed to sqlite3 on standard input, with a 30 s limit for the run.
    auto schema = harness::run({"sqlite3", "/etc/dbm/tarnd.db"}, {}, 30s,
                               harness::readFile(harness::sourcePath("scripts/demo/tarnd_schema.sql")));
    ASSERT_EQ(schema.exitCode(), 0) << schema.err;
    harness::writeFile("/tmp/ns.json", harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json")));
    harness::Tarnwick ns;
    ASSERT_GT(ns.start({"-f", "-S", "-V", "-d", "2", "-C", "/tmp/ns.json"}), 0);
    // Requests are sent only after the server logs that its event loop has started.
    ASSERT_TRUE(ns.waitLog("ENTER evloopRun")) << ns.log();

    nsclient_configure(nullptr);
    EXPECT_EQ(lora_network_server_clear_app_device(), 0);
    EXPECT_EQ(lora_network_server_clear_gateway(), 0);
    Text reply(network_server_request("{\"id\":\"GetSystemInfo\"}"));
    ASSERT_TRUE(reply);
    cJSON *doc = cJSON_Parse(reply.get());
    ASSERT_TRUE(doc) << reply.get();
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(doc, "status"))) << reply.get();
    cJSON_Delete(doc);
    // An unknown device has no frames.
    EXPECT_EQ(device_live_frame_request("0102030405060708"), nullptr);

    // A JSON request of the control frame's length is still answered as JSON.
    std::string req = "{\"id\":\"GetSystemInfo\",\"pad\":\"" + std::string(1226 - 31, 'a') + "\"}";
    // The prefix {"id":"GetSystemInfo","pad":" is 29 characters and "} is 2, hence 1226 − 31; 1226
    // is the length that got a trailing blank above.
    ASSERT_EQ(req.size(), 1226u);
    char buf[8192];
    ASSERT_GT(lora_ns_request(req.c_str(), req.size(), buf, sizeof buf), 0);
    doc = cJSON_Parse(buf);
    EXPECT_TRUE(doc) << buf;
    cJSON_Delete(doc);
    // The server must also survive that request.
    EXPECT_TRUE(harness::processAlive(ns.pid())) << ns.log();
}

}  // namespace
