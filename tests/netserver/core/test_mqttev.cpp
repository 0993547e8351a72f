// The event-loop MQTT client against a real mosquitto broker on the
// sandbox's loopback (port 1883 is free inside the sandbox).
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "evloop.h"
#include "harness/mosquitto.h"
#include "module.h"
#include "mqttev.h"
#include "intake_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time since t0 in fractional seconds, from the monotonic clock, so the timing checks
// below are not disturbed by clock changes.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The sandbox's own broker on 127.0.0.1:1883.
class Broker {
 public:
  // With anonymous false the broker gets "allow_anonymous false", so a client without credentials
  // reaches the socket but is refused in CONNACK.
  explicit Broker(bool anonymous = true)
  {
    if (!anonymous)
      broker_.extraConfig = "allow_anonymous false";
  }
  // ASSERT_TRUE in a void helper only returns from this helper on failure; the calling test keeps
  // running.
  void start() { ASSERT_TRUE(broker_.start()); }
  void stop() { broker_.stop(); }
  // A stopped broker keeps its connections but reads nothing.
  void pause(bool paused) { ASSERT_EQ(kill(broker_.pid(), paused ? SIGSTOP : SIGCONT), 0); }

 private:
  harness::Mosquitto broker_;
};

// Declared ahead so the global pointer can exist before the struct body that uses it in its static
// callbacks.
struct Owner;
Owner *gOwner;  // one owner per test; the library's user data is the client

// An owner of one client, as the bridge or the application server sets it up.
struct Owner {
  // Zero-initialised before mqttEvClientInit fills it in.
  mqttEvClient client{};
  std::vector<double> connects;     // seconds since t0 of each successful connect
  std::vector<double> refusals;     // ... of each refused connect
  std::vector<std::string> messages;
  // Every timestamp in connects and refusals is measured from construction of the owner.
  Clock::time_point t0 = Clock::now();
  std::string subscription = "test/#";

  // The mosquitto handle gets &client as user data, so the static callbacks find the owner through
  // gOwner instead; constructing a second Owner repoints gOwner, so only one may be live at a
  // time.
  explicit Owner(const char *name)
  {
    mqttEvInit();
    mqttEvClientInit(&client, name);
    client.mosq = mosquitto_new(nullptr, true, &client);
    mosquitto_log_callback_set(client.mosq, mqttEvLogCB);
    gOwner = this;
    mosquitto_connect_callback_set(client.mosq, onConnect);
    mosquitto_message_callback_set(client.mosq, onMessage);
  }
  ~Owner() { mqttEvClientDeinit(&client); }

  // A nonzero rc logs a refusal and marks the client down without subscribing; each successful
  // connect subscribes again, so a new session after a reconnect receives messages too.
  static void onConnect(struct mosquitto *, void *, int rc)
  {
    Owner *o = gOwner;
    if (rc != 0) {
      o->refusals.push_back(since(o->t0));
      mqttEvConnStateSet(&o->client, 0);
      return;
    }
    o->connects.push_back(since(o->t0));
    mqttEvConnStateSet(&o->client, 1);
    mqttEvSubscribe(&o->client, nullptr, o->subscription.c_str(), 1);
  }

  // The payload is copied with its explicit length, so embedded NUL bytes such as those in "a\0b"
  // survive.
  static void onMessage(struct mosquitto *, void *, const struct mosquitto_message *m)
  {
    Owner *o = gOwner;
    o->messages.emplace_back(static_cast<const char *>(m->payload), size_t(m->payloadlen));
  }

  // Defaults to QoS 1 and never sets the retain flag.
  int publish(const std::string &topic, const std::string &payload, int qos = 1)
  {
    return mqttEvPublish(&client, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, false);
  }
};

// Runs the event loop until `done` holds or `seconds` pass.
bool runUntil(const std::function<bool()> &done, double seconds)
{
  auto t0 = Clock::now();
  evloopTimeout tick;
  // The callback does nothing; the timer only exists so that evloopOnce has a pending timeout and
  // returns regularly.
  evloopTimeoutInit(&tick, "test tick", [](void *) {}, nullptr);
  while (!done()) {
    if (since(t0) > seconds)
      return false;
    // Re-registered on every pass because each evloopOnce may consume it, which keeps done() and
    // the deadline polled even when no socket is active.
    evloopTimeoutRegister(&tick, 0, 50000);
    evloopOnce();
  }
  evloopTimeoutCancel(&tick);
  return true;
}

// Publishes until one round trip through the broker arrives (the broker may
// take the subscription a moment after the connect callback).
bool roundTrip(Owner &o, const std::string &payload)
{
  const size_t before = o.messages.size();
  // Up to 20 publishes, each given 0.5 s to come back, so a subscription that is slow to take
  // effect gets about 10 s in all.
  for (int i = 0; i < 20; i++) {
    if (o.publish("test/x", payload) != MOSQ_ERR_SUCCESS)
      return false;
    // Success requires the newest message to equal this payload, not just any new arrival.
    if (runUntil([&] { return o.messages.size() > before; }, 0.5))
      return o.messages.back() == payload;
  }
  return false;
}

