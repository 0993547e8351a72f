/*
 * Bridges the network server and applications over MQTT and HTTP, with all state in the g_app
 * record. appSrvInit reads settings through appConfigInit, opens the remote broker client
 * (optionally with login and TLS) and a loopback client, then listens for MD_NS_APP_UPLINK events,
 * which appEventNsUplinkRcvCB routes to the join, data, ack and status notifiers or to the ktrp
 * uplink hook. Messages from the remote broker reach appMqttMessageCB, which offers each to the
 * multicast and unicast downlink handlers and to the API handler. Those handlers parse JSON
 * through appDownlinkJson and post nsAppDownlinkReq records with fresh ids. Outgoing documents go
 * through appDeliver, which builds topics from templates cached in g_topicMemo. appConfigInit must
 * run before the clients start, because the subscription filters and topic level positions are
 * derived there.
 */
#include "appsrv.h"
#include "mdevents.h"

#include "appdoc.h"
#include "base64.h"
#include "config.h"
#include "dbg.h"
#include "evloop.h"
#include "internal.h"
#include "module.h"
#include "mqttev.h"
#include "nwksrv.h"
#include "safe.h"
#include "tarnd.h"

#include <json-c/json.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Upper bound on the base64 characters decodeData passes to b64Decode; longer text is cut to this
// many characters before decoding.
constexpr size_t APP_B64_MAX_CHARS = 1364;

struct appSrvState {
    bool started;
    dbgModule *dbg;
    appSrvSettings cfg;
    appSrvStats stats;
    mqttEvClient remote;
    mqttEvClient local;
    // Set only after mosquitto_new succeeds; appDeliver checks these before publishing, so no
    // publish is attempted on a client that was never made.
    bool remoteMade, localMade;
    // Message id of the last QoS>0 message received; -1 means none. A repeat is only logged as a
    // retransmission and is still processed. appMqttSubscribeCB resets it to -1.
    int lastMid = -1;
    // Pre-incremented by postDownlink, so the first request id is 1; unsigned wrap-around takes it
    // back through 0 after 2^32 requests.
    uint32_t nextReqId;
    appApiRequestFn api;
    appHttpPostFn httpPost;
    appKtrpUplinkFn ktrpUplink;
    appKtrpDownlinkFn ktrpDownlink;
    uint32_t cfgGeneration;  // counts appConfigInit calls
};
appSrvState g_app;

// An application's global topic template with its placeholders expanded,
// kept for the next document: the expansion costs more than the rest of
// the topic, and it depends only on what the key holds.
struct TopicMemo {
    bool valid;
    appTopicIdx which;
    // Compared with g_app.cfgGeneration, so a memo made before the last appConfigInit is rebuilt
    // even if the application is unchanged.
    uint32_t cfgGeneration;
    uint32_t appId;
    uint8_t appEui[NS_EUI_LEN];
    char appName[NS_NAME_LEN];
    char text[APP_TOPIC_SIZE];
};
// Slot = (app id * APP_TOPIC_COUNT + which) % 16. For example, app id 5 and
// APP_TOPIC_MCAST_DOWNLINK (2) give 42 % 16 = 10. Two keys that share a slot overwrite each other
// and are recomputed on the next miss.
constexpr size_t kTopicMemos = 16;
TopicMemo g_topicMemo[kTopicMemos];

// The debug module handle is fetched lazily on first use, so logging works even in calls made
// before appSrvInit.
dbgModule *dbg()
{
    if (!g_app.dbg)
        g_app.dbg = dbgModuleGet("appSrv");
    return g_app.dbg;
}

struct TopicKey {
    const char *key;
    const char *dflt;
};
// "mqtt_topic" keys and their defaults, in appTopicIdx order.
constexpr TopicKey kTopicKeys[APP_TOPIC_COUNT] = {
    {"topic_uplink", "application/#"},
    {"topic_downlink", "application/+/device/+/tx"},
    {"topic_mcast_downlink", "mcast_group/+/tx"},
    {"topic_join", "application/#"},
    {"topic_ack", "application/#"},
    {"topic_status", "application/#"},
    {"topic_api", "api/request"},
    {"topic_api_ack", "api/ack"},
};
// What an application publishes on when neither it nor "mqtt_topic" names
// a template (the defaults of the configuration builder).
constexpr const char *kPublishDefaults[APP_TOPIC_API] = {
    "application/{{application_name}}/device/{{device_EUI}}/rx",
    "application/{{application_name}}/device/{{device_EUI}}/tx",
    "mcast_group/{{mcast_name}}/tx",
    "application/{{application_name}}/device/{{device_EUI}}/join",
    "application/{{application_name}}/device/{{device_EUI}}/ack",
    "application/{{application_name}}/device/{{device_EUI}}/status",
};

// Copies a string member; empty strings count as absent. Returns false
// (leaving out untouched) when absent or too long.
bool jsonText(json_object *o, const char *key, char *out, size_t size)
{
    json_object *v;
    // A missing key and a non-string value are treated alike, so the caller's default stays in
    // place.
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    const char *s = json_object_get_string(v);
    size_t len = strlen(s);
    if (len == 0)
        return false;
    // The value must fit with its terminator: a 256-byte field takes at most 255 characters, and a
    // longer value is logged and dropped rather than truncated.
    if (len >= size) {
        dbgLog(dbg(), dbgLevelErr, "%s: value of \"%s\" longer than %zu characters ignored",
               "appConfigInit", key, size - 1);
        return false;
    }
    memcpy(out, s, len + 1);
    return true;
}

