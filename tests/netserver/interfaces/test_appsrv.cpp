/*
 * Exercises the application server: loading settings from a tarnd object, turning topic templates
 * into subscribe filters with level positions, parsing downlink documents, and handling MQTT
 * messages end to end. Messages go to appMqttMessageCB directly, without a broker. Accepted
 * downlinks are posted as MD_APP_DOWNLINK events, which the fixture captures into g_posted after a
 * short event-loop run. Later tests send uplink reports through appEventNsUplinkRcvCB and read the
 * resulting live frames and counters. The last tests check how topic templates fall back and
 * follow changes to the application or the settings.
 */
#include "appdoc.h"
#include "appsrv.h"
#include "mdevents.h"
#include "dbg.h"
#include "evloop.h"
#include "module.h"
#include "nsrecords.h"
#include "nwksrv.h"

#include <gtest/gtest.h>

#include <functional>
#include <json-c/json.h>
#include <mosquitto.h>

#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

json_object *parse(const char *text)
{
    // A parse failure fails the test but still returns null to the caller.
    json_object *o = json_tokener_parse(text);
    EXPECT_NE(o, nullptr) << text;
    return o;
}

// Loads the settings of a "tarnd" object given as text.
void loadSettings(const std::string &tarnd)
{
    // Wraps the text as the tarnd member of a document; appConfigInit then sets the settings that
    // appSrvSettingsGet returns.
    json_object *doc = parse(("{\"tarnd\":" + tarnd + "}").c_str());
    appConfigInit(doc);
    json_object_put(doc);
}

TEST(AppSrvConfig, DefaultsAndDisabled)
{
    // A null document is accepted and returns 0.
    EXPECT_EQ(appConfigInit(nullptr), 0);
    loadSettings(R"({"enable":"0"})");
    EXPECT_EQ(appSrvSettingsGet()->enable, 0);
    // With only enable given, every other member takes its default, and the client id starts with
    // a fixed prefix.
    loadSettings(R"({"enable":"1"})");
    const appSrvSettings *s = appSrvSettingsGet();
    EXPECT_EQ(s->enable, 1);
    EXPECT_EQ(s->integration, 1);
    EXPECT_EQ(s->brokerPort, 1883);
    EXPECT_STREQ(s->brokerIp, "0.0.0.0");
    EXPECT_EQ(std::string(s->clientId).rfind("tarnwick-", 0), 0u);
    EXPECT_FALSE(s->mqtt311);
    EXPECT_TRUE(s->cleanSession);
    EXPECT_FALSE(s->retain);
    EXPECT_EQ(s->qos, 1);
    EXPECT_EQ(s->keepalive, 10);
    EXPECT_STREQ(s->topic[APP_TOPIC_UPLINK], "application/#");
    EXPECT_STREQ(s->topic[APP_TOPIC_API_ACK], "api/ack");
    // Without "topic_downlink" nothing is subscribed.
    EXPECT_STREQ(s->subDownlink, "");
    EXPECT_STREQ(s->subMcastDownlink, "");
}

TEST(AppSrvConfig, StringAndNumberForms)
{
    // Quoted strings and native JSON numbers or booleans must give the same settings; enable also
    // accepts true.
    const char *forms[] = {
        R"({"enable":"1","integration_enable":"0","broker_port":"1884","broker_ip":"10.0.0.1",
            "mqtt_version":"3.1.1","clean_session":"0","retain":"1","qos":"2","keepalive":"30"})",
        R"({"enable":true,"integration_enable":0,"broker_port":1884,"broker_ip":"10.0.0.1",
            "mqtt_version":"3.1.1","clean_session":0,"retain":1,"qos":2,"keepalive":30})",
    };
    for (const char *f : forms) {
        loadSettings(f);
        const appSrvSettings *s = appSrvSettingsGet();
        EXPECT_EQ(s->enable, 1) << f;
        EXPECT_EQ(s->integration, 0);
        EXPECT_EQ(s->brokerPort, 1884);
        EXPECT_STREQ(s->brokerIp, "10.0.0.1");
        EXPECT_TRUE(s->mqtt311);
        EXPECT_FALSE(s->cleanSession);
        EXPECT_TRUE(s->retain);
        EXPECT_EQ(s->qos, 2);
        EXPECT_EQ(s->keepalive, 30);
    }
}

