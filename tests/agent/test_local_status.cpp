// Local status documents in, events, report marks and kept texts out.
#include "local_status.h"
#include "recorders.h"

#include "harness/process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace agenttest;

namespace {

// The battery and power status topics these tests feed.
const std::string kBattery = "/system/power/battery/status";
const std::string kPower = "/system/event/power/status";

// Builds a battery document. Raw mode and fault words vary; the warn word is always 0.
std::string batteryDoc(int soc, int mode, unsigned high = 0, unsigned low = 0) {
    return "{\"timestamp\":1700000000,\"cur_voltage\":52.1,\"cur_soc\":" + std::to_string(soc) +
           ",\"battery_mode\":" + std::to_string(mode) + ",\"cust_fault_status_H\":" + std::to_string(high) +
           ",\"cust_fault_status_L\":" + std::to_string(low) + ",\"cust_warn_status_H\":0,\"sw_ver\":\"1.04\"}";
}

// Passes the payload with an explicit length.
int handle(const std::string &topic, const std::string &payload) {
    return local_message_handle(topic.c_str(), payload.data(), payload.size());
}

struct LocalStatus : ::testing::Test {
    // The lock file sits in a per-process directory under SUITE_SCRATCH, or /tmp if that is unset,
    // so concurrent runs do not share it. With brennic left null, power-off runs
    // /usr/sbin/brennic, as PowerOffBeforeAnyBatteryMessageIsRaisedAtOnce checks.
    void SetUp() override {
        resetRecorded();
        local_status_clear();
        lockFile = std::string(std::getenv("SUITE_SCRATCH") ? std::getenv("SUITE_SCRATCH") : "/tmp") +
                   "/dying-gasp-" + std::to_string(getpid()) + "/korvo.lockfile";
        local_status_hooks hooks = recordingHooks();
        local_status_settings settings{.brennic = nullptr, .lock_file = lockFile.c_str()};
        local_status_init(&hooks, &settings);
    }
    void TearDown() override {
        // Null hooks and settings detach the recorders before the state is cleared.
        local_status_init(nullptr, nullptr);
        local_status_clear();
    }
    std::vector<int> types() const {
        std::vector<int> out;
        for (const RaisedEvent &e : events()) out.push_back(e.type);
        return out;
    }
    RecordingRunner runner;
    std::string lockFile;
};

// 19 raises, the first dip below 20. 15 raises nothing, since it is still below. 25 re-arms the
// warning, and 10 raises again, so there are two warnings in all.
TEST_F(LocalStatus, LowCapacityIsRaisedOncePerDipBelowTwenty) {
    for (int soc : {19, 15, 25, 10}) ASSERT_EQ(0, handle(kBattery, batteryDoc(soc, 3)));
    auto raised = events();
    ASSERT_EQ(2u, raised.size());
    for (const RaisedEvent &e : raised) {
        EXPECT_EQ(LOCAL_EV_LOW_CAPACITY_WARN, e.type);
        EXPECT_EQ(LOCAL_CAT_BATTERY, e.category);
        EXPECT_EQ(3, e.retries);
        EXPECT_EQ("{\"info\": \"Low capacity\"}", e.data);
    }
}

// Raw modes map as 3 to 1, 5 to 3, 6 to 4, and anything unknown (99) to 0. Each step's events come
// from the change between the previous and the current mapped mode.
TEST_F(LocalStatus, ModeChangesRaiseTheirEventsAndTheReportCarriesTheMappedMode) {
    struct Step {
        int raw, mapped;
        std::vector<int> raised;
    } steps[] = {
        {3, 1, {}},  // the first mode is only kept
        {5, 3, {LOCAL_EV_CHARGING_STOP, LOCAL_EV_FULL_CHARGE_WARN}},
        {6, 4, {LOCAL_EV_BATTERY_EMPTY_WARN}},
        {3, 1, {LOCAL_EV_CHARGING_START}},
        {3, 1, {}},
        {99, 0, {LOCAL_EV_CHARGING_STOP}},
    };
    for (const Step &step : steps) {
        resetRecorded();
        ASSERT_EQ(0, handle(kBattery, batteryDoc(80, step.raw)));
        EXPECT_EQ(step.raised, types()) << "raw mode " << step.raw;
        char *report = battery_status_parse();
        ASSERT_NE(nullptr, report);
        cJSON *doc = cJSON_Parse(report);
        free(report);
        EXPECT_EQ(step.mapped, cJSON_GetObjectItem(doc, "battery_mode")->valueint) << "raw mode " << step.raw;
        cJSON_Delete(doc);
    }
}

// Each case changes one bit against the message before it, so exactly one event follows. The
// offsets fit 2*bit+1 for an occurrence and 2*bit for a recovery. For example, high bit 11 (0x800)
// gives +23, and low bit 9 (0x200) gives +19. These events have 0 retries and mark the system
// report.
TEST_F(LocalStatus, ProtectionAndFaultBitChanges) {
    ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3)));
    struct Case {
        unsigned high, low;
        int type;
        std::string info;
    } cases[] = {
        {0x001, 0, LOCAL_EV_BAT_PROTECTION_FIRST + 1, "Battery under voltage protect occurs"},
        {0x000, 0, LOCAL_EV_BAT_PROTECTION_FIRST + 0, "Battery under voltage protect recovery"},
        {0x800, 0, LOCAL_EV_BAT_PROTECTION_FIRST + 23, "Charge over current lock occurs"},
        {0x800, 0x001, LOCAL_EV_BAT_FAULT_FIRST + 1, "Voltage sampling Analog Front End error"},
        {0x800, 0x000, LOCAL_EV_BAT_FAULT_FIRST + 0, "Voltage sampling Analog Front End error recovery"},
        {0x800, 0x200, LOCAL_EV_BAT_FAULT_FIRST + 19, "MOS over-temperature error"},
    };
    for (const Case &c : cases) {
        resetRecorded();
        ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3, c.high, c.low)));
        auto raised = events();
        ASSERT_EQ(1u, raised.size()) << c.info;
        EXPECT_EQ(c.type, raised[0].type);
        EXPECT_EQ(LOCAL_CAT_BATTERY, raised[0].category);
        EXPECT_EQ(0, raised[0].retries);
        EXPECT_EQ("{\"info\": \"" + c.info + "\"}", raised[0].data);
        EXPECT_GE(recorded().system_marks, 1);
    }
    // "Multiple mode error" is never raised, either way.
    for (unsigned low : {0x300u, 0x200u}) {
        resetRecorded();
        ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3, 0x800, low)));
        EXPECT_TRUE(events().empty());
    }
}