const char *mqttVersionText(const appSrvSettings &s) { return s.mqtt311 ? "3.1.1" : "3.1"; }

// The level of the topic at `pos`; false when there is none.
bool topicLevel(const char *topic, int pos, char *out, size_t size)
{
    // Negative positions are the "no such placeholder" value from appConfigInit.
    if (pos < 0)
        return false;
    int idx = pos;
    out[0] = '\0';
    // An empty level counts as absent, so topics like "a//b" fail here instead of yielding an
    // empty name or EUI.
    return mqttEvTopicLevelGet(topic, 1, out, size, &idx) == 0 && out[0];
}

bool topicMatches(const char *filter, const char *topic)
{
    bool match = false;
    // An empty filter matches nothing; this is how unconfigured downlink templates (subDownlink
    // left empty) turn the matching handler off.
    if (!filter[0])
        return false;
    return mosquitto_topic_matches_sub(filter, topic, &match) == MOSQ_ERR_SUCCESS && match;
}

int decodeData(const char *text, size_t len, int encoding, uint8_t *out, size_t outSize)
{
    int n = 0;
    if (encoding == APP_ENC_BASE64) {
        n = b64Decode(text, len > APP_B64_MAX_CHARS ? APP_B64_MAX_CHARS : len, out, outSize);
    } else if (encoding == APP_ENC_HEXSTR) {
        n = tarndHexNToBytes(text, static_cast<int>(len), out, static_cast<int>(outSize));
    }
    // Unknown encodings and decoder errors both yield 0 bytes, which callers treat as "no data"
    // and post nothing.
    return n > 0 ? n : 0;
}

void publish(mqttEvClient *c, const char *topic, const char *doc)
{
    int mid = 0;
    // Uses the global qos and retain for every publish; the message id and the result are
    // discarded.
    mqttEvPublish(c, &mid, topic, static_cast<int>(strlen(doc)), doc, g_app.cfg.qos,
                  g_app.cfg.retain);
}

void postDownlink(nsAppDownlinkReq *req)
{
    // The id is written into the request before posting, so appDownlinkPost can return it to the
    // caller.
    req->id = ++g_app.nextReqId;
    mdPost(MD_APP_DOWNLINK, req);
}

