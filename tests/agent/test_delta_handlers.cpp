// The delta handlers of the worker's state (registered, both encryption
// flags: the worker's copy and the reports that mirror them), the reset
// stamps, and the configuration deltas (real UCI files, the command fakes).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "agent_fixture.h"
#include "harness/fakes.h"
#include "agent.h"
#include "agent_join.h"
#include "agent_links.h"
#include "events.h"
#include "agent_timer.h"
#include "hooks.h"
#include "shadow_schema.h"
#include "worker.h"

namespace {

// The marked ids are held as plain ints, so expected sets can be written straight from the enum
// values.
std::set<int> marked() {
    std::set<int> out;
    for (int i = 0; i < REPORT_COUNT; ++i)
        if (report_is_marked(report_id(i))) out.insert(i);
    return out;
}

// Returns the option's text, or "(missing)" when the UCI read fails.
std::string uciOption(const std::string &path) {
    char buf[1024];
    return uci_get_config_option(path.c_str(), buf, sizeof buf) == 0 ? buf : "(missing)";
}

// The log that the command fakes append to. Tests empty it first, then compare it against the
// commands expected to run.
std::string calls() { return harness::readFile("/run/suite/calls.log"); }

void clearMarks() {
    for (int i = 0; i < REPORT_COUNT; ++i) report_clear(report_id(i));
}

class DeltaHandlers : public ::testing::Test {
protected:
    // worker_reset_flags itself marks four reports, so clearMarks must come after it for each test
    // to start with none marked.
    void SetUp() override {
        agenttest::writeIdentity(false);
        worker_reset_flags();
        clearMarks();
    }
    void TearDown() override { clearMarks(); }
};

// A classic flag of 1 marks the LoRa config and basic info. A gateway-config flag of 2 marks the
// devconfig basic, network, multiwan and system configs and the network status. A flag of 0 marks
// nothing for either. In every row, the worker's matching flag ends equal to the delta.
TEST_F(DeltaHandlers, EncryptionFlagsMarkTheirReports) {
    struct Case {
        bool gatewayConfig;
        int32_t flag;
        std::set<int> marks;
    } cases[] = {
        {false, 0, {}},
        {false, 1, {REPORT_LORA_CONFIG, REPORT_BASIC_INFO}},
        {true, 0, {}},
        {true, 2,
         {REPORT_DEVCONFIG_BASIC, REPORT_NETWORK_CONFIG, REPORT_MULTIWAN_CONFIG, REPORT_SYSTEM_CONFIG,
          REPORT_NETWORK_STATUS}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.gatewayConfig) + " " + std::to_string(c.flag));
        clearMarks();
        int32_t store = c.flag;
        // The item points at a local int32; the handler is given the decimal text of the same
        // value.
        shadow_key_value item{.key = "encrypt_en", .data = &store, .data_len = sizeof store,
                              .type = SHADOW_JSON_INT32, .delta_callback = nullptr};
        std::string text = std::to_string(c.flag);
        if (c.gatewayConfig) encrypt_gateway_config_delta_callback(text.c_str(), text.size(), &item, "{}");
        else encrypt_classic_delta_callback(text.c_str(), text.size(), &item, "{}");
        EXPECT_EQ((c.gatewayConfig ? g_worker.encrypt_gateway_config : g_worker.encrypt_classic).load(), c.flag);
        EXPECT_EQ(marked(), c.marks);
    }
}

TEST_F(DeltaHandlers, RegisteredIsStoredAndMarksBasicInfo) {
    // "true" stores 1 in both the device setting and the worker's copy, and marks basic info and
    // devconfig basic. "false" stores 0 in the setting only and marks basic info alone.
    registered_delta_callback("true", 4, nullptr, R"({"state":{"registered":true}})");
    EXPECT_EQ(dev_get_korvo_registered(), 1);
    EXPECT_EQ(g_worker.registered.load(), 1);
    EXPECT_EQ(marked(), (std::set<int>{REPORT_BASIC_INFO, REPORT_DEVCONFIG_BASIC}));

    clearMarks();
    registered_delta_callback("false", 5, nullptr, R"({"state":{"registered":false}})");
    EXPECT_EQ(dev_get_korvo_registered(), 0);
    EXPECT_EQ(g_worker.registered.load(), 1) << "the worker keeps its copy";
    EXPECT_EQ(marked(), (std::set<int>{REPORT_BASIC_INFO}));

    clearMarks();
    // A numeric 1 rather than a boolean is expected to change nothing: the setting stays 0 and
    // nothing is marked.
    registered_delta_callback("1", 1, nullptr, R"({"state":{"registered":1}})");
    EXPECT_EQ(dev_get_korvo_registered(), 0);
    EXPECT_TRUE(marked().empty());
}

