/*
 * Serves the UDP packet-forwarder side of the gateway bridge. gwBridgeReadCB drains the socket in
 * bursts with recvmmsg and hands each datagram to gwBridgeFrameHandle in place. That function
 * finds the gateway, records its addresses and dispatches by command: PUSH_DATA to the rxpk
 * scanner or to json-c, PULL_DATA to the downlink address, TX_ACK to error tracing.
 * Acknowledgements collect in the shared gwUdpBatch and leave together through gwBridgeAckFlush,
 * which runs at the end of a wake-up, from a zero-delay timer, or before any other send.
 * Network-server downlinks are checked, routed by gateway kind and, for UDP gateways, written as
 * PULL_RESP JSON. gwBridgeUdpStart must run before anything that uses the batch.
 */
#include "gwudp.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base64.h"
#include "boundedtext.h"
#include "dbg.h"
#include "gwrxpk.h"
#include "module.h"
#include "motedb.h"
#include "nsrecords.h"

// Datagrams per recvmmsg, bursts per wake-up (then the loop serves the rest
// of its work), and acknowledgements per sendmmsg: those of a whole wake-up.
constexpr unsigned GW_RX_BURST = 32;
// Four rounds of 32 give 128 slots, so one wake-up's acknowledgements fit without a flush in
// mid-pass.
constexpr unsigned GW_RX_ROUNDS = 4;
constexpr unsigned GW_ACK_BURST = GW_RX_BURST * GW_RX_ROUNDS;
// Events waiting in the framework beyond which the socket is left unread:
// under overload the backlog stays in the kernel's bounded buffer (which
// drops) instead of growing the daemon's memory without limit.
constexpr int GW_RX_BACKLOG_MAX = 2048;

// One per open socket: gwBridgeUdpStart allocates it, gwBridgeUdpStop frees it. The receive
// buffers are reused every round, and queued acknowledgements stay here until gwBridgeAckFlush
// sends them.
struct gwUdpBatch {
    gwBridgeFrame frame[GW_RX_BURST];  // received in place, then handled there
    iovec iov[GW_RX_BURST];
    mmsghdr msgs[GW_RX_BURST];
    struct {
        sockaddr_in to;
        // The reply: version, the two token bytes, then the acknowledgement command.
        uint8_t data[4];
    } ack[GW_ACK_BURST];
    unsigned acks;
    // Armed with zero delay when the first acknowledgement is queued, so acknowledgements queued
    // outside gwBridgeReadCB still leave at the end of the loop pass.
    evloopTimeout ackTimer;  // "gwbridge-ack": end of the pass
    gwRxpkScan scan;         // the rxpk scanner's workspace
};