// MQTT and HTTP bodies come with a length; the copy gives json_tokener_parse and the logs a
// terminated string of exactly len bytes.
std::string payloadText(const char *payload, size_t len) { return std::string(payload, len); }

} // namespace

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int appConfigInit(json_object *config)
{
    appSrvSettings *s = &g_app.cfg;
    *s = appSrvSettings{};
    g_app.cfgGeneration++;
    s->integration = 1;
    s->brokerPort = 1883;
    snprintf(s->brokerIp, sizeof s->brokerIp, "0.0.0.0");
    // The default client id includes the current time in seconds, so two starts in different
    // seconds get different ids unless "client_id" is set.
    snprintf(s->clientId, sizeof s->clientId, "tarnwick-%lu",
             static_cast<unsigned long>(time(nullptr)));
    s->cleanSession = true;
    s->qos = 1;
    s->keepalive = 10;
    for (int i = 0; i < APP_TOPIC_COUNT; i++)
        snprintf(s->topic[i], APP_TOPIC_SIZE, "%s", kTopicKeys[i].dflt);
    // -1 means the placeholder is absent. Unicast downlinks then take the EUI from the payload and
    // skip the name check, and multicast downlinks are rejected.
    s->appNamePos = s->devEuiPos = s->mcastNamePos = -1;

    // Each early return gives 0, so appSrvInit starts no clients; the defaults set above remain
    // readable through appSrvSettingsGet.
    if (!config) {
        dbgLog(dbg(), dbgLevelErr, "%s: can't open tarnwick config", "appConfigInit");
        return 0;
    }
    json_object *tarnd;
    if (!json_object_object_get_ex(config, "tarnd", &tarnd) || !tarnd) {
        dbgLog(dbg(), dbgLevelErr, "%s: Failed to get gwbr json obj", "appConfigInit");
        return 0;
    }
    s->enable = tarndCfgInt(tarnd, "enable", 0);
    if (!s->enable) {
        dbgLog(dbg(), dbgLevelDebug, "%s: tarnd Disable", "appConfigInit");
        return 0;
    }
    s->integration = tarndCfgInt(tarnd, "integration_enable", 1);
    dbgLog(dbg(), dbgLevelInfo, "%s: global integration is %s", "appConfigInit",
           s->integration == 1 ? "enabled" : "disabled");
    s->brokerPort = tarndCfgInt(tarnd, "broker_port", 1883);
    jsonText(tarnd, "broker_ip", s->brokerIp, sizeof s->brokerIp);
    jsonText(tarnd, "client_id", s->clientId, sizeof s->clientId);
    char version[16] = "";
    jsonText(tarnd, "mqtt_version", version, sizeof version);
    // Anything other than exactly "3.1.1", including an absent value, selects MQTT 3.1.
    s->mqtt311 = strcmp(version, "3.1.1") == 0;
    s->cleanSession = tarndCfgInt(tarnd, "clean_session", 1) != 0;
    s->retain = tarndCfgInt(tarnd, "retain", 0) != 0;
    s->qos = tarndCfgInt(tarnd, "qos", 1);
    s->keepalive = tarndCfgInt(tarnd, "keepalive", 10);

    json_object *topics;
    if (json_object_object_get_ex(tarnd, "mqtt_topic", &topics) && topics) {
        // topicGiven is true only for keys present with a non-empty, fitting value; other entries
        // keep their defaults and are marked not given.
        for (int i = 0; i < APP_TOPIC_COUNT; i++)
            s->topicGiven[i] = jsonText(topics, kTopicKeys[i].key, s->topic[i], APP_TOPIC_SIZE);
    } else {
        dbgLog(dbg(), dbgLevelErr, "%s: Failed to get mqtt topic json obj", "appConfigInit");
    }
    // Filters and positions are derived only from a configured template. With the default,
    // subDownlink stays empty, so no subscription is made and unicast downlinks are ignored.
    if (s->topicGiven[APP_TOPIC_DOWNLINK]) {
        const char *t = s->topic[APP_TOPIC_DOWNLINK];
        // Each placeholder becomes "+", so
        // "application/{{application_name}}/device/{{device_EUI}}/tx" subscribes as
        // "application/+/device/+/tx".
        appTopicToSubFilter(t, s->subDownlink, sizeof s->subDownlink);
        char text[] = "{{application_name}}";
        // The placeholder text goes in a writable array because the call takes a buffer; the level
        // index it finds is written into appNamePos, which topicLevel later uses to read the name
        // from incoming topics.
        mqttEvTopicLevelGet(t, 0, text, sizeof text, &s->appNamePos);
        char eui[] = "{{device_EUI}}";
        mqttEvTopicLevelGet(t, 0, eui, sizeof eui, &s->devEuiPos);
        dbgLog(dbg(), dbgLevelInfo, "%s: SubTopicAppNamePositon = %d, SubTopicDevEuiPositon = %d",
               "appConfigInit", s->appNamePos, s->devEuiPos);
    }
    if (s->topicGiven[APP_TOPIC_MCAST_DOWNLINK]) {
        const char *t = s->topic[APP_TOPIC_MCAST_DOWNLINK];
        appTopicToSubFilter(t, s->subMcastDownlink, sizeof s->subMcastDownlink);
        char text[] = "{{mcast_name}}";
        mqttEvTopicLevelGet(t, 0, text, sizeof text, &s->mcastNamePos);
        dbgLog(dbg(), dbgLevelInfo, "%s: SubTopicMcastNamePositon = %d", "appConfigInit",
               s->mcastNamePos);
    }

    json_object *auth;
    if (json_object_object_get_ex(tarnd, "mqtt_auth", &auth) && auth) {
        appMqttAuth &a = s->auth;
        a.enable = tarndCfgInt(auth, "enable", 0);
        jsonText(auth, "username", a.username, sizeof a.username);
        jsonText(auth, "password", a.password, sizeof a.password);
        jsonText(auth, "ca_cert", a.caCert, sizeof a.caCert);
        jsonText(auth, "ca_path", a.caPath, sizeof a.caPath);
        jsonText(auth, "tls_cert", a.tlsCert, sizeof a.tlsCert);
        jsonText(auth, "tls_key", a.tlsKey, sizeof a.tlsKey);
        jsonText(auth, "tls_key_pwd", a.tlsKeyPwd, sizeof a.tlsKeyPwd);
        char v[16] = "";
        // Only the three listed spellings are kept; any other value leaves tlsVersion empty, so
        // appMosqInit passes no TLS version.
        if (jsonText(auth, "tls_version", v, sizeof v) &&
            (!strcmp(v, "tlsv1") || !strcmp(v, "tlsv1.1") || !strcmp(v, "tlsv1.2")))
            snprintf(a.tlsVersion, sizeof a.tlsVersion, "%s", v);
    } else {
        dbgLog(dbg(), dbgLevelErr, "%s: Failed to get mqtt auth json obj", "appConfigInit");
    }
    // Returns 1 even when "mqtt_topic" or "mqtt_auth" is missing; those cases only log, and the
    // defaults stand.
    return 1;
}

const appSrvSettings *appSrvSettingsGet() { return &g_app.cfg; }
appSrvStats *appSrvStatsGet() { return &g_app.stats; }

void appTopicToSubFilter(const char *tmpl, char *out, size_t size)
{
    static const char *const placeholders[] = {"{{application_ID}}", "{{application_name}}",
                                               "{{application_EUI}}", "{{device_EUI}}",
                                               "{{mcast_name}}"};
    std::string s;
    // At each position the placeholders are tried in turn; one that matches is skipped whole and
    // replaced by a single "+", and any other character is copied as is.
    for (const char *p = tmpl; *p;) {
        const char *hit = nullptr;
        for (const char *ph : placeholders)
            if (!strncmp(p, ph, strlen(ph)))
                hit = ph;
        if (hit) {
            s += '+';
            p += strlen(hit);
        } else {
            s += *p++;
        }
    }
    // snprintf truncates the filter to size-1 characters when it is longer than the output.
    snprintf(out, size, "%s", s.c_str());
}

