// Gateway bridge: the list of known gateways, the UDP socket that packet
// forwarders talk to (protocol in gwudp.h) and the settings of the MQTT
// client toward a gateway backend.
//
// Two modes, fixed at start: in network-server mode (-S) gateway traffic
// becomes events for the network server and its downlinks go back to the
// gateways; in bridge mode the traffic is handed to the gateway backend.
//
// Everything runs on the event loop's one thread; nothing is locked.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include "bufio.h"
#include "evloop.h"
#include "mqttev.h"

struct json_object;
struct mosquitto;
struct mosquitto_message;
struct dbgModule;
struct nsRxPacket;
struct nsGwDownlink;
struct metadataCommandSet;

// ---------------------------------------------------------------------------
// Gateway list
// ---------------------------------------------------------------------------
enum gwKind : uint32_t {
    GW_KIND_UNKNOWN = 0,  // becomes UDP or MQTT with its first message
    GW_KIND_LOCAL = 1,    // the gateway the server runs on
    GW_KIND_UDP = 2,
    GW_KIND_MQTT = 3,
};

constexpr size_t GW_EUI_STR_LEN = 32;
constexpr size_t GW_NAME_LEN = 64;
constexpr size_t GW_DESC_LEN = 128;

struct gwGateway;

// A downlink sent to a gateway that waits for its TX_ACK (bridge mode).
struct gwBridgeDownlink {
    gwBridgeDownlink *next, *prev;  // the gateway's pending list, oldest first
    uint32_t token;                 // TX_ACK matches its low 16 bits
    uint8_t downlinkId[16];
    evloopTimeout ackTimer;         // "gwBridgeDownlinkAckTimeout"
    gwGateway *gw;
    const void *owner;              // the upstream that sent it (multiplexer)
};

struct gwGateway {
    gwGateway *next, *prev;
    uint32_t kind;                  // gwKind
    sockaddr_in ackAddr;            // sender of the last datagram: PUSH_ACK, PULL_ACK
    sockaddr_in dlAddr;             // sender of the last PULL_DATA: PULL_RESP
    uint8_t eui[8];                 // least significant byte first
    char euiStr[GW_EUI_STR_LEN];
    char name[GW_NAME_LEN];
    char desc[GW_DESC_LEN];
    double latitude, longitude;
    int16_t altitude;
    uint8_t posKnown;               // the last "stat" carried a position
    uint32_t rxnb, rxok, dwnb, txnb;
    time_t lastSeen;
    gwBridgeDownlink *dlHead, *dlTail;
    uint32_t timeRefUtc, timeRefGps;  // gateway of kind LOCAL only
};

// What gwBridgeCreateGateway takes.
struct gwGatewayCreateReq {
    uint8_t eui[8];
    char name[128];
    char desc[128];
    double latitude, longitude;
    int16_t altitude;
    uint32_t kind;
};

void gwManagerInit();
// The existing record of that EUI unchanged, or a new one at the list head.
gwGateway *gwBridgeCreateGateway(const gwGatewayCreateReq *req);
gwGateway *gwBridgeGetGateway(const uint8_t eui[8]);
// Unlinks and frees the record and its pending downlinks; unknown EUIs are ignored.
void gwBridgeRemoveGateway(const uint8_t eui[8]);
// The next record is taken before the call, so the callback may remove its gateway.
void gwBridgeForEachGateway(void (*cb)(gwGateway *gw, void *arg), void *arg);
// Frees every record (process end, tests).
void gwManagerClear();

// ---------------------------------------------------------------------------
// Bridge
// ---------------------------------------------------------------------------
enum gwBridgeProto : int {
    GW_PROTO_JSON = 0,        // legacy JSON
    GW_PROTO_JSON_V3 = 1,
    GW_PROTO_PROTOBUF = 2,
    GW_PROTO_PROTOBUF_V4 = 3,
};

constexpr size_t GW_FRAME_MAX = 4550;   // datagram bytes kept, and PULL_RESP buffer
constexpr int GW_RCVBUF_SIZE = 4 << 20;  // UDP receive buffer asked for
constexpr size_t GW_TEXT_LEN = 256;
constexpr size_t GW_TOPIC_LEN = 1024;
constexpr size_t GW_TOKEN_TABLE_MAX = 4096;

struct gwBridgeConfig {
    uint16_t udpPort;
    char udpBindIp[64];
    char brokerIp[GW_TEXT_LEN];
    int brokerPort;
    char clientId[GW_TEXT_LEN];
    int mqttVersion311;       // "3.1.1" given
    int cleanSession, retain, qos, keepalive;
    char uplinkTopic[GW_TOPIC_LEN];
    char downlinkTopic[GW_TOPIC_LEN];
    char ackTopic[GW_TOPIC_LEN];
    char statsTopic[GW_TOPIC_LEN];
    int authEnable;
    char username[GW_TEXT_LEN];
    char password[GW_TEXT_LEN];
    char caCert[GW_TEXT_LEN];     // empty: not set
    char caPath[GW_TEXT_LEN];
    char tlsCert[GW_TEXT_LEN];
    char tlsKey[GW_TEXT_LEN];
    char tlsKeyPwd[GW_TEXT_LEN];
    char tlsVersion[16];
    int proto;                    // gwBridgeProto, bridge mode only
};

