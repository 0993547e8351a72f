// Shared set-up of the configuration library's sandbox tests: a private
// /tmp (UCI's save directory) and UCI files written into /etc/config.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/process.h"

class DevconfSandbox : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness::privateTmp()); }
  static void config(const std::string &pkg, const std::string &text) {
    harness::writeFile("/etc/config/" + pkg, text);
  }
  static std::string config(const std::string &pkg) { return harness::readFile("/etc/config/" + pkg); }
  static void state(const std::string &pkg, const std::string &text) {
    harness::writeFile("/var/state/" + pkg, text);
  }
  static std::string calls() { return harness::readFile("/run/suite/calls.log"); }
};