void appTopicTemplate(const nsApplication *app, appTopicIdx which, char *out, size_t size)
{
    // Own templates have the same size as the memo text, so copying either into an output of at
    // least APP_TOPIC_SIZE cannot overflow.
    static_assert(sizeof(app->intgr.topicUplink) == APP_TOPIC_SIZE);
    const char *own = nullptr;
    switch (which) {
    case APP_TOPIC_UPLINK: own = app->intgr.topicUplink; break;
    case APP_TOPIC_DOWNLINK: own = app->intgr.topicDownlink; break;
    case APP_TOPIC_MCAST_DOWNLINK: own = app->intgr.topicMcastDownlink; break;
    case APP_TOPIC_JOIN: own = app->intgr.topicJoin; break;
    case APP_TOPIC_ACK: own = app->intgr.topicAck; break;
    case APP_TOPIC_STATUS: own = app->intgr.topicStatus; break;
    default: break;
    }
    // API topics have no per-application template, and a short output buffer cannot be filled
    // safely; both give an empty template, which makes appDeliver skip MQTT.
    if (!own || size < APP_TOPIC_SIZE) {
        out[0] = '\0';
        return;
    }
    // An application's own template is returned unexpanded; its placeholders are not filled here.
    if (own[0]) {
        snprintf(out, size, "%s", own);
        return;
    }
    TopicMemo &m = g_topicMemo[(app->id * APP_TOPIC_COUNT + which) % kTopicMemos];
    // The memo is reused only when the slot holds this exact key: same index, configuration
    // generation, id, EUI and name bytes. Any change to the application's name or EUI forces a
    // fresh expansion.
    if (!m.valid || m.which != which || m.cfgGeneration != g_app.cfgGeneration ||
        m.appId != app->id || memcmp(m.appEui, app->eui, NS_EUI_LEN) != 0 ||
        memcmp(m.appName, app->name, NS_NAME_LEN) != 0) {
        // The global template is the configured one when "mqtt_topic" named it, otherwise the
        // builder default, so an application always gets a publish topic for indexes uplink
        // through status.
        const char *global = g_app.cfg.topicGiven[which] ? g_app.cfg.topic[which]
                                                         : kPublishDefaults[which];
        snprintf(m.text, sizeof m.text, "%s", global);
        nsApplicationTopicExpand(m.text, app);
        m.which = which;
        m.cfgGeneration = g_app.cfgGeneration;
        m.appId = app->id;
        memcpy(m.appEui, app->eui, NS_EUI_LEN);
        memcpy(m.appName, app->name, NS_NAME_LEN);
        m.valid = true;
    }
    memcpy(out, m.text, strlen(m.text) + 1);
}

// ---------------------------------------------------------------------------
// Delivery
// ---------------------------------------------------------------------------

void appDeliver(nsApplication *app, const uint8_t devEui[NS_EUI_LEN], const char *devName,
                appTopicIdx which, const char *url, const char *doc, bool localCopy)
{
    char tmpl[APP_TOPIC_SIZE], step[APP_TOPIC_SIZE], topic[APP_TOPIC_SIZE];
    char eui[2 * NS_EUI_LEN + 1];
    tarndEuiToStr(devEui, eui, sizeof eui);
    appTopicTemplate(app, which, tmpl, sizeof tmpl);
    topic[0] = '\0';
    // {{device_EUI}} is filled first, with the EUI as hex text. If replacement fails, topic stays
    // empty and only the HTTP path below can still deliver.
    if (tmpl[0] && tarndStrReplace(tmpl, "{{device_EUI}}", eui, step, sizeof step) >= 0) {
        if (devName)
            tarndStrReplace(step, "{{device_name}}", devName, topic, sizeof topic);
        else
            snprintf(topic, sizeof topic, "%s", step);
    }
    if (topic[0]) {
        // The local copy is taken only when asked for and the loopback client exists, independent
        // of the global integration flag.
        if (localCopy && g_app.localMade) {
            static const char prefix[] = "loranet/";
            char local[APP_TOPIC_SIZE];
            // The topic is limited to sizeof local - sizeof prefix = 1024 - 9 = 1015 characters;
            // with the 8-character prefix and the terminator, that fills exactly 1024 bytes.
            size_t len = strnlen(topic, sizeof local - sizeof prefix);
            memcpy(local, prefix, sizeof prefix - 1);
            memcpy(local + sizeof prefix - 1, topic, len);
            local[sizeof prefix - 1 + len] = '\0';
            publish(&g_app.local, local, doc);
        }
        // Remote publishing needs the global integration flag to be exactly 1, not just non-zero.
        if (g_app.cfg.integration == 1 && g_app.remoteMade)
            publish(&g_app.remote, topic, doc);
    }
    // HTTP delivery is independent of the topic; it needs the application's HTTP integration, its
    // pool, a registered post hook and a non-empty URL.
    if (app->intgr.http.enable && app->http && g_app.httpPost && url && url[0])
        g_app.httpPost(app->http, url, doc, devEui);
}

uint32_t appDownlinkPost(nsAppDownlinkReq *req)
{
    postDownlink(req);
    return req->id;
}

void appLiveFrameAddDownlink(nsMote *mote, const char *doc)
{
    // Documents are parsed only for devices with live frames on, so the common case costs nothing.
    if (!mote || !mote->rare || !mote->rare->liveFrameOn || !doc)
        return;
    json_object *o = json_tokener_parse(doc);
    // json_object_put accepts NULL, so one call covers both a parse failure and a non-object
    // document.
    if (!o || !json_object_is_type(o, json_type_object)) {
        json_object_put(o);
        return;
    }
    // A timestamp already present in the document is kept; only a missing one is filled with the
    // current time in seconds.
    if (!json_object_object_get_ex(o, "timestamp", nullptr))
        json_object_object_add(o, "timestamp", json_object_new_int64(time(nullptr)));
    nsLiveFrameAdd(mote, json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), APP_LF_DOWNLINK);
    json_object_put(o);
}

// ---------------------------------------------------------------------------
// Downlinks
// ---------------------------------------------------------------------------

