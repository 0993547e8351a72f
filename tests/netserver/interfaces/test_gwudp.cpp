// The gateway bridge's UDP side over real loopback UDP, against the test
// packet forwarder: acknowledgements, uplink events as the network server
// would see them, PULL_RESP downlinks and TX_ACK errors, and malformed input.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "evloop.h"
#include "gwbridge.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "gwudp.h"
#include "module.h"
#include "motedb.h"
#include "nsrecords.h"
#include "pktfwd_peer.h"
#include "tarnd.h"

using pktfwd::Bytes;

namespace {

// EUIs are written into datagrams and requests least significant byte first by euiBytes; the text
// forms used by the bridge and MQTT topics keep the written hex order.
constexpr uint64_t kEuiA = 0x0102030405060708ull;  // UDP gateway
constexpr uint64_t kEuiB = 0x1112131415161718ull;  // second UDP gateway
// Matches the "proto":"local" entry of kConfig, so it is the only EUI whose stat may post a time
// reference.
constexpr uint64_t kEuiL = 0xa0a1a2a3a4a5a6a7ull;  // the gateway itself
constexpr uint64_t kEuiM = 0xb0b1b2b3b4b5b6b7ull;  // MQTT gateway
constexpr uint64_t kEuiUnknown = 0xdeadbeefdeadbeefull;

// Splits eui least significant byte first: kEuiA 0x0102030405060708 gives out[0] = 0x08 up to
// out[7] = 0x01.
void euiBytes(uint64_t eui, uint8_t out[8]) {
    for (int i = 0; i < 8; i++) out[i] = uint8_t(eui >> (8 * i));
}

// What the network server would receive.
std::vector<nsRxPacket> rxEvents;
// Each vector is filled by one listener or backend hook below and cleared by SetUp, except
// backendTopics, which only the MQTT test clears.
std::vector<nsTxAckErr> txAckEvents;
std::vector<nsTimeRef> timeRefEvents;
std::vector<std::string> backendDownlinks;  // EUI texts
std::vector<std::string> backendTopics;

// Each listener copies the event data by value, so tests inspect what was posted after dispatch
// has returned.
void onRx(mdEvent *ev) { rxEvents.push_back(*static_cast<nsRxPacket *>(ev->Data)); }
void onTxAck(mdEvent *ev) { txAckEvents.push_back(*static_cast<nsTxAckErr *>(ev->Data)); }
void onTimeRef(mdEvent *ev) { timeRefEvents.push_back(*static_cast<nsTimeRef *>(ev->Data)); }
// Records the EUI text of each gateway that the bridge hands to the backend downlink hook instead
// of sending over UDP.
void onBackendDownlink(gwGateway *gw, const nsGwDownlink *) { backendDownlinks.emplace_back(gw->euiStr); }
void onBackendMessage(const mosquitto_message *msg) { backendTopics.emplace_back(msg->topic); }

// A tick that re-arms itself keeps every pass of the loop short.
evloopTimeout tick;
// Fires once from SetUpTestSuite to arm the timeout, and re-registers itself every time it fires
// after that.
void onTick(void *) { evloopTimeoutRegister(&tick, 0, 2000); }

// One loop pass. Peers get it as their idle callback because the bridge and the test peer share
// this thread, so nothing is received or answered unless a wait drives the loop.
void pumpLoop() { evloopOnce(); }

const char *kConfig = R"({"gwbridge":{
    "udp_bind_ip":"127.0.0.1","udp_port":"1700","broker_ip":"127.0.0.1","broker_port":"1883",
    "mqtt_topic":{},"mqtt_auth":{"enable":0,"tls_cert":"/nonexistent/client.crt"},
    "gwlist":[{"eui":"a0a1a2a3a4a5a6a7","proto":"local"},
              {"eui":"2122232425262728","proto":"udp","latitude":1.5,"longitude":2.5,"altitude":3}]}})";

// The second gwlist entry. It exists from gwBridgeInit on and is never removed by TearDown.
constexpr uint64_t kEuiC = 0x2122232425262728ull;  // configured UDP gateway

// Rows of the session store's external-gateway table, "eui|seen|lat|lon|alt".
std::vector<std::string> egwRows() {
    // Returns an empty list when the database cannot be opened. Each row joins the five columns
    // with '|', and a NULL column becomes empty text, e.g.
    // "2122232425262728|00000000|1.500000|2.500000|3".
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open("/var/etc/.mote_db", &db) == SQLITE_OK)
        sqlite3_exec(
            db, "SELECT gw_eui, last_seen, latitude, longitude, altitude FROM stat_egw ORDER BY gw_eui;",
            [](void *arg, int n, char **v, char **) {
                std::string r;
                for (int i = 0; i < n; i++) r += std::string(i ? "|" : "") + (v[i] ? v[i] : "");
                static_cast<std::vector<std::string> *>(arg)->push_back(r);
                return 0;
            },
            &rows, nullptr);
    // Runs even when open failed, because sqlite3_open can hand back a handle that still needs
    // closing.
    sqlite3_close(db);
    return rows;
}