// Raw mode 5 is reported as 3. The three raw words are removed and replaced by the protect_state
// map (10 flags) and the fault_state map (9 flags), each holding booleans.
TEST_F(LocalStatus, BatteryReportShowsBitsAsBooleansAndDropsTheRawWords) {
    ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 5, 0x041, 0x380)));
    char *report = battery_status_parse();
    ASSERT_NE(nullptr, report);
    cJSON *doc = cJSON_Parse(report);
    free(report);
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(3, cJSON_GetObjectItem(doc, "battery_mode")->valueint);
    EXPECT_EQ(80, cJSON_GetObjectItem(doc, "cur_soc")->valueint);
    for (const char *gone : {"cust_fault_status_H", "cust_fault_status_L", "cust_warn_status_H"})
        EXPECT_EQ(nullptr, cJSON_GetObjectItem(doc, gone)) << gone;
    cJSON *prot = cJSON_GetObjectItem(doc, "protect_state");
    cJSON *fault = cJSON_GetObjectItem(doc, "fault_state");
    EXPECT_EQ(10, cJSON_GetArraySize(prot));
    EXPECT_EQ(9, cJSON_GetArraySize(fault));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(prot, "bat_under_vol_p")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(prot, "charge_over_vol_p")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(prot, "charge_over_cur_p")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(fault, "balance_cir_fault")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(fault, "mos_over_temp_fault")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(fault, "vol_samp_afe_fault")));
    cJSON_Delete(doc);

    // Older than 30 s: forgotten.
    char *stale = battery_status_parse_at(time(nullptr) + BATTERY_DOC_MAX_AGE_S + 2);
    EXPECT_EQ(nullptr, stale);
    EXPECT_EQ(nullptr, battery_status_parse());
}

TEST_F(LocalStatus, BrokenBatteryDocumentsStopWhereTheyFail) {
    // A document that does not parse, or that has no cur_soc, fails and leaves nothing kept.
    EXPECT_NE(0, handle(kBattery, "not json"));
    EXPECT_NE(0, handle(kBattery, "{\"battery_mode\":3}"));
    EXPECT_EQ(nullptr, battery_status_parse());
    // Capacity understood, mode missing: the capacity warning still goes out.
    EXPECT_NE(0, handle(kBattery, "{\"cur_soc\":5,\"battery_mode\":\"3\"}"));
    EXPECT_EQ(std::vector<int>{LOCAL_EV_LOW_CAPACITY_WARN}, types());
    EXPECT_EQ(nullptr, battery_status_parse());
}