int appDownlinkJson(json_object *doc, int encoding, bool fPortRequired, nsAppDownlinkReq *req)
{
    json_object *v;
    // Only a JSON boolean says "confirmed": the string "false" is not false.
    req->confirmed = 0;
    // A missing "confirmed" leaves the request unconfirmed; only a present non-boolean value
    // rejects it.
    if (json_object_object_get_ex(doc, "confirmed", &v)) {
        if (!json_object_is_type(v, json_type_boolean)) {
            dbgLog(dbg(), dbgLevelErr, "\"confirmed\" is not a boolean, drop request");
            return -2;
        }
        req->confirmed = json_object_get_boolean(v);
    }
    // The whole number is checked: cut to 8 bits first, 257 would be FPort 1.
    if (json_object_object_get_ex(doc, "fPort", &v)) {
        int64_t port = 0;
        char *end = nullptr;
        bool whole = json_object_is_type(v, json_type_int);
        if (whole) {
            port = json_object_get_int64(v);
        } else if (json_object_is_type(v, json_type_string)) {
            const char *text = json_object_get_string(v);
            port = strtoll(text, &end, 10);
            whole = end != text && *end == '\0';
        }
        if (!whole || port < APP_FPORT_MIN || port > APP_FPORT_MAX) {
            dbgLog(dbg(), dbgLevelErr, "fPort %s is not in %d..%d, drop request",
                   json_object_get_string(v), APP_FPORT_MIN, APP_FPORT_MAX);
            return -2;
        }
        req->fPort = static_cast<uint8_t>(port);
    } else if (fPortRequired) {
        return -1;
    }
    // Missing or non-string "data" gives length 0 with a 0 return; callers then post nothing, so
    // such a request is dropped silently.
    req->length = 0;
    if (json_object_object_get_ex(doc, "data", &v) && json_object_is_type(v, json_type_string)) {
        const char *text = json_object_get_string(v);
        req->length = static_cast<uint16_t>(decodeData(text, strlen(text), encoding, req->payload,
                                                       sizeof req->payload));
    }
    return 0;
}

void appMqttUnicastDlMsg(const char *topic, const char *payload, size_t len)
{
    const appSrvSettings &s = g_app.cfg;
    // Checked before parsing: every message on the broker passes through here, so non-matching
    // topics must cost nothing.
    if (!topicMatches(s.subDownlink, topic) || !payload || !len)
        return;
    std::string text = payloadText(payload, len);
    dbgLog(dbg(), dbgLevelDebug, "[Downlink] - %s", text.c_str());
    // The receive time is taken before parsing so that the request carries the arrival time of the
    // message.
    uint32_t rxTime = static_cast<uint32_t>(time(nullptr));
    json_object *doc = json_tokener_parse(text.c_str());
    if (!doc) {
        dbgLog(dbg(), dbgLevelErr, "%s : Failed to parse json object - %s\n",
               "appMqttUnicastDlMsg", text.c_str());
        return;
    }
    char level[APP_TOPIC_SIZE];
    uint8_t devEui[NS_EUI_LEN] = {};
    // With no {{device_EUI}} level in the template, the EUI must come from a "devEUI" string in
    // the payload.
    if (s.devEuiPos < 0) {
        json_object *v;
        if (!json_object_object_get_ex(doc, "devEUI", &v) || !json_object_is_type(v, json_type_string)) {
            dbgLog(dbg(), dbgLevelErr, "Cannot get device EUI from payload : %s ", text.c_str());
            json_object_put(doc);
            return;
        }
        tarndStrToEui(json_object_get_string(v), devEui);
    } else if (topicLevel(topic, s.devEuiPos, level, sizeof level)) {
        tarndStrToEui(level, devEui);
    } else {
        dbgLog(dbg(), dbgLevelErr, "Cannot get device EUI from topic : %s ", topic);
        json_object_put(doc);
        return;
    }
    nsMote *mote = nsMoteGetByDevEui(devEui);
    if (!mote || !mote->app) {
        dbgLog(dbg(), dbgLevelErr, "mote NOT FOUND");
        json_object_put(doc);
        return;
    }
    // The application name in the topic must equal the device's application name byte for byte;
    // this stops one application's topic from addressing another application's device.
    if (s.appNamePos < 0) {
        dbgLog(dbg(), dbgLevelInfo, "Ignore AppName checking in downlink topic - %s", topic);
    } else if (!topicLevel(topic, s.appNamePos, level, sizeof level)) {
        dbgLog(dbg(), dbgLevelErr, "%s : Cannot get AppName from topic - %s (%d)",
               "appMqttUnicastDlMsg", topic, s.appNamePos);
        json_object_put(doc);
        return;
    } else if (strcmp(level, mote->app->name) != 0) {
        dbgLog(dbg(), dbgLevelErr, "Wrong AppName from topic - %s", topic);
        json_object_put(doc);
        return;
    }
    auto *req = new nsAppDownlinkReq{};
    req->mote = mote;
    req->rxTime = rxTime;
    // -1 (missing fPort) gets its log line here; -2 was already logged by appDownlinkJson.
    if (int rc = appDownlinkJson(doc, mote->app->intgr.dataEncode, true, req); rc < 0) {
        if (rc == -1)
            dbgLog(dbg(), dbgLevelErr, "No fPort specified, drop request");
        delete req;
        json_object_put(doc);
        return;
    }
    json_object *v;
    // The queue that takes the request arms its expiry (and disarms it when
    // the request leaves); a dropped request arms nothing.
    if (json_object_object_get_ex(doc, "expires_at", &v))
        req->expiresIn = static_cast<uint32_t>(json_object_get_int64(v));
    json_object_put(doc);
    // Only requests with payload are counted and sent. Devices with ktrp set hand their payload to
    // the downlink hook instead of the network server, but both paths record the live frame.
    if (req->length) {
        g_app.stats.downlink++;
        if (mote->cfg.ktrp && g_app.ktrpDownlink) {
            g_app.ktrpDownlink(mote, req->payload, req->length, req->fPort);
        } else {
            postDownlink(req);
        }
        appLiveFrameAddDownlink(mote, text.c_str());
    }
    delete req;
}

