// The main road end to end: tarnwick -f -S (with the demonstration
// configuration) and a broker, a packet forwarder
// (the test peer) and devices simulated here with OpenSSL only. Joins and
// uplinks travel to the application over MQTT, the application's downlinks
// travel back to the device, and a restart keeps the session.
#include "e2eapp.h"
#include "lwdevice.h"
#include "pktfwd_peer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using lwtest::Bytes;

constexpr const char *kOtaaEui = "70b3d57ed0001001";
constexpr const char *kAbpEui = "70b3d57ed0001002";
constexpr const char *kAppKey = "000102030405060708090A0B0C0D0E0F";
constexpr const char *kAbpNwkSKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr const char *kAbpAppSKey = "00112233445566778899AABBCCDDEEFF";
constexpr uint32_t kAbpDevAddr = 0x02aa0001;

using e2e::eui;
using e2e::key;
using e2e::App;
using e2e::Json;

class MainRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        // The demonstration configuration of scripts/run is the one under test.
        harness::writeFile("/tmp/e2e-tarnwick.json",
                           harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json")));
        startDaemon();
    }
    void startDaemon()
    {
        ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-C", "/tmp/e2e-tarnwick.json"}), 0);
        ASSERT_TRUE(daemon_.waitLog("ENTER evloopRun")) << daemon_.log();
    }
    void stopDaemon()
    {
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
    }
    static pktfwd::Rxpk rxpk(const Bytes &phy, uint32_t tmst)
    {
        pktfwd::Rxpk p;
        p.phy = phy;
        p.tmst = tmst;
        p.time = "2026-12-12T10:00:00.000123Z";
        p.rssi = -57;
        p.lsnr = 7.5;
        return p;
    }
    harness::Mosquitto broker_;
    harness::Tarnwick daemon_;
};