TEST(AppSrvConfig, TopicsFiltersAndLevels)
{
    loadSettings(R"({"enable":"1","mqtt_topic":{
        "topic_downlink":"application/{{application_name}}/device/{{device_EUI}}/tx",
        "topic_mcast_downlink":"mcast_group/{{mcast_name}}/tx",
        "topic_uplink":"application/{{application_ID}}/{{application_EUI}}/rx"},
        "mqtt_auth":{"enable":1,"username":"u","password":"","tls_version":"tlsv1.3"}})");
    const appSrvSettings *s = appSrvSettingsGet();
    // Each placeholder becomes a single-level + in the subscribe filter, and its zero-based level
    // index is kept. In application/{{application_name}}/device/{{device_EUI}}/tx the name sits at
    // level 1 and the EUI at level 3. topicGiven marks only the templates present in the document.
    EXPECT_STREQ(s->subDownlink, "application/+/device/+/tx");
    EXPECT_STREQ(s->subMcastDownlink, "mcast_group/+/tx");
    EXPECT_EQ(s->appNamePos, 1);
    EXPECT_EQ(s->devEuiPos, 3);
    EXPECT_EQ(s->mcastNamePos, 1);
    EXPECT_TRUE(s->topicGiven[APP_TOPIC_UPLINK]);
    EXPECT_FALSE(s->topicGiven[APP_TOPIC_JOIN]);
    EXPECT_STREQ(s->auth.username, "u");
    EXPECT_STREQ(s->auth.password, "");
    EXPECT_STREQ(s->auth.tlsVersion, "");  // only tlsv1 .. tlsv1.2 are taken

    char f[APP_TOPIC_SIZE];
    // Only application and device ID/EUI placeholders become +; {{device_name}} is left as
    // written.
    appTopicToSubFilter("a/{{application_ID}}/{{application_EUI}}/{{device_EUI}}/{{device_name}}", f,
                        sizeof f);
    EXPECT_STREQ(f, "a/+/+/+/{{device_name}}");
}

TEST(AppSrvDownlink, DocumentFields)
{
    // fPort is mandatory only when fPortRequired is set, which is the one case returning -1. An
    // unknown encoding, bad base64 or a missing data member still return 0 with an empty payload.
    // Hex digits may be mixed case.
    struct {
        const char *doc;
        int encoding;
        bool fPortRequired;
        int rc;
        uint8_t fPort, confirmed;
        std::vector<uint8_t> data;
    } cases[] = {
        {R"({"fPort":5,"data":"AQID"})", APP_ENC_BASE64, true, 0, 5, 0, {1, 2, 3}},
        {R"({"confirmed":true,"fPort":9,"data":"0a0B0c"})", APP_ENC_HEXSTR, true, 0, 9, 1, {10, 11, 12}},
        {R"({"data":"AQID"})", APP_ENC_BASE64, true, -1, 0, 0, {}},
        {R"({"data":"AQID"})", APP_ENC_BASE64, false, 0, 0, 0, {1, 2, 3}},
        {R"({"fPort":5,"data":"AQID"})", 7, true, 0, 5, 0, {}},
        {R"({"fPort":5,"data":"!!!!"})", APP_ENC_BASE64, true, 0, 5, 0, {}},
        {R"({"fPort":5})", APP_ENC_HEXSTR, true, 0, 5, 0, {}},
    };
    for (auto &c : cases) {
        json_object *o = parse(c.doc);
        nsAppDownlinkReq req{};
        EXPECT_EQ(appDownlinkJson(o, c.encoding, c.fPortRequired, &req), c.rc) << c.doc;
        if (c.rc == 0) {
            EXPECT_EQ(req.fPort, c.fPort) << c.doc;
            EXPECT_EQ(req.confirmed, c.confirmed) << c.doc;
            EXPECT_EQ(std::vector<uint8_t>(req.payload, req.payload + req.length), c.data) << c.doc;
        }
        json_object_put(o);
    }
}

TEST(AppSrvDownlink, Base64TakesAtMost1364Characters)
{
    // Only the first 1364 characters are decoded: 1364/4 = 341 groups of 3 bytes give 1023.
    std::string text(1400, 'A');
    json_object *o = parse(("{\"fPort\":1,\"data\":\"" + text + "\"}").c_str());
    nsAppDownlinkReq req{};
    appDownlinkJson(o, APP_ENC_BASE64, true, &req);
    EXPECT_EQ(req.length, 1023);
    json_object_put(o);
}

