// Network-server mode with a gateway that speaks MQTT itself: tarnwick -f -S
// -C and a broker. The gateway's uplinks reach the application, its
// confirmed uplink is answered on its tx topic with a frame the device
// accepts, and its statistics update the store.
#include "backendpeer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "lwdevice.h"
#include "pktfwd_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

using backendpeer::Json;
using lwtest::Bytes;
using namespace std::chrono_literals;

// Topics for a gateway that talks MQTT itself, under the EUI the configuration lists.
const std::string kRx = "gateway/0102030405060708/rx", kStats = "gateway/0102030405060708/stats",
                  kTx = "gateway/0102030405060708/tx";
// The application topic of the ABP device whose frames these tests build.
const std::string kAppRx = "application/demo/device/70b3d57ed0001002/rx";

// Reads two hex digits per byte from the first 32 characters; a shorter string would read past its
// end.
lwtest::Key key(const char *hex) {
    lwtest::Key k{};
    for (int i = 0; i < 16; i++) k[size_t(i)] = uint8_t(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
}

// Builds a gateway uplink as JSON; size follows the PHY payload, and mac defaults to the
// configured gateway so callers can swap in an unknown one.
std::string uplink(const Bytes &phy, uint32_t timestamp, const char *mac = "0102030405060708") {
    return R"({"rxInfo":{"mac":")" + std::string(mac) + R"(","timestamp":)" + std::to_string(timestamp) +
           R"(,"frequency":868100000,"channel":0,"rfChain":0,"crcStatus":16,"codeRate":"4/5","rssi":-60,)"
           R"("loRaSNR":8.5,"size":)" + std::to_string(phy.size()) +
           R"(,"time":"2026-12-12T10:00:00.000123Z","dataRate":{"modulation":"LORA","spreadFactor":7,"bandwidth":125}},)"
           R"("phyPayload":")" + pktfwd::b64(phy) + "\"}";
}

class NsMqttGateway : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        // The demonstration configuration, its gateway speaking MQTT.
        std::string cfg = harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json"));
        // The replacement length 14 is exactly the length of "\"proto\": \"udp\"", so only the
        // value changes; the first match is taken.
        size_t at = cfg.find("\"proto\": \"udp\"");
        ASSERT_NE(at, std::string::npos);
        cfg.replace(at, 14, "\"proto\": \"mqtt\"");
        harness::writeFile("/etc/tarnd/ns.json", cfg);
        tap_ = std::make_unique<backendpeer::Tap>();
        ASSERT_TRUE(tap_->ok());
        ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-d", "2", "-C", "/etc/tarnd/ns.json"}), 0);
        ASSERT_TRUE(daemon_.waitLog("mosqConnectCB: Mqtt Connect Success")) << daemon_.log();
        // The bridge's subscriptions are in place once the broker confirms them.
        ASSERT_TRUE(daemon_.waitLog("gateway/+/ack")) << daemon_.log();
        abp_.devAddr = 0x02aa0001;
        abp_.nwkSKey = key("2B7E151628AED2A6ABF7158809CF4F3C");
        abp_.appSKey = key("00112233445566778899AABBCCDDEEFF");
    }
    void TearDown() override {
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
    }
    harness::Mosquitto broker_;
    std::unique_ptr<backendpeer::Tap> tap_;
    harness::Tarnwick daemon_;
    lwtest::Device abp_;
};

TEST_F(NsMqttGateway, ConfirmedUplinkIsAnsweredOnTheGatewayTopic) {
    // The counter above 2^31 keeps all its bits on the way in and out.
    for (uint32_t fcnt : {1u, 2u}) {
        SCOPED_TRACE(fcnt);
        // 3000000000 is above 2^31; with fcnt 2 a small timestamp follows, and both must come back
        // exactly 1 s later.
        uint32_t ts = fcnt == 1 ? 3000000000u : 100000u;
        tap_->publish(kRx, uplink(abp_.uplink(true, fcnt, {}, uint8_t(3), {0x03, 0x67, 0x01, 0x10}), ts));
        Json app(tap_->take(kAppRx));
        ASSERT_NE(app.o, nullptr) << daemon_.log();
        EXPECT_EQ(app.str("rxInfo.0.gatewayID"), "0102030405060708");
        // The expected value is 27.2, decoded from the four payload bytes sent on port 3.
        EXPECT_EQ(app.num("object.temperature"), 27.2);
        std::string down = tap_->take(kTx);
        Json tx(down);
        ASSERT_NE(tx.o, nullptr) << daemon_.log();
        // Compared as int64 so 3000000000 + 1000000 = 3001000000 is checked without 32-bit
        // truncation.
        EXPECT_EQ(tx.i64("txInfo.timestamp"), int64_t(ts) + 1000000) << down;
        EXPECT_EQ(tx.str("txInfo.mac"), "0102030405060708");
        EXPECT_EQ(tx.str("txInfo.dataRate.modulation"), "LORA");
        EXPECT_EQ(tx.i64("txInfo.frequency"), 868100000);
        auto phy = pktfwd::unb64(tx.str("phyPayload"));
        ASSERT_TRUE(phy);
        auto frame = lwtest::parseData(*phy);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->ack());
        // The MIC is checked against the frame counter the downlink itself carries, as the device
        // would.
        EXPECT_TRUE(abp_.downlinkMicOk(*phy, frame->fcnt)) << down;
    }
}

