// Log, credential and command-output uploads through the real curl and gzip
// programs against the HTTP fixture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module_fixture.h"
#include "uploads.h"

using namespace agenttest;

namespace {

const std::string kLog = "/mnt/mmcblk0p1/syslog/upload.log";

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs the real gzip on the data through stdin with a 30 s limit. A non-zero exit returns a marker
// that cannot equal any expected text, so the comparison fails visibly.
std::string gunzip(const std::string &data) {
  auto r = harness::run({"gzip", "-dc"}, {}, std::chrono::seconds(30), data);
  return r.exitCode() == 0 ? r.out : "(not gzip)";
}

class UploadsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The overlay makes /mnt writable, so the syslog directory can be created before uploads_init
    // runs.
    ASSERT_TRUE(harness::writableOverlay("/mnt"));
    ASSERT_EQ(harness::run({"mkdir", "-p", "/mnt/mmcblk0p1/syslog"}).exitCode(), 0);
    uploads_init();
  }
  void TearDown() override {
    // uploads_deinit runs before the base teardown, which keeps the base fixture's state (HTTP
    // fixture, syslog capture) alive while uploads shut down.
    uploads_deinit();
    AgentTest::TearDown();
  }
  // One upload attempt of the log, waited for by its outcome line.
  void attempt(const std::string &outcome) {
    // Clearing first means waitFor can only be satisfied by this attempt's outcome line, not by an
    // earlier one.
    syslog_.clear();
    ASSERT_EQ(log_upload_start(kLog), 0);
    ASSERT_TRUE(syslog_.waitFor(outcome)) << syslog_.texts();
  }
};

TEST_F(UploadsTest, LogGoesUpCompressedAndIsRemovedAfterwards) {
  std::string text;
  // 2000 numbered lines make a body large enough that decompressing it and comparing the whole
  // text shows compression round-trips exactly.
  for (int i = 0; i < 2000; ++i) text += "Dec 12 10:00:00 gw daemon.info line " + std::to_string(i) + "\n";
  harness::writeFile(kLog, text);
  attempt("upload syslog succeeded");
  auto puts = http_.requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(gunzip(puts[0].body), text);
  EXPECT_EQ(puts[0].headers["content-type"], "multipart/form-data");
  // Removal is awaited, not checked at once, because it happens after the outcome line. The .gz
  // intermediate must also be gone.
  EXPECT_TRUE(harness::waitUntil([] { return !exists(kLog); }));
  EXPECT_FALSE(exists(kLog + ".gz"));
  EXPECT_EQ(log_upload_start(kLog), -1);  // nothing left to send
}

TEST_F(UploadsTest, RefusedLogIsKeptUntilTheTenthFailure) {
  harness::writeFile(kLog, "kept\n");
  http_.configure(R"({"put":{"http":403}})");
  // With every PUT refused (403), attempts 1 to 9 each log their running count, keep the log and
  // remove the .gz. The tenth attempt deletes the log instead.
  for (int i = 1; i <= 9; ++i) {
    attempt("Upload log failed " + std::to_string(i) + " times");
    EXPECT_TRUE(exists(kLog)) << i;
    EXPECT_FALSE(exists(kLog + ".gz"));
  }
  attempt("Retry too many times, remove log file");
  EXPECT_FALSE(exists(kLog));
  EXPECT_EQ(http_.requests("PUT").size(), 10u);  // wwan is not there here
}