// Downlink requests posted by the application server, as the network server sees them.
std::vector<nsAppDownlinkReq> g_posted;
// Copies the posted request by value into g_posted.
void capture(mdEvent *ev) { g_posted.push_back(*static_cast<nsAppDownlinkReq *>(ev->Data)); }

// Each test gets application 3 named farm with hex data encoding and a device named probe, whose
// EUI bytes appear reversed in topics as 0102030405060708. It also gets multicast group 12 named
// lamps, plus downlink topics with the application name at level 1 and the EUI at level 3.
struct Messages : ::testing::Test {
    nsMote *mote = nullptr;
    const uint8_t eui[8] = {8, 7, 6, 5, 4, 3, 2, 1};

    void SetUp() override
    {
        g_posted.clear();
        mdInit();
        mdEventTableRegister(5, 2);
        // The listener must be in place before any message is handled, or posted downlinks would
        // not reach g_posted.
        mdListen(MD_APP_DOWNLINK, capture);
        nsRecordsInit();
        nsApplication app{};
        app.id = 3;
        snprintf(app.name, sizeof app.name, "farm");
        app.intgr.dataEncode = NS_ENCODE_HEXSTR;
        ASSERT_NE(nsApplicationAdd(&app), nullptr);
        nsMoteSettings s{};
        memcpy(s.devEui, eui, 8);
        snprintf(s.name, sizeof s.name, "probe");
        mote = NsAddMote(&s, 3);
        ASSERT_NE(mote, nullptr);
        nsMcastGroup g{};
        g.id = 12;
        g.devAddr = 0x01ABCDEF;
        g.mcClass = 2;
        snprintf(g.name, sizeof g.name, "lamps");
        ASSERT_NE(nsAddMulticastGroup(&g), nullptr);
        loadSettings(R"({"enable":1,"mqtt_topic":{
            "topic_downlink":"application/{{application_name}}/device/{{device_EUI}}/tx",
            "topic_mcast_downlink":"mcast_group/{{mcast_name}}/tx"}})");
    }
    void TearDown() override
    {
        // Deinit and clearing the records keep state from one test out of the next.
        appSrvDeinit();
        nsRecordsInit();
    }
    // Runs the event loop for the given time.
    static void runFor(unsigned sec, unsigned usec)
    {
        evloopTimeout guard;
        // The guard timeout stops the loop, so evloopRun returns once the period has passed, after
        // events posted earlier have been dispatched.
        evloopTimeoutInit(&guard, "test guard", [](void *) { evloopStop(); }, nullptr);
        evloopTimeoutRegister(&guard, sec, usec);
        evloopRun();
    }
    void send(const char *topic, const std::string &payload)
    {
        // Zero initialisation leaves QoS at 0 and the message id is 1. The payload is borrowed
        // from the string, which outlives the call.
        mosquitto_message m{};
        m.mid = 1;
        m.topic = const_cast<char *>(topic);
        m.payload = const_cast<char *>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        appMqttMessageCB(nullptr, nullptr, &m);
        runFor(0, 1000);  // dispatches the posted event
    }
};

// A repeated message id means a retransmission only where there are ids:
// every QoS 0 message has id 0.
TEST_F(Messages, RetransmissionNoticeOnlyForQosAboveZero)
{
    // Debug output goes to a temporary file that is read back once output is reset. The messages
    // have no payload and use a status topic.
    FILE *log = tmpfile();
    ASSERT_TRUE(log);
    dbgOutputSet(log, 0);
    auto deliver = [](int qos, int mid) {
        mosquitto_message m{};
        m.mid = mid;
        m.qos = qos;
        m.topic = const_cast<char *>("application/farm/device/0102030405060708/status");
        appMqttMessageCB(nullptr, nullptr, &m);
    };
    // Three QoS 0 messages all carry id 0, then id 7 arrives once and id 8 twice at QoS 1; only
    // the second id 8 is expected to be logged as a retransmission.
    deliver(0, 0);
    deliver(0, 0);
    deliver(0, 0);
    deliver(1, 7);
    deliver(1, 8);
    deliver(1, 8);
    dbgOutputSet(nullptr, 0);
    fflush(log);
    rewind(log);
    std::string text;
    for (int ch; (ch = fgetc(log)) != EOF;)
        text += char(ch);
    fclose(log);
    EXPECT_EQ(text.find("MID [0] retran"), std::string::npos) << text;
    EXPECT_NE(text.find("MID [8] retran"), std::string::npos) << text;
    EXPECT_EQ(text.find("MID [7] retran"), std::string::npos) << text;
}

