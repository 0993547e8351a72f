// Live-frame sessions: batches on the (scaled) period, encrypted PUTs to the
// URLs the fixture hands out, the session kept in UCI and resumed.
#include <cjson/cJSON.h>

#include <ctime>

#include "module_fixture.h"
#include "livelog.h"

using namespace agenttest;

namespace {

// The gateway EUI used for every gateway session and expected back in UCI.
const char *kEui = "0102030405060708";

// An emptied UCI option is gone (as with uci set to an empty value).
bool emptied(const std::string &path) {
  std::string v = uciOption(path);
  return v.empty() || v == "(missing)";
}

class LiveLogTest : public AgentTest {
 protected:
  // The module starts after the base fixture and stops before the base teardown, the reverse
  // order.
  void SetUp() override {
    AgentTest::SetUp();
    livelog_init();
  }
  void TearDown() override {
    livelog_deinit();
    AgentTest::TearDown();
  }
  // Each collect takes the next reply in order. Once the list is used up, every later collect gets
  // rest. Both are set under the shared state mutex.
  static void serve(std::vector<std::string> replies, std::string rest = "{\"packets\":[]}") {
    std::lock_guard lock(state().mutex);
    state().logreads = std::move(replies);
    state().logread = std::move(rest);
  }
  // Writes a complete stored session whose timestamp lies age seconds in the past.
  static void storeSession(long long age, int period, int duration) {
    long long now = ::time(nullptr);
    harness::writeFile("/etc/config/korvo",
                       "config korvo 'korvo'\n\toption livelog_eui '" + std::string(kEui) +
                           "'\n\toption livelog_token 'tok-r'\n\toption livelog_period '" + std::to_string(period) +
                           "'\n\toption livelog_duration '" + std::to_string(duration) +
                           "'\n\toption livelog_timestamp '" + std::to_string(now - age) + "'\n");
  }
  static FakeTimer *timerNamed(const std::string &name) {
    for (auto &t : state().timers)
      if (t.name == name) return &t;
    return nullptr;
  }
  // The decrypted bodies of the PUTs so far.
  std::vector<std::string> batches() const {
    std::vector<std::string> out;
    for (auto &p : http_.requests("PUT")) out.push_back(decryptField(p.body));
    return out;
  }
};

// Period 30 with duration 100 gives four uploads: 100, 70, 40 and 10 seconds remain before each
// collect. Each batch is the packets array alone. Each PUT is preceded by a URL POST with id
// gatewayLiveFrame and the session token. Once the duration is used up, the session ends and all
// five UCI options are cleared.
TEST_F(LiveLogTest, GatewaySessionUploadsEveryPeriodUntilItsDurationIsUsed) {
  serve({R"({"packets":[{"n":1}]})", R"({"packets":[{"n":2}]})", R"({"packets":[{"n":3}]})",
         R"({"packets":[{"n":4,"data":"QUJD"}]})"});
  ASSERT_EQ(gateway_live_frame_start(kEui, 30, 100, "tok-1"), 0);
  EXPECT_EQ(uciOption("korvo.korvo.livelog_eui"), kEui);
  EXPECT_EQ(uciOption("korvo.korvo.livelog_token"), "tok-1");
  EXPECT_EQ(uciOption("korvo.korvo.livelog_period"), "30");
  EXPECT_EQ(uciOption("korvo.korvo.livelog_duration"), "100");
  EXPECT_NEAR(std::stoll(uciOption("korvo.korvo.livelog_timestamp")), ::time(nullptr), 2);
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(batches(), (std::vector<std::string>{R"([{"n":1}])", R"([{"n":2}])", R"([{"n":3}])",
                                                 R"([{"n":4,"data":"QUJD"}])"}));
  for (auto &post : http_.requests("POST")) {
    cJSON *doc = cJSON_Parse(post.body.c_str());
    ASSERT_TRUE(doc);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc, "id")), "gatewayLiveFrame");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc, "token")), "tok-1");
    std::string file = cJSON_GetStringValue(cJSON_GetObjectItem(doc, "file"));
    EXPECT_EQ(file.substr(file.size() - 9), ".json.enc");
    cJSON_Delete(doc);
  }
  EXPECT_FALSE(live_frame_gateway_session().active);
  for (const char *o : {"livelog_eui", "livelog_token", "livelog_period", "livelog_duration", "livelog_timestamp"})
    EXPECT_TRUE(emptied(std::string("korvo.korvo.") + o)) << o;
}

// An empty packets array sends nothing, not even the URL request. When the URL request gets status
// 1, the failure is logged and no PUT follows.
TEST_F(LiveLogTest, EmptyBatchesAndMissingUrlsSendNothing) {
  serve({}, R"({"packets":[]})");
  ASSERT_EQ(gateway_live_frame_start(kEui, 30, 60, "t"), 0);
  ASSERT_TRUE(runTimers());
  EXPECT_TRUE(http_.requests().empty());

  serve({}, R"({"packets":[{"n":1}]})");
  http_.configure(R"({"api":{"reply":{"status":1}}})");
  ASSERT_EQ(gateway_live_frame_start(kEui, 30, 30, "t"), 0);
  ASSERT_TRUE(runTimers());
  EXPECT_TRUE(syslog_.waitFor("get upload url error"));
  EXPECT_TRUE(http_.requests("PUT").empty());
}

