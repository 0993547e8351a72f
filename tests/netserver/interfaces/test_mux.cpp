// The multiplexer (tarnwick -f -M -C) between the packet-forwarder peer and
// its upstreams: fake UDP network servers (two answering, one uplink-only)
// and brokers of MQTT upstreams in JSON V3, protobuf V4 and legacy JSON
// (uplink-only), plus the local broker. What each upstream receives is
// decoded independently.
#include "backendpeer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "pktfwd_peer.h"
#include "udpupstream.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <csignal>
#include <string>

namespace {

using backendpeer::Json;
using pktfwd::Bytes;
using namespace std::chrono_literals;

// Topic prefix for the gateway; its EUI is the one in gwlist, and kEuiMsb holds the same bytes.
const std::string kGw = "gateway/0102030405060708/";
// The gateway EUI as bytes, most significant first, in the order the V3 gatewayID is expected in
// base64.
const Bytes kEuiMsb = {1, 2, 3, 4, 5, 6, 7, 8};

// All four topic templates are built from kGw, so uplink, stats, ack and down topics of each MQTT
// upstream sit under the same gateway prefix.
std::string topics() {
    return R"("mqtt_topic":{"uplink_topic_template":")" + kGw + R"(up","stats_topic_template":")" + kGw +
           R"(stats","ack_topic_template":")" + kGw + R"(ack","downlink_topic_template":")" + kGw + R"(down"})";
}

// udpSrv goes at the head of the srv array and must end with a comma. uplink_only is given as the
// string "0" for V3 and as the number 0 for protobuf; the legacy entry has neither proto nor
// uplink_only and is the uplink-only one. Static metadata site "mx" is expected inside the stats
// of every format.
std::string config(const std::string &udpSrv) {
    return R"({"gwbridge":{"gwlist":[{"eui":"0102030405060708","proto":"local"}]},
 "multiplexer":{"udp_bind_ip":"127.0.0.1","udp_port":1700,
  "metadata":{"static":{"site":"mx"}},
  "srv":[)" + udpSrv + R"(
   {"gw_proto":"mqtt","broker_ip":"127.0.0.1","broker_port":1884,"proto":"json-v3","uplink_only":"0",)" + topics() + R"(},
   {"gw_proto":"mqtt","broker_ip":"127.0.0.1","broker_port":1885,"proto":"protobuf-v4","uplink_only":0,)" + topics() + R"(},
   {"gw_proto":"mqtt","broker_ip":"127.0.0.1","broker_port":1886,)" + topics() + R"(},
   {"gw_proto":"tcp","udp_bind_ip":"127.0.0.1","udp_port_up":1790}]}})";
}

// a (1710/1711) and b (1720/1721) answer, one with uplink_only as a string and one as a number; c,
// without the key, is uplink-only.
const std::string kUdpSrv = R"(
   {"gw_proto":"udp","udp_bind_ip":"127.0.0.1","udp_port_up":1710,"udp_port_down":1711,"uplink_only":"0"},
   {"gw_proto":"udp","udp_bind_ip":"127.0.0.1","udp_port_up":1720,"udp_port_down":1721,"uplink_only":0},
   {"gw_proto":"udp","udp_bind_ip":"127.0.0.1","udp_port_up":1730,"udp_port_down":1731},)";

// The worker: the supervisor's child, or the process itself when it has none.
pid_t workerOf(pid_t parent) {
    // A null handle from opendir skips the loop, and the parent itself is returned.
    DIR *d = opendir("/proc");
    pid_t found = parent;
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string stat = harness::readFile(std::string("/proc/") + e->d_name + "/stat");
        // comm in /proc/<pid>/stat is inside parentheses and may hold spaces or parentheses, so
        // parsing starts after the last ')', where state and then ppid follow.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state;
        // Later matches overwrite earlier ones, so with several children the last one read wins.
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) found = atoi(e->d_name);
    }
    if (d) closedir(d);
    return found;
}

