/*
 * Holds the bridge's process state: the gateway list, the bridge configuration, the token table
 * and the MQTT client. gwBridgeInit runs once per start. It reads defaults and then the "gwbridge"
 * configuration, opens the UDP socket and clears the tokens. It then registers the event listeners
 * once per process, installs the MQTT backend table and starts the client, and gwBridgeDeinit
 * undoes this. On connect the client subscribes according to the mode, and each message is
 * forwarded to the backend's message op. Gateways form a doubly linked list headed by gwHead, each
 * owning its pending downlinks. Tokens form a recently-used list of at most GW_TOKEN_TABLE_MAX
 * entries.
 */
#include "gwbridge.h"
#include "mdevents.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include "dbg.h"
#include "gwbackend.h"
#include "gwudp.h"
#include "internal.h"
#include "metadata.h"
#include "module.h"
#include "motedb.h"
#include "mqttev.h"
#include "safe.h"
#include "tarnd.h"

namespace {

// Set on first use by gwManagerInit; a non-null value means the manager is initialised.
dbgModule *mgrDbg;
gwGateway *gwHead;
// The single process-wide instance, which other files reach through gwBridgeStateGet.
gwBridgeState state;

#define GWLOG(lvl, ...) dbgLog(state.dbg, lvl, __VA_ARGS__)

void copyText(char *dst, size_t size, const char *src) {
    // A null source gives an empty string, and longer texts are cut to size.
    snprintf(dst, size, "%s", src ? src : "");
}

json_object *member(json_object *obj, const char *key) { return gwBridgeJsonGet(obj, key); }

// Values that come from UCI are texts, those of a hand-written file may be
// numbers; both are taken.
int memberInt(json_object *obj, const char *key, int def) {
    // A missing key gives def. For texts, strtol decides: "42" gives 42, "12x" gives 12, and "abc"
    // gives def because no digit was read.
    json_object *v = member(obj, key);
    if (!v) return def;
    if (json_object_is_type(v, json_type_string)) {
        const char *s = json_object_get_string(v);
        char *end;
        long n = strtol(s, &end, 10);
        return end == s ? def : int(n);
    }
    return int(json_object_get_int64(v));
}

void memberText(json_object *obj, const char *key, char *dst, size_t size) {
    json_object *v = member(obj, key);
    // An absent key leaves dst unchanged, so the value set earlier by the defaults remains.
    if (v) copyText(dst, size, json_object_get_string(v));
}

// A null or unrecognised text gives the unknown kind, which the first MQTT traffic later turns
// into GW_KIND_MQTT.
uint32_t kindOf(const char *proto) {
    if (!proto) return GW_KIND_UNKNOWN;
    if (!strcmp(proto, "mqtt")) return GW_KIND_MQTT;
    if (!strcmp(proto, "udp")) return GW_KIND_UDP;
    if (!strcmp(proto, "local")) return GW_KIND_LOCAL;
    return GW_KIND_UNKNOWN;
}

}  // namespace

void gwBridgeConfigDefaults(gwBridgeConfig *c) {
    // Every field not set below stays zero or empty.
    memset(c, 0, sizeof *c);
    c->udpPort = 1700;
    copyText(c->udpBindIp, sizeof c->udpBindIp, "0.0.0.0");
    copyText(c->brokerIp, sizeof c->brokerIp, "0.0.0.0");
    c->brokerPort = 1883;
    // The client ID comes from the current time, so starts in different seconds get different IDs.
    snprintf(c->clientId, sizeof c->clientId, "tarnwick-%lu", (unsigned long)time(nullptr));
    c->cleanSession = 1;
    c->retain = 0;
    c->qos = 1;
    c->keepalive = 10;
    // All four topics default to "gateway/#".
    for (char *t : {c->uplinkTopic, c->downlinkTopic, c->ackTopic, c->statsTopic})
        copyText(t, GW_TOPIC_LEN, "gateway/#");
    copyText(c->tlsVersion, sizeof c->tlsVersion, "tlsv1");
}

