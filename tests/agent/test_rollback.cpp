// Network and multi-WAN rollback with the real backup code, the mwan3 fake,
// DNS-tracking state in /var/state and fake init scripts.
#include <unistd.h>

#include <ctime>

#include "module_fixture.h"
#include "rollback.h"

using namespace agenttest;

namespace {

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

class RollbackTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    for (const char *s : {"network", "quectel-CM", "smwan_configure"})
      ASSERT_EQ(harness::run({harness::harnessPath("make-fake-init"), s}).exitCode(), 0);
    harness::writeFile("/etc/config/network", "config interface 'wan'\n\toption proto 'dhcp'\n");
    harness::writeFile("/etc/config/simple_multi_wan", "config smwan 'g'\n\toption enabled '1'\n");
    rollback_init();
  }
  void TearDown() override {
    rollback_deinit();
    AgentTest::TearDown();
  }
  static void connectivity(bool mwan3, bool dns) {
    harness::writeFile("/run/suite/mwan3-status", std::string("Interface status:\n interface wan is ") +
                                                      (mwan3 ? "online" : "offline") + "\n");
    harness::writeFile("/var/state/dnstrack", std::string("dnstrack.dnstrack=dnstrack\n"
                                                          "dnstrack.dnstrack.test_wan='") +
                                                  (dns ? "1" : "0") + "'\n");
  }
  static FakeTimer *timer(const std::string &name) {
    for (auto &t : state().timers)
      if (t.name == name) return &t;
    return nullptr;
  }
  static long long deadline(const char *option) {
    std::string v = uciOption(std::string("korvo.korvo.") + option);
    return v.empty() || v == "(missing)" ? 0 : std::stoll(v);
  }
  static void change(const std::string &file) { harness::writeFile(file, "config interface 'new'\n"); }
};

TEST_F(RollbackTest, ChangeIsKeptWhileTheGatewayStaysOnline) {
  ASSERT_EQ(network_rollback_arm(), 0);
  EXPECT_TRUE(exists("/etc/config/network.backup"));
  EXPECT_NEAR(deadline("interfaceRollbackTimer"), ::time(nullptr) + 120, 2);
  EXPECT_TRUE(network_rollback_timer_armed());
  change("/etc/config/network");
  connectivity(true, true);
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(harness::readFile("/etc/config/network"), "config interface 'new'\n");
  EXPECT_FALSE(exists("/etc/config/network.backup"));
  EXPECT_EQ(state().networkMarks, 1);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(deadline("interfaceRollbackTimer"), 0);
  EXPECT_FALSE(network_rollback_timer_armed());
}

TEST_F(RollbackTest, LostConnectivityRestoresTheNetwork) {
  struct Case {
    bool mwan3, dns;
    const char *reason;
  } cases[] = {{false, true, "mwan3_offline"}, {false, false, "mwan3_offline"}, {true, false, "dns_not_resolved"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    {
      std::lock_guard lock(state().mutex);
      state().events.clear();
    }
    ::unlink("/run/suite/calls.log");
    ASSERT_EQ(network_rollback_arm(), 0);
    change("/etc/config/network");
    connectivity(c.mwan3, c.dns);
    ASSERT_TRUE(runTimers());
    EXPECT_EQ(harness::readFile("/etc/config/network"), "config interface 'wan'\n\toption proto 'dhcp'\n");
    EXPECT_EQ(calls(), "mwan3 status\ninit.d/network restart\ninit.d/quectel-CM restart\n");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, kEventInterfaceRollback);
    EXPECT_EQ(ev[0].category, kEventCategoryNetwork);
    EXPECT_EQ(ev[0].retries, 32);
    EXPECT_EQ(ev[0].data, std::string("{\"reason\": \"") + c.reason + "\"}");
    EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_event"), "1");
    EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_reason"), c.reason);
    EXPECT_EQ(deadline("interfaceRollbackTimer"), 0);
  }
  rollback_event_reported(kEventInterfaceRollback, true);
  EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_event"), "0");
  EXPECT_TRUE(syslog_.waitFor("interface_rollback event report SUCCESS"));
}

TEST_F(RollbackTest, MultiwanRollsBackOnlyWhenOffline) {
  ASSERT_EQ(multiwan_rollback_arm(), 0);
  EXPECT_NEAR(deadline("multiwanRollbackTimer"), ::time(nullptr) + 120, 2);
  change("/etc/config/simple_multi_wan");
  connectivity(false, true);
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(harness::readFile("/etc/config/simple_multi_wan"), "config smwan 'g'\n\toption enabled '1'\n");
  EXPECT_NE(calls().find("init.d/smwan_configure restart"), std::string::npos);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, kEventMultiwanRollback);
  EXPECT_EQ(ev[0].data, "{\"reason\": \"mwan3_offline\"}");
  EXPECT_EQ(uciOption("korvo.korvo.multiwan_rollback_reason"), "mwan3_offline");

  ASSERT_EQ(multiwan_rollback_arm(), 0);
  change("/etc/config/simple_multi_wan");
  connectivity(true, false);  // DNS tracking does not count here
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(harness::readFile("/etc/config/simple_multi_wan"), "config interface 'new'\n");
  EXPECT_EQ(state().multiwanMarks, 1);
  EXPECT_FALSE(exists("/etc/config/simple_multi_wan.backup"));
}

TEST_F(RollbackTest, NoBackupNoChange) {
  ::unlink("/etc/config/simple_multi_wan");
  EXPECT_EQ(multiwan_rollback_arm(), -1);
  EXPECT_EQ(deadline("multiwanRollbackTimer"), 0);
  EXPECT_FALSE(multiwan_rollback_timer_armed());
  for (const char *f : {"network", "wireless", "quectel"}) ::unlink((std::string("/etc/config/") + f).c_str());
  EXPECT_EQ(network_rollback_arm(), -1);
  EXPECT_EQ(deadline("interfaceRollbackTimer"), 0);
}

TEST_F(RollbackTest, RestartResumesTheRestOrChecksAtOnce) {
  long long now = ::time(nullptr);
  struct Case {
    long long network, multiwan;  // deadlines
    long restMs;                  // expected wait of the network timer (scaled)
  } cases[] = {
      {now + 60, 0, 60000 / kTimeDivisor},
      {now + 100000, 0, 120000 / kTimeDivisor},  // the clock stepped back
  };
  for (const Case &c : cases) {
    harness::writeFile("/etc/config/korvo",
                       "config korvo 'korvo'\n\toption interfaceRollbackTimer '" + std::to_string(c.network) + "'\n");
    auto before = Clock::now();
    rollback_timers_restore();
    FakeTimer *t = timer("Network Rollback Timer");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->armed);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(t->due - before).count();
    EXPECT_NEAR(wait, c.restMs, 30);
    EXPECT_FALSE(timer("Multiwan Rollback Timer")->armed);
    t->armed = false;
  }
  // Past the deadline: checked during the restore itself.
  dev_create_backup_network();
  change("/etc/config/network");
  connectivity(false, false);
  harness::writeFile("/etc/config/korvo",
                     "config korvo 'korvo'\n\toption interfaceRollbackTimer '" + std::to_string(now - 5) + "'\n");
  rollback_timers_restore();
  EXPECT_EQ(harness::readFile("/etc/config/network"), "config interface 'wan'\n\toption proto 'dhcp'\n");
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(deadline("interfaceRollbackTimer"), 0);
}

}  // namespace
