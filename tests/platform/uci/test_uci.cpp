/*
 * Exercises uci::Context on real files in a fresh temporary directory per test: parsing and
 * canonical writing, awkward values through save and commit, malformed files, path lookup, delta
 * files, an extra state delta path, and concurrent commits from two contexts and two processes.
 * Each test writes package text under config with put(), points contexts at config and save with
 * configure(), and checks results with get() or a second context, so only what reached the disk
 * counts.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "uci.h"

namespace fs = std::filesystem;

namespace {

// Option name "o<i>" (appended: "o" + a temporary draws GCC 12's false
// -Wrestrict at -O2 and above).
std::string option(size_t i) { return std::string("o").append(std::to_string(i)); }

// mkdtemp gives each test its own tree; an ASSERT failing in SetUp skips the body, and TearDown
// removes everything under root_.
class UciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ucitest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only config and state are made here, not any save directory.
    fs::create_directories(conf());
    fs::create_directories(state());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string conf() const { return root_ + "/config"; }
  std::string save() const { return root_ + "/save"; }
  std::string state() const { return root_ + "/state"; }

  void configure(uci::Context &c) const {
    c.setConfDir(conf());
    c.setSaveDir(save());
  }
  static void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
  // Returns an empty string both for an empty file and for a missing one.
  static std::string get(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
};

// Comments, all three quoting forms, quoted parts joined into one word, escapes, lists, a repeated
// 'lan' block, anonymous routes and a two-line value.
const char *kMessy = R"(# leading comment
package net

config interface 'lan'
	option proto static   # trailing comment
	option ipaddr "192.168.1.1"
	option name 'it'\''s'
	option joined foo'bar'"baz"
	option esc "a\"b\\c"
	option bare back\ slash
	option empty ''
	option hash 'a#b'
	list dns '8.8.8.8'
	list dns 1.1.1.1

config route
	option target '10.0.0.0'

config interface lan
	option mtu 1500
	option proto dhcp

config route
	option multi 'line one
line two'
	option words "a b"
)";

// Comments and the package line dropped, a blank line before each section and at the end, values
// single-quoted with ' written as '\'', and the second lan block merged into the first: proto
// replaced in place, mtu appended.
const char *kCanonical =
    "\nconfig interface 'lan'\n"
    "\toption proto 'dhcp'\n"
    "\toption ipaddr '192.168.1.1'\n"
    "\toption name 'it'\\''s'\n"
    "\toption joined 'foobarbaz'\n"
    "\toption esc 'a\"b\\c'\n"
    "\toption bare 'back slash'\n"
    "\toption empty ''\n"
    "\toption hash 'a#b'\n"
    "\tlist dns '8.8.8.8'\n"
    "\tlist dns '1.1.1.1'\n"
    "\toption mtu '1500'\n"
    "\nconfig route\n"
    "\toption target '10.0.0.0'\n"
    "\nconfig route\n"
    "\toption multi 'line one\nline two'\n"
    "\toption words 'a b'\n"
    "\n";

TEST_F(UciTest, ParsesQuotesEscapesListsAndMergesRepeatedSections) {
  put(conf() + "/net", kMessy);
  uci::Context c;
  configure(c);
  uci::Package *p = nullptr;
  ASSERT_EQ(c.load("net", &p), uci::OK);
  // The two lan blocks form one section, plus the two anonymous routes.
  ASSERT_EQ(p->sections().size(), 3u);
  const uci::Section *lan = p->section("lan");
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(*lan->get("proto"), "dhcp");  // the later block wins
  // 'it'\''s' is three parts joined: it, an escaped quote, s.
  EXPECT_EQ(*lan->get("name"), "it's");
  EXPECT_EQ(*lan->get("joined"), "foobarbaz");
  EXPECT_EQ(*lan->get("esc"), "a\"b\\c");
  EXPECT_EQ(*lan->get("bare"), "back slash");
  EXPECT_EQ(*lan->get("empty"), "");
  EXPECT_EQ(lan->get("dns"), nullptr);  // a list is not a string option
  ASSERT_NE(lan->option("dns"), nullptr);
  EXPECT_EQ(lan->option("dns")->items(), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  // -1 is the last route.
  const uci::Section *r1 = p->nth("route", -1);
  ASSERT_NE(r1, nullptr);
  EXPECT_TRUE(r1->anonymous());
  EXPECT_EQ(*r1->get("multi"), "line one\nline two");

  // Commit writes the canonical form, which reads back to the same text.
  ASSERT_EQ(c.set("net", "lan", "mtu", "1500"), uci::OK);
  ASSERT_EQ(c.commit("net"), uci::OK);
  EXPECT_EQ(get(conf() + "/net"), kCanonical);
  uci::Context again;
  configure(again);
  ASSERT_EQ(again.load("net", &p), uci::OK);
  // Committing the loaded canonical output again gives the same bytes.
  ASSERT_EQ(again.commit("net"), uci::OK);
  EXPECT_EQ(get(conf() + "/net"), kCanonical);
}

TEST_F(UciTest, AwkwardValuesSurviveDeltasAndCommit) {
  // Quotes, backslashes, a newline, a leading '#', outer spaces, '$', a tab, a trailing backslash,
  // and an empty string.
  const std::vector<std::string> values = {
      "it's", "'''", "a\\b", "\"quoted\"", "line1\nline2", "#not a comment", "  padded  ", "$HOME", "tab\there",
      "end\\", "",
  };
  put(conf() + "/odd", "config odd 'odd'\n");
  uci::Context writer;
  configure(writer);
  for (size_t i = 0; i < values.size(); ++i) {
    // set with an empty value deletes, so the last value goes only into the list, and check stops
    // one short for the same reason.
    if (!values[i].empty()) {
      ASSERT_EQ(writer.set("odd", "odd", option(i), values[i]), uci::OK);
    }
    ASSERT_EQ(writer.addList("odd", "odd", "l", values[i]), uci::OK);
  }
  // A new context each time: after save it reads the delta files, after commit the config file.
  auto check = [&](const char *stage) {
    uci::Context reader;
    configure(reader);
    uci::Package *p = nullptr;
    ASSERT_EQ(reader.load("odd", &p), uci::OK) << stage;
    const uci::Section *s = p->section("odd");
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      const std::string *v = s->get(option(i));
      ASSERT_NE(v, nullptr) << stage << " " << i;
      EXPECT_EQ(*v, values[i]) << stage;
    }
    ASSERT_NE(s->option("l"), nullptr) << stage;
    // All eleven values in order, the empty one included.
    EXPECT_EQ(s->option("l")->items(), values) << stage;
  };
  ASSERT_EQ(writer.save("odd"), uci::OK);
  check("saved");
  ASSERT_EQ(writer.commit("odd"), uci::OK);
  check("committed");
}

TEST_F(UciTest, RejectsMalformedFiles) {
  struct Case {
    const char *text;
    const char *why;
  } cases[] = {
      {"option a b\n", "option outside a section"},
      {"config t\n\toption 'bad-name' x\n", "invalid option name"},
      {"config t 'bad.name'\n", "invalid section name"},
      {"config t\n\toption a 'open\n", "unterminated quote"},
      {"config t\n\toption a\n", "option without value"},
      {"config\n", "config without type"},
      {"config t\n\tvalue a b\n", "unknown keyword"},
      {"config t\n\toption a b c\n", "extra word"},
  };
  // The file is rewritten and loaded by a new Context per case, so no case sees an earlier
  // package.
  for (const auto &k : cases) {
    put(conf() + "/bad", k.text);
    uci::Context c;
    configure(c);
    EXPECT_EQ(c.load("bad"), uci::ERR_PARSE) << k.why;
  }
}

TEST_F(UciTest, LookupResolvesPaths) {
  put(conf() + "/system",
      "config system\n\toption hostname 'gw'\n\tlist srv a\n"
      "config timeserver 'ntp'\n\toption enable '1'\n"
      "config system\n\toption hostname 'second'\n");
  uci::Context c;
  configure(c);
  // complete is false, with rc OK, for a valid path naming a missing section or option; section
  // "*" expects an anonymous section whose generated name lookup reports.
  struct Case {
    const char *path;
    int rc;
    bool complete;
    const char *section;  // resolved name, "" for none
    const char *value;    // string value, nullptr when no string option
  } cases[] = {
      {"system", uci::OK, true, "", nullptr},
      {"system.ntp", uci::OK, true, "ntp", nullptr},
      {"system.ntp.enable", uci::OK, true, "ntp", "1"},
      {"system.ntp.missing", uci::OK, false, "ntp", nullptr},
      {"system.nosuch", uci::OK, false, "nosuch", nullptr},
      {"system.nosuch.opt", uci::OK, false, "nosuch", nullptr},
      {"system.@system[0].hostname", uci::OK, true, "*", "gw"},
      {"system.@system[1].hostname", uci::OK, true, "*", "second"},
      {"system.@system[-1].hostname", uci::OK, true, "*", "second"},
      {"system.@system[-2].hostname", uci::OK, true, "*", "gw"},
      {"system.@system[0].srv", uci::OK, true, "*", nullptr},
      {"system.@system[2].hostname", uci::ERR_NOTFOUND, false, "", nullptr},
      {"system.@system[-3]", uci::ERR_NOTFOUND, false, "", nullptr},
      {"system.@nosuch[0]", uci::ERR_NOTFOUND, false, "", nullptr},
      {"system.@system[x]", uci::ERR_INVAL, false, "", nullptr},
      {"system.@system[0", uci::ERR_INVAL, false, "", nullptr},
      {"system.ntp.enable.more", uci::ERR_INVAL, false, "", nullptr},
      {"system..enable", uci::ERR_INVAL, false, "", nullptr},
      {"system.bad-name", uci::ERR_INVAL, false, "", nullptr},
      {"nopkg.sec.opt", uci::ERR_NOTFOUND, false, "", nullptr},
      {"../etc/passwd", uci::ERR_INVAL, false, "", nullptr},
      {"", uci::ERR_INVAL, false, "", nullptr},
  };
  // With two system sections, [1] and [-1] reach the second and [-2] the first; [2] and [-3] give
  // ERR_NOTFOUND.
  for (const auto &k : cases) {
    uci::Ptr ptr;
    int rc = c.lookup(ptr, k.path);
    EXPECT_EQ(rc, k.rc) << k.path;
    if (rc != uci::OK) continue;
    EXPECT_EQ(ptr.complete, k.complete) << k.path;
    if (std::string(k.section) == "*") {
      ASSERT_NE(ptr.s, nullptr) << k.path;
      EXPECT_TRUE(ptr.s->anonymous());
      EXPECT_EQ(ptr.section, ptr.s->name());
    } else {
      EXPECT_EQ(ptr.section, k.section) << k.path;
    }
    // Lists such as srv and missing options give no string value.
    const std::string *v = ptr.o && !ptr.o->isList() ? &ptr.o->value() : nullptr;
    if (k.value) {
      ASSERT_NE(v, nullptr) << k.path;
      EXPECT_EQ(*v, k.value) << k.path;
    } else {
      EXPECT_EQ(v, nullptr) << k.path;
    }
  }
}

// Changes stay pending until save writes them as delta lines; commit folds the deltas into the
// file and empties them.
TEST_F(UciTest, ChangesAreSavedAsDeltasAndCommitted) {
  put(conf() + "/tarnd", "config app 'a1'\n\toption name 'x'\n\toption gone '1'\nconfig device\n");
  uci::Context c;
  configure(c);
  ASSERT_EQ(c.load("tarnd"), uci::OK);
  EXPECT_EQ(c.set("tarnd", "a1", "name", "it's"), uci::OK);
  EXPECT_EQ(c.set("tarnd", "a1", "gone", ""), uci::OK);  // empty value deletes
  EXPECT_EQ(c.addList("tarnd", "a1", "name", "second"), uci::OK);  // string becomes list
  EXPECT_EQ(c.set("tarnd", "gw", "", "gateway"), uci::OK);         // creates a named section
  EXPECT_EQ(c.set("tarnd", "gw", "eui", "0102"), uci::OK);
  EXPECT_EQ(c.rename("tarnd", "gw", "eui", "gw_eui"), uci::OK);
  EXPECT_EQ(c.rename("tarnd", "gw", "", "gw1"), uci::OK);
  EXPECT_EQ(c.set("tarnd", "a1", "", "application"), uci::OK);  // retypes
  std::string anon;
  EXPECT_EQ(c.addSection("tarnd", "device", &anon), uci::OK);
  EXPECT_EQ(c.set("tarnd", anon, "dev_eui", "00aa"), uci::OK);
  uci::Ptr first;
  // The device from the file; the committed text keeps only the added one.
  ASSERT_EQ(c.lookup(first, "tarnd.@device[0]"), uci::OK);
  EXPECT_EQ(c.del(first), uci::OK);
  // Refused changes leave nothing pending.
  EXPECT_EQ(c.set("tarnd", "nosuch", "opt", "v"), uci::ERR_NOTFOUND);
  EXPECT_EQ(c.set("tarnd", "a1", "bad.name", "v"), uci::ERR_INVAL);
  // gw was renamed to gw1 above.
  EXPECT_EQ(c.rename("tarnd", "a1", "", "gw1"), uci::ERR_DUPLICATE);
  EXPECT_EQ(c.del("tarnd", "a1", "nosuch"), uci::ERR_NOTFOUND);
  // Eleven successful calls above; the four refused ones add nothing.
  EXPECT_EQ(c.package("tarnd")->pending().size(), 11u);

  ASSERT_EQ(c.save("tarnd"), uci::OK);
  EXPECT_TRUE(c.package("tarnd")->pending().empty());
  std::string deltas = get(save() + "/tarnd");
  // Delta lines: plain for set, '|' for a list item, '@' for a rename, '+' for a new section.
  EXPECT_NE(deltas.find("tarnd.a1.name='it'\\''s'\n"), std::string::npos) << deltas;
  EXPECT_NE(deltas.find("|tarnd.a1.name='second'\n"), std::string::npos) << deltas;
  EXPECT_NE(deltas.find("@tarnd.gw='gw1'\n"), std::string::npos) << deltas;
  EXPECT_NE(deltas.find("+tarnd." + anon + "='device'\n"), std::string::npos) << deltas;

  // Saved changes are seen by another context sharing the save directory...
  uci::Context other;
  configure(other);
  uci::Ptr p;
  // other reads c's saved deltas from the shared save directory.
  ASSERT_EQ(other.lookup(p, "tarnd.gw1.gw_eui"), uci::OK);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.o->value(), "0102");
  // ...but not by one with its own save directory, nor in the file.
  uci::Context fresh;
  fresh.setConfDir(conf());
  fresh.setSaveDir(root_ + "/elsewhere");
  // fresh sees only the file, where gw1 does not exist yet: OK but incomplete.
  ASSERT_EQ(fresh.lookup(p, "tarnd.gw1"), uci::OK);
  EXPECT_FALSE(p.complete);

  ASSERT_EQ(c.commit("tarnd"), uci::OK);
  EXPECT_EQ(get(save() + "/tarnd"), "");
  // a1 retyped with name now a list, gone removed, gw written as gateway 'gw1' with the renamed
  // option, and the added device anonymous.
  EXPECT_EQ(get(conf() + "/tarnd"),
            "\nconfig application 'a1'\n"
            "\tlist name 'it'\\''s'\n"
            "\tlist name 'second'\n"
            "\nconfig gateway 'gw1'\n"
            "\toption gw_eui '0102'\n"
            "\nconfig device\n"
            "\toption dev_eui '00aa'\n"
            "\n");
  // Drops the package fresh loaded before the commit, so lookup reads the new file.
  fresh.unload("tarnd");
  ASSERT_EQ(fresh.lookup(p, "tarnd.@device[-1].dev_eui"), uci::OK);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.o->value(), "00aa");
}

TEST_F(UciTest, RunTimeStateIsSeenOnlyThroughItsDeltaPath) {
  put(conf() + "/dnstrack", "config dnstrack 'dnstrack'\n\toption enable '1'\n");
  put(state() + "/dnstrack", "dnstrack.dnstrack.test_wan='1'\n");
  uci::Context plain;
  configure(plain);
  uci::Ptr p;
  ASSERT_EQ(plain.lookup(p, "dnstrack.dnstrack.test_wan"), uci::OK);
  EXPECT_FALSE(p.complete);

  uci::Context withState;
  configure(withState);
  // The state directory's deltas apply only after addDeltaPath.
  withState.addDeltaPath(state());
  ASSERT_EQ(withState.lookup(p, "dnstrack.dnstrack.test_wan"), uci::OK);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.o->value(), "1");
  // Committing a change through that context keeps the state out of the file.
  ASSERT_EQ(withState.set("dnstrack", "dnstrack", "enable", "0"), uci::OK);
  ASSERT_EQ(withState.commit("dnstrack"), uci::OK);
  // Only the context's own change reaches the file; the state file is untouched and still applies
  // afterwards.
  EXPECT_EQ(get(conf() + "/dnstrack"), "\nconfig dnstrack 'dnstrack'\n\toption enable '0'\n\n");
  EXPECT_EQ(get(state() + "/dnstrack"), "dnstrack.dnstrack.test_wan='1'\n");
  ASSERT_EQ(withState.lookup(p, "dnstrack.dnstrack.test_wan"), uci::OK);
  EXPECT_TRUE(p.complete);
}

// Separate save directories keep each context's changes apart; the second commit must keep the
// first's, including its item ahead of the second's.
TEST_F(UciTest, WritersThatCommitInTurnKeepBothChanges) {
  put(conf() + "/korvo", "config korvo 'korvo'\n\toption a '0'\n");
  uci::Context one, two;
  configure(one);
  two.setConfDir(conf());
  two.setSaveDir(root_ + "/save2");
  ASSERT_EQ(one.set("korvo", "korvo", "a", "1"), uci::OK);
  ASSERT_EQ(two.set("korvo", "korvo", "b", "2"), uci::OK);
  std::string anonOne, anonTwo;
  ASSERT_EQ(one.addSection("korvo", "item", &anonOne), uci::OK);
  ASSERT_EQ(two.addSection("korvo", "item", &anonTwo), uci::OK);
  ASSERT_EQ(one.set("korvo", anonOne, "who", "one"), uci::OK);
  ASSERT_EQ(two.set("korvo", anonTwo, "who", "two"), uci::OK);
  ASSERT_EQ(one.commit("korvo"), uci::OK);
  ASSERT_EQ(two.commit("korvo"), uci::OK);
  uci::Context reader;
  configure(reader);
  uci::Package *p = nullptr;
  ASSERT_EQ(reader.load("korvo", &p), uci::OK);
  EXPECT_EQ(*p->section("korvo")->get("a"), "1");
  EXPECT_EQ(*p->section("korvo")->get("b"), "2");
  ASSERT_NE(p->nth("item", 0), nullptr);
  ASSERT_NE(p->nth("item", 1), nullptr);
  EXPECT_EQ(*p->nth("item", 0)->get("who"), "one");
  EXPECT_EQ(*p->nth("item", 1)->get("who"), "two");
}

// Two processes run 25 set-save-commit cycles each on distinct options and save directories; any
// commit overwriting the other's would leave fewer than 2 x 25 = 50 options.
TEST_F(UciTest, ConcurrentProcessesLoseNoCommit) {
  put(conf() + "/race", "config race 'race'\n");
  constexpr int kPerChild = 25;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    // Children leave through _exit, skipping gtest and exit handlers; the parent checks each
    // status.
    if (kids[k] == 0) {
      for (int i = 0; i < kPerChild; ++i) {
        uci::Context c;
        c.setConfDir(conf());
        c.setSaveDir(save() + std::to_string(k));
        std::string opt = "o" + std::to_string(k) + "_" + std::to_string(i);
        if (c.set("race", "race", opt, "v") != uci::OK || c.save("race") != uci::OK ||
            c.commit("race") != uci::OK)
          _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  uci::Context c;
  configure(c);
  uci::Package *p = nullptr;
  ASSERT_EQ(c.load("race", &p), uci::OK);
  EXPECT_EQ(p->section("race")->options().size(), 2u * kPerChild);
}

}  // namespace