TEST_F(DeltaHandlers, SystemDeltaIsMergedStoredAndReported) {
    // The schema is loaded from the source tree. The hostname is read through the anonymous system
    // section.
    shadow_schema_set_path(harness::sourcePath("agent/shadow_schema.json").c_str());
    harness::writeFile("/etc/config/system", "config system\n\toption hostname 'gw'\n");
    harness::writeFile("/run/suite/calls.log", "");
    auto hostname = [] {
        char buf[256];
        return uci_get_config_option("system.@system[0].hostname", buf, sizeof buf) == 0 ? std::string(buf) : "";
    };

    // A section that the schema doesn't know leaves the hostname as it was and marks nothing.
    const char *unknown = R"({"state":{"system":{"bogus":{"x":1}}}})";
    system_config_delta_callback("{}", 2, nullptr, unknown);
    EXPECT_EQ(hostname(), "gw");
    EXPECT_TRUE(marked().empty());

    // A known key is written to the file, the system restart is logged among the fake commands,
    // and the system config is marked.
    const char *known = R"({"state":{"system":{"system":{"hostname":"gw-new"}}}})";
    system_config_delta_callback("{}", 2, nullptr, known);
    EXPECT_EQ(hostname(), "gw-new");
    EXPECT_NE(harness::readFile("/run/suite/calls.log").find("init.d/system restart"), std::string::npos);
    EXPECT_EQ(marked(), (std::set<int>{REPORT_SYSTEM_CONFIG}));
}

TEST_F(DeltaHandlers, InterfaceDeltaRunsUnderTheRollbackTimer) {
    // The network fixtures are copied in, the timer list is cleared and the modules are joined
    // before any interface delta is delivered.
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/network")));
    shadow_schema_set_path(harness::sourcePath("agent/shadow_schema.json").c_str());
    timer_list_init();
    agent_modules_join();
    auto option = [](const char *path) {
        char buf[256];
        return uci_get_config_option(path, buf, sizeof buf) == 0 ? std::string(buf) : "(missing)";
    };
    auto deltaText = [](const std::string &stamp, const char *proto) {
        return "{\"state\":{\"lastNetworkUpdate\":" + stamp +
               ",\"interface\":{\"wan\":{\"ipv4\":{\"proto\":\"" + proto + "\"}}}}}";
    };
    auto delta = [&](long stamp, const char *proto) { return deltaText(std::to_string(stamp), proto); };
    std::string before = harness::readFile("/etc/config/network");
    // Stamps are built from the current wall time, so the stored local stamp and each delta stamp
    // compare as intended.
    long now = long(::time(nullptr));

    // Not newer than the local change: nothing happens.
    dev_set_last_interface_timestamp(uint32_t(now));
    // A delta whose stamp equals the local one is ignored: the network file is unchanged.
    interface_config_delta_callback("{}", 2, nullptr, delta(now, "static").c_str());
    EXPECT_EQ(harness::readFile("/etc/config/network"), before);
    // A stamp that is no whole number of seconds within 32 bits: refused.
    for (const char *stamp : {"1e12", "4294967296", "-5", "1800000000.5"}) {
        interface_config_delta_callback("{}", 2, nullptr, deltaText(stamp, "static").c_str());
        EXPECT_EQ(harness::readFile("/etc/config/network"), before) << stamp;
        EXPECT_EQ(dev_get_last_interface_timestamp(), uint32_t(now)) << stamp;
        EXPECT_FALSE(network_rollback_timer_armed()) << stamp;
    }

    // A stamp one second newer is applied. The previous file is kept as network.backup, the
    // rollback option is set and the rollback timer is armed.
    interface_config_delta_callback("{}", 2, nullptr, delta(now + 1, "static").c_str());
    EXPECT_EQ(option("network.wan.proto"), "static");
    EXPECT_EQ(harness::readFile("/etc/config/network.backup"), before);
    EXPECT_NE(option("korvo.korvo.interfaceRollbackTimer"), "");
    EXPECT_TRUE(network_rollback_timer_armed());

    // A second change waits for the first one's verdict.
    interface_config_delta_callback("{}", 2, nullptr, delta(now + 2, "dhcp").c_str());
    EXPECT_EQ(option("network.wan.proto"), "static");
    // The rollback that the accepted change left armed is torn down.
    rollback_deinit();
}