TEST_F(MainRoad, JoinUplinkDownlinkAckAndRestart)
{
    App app;
    pktfwd::Peer gw;
    ASSERT_TRUE(gw.pull()) << gw.errorText();
    const std::string devTopic = std::string("application/demo/device/") + kOtaaEui;

    // OTAA join: the accept comes for RX1 of the join (5 s) and opens on the device.
    lwtest::Device dev;
    dev.devEui = eui(kOtaaEui);
    dev.joinEui = eui("70b3d57ed00000ff");
    dev.appKey = key(kAppKey);
    const uint16_t devNonce = 0x1234;
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(dev.joinRequest(devNonce), 1000000)})));
    auto accept = gw.waitPullResp(3000);
    ASSERT_TRUE(accept) << gw.errorText();
    EXPECT_EQ(accept->tmst, std::optional<uint32_t>(6000000));
    auto ja = dev.acceptJoin(accept->data, devNonce);
    ASSERT_TRUE(ja && ja->micOk);
    Json join(app.take(devTopic + "/join"));
    char addr[12];
    snprintf(addr, sizeof addr, "%08x", dev.devAddr);
    EXPECT_EQ(join.str("devAddr"), addr);
    EXPECT_EQ(join.str("deviceName"), "otaa-sensor");

    // Confirmed uplink with a Cayenne payload.
    const Bytes cayenne{0x01, 0x67, 0x00, 0xFF, 0x02, 0x68, 0x61};
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(dev.uplink(true, 1, {}, uint8_t(2), cayenne), 20000000)})));
    std::string rxText = app.take(devTopic + "/rx");
    Json rx(rxText);
    ASSERT_NE(rx.o, nullptr) << rxText;
    EXPECT_EQ(rx.str("applicationID"), "1");
    EXPECT_EQ(rx.str("applicationName"), "demo");
    EXPECT_EQ(rx.str("devEUI"), kOtaaEui);
    EXPECT_EQ(rx.num("fCnt"), 1);
    EXPECT_EQ(rx.num("fPort"), 2);
    EXPECT_EQ(rx.str("data"), "AWcA/wJoYQ==");
    EXPECT_EQ(rx.num("object.temperature"), 25.5);
    EXPECT_EQ(rx.num("object.humidity"), 48.5);
    EXPECT_EQ(rx.str("rxInfo.0.gatewayID"), "0102030405060708");
    EXPECT_EQ(rx.num("rxInfo.0.rssi"), -57);
    EXPECT_EQ(rx.num("rxInfo.0.loRaSNR"), 7.5);
    EXPECT_EQ(rx.num("rxInfo.0.location.altitude"), 34);
    EXPECT_EQ(rx.str("rxInfo.0.time"), "2026-12-12T10:00:00.000123Z");
    EXPECT_EQ(rx.num("txInfo.frequency"), 868100000);
    EXPECT_EQ(rx.num("txInfo.dr"), 5);
    EXPECT_EQ(app.take("loranet/" + devTopic + "/rx"), rxText);

    // The confirmed uplink is acknowledged in RX1 with the first downlink counter.
    auto ackDown = gw.waitPullResp(3000);
    ASSERT_TRUE(ackDown) << gw.errorText();
    EXPECT_EQ(ackDown->tmst, std::optional<uint32_t>(21000000));
    auto ackFrame = lwtest::parseData(ackDown->data);
    ASSERT_TRUE(ackFrame);
    EXPECT_TRUE(ackFrame->ack());
    EXPECT_EQ(ackFrame->fcnt, 1);
    EXPECT_TRUE(dev.downlinkMicOk(ackDown->data, 1));

    // The application's confirmed downlink rides on the next uplink's RX1.
    app.publish(devTopic + "/tx", R"({"confirmed":true,"fPort":5,"data":"3q2+7w=="})");
    // Queued in the same step as this line is logged, so before the uplink is read.
    ASSERT_TRUE(daemon_.waitLog(" fPort: 5 - confirm : true")) << daemon_.log();
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(dev.uplink(false, 2, {}, uint8_t(2), cayenne), 30000000)})));
    EXPECT_NE(app.take(devTopic + "/rx"), "");
    auto down = gw.waitPullResp(3000);
    ASSERT_TRUE(down) << gw.errorText();
    EXPECT_EQ(down->tmst, std::optional<uint32_t>(31000000));
    auto frame = lwtest::parseData(down->data);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->mtype, 5);  // confirmed data down
    EXPECT_EQ(frame->fcnt, 2);
    EXPECT_TRUE(dev.downlinkMicOk(down->data, 2));
    EXPECT_EQ(dev.decryptDown(*frame, 2), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    // The device acknowledges it: the ack notice.
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(dev.uplink(false, 3, {}, uint8_t(2), cayenne, 0x20), 40000000)})));
    Json ack(app.take(devTopic + "/ack"));
    EXPECT_EQ(Json(app.take(devTopic + "/rx")).num("fCnt"), 3);
    ASSERT_NE(ack.o, nullptr);
    EXPECT_EQ(ack.str("acknowledged"), "true");
    EXPECT_EQ(ack.str("devEUI"), kOtaaEui);

    // ABP device on the same road.
    lwtest::Device abp;
    abp.devAddr = kAbpDevAddr;
    abp.nwkSKey = key(kAbpNwkSKey);
    abp.appSKey = key(kAbpAppSKey);
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(abp.uplink(false, 1, {}, uint8_t(3), {0x03, 0x67, 0x01, 0x10}), 50000000)})));
    Json abpRx(app.take(std::string("application/demo/device/") + kAbpEui + "/rx"));
    EXPECT_EQ(abpRx.num("object.temperature"), 27.2);

    // Restart: the session survives; uplinks go on with rising counters.
    stopDaemon();
    startDaemon();
    ASSERT_TRUE(gw.pull()) << gw.errorText();
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(dev.uplink(false, 4, {}, uint8_t(2), cayenne), 60000000)})));
    Json after(app.take(devTopic + "/rx"));
    ASSERT_NE(after.o, nullptr) << daemon_.log();
    EXPECT_EQ(after.num("fCnt"), 4);
    // A replayed counter is refused.
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({rxpk(dev.uplink(false, 2, {}, uint8_t(2), cayenne), 70000000)})));
    EXPECT_EQ(app.take(devTopic + "/rx", 1s), "");
    EXPECT_TRUE(gw.errors().empty()) << gw.errorText();
}

} // namespace