namespace {

#define GWLOG(lvl, ...) dbgLog(gwBridgeStateGet()->dbg, lvl, __VA_ARGS__)

// Deleter for JsonPtr, so a parsed document drops its reference on every return path.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

json_object *member(json_object *obj, const char *key) { return gwBridgeJsonGet(obj, key); }

void ackTimerCB(void *) { gwBridgeAckFlush(); }

// json-c's int getter saturates at 2^31; counters such as "tmst" use all
// 32 bits, so every integer is read at 64 bits and narrowed here.
int64_t int64Of(json_object *v) { return json_object_get_int64(v); }

// The JSON text of a datagram: one object, then nothing but blanks or NULs.
JsonPtr parseJson(const uint8_t *text, size_t len) {
    // With an explicit length the tokener parses one value and reports where it stopped. An
    // incomplete object gives a non-success error, so it is refused.
    json_tokener *tok = json_tokener_new();
    if (!tok) return nullptr;
    const char *s = reinterpret_cast<const char *>(text);
    JsonPtr doc(json_tokener_parse_ex(tok, s, int(len)));
    // The end offset is read before the tokener is freed. The loop below then accepts only blanks
    // or NULs after the object: "{}\0\0" passes, "{} x" is refused.
    size_t end = json_tokener_get_parse_end(tok);
    bool ok = json_tokener_get_error(tok) == json_tokener_success && json_object_is_type(doc.get(), json_type_object);
    json_tokener_free(tok);
    for (; ok && end < len; end++)
        if (s[end] && !strchr(" \t\r\n", s[end])) ok = false;
    if (!ok) doc.reset();
    return doc;
}

void logEui(int level, const char *fmt, const uint8_t *u) {
    // EUIs are kept least significant byte first (see gwBridgeFrameHandle), so printing from u[7]
    // down shows the most significant byte first.
    GWLOG(level, fmt, u[7], u[6], u[5], u[4], u[3], u[2], u[1], u[0]);
}

// A number member within [lo, hi]; an absent one leaves *out alone. NaN,
// infinities and values out of range are refused (false): they would reach
// documents as "nan" and float or int conversions as undefined values.
bool numberIn(json_object *obj, const char *key, double lo, double hi, double *out) {
    // An absent member returns true and leaves *out as it was, so callers preload *out with the
    // value to keep.
    json_object *v = member(obj, key);
    if (!v) return true;
    double d = json_object_get_double(v);
    if (!std::isfinite(d) || d < lo || d > hi) {
        GWLOG(dbgLevelErr, "%s: \"%s\" %s out of range, refused", __func__, key, json_object_get_string(v));
        return false;
    }
    *out = d;
    return true;
}

// An rxpk element of the gateway, to the network server or the backend.
void deliver(gwGateway *gw, nsRxPacket *pkt, gwBridgeState *st) {
    // The scanner leaves the gateway EUI zero, so it is filled in here for both parse paths. In
    // nsMode the packet is posted as an event; otherwise it goes to the backend's uplink hook if
    // one is set, and is dropped if none is.
    memcpy(pkt->gwEui, gw->eui, sizeof pkt->gwEui);
    if (st->nsMode)
        mdPost(MD_GW_RXPK, pkt);
    else if (st->backend.uplink)
        st->backend.uplink(gw, pkt);
}

// The JSON of a PUSH_DATA; false when it is refused (no acknowledgement).
bool pushData(const gwBridgeFrame *f, gwGateway *gw) {
    // The caller ensures f->len exceeds the header, so len is at least one. The byte after the
    // text is a NUL, written by gwBridgeReadCB or gwBridgeFramePost.
    const char *text = reinterpret_cast<const char *>(f->data + GW_UDP_HEADER);
    size_t len = f->len - GW_UDP_HEADER;
    GWLOG(dbgLevelDebug, "Uplink - %s", text);
    gwBridgeState *st = gwBridgeStateGet();
    // The scanner runs only while a batch exists. It answers true only for text without "stat", so
    // skipping gwBridgeParseStat is correct then. Its workspace is reused for every datagram, and
    // all packets are delivered before the next one.
    if (gwRxpkScan *scan = st->batch ? &st->batch->scan : nullptr; scan && gwRxpkScanText(text, len, scan)) {
        for (unsigned i = 0; i < scan->n; i++) deliver(gw, &scan->pkt[i], st);
        return true;
    }
    JsonPtr doc = parseJson(f->data + GW_UDP_HEADER, len);
    if (!doc) {
        GWLOG(dbgLevelErr, "parse PUSH DATA to json ERROR");
        return false;
    }
    // "stat" is read before "rxpk", so position and time reference are updated before this
    // datagram's uplinks are delivered.
    if (json_object *stat = member(doc.get(), "stat")) gwBridgeParseStat(stat, gw);
    gwBridgeParseUplink(doc.get(), gw);
    return true;
}

// The four bytes after the MHDR, least significant first.
uint32_t devAddrOf(const nsGwDownlink *dl) {
    // DevAddr is bytes 1 to 4 of the payload, little-endian: 04 03 02 01 gives 0x01020304.
    // gwBridgeRcvNsDownlinkCB has already required at least 12 bytes.
    const uint8_t *p = dl->payload + 1;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void sendPullResp(gwGateway *gw, const nsGwDownlink *dl) {
    // dlAddr is set only by a PULL_DATA, so until one arrives there is no address to send a
    // PULL_RESP to.
    if (gw->dlAddr.sin_family != AF_INET) {
        GWLOG(dbgLevelErr, "%s: gateway %s has sent no PULL_DATA yet, downlink dropped", __func__, gw->euiStr);
        return;
    }
    uint8_t buf[GW_FRAME_MAX];
    // A zero length means the JSON could not be built, and nothing is sent. The last argument 1
    // selects dlAddr rather than ackAddr.
    size_t len = gwBridgeGenUdpDownlink(dl, buf);
    if (len) gwBridgeMessageSend(gw, buf, len, 1);
}

// UDP gateways get a PULL_RESP; the rest go to the gateway backend (MQTT),
// except a gateway never heard from, unless the downlink is multicast.
void routeDownlink(gwGateway *gw, const nsGwDownlink *dl, bool mcast) {
    gwBridgeState *st = gwBridgeStateGet();
    // An unknown-kind gateway reaches the backend only for multicast. A missing backend hook drops
    // the downlink.
    if (gw->kind == GW_KIND_LOCAL || gw->kind == GW_KIND_UDP)
        sendPullResp(gw, dl);
    else if ((gw->kind == GW_KIND_MQTT || mcast) && st->backend.downlink)
        st->backend.downlink(gw, dl);
}

// Callback for gwBridgeForEachGateway; arg carries the downlink being multicast.
void mcastEach(gwGateway *gw, void *arg) { gwBridgeParseMcastDl(gw, static_cast<const nsGwDownlink *>(arg)); }

}  // namespace

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------
uint8_t gwBridgeGetAckCmd(uint8_t cmd) {
    // TX_ACK needs no acknowledgement and returns GW_CMD_NONE without a log; only unknown commands
    // are logged.
    switch (cmd) {
    case GW_PUSH_DATA:
        return GW_PUSH_ACK;
    case GW_PULL_DATA:
        return GW_PULL_ACK;
    case GW_TX_ACK:
        return GW_CMD_NONE;
    default:
        GWLOG(dbgLevelErr, "%s: unexpected command %d ", __func__, cmd);
        return GW_CMD_NONE;
    }
}

uint32_t gwBridgeGetDr(unsigned sf) {
    // SF7 to SF12 map to one bit each, 1 << (sf - 6): SF7 gives 2, SF12 gives 64. Any other
    // spreading factor gives 0.
    if (sf >= 7 && sf <= 12) return 1u << (sf - 6);
    GWLOG(dbgLevelErr, "%s: Format error in sf %u ", __func__, sf);
    return 0;
}

uint8_t gwBridgeGetBw(unsigned khz) {
    // The codes are the inverse of the khz table in gwBridgeGetDatrString: 500 kHz is 1, 250 is 2,
    // 125 is 3, and any other width is 0.
    switch (khz) {
    case 125:
        return 3;
    case 250:
        return 2;
    case 500:
        return 1;
    default:
        GWLOG(dbgLevelErr, "%s: Format error in bw %u ", __func__, khz);
        return 0;
    }
}

uint8_t gwBridgeGetCodr(const char *text) {
    static const struct {
        const char *name;
        uint8_t code;
    } codes[] = {{"4/5", 1}, {"4/6", 2}, {"2/3", 2}, {"4/7", 3}, {"4/8", 4}, {"1/2", 4}};
    for (auto &c : codes)
        if (!strcmp(text, c.name)) return c.code;
    GWLOG(dbgLevelErr, "%s: Format error in codr %s ", __func__, text);
    return 0;
}

uint8_t gwBridgeGetModu(const char *text) {
    if (!strcmp(text, "LORA")) return 0x10;
    if (!strcmp(text, "FSK")) return 0x20;
    GWLOG(dbgLevelErr, "%s: Format error in modu %s ", __func__, text);
    return 0;
}

bool gwBridgeGetDatrString(uint32_t sfBit, uint8_t bw, char *out, size_t size) {
    int sf = 0;
    // The inverse of gwBridgeGetDr: sfBit 32 matches s = 11. With bw 2 (250 kHz) the output is
    // "SF11BW250".
    for (int s = 7; s <= 12; s++)
        if (sfBit == 1u << (s - 6)) sf = s;
    if (!sf) {
        GWLOG(dbgLevelErr, "%s: Format error in sf %u ", __func__, sfBit);
        return false;
    }
    static const unsigned khz[] = {0, 500, 250, 125};
    if (bw < 1 || bw > 3) {
        GWLOG(dbgLevelErr, "%s: Format error in bw %u ", __func__, bw);
        return false;
    }
    snprintf(out, size, "SF%dBW%u", sf, khz[bw]);
    return true;
}

const char *gwBridgeGetCodrString(uint8_t codr) {
    static const char *names[] = {nullptr, "4/5", "4/6", "4/7", "4/8"};
    if (codr >= 1 && codr <= 4) return names[codr];
    GWLOG(dbgLevelErr, "%s: Format error in codr %s ", __func__, "unknown");
    return nullptr;
}

// tok1 is the high byte: tok1 0x12 and tok2 0x34 give 0x1234.
uint16_t gwBridgePullRespToken(uint8_t tok1, uint8_t tok2) { return uint16_t(tok1 << 8 | tok2); }

uint8_t gwBridgeTxAckErrCode(const char *name) {
    static const char *names[] = {"TOO_LATE", "TOO_EARLY", "COLLISION_PACKET", "COLLISION_BEACON",
                                  "TX_FREQ",  "TX_POWER",  "GPS_UNLOCKED"};
    // Known names give their index 0 to 6; any other name gives 7, which gwBridgeParseTxAck drops.
    for (uint8_t i = 0; i < 7; i++)
        if (!strcmp(name, names[i])) return i;
    return 7;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------
void gwBridgeUdpStart(int fd) {
    gwBridgeState *st = gwBridgeStateGet();
    st->sock = fd;
    // The batch and its timer exist before read readiness is registered, so gwBridgeReadCB always
    // finds them.
    st->batch = new gwUdpBatch{};
    evloopTimeoutInit(&st->batch->ackTimer, "gwbridge-ack", ackTimerCB, nullptr);
    evloopReadReadyCreate(&st->rdReady, "gwbridge-rd", fd, gwBridgeReadCB, st);
    evloopReadyRegister(&st->rdReady);
}

void gwBridgeUdpStop() {
    gwBridgeState *st = gwBridgeStateGet();
    // A negative socket means the bridge is already stopped. Pending acknowledgements are flushed
    // while the socket is still open, and the timer is cancelled before the batch holding it is
    // freed.
    if (st->sock < 0) return;
    gwBridgeAckFlush();
    evloopReadyUnregister(&st->rdReady);
    evloopTimeoutCancel(&st->batch->ackTimer);
    close(st->sock);
    st->sock = -1;
    delete st->batch;
    st->batch = nullptr;
}

// Each datagram is handled where it was received, without a round through
// the event queue, so that the acknowledgements of a whole wake-up leave
// together in one sendmmsg at its end.
void gwBridgeReadCB(void *arg) {
    auto *st = static_cast<gwBridgeState *>(arg);
    for (unsigned round = 0; round < GW_RX_ROUNDS; round++) {
        // Stops reading when the framework backlog or intake hold says so; unread datagrams then
        // wait in the kernel buffer.
        if (mdQueueLen(1) >= GW_RX_BACKLOG_MAX || mdIntakeHold(&st->rdReady)) break;
        gwUdpBatch *b = st->batch;
        // The headers are rebuilt every round because recvmmsg writes msg_len and msg_namelen into
        // them.
        for (unsigned i = 0; i < GW_RX_BURST; i++) {
            b->iov[i] = {b->frame[i].data, GW_FRAME_MAX};
            b->msgs[i] = {};
            b->msgs[i].msg_hdr.msg_name = &b->frame[i].from;
            b->msgs[i].msg_hdr.msg_namelen = sizeof b->frame[i].from;
            b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
            b->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // With MSG_DONTWAIT a drained socket gives EAGAIN or EWOULDBLOCK, which ends the wake-up
        // like EINTR.
        int n = recvmmsg(st->sock, b->msgs, GW_RX_BURST, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) break;
            GWLOG(dbgLevelErr, "%s: Read error!", __func__);
            // Any other error recreates the socket. gwBridgeUdpStop has already flushed the
            // acknowledgements and freed b, so the function returns at once.
            gwBridgeUdpStop();
            gwBridgeSockCreate();
            return;
        }
        for (int i = 0; i < n; i++) {
            gwBridgeFrame *f = &b->frame[i];
            f->len = uint16_t(b->msgs[i].msg_len);
            // An empty datagram carries nothing; the socket is still fine.
            if (!f->len) continue;
            // The text is NUL-terminated so that parsers of the JSON body can stop at the NUL.
            f->data[f->len] = 0;
            GWLOG(dbgLevelDebug, "%s: Frame size %d", __func__, int(f->len));
            gwBridgeFrameHandle(f);
            // A handler that restarted the socket took the batch with it.
            if (st->batch != b) return;
        }
        // Fewer than 32 datagrams means the socket is drained, so no further round is tried.
        if (unsigned(n) < GW_RX_BURST) break;
    }
    gwBridgeAckFlush();
}

int gwBridgeFramePost(mdEventOf<gwBridgeFrame> event, const uint8_t *data, size_t len, const sockaddr_in *from) {
    // The framework copies the event's data: one frame serves every post,
    // and only its used part is copied.
    static gwBridgeFrame frame;
    // Longer input is cut to GW_FRAME_MAX. The posted size covers the header, the used bytes and
    // the NUL written after them.
    if (len > GW_FRAME_MAX) len = GW_FRAME_MAX;
    frame.len = uint16_t(len);
    frame.from = *from;
    memcpy(frame.data, data, len);
    frame.data[len] = 0;
    return mdPost(event, &frame, offsetof(gwBridgeFrame, data) + len + 1);
}

const gwBridgeFrame *gwBridgeFrameOf(const mdEvent *ev) {
    constexpr size_t head = offsetof(gwBridgeFrame, data);
    // The event must hold at least the header and a NUL. Its len field must fit both the frame
    // buffer and the data actually posted, or the frame is ignored.
    if (!ev->Data || ev->DataLen < head + 1) return nullptr;
    const auto *f = static_cast<const gwBridgeFrame *>(ev->Data);
    return f->len <= GW_FRAME_MAX && ev->DataLen >= head + f->len + 1 ? f : nullptr;
}

void gwBridgeFrameRcv(const uint8_t *data, size_t len, const sockaddr_in *from) {
    int rc = gwBridgeFramePost(MD_GW_FRAME, data, len, from);
    GWLOG(dbgLevelDebug, "Enter %s, mdCreateEvent %d Frame Len %d", __func__, rc, int(len));
}

void gwBridgeEventFrameRcvCB(mdEvent *ev) {
    if (const gwBridgeFrame *f = gwBridgeFrameOf(ev)) gwBridgeFrameHandle(f);
}

void gwBridgeFrameHandle(const gwBridgeFrame *f) {
    // Shorter than a header, or a version we do not speak: not ours to answer.
    if (f->len < GW_UDP_HEADER || (f->data[0] != 1 && f->data[0] != 2)) {
        GWLOG(dbgLevelDebug, "%s: dropped datagram of %u bytes, version %u", __func__, f->len, f->data[0]);
        return;
    }
    uint8_t tok1 = f->data[1], tok2 = f->data[2], cmd = f->data[3];
    uint8_t eui[8];
    // Bytes 4 to 11 carry the EUI most significant first; reversing them makes eui[0] the least
    // significant byte, which is the order logEui and the lookup use.
    for (int i = 0; i < 8; i++) eui[i] = f->data[11 - i];
    uint8_t ackCmd = gwBridgeGetAckCmd(cmd);
    // Unknown commands stop here, before the gateway lookup; TX_ACK goes on even though it gets no
    // acknowledgement.
    if (ackCmd == GW_CMD_NONE && cmd != GW_TX_ACK) return;
    logEui(dbgLevelDebug, "Uplink Packet from Gateway %02x%02x%02x%02x%02x%02x%02x%02x", eui);
    gwGateway *gw = gwBridgeGetGateway(eui);
    if (!gw) {
        logEui(dbgLevelDebug, "Gateway %02x%02x%02x%02x%02x%02x%02x%02x Not found", eui);
        return;
    }
    // A gateway of unknown kind becomes UDP once it speaks UDP; LOCAL and MQTT gateways keep their
    // kind. The reply address and last-seen time follow every datagram.
    if (gw->kind == GW_KIND_UNKNOWN) gw->kind = GW_KIND_UDP;
    gw->ackAddr = f->from;
    gw->lastSeen = time(nullptr);
    switch (cmd) {
    case GW_PULL_DATA:
        gw->dlAddr = f->from;
        break;
    case GW_PUSH_DATA:
        // A PUSH_DATA with no body is still acknowledged. Only a body that is refused suppresses
        // the acknowledgement.
        if (f->len > GW_UDP_HEADER && !pushData(f, gw)) return;
        break;
    case GW_TX_ACK:
        gwBridgeParseTxAck(f, gw);
        return;
    default:
        GWLOG(dbgLevelErr, "Unrecognized gateway cmd [%02x]", cmd);
        return;
    }
    // The acknowledgement is always version 2, whatever version the request had.
    uint8_t ack[4] = {2, tok1, tok2, ackCmd};
    gwBridgeAckQueue(gw, ack);
}

void gwBridgeParseStat(json_object *stat, gwGateway *gw) {
    json_object *lati = member(stat, "lati"), *lon = member(stat, "long"), *alti = member(stat, "alti");
    // The position starts from the stored values, so members that are absent keep the old ones.
    // One out-of-range member refuses all three: "lati" 95 leaves the position as it was, while
    // the counters below are still read. posKnown stays true only if this stat named at least one
    // of the three.
    double la = gw->latitude, lo = gw->longitude, al = gw->altitude;
    if (numberIn(stat, "lati", -90, 90, &la) && numberIn(stat, "long", -180, 180, &lo) &&
        numberIn(stat, "alti", INT16_MIN, INT16_MAX, &al)) {
        gw->latitude = la;
        gw->longitude = lo;
        gw->altitude = int16_t(al);
        gw->posKnown = lati || lon || alti;
    } else {
        GWLOG(dbgLevelErr, "%s: stat position of %s refused", __func__, gw->euiStr);
    }
    // The counters are read at 64 bits and cut to 32.
    if (json_object *v = member(stat, "rxnb")) gw->rxnb = uint32_t(int64Of(v));
    if (json_object *v = member(stat, "rxok")) gw->rxok = uint32_t(int64Of(v));
    if (json_object *v = member(stat, "dwnb")) gw->dwnb = uint32_t(int64Of(v));
    if (json_object *v = member(stat, "txnb")) gw->txnb = uint32_t(int64Of(v));
    gwBridgeState *st = gwBridgeStateGet();
    // Most forwarders' stat has no time reference: a {0, 0} one would move
    // GPS time to Unix time.
    json_object *gps = member(stat, "gps"), *utc = member(stat, "utc");
    // Only LOCAL gateways that give both "gps" and "utc" set a time reference.
    if (gw->kind == GW_KIND_LOCAL && gps && utc) {
        gw->timeRefGps = uint32_t(int64Of(gps));
        gw->timeRefUtc = uint32_t(int64Of(utc));
        nsTimeRef ref{gw->timeRefUtc, gw->timeRefGps};
        mdPost(MD_GW_TIMEREF, &ref);
    }
    // Without nsMode the raw stat object goes to the backend. In nsMode a database row is written
    // for every gateway that is not LOCAL.
    if (!st->nsMode) {
        if (st->backend.stats) st->backend.stats(gw, stat);
    } else if (gw->kind != GW_KIND_LOCAL) {
        dbEgwEntry row{};
        memcpy(row.eui, gw->eui, 8);
        row.lastSeen = uint32_t(gw->lastSeen);
        row.latitude = gw->latitude;
        row.longitude = gw->longitude;
        row.altitude = gw->altitude;
        db_update_egw_entry(&row);
    }
}

void gwBridgeParseUplink(json_object *doc, gwGateway *gw) {
    json_object *rxpk = member(doc, "rxpk");
    // A missing or non-array "rxpk" delivers nothing. Each element starts from a zeroed packet and
    // is skipped on its own when gwRxpkFromJson refuses it.
    if (!rxpk || !json_object_is_type(rxpk, json_type_array)) return;
    gwBridgeState *st = gwBridgeStateGet();
    size_t n = json_object_array_length(rxpk);
    for (size_t i = 0; i < n; i++) {
        nsRxPacket pkt{};
        if (gwRxpkFromJson(json_object_array_get_idx(rxpk, i), &pkt)) deliver(gw, &pkt, st);
    }
}

void gwBridgeParseTxAck(const gwBridgeFrame *f, gwGateway *gw) {
    gwBridgeState *st = gwBridgeStateGet();
    uint8_t tok1 = f->data[1], tok2 = f->data[2];
    // An empty TX_ACK reaches only the backend, with no error text; nsMode ignores it.
    if (f->len <= GW_UDP_HEADER) {
        if (!st->nsMode && st->backend.txAck) st->backend.txAck(gw, tok1, tok2, nullptr);
        return;
    }
    JsonPtr doc = parseJson(f->data + GW_UDP_HEADER, f->len - GW_UDP_HEADER);
    if (!doc) {
        GWLOG(dbgLevelErr, "parse PKT TX ACK to json ERROR");
        return;
    }
    json_object *err = member(member(doc.get(), "txpk_ack"), "error");
    const char *error = err ? json_object_get_string(err) : nullptr;
    if (!st->nsMode) {
        if (st->backend.txAck) st->backend.txAck(gw, tok1, tok2, error);
        return;
    }
    // In nsMode a missing or empty error means success. Known errors are traced back through the
    // PULL_RESP token recorded by gwBridgeGenUdpDownlink, and a token with no record is dropped.
    if (!error || !*error) return;
    uint8_t code = gwBridgeTxAckErrCode(error);
    if (code > 6) return;
    uint16_t token = gwBridgePullRespToken(tok1, tok2);
    GWLOG(dbgLevelDebug, "%s: pkt_fwd tx error: %s(%d) [%d:%d] %d", __func__, error, code, tok2, tok1, token);
    uint32_t devAddr;
    if (!gwBridgeTokenFind(token, &devAddr)) return;
    nsTxAckErr ack{code, devAddr};
    mdPost(MD_GW_TXACK_ERR, &ack);
}

void gwBridgeAckQueue(gwGateway *gw, const uint8_t ack[4]) {
    gwUdpBatch *b = gwBridgeStateGet()->batch;
    // With no batch the socket is stopped and the acknowledgement is dropped. A full queue is
    // flushed first, so the index stays below GW_ACK_BURST.
    if (!b) return;
    if (b->acks == GW_ACK_BURST) gwBridgeAckFlush();
    b->ack[b->acks].to = gw->ackAddr;
    memcpy(b->ack[b->acks].data, ack, sizeof b->ack[0].data);
    // Only the first acknowledgement of a batch arms the timer.
    if (!b->acks++) evloopTimeoutRegister(&b->ackTimer, 0, 0);
}

void gwBridgeAckFlush() {
    gwBridgeState *st = gwBridgeStateGet();
    gwUdpBatch *b = st->batch;
    if (!b || !b->acks) return;
    // Headers are built on the stack at each flush; they point into b->ack, which stays untouched
    // until the count is reset.
    mmsghdr msgs[GW_ACK_BURST]{};
    iovec iov[GW_ACK_BURST];
    for (unsigned i = 0; i < b->acks; i++) {
        iov[i] = {b->ack[i].data, sizeof b->ack[i].data};
        msgs[i].msg_hdr.msg_name = &b->ack[i].to;
        msgs[i].msg_hdr.msg_namelen = sizeof b->ack[i].to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at the first failing datagram: that one is dropped, as
    // a failed sendto would drop it, and the rest go on.
    for (unsigned done = 0; done < b->acks;) {
        // sendmmsg can send fewer than asked; done advances by what left, and the loop resends the
        // rest. An error skips one datagram and an EINTR retries.
        int n = sendmmsg(st->sock, msgs + done, b->acks - done, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            GWLOG(dbgLevelDebug, "%s, send failed: %s", __func__, strerror(errno));
            n = 1;
        }
        done += unsigned(n);
    }
    b->acks = 0;
    evloopTimeoutCancel(&b->ackTimer);
}

int gwBridgeMessageSend(gwGateway *gw, const uint8_t *data, size_t len, int toDl) {
    // Queued acknowledgements leave first, so datagrams go out on the socket in the order they
    // were produced.
    gwBridgeAckFlush();
    const sockaddr_in *to = toDl ? &gw->dlAddr : &gw->ackAddr;
    if (sendto(gwBridgeStateGet()->sock, data, len, 0, reinterpret_cast<const sockaddr *>(to), sizeof *to) < 0) {
        GWLOG(dbgLevelDebug, "%s, send failed: %s", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Downlinks
// ---------------------------------------------------------------------------
void gwBridgeRcvNsDownlinkCB(mdEvent *ev) {
    // The event must carry a whole downlink record, and size may not exceed the payload buffer.
    if (!ev->Data || ev->DataLen < sizeof(nsGwDownlink)) return;
    const auto *dl = static_cast<const nsGwDownlink *>(ev->Data);
    GWLOG(dbgLevelDebug, "Enter %s, pkt len: %u, payload size: %d", __func__, ev->DataLen, dl->size);
    if (dl->size < 12) {
        GWLOG(dbgLevelErr, "%s: txpkt size too small", __func__);
        return;
    }
    if (dl->size > sizeof dl->payload) {
        GWLOG(dbgLevelErr, "%s: txpkt size %u too large", __func__, dl->size);
        return;
    }
    uint8_t mhdr = dl->payload[0];
    // LoRaWAN MHDR: major version bits must be 0, and MType (top three bits) must be 1, 3 or 5,
    // the join-accept and the two data-down types.
    if (mhdr & 0x03) {
        GWLOG(dbgLevelErr, "%s: unsupported major:%u", __func__, mhdr & 0x03);
        return;
    }
    uint8_t mtype = mhdr >> 5;
    if (mtype != 1 && mtype != 3 && mtype != 5) {
        GWLOG(dbgLevelErr, "%s: unknown MTYPE", __func__);
        return;
    }
    gwBridgeParseDownlink(dl);
}

void gwBridgeParseDownlink(const nsGwDownlink *dl) {
    uint8_t mtype = dl->payload[0] >> 5;
    // A data downlink whose DevAddr belongs to a multicast group is sent through every gateway
    // instead of the one named.
    if (mtype != 1 && nsMcastGroupGetByDevAddr(devAddrOf(dl))) {
        gwBridgeForEachGateway(mcastEach, const_cast<nsGwDownlink *>(dl));
        return;
    }
    gwGateway *gw = gwBridgeGetGateway(dl->gwEui);
    if (!gw) {
        const uint8_t *u = dl->gwEui;
        GWLOG(dbgLevelErr, "%s : gateway - %02x%02x%02x%02x%02x%02x%02x%02x Not Found", __func__, u[7], u[6], u[5],
              u[4], u[3], u[2], u[1], u[0]);
        return;
    }
    GWLOG(dbgLevelDebug, "%s: gen gateway %s downlink", __func__, gw->euiStr);
    routeDownlink(gw, dl, false);
}

void gwBridgeParseMcastDl(gwGateway *gw, const nsGwDownlink *dl) {
    GWLOG(dbgLevelDebug, "%s : send multicast downlink to gateway [%s]", __func__, gw->euiStr);
    routeDownlink(gw, dl, true);
}

size_t gwBridgeGenUdpDownlink(const nsGwDownlink *dl, uint8_t *buf) {
    // Random token bytes. The token is recorded only for nsMode data downlinks, so their TX_ACK
    // errors can be mapped back to a DevAddr.
    uint8_t tok1 = uint8_t(random()), tok2 = uint8_t(random());
    uint16_t token = gwBridgePullRespToken(tok1, tok2);
    uint32_t devAddr = devAddrOf(dl);
    GWLOG(dbgLevelDebug, "%s, [%d:%d] pull resp token:%d devaddr: 0x%08x", __func__, tok1, tok2, token, devAddr);

    char *text = reinterpret_cast<char *>(buf + 4);
    size_t cap = GW_FRAME_MAX - 4;
    // The JSON goes after the 4-byte header, bounded by the rest of the frame. BoundedText clears
    // ok on overflow, and the function then returns 0.
    BoundedText out{text, cap};
    auto put = [&](const char *fmt, auto... args) { out.put(fmt, args...); };
    put("{\"txpk\":{\"imme\":%s", dl->txMode == NS_TX_IMMEDIATE ? "true" : "false");
    if (dl->txMode == NS_TX_GPS)
        put(",\"tmms\":%llu", (unsigned long long)dl->gpsTimeMs);
    else
        put(",\"tmst\":%u", dl->tmst);
    // freq is stored in Hz and written in MHz with six decimals: 868100000 becomes 868.100000.
    put(",\"freq\":%f", dl->freq / 1e6);
    put(",\"rfch\":%u,\"powe\":%u", dl->rfChain, dl->power);
    if (dl->modulation == 0x20) {
        // fdev is multiplied by 1000 for the JSON: 25 becomes 25000.
        put(",\"modu\":\"FSK\",\"datr\":%u,\"fdev\":%u", dl->datarate, unsigned(dl->fdev) * 1000u);
    } else {
        char datr[16];
        const char *codr = gwBridgeGetCodrString(dl->coderate);
        // A LoRa downlink needs a valid spreading-factor bit, bandwidth code and coding rate; if
        // any is missing, 0 is returned and nothing is sent.
        if (!gwBridgeGetDatrString(dl->datarate, dl->bandwidth, datr, sizeof datr) || !codr) return 0;
        put(",\"modu\":\"LORA\",\"datr\":\"%s\",\"codr\":\"%s\"", datr, codr);
    }
    char data[4096];
    // b64Encode returns a negative value when the encoded payload does not fit in data.
    if (b64Encode(dl->payload, dl->size, data, sizeof data) < 0) {
        GWLOG(dbgLevelErr, "%s: payload of %u bytes cannot be encoded", __func__, dl->size);
        return 0;
    }
    put(",\"ipol\":true,\"size\":%u,\"data\":\"%s\"}}", dl->size, data);
    if (!out.ok) return 0;
    GWLOG(dbgLevelDebug, "%s, txpkt json: %s", __func__, text);
    buf[0] = 2;
    buf[1] = tok1;
    buf[2] = tok2;
    buf[3] = GW_PULL_RESP;
    // Join-accepts carry no DevAddr in clear; only data frames are traced.
    if (gwBridgeStateGet()->nsMode && (dl->payload[0] >> 5) != 1) gwBridgeTokenSet(devAddr, token);
    // The frame length is the 4-byte header plus the JSON text, without its NUL.
    return 4 + out.len;
}