TEST_F(Messages, UnicastDownlinkChecksTopicAndDevice)
{
    const char *topic = "application/farm/device/0102030405060708/tx";
    uint64_t before = appSrvStatsGet()->downlink;
    // CAFE is hex for this application, so it decodes to two bytes. The request carries the mote,
    // no multicast id and a receive time.
    send(topic, R"({"confirmed":true,"fPort":7,"data":"CAFE"})");
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].mote, mote);
    EXPECT_EQ(g_posted[0].fPort, 7);
    EXPECT_EQ(g_posted[0].confirmed, 1);
    EXPECT_EQ(g_posted[0].length, 2);
    EXPECT_EQ(g_posted[0].mcastId, 0);
    EXPECT_NE(g_posted[0].rxTime, 0u);
    EXPECT_EQ(appSrvStatsGet()->downlink, before + 1);

    // Each of these is dropped: an unknown application name, an unknown EUI, a missing fPort,
    // empty data, text that is not JSON, and a topic ending in rx that the tx filter does not
    // match.
    const char *dropped[][2] = {
        {"application/other/device/0102030405060708/tx", R"({"fPort":7,"data":"CAFE"})"},
        {"application/farm/device/0102030405060799/tx", R"({"fPort":7,"data":"CAFE"})"},
        {topic, R"({"data":"CAFE"})"},
        {topic, R"({"fPort":7,"data":""})"},
        {topic, "not json"},
        {"application/farm/device/0102030405060708/rx", R"({"fPort":7,"data":"CAFE"})"},
    };
    for (auto &d : dropped) {
        send(d[0], d[1]);
        EXPECT_EQ(g_posted.size(), 1u) << d[0] << " " << d[1];
    }
    // The downlink counter grows only for the one accepted request.
    EXPECT_EQ(appSrvStatsGet()->downlink, before + 1);
}

TEST_F(Messages, MulticastDownlinkIsHexAndUnconfirmed)
{
    // confirmed is cleared for multicast. The group is found by name, so an unknown name posts
    // nothing.
    send("mcast_group/lamps/tx", R"({"confirmed":true,"fPort":3,"data":"0102"})");
    send("mcast_group/unknown/tx", R"({"fPort":3,"data":"0102"})");
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].mote, nullptr);
    EXPECT_EQ(g_posted[0].mcastId, 12);
    EXPECT_EQ(g_posted[0].confirmed, 0);
    EXPECT_EQ(g_posted[0].length, 2);
}

TEST_F(Messages, ExpiryDropsOnlyItsOwnRequest)
{
    const char *topic = "application/farm/device/0102030405060708/tx";
    // Both arrive in the same second, so they share a receive time.
    for (time_t t = time(nullptr); t == time(nullptr);)
        usleep(1000);
    // Only the first request carries expires_at. After a 1.3 s run it alone leaves the queue even
    // though both share a receive time, so expiry does not pick requests by time.
    send(topic, R"({"fPort":7,"data":"01","expires_at":1})");
    send(topic, R"({"fPort":7,"data":"02"})");
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].rxTime, g_posted[1].rxTime);
    // What the network server does with each request: queue a copy.
    for (auto &r : g_posted)
        nsDlQueuePush(&mote->dlQueue, &r, NS_MOTE_DLQ_MAX);
    ASSERT_EQ(mote->dlQueue.count, 2u);
    runFor(1, 300000);
    ASSERT_EQ(mote->dlQueue.count, 1u);
    EXPECT_EQ(mote->dlQueue.head->payload[0], 0x02);
}

TEST_F(Messages, ExpiryAfterDeviceRemovalIsHarmless)
{
    send("application/farm/device/0102030405060708/tx", R"({"fPort":7,"data":"01","expires_at":1})");
    ASSERT_EQ(g_posted.size(), 1u);
    nsDlQueuePush(&mote->dlQueue, &g_posted[0], NS_MOTE_DLQ_MAX);
    // The device and its queue are removed before the expiry fires; the test passes if nothing
    // crashes when it does.
    nsMoteRemove(mote);
    runFor(1, 300000);
    SUCCEED();
}

TEST_F(Messages, ApiRequestsGoToTheHandler)
{
    static std::string seen;
    // The handler gets the raw payload and its length.
    appSrvApiHandlerSet([](const char *req, size_t len) -> char * {
        seen.assign(req, len);
        return nullptr;
    });
    send("api/request", R"({"cmd":"list"})");
    EXPECT_EQ(seen, R"({"cmd":"list"})");
    // Resetting the handler keeps later tests from reaching this lambda.
    appSrvApiHandlerSet(nullptr);
}

} // namespace