// The bridge, event system and database are built once per suite. Each test gets fresh gateways A,
// B and M and empty recorders, and leaves the loop drained.
class GwUdp : public ::testing::Test {
protected:
    // Initialization order matters here. The event loop and the event system come first, then the
    // listeners are attached before anything can post. The tick is armed next. The database comes
    // before the bridge, which writes stat_egw rows into it.
    static void SetUpTestSuite() {
        evloopInit();
        mdInit();
        mdEventTableRegister(1, 5);
        mdEventTableRegister(4, 2);
        mdListen(MD_GW_RXPK, onRx);
        mdListen(MD_GW_TXACK_ERR, onTxAck);
        mdListen(MD_GW_TIMEREF, onTimeRef);
        evloopTimeoutInit(&tick, "test-tick", onTick, nullptr);
        onTick(nullptr);
        dbSqliteInit("/var/etc/gwudp-test-backup");
        json_object *doc = json_tokener_parse(kConfig);
        // The configuration is installed only while gwBridgeInit reads it. It is cleared again
        // before json_object_put releases the parsed document.
        tarndConfigSet(doc);
        gwBridgeInit(1);
        tarndConfigSet(nullptr);
        json_object_put(doc);
        // Zero-initialized, so every backend hook the test does not set stays null.
        gwBridgeBackendOps ops{};
        ops.downlink = onBackendDownlink;
        ops.message = onBackendMessage;
        gwBridgeBackendSet(&ops);
    }
    // Shuts down in the reverse order of SetUpTestSuite, closing the database last.
    static void TearDownTestSuite() {
        gwBridgeDeinit();
        gwManagerClear();
        dbClose();
    }

    // Per test, every recorder except backendTopics is emptied and the token table is cleared, so
    // indexes like rxEvents[0] and txAckEvents[0] refer to this test's events only.
    void SetUp() override {
        rxEvents.clear();
        txAckEvents.clear();
        timeRefEvents.clear();
        backendDownlinks.clear();
        gwBridgeTokenClear();
        // A starts with an unknown kind so that the first test can see a UDP datagram turn it into
        // a UDP gateway. B is UDP from the start, and M is an MQTT gateway.
        addGateway(kEuiA, GW_KIND_UNKNOWN);
        addGateway(kEuiB, GW_KIND_UDP);
        addGateway(kEuiM, GW_KIND_MQTT);
    }
    // Only the three gateways made by SetUp are removed. kEuiL and kEuiC come from the
    // configuration and stay for the whole suite.
    void TearDown() override {
        for (uint64_t e : {kEuiA, kEuiB, kEuiM}) {
            uint8_t b[8];
            euiBytes(e, b);
            gwBridgeRemoveGateway(b);
        }
        // Drain whatever is left so no event leaks into the next test.
        for (int i = 0; i < 5; i++) pumpLoop();
    }

    // Returns whatever gwBridgeCreateGateway returns for a request holding only the EUI and the
    // kind; every other field stays zero.
    static gwGateway *addGateway(uint64_t eui, uint32_t kind) {
        gwGatewayCreateReq req{};
        euiBytes(eui, req.eui);
        req.kind = kind;
        return gwBridgeCreateGateway(&req);
    }
    static gwGateway *gateway(uint64_t eui) {
        uint8_t b[8];
        euiBytes(eui, b);
        return gwBridgeGetGateway(b);
    }

    // txAck becomes the error the peer reports in its TX_ACK after a PULL_RESP. The token test
    // passes std::nullopt and sends its TX_ACKs itself.
    static std::unique_ptr<pktfwd::Peer> peer(uint64_t eui, std::optional<std::string> txAck = "NONE") {
        pktfwd::Options o;
        o.eui = eui;
        o.txAckError = std::move(txAck);
        auto p = std::make_unique<pktfwd::Peer>(o);
        p->setIdle(pumpLoop);
        return p;
    }

    // A data downlink (unconfirmed data down) to devAddr through the gateway.
    static nsGwDownlink downlink(uint64_t eui, uint32_t devAddr, uint8_t mtype = 3) {
        nsGwDownlink dl{};
        dl.freq = 869525000;
        dl.txMode = NS_TX_TIMESTAMP;
        dl.tmst = 3000000000u;
        dl.power = 27;
        dl.modulation = 0x10;
        dl.bandwidth = 3;
        // One bit per spreading factor, 1 << (SF - 6): SF9 gives 0x08, which the PULL_RESP test
        // expects back as "SF9BW125". Bandwidth 3 and coderate 1 become "BW125" and "4/5".
        dl.datarate = 1u << (9 - 6);
        dl.coderate = 1;
        dl.ipol = 1;
        dl.preamble = 8;
        dl.size = 14;
        dl.payload[0] = uint8_t(mtype << 5);
        for (int i = 0; i < 4; i++) dl.payload[1 + i] = uint8_t(devAddr >> (8 * i));
        for (int i = 5; i < dl.size; i++) dl.payload[i] = uint8_t(i);
        euiBytes(eui, dl.gwEui);
        return dl;
    }
    // An ASSERT in a void helper only returns from the helper, so a failed post marks the test
    // failed while the test body keeps running.
    static void post(const nsGwDownlink &dl) { ASSERT_EQ(mdPost(MD_NS_GW_DOWNLINK, &dl), 0); }
};

// The PULL_DATA comes before the PUSH_DATA. Both pushes carry no rxpk, so the empty rxEvents shows
// that only acknowledgements came back.
TEST_F(GwUdp, PushAndPullAreAcknowledgedWithTheirToken) {
    auto p = peer(kEuiA);
    EXPECT_TRUE(p->pull());
    EXPECT_TRUE(p->push("{}"));
    // Exactly 12 bytes: acknowledged and nothing else.
    EXPECT_TRUE(p->push(""));
    p->quiet(10);
    EXPECT_TRUE(rxEvents.empty());
    EXPECT_TRUE(p->errors().empty()) << p->errorText();
    // A was created with GW_KIND_UNKNOWN in SetUp, so this kind can only come from the datagrams
    // above.
    EXPECT_EQ(gateway(kEuiA)->kind, uint32_t(GW_KIND_UDP)) << "first UDP datagram fixes the kind";
    EXPECT_NE(gateway(kEuiA)->lastSeen, 0);
}