// who names the caller in logs. Entries without "eui" are skipped, and an EUI already listed is
// left as it stands, so a re-read never changes its name or position. In network-server mode each
// new gateway that is not local is also added to the external-gateway table.
void gwBridgeGatewayListRead(json_object *list, int nsMode, dbgModule *dbg, const char *who) {
    if (!list) return;
    if (!json_object_is_type(list, json_type_array)) {
        dbgLog(dbg, dbgLevelErr, "%s : gateway obj type error", who);
        return;
    }
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(list, i);
        json_object *eui = member(e, "eui");
        if (!eui) continue;
        gwGatewayCreateReq req{};
        tarndStrToEui(json_object_get_string(eui), req.eui);
        if (gwBridgeGetGateway(req.eui)) continue;
        const uint8_t *u = req.eui;
        dbgLog(dbg, dbgLevelInfo, "%s: New Gateway %02x%02x%02x%02x%02x%02x%02x%02x", who, u[7], u[6], u[5], u[4],
               u[3], u[2], u[1], u[0]);
        memberText(e, "name", req.name, sizeof req.name);
        memberText(e, "description", req.desc, sizeof req.desc);
        if (json_object *v = member(e, "latitude")) req.latitude = json_object_get_double(v);
        if (json_object *v = member(e, "longitude")) req.longitude = json_object_get_double(v);
        req.altitude = int16_t(memberInt(e, "altitude", 0));
        json_object *proto = member(e, "proto");
        req.kind = kindOf(proto ? json_object_get_string(proto) : nullptr);
        gwGateway *gw = gwBridgeCreateGateway(&req);
        // gw is null only when allocation failed.
        if (gw && nsMode && gw->kind != GW_KIND_LOCAL) {
            dbEgwEntry row{};
            memcpy(row.eui, gw->eui, 8);
            row.latitude = gw->latitude;
            row.longitude = gw->longitude;
            row.altitude = gw->altitude;
            db_add_egw_entry(&row);
        }
    }
}

namespace {

// Deletes the records directly after cancelling each timer, instead of unlinking them one by one,
// since the whole list goes.
void freePending(gwGateway *gw) {
    while (gwBridgeDownlink *d = gw->dlHead) {
        gw->dlHead = d->next;
        evloopTimeoutCancel(&d->ackTimer);
        delete d;
    }
    gw->dlTail = nullptr;
}

}  // namespace

// Returns null for a null object or a missing key. The value belongs to obj, and the caller must
// not release it.
json_object *gwBridgeJsonGet(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v)) return nullptr;
    return v;
}

// ---------------------------------------------------------------------------
// Gateway list
// ---------------------------------------------------------------------------
void gwManagerInit() {
    // Idempotent; only the first call fetches the module and logs.
    if (mgrDbg) return;
    mgrDbg = dbgModuleGet("gwManager");
    dbgLog(mgrDbg, dbgLevelInfo, "%s: Init gateway Manager", __func__);
}

gwGateway *gwBridgeCreateGateway(const gwGatewayCreateReq *req) {
    gwManagerInit();
    // A duplicate EUI returns the existing gateway unchanged; the new request's fields are
    // ignored.
    if (gwGateway *gw = gwBridgeGetGateway(req->eui)) return gw;
    auto *gw = new (std::nothrow) gwGateway{};
    if (!gw) return nullptr;
    const uint8_t *u = req->eui;
    dbgLog(mgrDbg, dbgLevelInfo, "%s: Create Gateway %02x%02x%02x%02x%02x%02x%02x%02x", __func__, u[7], u[6], u[5],
           u[4], u[3], u[2], u[1], u[0]);
    memcpy(gw->eui, req->eui, 8);
    tarndEuiToStr(gw->eui, gw->euiStr, sizeof gw->euiStr);
    gw->kind = req->kind;
    // The precision bounds how much of req->name is read to what fits the destination.
    snprintf(gw->name, sizeof gw->name, "%.*s", int(sizeof gw->name - 1), req->name);
    snprintf(gw->desc, sizeof gw->desc, "%.*s", int(sizeof gw->desc - 1), req->desc);
    gw->latitude = req->latitude;
    gw->longitude = req->longitude;
    gw->altitude = req->altitude;
    // New gateways are pushed at the head, so the list runs newest first.
    gw->next = gwHead;
    if (gwHead) gwHead->prev = gw;
    gwHead = gw;
    return gw;
}

gwGateway *gwBridgeGetGateway(const uint8_t eui[8]) {
    for (gwGateway *gw = gwHead; gw; gw = gw->next)
        if (!memcmp(gw->eui, eui, 8)) return gw;
    return nullptr;
}

void gwBridgeRemoveGateway(const uint8_t eui[8]) {
    gwGateway *gw = gwBridgeGetGateway(eui);
    if (!gw) return;
    if (gw->prev)
        gw->prev->next = gw->next;
    else
        gwHead = gw->next;
    if (gw->next) gw->next->prev = gw->prev;
    freePending(gw);
    delete gw;
}