// One entry of the token table: the token of the last PULL_RESP per DevAddr.
struct gwBridgeToken {
    gwBridgeToken *next, *prev;   // most recent downlink first
    uint32_t devAddr;
    uint16_t token;
};

// What the gateway backend (MQTT) does with traffic the UDP side cannot
// deliver itself: uplinks, statistics and TX_ACKs in bridge mode, downlinks
// for MQTT gateways. Members left NULL drop the traffic.
struct gwBridgeBackendOps {
    void (*uplink)(gwGateway *gw, const nsRxPacket *pkt);
    void (*stats)(gwGateway *gw, json_object *stat);
    void (*txAck)(gwGateway *gw, uint8_t tok1, uint8_t tok2, const char *error);
    void (*downlink)(gwGateway *gw, const nsGwDownlink *dl);
    // Every message on the subscribed topics.
    void (*message)(const mosquitto_message *msg);
};

struct gwUdpBatch;

// The bridge's state, made by gwBridgeInit and released by gwBridgeDeinit.
struct gwBridgeState {
    int started;
    int nsMode;
    dbgModule *dbg;
    gwBridgeConfig cfg;
    int sock;
    evloopReady rdReady;          // "gwbridge-rd"
    gwUdpBatch *batch;            // receive buffers and waiting acknowledgements
    mqttEvClient mqtt;            // "[gwBridgeS Mqtt Client]"
    gwBridgeToken *tokHead, *tokTail;
    size_t tokCount;
    gwBridgeBackendOps backend;
    metadataCommandSet *metadata;  // "metadata" of "gwbridge"; none when absent
};

gwBridgeState *gwBridgeStateGet();

// Worker start-up step: reads the configuration document, opens the UDP
// socket, registers the event listeners and starts the MQTT client. Fatal
// set-up failures end the worker with status 1.
void gwBridgeInit(int nsMode);
void gwBridgeDeinit();
// Reads "gwbridge" (with its "gwlist" and "metadata") of the configuration
// document into the bridge's settings and the gateway list.
void gwBridgeConfigInit(json_object *config);
// Creates the gateways of a "gwlist" array that are not known yet (in
// network-server mode also their store rows); who names the caller in logs.
void gwBridgeGatewayListRead(json_object *list, int nsMode, dbgModule *dbg, const char *who);
// The defaults of every setting.
void gwBridgeConfigDefaults(gwBridgeConfig *c);
// The MQTT settings of an object of the configuration document (broker,
// client, "mqtt_topic", "mqtt_auth", "proto"); who names the caller in logs.
void gwBridgeMqttConfigRead(json_object *obj, gwBridgeConfig *c, dbgModule *dbg, const char *who);
// Creates a client with the settings (kept by reference) and starts its
// asynchronous connect; set-up failures end the worker with status 1. The
// client is the mosquitto user data. infoLevel: the level of the settings'
// log lines.
typedef void (*gwBridgeMsgCB)(mosquitto *, void *, const mosquitto_message *);
typedef void (*gwBridgeConnectCB)(mosquitto *, void *, int);
void gwBridgeMqttClientStart(mqttEvClient *client, const char *name, const gwBridgeConfig *c, dbgModule *dbg,
                             int infoLevel, gwBridgeMsgCB msgCB, gwBridgeConnectCB connectCB);
void gwBridgeMqttClientStop(mqttEvClient *client);
// Non-blocking UDP socket bound to udp_bind_ip:udp_port with its reader; 0 or -1.
int gwBridgeSockCreate();
void gwBridgeBackendSet(const gwBridgeBackendOps *ops);
// The member of a JSON object, or NULL (also for a NULL object).
json_object *gwBridgeJsonGet(json_object *obj, const char *key);

// Token table (network-server mode).
void gwBridgeTokenSet(uint32_t devAddr, uint16_t token);
// The DevAddr whose last PULL_RESP carried the token; 0 when none.
int gwBridgeTokenFind(uint16_t token, uint32_t *devAddr);
void gwBridgeTokenClear();

// MQTT client callbacks: the connect callback subscribes (network-server
// mode: every gateway's rx, stats and ack topics; bridge mode: the downlink
// topic); messages go to the backend.
void mosqConnectCB(mosquitto *mosq, void *obj, int rc);
void mosqMsgCB(mosquitto *mosq, void *obj, const mosquitto_message *msg);