void appMqttMulticastDlMsg(const char *topic, const char *payload, size_t len)
{
    const appSrvSettings &s = g_app.cfg;
    if (!topicMatches(s.subMcastDownlink, topic) || !payload || !len)
        return;
    std::string text = payloadText(payload, len);
    json_object *doc = json_tokener_parse(text.c_str());
    if (!doc) {
        dbgLog(dbg(), dbgLevelErr, "%s : Failed to parse json object - %s\n",
               "appMqttMulticastDlMsg", text.c_str());
        return;
    }
    char name[APP_TOPIC_SIZE];
    // A negative mcastNamePos (no {{mcast_name}} in the template) fails here, so the message is
    // dropped.
    if (!topicLevel(topic, s.mcastNamePos, name, sizeof name)) {
        dbgLog(dbg(), dbgLevelErr, "%s : Cannot get McastName from topic - %s (%d)",
               "appMqttMulticastDlMsg", topic, s.mcastNamePos);
        json_object_put(doc);
        return;
    }
    nsMcastGroup *group = nsMcastGroupGetByName(name);
    if (!group) {
        dbgLog(dbg(), dbgLevelErr, "mcast group NOT FOUND");
        json_object_put(doc);
        return;
    }
    auto *req = new nsAppDownlinkReq{};
    // Multicast payloads are always read as hex text, whatever the applications' encodings;
    // confirmed is forced off because group downlinks are never acknowledged.
    if (int rc = appDownlinkJson(doc, APP_ENC_HEXSTR, true, req); rc < 0) {
        if (rc == -1)
            dbgLog(dbg(), dbgLevelErr, "No fPort specified, drop request");
    } else if (req->length) {
        req->confirmed = 0;
        req->mcastId = static_cast<uint16_t>(group->id);
        g_app.stats.downlink++;
        postDownlink(req);
    }
    delete req;
    json_object_put(doc);
}

int appHttpRequestCB(const char *body, size_t len, const uint8_t devEui[NS_EUI_LEN])
{
    // Each rejection returns 0 as well, so the caller cannot tell a handled reply from an ignored
    // one.
    if (!body || !len || !devEui)
        return 0;
    nsMote *mote = nsMoteGetByDevEui(devEui);
    if (!mote || !mote->app)
        return 0;
    std::string text = payloadText(body, len);
    json_object *doc = json_tokener_parse(text.c_str());
    if (!doc) {
        dbgLog(dbg(), dbgLevelErr, "%s : Failed to parse json object - %s\n", "appHttpRequestCB",
               text.c_str());
        return 0;
    }
    auto *req = new nsAppDownlinkReq{};
    req->mote = mote;
    // fPort is optional for HTTP replies. Any error clears the length, and a request with no
    // length is dropped below without being counted.
    if (appDownlinkJson(doc, mote->app->intgr.dataEncode, false, req) < 0)
        req->length = 0;
    json_object_put(doc);
    if (req->length) {
        g_app.stats.downlink++;
        postDownlink(req);
        appLiveFrameAddDownlink(mote, text.c_str());
    }
    delete req;
    return 0;
}

// ---------------------------------------------------------------------------
// MQTT callbacks
// ---------------------------------------------------------------------------

void appMqttMessageCB(mosquitto *, void *, const mosquitto_message *msg)
{
    if (!msg || !msg->topic)
        return;
    // QoS 0 carries no message id (always 0): nothing to compare.
    if (msg->qos > 0) {
        if (msg->mid == g_app.lastMid)
            dbgLog(dbg(), dbgLevelInfo, "mosquitto MID [%d] retran", msg->mid);
        g_app.lastMid = msg->mid;
    }
    const char *payload = static_cast<const char *>(msg->payload);
    size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    dbgLog(dbg(), dbgLevelDebug, "mosquitto sub [MID-%d] - topic [%s]", msg->mid, msg->topic);
    dbgLog(dbg(), dbgLevelDebug, "mosquitto sub [MID-%d] - payload [%.*s]", msg->mid,
           static_cast<int>(len), payload ? payload : "");
    // Both downlink handlers see every message and each returns unless the topic matches its own
    // filter; the API check follows, so a topic matching several filters is handled by each.
    appMqttMulticastDlMsg(msg->topic, payload, len);
    appMqttUnicastDlMsg(msg->topic, payload, len);
    const appSrvSettings &s = g_app.cfg;
    if (g_app.api && topicMatches(s.topic[APP_TOPIC_API], msg->topic)) {
        // The reply is published on the remote broker whatever the integration flag, then freed
        // here, as the handler's contract expects heap text.
        if (char *reply = g_app.api(payload ? payload : "", len)) {
            publish(&g_app.remote, s.topic[APP_TOPIC_API_ACK], reply);
            free(reply);
        }
    }
}