// Integer members that are numbers but no whole value within their field
// refuse the whole document: no event, nothing kept.
TEST_F(LocalStatus, BatteryNumbersOutsideTheirFieldsChangeNothing) {
    ASSERT_EQ(0, handle(kBattery, batteryDoc(50, 3)));
    resetRecorded();
    const std::string kept = batteryDoc(50, 3);
    const struct {
        const char *member, *value;
    } cases[] = {
        {"cust_fault_status_H", "-1"},  {"cust_fault_status_H", "4294967296"}, {"cust_fault_status_L", "1e12"},
        {"cust_fault_status_L", "0.5"}, {"battery_mode", "5.5"},               {"battery_mode", "1e10"},
        {"battery_mode", "-3e9"},
    };
    for (const auto &c : cases) {
        std::string doc = batteryDoc(10, 5, 0xffff, 0xffff);
        // The offset skips the quote, the name, the closing quote and the colon (strlen + 3). The
        // value is then replaced up to the next comma or brace.
        size_t at = doc.find(std::string("\"") + c.member + "\":") + std::strlen(c.member) + 3;
        doc.replace(at, doc.find_first_of(",}", at) - at, c.value);
        EXPECT_NE(0, handle(kBattery, doc)) << doc;
        EXPECT_TRUE(events().empty()) << doc;
        char *report = battery_status_parse();
        ASSERT_NE(nullptr, report) << doc;
        cJSON *status = cJSON_Parse(report);
        free(report);
        EXPECT_EQ(50, cJSON_GetObjectItem(status, "cur_soc")->valueint) << doc;
        cJSON_Delete(status);
    }
    // The state is the one before: the same document again raises nothing.
    ASSERT_EQ(0, handle(kBattery, kept));
    EXPECT_TRUE(events().empty());
}

// With no battery message yet, "off" runs the power command once and raises power_off at once. It
// has 3 retries, no data, and the power-off report callbacks.
TEST_F(LocalStatus, PowerOffBeforeAnyBatteryMessageIsRaisedAtOnce) {
    ASSERT_EQ(0, handle(kPower, "{\"status\":\"off\"}"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/usr/sbin/brennic"}}), commands());
    auto raised = events();
    ASSERT_EQ(1u, raised.size());
    EXPECT_EQ(LOCAL_EV_POWER_OFF, raised[0].type);
    EXPECT_EQ(LOCAL_CAT_SYSTEM, raised[0].category);
    EXPECT_EQ(3, raised[0].retries);
    EXPECT_EQ("", raised[0].data);
    EXPECT_EQ(&power_off_report_success, raised[0].on_success);
    EXPECT_EQ(&power_off_report_error, raised[0].on_error);

    // The same retained status again (a new worker subscribes): nothing.
    resetRecorded();
    ASSERT_EQ(0, handle(kPower, "{\"status\":\"off\"}"));
    ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3)));
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(events().empty());

    // Power back and lost again: acted on.
    ASSERT_EQ(0, handle(kPower, "{\"status\":\"on\"}"));
    EXPECT_TRUE(commands().empty());
    ASSERT_EQ(0, handle(kPower, "{\"status\":\"off\"}"));
    EXPECT_EQ(1u, commands().size());
}

// Once battery messages have been seen, "off" runs the command but defers the event to the next
// battery message. A later message raises nothing more.
TEST_F(LocalStatus, PowerOffAfterBatteryMessagesWaitsForTheNextOne) {
    ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3)));
    resetRecorded();
    ASSERT_EQ(0, handle(kPower, "{\"status\":\"off\"}"));
    EXPECT_EQ(1u, commands().size());
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3)));
    EXPECT_EQ(std::vector<int>{LOCAL_EV_POWER_OFF}, types());
    ASSERT_EQ(0, handle(kBattery, batteryDoc(80, 3)));
    EXPECT_EQ(1u, events().size());
}

// The success and error callbacks each remove the lock file. Removing it again returns -1. The
// test then removes the per-process directory.
TEST_F(LocalStatus, PowerOffReportRemovesTheLockFile) {
    ASSERT_EQ(0, dying_gasp_lock_create());
    struct stat st;
    ASSERT_EQ(0, stat(lockFile.c_str(), &st));
    power_off_report_success();
    EXPECT_NE(0, stat(lockFile.c_str(), &st));
    ASSERT_EQ(0, dying_gasp_lock_create());
    power_off_report_error();
    EXPECT_NE(0, stat(lockFile.c_str(), &st));
    EXPECT_EQ(-1, dying_gasp_lock_remove());
    rmdir(lockFile.substr(0, lockFile.rfind('/')).c_str());
}

