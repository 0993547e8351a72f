// Backend payload writers and readers on their own: the forms of packets
// the forwarder describes incompletely, texts that need escaping, and
// downlinks that must not leave as broken JSON.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "gwbridge.h"
#include "gwpayload.h"
#include "nsrecords.h"

namespace {

// Parses the text once. at() follows one member name, or two nested ones, and returns nullptr if
// the text did not parse or a member is missing.
struct Doc {
    json_object *o;
    explicit Doc(const std::string &t) : o(json_tokener_parse(t.c_str())) {}
    ~Doc() { json_object_put(o); }
    json_object *at(const char *a, const char *b = nullptr) const {
        json_object *v = nullptr;
        if (!o || !json_object_object_get_ex(o, a, &v)) return nullptr;
        if (b && !json_object_object_get_ex(v, b, &v)) return nullptr;
        return v;
    }
};

class GwPayload : public ::testing::Test {
protected:
    void SetUp() override {
        gwManagerClear();
        gwGatewayCreateReq r{};
        // The EUI bytes run 8 down to 1, which is the text "0102030405060708" that the downlink
        // cases address; any other mac finds no gateway.
        for (int i = 0; i < 8; i++) r.eui[i] = uint8_t(8 - i);
        r.kind = GW_KIND_UDP;
        gw_ = gwBridgeCreateGateway(&r);
        // The base packet holds what the rxpk scanner gives for a plain LoRa element: 868.1 MHz,
        // SF7BW125 as datarate 0x02 and bandwidth 3, code rate 4/5 as 1, and CRC OK as 0x10.
        pkt_.freq = 868100000;
        pkt_.modulation = 0x10;
        pkt_.datarate = 0x02;
        pkt_.bandwidth = 3;
        pkt_.coderate = 1;
        pkt_.crcStatus = 0x10;
        pkt_.size = 3;
        pkt_.payload[0] = 1;
    }
    void TearDown() override { gwManagerClear(); }
    gwGateway *gw_ = nullptr;
    nsRxPacket pkt_{};
};

TEST_F(GwPayload, IncompletePacketsStillGiveWholeDocuments) {
    struct Case {
        const char *name;
        void (*tweak)(nsRxPacket &);
        int fmt;
        const char *want;      // member text expected
        const char *absent;    // member name that must not appear
    } cases[] = {
        {"unknown SF", [](nsRxPacket &p) { p.datarate = 0x80; }, GW_PROTO_JSON, "\"spreadFactor\":0", nullptr},
        {"unknown bandwidth", [](nsRxPacket &p) { p.bandwidth = 0; }, GW_PROTO_JSON_V3, "\"bandwidth\":0", nullptr},
        {"unknown code rate", [](nsRxPacket &p) { p.coderate = 9; }, GW_PROTO_JSON_V3, "\"codeRate\":\"unknown\"",
         nullptr},
        {"FSK in V3", [](nsRxPacket &p) { p.modulation = 0x20, p.datarate = 50000; }, GW_PROTO_JSON_V3,
         "\"modulation\":\"FSK\",\"fskModulationInfo\":{\"datarate\":50000}", "loRaModulationInfo"},
        {"undefined CRC", [](nsRxPacket &p) { p.crcStatus = 0; }, GW_PROTO_JSON_V3, "\"context\"", "crcStatus"},
        {"time with quotes", [](nsRxPacket &p) { strcpy(p.time, "2026\"x\\"); }, GW_PROTO_JSON,
         "\"time\":\"2026\\\"x\\\\\"", nullptr},
        {"no time in V3", [](nsRxPacket &) {}, GW_PROTO_JSON_V3, "\"location\":null,\"fineTimestampType\":\"NONE\"",
         "plainFineTimestamp"},
    };
    // Every uplink case runs with the gateway position marked as known.
    gw_->posKnown = 1;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an untouched copy of the base packet and changes only what its
        // tweak sets.
        nsRxPacket p = pkt_;
        c.tweak(p);
        std::string out;
        // The writer must succeed even for these packets. Doc then shows that the output is one
        // document json-c can parse, not just text that contains the wanted member.
        ASSERT_TRUE(gwPayloadUplink(c.fmt, gw_, &p, out));
        Doc d(out);
        EXPECT_NE(d.o, nullptr) << out;
        EXPECT_NE(out.find(c.want), std::string::npos) << out;
        if (c.absent) {
            EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
        }
    }
}