void gwBridgeForEachGateway(void (*cb)(gwGateway *gw, void *arg), void *arg) {
    // next is read before the callback, so cb may remove the gateway it is given.
    for (gwGateway *gw = gwHead, *next; gw; gw = next) {
        next = gw->next;
        cb(gw, arg);
    }
}

// Each removal unlinks the current head, so the loop ends when the list is empty.
void gwManagerClear() {
    while (gwHead) gwBridgeRemoveGateway(gwHead->eui);
}

// ---------------------------------------------------------------------------
// Bridge
// ---------------------------------------------------------------------------
gwBridgeState *gwBridgeStateGet() { return &state; }

// The table is copied by value. A null argument clears every op, after which incoming messages are
// only logged.
void gwBridgeBackendSet(const gwBridgeBackendOps *ops) { state.backend = ops ? *ops : gwBridgeBackendOps{}; }

void gwBridgeConfigInit(json_object *config) {
    gwBridgeConfig *c = &state.cfg;
    // The defaults are reset on every call, so settings missing from a new configuration revert
    // rather than keep old values.
    if (!state.dbg) state.dbg = dbgModuleGet("gwBridge");
    gwBridgeConfigDefaults(c);
    if (!config) {
        GWLOG(dbgLevelErr, "%s: can't open tarnwick config", __func__);
        return;
    }
    json_object *br = member(config, "gwbridge");
    if (!br) {
        GWLOG(dbgLevelErr, "%s: Failed to get gwbr json obj", __func__);
        return;
    }
    // The port is cut to 16 bits.
    c->udpPort = uint16_t(memberInt(br, "udp_port", c->udpPort));
    memberText(br, "udp_bind_ip", c->udpBindIp, sizeof c->udpBindIp);
    gwBridgeMqttConfigRead(br, c, state.dbg, __func__);
    gwBridgeGatewayListRead(member(br, "gwlist"), state.nsMode, state.dbg, __func__);
    // The previous metadata is freed before the new one is read, so a re-read does not keep two.
    metadataFree(state.metadata);
    state.metadata = metadataConfigRead(member(br, "metadata"), state.dbg);
    // metadataInit runs only when the metadata has active commands.
    if (state.metadata && state.metadata->commandsActive()) metadataInit(state.metadata);
}

// Takes the config, log module and caller as arguments so other clients can reuse it. Only keys
// that are present override the current values.
void gwBridgeMqttConfigRead(json_object *br, gwBridgeConfig *c, dbgModule *dbg, const char *who) {
    memberText(br, "broker_ip", c->brokerIp, sizeof c->brokerIp);
    c->brokerPort = memberInt(br, "broker_port", c->brokerPort);
    memberText(br, "client_id", c->clientId, sizeof c->clientId);
    // Any text other than "3.1.1" selects MQTT 3.1.
    if (json_object *v = member(br, "mqtt_version")) c->mqttVersion311 = !strcmp(json_object_get_string(v), "3.1.1");
    c->cleanSession = memberInt(br, "clean_session", c->cleanSession);
    c->retain = memberInt(br, "retain", c->retain);
    c->qos = memberInt(br, "qos", c->qos);
    c->keepalive = memberInt(br, "keepalive", c->keepalive);
    if (json_object *v = member(br, "proto")) {
        const char *p = json_object_get_string(v);
        // An unrecognised proto text falls back to plain JSON.
        c->proto = !strcmp(p, "json-v3")       ? GW_PROTO_JSON_V3
                   : !strcmp(p, "protobuf")    ? GW_PROTO_PROTOBUF
                   : !strcmp(p, "protobuf-v4") ? GW_PROTO_PROTOBUF_V4
                                               : GW_PROTO_JSON;
    }
    if (json_object *t = member(br, "mqtt_topic")) {
        memberText(t, "uplink_topic_template", c->uplinkTopic, sizeof c->uplinkTopic);
        memberText(t, "downlink_topic_template", c->downlinkTopic, sizeof c->downlinkTopic);
        memberText(t, "ack_topic_template", c->ackTopic, sizeof c->ackTopic);
        memberText(t, "stats_topic_template", c->statsTopic, sizeof c->statsTopic);
    } else {
        dbgLog(dbg, dbgLevelErr, "%s: Failed to get mqtt topic json obj", who);
    }
    if (json_object *a = member(br, "mqtt_auth")) {
        c->authEnable = memberInt(a, "enable", 0);
        memberText(a, "username", c->username, sizeof c->username);
        memberText(a, "password", c->password, sizeof c->password);
        memberText(a, "ca_cert", c->caCert, sizeof c->caCert);
        memberText(a, "ca_path", c->caPath, sizeof c->caPath);
        memberText(a, "tls_cert", c->tlsCert, sizeof c->tlsCert);
        memberText(a, "tls_key", c->tlsKey, sizeof c->tlsKey);
        memberText(a, "tls_key_pwd", c->tlsKeyPwd, sizeof c->tlsKeyPwd);
        // Any other TLS version text is ignored, keeping the default "tlsv1".
        if (json_object *v = member(a, "tls_version")) {
            const char *tv = json_object_get_string(v);
            if (!strcmp(tv, "tlsv1") || !strcmp(tv, "tlsv1.1") || !strcmp(tv, "tlsv1.2"))
                copyText(c->tlsVersion, sizeof c->tlsVersion, tv);
        }
    } else {
        dbgLog(dbg, dbgLevelErr, "%s: Failed to get mqtt auth json obj", who);
    }
}