// rebindDown moves the peer's down socket to a new port. The second PULL_DATA then arrives from
// that port, and a PULL_RESP is only seen if the bridge switched its downlink address to it.
TEST_F(GwUdp, PullDataFromNewPortMovesTheDownlinkAddress) {
    auto p = peer(kEuiA);
    ASSERT_TRUE(p->pull());
    p->rebindDown();
    ASSERT_TRUE(p->pull());
    // PUSH_ACK goes where the last datagram came from (the up socket) ...
    ASSERT_TRUE(p->push("{}"));
    // ... while PULL_RESP still follows the last PULL_DATA.
    post(downlink(kEuiA, 0x26011234));
    auto t = p->waitPullResp();
    ASSERT_TRUE(t);
    EXPECT_TRUE(p->errors().empty()) << p->errorText();
}

// Table-driven: each case changes one rxpk member and checks how it is mapped. Datarate is 1 <<
// (SF - 6), so SF7 gives 0x02, SF10 gives 0x10 and SF12 gives 0x40, while SF13 has no bit and
// gives 0. Bandwidth 125, 250 and 500 map to 3, 2 and 1.
TEST_F(GwUdp, RxpkMembersArriveAsRxPacketEvents) {
    struct Case {
        const char *name;
        std::function<void(pktfwd::Rxpk &)> set;
        std::function<void(const nsRxPacket &)> check;
    } cases[] = {
        {"SF7BW125, counter above 2^31",
         [](pktfwd::Rxpk &r) { r.tmst = 3000000001u; },
         [](const nsRxPacket &e) {
             EXPECT_EQ(e.tmst, 3000000001u);
             EXPECT_EQ(e.datarate, 0x02u);
             EXPECT_EQ(e.bandwidth, 3);
             EXPECT_EQ(e.modulation, 0x10);
         }},
        {"counter at 2^32-1", [](pktfwd::Rxpk &r) { r.tmst = 0xffffffffu; },
         [](const nsRxPacket &e) { EXPECT_EQ(e.tmst, 0xffffffffu); }},
        {"SF12BW500", [](pktfwd::Rxpk &r) { r.datr = "SF12BW500"; },
         [](const nsRxPacket &e) {
             EXPECT_EQ(e.datarate, 0x40u);
             EXPECT_EQ(e.bandwidth, 1);
         }},
        {"SF10BW250", [](pktfwd::Rxpk &r) { r.datr = "SF10BW250"; },
         [](const nsRxPacket &e) {
             EXPECT_EQ(e.datarate, 0x10u);
             EXPECT_EQ(e.bandwidth, 2);
         }},
        {"SF13 unknown", [](pktfwd::Rxpk &r) { r.datr = "SF13BW125"; },
         [](const nsRxPacket &e) {
             EXPECT_EQ(e.datarate, 0u);
             EXPECT_EQ(e.bandwidth, 3);
         }},
        {"FSK", [](pktfwd::Rxpk &r) { r.modu = "FSK"; r.datr = "50000"; r.codr = ""; },
         [](const nsRxPacket &e) {
             EXPECT_EQ(e.modulation, 0x20);
             EXPECT_EQ(e.datarate, 50000u);
             EXPECT_EQ(e.coderate, 0);
             EXPECT_EQ(e.snr, 0.0f) << "lsnr belongs to LoRa";
         }},
        {"codr 4/6", [](pktfwd::Rxpk &r) { r.codr = "4/6"; }, [](const nsRxPacket &e) { EXPECT_EQ(e.coderate, 2); }},
        {"codr 2/3", [](pktfwd::Rxpk &r) { r.codr = "2/3"; }, [](const nsRxPacket &e) { EXPECT_EQ(e.coderate, 2); }},
        {"codr 4/7", [](pktfwd::Rxpk &r) { r.codr = "4/7"; }, [](const nsRxPacket &e) { EXPECT_EQ(e.coderate, 3); }},
        {"codr 1/2", [](pktfwd::Rxpk &r) { r.codr = "1/2"; }, [](const nsRxPacket &e) { EXPECT_EQ(e.coderate, 4); }},
        {"codr bad", [](pktfwd::Rxpk &r) { r.codr = "4/9"; }, [](const nsRxPacket &e) { EXPECT_EQ(e.coderate, 0); }},
        {"CRC good", [](pktfwd::Rxpk &r) { r.stat = 1; }, [](const nsRxPacket &e) { EXPECT_EQ(e.crcStatus, 0x10); }},
        {"no CRC", [](pktfwd::Rxpk &r) { r.stat = 0; }, [](const nsRxPacket &e) { EXPECT_EQ(e.crcStatus, 0x01); }},
        {"CRC bad", [](pktfwd::Rxpk &r) { r.stat = -1; }, [](const nsRxPacket &e) { EXPECT_EQ(e.crcStatus, 0x11); }},
        {"CRC other", [](pktfwd::Rxpk &r) { r.stat = 2; }, [](const nsRxPacket &e) { EXPECT_EQ(e.crcStatus, 0); }},
        {"radio metadata",
         [](pktfwd::Rxpk &r) {
             r.freq = 868.3;
             r.chan = 5;
             r.rfch = 1;
             r.rssi = -117;
             r.lsnr = -12.5;
             r.time = "2026-12-12T13:40:00.123456Z";
             r.tmms = 1449000000123ull;
             r.ftime = 999999999u;
         },
         [](const nsRxPacket &e) {
             // The frequency arrives in MHz and is stored in Hz: 868.3 becomes 868300000.
             EXPECT_EQ(e.freq, 868300000u);
             EXPECT_EQ(e.ifChain, 5);
             EXPECT_EQ(e.rfChain, 1);
             EXPECT_FLOAT_EQ(e.rssi, -117.0f);
             EXPECT_FLOAT_EQ(e.snr, -12.5f);
             EXPECT_STREQ(e.time, "2026-12-12T13:40:00.123456Z");
             EXPECT_EQ(e.gpsTimeMs, 1449000000123ull);
             EXPECT_EQ(e.ftime, 999999999u);
         }},
        {"size member disagrees with data", [](pktfwd::Rxpk &r) { r.size = 200; },
         [](const nsRxPacket &e) { EXPECT_EQ(e.size, 13) << "the decoded data decides"; }},
    };
    // One peer serves every case. The recorded events are cleared per case, so rxEvents[0] is
    // always this case's uplink.
    auto p = peer(kEuiA);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        rxEvents.clear();
        pktfwd::Rxpk r;
        // A 13-byte frame shared by every case, which is why the size-mismatch case expects 13
        // rather than its claimed 200.
        r.phy = {0x40, 0x34, 0x12, 0x01, 0x26, 0x80, 0x01, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd};
        c.set(r);
        // Waits for the PUSH_ACK that carries the token of this push before the events are
        // checked.
        ASSERT_TRUE(p->waitPushAck(p->pushRxpk({r})));
        p->quiet(10);
        ASSERT_EQ(rxEvents.size(), 1u);
        const nsRxPacket &e = rxEvents[0];
        EXPECT_EQ(e.size, r.phy.size());
        EXPECT_EQ(Bytes(e.payload, e.payload + e.size), r.phy);
        uint8_t eui[8];
        euiBytes(kEuiA, eui);
        EXPECT_EQ(memcmp(e.gwEui, eui, 8), 0);
        EXPECT_EQ(e.fcnt, 0u);
        c.check(e);
    }
    EXPECT_TRUE(p->errors().empty()) << p->errorText();
}

