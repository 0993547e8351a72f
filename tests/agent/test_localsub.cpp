// The local subscriber against a real mosquitto, fed retained documents the
// way brennic publishes them (mosquitto_pub -r).
#include "local_status.h"
#include "localsub.h"
#include "recorders.h"

#include "harness/mosquitto.h"
#include "harness/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Builds the mosquitto_pub command line; "-r" goes straight after the program name so the broker
// keeps the document and hands it to any subscriber that connects later. ASSERT_EQ in a void
// helper only returns from the helper, so the calling test carries on after a failed publish.
void publish(const std::string &topic, const std::string &doc, bool retain = true) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", topic, "-m", doc};
    if (retain) argv.insert(argv.begin() + 1, "-r");
    auto r = harness::run(argv);
    ASSERT_EQ(0, r.exitCode()) << r.err;
}

// local_kept_text returns a malloc'd copy, or null when nothing is kept; null becomes "" here,
// which the tests read as "not arrived yet".
std::string keptText(local_text which) {
    char *t = local_kept_text(which);
    std::string out = t ? t : "";
    free(t);
    return out;
}

bool hasEvent(int type) {
    for (const RaisedEvent &e : events())
        if (e.type == type) return true;
    return false;
}

// SetUp empties the recordings and the kept state before installing the recording hooks. TearDown
// stops the subscriber before it clears the hooks, so no message callback runs into a null hook
// table.
struct LocalSub : ::testing::Test {
    void SetUp() override {
        resetRecorded();
        local_status_clear();
        local_status_hooks hooks = recordingHooks();
        local_status_init(&hooks, nullptr);
    }
    void TearDown() override {
        local_mqtt_stop();
        local_status_init(nullptr, nullptr);
        local_status_clear();
    }
    RecordingRunner runner;
};

const std::string kBatteryDoc =
    R"({"timestamp":1700000000,"cur_voltage":52.1,"cur_soc":12,"battery_mode":3,"cust_fault_status_H":1,"cust_fault_status_L":0,"cust_warn_status_H":0})";
const std::string kWdtDoc =
    R"({"timestamp":1700000000,"wdt_status":1,"wdt_version":"1.2.3","wdt_timeout":10,"wdt_mosofftime":10})";