int gwBridgeSockCreate() {
    // Non-blocking and close-on-exec from creation.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        GWLOG(dbgLevelErr, "%s: create sock error", __func__);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(state.cfg.udpPort);
    // A bind address that does not parse falls back to any address.
    if (inet_pton(AF_INET, state.cfg.udpBindIp, &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        GWLOG(dbgLevelErr, "%s: bind sock error", __func__);
        close(fd);
        return -1;
    }
    // Forwarders send in bursts; a deep receive queue absorbs them while the
    // worker is busy. The forced size needs CAP_NET_ADMIN, else the kernel caps
    // the plain request at net.core.rmem_max.
    int want = GW_RCVBUF_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0)
        GWLOG(dbgLevelDebug, "%s: receive buffer %d bytes (asked %d)", __func__, got, want);
    // The UDP receive side takes the descriptor from here; this function keeps no copy of it.
    gwBridgeUdpStart(fd);
    return 0;
}

// ---------------------------------------------------------------------------
// Token table: the token of the last PULL_RESP per DevAddr, so that a TX_ACK
// error can be traced to its device. Bounded: the least recently used entry
// makes room.
// ---------------------------------------------------------------------------
namespace {

// Fixes the neighbours, or the table's head and tail at the ends, and clears the entry's links.
void tokenUnlink(gwBridgeToken *t) {
    (t->prev ? t->prev->next : state.tokHead) = t->next;
    (t->next ? t->next->prev : state.tokTail) = t->prev;
    t->next = t->prev = nullptr;
}

void tokenPushFront(gwBridgeToken *t) {
    t->next = state.tokHead;
    t->prev = nullptr;
    (state.tokHead ? state.tokHead->prev : state.tokTail) = t;
    state.tokHead = t;
}

}  // namespace

// A known devAddr gets the new token and moves to the front. A new one reuses the tail entry once
// the table is full. For example, when the table is at GW_TOKEN_TABLE_MAX entries, the devAddr set
// longest ago is forgotten.
void gwBridgeTokenSet(uint32_t devAddr, uint16_t token) {
    for (gwBridgeToken *t = state.tokHead; t; t = t->next)
        if (t->devAddr == devAddr) {
            GWLOG(dbgLevelDebug, "%s, found devaddr: 0x%08x", __func__, devAddr);
            t->token = token;
            tokenUnlink(t);
            tokenPushFront(t);
            return;
        }
    GWLOG(dbgLevelDebug, "%s, new devaddr: 0x%08x", __func__, devAddr);
    gwBridgeToken *t;
    if (state.tokCount >= GW_TOKEN_TABLE_MAX) {
        t = state.tokTail;
        tokenUnlink(t);
    } else {
        t = new gwBridgeToken{};
        state.tokCount++;
    }
    t->devAddr = devAddr;
    t->token = token;
    tokenPushFront(t);
}

// The search runs from the most recent entry, so when two devices hold the same token the later
// one is reported. On a miss, 0 is returned and *devAddr is not written.
int gwBridgeTokenFind(uint16_t token, uint32_t *devAddr) {
    for (gwBridgeToken *t = state.tokHead; t; t = t->next)
        if (t->token == token) {
            *devAddr = t->devAddr;
            return 1;
        }
    return 0;
}

