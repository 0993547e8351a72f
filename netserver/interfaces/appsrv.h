// Application server: delivers the network server's uplinks to applications
// (MQTT on the remote broker, a copy on the local broker, HTTP through the
// application's pool) and turns downlink messages of applications into
// downlink requests for the network server. It also carries the management
// API over MQTT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nsrecords.h"

struct json_object;
struct mdEvent;
struct mosquitto;
struct mosquitto_message;

constexpr size_t APP_TOPIC_SIZE = 1024;

// Topic templates of the "mqtt_topic" object, in this order.
enum appTopicIdx {
    APP_TOPIC_UPLINK,
    APP_TOPIC_DOWNLINK,
    APP_TOPIC_MCAST_DOWNLINK,
    APP_TOPIC_JOIN,
    APP_TOPIC_ACK,
    APP_TOPIC_STATUS,
    APP_TOPIC_API,
    APP_TOPIC_API_ACK,
    APP_TOPIC_COUNT,
};

struct appMqttAuth {
    int enable;
    char username[256];
    char password[256];
    char caCert[256];
    char caPath[256];
    char tlsCert[256];
    char tlsKey[256];
    char tlsKeyPwd[256];
    char tlsVersion[16];     // "tlsv1", "tlsv1.1", "tlsv1.2" or empty
};

struct appSrvSettings {
    int enable;
    int integration;         // 1: publish to the remote broker
    int brokerPort;
    char brokerIp[256];
    char clientId[256];
    bool mqtt311;            // else MQTT 3.1
    bool cleanSession;
    bool retain;
    int qos;
    int keepalive;
    char topic[APP_TOPIC_COUNT][APP_TOPIC_SIZE];
    bool topicGiven[APP_TOPIC_COUNT];  // named in "mqtt_topic"
    appMqttAuth auth;
    // Derived from the downlink and multicast templates.
    char subDownlink[APP_TOPIC_SIZE];
    char subMcastDownlink[APP_TOPIC_SIZE];
    int appNamePos;          // topic level of {{application_name}}, -1: none
    int devEuiPos;           // topic level of {{device_EUI}}, -1: none
    int mcastNamePos;        // topic level of {{mcast_name}}, -1: none
};

struct appSrvStats {
    uint64_t join;
    uint64_t ack;
    uint64_t devstat;
    uint64_t uplink;
    uint64_t downlink;
    bool mqttConnected;      // the remote broker accepted us at least once
};

// Start and end (network-server mode only).
void appSrvInit();
void appSrvDeinit();

// Settings from the configuration document into the module's record;
// defaults first. Returns 1 when the server is enabled, 0 otherwise.
int appConfigInit(json_object *config);
const appSrvSettings *appSrvSettingsGet();
appSrvStats *appSrvStatsGet();

// Template -> subscription filter: placeholders become "+".
void appTopicToSubFilter(const char *tmpl, char *out, size_t size);
// The application's topic template `which` (uplink .. status); an
// application without its own takes the global template expanded for it.
void appTopicTemplate(const nsApplication *app, appTopicIdx which, char *out, size_t size);

// Listener of the network server's uplink event (MD_NS_APP_UPLINK).
void appEventNsUplinkRcvCB(mdEvent *ev);

// libmosquitto callbacks.
void appMqttMessageCB(mosquitto *mosq, void *obj, const mosquitto_message *msg);
void appMqttConnectCB(mosquitto *mosq, void *obj, int rc);
void appLocalMqttConnectCB(mosquitto *mosq, void *obj, int rc);
void appMqttSubscribeCB(mosquitto *mosq, void *obj, int mid, int qosCount, const int *granted);
int appTlsPwCB(char *buf, int size, int rwflag, void *userdata);

// Downlink messages; each returns at once when the topic is not its own.
void appMqttUnicastDlMsg(const char *topic, const char *payload, size_t len);
void appMqttMulticastDlMsg(const char *topic, const char *payload, size_t len);
// Reply body of an HTTP POST made for the device with this DevEUI.
int appHttpRequestCB(const char *body, size_t len, const uint8_t devEui[NS_EUI_LEN]);

// Posts a downlink request to the network server with a new request id
// (also written into req) and returns that id.
uint32_t appDownlinkPost(nsAppDownlinkReq *req);

// Records a downlink document as a live frame, adding "timestamp".
void appLiveFrameAddDownlink(nsMote *mote, const char *doc);

// Reads the downlink document's "confirmed", "fPort" and "data" (decoded in
// `encoding`, 0 base64, 1 hex text) into req. Returns 0, -1 when fPort is
// required and missing, -2 (logged) when "fPort" is not a whole number in
// APP_FPORT_MIN..APP_FPORT_MAX or "confirmed" not a boolean.
constexpr int APP_FPORT_MIN = 1, APP_FPORT_MAX = 223;
int appDownlinkJson(json_object *doc, int encoding, bool fPortRequired, nsAppDownlinkReq *req);

// Publishes a document: local copy under "loranet/" (uplinks), remote
// broker (global integration on), HTTP (the application's integration).
// A NULL devName leaves {{device_name}} in the topic unfilled.
void appDeliver(nsApplication *app, const uint8_t devEui[NS_EUI_LEN], const char *devName,
                appTopicIdx which, const char *url, const char *doc, bool localCopy);

// Seams for the parts that plug in later: the management API answers
// requests on the API topic (reply: heap text or NULL, freed here); the HTTP
// pool posts documents; the fragmented transfer takes devices that use it.
using appApiRequestFn = char *(*)(const char *request, size_t len);
using appHttpPostFn = int (*)(httpClientPool *pool, const char *url, const char *body,
                              const uint8_t devEui[NS_EUI_LEN]);
using appKtrpUplinkFn = void (*)(const nsAppUplink *up);
using appKtrpDownlinkFn = void (*)(nsMote *mote, const uint8_t *data, size_t len, uint8_t fPort);
void appSrvApiHandlerSet(appApiRequestFn fn);
void appSrvHttpPostSet(appHttpPostFn fn);
void appSrvKtrpSet(appKtrpUplinkFn uplink, appKtrpDownlinkFn downlink);