// All five documents are retained before the subscriber starts, so they reach it as retained
// messages at subscribe time rather than as live ones.
TEST_F(LocalSub, RetainedDocumentsArriveAndARestartDoesNotActOnTheSamePowerOffAgain) {
    harness::Mosquitto broker;
    ASSERT_TRUE(broker.start());
    publish("/system/power/battery/status", kBatteryDoc);
    publish("/system/event/power/status", R"({"status":"off"})");
    publish("/system/wdt/status", kWdtDoc);
    publish("sd_health_info", R"({"health":"good"})");
    publish("/system/gps/status", R"({"fix":0})");

    // The worker reads the kept state while the subscriber writes it.
    std::atomic<bool> reading{true};
    // Polls both readers in a tight loop for the whole start-up. Each parse result is freed at
    // once, so only concurrent access is exercised, not the parsed values.
    std::thread reader([&] {
        while (reading) {
            free(battery_status_parse());
            keptText(LOCAL_TEXT_WDT);
        }
    });
    ASSERT_EQ(0, local_mqtt_start());
    // GPS is published last; the checks below rely on the earlier topics being kept by the time
    // the GPS text shows up.
    bool arrived = harness::waitUntil([] { return !keptText(LOCAL_TEXT_GPS).empty(); });
    // The reader is stopped and joined before any ASSERT can return, because a std::thread
    // destroyed while still joinable calls std::terminate.
    reading = false;
    reader.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(1, local_mqtt_connected());
    EXPECT_EQ(kWdtDoc, keptText(LOCAL_TEXT_WDT));
    EXPECT_EQ(R"({"health":"good"})", keptText(LOCAL_TEXT_SD_HEALTH));
    EXPECT_EQ(kBatteryDoc, keptText(LOCAL_TEXT_BATTERY));
    // Both events come from the single retained kBatteryDoc.
    EXPECT_TRUE(hasEvent(LOCAL_EV_LOW_CAPACITY_WARN));
    EXPECT_TRUE(hasEvent(LOCAL_EV_BAT_PROTECTION_FIRST + 1));
    // The battery topic is subscribed first, so "off" finds a battery
    // document and waits for the next one.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/usr/sbin/brennic"}}), commands());
    EXPECT_FALSE(hasEvent(LOCAL_EV_POWER_OFF));

    // Not retained, so it is delivered only as a live message; this is the "next" battery document
    // the pending power-off was waiting for.
    publish("/system/power/battery/status", kBatteryDoc, false);
    ASSERT_TRUE(harness::waitUntil([] { return hasEvent(LOCAL_EV_POWER_OFF); }));

    // A new worker's subscriber gets the same retained "off": nothing more.
    local_mqtt_stop();
    EXPECT_EQ(0, local_mqtt_connected());
    // Clears the commands and events of the first run, so the checks below see only what the
    // restarted subscriber does.
    resetRecorded();
    ASSERT_EQ(0, local_mqtt_start());
    ASSERT_TRUE(harness::waitUntil([] { return local_mqtt_connected() == 1; }));
    // The link events act as sync points: a live message handled after restart shows the new
    // subscription, with its retained "off", is in place.
    publish("/network/interface/event", R"({"ifname":"wan","action":"ifup"})", false);
    ASSERT_TRUE(harness::waitUntil([] { return hasEvent(LOCAL_EV_LINK_UP); }));
    publish("/system/power/battery/status", kBatteryDoc, false);
    // Published after the battery document; once LINK_DOWN is seen, the checks for no command and
    // no POWER_OFF are taken to cover that battery document too.
    publish("/network/interface/event", R"({"ifname":"wan","action":"ifdown"})", false);
    ASSERT_TRUE(harness::waitUntil([] { return hasEvent(LOCAL_EV_LINK_DOWN); }));
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(hasEvent(LOCAL_EV_POWER_OFF));
}

TEST_F(LocalSub, PowerOffFirstIsRaisedAtOnce) {
    harness::Mosquitto broker;
    ASSERT_TRUE(broker.start());
    ASSERT_EQ(0, local_mqtt_start());
    ASSERT_TRUE(harness::waitUntil([] { return local_mqtt_connected() == 1; }));
    publish("/system/event/power/status", R"({"status":"off"})");
    ASSERT_TRUE(harness::waitUntil([] { return hasEvent(LOCAL_EV_POWER_OFF); }));
    // The "off" arrives with no battery document kept, so it is acted on straight away: the event
    // and one command.
    EXPECT_EQ(1u, commands().size());
}

TEST_F(LocalSub, StopsPromptlyWithoutABrokerAndReconnectsToOne) {
    // With no broker listening, stop must still return within 2 s rather than wait out a connect
    // attempt.
    ASSERT_EQ(0, local_mqtt_start());
    auto begin = std::chrono::steady_clock::now();
    local_mqtt_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

    // Started before the broker: the first retry (3 s) finds it.
    ASSERT_EQ(0, local_mqtt_start());
    harness::Mosquitto broker;
    ASSERT_TRUE(broker.start());
    publish("/system/gps/status", R"({"fix":1})");
    // 15 s leaves room for the 3 s retry delay plus connecting and subscribing.
    ASSERT_TRUE(harness::waitUntil([] { return keptText(LOCAL_TEXT_GPS) == R"({"fix":1})"; }, 15s));

    // The broker goes away and comes back: subscribed again.
    broker.stop();
    ASSERT_TRUE(harness::waitUntil([] { return local_mqtt_connected() == 0; }));
    ASSERT_TRUE(broker.restart());
    ASSERT_TRUE(harness::waitUntil([] { return local_mqtt_connected() == 1; }, 15s));
    // Non-retained, so only a subscription made after the broker restarted can deliver it.
    publish("/system/gps/status", R"({"fix":2})", false);
    ASSERT_TRUE(harness::waitUntil([] { return keptText(LOCAL_TEXT_GPS) == R"({"fix":2})"; }));
    begin = std::chrono::steady_clock::now();
    local_mqtt_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

}  // namespace