int fdCount(pid_t pid) {
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

class Mux : public ::testing::Test {
protected:
    // The brokers run and the taps subscribe before the daemon starts, so no message published by
    // the daemon is missed.
    void start(const std::string &cfg, std::vector<std::string> extra = {}) {
        for (auto *b : {&local_, &v3_, &pb4_, &legacy_}) ASSERT_TRUE(b->start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        harness::writeFile("/etc/tarnd/mux.json", cfg);
        v3Tap_ = std::make_unique<backendpeer::Tap>(1884, "tap-v3");
        pb4Tap_ = std::make_unique<backendpeer::Tap>(1885, "tap-pb4");
        legacyTap_ = std::make_unique<backendpeer::Tap>(1886, "tap-legacy");
        std::vector<std::string> args = {"-f", "-M", "-V", "-d", "2", "-C", "/etc/tarnd/mux.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_GT(daemon_.start(args), 0);
        // Four clients: three upstreams and the local one.
        ASSERT_TRUE(harness::waitUntil([&] {
            std::string log = daemon_.log();
            size_t n = 0;
            // Counts each occurrence: after a hit the search resumes one character further on.
            for (size_t at = 0; (at = log.find("Mqtt Connect Success", at)) != std::string::npos; at++) n++;
            return n >= 4;
        })) << daemon_.log();
        ASSERT_TRUE(gw_.pull()) << gw_.errorText();
    }
    void TearDown() override {
        // The daemon must still be alive at the end of every test, and must exit with status 0 on
        // SIGTERM.
        EXPECT_TRUE(harness::processAlive(daemon_.pid())) << daemon_.log();
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
    }
    static pktfwd::Options peerOptions() {
        pktfwd::Options o;
        // Used for gw_, whose acks(tok) the UDP test expects to reach 3 for one token.
        o.repeatedAcks = true;
        return o;
    }
    static Bytes pushBytes(uint16_t token, const std::string &json) {
        // Rebuilds the PUSH_DATA the peer sent for a token, so an upstream's copy can be compared
        // byte for byte.
        Bytes b = pktfwd::Peer::header(pktfwd::PUSH_DATA, uint8_t(token >> 8), uint8_t(token), true, 0x0102030405060708ull);
        b.insert(b.end(), json.begin(), json.end());
        return b;
    }
    // Reads what the gateway is sent until a quiet moment.
    void settle() {
        // Stops at the first quiet 300 ms, or after 50 rounds, whichever comes first.
        for (int i = 0; i < 50 && !gw_.quiet(300); i++) {
        }
    }
    static std::vector<udpupstream::Datagram> newSince(udpupstream::Server &s, size_t from) {
        auto all = s.received();
        // from is clamped to the size, so a stale count yields an empty list rather than running
        // past end.
        return std::vector<udpupstream::Datagram>(all.begin() + long(std::min(from, all.size())), all.end());
    }
    // The local broker on 1883 and the three upstream brokers on the ports of the config's MQTT
    // entries.
    harness::Mosquitto local_{1883}, v3_{1884}, pb4_{1885}, legacy_{1886};
    // Created in start(), after their brokers are up.
    std::unique_ptr<backendpeer::Tap> v3Tap_, pb4Tap_, legacyTap_;
    harness::Tarnwick daemon_;
    pktfwd::Peer gw_{peerOptions()};
};

TEST_F(Mux, UdpUpstreamsGetTheDatagramsAndAnswerTheGateway) {
    // Bound to the up and down ports of the three kUdpSrv entries.
    udpupstream::Server a(1710, 1711), b(1720, 1721), c(1730, 1731);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    start(config(kUdpSrv));
    // The first PULL_DATA (in start()): to every down port; the answering
    // upstreams' PULL_ACKs and the multiplexer's own reach the down socket.
    for (auto *s : {&a, &b, &c}) ASSERT_TRUE(s->waitCount(1));
    for (auto *s : {&a, &b, &c}) EXPECT_TRUE(s->received()[0].down);

    std::string json = R"({"rxpk":[{"tmst":1000,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
                       R"("codr":"4/5","rssi":-40,"lsnr":9,"size":3,"data":"AQID"}]})";
    size_t na = a.received().size(), nb = b.received().size(), nc = c.received().size();
    uint16_t tok = gw_.pushData(json);
    // Each server must get one datagram beyond the count taken before the push.
    for (auto *s : {&a, &b, &c}) ASSERT_TRUE(s->waitCount(s == &a ? na + 1 : s == &b ? nb + 1 : nc + 1));
    for (auto [s, n] : {std::pair{&a, na}, std::pair{&b, nb}, std::pair{&c, nc}}) {
        auto got = newSince(*s, n);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].down);
        EXPECT_EQ(got[0].data, pushBytes(tok, json));  // byte for byte
    }
    // Two answering upstreams and the multiplexer itself; the uplink-only one is not read.
    EXPECT_TRUE(gw_.waitPushAck(tok));
    settle();
    EXPECT_EQ(gw_.acks(tok), 3);

    // A 12-byte PUSH_DATA is not relayed; a TX_ACK goes to every down port.
    na = a.received().size();
    gw_.pushData("");
    gw_.txAck(1, 2, "NONE");
    ASSERT_TRUE(a.waitCount(na + 1));
    settle();
    auto got = newSince(a, na);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].down);
    EXPECT_EQ(got[0].data[3], pktfwd::TX_ACK);

    // An unknown gateway goes nowhere.
    pktfwd::Options o;
    o.eui = 0x1111111111111111ull;
    pktfwd::Peer stranger(o);
    EXPECT_FALSE(stranger.pull(300));
    // a still holds only the TX_ACK datagram, so the stranger's PULL_DATA reached no upstream.
    EXPECT_EQ(a.received().size(), na + 1);

    // A PULL_RESP of an upstream reaches the forwarder's down socket.
    ASSERT_TRUE(a.pullResp(7, 9, R"({"txpk":{"imme":true,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA",)"
                                 R"("datr":"SF9BW125","codr":"4/5","ipol":true,"size":3,"data":"AQID"}})"));
    auto t = gw_.waitPullResp(5000);
    ASSERT_TRUE(t) << daemon_.log();
    EXPECT_EQ(t->tok1, 7);
    EXPECT_EQ(t->data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(gw_.errors().empty()) << gw_.errorText();
}