// wan, wan0 and wwan count as uplinks. Actions match without regard to case. The data is rebuilt
// to hold only ifname. A non-uplink name, a name containing a quote, or an unknown action raises
// nothing and sets no network mark.
TEST_F(LocalStatus, LinkEventsOnlyForTheUplinks) {
    struct Case {
        std::string doc;
        int type;  // -1: nothing
    } cases[] = {
        {R"({"ifname":"wan","action":"ifup"})", LOCAL_EV_LINK_UP},
        {R"({"ifname":"wan0","action":"Connected"})", LOCAL_EV_LINK_UP},
        {R"({"ifname":"wwan","action":"ifdown"})", LOCAL_EV_LINK_DOWN},
        {R"({"ifname":"wan","action":"DISCONNECTED"})", LOCAL_EV_LINK_DOWN},
        {R"({"ifname":"wan","action":"ifupdate"})", LOCAL_EV_LINK_UPDATE},
        {R"({"ifname":"lan","action":"ifup"})", -1},
        {R"({"ifname":"wan\"x","action":"ifup"})", -1},
        {R"({"ifname":"wan","action":"other"})", -1},
    };
    for (const Case &c : cases) {
        resetRecorded();
        ASSERT_EQ(0, handle("/network/interface/event", c.doc));
        auto raised = events();
        if (c.type < 0) {
            EXPECT_TRUE(raised.empty()) << c.doc;
            EXPECT_EQ(0, recorded().network_marks) << c.doc;
            continue;
        }
        ASSERT_EQ(1u, raised.size()) << c.doc;
        EXPECT_EQ(c.type, raised[0].type);
        EXPECT_EQ(LOCAL_CAT_NETWORK, raised[0].category);
        EXPECT_EQ(3, raised[0].retries);
        cJSON *doc = cJSON_Parse(c.doc.c_str());
        EXPECT_EQ("{\"ifname\":\"" + std::string(cJSON_GetObjectItem(doc, "ifname")->valuestring) + "\"}",
                  raised[0].data);
        cJSON_Delete(doc);
        EXPECT_EQ(1, recorded().network_marks);
    }
}

// The config-update action matches in either case and calls only the update hooks, queuing no
// event. A multiwan ifup is ignored.
TEST_F(LocalStatus, ConfigUpdatesRaiseTheLocalUpdateEvents) {
    ASSERT_EQ(0, handle("/network/interface/event", R"({"action":"Config_Update"})"));
    ASSERT_EQ(0, handle("/network/multiwan/event", R"({"action":"config_update"})"));
    ASSERT_EQ(0, handle("/network/multiwan/event", R"({"action":"ifup"})"));
    EXPECT_EQ(1, recorded().interface_updates);
    EXPECT_EQ(1, recorded().multiwan_updates);
    EXPECT_TRUE(events().empty());
}

// A valid document replaces the kept text. Broken or empty payloads fail and keep the previous
// text. The fitting document is 6 + 1015 + 2 = 1023 bytes, so it is kept whole.
TEST_F(LocalStatus, KeptTextsAreReplacedOnlyByValidDocuments) {
    struct Case {
        std::string topic;
        local_text which;
    } cases[] = {
        {"sd_health_info", LOCAL_TEXT_SD_HEALTH},
        {"/system/wdt/status", LOCAL_TEXT_WDT},
        {"/system/gps/status", LOCAL_TEXT_GPS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nullptr, local_kept_text(c.which));
        ASSERT_EQ(0, handle(c.topic, "{\"a\":1}"));
        EXPECT_NE(0, handle(c.topic, "{\"a\":"));
        EXPECT_NE(0, local_message_handle(c.topic.c_str(), "", 0));
        char *kept = local_kept_text(c.which);
        ASSERT_NE(nullptr, kept);
        EXPECT_STREQ("{\"a\":1}", kept);
        free(kept);
        // Past 1023 bytes the text is cut, so the document no longer parses.
        std::string big = "{\"a\":\"" + std::string(1100, 'x') + "\"}";
        EXPECT_NE(0, handle(c.topic, big));
        std::string fits = "{\"a\":\"" + std::string(1023 - 8, 'y') + "\"}";
        ASSERT_EQ(1023u, fits.size());
        EXPECT_EQ(0, handle(c.topic, fits));
        kept = local_kept_text(c.which);
        EXPECT_EQ(fits, kept);
        free(kept);
    }
}

}  // namespace