TEST(MqttEv, PublishesAndReceives)
{
  Broker broker;
  broker.start();
  Owner o("[test client]");
  // The tests expect mqttEvPublish to return -1 while the connect callback has not yet run.
  EXPECT_EQ(o.publish("test/x", "early"), -1) << "no publish before the connect callback";
  ASSERT_EQ(mqttEvConnectStart(&o.client, "127.0.0.1", 1883, 10), 0);
  ASSERT_TRUE(runUntil([&] { return o.client.connected; }, 5));
  std::string binary("a\0b", 3);
  ASSERT_TRUE(roundTrip(o, binary));
  // The first message received is the binary one, which shows the refused "early" publish was not
  // queued and sent later.
  EXPECT_EQ(o.messages.front(), binary) << "the early publish was never sent";

  char addr[32];
  // On a connected client the call returns 0 and writes the local loopback address.
  EXPECT_EQ(mqttEvLocalAddrGet(&o.client, addr, sizeof addr), 0);
  EXPECT_STREQ(addr, "127.0.0.1");
}

TEST(MqttEv, UnsentPublishesHoldTheIntakeUntilTheBrokerReadsAgainAndNoneIsLost)
{
  // Both QoS levels go through the same backpressure scenario on a fresh broker and client.
  for (int qos : {0, 1}) {
    SCOPED_TRACE(qos);
    Broker broker;
    broker.start();
    Owner o("[test client]");
    ASSERT_EQ(mqttEvConnectStart(&o.client, "127.0.0.1", 1883, 10), 0);
    ASSERT_TRUE(runUntil([&] { return o.client.connected; }, 5));
    ASSERT_TRUE(roundTrip(o, "ready"));
    // The fill below starts from an empty outbound backlog, so crossing the high mark is caused
    // only by this test's publishes.
    ASSERT_TRUE(runUntil([&] { return mdOutboundBytes() == 0; }, 2));
    Intake intake;
    ASSERT_TRUE(runUntil([&] { return intake.reads > 0; }, 1));

    // A small send buffer, so that the kernel takes little of the backlog.
    int sndbuf = 16384;
    setsockopt(mosquitto_socket(o.client.mosq), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    broker.pause(true);
    const size_t before = o.messages.size();
    const std::string doc(4000, 'd');
    int published = 0;
    // Publishes 4000-byte documents until the backlog exceeds the high mark; the 20000 cap bounds
    // the loop at 80,000,000 bytes if the mark is never reached.
    while (mdOutboundBytes() <= mdOutboundHighBytes && published < 20000) {
      ASSERT_EQ(o.publish("test/doc", doc, qos), MOSQ_ERR_SUCCESS);
      published++;
    }
    ASSERT_GT(mdOutboundBytes(), mdOutboundHighBytes);
    // rd.held turning nonzero means the intake's reads have been suspended because of the backlog.
    ASSERT_TRUE(runUntil([&] { return intake.rd.held != 0; }, 1));
    const int readsHeld = intake.reads;
    // Runs the loop idle for 0.3 s; any intake read in that window would mean the hold did not
    // stick.
    runUntil([] { return false; }, 0.3);
    EXPECT_EQ(intake.reads, readsHeld) << "the intake was read while the broker read nothing";

    broker.pause(false);
    // test/doc matches the test/# subscription, so every publish must come back once the broker
    // resumes, for both QoS 0 and QoS 1.
    ASSERT_TRUE(runUntil([&] { return o.messages.size() == before + size_t(published); }, 10))
        << o.messages.size() - before << " of " << published << " arrived";
    // The hold must end on its own once the backlog is drained, shown by new intake reads.
    ASSERT_TRUE(runUntil([&] { return mdOutboundBytes() == 0 && intake.reads > readsHeld; }, 2));
    EXPECT_FALSE(intake.rd.held);
  }
}

TEST(MqttEv, ReconnectsTenSecondsAfterLosingTheBrokerAndResubscribes)
{
  Broker broker;
  broker.start();
  Owner o("[test client]");
  ASSERT_EQ(mqttEvConnectStart(&o.client, "127.0.0.1", 1883, 10), 0);
  ASSERT_TRUE(runUntil([&] { return o.client.connected; }, 5));
  ASSERT_TRUE(roundTrip(o, "before"));

  broker.stop();
  ASSERT_TRUE(runUntil([&] { return !o.client.connected; }, 5));
  const double lost = since(o.t0);
  // While disconnected, publishing is refused with -1 just as before the first connect.
  EXPECT_EQ(o.publish("test/x", "while down"), -1);
  broker.start();
  ASSERT_TRUE(runUntil([&] { return o.connects.size() == 2; }, 15));
  // Measures from the moment the loss was seen to the second successful connect; the test expects
  // about ten seconds, with 9.5 to 12 allowed.
  const double gap = o.connects[1] - lost;
  EXPECT_GE(gap, 9.5);
  EXPECT_LE(gap, 12.0);
  // The connect callback subscribed again on the new session.
  ASSERT_TRUE(runUntil([&] { return o.client.connected; }, 2));
  EXPECT_TRUE(roundTrip(o, "after"));
}

TEST(MqttEv, RetriesEverySecondWhileTheBrokerStaysAway)
{
  Broker broker;
  broker.start();
  Owner o("[test client]");
  ASSERT_EQ(mqttEvConnectStart(&o.client, "127.0.0.1", 1883, 10), 0);
  ASSERT_TRUE(runUntil([&] { return o.client.connected; }, 5));
  broker.stop();
  ASSERT_TRUE(runUntil([&] { return !o.client.connected; }, 5));
  // First attempt at 10 s fails; later ones come every second.
  ASSERT_FALSE(runUntil([&] { return o.connects.size() == 2; }, 12.5));
  broker.start();
  const double back = since(o.t0);
  ASSERT_TRUE(runUntil([&] { return o.connects.size() == 2; }, 5));
  // After the broker returns, the next retry must succeed within 1.8 s, matching the one-second
  // retry cadence.
  EXPECT_LE(o.connects[1] - back, 1.8);
}

TEST(MqttEv, RefusedConnectionsAreRetried)
{
  // No broker at the first connect: the connect fails at once and is
  // retried after 3 s.
  Owner o("[test client]");
  // Starting the connect returns 0 even though nothing is listening yet; the test expects a retry
  // near 3 s, so connects[0] must fall between 2.5 and 4.5.
  ASSERT_EQ(mqttEvConnectStart(&o.client, "127.0.0.1", 1883, 10), 0);
  EXPECT_FALSE(o.client.connected);
  Broker broker;
  broker.start();
  ASSERT_TRUE(runUntil([&] { return o.client.connected; }, 6));
  EXPECT_GE(o.connects[0], 2.5);
  EXPECT_LE(o.connects[0], 4.5);
}

TEST(MqttEv, ConnectionRefusedByTheBrokerIsRetried)
{
  Broker broker(false);  // anonymous clients are refused in CONNACK
  broker.start();
  Owner o("[test client]");
  ASSERT_EQ(mqttEvConnectStart(&o.client, "127.0.0.1", 1883, 10), 0);
  // Two refusals within 14 s show that a CONNACK refusal is retried rather than abandoned.
  ASSERT_TRUE(runUntil([&] { return o.refusals.size() >= 2; }, 14));
  EXPECT_FALSE(o.client.connected);
}

TEST(MqttEv, ClientNames)
{
  mqttEvClient c{};
  // A null name falls back to "unknown", and each timer's name is the client name plus a suffix.
  mqttEvClientInit(&c, nullptr);
  EXPECT_STREQ(c.name, "unknown");
  EXPECT_STREQ(c.loopMiscTimer.name, "unknown:mqttLoopMiscTimer");
  EXPECT_STREQ(c.reconnectTimer.name, "unknown:mqttReconnectTimer");
  std::string longName(300, 'n');
  mqttEvClientInit(&c, longName.c_str());
  // A 300-character client name yields a timer name of only 255 characters.
  EXPECT_EQ(strlen(c.loopMiscTimer.name), 255u);
  char addr[32];
  // On a client that never connected, the address lookup returns 1.
  EXPECT_EQ(mqttEvLocalAddrGet(&c, addr, sizeof addr), 1);
}

TEST(MqttEv, TopicLevels)
{
  const char *tmpl = "application/{{application_name}}/device/{{device_EUI}}/tx";
  // mode selects the lookup kind; rc, wantIndex and wantText are the expected return code, index
  // and text after the call.
  struct Case {
    int mode;
    const char *text;
    int index;
    int rc, wantIndex;
    const char *wantText;
  } cases[] = {
      {0, "{{application_name}}", 0, 0, 1, "{{application_name}}"},
      {0, "{{device_EUI}}", 0, 0, 3, "{{device_EUI}}"},
      {0, "{{mcast_name}}", 7, -3, -1, "{{mcast_name}}"},
      {1, "", 4, 0, 4, "tx"},
      {1, "", 5, -3, 5, ""},
      {1, "", -1, -3, -1, ""},
      {2, "", 0, -4, 0, ""},
  };
  for (const auto &c : cases) {
    char text[64];
    // The function writes into text, so each case starts from a writable 64-byte copy of its
    // input.
    snprintf(text, sizeof text, "%s", c.text);
    int index = c.index;
    // Captures standard output so a case fails if the lookup prints anything, even on its error
    // paths.
    testing::internal::CaptureStdout();
    EXPECT_EQ(mqttEvTopicLevelGet(tmpl, c.mode, text, sizeof text, &index), c.rc) << c.mode << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing on standard output";
    EXPECT_EQ(index, c.wantIndex) << c.mode << c.text;
    EXPECT_STREQ(text, c.wantText);
  }
  char text[8] = "";
  // A null index pointer is rejected with -1, as is a null text buffer in the next check.
  EXPECT_EQ(mqttEvTopicLevelGet(tmpl, 0, text, sizeof text, nullptr), -1);
  int index = 0;
  EXPECT_EQ(mqttEvTopicLevelGet(tmpl, 1, nullptr, 0, &index), -1);
}

}  // namespace