void appMqttConnectCB(mosquitto *, void *, int rc)
{
    mqttEvClient *c = &g_app.remote;
    // On a refused connection the client is marked down and no subscriptions are made.
    if (rc != 0) {
        dbgLog(dbg(), dbgLevelErr, "%s: Mqtt Connect failed ...", "appMqttConnectCB");
        mqttEvConnStateSet(c, 0);
        return;
    }
    dbgLog(dbg(), dbgLevelInfo, "%s: %s Connect Success ...", "appMqttConnectCB", c->name);
    g_app.stats.mqttConnected = true;
    const appSrvSettings &s = g_app.cfg;
    int mid;
    // Downlink subscriptions depend on global integration; the API topic is subscribed regardless,
    // and with the defaults it is always non-empty.
    if (s.integration == 1) {
        if (s.subDownlink[0])
            mqttEvSubscribe(c, &mid, s.subDownlink, s.qos);
        if (s.subMcastDownlink[0])
            mqttEvSubscribe(c, &mid, s.subMcastDownlink, s.qos);
    }
    if (s.topic[APP_TOPIC_API][0])
        mqttEvSubscribe(c, &mid, s.topic[APP_TOPIC_API], s.qos);
    // The state is set connected only after the subscribe calls are issued.
    mqttEvConnStateSet(c, 1);
}

void appLocalMqttConnectCB(mosquitto *, void *, int rc)
{
    mqttEvClient *c = &g_app.local;
    if (rc != 0) {
        dbgLog(dbg(), dbgLevelErr, "%s: Mqtt Connect failed ...", "appLocalMqttConnectCB");
        mqttEvConnStateSet(c, 0);
        return;
    }
    dbgLog(dbg(), dbgLevelInfo, "%s: %s Connect Success ...", "appLocalMqttConnectCB", c->name);
    mqttEvConnStateSet(c, 1);
}

void appMqttSubscribeCB(mosquitto *, void *, int mid, int qosCount, const int *granted)
{
    dbgLog(dbg(), dbgLevelInfo, "%s:subscribe success - mid [%d] - qos_count [%d] - granted_qos [%d]",
           "appMqttSubscribeCB", mid, qosCount, granted && qosCount > 0 ? granted[0] : -1);
    // The subscription starts a fresh sequence, so the next message is not mistaken for a
    // retransmission of an earlier id.
    g_app.lastMid = -1;
}

int appTlsPwCB(char *buf, int size, int, void *)
{
    const char *pw = g_app.cfg.auth.tlsKeyPwd;
    // Returning 0 means no password is supplied; snprintf cuts a longer password to size-1
    // characters, and the return is the length actually copied.
    if (!pw[0] || size <= 0)
        return 0;
    snprintf(buf, static_cast<size_t>(size), "%s", pw);
    return static_cast<int>(strlen(buf));
}

// ---------------------------------------------------------------------------
// Uplinks
// ---------------------------------------------------------------------------

void appEventNsUplinkRcvCB(mdEvent *ev)
{
    // Events shorter than nsAppUplink are ignored, so the cast below always reads a complete
    // record.
    if (!ev || !ev->Data || ev->DataLen < sizeof(nsAppUplink))
        return;
    const auto *up = static_cast<const nsAppUplink *>(ev->Data);
    dbgLog(dbg(), dbgLevelDebug, "Enter %s, DevAddr:0x%08x, FRMPayload len: %d",
           "appEventNsUplinkRcvCB", up->mote ? up->mote->devAddr : 0u, up->payloadLen);
    // ktrp devices are handed over whole and skip every notifier below.
    if (up->mote && up->mote->cfg.ktrp && g_app.ktrpUplink) {
        g_app.ktrpUplink(up);
        return;
    }
    // A join is reported alone; data, ack and status of the same record are not processed.
    if (up->join) {
        appJoinNotify(up);
        return;
    }
    // Data, ack and status are not exclusive: one uplink can publish all three, in this order.
    // Data needs both a non-zero fPort and payload.
    if (up->fPort && up->payloadLen)
        appMosqPub(up);
    if (up->ack)
        appAckNotify(up);
    if (up->statusPresent)
        appStatusNotify(up);
}

// ---------------------------------------------------------------------------
// Start and end
// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void startFailed(const char *what)
{
    dbgLog(dbg(), dbgLevelErr, "%s: %s", "appSrvInit", what);
    mosquitto_lib_cleanup();
    // _exit ends the process at once without running atexit handlers or flushing stdio; any
    // failure while setting up the remote client is fatal.
    _exit(1);
}