// The count is reset so the table can grow again from empty.
void gwBridgeTokenClear() {
    while (gwBridgeToken *t = state.tokHead) {
        tokenUnlink(t);
        delete t;
    }
    state.tokCount = 0;
}

// ---------------------------------------------------------------------------
// Start and teardown
// ---------------------------------------------------------------------------
namespace {

// The settings of each started client, for its TLS key password callback.
struct ClientCfg {
    // Matched against the userdata that libmosquitto passes back, which is the client given to
    // mosquitto_new.
    const mqttEvClient *client;
    const gwBridgeConfig *cfg;
};
// Slots are filled by gwBridgeMqttClientStart and emptied by gwBridgeMqttClientStop.
ClientCfg clientCfgs[16];

// Password callback for an encrypted client key. It returns the number of bytes written to buf, or
// 0 when no password is configured.
int tlsKeyPassword(char *buf, int size, int, void *userdata) {
    const char *pwd = "";
    for (auto &e : clientCfgs)
        if (e.client && e.client == userdata) pwd = e.cfg->tlsKeyPwd;
    if (!*pwd || size <= 0) return 0;
    snprintf(buf, size_t(size), "%s", pwd);
    return int(strlen(buf));
}

// Used only to print empty paths as "null" in the logs.
const char *orNull(const char *s) { return *s ? s : "null"; }

}  // namespace

void gwBridgeMqttClientStart(mqttEvClient *client, const char *name, const gwBridgeConfig *c, dbgModule *dbg,
                             int infoLevel, gwBridgeMsgCB msgCB, gwBridgeConnectCB connectCB) {
#define CLOG(lvl, ...) dbgLog(dbg, lvl, __VA_ARGS__)
    CLOG(dbgLevelInfo, "MQTT Init Start");
    mqttEvClientInit(client, name);
    // The client is passed as userdata, so tlsKeyPassword can find its settings.
    client->mosq = mosquitto_new(c->clientId, c->cleanSession != 0, client);
    if (!client->mosq) {
        // A client that cannot be created ends the process with status 1.
        mosquitto_lib_cleanup();
        CLOG(dbgLevelErr, "%s: Create client failed..", __func__);
        _exit(1);
    }
    // Reuses the slot of the same client or takes the first free one.
    for (auto &e : clientCfgs)
        if (!e.client || e.client == client) {
            e = {client, c};
            break;
        }
    mosquitto *m = client->mosq;
    mosquitto_log_callback_set(m, mqttEvLogCB);
    // A refused version is only logged, and the library's default stays in effect.
    if (mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, c->mqttVersion311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31) !=
        MOSQ_ERR_SUCCESS)
        CLOG(dbgLevelErr, "%s: MQTT PROTOCOL SET ERROR", __func__);
    CLOG(infoLevel, "Mqtt - version %s", c->mqttVersion311 ? "3.1.1" : "3.1");
    CLOG(infoLevel, "Mqtt - Client ID %s", c->clientId);
    CLOG(infoLevel, "Mqtt - Retain %d", c->retain);
    CLOG(infoLevel, "Mqtt - Clean Session %d", c->cleanSession);
    CLOG(infoLevel, "Mqtt - Qos %d", c->qos);
    CLOG(infoLevel, "Mqtt - keepalive %d", c->keepalive);
    // Credentials are set only when authentication is enabled and a username is given.
    if (c->authEnable && *c->username) {
        int rc = mosquitto_username_pw_set(m, c->username, c->password);
        if (rc != MOSQ_ERR_SUCCESS) {
            CLOG(dbgLevelErr, "%s: set id/pw failed %d", __func__, rc);
            _exit(1);
        }
    }
    // TLS is set up only when a CA file or CA path is given; the client certificate and key are
    // optional.
    if (*c->caCert || *c->caPath) {
        CLOG(dbgLevelInfo, "CA CERT File %s", orNull(c->caCert));
        CLOG(dbgLevelInfo, "CA PATH %s", orNull(c->caPath));
        CLOG(dbgLevelInfo, "Client CERT File %s", orNull(c->tlsCert));
        CLOG(dbgLevelInfo, "Client Key File %s", orNull(c->tlsKey));
        CLOG(dbgLevelInfo, "TLS Version : %s", c->tlsVersion);
        int rc = mosquitto_tls_opts_set(m, 1, c->tlsVersion, nullptr);
        if (rc == MOSQ_ERR_INVAL) {
            // Newer libmosquitto refuses "tlsv1" (the default); a worker that
            // ended here would be restarted forever, so take the library's own.
            CLOG(dbgLevelErr, "%s: TLS version %s refused, using the library default", __func__, c->tlsVersion);
            rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            CLOG(dbgLevelErr, "%s: set tls opts failed %d", __func__, rc);
            _exit(1);
        }
        // Empty strings become null, so the library leaves those items unset.
        rc = mosquitto_tls_set(m, *c->caCert ? c->caCert : nullptr, *c->caPath ? c->caPath : nullptr,
                               *c->tlsCert ? c->tlsCert : nullptr, *c->tlsKey ? c->tlsKey : nullptr, tlsKeyPassword);
        if (rc != MOSQ_ERR_SUCCESS) {
            CLOG(dbgLevelErr, "%s: set tls failed %d", __func__, rc);
            _exit(1);
        }
    }
    mosquitto_message_callback_set(m, msgCB);
    mosquitto_connect_callback_set(m, connectCB);
    // Connecting proceeds through the event loop; subscriptions happen in the connect callback.
    mqttEvConnectStart(client, c->brokerIp, c->brokerPort, c->keepalive);
    CLOG(dbgLevelInfo, "MQTT Init Done");