// The first and the last elements are valid, and the three in between each have one defect: no
// size member, data that is not valid base64, or 257 bytes.
TEST_F(GwUdp, UnusableRxpkElementsAreSkippedAndTheRestPosted) {
    auto p = peer(kEuiA);
    pktfwd::Rxpk good, noSize, badB64, tooLong, good2;
    good.phy = {0x40, 1, 2, 3, 4};
    good.tmst = 1;
    noSize.phy = {0x40, 9};
    noSize.omitSize = true;
    badB64.phy = {0x40};
    badB64.rawData = "QA!=";
    tooLong.phy = Bytes(257, 0x55);
    good2.phy = {0x80, 5, 6, 7, 8};
    good2.tmst = 2;
    // The two valid elements are posted in datagram order, so the tmst values 1 and 2 identify
    // them.
    ASSERT_TRUE(p->waitPushAck(p->pushRxpk({good, noSize, badB64, tooLong, good2})));
    p->quiet(10);
    ASSERT_EQ(rxEvents.size(), 2u);
    EXPECT_EQ(rxEvents[0].tmst, 1u);
    EXPECT_EQ(rxEvents[1].tmst, 2u);
    EXPECT_EQ(Bytes(rxEvents[1].payload, rxEvents[1].payload + rxEvents[1].size), good2.phy);
    // 256 bytes is the most a packet holds.
    pktfwd::Rxpk full;
    full.phy = Bytes(256, 0x66);
    rxEvents.clear();
    ASSERT_TRUE(p->waitPushAck(p->pushRxpk({full})));
    p->quiet(10);
    ASSERT_EQ(rxEvents.size(), 1u);
    EXPECT_EQ(rxEvents[0].size, 256);
}

// Values no radio reports (NaN, infinities, far out of range) and text that
// is not UTF-8 would end up in application documents as invalid JSON: the
// element is skipped, the rest of the datagram still counts.
TEST_F(GwUdp, NonFiniteOrInvalidTextRxpkMembersAreRefused) {
    // from is looked up in the serialized good element and replaced by to. An empty from sends the
    // element unchanged, and posted says whether that element should still produce an event.
    struct Case {
        const char *name;
        std::string from, to;  // replaced in the good element's JSON text
        bool posted;
    } cases[] = {
        {"plain", "", "", true},
        {"rssi NaN", "\"rssi\":-42", "\"rssi\":NaN", false},
        {"rssi 1e39", "\"rssi\":-42", "\"rssi\":1e39", false},
        {"rssi -Infinity", "\"rssi\":-42", "\"rssi\":-Infinity", false},
        {"lsnr Infinity", "\"lsnr\":9.5", "\"lsnr\":Infinity", false},
        {"lsnr -1e300", "\"lsnr\":9.5", "\"lsnr\":-1e300", false},
        {"time not UTF-8", "\"time\":\"T\"", "\"time\":\"\x80\xF2\x01\"", false},
        {"time overlong", "\"time\":\"T\"", "\"time\":\"\xC0\xAF\"", false},
        {"time UTF-8", "\"time\":\"T\"", "\"time\":\"2026-01-01T00:00:00Z \xC3\xA9\"", true},
        {"time cut inside a character",
         "\"time\":\"T\"", "\"time\":\"" + std::string(30, 'x') + "\xE2\x82\xAC\"", true},
    };
    auto p = peer(kEuiA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rxEvents.clear();
        pktfwd::Rxpk r;
        r.phy = {0x40, 1, 2, 3, 4};
        r.time = "T";
        std::string text = r.toJson();
        if (!c.from.empty()) {
            size_t at = text.find(c.from);
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, c.from.size(), c.to);
        }
        // Always valid and always second, so payload[1] == 9 on the last event shows the rest of
        // the datagram was still handled.
        pktfwd::Rxpk other;
        other.phy = {0x40, 9, 9, 9, 9};
        ASSERT_TRUE(p->push("{\"rxpk\":[" + text + "," + other.toJson() + "]}"));
        p->quiet(10);
        ASSERT_EQ(rxEvents.size(), c.posted ? 2u : 1u);
        EXPECT_EQ(rxEvents.back().payload[1], 9);
        if (c.posted) {
            const nsRxPacket &e = rxEvents[0];
            EXPECT_TRUE(std::isfinite(e.rssi) && std::isfinite(e.snr));
            std::string t = e.time;
            // Only the cut-character case has a 0xE2 lead byte in its replacement, so this check
            // runs for that case alone.
            if (c.to.find('\xE2') != std::string::npos) {
                EXPECT_EQ(t, std::string(30, 'x'));
            }
        }
    }
}

