/*
 * Checks the generated table TZ, a flat array of TZ_ROWS name and TZ-string pairs, against the
 * shared examples, against its own shape, and against a fresh run of the generator script.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "devconf_fixture.h"
#include "harness/process.h"
#include "tz.h"

namespace {

// Scans the pairs in a line; a name missing from the table gives "(none)".
std::string lookup(const std::string &name) {
  for (unsigned i = 0; i < TZ_ROWS; ++i)
    if (name == TZ[2 * i]) return TZ[2 * i + 1];
  return "(none)";
}

TEST(TimeZones, KnownZones) {
  for (const auto &c : kZoneExamples) EXPECT_EQ(lookup(c.zone), c.tz) << c.zone;
  EXPECT_EQ(lookup("utc"), "(none)");
  EXPECT_EQ(lookup("America/New_York"), "(none)");
}

TEST(TimeZones, FormerNamesTakeTheirZonesString) {
  for (const auto &f : kFormerZones) {
    EXPECT_NE(lookup(f.zone), "(none)") << f.zone;
    EXPECT_EQ(lookup(f.name), lookup(f.zone)) << f.name;
  }
}

// Row 0 is UTC. The remaining rows must be unique, sorted by byte value, free of underscores, and
// each must have a non-empty string.
TEST(TimeZones, TableShape) {
  ASSERT_GE(TZ_ROWS, 452u);
  EXPECT_STREQ(TZ[0], "UTC");
  EXPECT_STREQ(TZ[1], "UTC");
  EXPECT_STREQ(TZ[2], "Africa/Abidjan");
  EXPECT_STREQ(TZ[2 * (TZ_ROWS - 1)], "Pacific/Wallis");
  std::set<std::string> names;
  int etc = 0;
  for (unsigned i = 1; i < TZ_ROWS; ++i) {
    std::string name = TZ[2 * i];
    EXPECT_EQ(name.find('_'), std::string::npos) << name;
    EXPECT_FALSE(std::string(TZ[2 * i + 1]).empty()) << name;
    EXPECT_TRUE(names.insert(name).second) << "repeated " << name;
    if (i > 1) {
      EXPECT_LT(std::string(TZ[2 * i - 2]), name);  // byte order
    }
    etc += name.rfind("Etc/GMT", 0) == 0;
  }
  EXPECT_EQ(etc, 27);
}

// The generator reads this machine's tzdata, so the comparison only holds when its version line
// matches the one the table was built from; otherwise the test is skipped.
TEST(TimeZones, GeneratorReproducesTheTable) {
  std::ifstream zi("/usr/share/zoneinfo/tzdata.zi");
  std::string first;
  std::getline(zi, first);
  if (first != std::string("# version ") + TZ_TZDATA_VERSION)
    GTEST_SKIP() << "this machine's tzdata is not " << TZ_TZDATA_VERSION << " (" << first << ")";
  std::string out = "/run/suite/tz_table.cpp";
  auto r = harness::run({"python3", harness::sourcePath("devconf/gen-tz-table.py"), out});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(harness::readFile(out), harness::readFile(harness::sourcePath("devconf/tz_table.cpp")));
}

}  // namespace