#undef CLOG
}

// Freeing the slot stops tlsKeyPassword from finding this client's settings.
void gwBridgeMqttClientStop(mqttEvClient *client) {
    for (auto &e : clientCfgs)
        if (e.client == client) e = {};
    if (client->mosq) mqttEvClientDeinit(client);
}

// A nonzero rc marks the client disconnected, and nothing is subscribed.
void mosqConnectCB(mosquitto *, void *, int rc) {
    if (rc) {
        GWLOG(dbgLevelErr, "%s: Mqtt Connect FAILED ...", __func__);
        mqttEvConnStateSet(&state.mqtt, 0);
        return;
    }
    GWLOG(dbgLevelInfo, "%s: Mqtt Connect Success ...", __func__);
    if (state.nsMode) {
        // Network-server mode subscribes with a fixed QoS 1; bridge mode uses the configured QoS.
        for (const char *t : {"gateway/+/rx", "gateway/+/stats", "gateway/+/ack"})
            mqttEvSubscribe(&state.mqtt, nullptr, t, 1);
    } else {
        mqttEvSubscribe(&state.mqtt, nullptr, state.cfg.downlinkTopic, state.cfg.qos);
    }
    mqttEvConnStateSet(&state.mqtt, 1);
}

// Messages are dropped when no backend message op is installed.
void mosqMsgCB(mosquitto *, void *, const mosquitto_message *msg) {
    GWLOG(dbgLevelDebug, "%s topic : %s", __func__, msg->topic);
    if (state.backend.message) state.backend.message(msg);
}

// A second call does nothing until gwBridgeDeinit clears started.
void gwBridgeInit(int nsMode) {
    if (state.started) return;
    state.started = 1;
    state.nsMode = nsMode;
    state.dbg = dbgModuleGet("gwBridge");
    GWLOG(dbgLevelInfo, "Enter %s", __func__);
    gwManagerInit();
    gwBridgeConfigInit(tarndConfigGet());
    // Without the UDP socket the process ends with status 1.
    if (gwBridgeSockCreate() < 0) _exit(1);
    gwBridgeTokenClear();
    // The framework keeps listeners for the life of the process.
    static bool listening;
    // The static flag outlives Deinit, so an Init after a Deinit does not register the listeners
    // twice.
    if (!listening) {
        listening = true;
        mdListen(MD_GW_FRAME, gwBridgeEventFrameRcvCB);
        mdListen(MD_NS_GW_DOWNLINK, gwBridgeRcvNsDownlinkCB);
    }
    gwBackendInit();
    // The client starts after gwBackendInit, so the first message already finds a backend.
    gwBridgeMqttClientStart(&state.mqtt, "[gwBridgeS Mqtt Client]", &state.cfg, state.dbg, dbgLevelInfo, mosqMsgCB,
                            mosqConnectCB);
}

// The gateway list is not cleared here. On the next Init, gwlist entries already present are
// skipped.
void gwBridgeDeinit() {
    if (!state.started) return;
    gwBridgeUdpStop();
    gwBridgeTokenClear();
    // The library cleanup runs only when a client was created.
    if (state.mqtt.mosq) {
        gwBridgeMqttClientStop(&state.mqtt);
        mosquitto_lib_cleanup();
    }
    metadataFree(state.metadata);
    state.metadata = nullptr;
    state.started = 0;
}
