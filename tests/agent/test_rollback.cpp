// Network and multi-WAN rollback with the real backup code, the mwan3 fake,
// DNS-tracking state in /var/state, fake init scripts and the real event
// queue (its report document captured).
#include <unistd.h>

#include <ctime>

#include "agent_links.h"
#include "events.h"
#include "module_fixture.h"
#include "rollback.h"

using namespace agenttest;

namespace {

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Documents captured by the fake shadow_publish installed in SetUp.
std::vector<std::string> g_published;

// Sends the queued events in one report: its document, empty when none.
std::string report() {
  // The empty result covers both a failed update and a call that published nothing.
  size_t before = g_published.size();
  if (aws_iot_update_events() != 0 || g_published.size() == before) return "";
  return g_published.back();
}

// Drives the event report's ack callback directly, as the shadow client would after a publish.
void ack(shadow_ack_status status) { event_report_ack_cb("thing", SHADOW_UPDATE, status, "", nullptr); }

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // Searching again from at + 1 also counts overlapping matches.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RollbackTest : public AgentTest {
 protected:
  // Installs fake init scripts for the services a rollback restarts, writes the baseline network
  // and multi-WAN configs that later assertions compare against, and captures published documents
  // before rollback_init runs.
  void SetUp() override {
    AgentTest::SetUp();
    for (const char *s : {"network", "quectel-CM", "smwan_configure"})
      ASSERT_EQ(harness::run({harness::harnessPath("make-fake-init"), s}).exitCode(), 0);
    harness::writeFile("/etc/config/network", "config interface 'wan'\n\toption proto 'dhcp'\n");
    harness::writeFile("/etc/config/simple_multi_wan", "config smwan 'g'\n\toption enabled '1'\n");
    g_published.clear();
    event_queues_reset();
    agent_links l{};
    l.registered = [] { return 1; };
    l.shadow_publish = [](shadow_index, const char *doc, shadow_ack_callback, void *) {
      g_published.push_back(doc);
      return 0;
    };
    agent_links_set(&l);
    rollback_init();
  }
  void TearDown() override {
    rollback_deinit();
    event_queues_reset();
    agent_links_set(nullptr);
    AgentTest::TearDown();
  }
  // Writes the fake mwan3 status output and the DNS-tracking state that the rollback check reads.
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
  // 0 means no deadline: the option is empty or is reported as "(missing)".
  static long long deadline(const char *option) {
    std::string v = uciOption(std::string("korvo.korvo.") + option);
    return v.empty() || v == "(missing)" ? 0 : std::stoll(v);
  }
  static void change(const std::string &file) { harness::writeFile(file, "config interface 'new'\n"); }
};

TEST_F(RollbackTest, ChangeIsKeptWhileTheGatewayStaysOnline) {
  // Arming backs up the network config and stores a deadline about 120 s ahead, with 2 s of
  // tolerance for the clock.
  ASSERT_EQ(network_rollback_arm(), 0);
  EXPECT_TRUE(exists("/etc/config/network.backup"));
  EXPECT_NEAR(deadline("interfaceRollbackTimer"), ::time(nullptr) + 120, 2);
  EXPECT_TRUE(network_rollback_timer_armed());
  change("/etc/config/network");
  connectivity(true, true);
  // Connectivity is good, so the timer's check keeps the new config, drops the backup and clears
  // the deadline without raising an event.
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(harness::readFile("/etc/config/network"), "config interface 'new'\n");
  EXPECT_FALSE(exists("/etc/config/network.backup"));
  EXPECT_EQ(state().networkMarks, 1);
  EXPECT_FALSE(events_pending());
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
    event_queues_reset();
    ::unlink("/run/suite/calls.log");
    ASSERT_EQ(network_rollback_arm(), 0);
    change("/etc/config/network");
    connectivity(c.mwan3, c.dns);
    ASSERT_TRUE(runTimers());
    EXPECT_EQ(harness::readFile("/etc/config/network"), "config interface 'wan'\n\toption proto 'dhcp'\n");
    // Restoring queries mwan3 status, then restarts network and quectel-CM in that order.
    EXPECT_EQ(calls(), "mwan3 status\ninit.d/network restart\ninit.d/quectel-CM restart\n");
    std::string doc = report();
    EXPECT_EQ(count(doc, "\"event\":"), 1u) << doc;
    EXPECT_NE(doc.find(std::string("\"network\":[{\"event\":\"interface_rollback\"")), std::string::npos) << doc;
    EXPECT_NE(doc.find(std::string("\"data\":{\"reason\":\"") + c.reason + "\"}"), std::string::npos) << doc;
    // The rollback also leaves a UCI mark with its reason, which is cleared only once the event
    // report is accepted, as checked below.
    EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_event"), "1");
    EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_reason"), c.reason);
    EXPECT_EQ(deadline("interfaceRollbackTimer"), 0);
  }
  // 32 retries: the mark stays while the report is refused, and goes once
  // the event was reported.
  for (int i = 0; i < 32; ++i) {
    ack(SHADOW_ACK_REJECTED);
    ASSERT_TRUE(event_type_pending(EV_INTERFACE_ROLLBACK)) << i;
    ASSERT_NE(report(), "");
  }
  EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_event"), "1");
  ack(SHADOW_ACK_ACCEPTED);
  EXPECT_FALSE(events_pending());
  EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_event"), "0");
  // The last reason, dns_not_resolved, is no longer in the reason option.
  EXPECT_EQ(uciOption("korvo.korvo.interface_rollback_reason").find("dns_not_resolved"), std::string::npos);
  EXPECT_TRUE(syslog_.waitFor("interface_rollback event report SUCCESS"));
}