TEST_F(NsMqttGateway, StatsUpdateTheStoreRow) {
    tap_->publish(kStats, R"({"mac":"0102030405060708","latitude":47.25,"longitude":8.5,"altitude":410,)"
                          R"("rxPacketsReceived":5,"rxPacketsReceivedOK":4,"txPacketsReceived":1,"txPacketsEmitted":1})");
    std::string row;
    // The store is written asynchronously, so the query is repeated until the latitude shows up.
    EXPECT_TRUE(harness::waitUntil([&] {
        row = harness::run({"sqlite3", "/var/etc/.mote_db", "SELECT latitude, longitude, altitude FROM stat_egw;"}).out;
        return row.find("47.25") != std::string::npos;
    })) << row << daemon_.log();
    EXPECT_NE(row.find("8.5"), std::string::npos) << row;
    EXPECT_NE(row.find("410"), std::string::npos) << row;
}

TEST_F(NsMqttGateway, UnknownGatewaysMalformedTextAndAcksChangeNothing) {
    // Unconfirmed, so the daemon should never answer on the tx topic.
    Bytes phy = abp_.uplink(false, 1, {}, uint8_t(3), {0x03, 0x67, 0x01, 0x10});
    tap_->publish(kRx, uplink(phy, 5000, "1111111111111111"));
    tap_->publish(kRx, "{\"rxInfo\":");
    tap_->publish(kRx, R"({"rxInfo":{"mac":"0102030405060708","dataRate":{"modulation":"LORA","spreadFactor":7,"bandwidth":125}},"phyPayload":"@@@"})");
    std::string big = pktfwd::b64(Bytes(300, 0x40));
    tap_->publish(kRx, R"({"rxInfo":{"mac":"0102030405060708","dataRate":{"modulation":"LORA","spreadFactor":7,"bandwidth":125}},"phyPayload":")" + big + "\"}");
    // Radio values no radio gives (or an integer can hold): dropped.
    for (const char *bad : {R"("rssi":-60,)", R"("loRaSNR":8.5,)"}) {
        std::string text = uplink(phy, 5500);
        // Keeps the key of the field ("rssi": or "loRaSNR":) and gives it -1e30 in place of its
        // value.
        std::string huge = std::string(bad).substr(0, std::string(bad).find(':') + 1) + "-1e30,";
        text.replace(text.find(bad), strlen(bad), huge);
        tap_->publish(kRx, text);
    }
    tap_->publish(kStats, R"({"mac":"1111111111111111","latitude":1})");
    tap_->publish(kStats, "not json");
    tap_->publish("gateway/0102030405060708/ack", R"({"token":1})");
    // Each log line marks one refused input: the unknown uplink gateway, the bad payload, the
    // unknown stats gateway and the out-of-range radio values.
    ASSERT_TRUE(daemon_.waitLog("gateway 1111111111111111 NOT FOUND")) << daemon_.log();
    ASSERT_TRUE(daemon_.waitLog("Failed to get payload from json")) << daemon_.log();
    ASSERT_TRUE(daemon_.waitLog("Gateway 1111111111111111 not found")) << daemon_.log();
    ASSERT_TRUE(daemon_.waitLog("rssi or loRaSNR out of range, dropped")) << daemon_.log();
    // The same frame from the known gateway is the first to reach the application.
    tap_->publish(kRx, uplink(phy, 6000));
    Json app(tap_->take(kAppRx));
    ASSERT_NE(app.o, nullptr) << daemon_.log();
    EXPECT_EQ(app.num("fCnt"), 1);
    // A second application message within 300 ms would mean an earlier bad message got through.
    EXPECT_EQ(tap_->take(kAppRx, 300ms), "");
    EXPECT_EQ(tap_->count(kTx), 0u);
    std::string rows = harness::run({"sqlite3", "/var/etc/.mote_db", "SELECT count(*) FROM stat_egw WHERE latitude = 1;"}).out;
    // The unknown gateway's stats must not have added a row with latitude 1.
    EXPECT_EQ(rows, "0\n");
}

}  // namespace