// One test, run in stages, for stat handling. It checks the position and counters stored on the
// gateway, the posKnown flag, the stat_egw row of a non-local gateway, the refusal of impossible
// positions, and the time reference that only the local gateway posts when gps and utc are both
// present.
TEST_F(GwUdp, StatUpdatesTheGatewayAndTheLocalGatewayPostsItsTimeReference) {
    auto p = peer(kEuiA);
    pktfwd::Stat s;
    s.lati = 46.24;
    s.lon = 6.05;
    s.alti = 445;
    s.rxnb = 10;
    s.rxok = 9;
    s.dwnb = 4;
    s.txnb = 3;
    s.gps = 1400000000;
    s.utc = 1700000000;
    ASSERT_TRUE(p->waitPushAck(p->pushStat(s)));
    gwGateway *gw = gateway(kEuiA);
    EXPECT_DOUBLE_EQ(gw->latitude, 46.24);
    EXPECT_DOUBLE_EQ(gw->longitude, 6.05);
    EXPECT_EQ(gw->altitude, 445);
    EXPECT_EQ(gw->posKnown, 1);
    EXPECT_EQ(gw->rxnb, 10u);
    EXPECT_EQ(gw->rxok, 9u);
    EXPECT_EQ(gw->dwnb, 4u);
    EXPECT_EQ(gw->txnb, 3u);
    p->quiet(10);
    EXPECT_TRUE(timeRefEvents.empty()) << "only the gateway itself gives the time reference";

    // Without position keys the flag drops and the coordinates stay.
    pktfwd::Stat bare;
    ASSERT_TRUE(p->waitPushAck(p->pushStat(bare)));
    EXPECT_EQ(gw->posKnown, 0);
    EXPECT_DOUBLE_EQ(gw->latitude, 46.24);

    // Gateways other than the local one keep their row in the session store.
    ASSERT_EQ(egwRows(), std::vector<std::string>{"2122232425262728|00000000|1.500000|2.500000|3"});
    auto c = peer(kEuiC);
    ASSERT_TRUE(c->waitPushAck(c->pushStat(s)));
    auto rows = egwRows();
    ASSERT_EQ(rows.size(), 1u);
    char seen[16];
    // last_seen is stored as eight lowercase hex digits of the gateway's lastSeen.
    snprintf(seen, sizeof seen, "%08x", unsigned(gateway(kEuiC)->lastSeen));
    EXPECT_EQ(rows[0], std::string("2122232425262728|") + seen + "|46.240000|6.050000|445");

    // A position no one can be at is refused; the last good one stays.
    ASSERT_TRUE(p->push(R"({"stat":{"time":"x","lati":NaN,"long":1e39,"alti":99999}})"));
    EXPECT_DOUBLE_EQ(gw->latitude, 46.24);
    EXPECT_EQ(gw->altitude, 445);

    // A stat without "gps" and "utc" (most forwarders) gives no reference.
    auto local = peer(kEuiL);
    pktfwd::Stat plain;
    ASSERT_TRUE(local->waitPushAck(local->pushStat(plain)));
    // With gps set and utc still missing, the stat still posts no time reference. Only the full
    // stat s, which has both, posts one.
    plain.gps = 1400000000;  // one of the two alone neither
    ASSERT_TRUE(local->waitPushAck(local->pushStat(plain)));
    local->quiet(10);
    EXPECT_TRUE(timeRefEvents.empty());
    ASSERT_TRUE(local->waitPushAck(local->pushStat(s)));
    local->quiet(10);
    ASSERT_EQ(timeRefEvents.size(), 1u);
    EXPECT_EQ(timeRefEvents[0].gpsSec, 1400000000u);
    EXPECT_EQ(timeRefEvents[0].utcSec, 1700000000u);
}