TEST_F(UploadsTest, OversizedLogIsDroppedUnsent) {
  int fd = ::open(kLog.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file one byte over kLogSizeLimit. It is deleted without any PUT, yet
  // still counts as failure 1.
  ASSERT_EQ(::ftruncate(fd, kLogSizeLimit + 1), 0);
  ::close(fd);
  attempt("Upload log failed 1 times");
  EXPECT_FALSE(exists(kLog));
  EXPECT_TRUE(http_.requests("PUT").empty());
}

TEST_F(UploadsTest, UrlTextNeverReachesAShell) {
  // The returned upload URL carries quotes, a semicolon, $() and backticks, each of which would
  // create one marker file if a shell read it. Both the log upload and the command-output upload
  // must fail without any marker appearing.
  http_.configure(R"({"api":{"reply":{"status":0,"url":)"
                  R"("http://127.0.0.1:18080/put/x';touch /tmp/p1;'$(touch /tmp/p2)\"; touch /tmp/p3 `touch /tmp/p4`"}}})");
  harness::writeFile(kLog, "log\n");
  attempt("Upload log failed 1 times");
  harness::writeFile(kApiCmdOutputPath, "out\n");
  ASSERT_EQ(api_cmd_upload_start("cid"), 0);
  ASSERT_TRUE(syslog_.waitFor("Problem occured while uploading api_cmd result"));
  for (const char *p : {"/tmp/p1", "/tmp/p2", "/tmp/p3", "/tmp/p4"}) EXPECT_FALSE(exists(p)) << p;
}

TEST_F(UploadsTest, CredentialUploadIsRateLimitedPerName) {
  harness::writeFile("/tmp/client.crt", "-----BEGIN CERTIFICATE-----\nabc\n");
  ASSERT_EQ(station_cert_upload_start("client.crt", "/tmp/client.crt"), 0);
  ASSERT_TRUE(http_.waitRequests("PUT", 1));
  // Credentials go up verbatim, not gzipped, and the POST names them with the id "cert".
  EXPECT_EQ(http_.requests("PUT")[0].body, "-----BEGIN CERTIFICATE-----\nabc\n");
  EXPECT_NE(http_.requests("POST")[0].body.find("\"id\": \"cert\""), std::string::npos);
  // Within the (scaled) minute: refused; after it: allowed.
  auto first = Clock::now();
  EXPECT_NE(station_cert_upload_start("client.crt", "/tmp/client.crt"), 0);
  // Sleeping the rate window divided by kTimeDivisor, plus a 50 ms margin, puts the third call
  // past the window measured from just after the second call.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(kUploadRateWindowMs / kTimeDivisor + 50));
  EXPECT_EQ(station_cert_upload_start("client.crt", "/tmp/client.crt"), 0);
  ASSERT_TRUE(http_.waitRequests("PUT", 2));

  // A missing source file is refused and logged by its name.
  EXPECT_NE(station_cert_upload_start("client.key", "/tmp/none"), 0);
  EXPECT_TRUE(syslog_.waitFor("Error while uploading client.key."));
}

TEST_F(UploadsTest, RateCheckKeepsFourNames) {
  // Four distinct names fill the tracked set, so a fifth name is refused. "a" is then refused too,
  // because it was used inside the window.
  for (const char *name : {"a", "b", "c", "d"}) EXPECT_TRUE(upload_rate_check(name)) << name;
  EXPECT_FALSE(upload_rate_check("e"));
  EXPECT_FALSE(upload_rate_check("a"));
}

TEST_F(UploadsTest, CommandOutputIsUploadedAndRemoved) {
  harness::writeFile(kApiCmdOutputPath, "tcp 0 0 0.0.0.0:22 LISTEN\n");
  ASSERT_EQ(api_cmd_upload_start("cid-7"), 0);
  ASSERT_TRUE(http_.waitRequests("PUT", 1));
  EXPECT_EQ(http_.requests("PUT")[0].body, "tcp 0 0 0.0.0.0:22 LISTEN\n");
  // The POST's file field carries the command id passed to api_cmd_upload_start.
  EXPECT_NE(http_.requests("POST")[0].body.find("\"file\": \"cid-7\""), std::string::npos);
  EXPECT_TRUE(harness::waitUntil([] { return !exists(kApiCmdOutputPath); }));
}

TEST_F(UploadsTest, AHangingUploadUrlCostsTheBudgetOnly) {
  http_.configure(R"({"put":{"hang":30}})");
  harness::writeFile(kApiCmdOutputPath, "out\n");
  auto start = Clock::now();
  ASSERT_EQ(api_cmd_upload_start("cid"), 0);
  // The PUT would hang for 30 s, but the failure must be logged in under 10 s, so a time budget
  // bounds the transfer. The output file is removed even though the upload failed.
  ASSERT_TRUE(syslog_.waitFor("Problem occured while uploading api_cmd result", std::chrono::seconds(20)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(exists(kApiCmdOutputPath));
}

TEST_F(UploadsTest, LogSharingFollowsTheSetting) {
  struct Case {
    const char *system, *message;
  } cases[] = {
      {"config system\n\toption hostname 'gw'\n", "Logs Configuration is wrong, please check the configs."},
      {"config system\n\toption log_upload '0'\n", "Sharing logs is disabled"},
      {"config system\n\toption log_upload '2'\n", "Invalid Logs Configurations"},
  };
  for (const Case &c : cases) {
    syslog_.clear();
    harness::writeFile("/etc/config/system", c.system);
    EXPECT_NE(log_sharing_start(), 0);
    EXPECT_TRUE(syslog_.waitFor(c.message)) << c.message;
  }
  // None of the refused settings may leave a timer behind.
  EXPECT_TRUE(state().timers.empty());

  harness::writeFile("/etc/config/system", "config system\n\toption log_upload '1'\n");
  harness::writeFile(kLog, "first\n");
  syslog_.clear();
  EXPECT_EQ(log_sharing_start(), 0);
  ASSERT_TRUE(syslog_.waitFor("upload syslog succeeded"));
  ASSERT_EQ(state().timers.size(), 1u);
  EXPECT_EQ(state().timers.front().name, "syslog_upload_timer");
  EXPECT_TRUE(state().timers.front().armed);
  // The timer's expiry uploads what was logged since and re-arms.
  harness::writeFile(kLog, "second\n");
  auto &timer = state().timers.front();
  // The test disarms the recorded timer and calls its callback by hand to stand in for expiry.
  // Being armed again afterwards shows the callback re-arms it.
  timer.armed = false;
  timer.callback(timer.argument);
  ASSERT_TRUE(http_.waitRequests("PUT", 2));
  // The second PUT holds only the text written after the first upload.
  EXPECT_EQ(gunzip(http_.requests("PUT")[1].body), "second\n");
  EXPECT_TRUE(timer.armed);
}

}  // namespace