namespace {

TEST_F(Messages, DevEuiFromPayloadWithoutTopicLevels)
{
    // A template without placeholders sets both positions to -1. The device is then found through
    // devEUI in the payload, and a payload without it is dropped.
    loadSettings(R"({"enable":1,"mqtt_topic":{"topic_downlink":"downlink/all"}})");
    EXPECT_EQ(appSrvSettingsGet()->devEuiPos, -1);
    EXPECT_EQ(appSrvSettingsGet()->appNamePos, -1);
    send("downlink/all", R"({"devEUI":"0102030405060708","fPort":4,"data":"AB"})");
    send("downlink/all", R"({"fPort":4,"data":"AB"})");  // no devEUI: dropped
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].mote, mote);
    EXPECT_EQ(g_posted[0].fPort, 4);
}

// What the network server reports decides which documents are made.
TEST_F(Messages, UplinkRouting)
{
    std::vector<std::pair<std::string, uint32_t>> frames;
    // The first call passes no callback; the later call with a callback receives the four frames
    // produced in between.
    nsLiveFrameCollect(mote, nullptr, nullptr);
    // post fills a report for the fixture's device, lets the caller change it, and hands it to
    // appEventNsUplinkRcvCB directly.
    auto post = [&](auto fill) {
        nsAppUplink up{};
        up.app = mote->app;
        up.mote = mote;
        memcpy(up.devEui, eui, 8);
        snprintf(up.name, sizeof up.name, "probe");
        fill(up);
        mdEvent ev{};
        ev.Data = &up;
        ev.DataLen = sizeof up;
        appEventNsUplinkRcvCB(&ev);
    };
    // Counters are checked as differences from this snapshot, since earlier tests may already have
    // raised them.
    const appSrvStats before = *appSrvStatsGet();
    // fPort 0 with an acknowledgement and a status answer: no uplink document.
    post([](nsAppUplink &up) {
        // This report yields an ack and a status document; battery 255 marks the level
        // unavailable.
        up.ack = 1;
        up.statusPresent = 1;
        up.battery = 255;
    });
    // A join reports the join only.
    post([](nsAppUplink &up) {
        up.join = 1;
        // ack is set here too, but the join report produces only the join, so the ack counter
        // grows by one overall.
        up.ack = 1;
        up.fPort = 2;
        up.payloadLen = 1;
    });
    // Data.
    post([](nsAppUplink &up) {
        // The second payload byte stays 0 from the zero initialisation, so the hex data reads
        // AB00.
        up.fPort = 2;
        up.payloadLen = 2;
        up.payload[0] = 0xAB;
    });
    const appSrvStats *after = appSrvStatsGet();
    EXPECT_EQ(after->ack - before.ack, 1u);
    EXPECT_EQ(after->devstat - before.devstat, 1u);
    EXPECT_EQ(after->join - before.join, 1u);
    EXPECT_EQ(after->uplink - before.uplink, 1u);
    nsLiveFrameCollect(mote, [](const char *text, uint32_t type, void *arg) {
        static_cast<std::vector<std::pair<std::string, uint32_t>> *>(arg)->emplace_back(text, type);
    }, &frames);
    // Frames must arrive in the order ack, status, join, uplink.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].second, APP_LF_ACK);
    EXPECT_EQ(frames[1].second, APP_LF_STATUS);
    EXPECT_NE(frames[1].first.find("\"batteryLevelUnavailable\":true"), std::string::npos);
    EXPECT_EQ(frames[2].second, APP_LF_JOIN);
    EXPECT_EQ(frames[3].second, APP_LF_UPLINK);
    EXPECT_NE(frames[3].first.find("\"data\":\"AB00\""), std::string::npos);  // hex encoding
    nsLiveFrameStop(mote);
}