// The downlink address comes from the single pull at the start. Each case checks the exact order
// of the txpk members and its own mapped values.
TEST_F(GwUdp, DownlinkLeavesAsPullRespWithMembersInOrder) {
    auto p = peer(kEuiA);
    ASSERT_TRUE(p->pull());
    struct Case {
        const char *name;
        std::function<void(nsGwDownlink &)> set;
        std::vector<std::string> keys;
        std::function<void(const pktfwd::Txpk &)> check;
    } cases[] = {
        {"LoRa at a counter above 2^31", [](nsGwDownlink &) {},
         {"imme", "tmst", "freq", "rfch", "powe", "modu", "datr", "codr", "ipol", "size", "data"},
         [](const pktfwd::Txpk &t) {
             EXPECT_FALSE(t.imme);
             EXPECT_EQ(*t.tmst, 3000000000u);
             // The frequency is checked in the raw JSON text, because the required six decimals
             // would be lost once the value is parsed back into a number.
             EXPECT_NE(t.json.find("\"freq\":869.525000,"), std::string::npos) << t.json;
             EXPECT_EQ(t.powe, 27);
             EXPECT_EQ(t.rfch, 0);
             EXPECT_EQ(t.modu, "LORA");
             EXPECT_EQ(t.datr, "SF9BW125");
             EXPECT_EQ(t.codr, "4/5");
             EXPECT_TRUE(t.ipol);
         }},
        {"GPS time", [](nsGwDownlink &d) {
             d.txMode = NS_TX_GPS;
             d.gpsTimeMs = 1449000123456ull;
             d.datarate = 1u << (12 - 6);
             d.bandwidth = 1;
         },
         {"imme", "tmms", "freq", "rfch", "powe", "modu", "datr", "codr", "ipol", "size", "data"},
         [](const pktfwd::Txpk &t) {
             EXPECT_EQ(*t.tmms, 1449000123456ull);
             EXPECT_EQ(t.datr, "SF12BW500");
         }},
        {"immediate", [](nsGwDownlink &d) { d.txMode = NS_TX_IMMEDIATE; d.coderate = 4; },
         {"imme", "tmst", "freq", "rfch", "powe", "modu", "datr", "codr", "ipol", "size", "data"},
         [](const pktfwd::Txpk &t) {
             EXPECT_TRUE(t.imme);
             EXPECT_EQ(t.codr, "4/8");
         }},
        {"FSK", [](nsGwDownlink &d) {
             d.modulation = 0x20;
             d.datarate = 50000;
             d.fdev = 25;
         },
         {"imme", "tmst", "freq", "rfch", "powe", "modu", "datr", "fdev", "ipol", "size", "data"},
         [](const pktfwd::Txpk &t) {
             EXPECT_EQ(t.modu, "FSK");
             EXPECT_EQ(t.datr, "50000");
             EXPECT_EQ(*t.fdev, 25000);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        nsGwDownlink dl = downlink(kEuiA, 0x26011234);
        c.set(dl);
        post(dl);
        auto t = p->waitPullResp();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->keys, c.keys) << t->json;
        EXPECT_EQ(t->data, Bytes(dl.payload, dl.payload + dl.size));
        EXPECT_EQ(t->size, dl.size);
        c.check(*t);
    }
    EXPECT_TRUE(p->errors().empty()) << p->errorText();
}

// After each change a quiet period of 30 has to pass with no datagram, so every case checks that
// nothing at all was sent, not even part of a PULL_RESP.
TEST_F(GwUdp, DownlinksThatCannotBeSentCompletelyAreDropped) {
    auto p = peer(kEuiA);
    ASSERT_TRUE(p->pull());
    struct Case {
        const char *name;
        std::function<void(nsGwDownlink &)> set;
    } cases[] = {
        {"unknown spreading factor", [](nsGwDownlink &d) { d.datarate = 0x80; }},
        {"unknown bandwidth", [](nsGwDownlink &d) { d.bandwidth = 0; }},
        {"unknown coding rate", [](nsGwDownlink &d) { d.coderate = 7; }},
        {"shorter than 12 bytes", [](nsGwDownlink &d) { d.size = 11; }},
        {"longer than the payload field", [](nsGwDownlink &d) { d.size = 300; }},
        {"LoRaWAN major 1", [](nsGwDownlink &d) { d.payload[0] |= 1; }},
        {"uplink message type", [](nsGwDownlink &d) { d.payload[0] = 2 << 5; }},
        {"unknown gateway", [](nsGwDownlink &d) { euiBytes(kEuiUnknown, d.gwEui); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        nsGwDownlink dl = downlink(kEuiA, 0x26011234);
        c.set(dl);
        post(dl);
        EXPECT_TRUE(p->quiet(30));
    }
    // A gateway that has not sent PULL_DATA yet has no downlink address.
    auto fresh = peer(kEuiB);
    post(downlink(kEuiB, 0x26011234));
    EXPECT_TRUE(fresh->quiet(30));
}

// A new peer per case answers its PULL_RESP with that case's error text. Only the four listed
// errors produce an event; "NONE", empty text and unknown text produce none.
TEST_F(GwUdp, TxAckErrorsReachTheNetworkServerWithTheirDevAddr) {
    struct Case {
        std::optional<std::string> answer;
        int code;  // -1: no event
    } cases[] = {
        {"TX_POWER", 5}, {"TOO_LATE", 0}, {"GPS_UNLOCKED", 6}, {"COLLISION_BEACON", 3},
        {"NONE", -1},    {"", -1},        {"SOMETHING", -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer.value_or("none"));
        txAckEvents.clear();
        auto p = peer(kEuiA, c.answer);
        ASSERT_TRUE(p->pull());
        post(downlink(kEuiA, 0x26000001));
        ASSERT_TRUE(p->waitPullResp());
        p->quiet(30);
        if (c.code < 0) {
            EXPECT_TRUE(txAckEvents.empty());
            continue;
        }
        ASSERT_EQ(txAckEvents.size(), 1u);
        EXPECT_EQ(txAckEvents[0].code, c.code);
        EXPECT_EQ(txAckEvents[0].devAddr, 0x26000001u);
    }
}

// The two downlinks get different tokens. The TX_ACKs are sent in reverse order, so devAddr can
// only come from a token lookup, not from the order of sending. TOO_EARLY maps to code 1 and
// TX_FREQ to code 4.
TEST_F(GwUdp, TxAckTokensTellDevicesApart) {
    auto p = peer(kEuiA, std::nullopt);
    ASSERT_TRUE(p->pull());
    post(downlink(kEuiA, 0x26000001));
    auto t1 = p->waitPullResp();
    post(downlink(kEuiA, 0x26000002));
    auto t2 = p->waitPullResp();
    ASSERT_TRUE(t1 && t2);
    if (t1->token() == t2->token()) GTEST_SKIP() << "random tokens collided";
    p->txAck(t2->tok1, t2->tok2, "TOO_EARLY");
    p->txAck(t1->tok1, t1->tok2, "TX_FREQ");
    p->quiet(30);
    ASSERT_EQ(txAckEvents.size(), 2u);
    EXPECT_EQ(txAckEvents[0].devAddr, 0x26000002u);
    EXPECT_EQ(txAckEvents[0].code, 1);
    EXPECT_EQ(txAckEvents[1].devAddr, 0x26000001u);
    EXPECT_EQ(txAckEvents[1].code, 4);

    // A join-accept's bytes after the MHDR are encrypted, not a DevAddr.
    txAckEvents.clear();
    // mtype 1 marks a join-accept. downlink() still writes 0x26000003 into bytes 1..4, so a token
    // entry with that address would mean the encrypted bytes had been read as a DevAddr.
    post(downlink(kEuiA, 0x26000003, 1));
    auto j = p->waitPullResp();
    ASSERT_TRUE(j);
    uint32_t addr;
    EXPECT_FALSE(gwBridgeTokenFind(j->token(), &addr) && addr == 0x26000003u);
}

// Fills the table with GW_TOKEN_TABLE_MAX + 10 devices, each keyed by a token equal to its
// address. The count stops at the maximum, and the earliest entries, such as token 5, are gone.
TEST_F(GwUdp, TokenTableIsBounded) {
    for (uint32_t a = 1; a <= GW_TOKEN_TABLE_MAX + 10; a++) gwBridgeTokenSet(a, uint16_t(a));
    EXPECT_EQ(gwBridgeStateGet()->tokCount, GW_TOKEN_TABLE_MAX);
    uint32_t addr = 0;
    EXPECT_FALSE(gwBridgeTokenFind(5, &addr)) << "oldest entries made room";
    ASSERT_TRUE(gwBridgeTokenFind(uint16_t(GW_TOKEN_TABLE_MAX + 10), &addr));
    EXPECT_EQ(addr, GW_TOKEN_TABLE_MAX + 10);
    // A device that gets a new downlink keeps one entry with the new token.
    gwBridgeTokenSet(GW_TOKEN_TABLE_MAX + 10, 7);
    EXPECT_EQ(gwBridgeStateGet()->tokCount, GW_TOKEN_TABLE_MAX);
    ASSERT_TRUE(gwBridgeTokenFind(7, &addr));
    EXPECT_EQ(addr, GW_TOKEN_TABLE_MAX + 10);
}

// Every datagram goes through the peer's up socket. Each case needs a quiet period with no reply,
// and at the end no uplink or TX_ACK event may have been posted.
TEST_F(GwUdp, MalformedDatagramsGetNoAnswer) {
    auto p = peer(kEuiA);
    auto withJson = [](Bytes b, const std::string &j) {
        b.insert(b.end(), j.begin(), j.end());
        return b;
    };
    // A 12-byte header: version in byte 0, token 1/2, command in byte 3, then the gateway EUI. The
    // cases below change single bytes of it.
    Bytes pushHdr = pktfwd::Peer::header(pktfwd::PUSH_DATA, 1, 2, true, kEuiA);
    Bytes pullHdr = pktfwd::Peer::header(pktfwd::PULL_DATA, 1, 2, true, kEuiA);
    struct Case {
        const char *name;
        Bytes dgram;
    } cases[] = {
        {"empty", {}},
        {"one byte", {2}},
        {"PULL_DATA cut to 11 bytes", Bytes(pullHdr.begin(), pullHdr.end() - 1)},
        {"version 0", [&] { Bytes b = pullHdr; b[0] = 0; return b; }()},
        {"version 3", [&] { Bytes b = pullHdr; b[0] = 3; return b; }()},
        {"PUSH_ACK sent to us", [&] { Bytes b = pullHdr; b[3] = 1; return b; }()},
        {"command 9", [&] { Bytes b = pullHdr; b[3] = 9; return b; }()},
        {"unknown gateway", pktfwd::Peer::header(pktfwd::PULL_DATA, 1, 2, true, kEuiUnknown)},
        {"bad JSON", withJson(pushHdr, "{\"rxpk\":[")},
        {"JSON not an object", withJson(pushHdr, "[1,2]")},
        {"trailing garbage after the JSON", withJson(pushHdr, "{}}")},
        {"TX_ACK", withJson(pktfwd::Peer::header(pktfwd::TX_ACK, 1, 2, true, kEuiA), "{\"txpk_ack\":{}}")},
        {"TX_ACK with bad JSON", withJson(pktfwd::Peer::header(pktfwd::TX_ACK, 1, 2, true, kEuiA), "{")},
        {"datagram larger than the buffer", withJson(pushHdr, std::string(6000, ' '))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        p->sendUp(c.dgram);
        EXPECT_TRUE(p->quiet(30));
    }
    EXPECT_TRUE(rxEvents.empty());
    EXPECT_TRUE(txAckEvents.empty());
    // Still serving afterwards.
    EXPECT_TRUE(p->pull());
}

// A burst larger than one receive batch and one acknowledgement batch, sent
// without waiting: every datagram is answered with its own token, in order,
// PULL_ACKs among the PUSH_ACKs where their PULL_DATA was.
TEST_F(GwUdp, BurstIsAcknowledgedDatagramByDatagramInOrder) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int rcvbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1700);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kBurst = 300;
    std::vector<Bytes> want;
    for (int i = 0; i < kBurst; i++) {
        // Indexes 5, 42, 79 and so on are PULL_DATA. Of the rest, odd indexes carry "{}" and even
        // ones carry only the header.
        bool pull = i % 37 == 5;
        // The token is the index itself, high byte first: index 257 sends tokens 1 and 1.
        uint8_t t1 = uint8_t(i >> 8), t2 = uint8_t(i);
        Bytes d = pktfwd::Peer::header(pull ? pktfwd::PULL_DATA : pktfwd::PUSH_DATA, t1, t2, true, kEuiA);
        if (!pull && i % 2) d.insert(d.end(), {'{', '}'});
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), ssize_t(d.size()));
        // The expected reply is version 2, the same token, then 4 for PULL_ACK or 1 for PUSH_ACK.
        want.push_back({2, t1, t2, uint8_t(pull ? 4 : 1)});
    }
    std::vector<Bytes> got;
    // Each pass runs the loop once and then drains every ready reply without blocking. The pass
    // limit ends the test if a reply never comes.
    for (int pass = 0; pass < 20000 && got.size() < want.size(); pass++) {
        pumpLoop();
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            uint8_t buf[64];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0) break;
            got.emplace_back(buf, buf + n);
        }
    }
    close(fd);
    EXPECT_EQ(got, want);
}

