/*
 * Exercises the system-settings layer inside the sandbox fixture: config() plants package files,
 * the setters read JSON documents, and option() and calls() show what was written and which init
 * scripts ran. The getter builds one JSON document from the system, lorawan and brennic packages.
 * The document setter passes each member to its own section setter, and services are restarted
 * after the writes. Password, factory-reset and log-file helpers are checked through recorded
 * commands and files, including text that would do harm if a shell read it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "devconf.h"
#include "devconf_fixture.h"
#include "harness/devconf_support.h"

namespace {

// A system package with every field the document reads; it lists nine NTP servers, and the
// document shows only the first eight.
const char *kFullSystem = R"(config system
	option hostname 'gw-7'
	option zonename 'Europe/Berlin'
	option timezone 'CET-1CEST,M3.5.0,M10.5.0/3'
	option log_expired '7'
	option log_ip '10.0.0.9'
	option log_port '514'
	option log_poll '30'
	option log_upload '1'
	option log_memory_low '1'

config breathing_light 'breathing_light'
	option mode 'on'
	option abnormal_color 'red'
	option normal_color 'green'
	option normal_freq '2'

config timeserver 'ntp'
	option enable '0'
	option enable_server '1'
	list server 's1'
	list server 's2'
	list server 's3'
	list server 's4'
	list server 's5'
	list server 's6'
	list server 's7'
	list server 's8'
	list server 's9'
)";

class SystemSettings : public DevconfSandbox {
 protected:
  // dev_get_system_config returns a heap string that the caller frees; a null result is read as an
  // empty document, so comparisons fail instead of crashing.
  static std::string document() {
    char *text = dev_get_system_config();
    std::string s = text ? text : "";
    std::free(text);
    return s;
  }
  // Empties the log of recorded commands, so each check sees only the calls made by the step under
  // test.
  static void clearCalls() { harness::writeFile("/run/suite/calls.log", ""); }
  // The smallest setup the setters work against: a named ntp section with one server, a stored
  // LoRa log level of 6 and battery service on.
  void useMinimalSystem() {
    config("system", "config system\n\toption hostname 'gw'\n\nconfig timeserver 'ntp'\n\tlist server 'old'\n");
    config("lorawan", "config network 'network'\n\toption log_level '6'\n");
    config("brennic", "config brennic 'brennic'\n\toption enable '1'\n");
  }
};

TEST_F(SystemSettings, DocumentFromFullAndEmptyConfiguration) {
  config("system", kFullSystem);
  config("lorawan", "config network 'network'\n\toption log_level '7'\n");
  config("brennic", "config brennic 'brennic'\n\toption enable '2'\n");
  // Stored values come back typed: log_expired becomes the number expire, log_poll a number,
  // log_upload a boolean, the stored LoRa level 7 the name debug, and brennic enable '2' true;
  // timezone is not reported.
  EXPECT_EQ(document(),
            "{\"system\":{\"hostname\":\"gw-7\",\"zonename\":\"Europe/Berlin\"},"
            "\"breathing_light\":{\"mode\":\"on\",\"abnormal_color\":\"red\",\"normal_color\":\"green\",\"normal_freq\":\"2\"},"
            "\"syslog\":{\"expire\":7,\"log_ip\":\"10.0.0.9\",\"log_port\":\"514\",\"log_poll\":30,\"log_upload\":true,"
            "\"log_level\":\"debug\"},"
            "\"power\":{\"solar_panel\":{\"enable_battery_service\":true}},"
            "\"ntp\":{\"enable\":false,\"enable_server\":true,\"servers\":[\"s1\",\"s2\",\"s3\",\"s4\",\"s5\",\"s6\",\"s7\",\"s8\"]}}");
  // Nothing stored at all: every member with its defaults.
  ::unlink("/etc/config/system");
  ::unlink("/etc/config/lorawan");
  ::unlink("/etc/config/brennic");
  // With no files, zonename falls back to UTC, NTP reads as enabled with no servers, the log level
  // reads as notice, and sections with nothing stored appear as empty objects.
  EXPECT_EQ(document(),
            "{\"system\":{\"zonename\":\"UTC\"},\"breathing_light\":{},"
            "\"syslog\":{\"log_ip\":\"\",\"log_port\":\"\",\"log_upload\":false,\"log_level\":\"notice\"},"
            "\"power\":{},\"ntp\":{\"enable\":true,\"enable_server\":false,\"servers\":[]}}");
}

TEST_F(SystemSettings, StoredLogLevelOutsideTheTableShowsNotice) {
  // Each stored value has no entry in the level table: 8 and -1 fall outside the eight names, and
  // "abc" and "3x" are not whole numbers, so every one reads as notice.
  for (const char *stored : {"8", "-1", "abc", "3x"}) {
    config("lorawan", std::string("config network 'network'\n\toption log_level '") + stored + "'\n");
    cJSON *doc = cJSON_Parse(document().c_str());
    const cJSON *syslog = cJSON_GetObjectItemCaseSensitive(doc, "syslog");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(syslog, "log_level")->valuestring, "notice") << stored;
    cJSON_Delete(doc);
  }
}

TEST_F(SystemSettings, TimeZonesAndHostName) {
  useMinimalSystem();
  // Each zone from the shared examples is stored together with the POSIX string the table gives
  // it.
  for (const auto &c : kZoneExamples) {
    std::string doc = std::string("{\"system\":{\"zonename\":\"") + c.zone + "\"}}";
    EXPECT_EQ(dev_set_system_config_json(doc.c_str()), 0);
    EXPECT_EQ(option("system.@system[0].zonename"), c.zone);
    EXPECT_EQ(option("system.@system[0].timezone"), c.tz);
  }
  // Names that newer zone lists turned into links: set, with the string of
  // the zone they link to.
  for (const auto &f : kFormerZones) {
    // The linked-to zone is set first only to learn its TZ string, which the former name must then
    // reproduce.
    ASSERT_EQ(dev_set_system_config_json((std::string("{\"system\":{\"zonename\":\"") + f.zone + "\"}}").c_str()), 0);
    std::string tz = option("system.@system[0].timezone");
    ASSERT_EQ(dev_set_system_config_json((std::string("{\"system\":{\"zonename\":\"") + f.name + "\"}}").c_str()), 0);
    EXPECT_EQ(option("system.@system[0].zonename"), f.name);
    EXPECT_EQ(option("system.@system[0].timezone"), tz) << f.name;
  }
  // A known starting zone, so the failed sets below can be seen to leave both options untouched.
  ASSERT_EQ(dev_set_system_config_json("{\"system\":{\"zonename\":\"Pacific/Wallis\"}}"), 0);
  clearCalls();
  harness::devconf::clearLog();
  // None of these names is in the table, including a lowercase form of UTC.
  for (const char *unknown : {"America/New_York", "utc", "Mars/Olympus"}) {
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "zonename", unknown);
    // An unknown zone still returns 0 and still restarts the system service once per call, and
    // each call writes two log lines: the attempt, then an error at priority 3.
    EXPECT_EQ(dev_set_system_system_config(obj), 0);
    cJSON_Delete(obj);
    EXPECT_EQ(option("system.@system[0].zonename"), "Pacific/Wallis") << unknown;
    EXPECT_EQ(option("system.@system[0].timezone"), "<+12>-12") << unknown;
  }
  EXPECT_EQ(calls(), "init.d/system restart\ninit.d/system restart\ninit.d/system restart\n");
  auto log = harness::devconf::logLines();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].text, "setting zonename to America/New_York");
  EXPECT_EQ(log[1].priority, 3);
  EXPECT_EQ(log[1].text, "no such zonename:America/New_York in database");

  clearCalls();
  // A 200-byte hostname is stored cut to 127 bytes. A number in its place writes nothing, but the
  // system service is restarted anyway, as the second recorded restart shows.
  EXPECT_EQ(dev_set_system_config_json(("{\"system\":{\"hostname\":\"" + std::string(200, 'h') + "\"}}").c_str()), 0);
  EXPECT_EQ(option("system.@system[0].hostname"), std::string(127, 'h'));
  EXPECT_EQ(dev_set_system_config_json("{\"system\":{\"hostname\":5}}"), 0);  // wrong type: kept
  EXPECT_EQ(option("system.@system[0].hostname"), std::string(127, 'h'));
  EXPECT_EQ(calls(), "init.d/system restart\ninit.d/system restart\n");
}

TEST_F(SystemSettings, SyslogWritesAndRestartRules) {
  useMinimalSystem();
  // Every syslog change restarts these three; the LoRa services below are added only when the
  // requested level differs from the stored one.
  const std::string base = "init.d/system restart\ninit.d/logger restart\ninit.d/log restart\n";
  const std::string lora =
      "init.d/packet_forwarder restart\ninit.d/sx130x_lora_pkt_fwd restart\ninit.d/station restart\n"
      "init.d/sx130x_station restart\ninit.d/tarnwick restart\ninit.d/loragwbridge restart\n"
      "init.d/awsproxy restart\n";
  struct Case {
    const char *doc;
    int storedBefore;
    std::string calls;
    const char *levelAfter;
  } const cases[] = {
      {R"({"syslog":{"log_level":"info"}})", 6, base, "6"},   // unchanged: LoRa services keep running
      {R"({"syslog":{}})", 6, base + lora, "6"},              // no level counts as 5
      {R"({"syslog":{"log_level":"debug"}})", 6, base + lora, "7"},
      {R"({"syslog":{"log_level":"Debug"}})", 7, base + lora, "5"},  // unknown name: 5
      {R"({"syslog":{"log_level":"notice"}})", 5, base, "5"},
  };
  // Each case stores a level, applies the document, and compares both the restarts and the level
  // left in lorawan. A missing level is compared as 5 but leaves the stored 6 in place, while an
  // unknown name such as Debug is written as 5.
  for (const auto &c : cases) {
    config("lorawan", "config network 'network'\n\toption log_level '" + std::to_string(c.storedBefore) + "'\n");
    clearCalls();
    EXPECT_EQ(dev_set_system_config_json(c.doc), 0);
    EXPECT_EQ(calls(), c.calls) << c.doc;
    EXPECT_EQ(option("lorawan.network.log_level"), c.levelAfter) << c.doc;
  }

  // expire 3.9 is stored cut to 3, and log_port given as a number is not stored as text, so the
  // reader reports it unreadable.
  EXPECT_EQ(dev_set_system_config_json(
                R"({"syslog":{"expire":3.9,"log_ip":"10.1.1.1","log_port":514,"log_poll":60,"log_upload":true}})"),
            0);
  EXPECT_EQ(option("system.@system[0].log_expired"), "3");
  EXPECT_EQ(option("system.@system[0].log_ip"), "10.1.1.1");
  EXPECT_EQ(option("system.@system[0].log_port"), "(unreadable)");  // not a string
  EXPECT_EQ(option("system.@system[0].log_poll"), "60");
  EXPECT_EQ(option("system.@system[0].log_upload"), "1");
  // A syslog document without log_upload writes it as 0 instead of leaving the earlier 1.
  EXPECT_EQ(dev_set_system_config_json(R"({"syslog":{"log_ip":"x"}})"), 0);
  EXPECT_EQ(option("system.@system[0].log_upload"), "0");  // absent: written 0
}

TEST_F(SystemSettings, BreathingLightPowerAndNtp) {
  useMinimalSystem();
  // Appends a breathing_light section so the setter has a named section to update.
  config("system", config("system") + "\nconfig breathing_light 'breathing_light'\n\toption mode 'off'\n");
  clearCalls();
  // normal_freq given as a number is not written as text; one breathing_lightd restart follows.
  EXPECT_EQ(dev_set_system_config_json(R"({"breathing_light":{"mode":"blink","normal_color":"blue","normal_freq":3}})"), 0);
  EXPECT_EQ(option("system.breathing_light.mode"), "blink");
  EXPECT_EQ(option("system.breathing_light.normal_color"), "blue");
  EXPECT_EQ(option("system.breathing_light.normal_freq"), "(unreadable)");
  EXPECT_EQ(calls(), "init.d/breathing_lightd restart\n");

  clearCalls();
  // Turning the battery service off also writes alarm_enable 0 and a low_battery threshold of 20;
  // turning it on sets alarm_enable back to 1.
  EXPECT_EQ(dev_set_system_config_json(R"({"power":{"solar_panel":{"enable_battery_service":false}}})"), 0);
  EXPECT_EQ(option("brennic.brennic.enable"), "0");
  EXPECT_EQ(option("brennic.brennic.alarm_enable"), "0");
  EXPECT_EQ(option("brennic.brennic.low_battery"), "20");
  EXPECT_EQ(dev_set_system_config_json(R"({"power":{"solar_panel":{"enable_battery_service":true}}})"), 0);
  EXPECT_EQ(option("brennic.brennic.alarm_enable"), "1");
  // An empty power object changes nothing and restarts nothing, so only two brennic restarts are
  // recorded; a null object is rejected with 1.
  EXPECT_EQ(dev_set_system_config_json(R"({"power":{}})"), 0);  // nothing to do
  EXPECT_EQ(calls(), "init.d/brennic restart\ninit.d/brennic restart\n");
  EXPECT_EQ(dev_set_system_power_config(nullptr), 1);

  clearCalls();
  // The number 7 among the servers is skipped; the strings are stored as a list and read back
  // joined with spaces.
  EXPECT_EQ(dev_set_system_config_json(R"({"ntp":{"enable":true,"servers":["a.pool","b.pool",7,"c.pool"]}})"), 0);
  EXPECT_EQ(option("system.ntp.enable"), "1");
  EXPECT_EQ(option("system.ntp.enable_server"), "0");
  EXPECT_EQ(option("system.ntp.server"), "a.pool b.pool c.pool");
  // Without a servers member the list stays, but the absent enable is written as 0. An empty
  // servers array removes the list, so it then reads as unreadable.
  EXPECT_EQ(dev_set_system_config_json(R"({"ntp":{"enable_server":true}})"), 0);  // no servers: list kept
  EXPECT_EQ(option("system.ntp.server"), "a.pool b.pool c.pool");
  EXPECT_EQ(option("system.ntp.enable"), "0");
  EXPECT_EQ(dev_set_system_config_json(R"({"ntp":{"servers":[]}})"), 0);
  EXPECT_EQ(option("system.ntp.server"), "(unreadable)");
  EXPECT_EQ(calls(), "init.d/sysntpd restart\ninit.d/sysntpd restart\ninit.d/sysntpd restart\n");

  // A missing ntp section is a failure the document setter reports.
  config("system", "config system\n\toption hostname 'gw'\n");
  clearCalls();
  harness::devconf::clearLog();
  // The ntp setter fails because the section is missing, yet the document setter returns 0 and
  // only logs one error; members that are not objects are skipped without any restart.
  EXPECT_EQ(dev_set_system_config_json(R"({"ntp":{"enable":true},"power":"on","system":[]})"), 0);
  EXPECT_EQ(calls(), "");  // members that are not objects are not applied
  auto log = harness::devconf::logLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].priority, 3);
  EXPECT_EQ(log[0].text, "problem appyling ntp configuration");
}

TEST_F(SystemSettings, DocumentSetterOrderAndErrors) {
  useMinimalSystem();
  clearCalls();
  // The keys are given in reverse, and the restarts show the fixed order: system, syslog,
  // breathing light, power, ntp. Empty objects still restart their service.
  EXPECT_EQ(dev_set_system_config_json(R"({"ntp":{},"power":{"solar_panel":{"enable_battery_service":true}},
      "breathing_light":{},"syslog":{"log_level":"info"},"system":{}})"),
            0);
  EXPECT_EQ(calls(),
            "init.d/system restart\n"
            "init.d/system restart\ninit.d/logger restart\ninit.d/log restart\n"
            "init.d/breathing_lightd restart\n"
            "init.d/brennic restart\n"
            "init.d/sysntpd restart\n");
  // Text that does not parse, and a null document, both return 1.
  EXPECT_EQ(dev_set_system_config_json("{"), 1);
  EXPECT_EQ(dev_set_system_config_json(nullptr), 1);
}

TEST_F(SystemSettings, LogLevelAndLogSpace) {
  // The LoRa log level defaults to 5 when nothing is stored. dev_check_free_log_space reports 1
  // once when log_memory_low is set and clears the flag, so the next call reports 0.
  EXPECT_EQ(dev_get_lorawan_log_level(), 5);
  config("lorawan", "config network 'network'\n\toption log_level '3'\n");
  EXPECT_EQ(dev_get_lorawan_log_level(), 3);
  EXPECT_EQ(dev_check_free_log_space(), 0);
  config("system", "config system\n\toption log_memory_low '1'\n");
  EXPECT_EQ(dev_check_free_log_space(), 1);
  EXPECT_EQ(option("system.@system[0].log_memory_low"), "0");
  EXPECT_EQ(dev_check_free_log_space(), 0);
}

// The password checker stands in at its fixed path; it records its
// arguments, one per line, and answers as the test asks.
void installChecker(const std::string &answer) {
  // The script echoes each argument on its own line into the args file, then prints the answer
  // through printf, so the doubled backslash in C++ becomes a real newline in its output.
  harness::writeFile("/usr/bin/check_password.lua",
                     "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\" >>/run/suite/checker.args; done\n"
                     "printf '" + answer + "'\n",
                     0755);
}

TEST_F(SystemSettings, PasswordCheck) {
  struct Case {
    const char *answer;
    int result;
  } const cases[] = {
      {"correct\\n", 1}, {"CORRECT\\n", 1}, {"wrong\\n", 0}, {"correct", 0},
      {"checking\\ncorrect\\n", 1}, {"correctly\\n", 0}, {"", 0},
  };
  // A match needs a whole line reading correct in any letter case, ending in a newline. That line
  // may follow other lines, but a missing newline, extra letters or no output give 0.
  for (const auto &c : cases) {
    installChecker(c.answer);
    EXPECT_EQ(dev_check_password("secret"), c.result) << c.answer;
  }
  ::unlink("/run/suite/checker.args");
  installChecker("wrong\\n");
  // The hostile password must reach the checker as one argument with its shell text unexpanded, so
  // neither file is created.
  const std::string hostile = "x; touch /tmp/p $(touch /tmp/q) " + std::string(100, 'z');
  EXPECT_EQ(dev_check_password(hostile.c_str()), 0);
  EXPECT_EQ(harness::readFile("/run/suite/checker.args"), "arg:" + hostile + "\n");
  struct stat st;
  EXPECT_NE(::stat("/tmp/p", &st), 0);
  EXPECT_NE(::stat("/tmp/q", &st), 0);
  ::unlink("/usr/bin/check_password.lua");
  // Without the checker script, the check fails with 0.
  EXPECT_EQ(dev_check_password("secret"), 0);
}

TEST_F(SystemSettings, NewPasswordFactoryResetAndLogFile) {
  // The password goes to passwd root on stdin, typed twice, and is never written to a file.
  EXPECT_EQ(dev_set_new_password("s3cr3t pass"), 0);
  EXPECT_EQ(calls(), "passwd root\n");
  EXPECT_EQ(harness::readFile("/run/suite/passwd.stdin"), "s3cr3t pass\ns3cr3t pass\n");
  struct stat st;
  EXPECT_NE(::stat("/tmp/pw", &st), 0);  // never written to a file
  harness::devconf::clearLog();
  // A password with a newline or carriage return is refused with -1 and one log line each, and
  // passwd is not run.
  EXPECT_EQ(dev_set_new_password("a\nb"), -1);
  EXPECT_EQ(dev_set_new_password("a\rb"), -1);
  EXPECT_EQ(calls(), "passwd root\n");
  EXPECT_EQ(harness::devconf::logLines().size(), 2u);

  clearCalls();
  // A factory reset runs firstboot -y and then reboot. With the fake runner failing firstboot, the
  // call returns -1 and reboot never runs.
  EXPECT_EQ(dev_factory_reset(), 0);
  EXPECT_EQ(calls(), "firstboot -y\nreboot \n");
  {
    harness::devconf::FakeRunner runner({{"firstboot", 1, ""}});
    EXPECT_EQ(dev_factory_reset(), -1);
    EXPECT_EQ(runner.calls(), std::vector<std::string>{"firstboot -y"});  // no reboot after a failure
  }

  harness::writeFile("/run/suite/old.log", "x");
  // remove_log_file deletes the file; a path carrying shell text is refused with -1, and its
  // command never runs.
  EXPECT_EQ(remove_log_file("/run/suite/old.log"), 0);
  EXPECT_NE(::stat("/run/suite/old.log", &st), 0);
  EXPECT_EQ(remove_log_file("/run/suite/old.log; touch /run/suite/p"), -1);
  EXPECT_NE(::stat("/run/suite/p", &st), 0);
}

}  // namespace