TEST_F(DeltaHandlers, LoraDeltaIsAppliedOncePerVersion) {
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/lora")));
    shadow_schema_set_path(harness::sourcePath("agent/shadow_schema.json").c_str());
    harness::writeFile("/run/suite/calls.log", "");
    auto mode = [] {
        char buf[64];
        return uci_get_config_option("lorawan.network.mode", buf, sizeof buf) == 0 ? std::string(buf) : "";
    };
    std::string before = harness::readFile("/etc/config/lorawan");

    // A section the schema doesn't know, under version 41, leaves the file unchanged and marks
    // nothing.
    const char *unknown = R"({"version":41,"state":{"bogus":{"x":1}}})";
    lora_config_delta_callback("{}", 2, nullptr, unknown);
    EXPECT_EQ(harness::readFile("/etc/config/lorawan"), before);
    EXPECT_TRUE(marked().empty());

    // The same document again (a second key of it): nothing more.
    const char *doc = R"({"version":42,"state":{"workMode":"basic_station"}})";
    // Version 42 is applied once: the mode is written, commands are logged and the LoRa config is
    // marked. The same document delivered again, through another key's text, adds no commands and
    // no marks.
    lora_config_delta_callback("basic_station", 13, nullptr, doc);
    std::string calls = harness::readFile("/run/suite/calls.log");
    EXPECT_EQ(mode(), "basic_station");
    EXPECT_NE(calls, "");
    EXPECT_EQ(marked(), (std::set<int>{REPORT_LORA_CONFIG}));
    clearMarks();
    lora_config_delta_callback("{}", 2, nullptr, doc);
    EXPECT_EQ(harness::readFile("/run/suite/calls.log"), calls);
    EXPECT_TRUE(marked().empty());
}

TEST_F(DeltaHandlers, ResetStamps) {
    harness::writeFile("/run/suite/calls.log", "");
    // The first factory-reset stamp is only recorded; a different one resets.
    lastfactoryreset_delta_callback("100", 3, nullptr, R"({"state":{"lastfactoryreset":100}})");
    EXPECT_EQ(dev_get_last_factory_reset_timestamp(), 100u);
    EXPECT_EQ(marked(), (std::set<int>{REPORT_LORA_CONFIG}));
    EXPECT_EQ(harness::readFile("/run/suite/calls.log"), "");
    clearMarks();
    lastfactoryreset_delta_callback("100", 3, nullptr, R"({"state":{"lastfactoryreset":100}})");
    EXPECT_EQ(harness::readFile("/run/suite/calls.log"), "");
    lastfactoryreset_delta_callback("200", 3, nullptr, R"({"state":{"lastfactoryreset":200}})");
    EXPECT_EQ(harness::readFile("/run/suite/calls.log"), "firstboot -y\nreboot \n");

    // The same config-reset stamp again changes nothing.
    dev_set_last_config_reset_timestamp(300);
    clearMarks();
    lastconfigreset_delta_callback("300", 3, nullptr, R"({"state":{"lastconfigreset":300}})");
    EXPECT_TRUE(marked().empty());

    // Stamps that are no whole number of seconds within 32 bits store
    // nothing and reset nothing.
    for (const char *stamp : {"-5", "1e12", "4294967296", "250.5", "-0.5"}) {
        for (auto handler : {lastconfigreset_delta_callback, lastfactoryreset_delta_callback}) {
            // The key name is chosen by comparing function pointers, since the loop holds only the
            // handler.
            bool config = handler == lastconfigreset_delta_callback;
            std::string doc = std::string("{\"state\":{\"") + (config ? "lastconfigreset" : "lastfactoryreset") +
                              "\":" + stamp + "}}";
            handler(stamp, uint32_t(std::strlen(stamp)), nullptr, doc.c_str());
            EXPECT_EQ(dev_get_last_config_reset_timestamp(), 300u) << doc;
            EXPECT_EQ(dev_get_last_factory_reset_timestamp(), 100u) << doc;
        }
    }
    EXPECT_TRUE(marked().empty());
    EXPECT_EQ(harness::readFile("/run/suite/calls.log"), "firstboot -y\nreboot \n");
}

