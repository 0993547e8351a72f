// Shared helpers of the configuration library's sandbox tests: UCI files in
// /etc/config and /var/state, the calls log, zone examples.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devconf.h"
#include "harness/process.h"

// Zone names and their POSIX TZ strings that the time-zone table must hold.
struct ZoneExample {
  const char *zone, *tz;
};
inline constexpr ZoneExample kZoneExamples[] = {
    {"UTC", "UTC"},
    {"Africa/Abidjan", "GMT0"},
    {"Africa/Addis Ababa", "EAT-3"},
    {"America/New York", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Sao Paulo", "<-03>3"},
    {"Asia/Kolkata", "IST-5:30"},
    {"Asia/Shanghai", "CST-8"},
    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
    {"Etc/GMT+1", "<-01>1"},
    {"Etc/GMT-14", "<+14>-14"},
    {"Pacific/Wallis", "<+12>-12"},
};

// Names that newer zone lists merged into or renamed to another zone; the
// table keeps them with that zone's TZ string.
struct FormerZone {
  const char *name, *zone;
};
inline constexpr FormerZone kFormerZones[] = {
    {"Europe/Uzhgorod", "Europe/Kyiv"},         {"Europe/Zaporozhye", "Europe/Kyiv"},
    {"Europe/Kiev", "Europe/Kyiv"},             {"America/Nipigon", "America/Toronto"},
    {"America/Thunder Bay", "America/Toronto"}, {"America/Rainy River", "America/Winnipeg"},
    {"America/Yellowknife", "America/Edmonton"}, {"Australia/Currie", "Australia/Hobart"},
    {"Pacific/Enderbury", "Pacific/Kanton"},    {"Asia/Choibalsan", "Asia/Ulaanbaatar"},
};

class DevconfSandbox : public ::testing::Test {
 protected:
  static void config(const std::string &pkg, const std::string &text) {
    harness::writeFile("/etc/config/" + pkg, text);
  }
  static std::string config(const std::string &pkg) { return harness::readFile("/etc/config/" + pkg); }
  static void state(const std::string &pkg, const std::string &text) {
    harness::writeFile("/var/state/" + pkg, text);
  }
  static std::string calls() { return harness::readFile("/run/suite/calls.log"); }
  // An option by dotted path, "(unreadable)" when it cannot be read.
  static std::string option(const std::string &path) {
    char buf[600];
    return uci_get_config_option(path.c_str(), buf, sizeof buf) == 0 ? buf : "(unreadable)";
  }
};