TEST_F(Mux, MqttUpstreamsGetEveryFormatAndSendDownlinks) {
    start(config(""));
    pktfwd::Rxpk p;
    // A PHY payload of six bytes, forwarded unchanged as base64 in phyPayload on V3.
    p.phy = {0x40, 1, 2, 3, 4, 5};
    p.tmst = 123456;
    p.time = "2026-12-12T10:00:00.000123Z";
    uint16_t tok = gw_.pushRxpk({p});
    pktfwd::Stat st;
    st.rxnb = 4;
    // rxnb 4 must reappear as rxPacketsReceived in the legacy stats.
    gw_.pushStat(st);
    // One PUSH_ACK of the multiplexer's own per request.
    EXPECT_TRUE(gw_.waitPushAck(tok));
    settle();
    EXPECT_EQ(gw_.acks(tok), 1);

    Json v3(v3Tap_->take(kGw + "up"));
    EXPECT_EQ(v3.str("rxInfo.gatewayID"), pktfwd::b64(kEuiMsb));
    EXPECT_EQ(v3.str("phyPayload"), pktfwd::b64(p.phy));
    Json pb(backendpeer::pbDecode("UplinkFrame", pb4Tap_->take(kGw + "up")));
    // Protobuf carries the gateway ID as a hex string, V3 as base64 of kEuiMsb.
    EXPECT_EQ(pb.str("rx_info.gateway_id"), "0102030405060708");
    // The context is tmst 123456 (0x0001E240) as four bytes, least significant first.
    EXPECT_EQ(pb.str("rx_info.context"), pktfwd::b64({0x40, 0xe2, 0x01, 0x00}));
    Json legacy(legacyTap_->take(kGw + "up"));
    EXPECT_EQ(legacy.i64("rxInfo.timestamp"), 123456);
    EXPECT_EQ(Json(v3Tap_->take(kGw + "stats")).str("metadata.site"), "mx");
    EXPECT_EQ(Json(backendpeer::pbDecode("GatewayStats", pb4Tap_->take(kGw + "stats"))).str("metadata.site"), "mx");
    Json legacyStats(legacyTap_->take(kGw + "stats"));
    EXPECT_EQ(legacyStats.i64("rxPacketsReceived"), 4);
    EXPECT_EQ(legacyStats.str("metadata.site"), "mx");

    // V3 downlink -> PULL_RESP -> TX_ACK ("NONE") -> acknowledgement with its ID.
    Bytes id(16, 0x5a);
    v3Tap_->publish(kGw + "down",
                    R"({"token":4660,"downlinkID":")" + pktfwd::b64(id) + R"(","txInfo":{"gatewayID":")" +
                        pktfwd::b64(kEuiMsb) +
                        R"(","frequency":869525000,"power":14,"modulation":"LORA","loRaModulationInfo":)"
                        R"({"bandwidth":125,"spreadingFactor":9,"codeRate":"4/5","polarizationInversion":true},)"
                        R"("antenna":0,"timing":"IMMEDIATELY"},"phyPayload":"YAECAwQFBgcICQ=="})");
    auto t = gw_.waitPullResp(5000);
    ASSERT_TRUE(t) << daemon_.log();
    // Token 4660 is 0x1234; tok1 is its low byte, 0x34.
    EXPECT_EQ(t->tok1, 0x34);
    Json ack(v3Tap_->take(kGw + "ack"));
    EXPECT_EQ(ack.str("downlinkID"), pktfwd::b64(id));
    // The uplink-only server gets no acknowledgement; protobuf ones only their own.
    EXPECT_EQ(legacyTap_->take(kGw + "ack", 300ms), "");
    // The protobuf upstream is sent no acknowledgement for a downlink that came from V3.
    EXPECT_EQ(pb4Tap_->count(kGw + "ack"), 0u);

    // Legacy JSON downlinks of the local broker go out as they are.
    backendpeer::Tap localTap(1883, "tap-local");
    ASSERT_TRUE(localTap.ok());
    localTap.publish(kGw + "tx", R"({"token":513,"txInfo":{"mac":"0102030405060708","immediately":true,)"
                                 R"("frequency":869525000,"power":14,"dataRate":{"modulation":"LORA",)"
                                 R"("spreadFactor":12,"bandwidth":125},"codeRate":"4/5","iPol":true,"antenna":0},)"
                                 R"("phyPayload":"YAECAwQ="})");
    auto local = gw_.waitPullResp(5000);
    ASSERT_TRUE(local) << daemon_.log();
    // spreadFactor 12 and bandwidth 125 become the datr string.
    EXPECT_EQ(local->datr, "SF12BW125");
    // Token 513 is 0x0201: low byte 1 in tok1, high byte 2 in tok2.
    EXPECT_EQ(local->tok1, 1);
    EXPECT_EQ(local->tok2, 2);
    EXPECT_TRUE(gw_.errors().empty()) << gw_.errorText();
}