// The agent-settings delta: the firmware-update bypass against the local
// setting, the endpoints, and the remote reboot with its repeated number.
class KorvoDelta : public DeltaHandlers {
protected:
    // SetUp also empties the command log and the event queues. It installs links that report
    // registration as 1, and a shadow_publish that keeps the document in published() and returns
    // 0, so queued events can be read back.
    void SetUp() override {
        DeltaHandlers::SetUp();
        harness::writeFile("/run/suite/calls.log", "");
        event_queues_reset();
        agent_links l{};
        l.registered = [] { return 1; };
        l.shadow_publish = [](shadow_index, const char *doc, shadow_ack_callback, void *) {
            published() = doc;
            return 0;
        };
        agent_links_set(&l);
    }
    void TearDown() override {
        event_queues_reset();
        agent_links_set(nullptr);
        DeltaHandlers::TearDown();
    }
    static std::string &published() {
        static std::string doc;
        return doc;
    }
    // The events queued so far, as the event report would carry them.
    static std::string queuedEvents() {
        // If events are pending, they are published through the fake link, the queues are cleared
        // and the captured document is returned. Otherwise the result is empty.
        published().clear();
        if (!events_pending()) return "";
        aws_iot_update_events();
        event_queues_reset();
        return published();
    }
    // Writes a korvo config that is registered, followed by the given option lines.
    static void writeKorvo(const std::string &options) {
        harness::writeFile("/etc/config/korvo", "config korvo 'korvo'\n\toption registered '1'\n" + options);
    }
    // The value is wrapped under state.korvo, and the same text is passed as the delta's own
    // value.
    static void deliver(const std::string &korvo) {
        std::string doc = "{\"state\":{\"korvo\":" + korvo + "}}";
        korvo_config_delta_callback(korvo.c_str(), uint32_t(korvo.size()), nullptr, doc.c_str());
    }
};

