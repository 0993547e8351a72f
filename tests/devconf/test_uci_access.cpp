/*
 * Tests the configuration-access layer against sandboxed package files. Dotted-path reads and
 * writes commit at once, and state reads also see run-time values. A typed family works on an
 * opened context and a loaded package, and reaches the file only after save and commit. The file
 * also covers the helpers that clear network-server sections and the splitting, formatting and
 * log-level helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devconf.h"
#include "devconf_fixture.h"

namespace {

// An anonymous system section with assorted values, and a named ntp section holding a three-item
// list and a one-item list.
const char *kSystem = R"(config system
	option hostname 'gw-1'
	option log_size '64'
	option negative '-12'
	option big '300'
	option word 'abc'
	list listopt 'x'

config timeserver 'ntp'
	option enabled '1'
	list server 'a.pool'
	list server 'b.pool'
	list server 'c.pool'
	list single 'only-one'
)";

class UciAccess : public DevconfSandbox {
 protected:
  // Each test starts from kSystem plus a package whose one option is 600 bytes, longer than the
  // 512-byte buffer used to show truncation.
  void SetUp() override {
    DevconfSandbox::SetUp();
    config("system", kSystem);
    config("long", "config x 'x'\n\toption v '" + std::string(600, 'v') + "'\n");
  }
};

TEST_F(UciAccess, DottedPathReads) {
  struct Case {
    const char *path;
    int len;
    int rc;
    std::string text;
  } const cases[] = {
      {"system.ntp", 64, 0, "timeserver"},  // a section reads as its type
      {"system.@system[0].hostname", 64, 0, "gw-1"},
      {"system.@system[0].hostname", 3, 0, "gw"},
      {"system.ntp.server", 64, 0, "a.pool b.pool c.pool"},
      {"system.ntp.server", 9, 0, "a.pool b"},  // joined, then cut to len - 1
      {"system.ntp.server", 7, 0, "a.pool"},
      {"system.ntp.server", 1, 0, ""},
      {"system.ntp.single", 64, 0, "only-one"},
      {"long.x.v", 512, 0, std::string(511, 'v')},
      {"system.nosuch", 64, 1, ""},
      {"system.nosuch.opt", 64, 1, ""},
      {"system.ntp.missing", 64, 1, ""},
      {"system.@system[3].hostname", 64, 1, ""},
      {"nopkg.a.b", 64, 1, ""},
      {"system..x", 64, 1, ""},
      {nullptr, 64, 1, ""},
  };
  // A section path reads as its type. A list is joined with single spaces and then cut to len - 1
  // bytes, so len 9 keeps "a.pool b". Every failure returns 1 and leaves an empty string, a null
  // path included.
  for (const auto &c : cases) {
    // Eight spare bytes filled with '#': the byte at index len must survive, which shows nothing
    // was written past the given length.
    std::vector<char> buf(static_cast<size_t>(c.len) + 8, '#');
    const char *path = c.path ? c.path : "(null)";
    EXPECT_EQ(uci_get_config_option(c.path, buf.data(), c.len), c.rc) << path;
    EXPECT_EQ(std::string(buf.data()), c.text) << path;
    EXPECT_EQ(buf[static_cast<size_t>(c.len)], '#') << path << ": written past len";
  }
}

TEST_F(UciAccess, StateReadSeesRunTimeState) {
  config("net", "config interface 'wan'\n\toption proto 'dhcp'\n");
  state("net", "net.wan.up='1'\n");
  state("dnstrack", "dnstrack.dnstrack=dnstrack\ndnstrack.dnstrack.test_wan='2'\n");
  char buf[32];
  // A config read ignores run-time state. A state read sees state values, stored options, and a
  // package that exists only as state.
  EXPECT_EQ(uci_get_config_option("net.wan.up", buf, sizeof buf), 1);
  EXPECT_EQ(uci_get_state_option("net.wan.up", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(uci_get_state_option("net.wan.proto", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "dhcp");
  // A package that exists only as state.
  EXPECT_EQ(uci_get_config_option("dnstrack.dnstrack.test_wan", buf, sizeof buf), 1);
  EXPECT_EQ(uci_get_state_option("dnstrack.dnstrack.test_wan", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2");
  EXPECT_EQ(uci_get_state_option("dnstrack.dnstrack.test_wwan", buf, sizeof buf), 1);
}

TEST_F(UciAccess, DottedPathWrites) {
  // Return codes: 0 means written and committed, 1 a null path, 2 a missing section, an empty part
  // or a null value, and 3 an unknown package. Setting a bare section path creates a section of
  // that name whose type is the value.
  EXPECT_EQ(uci_set_config_option("system.@system[0].hostname", "gw-2"), 0);
  EXPECT_EQ(uci_set_config_option("system.ntp.enabled", "0"), 0);
  EXPECT_EQ(uci_set_config_option("system.brand", "newtype"), 0);  // creates a section
  EXPECT_EQ(uci_set_config_option("system.nosuch.opt", "1"), 2);
  EXPECT_EQ(uci_set_config_option("system.ntp.enabled", nullptr), 2);
  EXPECT_EQ(uci_set_config_option(nullptr, "1"), 1);
  EXPECT_EQ(uci_set_config_option("nopkg.a.b", "1"), 3);
  EXPECT_EQ(uci_set_config_option("system..b", "1"), 2);
  std::string text = config("system");
  EXPECT_NE(text.find("option hostname 'gw-2'"), std::string::npos) << text;
  EXPECT_NE(text.find("option enabled '0'"), std::string::npos) << text;
  EXPECT_NE(text.find("config newtype 'brand'"), std::string::npos) << text;
  EXPECT_EQ(text.find("nosuch"), std::string::npos) << text;
  // An empty delta file shows that every write was committed.
  EXPECT_EQ(harness::readFile("/tmp/.uci/system"), "");  // nothing left uncommitted
}

TEST_F(UciAccess, ConcurrentWritersOfOnePackageAllKept) {
  // Eight threads each write ten distinct options into the same package; all 80 must read back, so
  // no writer's commit may drop another's change.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "system.ntp.o" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(uci_set_config_option(path.c_str(), "v"), 0);
      }
    });
  for (auto &th : threads) th.join();
  char buf[8];
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string path = "system.ntp.o" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(uci_get_config_option(path.c_str(), buf, sizeof buf), 0) << path;
    }
}

TEST_F(UciAccess, TypedFamily) {
  dc_uci_ctx *ctx = nullptr;
  ASSERT_EQ(uci_open_context(&ctx), 0);
  dc_uci_package *pkg = nullptr;
  ASSERT_EQ(uci_load_package(ctx, "system", &pkg), 0);
  // A failed load returns 3 and clears the out pointer, which is why pkg is loaded again.
  EXPECT_EQ(uci_load_package(ctx, "nopkg", &pkg), 3);
  EXPECT_EQ(pkg, nullptr);
  ASSERT_EQ(uci_load_package(ctx, "system", &pkg), 0);
  dc_uci_section *ntp = uci_find_section(ctx, pkg, "ntp");
  ASSERT_NE(ntp, nullptr);
  EXPECT_EQ(uci_find_section(ctx, pkg, "nosuch"), nullptr);
  EXPECT_NE(uci_find_option(ctx, ntp, "server"), nullptr);
  // A list option exists, yet it reads as no string.
  EXPECT_EQ(uci_get_option_string(ctx, ntp, "server"), nullptr);  // a list
  EXPECT_STREQ(uci_get_option_string(ctx, ntp, "enabled"), "1");

  // Anonymous section through its generated name, found by walking a read.
  char name[64];
  // A dotted read of an anonymous section gives its type, system.
  ASSERT_EQ(uci_get_config_option("system.@system[0]", name, sizeof name), 0);
  EXPECT_STREQ(name, "system");

  int i = 99;
  // UCI_GET_INT_VAL leaves its target unchanged on failure, and returns 2 for a missing option, a
  // list, a null name or a null target.
  EXPECT_EQ(UCI_GET_INT_VAL(ctx, ntp, "enabled", &i), 0);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(UCI_GET_INT_VAL(ctx, ntp, "missing", &i), 2);
  EXPECT_EQ(i, 1);  // untouched
  EXPECT_EQ(UCI_GET_INT_VAL(ctx, ntp, "server", &i), 2);
  EXPECT_EQ(UCI_GET_INT_VAL(ctx, ntp, nullptr, &i), 2);
  EXPECT_EQ(UCI_GET_INT_VAL(ctx, ntp, "enabled", nullptr), 2);

  int32_t v = 5;
  // The fixed-width getters write 0 when the option is missing, and the _DEF form writes the
  // default instead; both still return 2.
  EXPECT_EQ(UCI_GET_INT32_VAL_DEF(ctx, ntp, "missing", &v, 42), 2);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(UCI_GET_INT32_VAL_DEF(ctx, ntp, "enabled", &v, 42), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(UCI_GET_INT32_VAL(ctx, ntp, "missing", &v), 2);
  EXPECT_EQ(v, 0);
  uint8_t u8 = 7;
  EXPECT_EQ(UCI_GET_UINT8_VAL(ctx, ntp, "missing", &u8), 2);
  EXPECT_EQ(u8, 0);
  uint32_t u32 = 7;
  EXPECT_EQ(UCI_GET_UINT32_VAL(ctx, ntp, "missing", &u32), 2);
  EXPECT_EQ(u32, 0u);
  uint8_t flag = 7;
  EXPECT_EQ(UCI_GET_BOOL_VAL(ctx, ntp, "missing", &flag), 2);
  EXPECT_EQ(flag, 0);

  // Write and read back on the anonymous system section.
  ASSERT_EQ(uci_load_package(ctx, "system", &pkg), 0);
  std::string secName;
  {
    dc_uci_ctx *probe = nullptr;
    ASSERT_EQ(uci_open_context(&probe), 0);
    // Closing clears the handle, and closing a cleared handle does nothing.
    uci_close_context(&probe);
    EXPECT_EQ(probe, nullptr);
    uci_close_context(&probe);  // a cleared handle is left alone
  }
  // A null section or a null value makes a setter return 2.
  EXPECT_EQ(UCI_SET_INT32_VAL(ctx, pkg, nullptr, "x", 1), 2);
  EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, ntp, "x", nullptr), 2);
  EXPECT_EQ(UCI_SET_INT32_VAL(ctx, pkg, ntp, "count", -300), 0);
  EXPECT_EQ(UCI_SET_STRING_VAL(ctx, pkg, ntp, "label", "it's"), 0);
  // Deleting the list and then adding items rebuilds it; an item containing a space stays one
  // item.
  EXPECT_EQ(UCI_DELETE_OPTION(ctx, pkg, ntp, "enabled"), 0);
  EXPECT_EQ(UCI_DELETE_OPTION(ctx, pkg, ntp, "server"), 0);
  EXPECT_EQ(uci_add_list_item(ctx, pkg, ntp, "server", "n1"), 0);
  EXPECT_EQ(uci_add_list_item(ctx, pkg, ntp, "server", "n 2"), 0);
  EXPECT_EQ(uci_add_list_item(ctx, pkg, ntp, "server", nullptr), 2);
  EXPECT_EQ(UCI_GET_INT32_VAL(ctx, ntp, "count", &v), 0);
  EXPECT_EQ(v, -300);
  // Reads reinterpret the stored -300: the 8-bit getter keeps the low byte, and the bool getter
  // reports any nonzero value as 1.
  EXPECT_EQ(UCI_GET_UINT8_VAL(ctx, ntp, "count", &u8), 0);
  EXPECT_EQ(u8, static_cast<uint8_t>(-300));
  EXPECT_EQ(UCI_GET_BOOL_VAL(ctx, ntp, "count", &flag), 0);
  EXPECT_EQ(flag, 1);

  char small[4];
  int got = -1;
  // The string getter copies at most capacity - 1 bytes, 3 here, and reports that count. A missing
  // option gives an empty string with count 0, and the count pointer may be null.
  EXPECT_EQ(UCI_GET_STRING_VAL(ctx, ntp, "label", small, sizeof small, &got), 0);
  EXPECT_STREQ(small, "it'");  // at most capacity - 1 bytes
  EXPECT_EQ(got, 3);
  EXPECT_EQ(UCI_GET_STRING_VAL(ctx, ntp, "missing", small, sizeof small, &got), 2);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(got, 0);
  EXPECT_EQ(UCI_GET_STRING_VAL(ctx, ntp, "label", small, sizeof small, nullptr), 0);

  // Nothing reaches the file before save and commit.
  EXPECT_EQ(config("system"), kSystem);
  ASSERT_EQ(uci_save_package(ctx, pkg), 0);
  ASSERT_EQ(uci_commit_package(ctx, pkg), 0);
  std::string text = config("system");
  EXPECT_NE(text.find("option count '-300'"), std::string::npos) << text;
  EXPECT_EQ(text.find("option enabled"), std::string::npos) << text;
  char buf[16];
  EXPECT_EQ(uci_get_config_option("system.ntp.label", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "it's");
  EXPECT_EQ(uci_get_config_option("system.ntp.server", buf, sizeof buf), 0);
  // The list is joined with spaces, so the item "n 2" looks like two words here.
  EXPECT_STREQ(buf, "n1 n 2");
  uci_unload_package(ctx, pkg);
  uci_close_context(&ctx);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(UciAccess, ClearNetworkServerSections) {
  const char *tarnd = R"(config tarnd 'tarnd'
	option region 'EU868'

config device 'd1'
	option deveui '0102030405060708'

config app 'a1'

config device
	option deveui '1112131415161718'

config gateway 'g1'
)";
  // Device sections are removed whether named or anonymous, then apps and gateways, while the
  // tarnd section keeps its options; a missing package returns 4.
  config("tarnd", tarnd);
  EXPECT_EQ(uci_clear_ns_devices(), 0);
  std::string text = config("tarnd");
  EXPECT_EQ(text.find("device"), std::string::npos) << text;
  EXPECT_NE(text.find("config app 'a1'"), std::string::npos) << text;
  EXPECT_EQ(uci_clear_ns_app(), 0);
  EXPECT_EQ(uci_clear_ns_gateway(), 0);
  text = config("tarnd");
  EXPECT_EQ(text.find("app"), std::string::npos) << text;
  EXPECT_EQ(text.find("gateway"), std::string::npos) << text;
  EXPECT_NE(text.find("option region 'EU868'"), std::string::npos) << text;
  ::unlink("/etc/config/tarnd");
  EXPECT_EQ(uci_clear_ns_devices(), 4);
}

TEST(UciHelpers, SplitWords) {
  struct Case {
    const char *text;
    int slots;
    std::vector<std::string> pieces;
  } const cases[] = {
      {"a b", 8, {"a", "b"}},
      {"", 8, {""}},
      {"one", 8, {"one"}},
      {"a  b", 8, {"a", "", "b"}},
      {"a b c d", 2, {"a", "b c d"}},  // the rest stays in the last slot
      {"a b ", 8, {"a", "b", ""}},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    std::vector<char *> slots(static_cast<size_t>(c.slots) + 1, nullptr);
    // split_words cuts at every single space, so two spaces give an empty piece and a trailing
    // space gives a final empty one. The last slot takes the rest unsplit, and the slot after the
    // last stays null.
    int n = split_words(text.data(), slots.data(), c.slots);
    ASSERT_EQ(n, static_cast<int>(c.pieces.size())) << c.text;
    for (int i = 0; i < n; ++i) EXPECT_EQ(slots[static_cast<size_t>(i)], c.pieces[static_cast<size_t>(i)]) << c.text;
    EXPECT_EQ(slots[static_cast<size_t>(c.slots)], nullptr);
  }
}

TEST(UciHelpers, FormattersAndLevels) {
  char buf[16];
  EXPECT_STREQ(uci_fmt_u32(buf, sizeof buf, 4294967295u), "4294967295");
  // 70000 does not fit in 16 bits, so the result is 70000 - 65536 = 4464.
  EXPECT_STREQ(uci_fmt_u16(buf, sizeof buf, 70000), "4464");
  EXPECT_STREQ(uci_fmt_i32(buf, sizeof buf, -5), "-5");
  EXPECT_STREQ(uci_fmt_bool(buf, sizeof buf, 0x100), "0");  // the low byte decides
  EXPECT_STREQ(uci_fmt_bool(buf, sizeof buf, 2), "1");
  // Capacity 4 leaves room for three characters and the terminator.
  EXPECT_STREQ(uci_fmt_str(buf, 4, "abcdef"), "abc");
  // Floats are written with six decimal places.
  EXPECT_STREQ(uci_fmt_float(buf, sizeof buf, 868.1), "868.100000");

  EXPECT_STREQ(log_level_name(0), "emergency");
  EXPECT_STREQ(log_level_name(7), "debug");
  // Levels outside 0..7 have no name. Name lookup is case-sensitive, and an unknown or null name
  // maps to 5.
  EXPECT_EQ(log_level_name(8), nullptr);
  EXPECT_EQ(log_level_name(-1), nullptr);
  EXPECT_EQ(log_level_index("debug"), 7);
  EXPECT_EQ(log_level_index("Debug"), 5);
  EXPECT_EQ(log_level_index("emergency"), 0);
  EXPECT_EQ(log_level_index(nullptr), 5);
}

}  // namespace