// The session was stored 45 s ago with duration 100, so 55 s remain. That is rounded up to whole
// periods of 30, giving 60, and the timers then produce two uploads.
TEST_F(LiveLogTest, RestartResumesWithTheRestInWholePeriods) {
  serve({}, R"({"packets":[{"n":9}]})");
  storeSession(45, 30, 100);
  livelog_restore();
  const live_frame_session &s = live_frame_gateway_session();
  ASSERT_TRUE(s.active);
  EXPECT_EQ(s.remaining, 60);
  EXPECT_EQ(s.token, "tok-r");
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(batches().size(), 2u);
  EXPECT_FALSE(s.active);
}

// A session older than its duration (101 > 100) is not resumed. A session missing any option is
// not resumed either. In both cases no collect timer is left armed.
TEST_F(LiveLogTest, LapsedOrIncompleteSessionIsNotResumed) {
  storeSession(101, 30, 100);
  livelog_restore();
  EXPECT_FALSE(live_frame_gateway_session().active);
  harness::writeFile("/etc/config/korvo", "config korvo 'korvo'\n\toption livelog_eui 'x'\n");
  livelog_restore();
  EXPECT_FALSE(live_frame_gateway_session().active);
  EXPECT_TRUE(timerNamed("GatewayLiveFrameCollectTimer") == nullptr ||
              !timerNamed("GatewayLiveFrameCollectTimer")->armed);
}

// The session is still active in memory while its timer is disarmed. Restore re-arms that same
// timer instead of needing UCI.
TEST_F(LiveLogTest, RestoreReArmsASessionThePreviousWorkerLeftActive) {
  ASSERT_EQ(gateway_live_frame_start(kEui, 30, 100, "tok-1"), 0);
  FakeTimer *t = timerNamed("GatewayLiveFrameCollectTimer");
  ASSERT_NE(t, nullptr);
  t->armed = false;  // the previous worker's timer list is gone
  livelog_restore();
  EXPECT_TRUE(t->armed);
  EXPECT_TRUE(live_frame_gateway_session().active);
}

// Extend returns 1 when there is no session, when the period is zero, or when the duration is
// negative. A start with period 0 also returns 1 and leaves the running session as it was. A valid
// extend replaces remaining with the new duration rather than adding to it, and rewrites the UCI
// options with a fresh timestamp.
TEST_F(LiveLogTest, ExtendTakesOnlyPositiveValuesOfAnActiveSession) {
  EXPECT_EQ(gateway_live_frame_extend(30, 100), 1);
  ASSERT_EQ(gateway_live_frame_start(kEui, 30, 100, "tok-1"), 0);
  EXPECT_EQ(gateway_live_frame_extend(0, 100), 1);
  EXPECT_EQ(gateway_live_frame_extend(30, -5), 1);
  EXPECT_EQ(gateway_live_frame_start(kEui, 0, 100, "x"), 1);
  EXPECT_EQ(live_frame_gateway_session().period, 30);
  EXPECT_EQ(gateway_live_frame_extend(10, 50), 0);
  EXPECT_EQ(live_frame_gateway_session().remaining, 50);
  EXPECT_EQ(uciOption("korvo.korvo.livelog_period"), "10");
  EXPECT_EQ(uciOption("korvo.korvo.livelog_duration"), "50");
  EXPECT_NEAR(std::stoll(uciOption("korvo.korvo.livelog_timestamp")), ::time(nullptr), 2);
  gateway_live_frame_stop();
  EXPECT_FALSE(live_frame_gateway_session().active);
  EXPECT_TRUE(emptied("korvo.korvo.livelog_eui"));
}

// A second create for a1 updates the token and duration in place. Stopping b2 a second time
// returns 1, as does extending an unknown device. a1's 90 s at period 30 give three uploads. The
// POST carries the newest token, and when the session expires its entry and timer are removed.
TEST_F(LiveLogTest, DeviceSessionsUploadTheirFramesAndEnd) {
  {
    std::lock_guard lock(state().mutex);
    state().deviceFrames = R"([{"devEUI":"a1","fCnt":3}])";
  }
  ASSERT_EQ(end_device_timer_create("a1", 30, 60, "dtok"), 0);
  ASSERT_EQ(end_device_timer_create("b2", 30, 30, "dtok2"), 0);
  EXPECT_EQ(end_device_timer_create("a1", 30, 90, "dtok3"), 0);  // same device: updated
  EXPECT_TRUE(syslog_.waitFor("Liveframe task for device a1 exist, update token"));
  EXPECT_EQ(live_frame_device_session("a1")->remaining, 90);
  EXPECT_EQ(end_device_timer_stop("b2"), 0);
  EXPECT_EQ(end_device_timer_stop("b2"), 1);
  EXPECT_EQ(end_device_timer_extend("zz", 30, 30), 1);
  EXPECT_TRUE(syslog_.waitFor("There is no active packet logger session for device - zz"));
  ASSERT_TRUE(runTimers());
  EXPECT_EQ(batches(), std::vector<std::string>(3, R"([{"devEUI":"a1","fCnt":3}])"));
  EXPECT_NE(http_.requests("POST")[0].body.find("\"id\": \"endpointLiveFrame\",\"token\": \"dtok3\""),
            std::string::npos);
  EXPECT_TRUE(syslog_.waitFor("packet logger session for device a1 expired"));
  EXPECT_EQ(live_frame_device_session("a1"), nullptr);
  EXPECT_TRUE(state().timers.empty() || !timerNamed("Endpoint LiveFrame Timer"));
}

}  // namespace