// A PUSH_ACK depends on no stored state: it leaves while the dispatch guard
// holds every event back (the session store gathering a commit), and the
// uplink follows once the guard lets go.
TEST_F(GwUdp, AcknowledgementDoesNotWaitForHeldEvents) {
    // Static so the captureless lambda can read it, because only a captureless lambda converts to
    // a plain function for the guard.
    static bool hold;
    hold = true;
    mdDispatchGuardSet([] { return hold ? 1 : 0; });
    // Clears the guard on every way out of the test, failed ASSERTs included, so later tests are
    // not blocked.
    struct Release {
        ~Release() { mdDispatchGuardSet(nullptr); }
    } release;
    auto p = peer(kEuiA);
    pktfwd::Rxpk r;
    r.phy = {0x40, 1, 2, 3, 4};
    // Uses a longer wait of 1000, since the acknowledgement has to leave while every event is
    // still being held.
    ASSERT_TRUE(p->waitPushAck(p->pushRxpk({r}), 1000));
    p->quiet(10);
    EXPECT_TRUE(rxEvents.empty());
    hold = false;
    // After the guard lets go, the held uplink is delivered within a few loop passes.
    mdDispatchResume();
    for (int i = 0; i < 5 && rxEvents.empty(); i++) pumpLoop();
    ASSERT_EQ(rxEvents.size(), 1u);
    EXPECT_EQ(Bytes(rxEvents[0].payload, rxEvents[0].payload + rxEvents[0].size), r.phy);
}