TEST_F(KorvoDelta, BypassOtaYieldsToANewerLocalSetting) {
    struct Case {
        const char *name, *stored, *delta;
        const char *ota, *stamp;  // korvo.korvo.ota / lastotaupdate afterwards
        bool allowed, marked;
        const char *event;  // data of the queued bypass_ota_update, or ""
    } cases[] = {
        {"newer cloud value", "\toption ota '1'\n\toption lastotaupdate '100'\n",
         R"({"bypassOTA":true,"timestamp":200})", "0", "200", false, true, ""},
        {"older cloud value, other flag", "\toption ota '1'\n\toption lastotaupdate '300'\n",
         R"({"bypassOTA":true,"timestamp":200})", "1", "300", true, false, "false"},
        {"same time, other flag", "\toption ota '0'\n\toption lastotaupdate '300'\n",
         R"({"bypassOTA":false,"timestamp":300})", "0", "300", true, false, "true"},
        {"older cloud value, same flag", "\toption ota '0'\n\toption lastotaupdate '300'\n",
         R"({"bypassOTA":true,"timestamp":200})", "0", "200", false, true, ""},
        {"no timestamp", "\toption ota '1'\n\toption lastotaupdate '100'\n", R"({"bypassOTA":true})", "1",
         "100", true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeKorvo(c.stored);
        clearMarks();
        // ota_allowed is reset to true for each row, so false afterwards shows the delta cleared
        // it.
        g_settings.ota_allowed = true;
        deliver(c.delta);
        EXPECT_EQ(uciOption("korvo.korvo.ota"), c.ota);
        EXPECT_EQ(uciOption("korvo.korvo.lastotaupdate"), c.stamp);
        EXPECT_EQ(g_settings.ota_allowed.load(), c.allowed);
        EXPECT_EQ(report_is_marked(REPORT_LORA_CONFIG), c.marked);
        std::string sent = queuedEvents();
        if (*c.event) {
            EXPECT_NE(sent.find("\"bypass_ota_update\""), std::string::npos) << sent;
            EXPECT_NE(sent.find(std::string("\"data\":") + c.event), std::string::npos) << sent;
        } else {
            EXPECT_EQ(sent, "");
        }
    }
}

TEST_F(KorvoDelta, ChangedEndpointsAreStoredAndEndTheWorker) {
    writeKorvo("\toption iotcore_endpoint 'iot.old'\n\toption api_endpoint 'https://api.old/upload-api'\n"
               "\toption ota_endpoint 'ota.old'\n\toption log_endpoint 'log.old'\n");
    // An unchanged iotcore endpoint and a numeric ota endpoint are left as they were. The changed
    // log endpoint is stored and sets the worker's stop flag.
    deliver(R"({"iotcore_endpoint":"iot.old","ota_endpoint":5,"log_endpoint":"log.new"})");
    EXPECT_EQ(uciOption("korvo.korvo.iotcore_endpoint"), "iot.old");
    EXPECT_EQ(uciOption("korvo.korvo.ota_endpoint"), "ota.old");
    EXPECT_EQ(uciOption("korvo.korvo.log_endpoint"), "log.new");
    EXPECT_TRUE(g_worker.stop.load());

    worker_reset_flags();
    // Changed api and iotcore endpoints are both stored and set stop again.
    deliver(R"({"api_endpoint":"https://api.new/upload-api","iotcore_endpoint":"iot.new"})");
    EXPECT_EQ(uciOption("korvo.korvo.api_endpoint"), "https://api.new/upload-api");
    EXPECT_EQ(uciOption("korvo.korvo.iotcore_endpoint"), "iot.new");
    EXPECT_TRUE(g_worker.stop.load());

    // The same values again: the worker keeps running.
    worker_reset_flags();
    // Sending the stored values again leaves stop unset and runs no command.
    deliver(R"({"api_endpoint":"https://api.new/upload-api","iotcore_endpoint":"iot.new","log_endpoint":"log.new"})");
    EXPECT_FALSE(g_worker.stop.load());
    EXPECT_EQ(calls(), "");
}

TEST_F(KorvoDelta, RebootRunsOncePerNumber) {
    // With 7 stored as the last reboot, 7 does nothing. 8 is stored and reboots once. 8 again does
    // nothing, and the string "9" does nothing and is not stored. No delivery sets the worker's
    // stop flag.
    writeKorvo("\toption lastreboot '7'\n");
    deliver(R"({"reboot":7})");
    EXPECT_EQ(calls(), "") << "the number the gateway already rebooted for";
    deliver(R"({"reboot":8})");
    EXPECT_EQ(uciOption("korvo.korvo.lastreboot"), "8");
    EXPECT_EQ(calls(), "reboot \n");
    deliver(R"({"reboot":8})");
    deliver(R"({"reboot":"9"})");
    EXPECT_EQ(calls(), "reboot \n");
    EXPECT_EQ(uciOption("korvo.korvo.lastreboot"), "8");
    EXPECT_FALSE(g_worker.stop.load());

    // A number beyond what the setting holds reboots once, not at every
    // later delta that carries it.
    deliver(R"({"reboot":3000000000})");
    deliver(R"({"reboot":3000000000})");
    EXPECT_EQ(calls(), "reboot \nreboot \n");
}

}  // namespace
