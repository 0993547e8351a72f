// The delta handlers of the worker's state (registered, both encryption
// flags: the worker's copy and the reports that mirror them), the reset
// stamps, and the configuration deltas (real UCI files, the command fakes).
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "agent_fixture.h"
#include "harness/fakes.h"
#include "agent_join.h"
#include "agent_timer.h"
#include "hooks.h"
#include "shadow_schema.h"
#include "worker.h"

namespace {

std::set<int> marked() {
    std::set<int> out;
    for (int i = 0; i < REPORT_COUNT; ++i)
        if (report_is_marked(report_id(i))) out.insert(i);
    return out;
}

void clearMarks() {
    for (int i = 0; i < REPORT_COUNT; ++i) report_clear(report_id(i));
}

class DeltaHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        agenttest::writeIdentity(false);
        worker_reset_flags();
        clearMarks();
    }
    void TearDown() override { clearMarks(); }
};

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
    registered_delta_callback("1", 1, nullptr, R"({"state":{"registered":1}})");
    EXPECT_EQ(dev_get_korvo_registered(), 0);
    EXPECT_TRUE(marked().empty());
}

TEST_F(DeltaHandlers, SystemDeltaIsMergedStoredAndReported) {
    shadow_schema_set_path(harness::sourcePath("agent/shadow_schema.json").c_str());
    harness::writeFile("/etc/config/system", "config system\n\toption hostname 'gw'\n");
    harness::writeFile("/run/suite/calls.log", "");
    auto hostname = [] {
        char buf[256];
        return uci_get_config_option("system.@system[0].hostname", buf, sizeof buf) == 0 ? std::string(buf) : "";
    };

    const char *unknown = R"({"state":{"system":{"bogus":{"x":1}}}})";
    system_config_delta_callback("{}", 2, nullptr, unknown);
    EXPECT_EQ(hostname(), "gw");
    EXPECT_TRUE(marked().empty());

    const char *known = R"({"state":{"system":{"system":{"hostname":"gw-new"}}}})";
    system_config_delta_callback("{}", 2, nullptr, known);
    EXPECT_EQ(hostname(), "gw-new");
    EXPECT_NE(harness::readFile("/run/suite/calls.log").find("init.d/system restart"), std::string::npos);
    EXPECT_EQ(marked(), (std::set<int>{REPORT_SYSTEM_CONFIG}));
}

TEST_F(DeltaHandlers, InterfaceDeltaRunsUnderTheRollbackTimer) {
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/network")));
    shadow_schema_set_path(harness::sourcePath("agent/shadow_schema.json").c_str());
    timer_list_init();
    agent_modules_join();
    auto option = [](const char *path) {
        char buf[256];
        return uci_get_config_option(path, buf, sizeof buf) == 0 ? std::string(buf) : "(missing)";
    };
    auto delta = [](long stamp, const char *proto) {
        return "{\"state\":{\"lastNetworkUpdate\":" + std::to_string(stamp) +
               ",\"interface\":{\"wan\":{\"ipv4\":{\"proto\":\"" + proto + "\"}}}}}";
    };
    std::string before = harness::readFile("/etc/config/network");
    long now = long(::time(nullptr));

    // Not newer than the local change: nothing happens.
    dev_set_last_interface_timestamp(uint32_t(now));
    interface_config_delta_callback("{}", 2, nullptr, delta(now, "static").c_str());
    EXPECT_EQ(harness::readFile("/etc/config/network"), before);

    interface_config_delta_callback("{}", 2, nullptr, delta(now + 1, "static").c_str());
    EXPECT_EQ(option("network.wan.proto"), "static");
    EXPECT_EQ(harness::readFile("/etc/config/network.backup"), before);
    EXPECT_NE(option("korvo.korvo.interfaceRollbackTimer"), "");
    EXPECT_TRUE(network_rollback_timer_armed());

    // A second change waits for the first one's verdict.
    interface_config_delta_callback("{}", 2, nullptr, delta(now + 2, "dhcp").c_str());
    EXPECT_EQ(option("network.wan.proto"), "static");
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

    const char *unknown = R"({"version":41,"state":{"bogus":{"x":1}}})";
    lora_config_delta_callback("{}", 2, nullptr, unknown);
    EXPECT_EQ(harness::readFile("/etc/config/lorawan"), before);
    EXPECT_TRUE(marked().empty());

    // The same document again (a second key of it): nothing more.
    const char *doc = R"({"version":42,"state":{"workMode":"basic_station"}})";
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
}

}  // namespace