TEST_F(Messages, DownlinkLiveFrameGetsTimestamp)
{
    std::vector<std::string> frames;
    nsLiveFrameCollect(mote, nullptr, nullptr);
    // The downlink frame is built from the request and must carry a timestamp member alongside
    // fPort.
    send("application/farm/device/0102030405060708/tx", R"({"fPort":7,"data":"CAFE"})");
    nsLiveFrameCollect(mote, [](const char *text, uint32_t type, void *arg) {
        EXPECT_EQ(type, APP_LF_DOWNLINK);
        static_cast<std::vector<std::string> *>(arg)->push_back(text);
    }, &frames);
    ASSERT_EQ(frames.size(), 1u);
    json_object *o = parse(frames[0].c_str());
    EXPECT_TRUE(json_object_object_get_ex(o, "timestamp", nullptr));
    EXPECT_EQ(json_object_get_int(json_object_object_get(o, "fPort")), 7);
    json_object_put(o);
    nsLiveFrameStop(mote);
}

} // namespace

namespace {

// An application without its own templates publishes on the global ones
// expanded for it; without global ones, on the builder's defaults.
TEST(AppSrvTopics, ApplicationTemplateFallback)
{
    nsApplication app{};
    app.id = 3;
    snprintf(app.name, sizeof app.name, "farm");
    char t[APP_TOPIC_SIZE];

    // With no templates the built-in default is used, with the application name filled in and
    // device placeholders left for each document.
    loadSettings(R"({"enable":1,"mqtt_topic":{}})");
    appTopicTemplate(&app, APP_TOPIC_UPLINK, t, sizeof t);
    EXPECT_STREQ(t, "application/farm/device/{{device_EUI}}/rx");
    appTopicTemplate(&app, APP_TOPIC_STATUS, t, sizeof t);
    EXPECT_STREQ(t, "application/farm/device/{{device_EUI}}/status");

    // A global template gets the application id expanded while {{device_name}} stays.
    loadSettings(R"({"enable":1,"mqtt_topic":{"topic_join":"j/{{application_ID}}/{{device_name}}"}})");
    appTopicTemplate(&app, APP_TOPIC_JOIN, t, sizeof t);
    EXPECT_STREQ(t, "j/3/{{device_name}}");

    // An application's own template is taken as it stands.
    snprintf(app.intgr.topicJoin, sizeof app.intgr.topicJoin, "own/join");
    appTopicTemplate(&app, APP_TOPIC_JOIN, t, sizeof t);
    EXPECT_STREQ(t, "own/join");
}

// The expanded template is kept between documents: a renamed or renumbered
// application, another one sharing its slot, or new settings must each show
// in the next topic.
TEST(AppSrvTopics, ExpandedTemplateFollowsChanges)
{
    // Steps run in order and keep their changes, so later expected topics build on the rename and
    // the new EUI. EUIs are printed from the last byte down, so eui[7] = 0x70 leads and other's
    // eui[0] = 0xEE ends the text in lowercase. Loading settings with an empty topic set switches
    // back to the default template.
    loadSettings(R"({"enable":1,"mqtt_topic":{"topic_uplink":"u/{{application_ID}}/{{application_name}}/{{application_EUI}}"}})");
    nsApplication app{}, other{};
    app.id = 3;
    snprintf(app.name, sizeof app.name, "farm");
    other.id = 5;  // same slot as id 3
    snprintf(other.name, sizeof other.name, "barn");
    other.eui[0] = 0xEE;
    struct Step {
        const char *what;
        std::function<void()> change;
        const nsApplication *of;
        const char *want;
    } steps[] = {
        {"first", [] {}, &app, "u/3/farm/0000000000000000"},
        {"again", [] {}, &app, "u/3/farm/0000000000000000"},
        {"renamed", [&] { snprintf(app.name, sizeof app.name, "field"); }, &app, "u/3/field/0000000000000000"},
        {"new EUI", [&] { app.eui[7] = 0x70; }, &app, "u/3/field/7000000000000000"},
        {"renumbered", [&] { app.id = 4; }, &app, "u/4/field/7000000000000000"},
        {"other application", [] {}, &other, "u/5/barn/00000000000000ee"},
        {"back", [&] { app.id = 3; }, &app, "u/3/field/7000000000000000"},
        {"new settings",
         [] { loadSettings(R"({"enable":1,"mqtt_topic":{"topic_uplink":"n/{{application_name}}"}})"); },
         &app, "n/field"},
        {"default template", [] { loadSettings(R"({"enable":1,"mqtt_topic":{}})"); }, &app,
         "application/field/device/{{device_EUI}}/rx"},
    };
    char t[APP_TOPIC_SIZE];
    for (const Step &s : steps) {
        s.change();
        appTopicTemplate(s.of, APP_TOPIC_UPLINK, t, sizeof t);
        EXPECT_STREQ(t, s.want) << s.what;
    }
}

} // namespace