// Sets up a class-2 multicast group with devAddr 0x27000007. A and B have pulled, so each receives
// the same payload with its own token. The MQTT gateway gets it through the backend hook. The
// local gateway has not pulled, so nothing is sent to it.
TEST_F(GwUdp, MulticastGoesToEveryGatewayEachWithItsOwnToken) {
    nsRecordsInit();
    nsMcastGroup grp{};
    grp.id = 7;
    snprintf(grp.name, sizeof grp.name, "group7");
    grp.devAddr = 0x27000007;
    grp.mcClass = 2;
    ASSERT_TRUE(nsAddMulticastGroup(&grp));

    auto a = peer(kEuiA), b = peer(kEuiB);
    ASSERT_TRUE(a->pull());
    ASSERT_TRUE(b->pull());
    // The gateway EUI stays zero here, and the group's address is written into bytes 1..4.
    nsGwDownlink dl = downlink(0, 0x27000007);
    dl.txMode = NS_TX_IMMEDIATE;
    post(dl);
    auto ta = a->waitPullResp(), tb = b->waitPullResp();
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(ta->data, tb->data);
    EXPECT_EQ(backendDownlinks, std::vector<std::string>{"b0b1b2b3b4b5b6b7"});
    // The gateway itself has not pulled: nothing leaves for it, nothing breaks.
    EXPECT_TRUE(a->errors().empty() && b->errors().empty()) << a->errorText() << b->errorText();
    // The group is removed so it does not carry into later tests.
    nsMcastGroupRemove(7);
}

// Without "ca_cert" or "ca_path" the client speaks plain MQTT (the client
// certificate named in the configuration does not exist), and in
// network-server mode it subscribes to every gateway's topics.
TEST_F(GwUdp, MqttClientConnectsPlainAndSubscribesToGatewayTopics) {
    harness::Mosquitto broker(1883);
    ASSERT_TRUE(broker.start());
    // Each call runs one loop pass and then reads the connection flag, so the empty loop below
    // keeps pumping until the client connects or 3000 passes are used up.
    auto connected = [] {
        pumpLoop();
        return gwBridgeStateGet()->mqtt.connected != 0;
    };
    for (int i = 0; i < 3000 && !connected(); i++) {
    }
    ASSERT_TRUE(gwBridgeStateGet()->mqtt.connected) << "no connection within the reconnect period";
    // Publishes through the mosquitto_pub command line tool, so the messages come from a separate
    // client of the broker.
    auto publish = [](const char *topic) {
        auto r = harness::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", topic, "-m", "{}"});
        EXPECT_EQ(r.exitCode(), 0) << r.err;
    };
    // The subscriptions are in place once a message comes through.
    for (int n = 0; n < 40 && backendTopics.empty(); n++) {
        publish("gateway/0102030405060708/rx");
        for (int i = 0; i < 50; i++) pumpLoop();
    }
    ASSERT_FALSE(backendTopics.empty()) << "nothing arrived on the rx topic";
    backendTopics.clear();
    for (const char *t : {"gateway/0102030405060708/rx", "gateway/0102030405060708/stats",
                          "gateway/0102030405060708/ack", "gateway/0102030405060708/tx"})
        publish(t);
    auto seen = [](const char *t) { return std::count(backendTopics.begin(), backendTopics.end(), t); };
    // Waits for the ack topic to arrive, then gives 50 more passes so the other messages that were
    // published can arrive too.
    for (int i = 0; i < 500 && !seen("gateway/0102030405060708/ack"); i++) pumpLoop();
    for (int i = 0; i < 50; i++) pumpLoop();
    // A late copy of the probe may add an rx; the downlink topic is not ours.
    EXPECT_GE(seen("gateway/0102030405060708/rx"), 1);
    EXPECT_EQ(seen("gateway/0102030405060708/stats"), 1);
    EXPECT_EQ(seen("gateway/0102030405060708/ack"), 1);
    // tx is not among the subscribed topics, so the message published on it never reaches the
    // backend hook.
    EXPECT_EQ(seen("gateway/0102030405060708/tx"), 0);
}

}  // namespace