// Each item's "%FREQ%" (6 characters) is replaced: the first item by 868100000 Hz, every later one
// by 869525000 Hz, so the PULL_RESP frequency tells RX1 from RX2.
std::string pbFrame(uint32_t id, int items) {
    std::string item = R"({"phy_payload":"YAECAwQ=","tx_info":{"frequency":%FREQ%,"power":14,)"
                       R"("modulation":{"lora":{"bandwidth":125000,"spreading_factor":9,"code_rate":1}},)"
                       R"("antenna":0,"timing":{"immediately":{}}}})";
    std::string list;
    for (int i = 0; i < items; i++) {
        std::string it = item;
        it.replace(it.find("%FREQ%"), 6, i == 0 ? "868100000" : "869525000");
        list += (i ? "," : "") + it;
    }
    return backendpeer::pbEncode("DownlinkFrame", R"({"downlink_id":)" + std::to_string(id) +
                                                      R"(,"gateway_id":"0102030405060708","items":[)" + list + "]}");
}

TEST_F(Mux, ProtobufDownlinkSetsTryRx2OnlyAfterAnError) {
    start(config(""));
    gw_.setTxAckError(std::nullopt);
    // RX1 and RX2: only RX1 goes out.
    pb4Tap_->publish(kGw + "down", pbFrame(4660, 2));
    // 868100000 Hz from item 0 appears as 868.1 in the PULL_RESP; token 4660 splits into tok1 0x34
    // and tok2 0x12.
    auto rx1 = gw_.waitPullResp(5000);
    ASSERT_TRUE(rx1) << daemon_.log();
    EXPECT_DOUBLE_EQ(rx1->freq, 868.1);
    EXPECT_EQ(rx1->tok1, 0x34);
    EXPECT_EQ(rx1->tok2, 0x12);
    // No second PULL_RESP within 300 ms: RX2 waits for a TX_ACK error.
    EXPECT_FALSE(gw_.waitPullResp(300));
    // "TOO_LATE": RX2 goes out and nothing is published.
    gw_.txAck(rx1->tok1, rx1->tok2, "TOO_LATE");
    auto rx2 = gw_.waitPullResp(5000);
    ASSERT_TRUE(rx2);
    EXPECT_DOUBLE_EQ(rx2->freq, 869.525);
    // "NONE": OK with the downlink ID.
    gw_.txAck(rx2->tok1, rx2->tok2, "NONE");
    std::string ack = pb4Tap_->take(kGw + "ack");
    ASSERT_FALSE(ack.empty());
    // Exactly one acknowledgement, for the RX2 TX_ACK; the "TOO_LATE" one published nothing.
    EXPECT_EQ(pb4Tap_->count(kGw + "ack"), 1u);
    Json a(backendpeer::pbDecode("DownlinkTxAck", ack));
    EXPECT_EQ(a.i64("downlink_id"), 4660);
    EXPECT_EQ(a.i64("items.0.status"), 1);
    // In the raw protobuf, field 2 holds 4660.
    EXPECT_EQ(backendpeer::pbRaw(ack).find("2: 4660") != std::string::npos, true);
    // The V3 server hears of it without an ID.
    EXPECT_FALSE(Json(v3Tap_->take(kGw + "ack")).has("downlinkID"));

    // "NONE" on RX1: acknowledged, no RX2.
    pb4Tap_->publish(kGw + "down", pbFrame(77, 2));
    auto first = gw_.waitPullResp(5000);
    ASSERT_TRUE(first);
    gw_.txAck(first->tok1, first->tok2, "NONE");
    Json b(backendpeer::pbDecode("DownlinkTxAck", pb4Tap_->take(kGw + "ack")));
    EXPECT_EQ(b.i64("downlink_id"), 77);
    // A successful RX1 must not be followed by RX2.
    EXPECT_FALSE(gw_.waitPullResp(300));

    // Silence: the set is dropped after a second.
    pb4Tap_->publish(kGw + "down", pbFrame(99, 2));
    auto lone = gw_.waitPullResp(5000);
    ASSERT_TRUE(lone);
    ASSERT_TRUE(daemon_.waitLog("downlink set token 99 ACK timeout", 5s)) << daemon_.log();
    // The TX_ACK comes after the set was dropped: no RX2 goes out and nothing is acknowledged.
    gw_.txAck(lone->tok1, lone->tok2, "TOO_LATE");
    EXPECT_FALSE(gw_.waitPullResp(300));
    EXPECT_EQ(pb4Tap_->take(kGw + "ack", 300ms), "");

    // A downlink to the uplink-only server is dropped.
    legacyTap_->publish(kGw + "down", R"({"token":1,"txInfo":{"mac":"0102030405060708","immediately":true,)"
                                      R"("frequency":869525000,"power":14,"dataRate":{"modulation":"LORA",)"
                                      R"("spreadFactor":9,"bandwidth":125},"codeRate":"4/5","iPol":true,"antenna":0},)"
                                      R"("phyPayload":"YAECAwQ="})");
    ASSERT_TRUE(daemon_.waitLog("uplink only, drop downlink")) << daemon_.log();
    EXPECT_FALSE(gw_.waitPullResp(300));
    EXPECT_TRUE(gw_.errors().empty()) << gw_.errorText();
}

