/*
 * Checks the backup, removal and rollback calls for the network and multi-WAN packages against
 * config files in the sandbox, then the mwan3 status parser and the connectivity checks built on
 * it. Each TEST_F writes files with config() or state(), calls the C API and compares file
 * contents, calls() (the commands recorded in order) and the harness's log lines. A backup sits
 * next to its file with a .backup suffix. Rollback copies the backups back, leaves no backup
 * behind, and restarts the services even when nothing was backed up. The parser cases feed canned
 * mwan3 status text straight to parseMwan3Status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "devconf.h"
#include "devconf_fixture.h"
#include "harness/devconf_support.h"
#include "mwan3_status.h"

namespace {

using harness::devconf::FakeRunner;

class NetBackup : public DevconfSandbox {
 protected:
  // Any successful stat counts, so a directory at the path also exists.
  static bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // The zeroed struct makes a failed stat report mode 0; the mask keeps the permission, setuid,
  // setgid and sticky bits and drops the file-type bits.
  static unsigned mode(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

// Bytes that a text-mode copy or a shell would mangle.
const std::string kNetwork = std::string("config interface 'wan'\n\toption proto 'dhcp'\n\0\xff\r\n", 49);

TEST_F(NetBackup, BackupIsByteIdenticalAndKeepsMode) {
  // kNetwork holds an embedded NUL, 0xff and CR, so only a binary copy matches. Its explicit
  // length of 49 is the 48 written bytes plus the literal's closing NUL, which without the length
  // would be cut at the first NUL. Mode 0600 is what the backup must keep.
  harness::writeFile("/etc/config/network", kNetwork, 0600);
  config("wireless", "config wifi-device 'radio0'\n");
  config("quectel", "config quectel 'q'\n");
  // One call backs up all three packages: network, wireless and quectel.
  EXPECT_EQ(dev_create_backup_network(), 0);
  EXPECT_EQ(harness::readFile("/etc/config/network.backup"), kNetwork);
  EXPECT_EQ(mode("/etc/config/network.backup"), 0600u);
  EXPECT_EQ(config("wireless.backup"), "config wifi-device 'radio0'\n");
  EXPECT_EQ(config("quectel.backup"), "config quectel 'q'\n");
  EXPECT_EQ(calls(), "");  // no command runs for a backup

  // Removal deletes every backup file, and it still returns 0 when none are left.
  EXPECT_EQ(dev_remove_backup_network(), 0);
  EXPECT_FALSE(exists("/etc/config/network.backup"));
  EXPECT_FALSE(exists("/etc/config/quectel.backup"));
  EXPECT_EQ(dev_remove_backup_network(), 0);  // nothing left to remove
}

TEST_F(NetBackup, RollbackRestoresAndRestarts) {
  const std::string network = "config interface 'wan'\n\toption proto 'dhcp'\n";
  config("network", network);
  config("wireless", "old wireless\n");
  config("quectel", "old quectel\n");
  ASSERT_EQ(dev_create_backup_network(), 0);
  // Changed through UCI so the rollback has an edit to undo in network as well as the rewritten
  // wireless file.
  ASSERT_EQ(uci_set_config_option("network.wan.proto", "static"), 0);
  config("wireless", "new wireless\n");

  // Each backup is copied over its file and then removed, and the network service restarts before
  // quectel-CM.
  EXPECT_EQ(dev_rollback_network(), 0);
  EXPECT_EQ(config("network"), network);
  EXPECT_EQ(config("wireless"), "old wireless\n");
  EXPECT_EQ(config("quectel"), "old quectel\n");
  EXPECT_FALSE(exists("/etc/config/network.backup"));
  EXPECT_EQ(calls(), "init.d/network restart\ninit.d/quectel-CM restart\n");

  // Without backups the restarts still run.
  EXPECT_EQ(dev_rollback_network(), 0);
  // With no backup the file stays as it is, and the call still reports 0.
  EXPECT_EQ(config("network"), network);
  EXPECT_EQ(calls(), "init.d/network restart\ninit.d/quectel-CM restart\n"
                     "init.d/network restart\ninit.d/quectel-CM restart\n");
}

TEST_F(NetBackup, MissingFileLeavesNoStaleBackup) {
  config("network", "first\n");
  config("quectel", "modem v1\n");
  ASSERT_EQ(dev_create_backup_network(), 0);
  ASSERT_EQ(config("quectel.backup"), "modem v1\n");
  // The modem package goes away; a new backup must not keep the old copy,
  // or a rollback would bring back a file that no longer belongs.
  ::unlink("/etc/config/quectel");
  config("network", "second\n");
  // The second backup drops quectel.backup because its source is gone. No wireless backup appears
  // because this test never wrote a wireless file.
  EXPECT_EQ(dev_create_backup_network(), 0);
  EXPECT_EQ(config("network.backup"), "second\n");
  EXPECT_FALSE(exists("/etc/config/quectel.backup"));
  EXPECT_FALSE(exists("/etc/config/wireless.backup"));
  // Rollback restores only what was backed up, so quectel is not brought back.
  EXPECT_EQ(dev_rollback_network(), 0);
  EXPECT_FALSE(exists("/etc/config/quectel"));
  EXPECT_EQ(config("network"), "second\n");
}

TEST_F(NetBackup, UnreadableSourceFails) {
  // A directory in place of the wireless file makes that one copy fail.
  ASSERT_EQ(::mkdir("/etc/config/wireless", 0755), 0);  // a directory cannot be copied
  config("network", "n\n");
  // One failed copy makes the whole call return -1, yet the other files are still copied.
  EXPECT_EQ(dev_create_backup_network(), -1);
  EXPECT_EQ(config("network.backup"), "n\n");  // the others are still backed up
}

TEST_F(NetBackup, MultiWan) {
  // Unlike the network calls, the multi-WAN calls return non-zero when the file or backup to act
  // on is missing.
  EXPECT_NE(dev_create_backup_multiwan(), 0);  // no file
  EXPECT_NE(dev_remove_backup_multiwan(), 0);
  config("simple_multi_wan", "config smwan 'g'\n\toption mode 'failover'\n");
  EXPECT_EQ(dev_create_backup_multiwan(), 0);
  EXPECT_EQ(config("simple_multi_wan.backup"), config("simple_multi_wan"));
  config("simple_multi_wan", "changed\n");
  EXPECT_EQ(dev_rollback_multiwan(), 0);
  EXPECT_EQ(config("simple_multi_wan"), "config smwan 'g'\n\toption mode 'failover'\n");
  EXPECT_EQ(calls(), "init.d/smwan_configure restart\n");
  // The failed rollback still restarts smwan_configure, so two restarts are recorded.
  EXPECT_NE(dev_rollback_multiwan(), 0);  // backup used up; restart runs anyway
  EXPECT_EQ(calls(), "init.d/smwan_configure restart\ninit.d/smwan_configure restart\n");
  EXPECT_EQ(dev_create_backup_multiwan(), 0);
  EXPECT_EQ(dev_remove_backup_multiwan(), 0);
  EXPECT_FALSE(exists("/etc/config/simple_multi_wan.backup"));
}

// Sections matter to the parser: interface status, ipv4 policies, ipv6 policies and the directly
// connected networks, where reading stops.
const char *kStatus = R"(Interface status:
 interface wan is online and tracking is active
 interface wan0 is offline and tracking is down
 interface wwan is disabled and tracking is down

Current ipv4 policies:
wan_only:
 wan (100%)
balanced:
 wan (50%)
 wwan (50%)
wwan_first:
 wwan (100%)
 wan (0%)
lastresort:
 wan (100%)

Current ipv6 policies:
v6:
 wan0 (100%)

Directly connected ipv4 networks:
 interface wwan is online
Active ipv4 user rules:
)";

// Rules the cases fix. trackingOnline needs "interface X is online" inside the Interface status
// section, which ends at a blank line. active goes only to the first member of the first ipv4
// policy not ending in _only whose share is 100%. For kStatus, wan_only is skipped, balanced opens
// with wan at 50% and does not decide, and wwan_first makes wwan active. Matching ignores case and
// a trailing CR. An overlong line or the directly connected section ends all reading.
TEST(Mwan3Parse, CannedOutputs) {
  struct Case {
    const char *name;
    std::string text;
    const char *uplink;
    bool active, online;
  } const cases[] = {
      {"wan online, not the deciding member", kStatus, "wan", false, true},
      {"wan0 offline, v6 policy ignored", kStatus, "wan0", false, false},
      // a two-member policy comes first: only its first member line counts
      {"wwan decides after balanced", kStatus, "wwan", true, false},
      {"upper case", "INTERFACE STATUS:\n interface WAN is ONLINE x\n\nCurrent ipv4 policies:\nb:\n WAN (100%)\n",
       "wan", true, true},
      {"_only skipped", "Current ipv4 policies:\nwan_only:\n wan (100%)\n", "wan", false, false},
      {"balanced decides", "Current ipv4 policies:\nbalanced:\n wan (100%)\n", "wan", true, false},
      {"other uplink inactive", "Current ipv4 policies:\nbalanced:\n wan (100%)\n", "wwan", false, false},
      {"50% does not decide", "Current ipv4 policies:\nbalanced:\n wan (50%)\n wwan (50%)\n", "wan", false, false},
      {"status word only", "Interface status:\n interface wan is online\n", "wan", false, true},
      {"no status word", "Interface status:\n interface wan is\n", "wan", false, false},
      {"offline", "Interface status:\n interface wan is offline and tracking is down\n", "wan", false, false},
      {"interface scan ends at a blank line", "Interface status:\n\n interface wan is online\n", "wan", false, false},
      {"policy scan ends at the next section",
       "Current ipv4 policies:\nCurrent ipv6 policies:\nv6:\n wan (100%)\n", "wan", false, false},
      {"reading ends", "Directly connected ipv4 networks:\nInterface status:\n interface wan is online\n", "wan",
       false, false},
      {"overlong line", "Interface status:\n interface wan is " + std::string(5000, 'x') + "\n interface wan is online\n",
       "wan", false, false},
      {"empty", "", "wan", false, false},
      {"CRLF", "Interface status:\r\n interface wan is online\r\n", "wan", false, true},
  };
  // Each case's name goes into the failure message, since all cases share one loop.
  for (const auto &c : cases) {
    auto st = devconf::parseMwan3Status(c.text, c.uplink);
    EXPECT_EQ(st.active, c.active) << c.name;
    EXPECT_EQ(st.trackingOnline, c.online) << c.name;
  }
}

TEST_F(NetBackup, ConnectivityThroughTheFakeRunner) {
  // The runner answers "mwan3 status" with exit 0 and kStatus, and records each command it is
  // asked to run.
  FakeRunner runner({{"mwan3 status", 0, kStatus}});
  harness::devconf::clearLog();
  // The result counts interfaces tracking online: only wan, since wan0 is offline and wwan is
  // disabled.
  EXPECT_EQ(dev_check_internet_connection(), 1);
  EXPECT_EQ(runner.calls(), std::vector<std::string>{"mwan3 status"});
  // One log line per status-section interface, priority 6 when online and 4 when offline.
  auto log = harness::devconf::logLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].priority, 6);
  EXPECT_EQ(log[0].text, "interface wan is tracking online");
  EXPECT_EQ(log[1].priority, 4);
  EXPECT_EQ(log[1].text, "interface wan0 is tracking offline");
  EXPECT_EQ(log[2].text, "interface wwan is tracking offline");

  // The caller owns the returned object and the printed text, hence cJSON_Delete and free. wwan is
  // active through wwan_first but not tracking online.
  cJSON *st = dev_get_mwan3_status("wwan");
  char *text = cJSON_PrintUnformatted(st);
  EXPECT_STREQ(text, "{\"active\":true,\"tracking-online\":false}");
  std::free(text);
  cJSON_Delete(st);
}

TEST_F(NetBackup, StatusCommandNotStarted) {
  // An exit of -1 stands for a command that could not be started.
  FakeRunner runner({{"mwan3", -1, ""}});
  harness::devconf::clearLog();
  EXPECT_EQ(dev_get_mwan3_status("wan"), nullptr);
  // No status text means no interface is counted and nothing is logged.
  EXPECT_EQ(dev_check_internet_connection(), 0);
  EXPECT_TRUE(harness::devconf::logLines().empty());
}

TEST_F(NetBackup, ConnectivityThroughTheRealRunnerAndFake) {
  // With no FakeRunner in scope the command really runs. The sandbox's mwan3 answers from this
  // scratch file, and the call shows in calls().
  harness::writeFile("/run/suite/mwan3-status",
                     "Interface status:\n interface wan is online\n interface wwan is online\n");
  // Both listed interfaces are online. With no policy section, neither is active.
  EXPECT_EQ(dev_check_internet_connection(), 2);
  EXPECT_EQ(calls(), "mwan3 status\n");
  cJSON *st = dev_get_mwan3_status("wan");
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(st, "tracking-online")));
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(st, "active")));
  // Member order is fixed: "active" comes first, then "tracking-online".
  EXPECT_EQ(st->child->string, std::string("active"));
  cJSON_Delete(st);
}

TEST_F(NetBackup, DnstrackCounts) {
  harness::devconf::clearLog();
  EXPECT_EQ(dev_check_dnstrack_connection(), 0);  // nothing at all
  // State values per interface: wan and wan0 count (1 and 2), and wwan with 0 does not.
  state("dnstrack", "dnstrack.dnstrack=dnstrack\n"
                    "dnstrack.dnstrack.test_wan='1'\n"
                    "dnstrack.dnstrack.test_wan0='2'\n"
                    "dnstrack.dnstrack.test_wwan='0'\n");
  EXPECT_EQ(dev_check_dnstrack_connection(), 2);  // no base file, state only
  auto log = harness::devconf::logLines();
  // The first three lines come before the per-interface results, which follow in the order wan,
  // wan0, wwan.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3].text, "dnstrack wan is online");
  EXPECT_EQ(log[3].priority, 6);
  EXPECT_EQ(log[5].text, "dnstrack wwan is offline");
  EXPECT_EQ(log[5].priority, 4);

  config("dnstrack", "config dnstrack 'dnstrack'\n\toption interval '30'\n");
  state("dnstrack", "dnstrack.dnstrack.test_wwan='1'\ndnstrack.dnstrack.test_wan='x'\n");
  // With a base file the state values are still read: wwan counts, the non-numeric wan and the
  // absent wan0 do not, so 1.
  EXPECT_EQ(dev_check_dnstrack_connection(), 1);  // wan0 missing, wan not a number
}

}  // namespace
