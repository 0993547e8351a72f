/*
 * Relays datagrams between gateways speaking the packet-forwarder UDP protocol on one bound socket
 * and several upstreams. UDP upstreams get the bytes unchanged over two connected sockets each.
 * MQTT upstreams get messages built by gwPayload through the backend hooks mxUplink, mxStats and
 * mxTxAck. Gateway datagrams and upstream replies are posted as MD_MX_GW_FRAME and MD_MX_SRV_FRAME
 * events and handled later in MxEventFrameRcvCB and MxUdpDownlink. MQTT downlinks arrive in
 * mxMsgCB and go to the gateway either singly, tracked by gwBridge, or as protobuf sets tried in
 * turn. Everything shares the state S, which MxInit builds and MxDeinit releases.
 */
#include "mux.h"
#include "mdevents.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "dbg.h"
#include "gwack.h"
#include "gwpayload.h"
#include "gwudp.h"
#include "metadata.h"
#include "module.h"
#include "tarnd.h"
#include "tarnduci.h"
#include "safe.h"

namespace {

// The single multiplexer state that every function here reads and writes; MxStateGet hands out its
// address.
MxState S;

#define MXLOG(lvl, ...) dbgLog(S.dbg, lvl, __VA_ARGS__)

json_object *member(json_object *obj, const char *key) { return gwBridgeJsonGet(obj, key); }

// Reads the member as text and converts it with atoi, so both "1700" and the number 1700 give
// 1700. A non-numeric text gives 0, not def; def is returned only when the key is absent.
int memberInt(json_object *obj, const char *key, int def) {
    json_object *v = member(obj, key);
    return v ? atoi(json_object_get_string(v)) : def;
}

// Leaves dst untouched when the key is absent, so the caller's default stays; a longer value is
// cut to size-1 bytes.
void memberText(json_object *obj, const char *key, char *dst, size_t size) {
    if (json_object *v = member(obj, key)) snprintf(dst, size, "%s", json_object_get_string(v));
}

// Logs the bytes in "%02X " groups of eight per line; line holds 8*3 characters plus the
// terminator. For example, 20 bytes give lines of 8, 8 and 4 bytes.
void hexDump(const char *what, const uint8_t *data, size_t len) {
    MXLOG(dbgLevelDebug, "%s %s", __func__, what);
    char line[8 * 3 + 1];
    for (size_t i = 0; i < len; i += 8) {
        size_t n = 0;
        for (size_t j = i; j < len && j < i + 8; j++) n += size_t(snprintf(line + n, sizeof line - n, "%02X ", data[j]));
        line[n] = 0;
        MXLOG(dbgLevelDump, "\t%s", line);
    }
}

// Returns false both when the pattern does not match and when mosquitto rejects the pattern or the
// topic.
bool topicMatches(const char *sub, const char *topic) {
    bool result = false;
    return mosquitto_topic_matches_sub(sub, topic, &result) == MOSQ_ERR_SUCCESS && result;
}

// Maps the user object a mosquitto callback receives back to its server by comparing it with the
// address of each embedded mqtt client. Upstreams are checked first, then the local client;
// anything else gives nullptr.
MxMqttServer *serverOf(const void *client) {
    for (MxMqttServer *s = S.mqttHead; s; s = s->next)
        if (&s->mqtt == client) return s;
    return S.local && &S.local->mqtt == client ? S.local : nullptr;
}

// Uses the server's own QoS, and any nonzero retain setting becomes true.
void publish(MxMqttServer *srv, const char *topic, const std::string &payload) {
    mqttEvPublish(&srv->mqtt, nullptr, topic, int(payload.size()), payload.data(), srv->cfg.qos, srv->cfg.retain != 0);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
void udpSrvConfigInit(json_object *e, MxUdpServer *srv) {
    MXLOG(dbgLevelDebug, "%s proto is %s", __func__, "udp");
    // The default applies when udp_bind_ip is absent; the value becomes the address connectTo
    // reaches for this upstream.
    snprintf(srv->addr, sizeof srv->addr, "0.0.0.0");
    memberText(e, "udp_bind_ip", srv->addr, sizeof srv->addr);
    // All three ports default to 1700; only portUp and portDown are used by
    // MxUdpSrvSockBufrdCreate.
    srv->port = uint16_t(memberInt(e, "udp_port", 1700));
    srv->portUp = uint16_t(memberInt(e, "udp_port_up", 1700));
    srv->portDown = uint16_t(memberInt(e, "udp_port_down", 1700));
    // -1 marks both sockets closed, so closeUdpSrv skips them until they are opened.
    srv->upFd = srv->downFd = -1;
}

void mqttSrvConfigInit(json_object *e, MxMqttServer *srv, int index) {
    // Starting from the defaults lets a null entry, as used for the local client, still yield a
    // usable config.
    gwBridgeConfigDefaults(&srv->cfg);
    // Each client its own default id: a broker drops one of two equal ids.
    snprintf(srv->cfg.clientId, sizeof srv->cfg.clientId, "multiplexer-%llu-%d", (unsigned long long)time(nullptr),
             index);
    if (e) gwBridgeMqttConfigRead(e, &srv->cfg, S.dbg, __func__);
}

// Each array entry becomes a UDP or MQTT upstream pushed at the head of its list, so both lists
// run opposite to the array. An entry with another or a missing gw_proto is skipped.
void srvConfigInit(json_object *list) {
    size_t n = json_object_array_length(list);
    int mqttIndex = 0;
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(list, i);
        json_object *p = member(e, "gw_proto");
        const char *proto = p ? json_object_get_string(p) : "";
        MXLOG(dbgLevelDebug, "%s proto: %s", __func__, proto);
        // Defaults to 1: an entry must set uplink_only to 0 for its replies or downlinks to be
        // handled.
        uint8_t uplinkOnly = uint8_t(memberInt(e, "uplink_only", 1) != 0);
        if (!strcmp(proto, "udp")) {
            auto *srv = new MxUdpServer{};
            udpSrvConfigInit(e, srv);
            srv->uplinkOnly = uplinkOnly;
            srv->next = S.udpHead;
            S.udpHead = srv;
        } else if (!strcmp(proto, "mqtt")) {
            auto *srv = new MxMqttServer{};
            // mqttIndex counts MQTT entries alone in array order, so client ids end in -0, -1 and
            // so on.
            mqttSrvConfigInit(e, srv, mqttIndex++);
            srv->uplinkOnly = uplinkOnly;
            srv->next = S.mqttHead;
            S.mqttHead = srv;
        }
    }
}

// The "local" gateway answers for every UDP upstream; the last one created
// wins (the list is newest first).
void findDownlinkGateway(gwGateway *gw, void *) {
    // hasDlGw stops the search at the first local gateway visited; MxConfigInit clears it before
    // walking.
    if (gw->kind == GW_KIND_LOCAL && !S.hasDlGw) {
        memcpy(S.dlEui, gw->eui, 8);
        S.hasDlGw = true;
    }
}

// ---------------------------------------------------------------------------
// UDP upstreams
// ---------------------------------------------------------------------------
void srvFrameRcv(const uint8_t *data, size_t len, int fromDown) {
    auto f = std::make_unique<MxSrvFrame>();
    // Zeroing first leaves the unused tail of data and any padding at zero.
    memset(f.get(), 0, sizeof *f);
    // Longer datagrams are cut to GW_FRAME_MAX bytes before the copy, which keeps memcpy inside
    // data.
    if (len > GW_FRAME_MAX) len = GW_FRAME_MAX;
    f->len = uint16_t(len);
    memcpy(f->data, data, len);
    f->fromDown = uint8_t(fromDown);
    // rc is only logged; a failed post loses the frame.
    int rc = mdPost(MD_MX_SRV_FRAME, f.get());
    MXLOG(dbgLevelDebug, "Enter %s, mdCreateEvent %d Frame Len %d", __func__, rc, int(len));
}

void closeUdpSrv(MxUdpServer *srv) {
    // Uplink-only servers never got readers, so their sockets are closed directly; the others
    // close through their reader. Resetting each fd to -1 makes a second call harmless.
    for (auto [fd, rd] : {std::pair{&srv->upFd, &srv->upRd}, std::pair{&srv->downFd, &srv->downRd}}) {
        if (*fd < 0) continue;
        if (srv->uplinkOnly)
            close(*fd);
        else
            bufrdDestroy(rd);  // closes the socket
        *fd = -1;
    }
}

void udpSrvRead(MxUdpServer *srv, bufrdReader *rd, int fromDown) {
    // A failure on either socket reopens both, because MxUdpSrvSockBufrdCreate closes and
    // reconnects the pair.
    if (rd->failed) {
        MXLOG(dbgLevelErr, "%s: Read error!", __func__);
        closeUdpSrv(srv);
        MxUdpSrvSockBufrdCreate(srv);
        return;
    }
    if (!rd->held) return;
    MXLOG(dbgLevelDebug, "%s: Frame size: %d", __func__, int(rd->held));
    // All bytes held are posted as one frame and then consumed, so the next readiness starts from
    // an empty buffer.
    srvFrameRcv(rd->buf, rd->held, fromDown);
    bufrdConsume(rd, rd->held);
}

void udpSrvUplinkCB(void *arg) {
    auto *srv = static_cast<MxUdpServer *>(arg);
    // fromDown 0 here and 1 in udpSrvDownlinkCB later picks the gateway's ack or downlink address
    // in MxUdpDownlink.
    udpSrvRead(srv, &srv->upRd, 0);
}

void udpSrvDownlinkCB(void *arg) {
    auto *srv = static_cast<MxUdpServer *>(arg);
    udpSrvRead(srv, &srv->downRd, 1);
}

int connectTo(const char *addr, uint16_t port) {
    // Eight bytes hold the longest port text, "65535", plus its terminator.
    char service[8];
    snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_ADDRCONFIG limits results to address families configured on this host.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(addr, service, &hints, &res);
    if (rc) {
        MXLOG(dbgLevelErr, "%s get addrinfo(%s:%s) failed: %s", __func__, addr, service, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    // The first address that both opens and connects ends the loop. Connecting lets later send
    // calls and the reader work without a destination address.
    for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    // On failure the caller stores -1, which the senders and MxUdpSrvSockBufrdCreate check before
    // using the socket.
    if (fd < 0) MXLOG(dbgLevelDebug, "%s cannot open/connect UDP socket to %s:%s", __func__, addr, service);
    return fd;
}

// ---------------------------------------------------------------------------
// MQTT upstreams: fan-out of the gateway's traffic
// ---------------------------------------------------------------------------
void mxUplink(gwGateway *gw, const nsRxPacket *pkt) {
    // In NS mode the backend hooks do nothing. Every MQTT upstream, uplink-only or not, gets the
    // packet in its own format, and a format that yields no payload is skipped.
    if (S.nsMode) return;
    for (MxMqttServer *srv = S.mqttHead; srv; srv = srv->next) {
        std::string out;
        if (gwPayloadUplink(srv->cfg.proto, gw, pkt, out)) publish(srv, srv->cfg.uplinkTopic, out);
    }
}

void mxStats(gwGateway *gw, json_object *) {
    if (S.nsMode) return;
    // The config version is read once for all upstreams and freed at the end; "unknown" stands in
    // when it cannot be read.
    char *version = tarndUciGet("lora_pkt_fwd.gateway_conf.config_version");
    for (MxMqttServer *srv = S.mqttHead; srv; srv = srv->next) {
        char ip[64];
        gwStatsExtra extra{};
        // Each upstream reports the local address of its own broker connection, or null when it
        // cannot be read.
        extra.ip = mqttEvLocalAddrGet(&srv->mqtt, ip, sizeof ip) == 0 ? ip : nullptr;
        extra.configVersion = version ? version : "unknown";
        extra.metadata = S.metadata;
        std::string out;
        if (gwPayloadStats(srv->cfg.proto, gw, extra, out)) publish(srv, srv->cfg.statsTopic, out);
    }
    if (version) safe_free(version);
}

void setFree(MxDownlinkSet *set) {
    // The timer is cancelled before the delete so it cannot fire on freed memory; the unlinking
    // patches head or tail when the set sits at an end.
    evloopTimeoutCancel(&set->timer);
    (set->prev ? set->prev->next : S.setHead) = set->next;
    (set->next ? set->next->prev : S.setTail) = set->prev;
    delete set;
}

void setTimeoutCB(void *arg) {
    auto *set = static_cast<MxDownlinkSet *>(arg);
    // With no TX_ACK in time, the whole set is dropped: its remaining items are not tried and
    // nothing is published.
    MXLOG(dbgLevelErr, "%s : gateway %s downlink set token %u ACK timeout", __func__, set->gw->euiStr, set->token);
    setFree(set);
}

// Sends the set's first item and gives it a second for its TX_ACK.
void setSendFirst(MxDownlinkSet *set) {
    // The front item is the one in the air; mxTxAck erases it before calling here again.
    const auto &d = set->items.front();
    MxMessageSend(set->gw, d.data(), d.size(), 1);
    // Each item gets its own timeout, restarted here.
    evloopTimeoutRegister(&set->timer, GW_DOWNLINK_ACK_TIMEOUT_S, 0);
}

MxDownlinkSet *setMatch(gwGateway *gw, uint16_t token) {
    // Only the low 16 bits of the stored token are compared, because a TX_ACK carries 16 bits. The
    // oldest matching set wins.
    for (MxDownlinkSet *s = S.setHead; s; s = s->next)
        if (s->gw == gw && uint16_t(s->token) == token) return s;
    return nullptr;
}

bool isPb(int fmt) { return fmt == GW_PROTO_PROTOBUF || fmt == GW_PROTO_PROTOBUF_V4; }

// A TX_ACK is matched once, by the downlink's own server; the others get
// what an unmatched TX_ACK gives (legacy and V3 without ID, protobuf nothing).
void mxTxAck(gwGateway *gw, uint8_t tok1, uint8_t tok2, const char *error) {
    if (S.nsMode) return;
    uint16_t token = gwBridgeTxAckToken(tok1, tok2);
    // An absent, empty or "NONE" error counts as success.
    bool ok = !error || !*error || !strcmp(error, "NONE");
    MXLOG(dbgLevelDebug, "%s token %d", __func__, token);
    MxDownlinkSet *set = setMatch(gw, token);
    // A matching set takes precedence, so at most one of set and dl is non-null.
    gwBridgeDownlink *dl = set ? nullptr : gwBridgeDownlinkMatch(gw, token);
    const void *owner = set ? static_cast<const void *>(set->owner) : dl ? dl->owner : nullptr;
    if (set) {
        MXLOG(dbgLevelDebug, "%s token equal", __func__);
        evloopTimeoutCancel(&set->timer);
        set->items.erase(set->items.begin());
        // Only a failure with items left retries. Success, or a failure on the last item, falls
        // through and publishes the outcome for the whole set. Example: if the first of 3 items
        // fails, item 2 is sent and nothing is published; if item 2 then succeeds, the ack is
        // published and the set is freed.
        if (!ok && !set->items.empty()) {
            MXLOG(dbgLevelDebug, "%s txack error, send another", __func__);
            setSendFirst(set);
            // With set null, the owner publishes nothing and the set is not freed. Non-protobuf
            // upstreams still get the unmatched form.
            set = nullptr;  // nothing to publish yet
        }
    }
    for (MxMqttServer *srv = S.mqttHead; srv; srv = srv->next) {
        if (srv->uplinkOnly) continue;
        std::string out;
        if (srv == owner) {
            if (set) {
                // A temporary record with the set's token and id lets sets share the payload
                // builder used for tracked downlinks.
                gwBridgeDownlink done{};
                done.token = set->token;
                memcpy(done.downlinkId, set->id, sizeof done.downlinkId);
                if (gwPayloadTxAck(srv->cfg.proto, gw, token, error, &done, out)) publish(srv, srv->cfg.ackTopic, out);
            } else if (dl) {
                if (gwPayloadTxAck(srv->cfg.proto, gw, token, error, dl, out)) publish(srv, srv->cfg.ackTopic, out);
            }
            continue;
        }
        // Protobuf upstreams that did not send the downlink get nothing.
        if (isPb(srv->cfg.proto)) continue;
        if (gwPayloadTxAck(srv->cfg.proto, gw, token, error, nullptr, out)) publish(srv, srv->cfg.ackTopic, out);
    }
    // Freeing happens after publishing because the payloads were built from set and dl.
    if (set) setFree(set);
    if (dl) gwBridgeDownlinkFree(dl);
}

// Downlinks of one upstream (or of the local broker).
void mxMsgCB(mosquitto *, void *obj, const mosquitto_message *msg) {
    MXLOG(dbgLevelDebug, "%s topic : %s", __func__, msg->topic);
    MxMqttServer *srv = serverOf(obj);
    if (!srv) {
        MXLOG(dbgLevelDebug, "%s can't get fix topics, return", __func__);
        return;
    }
    if (srv->uplinkOnly) {
        MXLOG(dbgLevelDebug, "%s mqtt srv uplink only, drop downlink", __func__);
        return;
    }
    // Downlinks are ignored in NS mode and on topics outside the downlinkTopic pattern, which may
    // contain wildcards.
    if (S.nsMode || !topicMatches(srv->cfg.downlinkTopic, msg->topic)) return;
    std::vector<gwDownlinkItem> items;
    gwPayloadDownlink(srv->cfg.proto, static_cast<const uint8_t *>(msg->payload),
                      msg->payloadlen > 0 ? size_t(msg->payloadlen) : 0, items);
    if (items.empty()) return;
    // A protobuf message becomes one set whose token, id, gateway and owner come from its first
    // item; its items are sent one at a time.
    if (isPb(srv->cfg.proto)) {
        // If allocation fails, the whole message is dropped.
        auto *set = new (std::nothrow) MxDownlinkSet{};
        if (!set) return;
        set->token = items[0].token;
        memcpy(set->id, items[0].id, sizeof set->id);
        set->gw = items[0].gw;
        set->owner = srv;
        for (auto &it : items) set->items.push_back(std::move(it.dgram));
        evloopTimeoutInit(&set->timer, "MxDownlinkSetAckTimeout", setTimeoutCB, set);
        set->prev = S.setTail;
        (S.setTail ? S.setTail->next : S.setHead) = set;
        S.setTail = set;
        setSendFirst(set);
        return;
    }
    for (auto &it : items) {
        // A tracked item that cannot get a bridge record is not sent at all; untracked items are
        // sent without one.
        if (it.tracked) {
            gwBridgeDownlink *dl = gwBridgeDownlinkTrack(it.gw, it.token, it.id, "MxDownlinkAckTimeout");
            if (!dl) continue;
            dl->owner = srv;
        }
        MxMessageSend(it.gw, it.dgram.data(), it.dgram.size(), 1);
    }
}

void mxConnectCB(mosquitto *, void *obj, int rc) {
    MxMqttServer *srv = serverOf(obj);
    if (!srv) return;
    // A failed connect only clears the connection state.
    if (rc) {
        MXLOG(dbgLevelErr, "%s: Mqtt Connect FAILED ...", __func__);
        mqttEvConnStateSet(&srv->mqtt, 0);
        return;
    }
    MXLOG(dbgLevelDebug, "%s: Mqtt Connect Success ...", __func__);
    // Subscribing in the connect callback makes each successful connect, reconnects included,
    // subscribe again.
    if (!S.nsMode) mqttEvSubscribe(&srv->mqtt, nullptr, srv->cfg.downlinkTopic, srv->cfg.qos);
    mqttEvConnStateSet(&srv->mqtt, 1);
}

void mosqStart(MxMqttServer *srv) {
    // srv->name must be set before this; MxInit fills it just before the call.
    MXLOG(dbgLevelDebug, "%s try to init mosq, desc: %s", __func__, srv->name);
    gwBridgeMqttClientStart(&srv->mqtt, srv->name, &srv->cfg, S.dbg, dbgLevelDebug, mxMsgCB, mxConnectCB);
}

}  // namespace

MxState *MxStateGet() { return &S; }

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
void MxConfigInit(json_object *config) {
    // Defaults are set before the null check, so they hold even without a config.
    snprintf(S.bindIp, sizeof S.bindIp, "0.0.0.0");
    S.port = 1700;
    if (!config) {
        MXLOG(dbgLevelErr, "%s can't open tarnwick config", __func__);
        return;
    }
    json_object *mx = member(config, "multiplexer"), *br = member(config, "gwbridge");
    if (mx) {
        MXLOG(dbgLevelDebug, "%s parsering mx json obj", __func__);
        // The current port, 1700, is the default.
        S.port = uint16_t(memberInt(mx, "udp_port", S.port));
        memberText(mx, "udp_bind_ip", S.bindIp, sizeof S.bindIp);
        // srv is read only when it is an array; otherwise no upstreams are created.
        if (json_object *srv = member(mx, "srv"); srv && json_object_is_type(srv, json_type_array)) srvConfigInit(srv);
    }
    // This is only logged: the gateway side still starts with no upstream.
    if (!S.udpHead && !S.mqttHead) MXLOG(dbgLevelErr, "%s: no upstream server configured", __func__);
    json_object *gwlist = member(mx, "gwlist");
    gwBridgeGatewayListRead(gwlist ? gwlist : member(br, "gwlist"), S.nsMode, S.dbg, __func__);
    // Cleared first so that findDownlinkGateway takes the first local gateway of the list just
    // read.
    S.hasDlGw = false;
    gwBridgeForEachGateway(findDownlinkGateway, nullptr);
    json_object *md = member(mx, "metadata");
    if (!md) md = member(br, "metadata");
    if (!md) MXLOG(dbgLevelDebug, "%s metadata obj not configure", __func__);
    // This is called even when no metadata object exists, and S.metadata takes whatever it
    // returns.
    S.metadata = metadataConfigRead(md, S.dbg);
    if (S.metadata && S.metadata->commandsActive()) metadataInit(S.metadata);
}

// ---------------------------------------------------------------------------
// Gateway side
// ---------------------------------------------------------------------------
int MxSockCreate() {
    // The gateway side is IPv4 only; MxReadCB copies the peer as sockaddr_in.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        MXLOG(dbgLevelErr, "%s create socke error", __func__);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(S.port);
    // An unparsable bindIp falls back to the any-address rather than failing.
    if (inet_pton(AF_INET, S.bindIp, &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        MXLOG(dbgLevelErr, "%s bind sock error", __func__);
        close(fd);
        return -1;
    }
    // S.sock is set before the reader exists because MxMessageSend sends on it directly.
    S.sock = fd;
    bufrdCreate(&S.rd, "mx-rd", fd, GW_FRAME_MAX, MxReadCB, &S, 1);
    return 0;
}

void MxReadCB(void *) {
    bufrdReader *rd = &S.rd;
    // After a failure the reader is destroyed and a fresh socket is bound on the same address and
    // port.
    if (rd->failed) {
        MXLOG(dbgLevelErr, "%s Read error!", __func__);
        bufrdDestroy(rd);
        S.sock = -1;
        MxSockCreate();
        return;
    }
    size_t len = rd->held;
    // An empty readiness carries nothing to post.
    if (!len) return;
    MXLOG(dbgLevelDebug, "%s: Frame size %d", __func__, int(len));
    sockaddr_in from{};
    memcpy(&from, &rd->peer, sizeof from);
    MxFrameRcv(rd->buf, len, &from);
    bufrdConsume(rd, rd->held);
}

void MxFrameRcv(const uint8_t *data, size_t len, const sockaddr_in *from) {
    int rc = gwBridgeFramePost(MD_MX_GW_FRAME, data, len, from);
    MXLOG(dbgLevelDebug, "Enter %s, mdCreateEvent %d Frame Len %d", __func__, rc, int(len));
}

void MxEventFrameRcvCB(mdEvent *ev) {
    const gwBridgeFrame *f = gwBridgeFrameOf(ev);
    if (!f) return;
    // Datagrams shorter than the header or with a version byte other than 1 or 2 are dropped.
    if (f->len < GW_UDP_HEADER || (f->data[0] != 1 && f->data[0] != 2)) {
        MXLOG(dbgLevelDebug, "%s: dropped datagram of %u bytes", __func__, f->len);
        return;
    }
    uint8_t cmd = f->data[3];
    uint8_t eui[8];
    // The EUI occupies bytes 4 to 11 and is stored reversed, so eui[0] is byte 11. Logging from
    // eui[7] down restores wire order.
    for (int i = 0; i < 8; i++) eui[i] = f->data[11 - i];
    MXLOG(dbgLevelDebug, "%s Uplink Packet from Gateway %02x%02x%02x%02x%02x%02x%02x%02x", __func__, eui[7], eui[6],
          eui[5], eui[4], eui[3], eui[2], eui[1], eui[0]);
    MXLOG(dbgLevelDebug, "%s Pkt Type %d:%d", __func__, f->data[0], cmd);
    gwGateway *gw = gwBridgeGetGateway(eui);
    // Gateways missing from the configured list are ignored entirely.
    if (!gw) {
        MXLOG(dbgLevelDebug, "%s Gateway %02x%02x%02x%02x%02x%02x%02x%02x Not found", __func__, eui[7], eui[6], eui[5],
              eui[4], eui[3], eui[2], eui[1], eui[0]);
        return;
    }
    // The first datagram from a gateway of unknown kind marks it as a UDP gateway.
    if (gw->kind == GW_KIND_UNKNOWN) gw->kind = GW_KIND_UDP;
    // The ack address follows every datagram, but dlAddr changes only on PULL_DATA, so downlinks
    // go where the gateway pulls from.
    gw->ackAddr = f->from;
    gw->lastSeen = time(nullptr);
    if (cmd == GW_PULL_DATA) gw->dlAddr = f->from;
    // The UDP fan-out runs before the MQTT handling.
    MxUdpUplink(cmd, f->data, f->len);
    MxMqttUplink(gw, cmd, f);
}

int MxMessageSend(gwGateway *gw, const uint8_t *data, size_t len, int toDl) {
    // toDl 1 chooses the address learned from PULL_DATA, 0 the sender of the last datagram.
    const sockaddr_in *to = toDl ? &gw->dlAddr : &gw->ackAddr;
    if (sendto(S.sock, data, len, 0, reinterpret_cast<const sockaddr *>(to), sizeof *to) < 0) {
        MXLOG(dbgLevelDebug, "%s, send failed: %s", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// UDP upstreams
// ---------------------------------------------------------------------------
void MxUdpSrvSockBufrdCreate(MxUdpServer *srv) {
    // Closing first lets this serve as the reopen path of udpSrvRead.
    closeUdpSrv(srv);
    srv->upFd = connectTo(srv->addr, srv->portUp);
    srv->downFd = connectTo(srv->addr, srv->portDown);
    if (srv->uplinkOnly) return;  // its replies are not read
    // A socket whose connect failed stays at -1 with no reader, and MxUdpUplink skips it.
    if (srv->upFd >= 0)
        bufrdCreate(&srv->upRd, "mx-udp-srv-uplink", srv->upFd, GW_FRAME_MAX, udpSrvUplinkCB, srv, 1);
    if (srv->downFd >= 0)
        bufrdCreate(&srv->downRd, "mx-udp-srv-downlink", srv->downFd, GW_FRAME_MAX, udpSrvDownlinkCB, srv, 1);
}

void MxUdpUplink(uint8_t cmd, const uint8_t *data, size_t len) {
    MXLOG(dbgLevelDebug, "%s receive message from Packet Forwarder type %d", __func__, cmd);
    MXLOG(dbgLevelDebug, "%s Uplink frame len: %d", __func__, int(len));
    hexDump("Uplink frame: ", data, len);
    for (MxUdpServer *srv = S.udpHead; srv; srv = srv->next) {
        // PUSH_DATA with a body goes on the uplink socket, PULL_DATA and TX_ACK on the downlink
        // socket. A header-only PUSH_DATA and any other command are not relayed.
        if (cmd == GW_PUSH_DATA && len > GW_UDP_HEADER) {
            MXLOG(dbgLevelDebug, "%s Sending pkt use uplink socket, type %d", __func__, cmd);
            // Send errors are only logged; the next upstream is still tried.
            if (srv->upFd >= 0 && send(srv->upFd, data, len, 0) < 0)
                MXLOG(dbgLevelDebug, "%s send: %s", __func__, strerror(errno));
        } else if (cmd == GW_PULL_DATA || cmd == GW_TX_ACK) {
            MXLOG(dbgLevelDebug, "%s Sending pkt use downlink socket, type %d", __func__, cmd);
            if (srv->downFd >= 0 && send(srv->downFd, data, len, 0) < 0)
                MXLOG(dbgLevelDebug, "%s send: %s", __func__, strerror(errno));
        }
    }
}

// Replies from an upstream's uplink socket (PUSH_ACK) go to the gateway's
// acknowledgement address, those from its downlink socket to its downlink
// address.
void MxUdpDownlink(mdEvent *ev) {
    // Events with no data or too little data for a frame are ignored.
    if (!ev->Data || ev->DataLen < sizeof(MxSrvFrame)) return;
    const auto *f = static_cast<const MxSrvFrame *>(ev->Data);
    // The command byte is logged only when the frame reaches it; otherwise -1 is logged.
    MXLOG(dbgLevelDebug, "%s Downlink Packet from Server type: %d", __func__, f->len > 3 ? f->data[3] : -1);
    hexDump("Downlink Frame: ", f->data, f->len);
    // Every upstream reply goes to the one local gateway, whichever gateway it concerns.
    gwGateway *gw = S.hasDlGw ? gwBridgeGetGateway(S.dlEui) : nullptr;
    if (!gw) {
        MXLOG(dbgLevelErr, "%s: no local gateway to send upstream datagrams to, dropped", __func__);
        return;
    }
    MxMessageSend(gw, f->data, f->len, f->fromDown);
}

// ---------------------------------------------------------------------------
// MQTT upstreams
// ---------------------------------------------------------------------------
void MxMqttUplink(gwGateway *gw, uint8_t cmd, const gwBridgeFrame *f) {
    switch (cmd) {
    // PULL_DATA needs nothing but the ack below.
    case GW_PULL_DATA:
        break;
    case GW_TX_ACK:
        gwBridgeParseTxAck(f, gw);  // the acknowledgements go out through mxTxAck
        return;
    case GW_PUSH_DATA:
        if (f->len > GW_UDP_HEADER) {
            json_object *doc = json_tokener_parse(reinterpret_cast<const char *>(f->data + GW_UDP_HEADER));
            // A body that fails to parse or is not an object gets no ack; putting a null document
            // is harmless in json-c.
            if (!doc || !json_object_is_type(doc, json_type_object)) {
                MXLOG(dbgLevelErr, "%s parse PUSH DATA to json ERROR", __func__);
                json_object_put(doc);
                return;
            }
            // Statistics and packets go out through mxStats and mxUplink.
            if (json_object *stat = member(doc, "stat")) gwBridgeParseStat(stat, gw);
            gwBridgeParseUplink(doc, gw);
            json_object_put(doc);
        }
        break;
    default:
        MXLOG(dbgLevelErr, "%s Unrecongnized gateway cmd [%02x]", __func__, cmd);
        return;
    }
    // The gateway gets a PUSH_ACK or PULL_ACK from here only when at least one MQTT upstream
    // accepts downlinks.
    bool answering = false;
    for (MxMqttServer *srv = S.mqttHead; srv; srv = srv->next) answering |= !srv->uplinkOnly;
    if (!answering) return;
    // The 4-byte ack is version 2, then the two token bytes echoed from the datagram, then the
    // matching ack command, sent to the ack address.
    uint8_t ack[4] = {2, f->data[1], f->data[2], gwBridgeGetAckCmd(cmd)};
    MxMessageSend(gw, ack, sizeof ack, 0);
}

// ---------------------------------------------------------------------------
// Start and teardown
// ---------------------------------------------------------------------------
void MxInit(int nsMode) {
    // A second call while started does nothing.
    if (S.started) return;
    S.started = 1;
    S.nsMode = nsMode;
    S.sock = -1;
    S.dbg = dbgModuleGet("multiplexer");
    MXLOG(dbgLevelInfo, "%s Enter", __func__);
    gwManagerInit();
    MxConfigInit(tarndConfigGet());
    // Without the gateway socket the process exits at once, skipping teardown.
    if (MxSockCreate() < 0) _exit(1);
    for (MxUdpServer *srv = S.udpHead; srv; srv = srv->next) {
        MXLOG(dbgLevelDebug, "%s try to init udp srv", __func__);
        MxUdpSrvSockBufrdCreate(srv);
    }
    // The static flag outlives MxDeinit, so a restart does not register the listeners twice.
    static bool listening;
    if (!listening) {
        listening = true;
        mdListen(MD_MX_GW_FRAME, MxEventFrameRcvCB);
        mdListen(MD_MX_SRV_FRAME, MxUdpDownlink);
    }
    gwBridgeBackendOps ops{};
    ops.uplink = mxUplink;
    ops.stats = mxStats;
    ops.txAck = mxTxAck;
    // The backend hooks are installed before the MQTT clients start, so early messages find them.
    gwBridgeBackendSet(&ops);
    int i = 0;
    for (MxMqttServer *srv = S.mqttHead; srv; srv = srv->next) {
        // Names are numbered in list order, which is the reverse of the config order used for
        // client ids.
        snprintf(srv->name, sizeof srv->name, "MX-MQTT-SRV-CLIENT-%d", i++);
        mosqStart(srv);
    }
    // The local broker's legacy JSON downlinks; in no fan-out.
    S.local = new MxMqttServer{};
    // Index -1 is overwritten at once by the "-local" client id.
    mqttSrvConfigInit(nullptr, S.local, -1);
    snprintf(S.local->cfg.clientId, sizeof S.local->cfg.clientId, "multiplexer-%llu-local",
             (unsigned long long)time(nullptr));
    S.local->uplinkOnly = 0;
    snprintf(S.local->name, sizeof S.local->name, "MX-Local-MQTT-Client");
    mosqStart(S.local);
    // The downlink set list starts empty.
    S.setHead = S.setTail = nullptr;
}

void MxDeinit() {
    if (!S.started) return;
    // The reader is destroyed only while the socket is open.
    if (S.sock >= 0) bufrdDestroy(&S.rd);
    S.sock = -1;
    while (MxUdpServer *srv = S.udpHead) {
        S.udpHead = srv->next;
        closeUdpSrv(srv);
        delete srv;
    }
    // Each client is stopped before its record is deleted.
    auto stop = [](MxMqttServer *srv) {
        gwBridgeMqttClientStop(&srv->mqtt);
        delete srv;
    };
    while (MxMqttServer *srv = S.mqttHead) {
        S.mqttHead = srv->next;
        stop(srv);
    }
    if (S.local) stop(S.local);
    S.local = nullptr;
    // The library is cleaned up only after every client has been stopped.
    mosquitto_lib_cleanup();
    while (S.setHead) setFree(S.setHead);
    metadataFree(S.metadata);
    S.metadata = nullptr;
    // Clearing the backend stops the bridge from calling the hooks into the torn-down state.
    gwBridgeBackendSet(nullptr);
    // Clearing started lets MxInit run again.
    S.started = 0;
}