TEST_F(Mux, WithTheNetworkServerNothingIsPublishedUpstream) {
    udpupstream::Server a(1710, 1711);
    ASSERT_TRUE(a.ok());
    // The extra -S flag runs the daemon with the network server.
    start(config(R"({"gw_proto":"udp","udp_bind_ip":"127.0.0.1","udp_port_up":1710,"udp_port_down":1711},)"), {"-S"});
    pktfwd::Rxpk p;
    p.phy = {0x40, 1, 2, 3, 4, 5};
    size_t n = a.received().size();
    gw_.waitPushAck(gw_.pushRxpk({p}));
    EXPECT_TRUE(a.waitCount(n + 1));  // the UDP upstream still gets it
    EXPECT_EQ(v3Tap_->take(kGw + "up", 500ms), "");
    // Neither the protobuf nor the legacy upstream got an uplink either.
    EXPECT_EQ(pb4Tap_->count(kGw + "up") + legacyTap_->count(kGw + "up"), 0u);
}

TEST_F(Mux, AnUpstreamThatIsNotListeningCostsNoDescriptors) {
    // Nothing listens on 1740/1741, so this upstream's datagrams go nowhere.
    start(config(R"({"gw_proto":"udp","udp_bind_ip":"127.0.0.1","udp_port_up":1740,"udp_port_down":1741,"uplink_only":0},)"));
    pid_t worker = workerOf(daemon_.pid());
    ASSERT_GT(worker, 0);
    std::string json = R"({"rxpk":[{"tmst":1,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5",)"
                       R"("size":1,"data":"AQ=="}]})";
    // Five pushes first, so descriptors opened on first use are already in the baseline.
    for (int i = 0; i < 5; i++) gw_.waitPushAck(gw_.pushData(json));
    int before = fdCount(worker);
    uint16_t last = 0;
    for (int i = 0; i < 200; i++) last = gw_.pushData(json);
    EXPECT_TRUE(gw_.waitPushAck(last));
    // The failed reads must show in the log, and the descriptor count must be back at the baseline
    // after 200 more pushes.
    EXPECT_TRUE(daemon_.waitLog("Read error!")) << daemon_.log();
    EXPECT_EQ(fdCount(worker), before);
}

}  // namespace