void appMosqInit()
{
    const appSrvSettings &s = g_app.cfg;
    mqttEvClient *c = &g_app.remote;
    mqttEvClientInit(c, "[AppSrv Mqtt Client]");
    // The client passes itself as the userdata, so callbacks receive the mqttEvClient.
    c->mosq = mosquitto_new(s.clientId, s.cleanSession, c);
    if (!c->mosq)
        startFailed("Create client failed..");
    g_app.remoteMade = true;
    mosquitto_log_callback_set(c->mosq, mqttEvLogCB);
    if (mosquitto_int_option(c->mosq, MOSQ_OPT_PROTOCOL_VERSION,
                             s.mqtt311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31) != MOSQ_ERR_SUCCESS)
        dbgLog(dbg(), dbgLevelErr, "%s: MQTT PROTOCOL SET ERROR", "appMosqInit");
    dbgLog(dbg(), dbgLevelInfo, "Mqtt - version %s", mqttVersionText(s));
    dbgLog(dbg(), dbgLevelInfo, "Mqtt - Client ID %s", s.clientId);
    dbgLog(dbg(), dbgLevelInfo, "Mqtt - Retain %d", s.retain);
    dbgLog(dbg(), dbgLevelInfo, "Mqtt - Clean Session %d", s.cleanSession);
    dbgLog(dbg(), dbgLevelInfo, "Mqtt - Qos %d", s.qos);
    dbgLog(dbg(), dbgLevelInfo, "Mqtt - keepalive %d", s.keepalive);
    const appMqttAuth &a = s.auth;
    // Login is sent only when auth is enabled and a username exists; an empty password is passed
    // as NULL, that is, username only.
    if (a.enable && a.username[0]) {
        int rc = mosquitto_username_pw_set(c->mosq, a.username, a.password[0] ? a.password : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgLog(dbg(), dbgLevelErr, "%s: set id/pw failed %d", "appMosqInit", rc);
            startFailed("set id/pw failed");
        }
    }
    // TLS is turned on only by a CA file or path; empty client cert, key and version are passed as
    // NULL.
    if (a.caCert[0] || a.caPath[0]) {
        auto orNull = [](const char *t) { return t[0] ? t : "null"; };
        dbgLog(dbg(), dbgLevelInfo, "CA CERT File %s", orNull(a.caCert));
        dbgLog(dbg(), dbgLevelInfo, "CA Path %s", orNull(a.caPath));
        dbgLog(dbg(), dbgLevelInfo, "Client CERT File %s", orNull(a.tlsCert));
        dbgLog(dbg(), dbgLevelInfo, "Client Key File %s", orNull(a.tlsKey));
        dbgLog(dbg(), dbgLevelInfo, "TLS Version : %s", orNull(a.tlsVersion));
        auto opt = [](const char *t) { return t[0] ? t : nullptr; };
        int rc = mosquitto_tls_opts_set(c->mosq, 1, opt(a.tlsVersion), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgLog(dbg(), dbgLevelErr, "%s: set tls opts failed %d", "appMosqInit", rc);
            startFailed("set tls opts failed");
        }
        rc = mosquitto_tls_set(c->mosq, opt(a.caCert), opt(a.caPath), opt(a.tlsCert), opt(a.tlsKey),
                               appTlsPwCB);
        if (rc != MOSQ_ERR_SUCCESS) {
            dbgLog(dbg(), dbgLevelErr, "%s: set tls failed %d", "appMosqInit", rc);
            startFailed("set tls failed");
        }
    }
    // The callbacks are installed before connecting, so the first connect result already reaches
    // appMqttConnectCB and its subscriptions.
    mosquitto_message_callback_set(c->mosq, appMqttMessageCB);
    mosquitto_connect_callback_set(c->mosq, appMqttConnectCB);
    mosquitto_subscribe_callback_set(c->mosq, appMqttSubscribeCB);
    mqttEvConnectStart(c, s.brokerIp, s.brokerPort, s.keepalive);
    dbgLog(dbg(), dbgLevelInfo, "%s: mosq init done", "appMosqInit");
}

void appLocalMosqInit()
{
    const appSrvSettings &s = g_app.cfg;
    mqttEvClient *c = &g_app.local;
    mqttEvClientInit(c, "[AppSrv Local Mqtt Client]");
    char id[64];
    snprintf(id, sizeof id, "localmqtt-%lu", static_cast<unsigned long>(time(nullptr)));
    // Clean session on a fixed loopback broker; no message callback is set, so this client only
    // publishes the local copies.
    c->mosq = mosquitto_new(id, true, c);
    if (!c->mosq)
        startFailed("Create local client failed..");
    g_app.localMade = true;
    mosquitto_log_callback_set(c->mosq, mqttEvLogCB);
    // The result is not checked here, unlike the remote client; settings other than the protocol
    // version are not applied to this client.
    mosquitto_int_option(c->mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         s.mqtt311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31);
    mosquitto_connect_callback_set(c->mosq, appLocalMqttConnectCB);
    mqttEvConnectStart(c, "127.0.0.1", 1883, 10);
    dbgLog(dbg(), dbgLevelInfo, "%s: local mosq init done", "appLocalMosqInit");
}

} // namespace

void appSrvInit()
{
    dbg();
    // A second call returns at once. A disabled or missing configuration leaves started false, so
    // a later call may try again.
    if (g_app.started || !appConfigInit(tarndConfigGet()))
        return;
    g_app.started = true;
    appMosqInit();
    appLocalMosqInit();
    // Listening starts last, after both clients exist, so the first uplink can already be
    // published.
    mdListen(MD_NS_APP_UPLINK, appEventNsUplinkRcvCB);
}

void appSrvDeinit()
{
    // Clearing remoteMade stops appDeliver from publishing on the released client.
    if (g_app.remoteMade) {
        mqttEvClientDeinit(&g_app.remote);
        g_app.remoteMade = false;
    }
    mosquitto_lib_cleanup();
}

// Each setter replaces the hook outright; NULL turns that path off, since every caller checks the
// pointer before use.
void appSrvApiHandlerSet(appApiRequestFn fn) { g_app.api = fn; }
void appSrvHttpPostSet(appHttpPostFn fn) { g_app.httpPost = fn; }
void appSrvKtrpSet(appKtrpUplinkFn uplink, appKtrpDownlinkFn downlink)
{
    g_app.ktrpUplink = uplink;
    g_app.ktrpDownlink = downlink;
}
