// Firmware update against the HTTP fixture's images, the real curl and
// md5sum, and the recording sysupgrade at /sbin/sysupgrade.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "module_fixture.h"
#include "ota.h"

using namespace agenttest;

namespace {

constexpr time_t kNow = 1700000000;
// The file name followed by a dot and kNow, which is the path the tests expect the download to be
// written to.
const std::string kImagePath = "/tmp/fw.bin.1700000000";

std::string md5sum(const std::string &path) {
  auto r = harness::run({"md5sum", path});
  // md5sum prints the digest as the first 32 characters, then the file name.
  return r.out.substr(0, 32);
}

std::string upper(std::string s) {
  // Passing the digest in upper case at 432 shows that the comparison ignores case.
  for (char &c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

// Checks as it goes that every event is in the OTA category with zero retries, so callers compare
// types only.
std::vector<int> eventTypes() {
  std::vector<int> out;
  for (auto &e : events()) {
    EXPECT_EQ(e.category, kEventCategoryOta);
    EXPECT_EQ(e.retries, 0);
    out.push_back(e.type);
  }
  return out;
}

class OtaTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The overlay makes /sbin writable so the recording sysupgrade fake can be installed at the
    // path the agent runs.
    ASSERT_TRUE(harness::writableOverlay("/sbin"));
    harness::writeFile("/sbin/sysupgrade", harness::readFile(harness::sourcePath("tests/harness/fakes/sysupgrade")),
                       0755);
    std::string image;
    // A 300000-byte image is both served over HTTP and written locally, so md5_ is the digest of
    // exactly what gets downloaded.
    for (unsigned i = 0; i < 300000; ++i) image += char((i * 7919u) >> 3);
    http_.serveFile("fw.bin", image);
    harness::writeFile("/run/suite/fw.bin", image);
    md5_ = md5sum("/run/suite/fw.bin");
    ASSERT_EQ(md5_.size(), 32u);
  }
  bool waitState(int s) {
    return harness::waitUntil([&] { return ota_state_get() == s; }, std::chrono::seconds(20));
  }
  std::string md5_;
};

TEST_F(OtaTest, VerifiedImageGoesToSysupgrade) {
  // ota_handle returns once the version is stored; the download and the sysupgrade call are then
  // waited for.
  ASSERT_EQ(ota_handle("2.5.0", "model", http_.url("/files/fw.bin").c_str(), "fw.bin", upper(md5_).c_str(), kNow),
            0);
  EXPECT_EQ(uciOption("korvo.korvo.ota_version"), "2.5.0");
  ASSERT_TRUE(harness::waitUntil([] { return calls().find("sysupgrade") != std::string::npos; },
                                 std::chrono::seconds(20)));
  // Exactly one sysupgrade call, passed the downloaded image path.
  EXPECT_EQ(calls(), "sysupgrade " + kImagePath + "\n");
  EXPECT_EQ(ota_state_get(), kOtaApply);
  EXPECT_EQ(uciOption("korvo.korvo.ota_state"), "apply");
  EXPECT_EQ(eventTypes(), (std::vector<int>{kEventOtaStartDownload, kEventOtaStartApply}));
  EXPECT_EQ(state().otaMarks, 2);
  EXPECT_EQ(harness::readFile(kImagePath), harness::readFile("/run/suite/fw.bin"));
  // In progress: another update is ignored.
  EXPECT_EQ(ota_handle("2.6.0", "m", http_.url("/files/fw.bin").c_str(), "fw.bin", md5_.c_str(), kNow), 1);
  EXPECT_TRUE(syslog_.waitFor("ota_handle: Ignore OTA action - OTA already in progress ..."));
}

TEST_F(OtaTest, WrongDigestOrMissingImageIsAnError) {
  struct Case {
    const char *file, *message;
    bool badMd5;
  } cases[] = {
      {"fw.bin", "MD5 Checksum ERROR", true},
      {"nothing.bin", "download firmware ERROR", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    {
      // The recorded events are shared with the agent's threads, so they are cleared under the
      // same mutex between cases.
      std::lock_guard lock(state().mutex);
      state().events.clear();
    }
    // Thirty-two 'a's form a well-formed but wrong digest.
    std::string md5 = c.badMd5 ? std::string(32, 'a') : md5_;
    ASSERT_EQ(ota_handle("2.5.0", "m", http_.url(std::string("/files/") + c.file).c_str(), c.file, md5.c_str(), kNow),
              0);
    ASSERT_TRUE(waitState(kOtaError));
    EXPECT_TRUE(syslog_.waitFor(c.message));
    EXPECT_EQ(uciOption("korvo.korvo.ota_state"), "error");
    EXPECT_EQ(eventTypes(), (std::vector<int>{kEventOtaStartDownload, kEventOtaDownloadFailed}));
  }
  // Neither failure reaches sysupgrade.
  EXPECT_EQ(calls(), "");
}

TEST_F(OtaTest, SysupgradeThatCannotRunIsAnError) {
  ::unlink("/sbin/sysupgrade");
  ASSERT_EQ(ota_handle("2.5.0", "m", http_.url("/files/fw.bin").c_str(), "fw.bin", md5_.c_str(), kNow), 0);
  ASSERT_TRUE(harness::waitUntil([] {
    auto e = events();
    return e.size() == 2 && ota_state_get() == kOtaError;
  }));
  EXPECT_EQ(uciOption("korvo.korvo.ota_state"), "error");
  // The downloaded image is removed once the apply step has failed.
  EXPECT_TRUE(harness::waitUntil([] { return ::access(kImagePath.c_str(), F_OK) != 0; }));
}

TEST_F(OtaTest, NamesThatAreNotPlainFilesDownloadNothing) {
  // Each name is rejected before any download: 1 is returned, no HTTP request is made and the
  // state stays idle.
  for (const char *name : {"../etc/passwd", "a/b", "..", "fw..bin", ".hidden", "-o", "", "fw bin", "fw;rm"}) {
    EXPECT_EQ(ota_handle("2.5.0", "m", http_.url("/files/fw.bin").c_str(), name, md5_.c_str(), kNow), 1) << name;
  }
  // 129 characters is too long as well.
  EXPECT_EQ(ota_handle("2.5.0", "m", http_.url("/files/fw.bin").c_str(), std::string(129, 'a').c_str(),
                       md5_.c_str(), kNow),
            1);
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_EQ(ota_state_get(), kOtaIdle);
  EXPECT_TRUE(events().empty());
}

TEST_F(OtaTest, RunningVersionNeedsNoUpdate) {
  // The release with a build part and without one.
  for (const char *release : {"2.4.1_77", "2.4.1"}) {
    SCOPED_TRACE(release);
    // Both release strings count as version 2.4.1, so ota_handle returns 0 but downloads nothing.
    harness::writeFile("/etc/openwrt_release", std::string("DISTRIB_RELEASE='") + release + "'\n");
    syslog_.clear();
    EXPECT_EQ(ota_handle("2.4.1", "m", http_.url("/files/fw.bin").c_str(), "fw.bin", md5_.c_str(), kNow), 0);
    EXPECT_TRUE(syslog_.waitFor("Target version is same as system version. No need to upgrade"));
    EXPECT_EQ(ota_state_get(), kOtaIdle);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(http_.requests().empty());
  }
}

TEST_F(OtaTest, Md5OfAFile) {
  // 32 hex digits plus the terminator need 33 bytes; a 32-byte buffer gives −1, as does a missing
  // file.
  char out[33];
  ASSERT_EQ(md5_file("/run/suite/fw.bin", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), md5_);
  EXPECT_EQ(md5_file("/run/suite/none", out, sizeof out), -1);
  EXPECT_EQ(md5_file("/run/suite/fw.bin", out, 32), -1);
}

// The stored state after a start, checked in a child process (the check
// runs once per process): the state's name, the events, what UCI holds then
// and, after a second check with other UCI values, the state again.
TEST_F(OtaTest, ResultCheckAfterStart) {
  struct Case {
    const char *stored, *version, *state, *events, *kept;
  } cases[] = {
      {"apply", "2.4.1", "complete", "16,", "complete"},
      {"apply", "9.9.9", "error", "", "error"},
      {"apply", nullptr, "idle", "", "apply"},
      {"download", "2.5.0", "idle", "", "download"},
      {nullptr, nullptr, "idle", "", "(missing)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    std::string korvo = "config korvo 'korvo'\n";
    if (c.stored) korvo += "\toption ota_state '" + std::string(c.stored) + "'\n";
    if (c.version) korvo += "\toption ota_version '" + std::string(c.version) + "'\n";
    harness::writeFile("/etc/config/korvo", korvo);
    {
      std::lock_guard lock(state().mutex);
      state().events.clear();
    }
    // Forked because the check runs once per process; the child writes its results to a file,
    // since its state is not visible to the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      ota_result_check();
      std::string out = std::string(ota_state_name()) + "|";
      for (auto &e : events()) out += std::to_string(e.type) + ",";
      out += "|" + uciOption("korvo.korvo.ota_state");
      // New UCI values for the second check; the case expects the same state name as after the
      // first check, so this second call must not change it.
      harness::writeFile("/etc/config/korvo",
                         "config korvo 'korvo'\n\toption ota_state 'apply'\n\toption ota_version '1.0'\n");
      ota_result_check();
      out += std::string("|") + ota_state_name();
      std::ofstream("/run/suite/result") << out;
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(harness::readFile("/run/suite/result"),
              std::string(c.state) + "|" + c.events + "|" + c.kept + "|" + c.state);
  }
}

}  // namespace