TEST_F(RollbackTest, MultiwanRollsBackOnlyWhenOffline) {
  ASSERT_EQ(multiwan_rollback_arm(), 0);
  EXPECT_NEAR(deadline("multiwanRollbackTimer"), ::time(nullptr) + 120, 2);
  change("/etc/config/simple_multi_wan");
  connectivity(false, true);
  ASSERT_TRUE(runTimers());
  // Offline: the backup is restored and smwan_configure is restarted.
  EXPECT_EQ(harness::readFile("/etc/config/simple_multi_wan"), "config smwan 'g'\n\toption enabled '1'\n");
  EXPECT_NE(calls().find("init.d/smwan_configure restart"), std::string::npos);
  std::string doc = report();
  EXPECT_EQ(count(doc, "\"event\":"), 1u) << doc;
  EXPECT_NE(doc.find("\"network\":[{\"event\":\"multiwan_rollback\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"data\":{\"reason\":\"mwan3_offline\"}"), std::string::npos) << doc;
  EXPECT_EQ(uciOption("korvo.korvo.multiwan_rollback_event"), "1");
  EXPECT_EQ(uciOption("korvo.korvo.multiwan_rollback_reason"), "mwan3_offline");

  ASSERT_EQ(multiwan_rollback_arm(), 0);
  change("/etc/config/simple_multi_wan");
  connectivity(true, false);  // DNS tracking does not count here
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(harness::readFile("/etc/config/simple_multi_wan"), "config interface 'new'\n");
  // mwan3 is online, so the change is kept and marked once.
  EXPECT_EQ(state().multiwanMarks, 1);
  EXPECT_FALSE(exists("/etc/config/simple_multi_wan.backup"));
}

TEST_F(RollbackTest, NoBackupNoChange) {
  ::unlink("/etc/config/simple_multi_wan");
  // With no config to back up, arming fails and leaves no deadline and no timer.
  EXPECT_EQ(multiwan_rollback_arm(), -1);
  EXPECT_EQ(deadline("multiwanRollbackTimer"), 0);
  EXPECT_FALSE(multiwan_rollback_timer_armed());
  // Network arming fails once the network, wireless and quectel configs are all gone.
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
    // Writes only the network deadline; the multi-WAN deadline is absent, so its timer stays off.
    harness::writeFile("/etc/config/korvo",
                       "config korvo 'korvo'\n\toption interfaceRollbackTimer '" + std::to_string(c.network) + "'\n");
    auto before = Clock::now();
    rollback_timers_restore();
    FakeTimer *t = timer("Network Rollback Timer");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->armed);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(t->due - before).count();
    // The wait is checked within 30 ms. 60 s remaining scales to 60000 / kTimeDivisor, and a
    // deadline further off than the 120 s window is clamped to the full 120000 / kTimeDivisor.
    EXPECT_NEAR(wait, c.restMs, 30);
    EXPECT_FALSE(timer("Multiwan Rollback Timer")->armed);
    // Disarms the fake so that the next case sees a fresh arming.
    t->armed = false;
  }
  // Past the deadline: checked during the restore itself.
  dev_create_backup_network();
  change("/etc/config/network");
  connectivity(false, false);
  harness::writeFile("/etc/config/korvo",
                     "config korvo 'korvo'\n\toption interfaceRollbackTimer '" + std::to_string(now - 5) + "'\n");
  // A deadline 5 s in the past makes the restore check at once. Both checks fail, so the backup is
  // restored and an event is queued.
  rollback_timers_restore();
  EXPECT_EQ(harness::readFile("/etc/config/network"), "config interface 'wan'\n\toption proto 'dhcp'\n");
  EXPECT_TRUE(event_type_pending(EV_INTERFACE_ROLLBACK));
  EXPECT_EQ(deadline("interfaceRollbackTimer"), 0);
}

}  // namespace