TEST_F(GwPayload, StatsLocationFollowsThePositionFlag) {
    gwStatsExtra x{};
    std::string out;
    // With the position unknown, the V3 stats carry "location":null. A zeroed gwStatsExtra gives
    // no ip member, configVersion "unknown" and empty metadata.
    gw_->posKnown = 0;
    ASSERT_TRUE(gwPayloadStats(GW_PROTO_JSON_V3, gw_, x, out));
    EXPECT_NE(out.find("\"location\":null"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"ip\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"configVersion\":\"unknown\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"metadata\":{}"), std::string::npos) << out;
    gw_->posKnown = 1;
    gw_->latitude = 1.5;
    ASSERT_TRUE(gwPayloadStats(GW_PROTO_JSON_V3, gw_, x, out));
    // Latitude is written with six decimals, so 1.5 appears as 1.500000.
    EXPECT_NE(out.find("\"location\":{\"latitude\":1.500000"), std::string::npos) << out;
}

TEST_F(GwPayload, DownlinksThatCannotBeWrittenWholeAreDropped) {
    // A code rate 9000 characters long pushes the written datagram past its buffer.
    std::string longRate(9000, 'x');
    // 344 base64 characters decode to 344 / 4 × 3 = 258 bytes, over the 256 allowed; the last case
    // names a mac that no gateway has.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"legacy, over the buffer",
         R"({"txInfo":{"mac":"0102030405060708","codeRate":")" + longRate + R"(","dataRate":{}},"phyPayload":"AQID"})"},
        {"legacy, no payload", R"({"txInfo":{"mac":"0102030405060708","dataRate":{}}})"},
        {"legacy, payload over 256 bytes",
         R"({"txInfo":{"mac":"0102030405060708","dataRate":{}},"phyPayload":")" + std::string(344, 'A') + "\"}"},
        {"legacy, unknown gateway", R"({"txInfo":{"mac":"1111111111111111","dataRate":{}},"phyPayload":"AQID"})"},
    };
    for (auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        std::vector<gwDownlinkItem> items;
        // Each bad downlink must produce no item at all, not a cut or partial datagram.
        gwPayloadDownlink(GW_PROTO_JSON, reinterpret_cast<const uint8_t *>(text.data()), text.size(), items);
        EXPECT_TRUE(items.empty());
    }
    // Without "token": token bytes 0, 0; the text is whole JSON from byte 4.
    std::string ok = R"({"txInfo":{"mac":"0102030405060708","immediately":true,"codeRate":"4\"/5","dataRate":{}},)"
                     R"("phyPayload":"AQID"})";
    std::vector<gwDownlinkItem> items;
    gwPayloadDownlink(GW_PROTO_JSON, reinterpret_cast<const uint8_t *>(ok.data()), ok.size(), items);
    ASSERT_EQ(items.size(), 1u);
    const auto &d = items[0].dgram;
    // Bytes 1 and 2 carry the token, which is zero here because the downlink has none.
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(d[2], 0);
    EXPECT_FALSE(items[0].tracked);
    // The bytes from 4 onward must parse on their own, and codr must read back as the original
    // text, quote included.
    Doc txpk(std::string(d.begin() + 4, d.end()));
    ASSERT_NE(txpk.o, nullptr);
    EXPECT_STREQ(json_object_get_string(txpk.at("txpk", "codr")), "4\"/5");
}

}  // namespace
