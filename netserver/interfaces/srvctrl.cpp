/*
 * Serves one-shot control requests over TCP: a client sends a request and ends its output, and
 * then gets one reply, after which the connection closes. A request of exactly SRVCTRL_FRAME_SIZE
 * bytes that is not JSON is handled as a binary command frame (device, live frames, gateway,
 * statistics, frame-counter reset, downlink); anything else goes to apiRequestHandle. Read buffers
 * start small and double as a request grows, bounded per connection and by the total in
 * g_ctl.buffered. Idle and deadline timers and a connection limit close stalled or excess clients.
 * srvCtrlStart opens the listener; srvCtrlDeinit closes everything.
 */
#include "srvctrl.h"
#include "mdevents.h"

#include "api.h"
#include "apiparam.h"
#include "appsrv.h"
#include "base64.h"
#include "bufio.h"
#include "dbg.h"
#include "evloop.h"
#include "gwbridge.h"
#include "internal.h"
#include "module.h"
#include "nsrecords.h"
#include "nwksrv.h"
#include "region/region.h"
#include "safe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// readBuffer is 8 MiB per request, firstBuffer is the 64 KiB a connection starts with, and
// heldBound is 16 MiB for all connections together. requestSec and idleSec are seconds.
const srvCtrlSettings srvCtrlDefaults = {
    .bindIp = "127.0.0.1",
    .port = 57000,
    .readBuffer = 8388608,
    .firstBuffer = 65536,
    .heldBound = 16777216,
    .requestSec = 10,
    .idleSec = 30,
    .maxClients = 16,
};

namespace {

constexpr int SRVCTRL_BACKLOG = 5;
// The live-frame type given to nsLiveFrameAdd for downlinks queued by srvCtrlEnqueueDownlink.
constexpr uint32_t LIVE_FRAME_DOWNLINK = 3;

// One accepted connection, linked into g_ctl.clients and owning its socket through its reader and
// writer.
struct srvCtrlClient {
    srvCtrlClient *next, *prev;
    // Holds "address:port"; the extra 8 bytes fit the colon, up to five digits and the terminator.
    char peer[INET_ADDRSTRLEN + 8];
    bufrdReader rd;              // "SrvCtrlClient Read buffer"
    bufwrWriter wr;              // "SrvCtrlClient Write buffer"
    evloopTimeout idle;          // "SrvCtrlClient idle"
    evloopTimeout deadline;      // "SrvCtrlClient request deadline"
    bool closeAfterWrite;        // a reply is queued
    bool discarding;             // answered early: input is drained until its end
    // The peer ended its output or reading failed; from then on the request deadline no longer
    // applies.
    bool inputEnded;
};

struct srvCtrlState {
    bool started;
    srvCtrlSettings cfg;
    // -1 when no listener is open.
    int sock = -1;
    evloopReady listenReady;     // "srvctl Listen Ready"
    srvCtrlClient *clients;      // newest first
    int clientCount;
    size_t buffered;             // read-buffer bytes of all connections
};
// The single server state; srvCtrlStart and srvCtrlDeinit reset it as a whole.
srvCtrlState g_ctl;

dbgModule *dbg()
{
    // Looked up once, on first use.
    static dbgModule *m = dbgModuleGet("srvCtrl");
    return m;
}

// Little-endian decode: bytes 01 02 00 00 give 513. The last byte is widened first so that
// shifting it by 24 cannot overflow int.
uint32_t u32le(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t u16le(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

void clientFree(srvCtrlClient *c)
{
    // Both timers are cancelled first so neither fires for the freed client. The capacity is
    // subtracted before the reader goes, while it can still be read.
    evloopTimeoutCancel(&c->idle);
    evloopTimeoutCancel(&c->deadline);
    g_ctl.buffered -= c->rd.capacity;
    if (c->prev)
        c->prev->next = c->next;
    else
        g_ctl.clients = c->next;
    if (c->next)
        c->next->prev = c->prev;
    g_ctl.clientCount--;
    bufrdDestroy(&c->rd);
    bufwrDestroy(&c->wr);
    delete c;
}

// Re-arms the idle timer for idleSec; any read activity, acceptance and a written reply count as
// progress.
void clientProgress(srvCtrlClient *c) { evloopTimeoutRegister(&c->idle, g_ctl.cfg.idleSec, 0); }

void clientIdleCB(void *arg)
{
    auto *c = static_cast<srvCtrlClient *>(arg);
    dbgLog(dbg(), dbgLevelInfo, "%s : no progress for %u s - Destroy connection", c->peer,
           g_ctl.cfg.idleSec);
    clientFree(c);
}

void clientDeadlineCB(void *arg)
{
    auto *c = static_cast<srvCtrlClient *>(arg);
    // Once input has ended, a slow reply is left to the idle timer instead.
    if (c->inputEnded)
        return;
    dbgLog(dbg(), dbgLevelInfo, "%s : request not complete after %u s - Destroy connection", c->peer,
           g_ctl.cfg.requestSec);
    clientFree(c);
}

// The read buffer doubled, up to the request limit and within the bound of
// all connections; false when it cannot grow.
bool clientBufferGrow(srvCtrlClient *c)
{
    // Example with the defaults: 64 KiB grows to 128 KiB, then 256 KiB, and so on up to 8 MiB,
    // where next equals cap and growth stops. Growing 4 MiB to 8 MiB while 14 MiB are held in all
    // gives 14-4+8 = 18 MiB, above 16, so the grow is refused.
    size_t cap = c->rd.capacity, next = std::min(cap * 2, g_ctl.cfg.readBuffer);
    if (next <= cap || g_ctl.buffered - cap + next > g_ctl.cfg.heldBound)
        return false;
    g_ctl.buffered += next - cap;
    bufrdResize(&c->rd, next);
    return true;
}

// Keeps the first buffer from exceeding the per-request limit when readBuffer is set lower.
size_t firstBufferSize() { return std::min(g_ctl.cfg.firstBuffer, g_ctl.cfg.readBuffer); }

// Runs when the writer has written everything (or has failed).
void srvCtrlClientFree(void *arg)
{
    // Called by the writer. It frees the client on a write failure, or after a reply unless input
    // is still being drained; a draining connection is freed when SrvCtrlClientReadCB sees the end
    // of input.
    auto *c = static_cast<srvCtrlClient *>(arg);
    if (c->wr.flags & bufwrFlagFailed) {
        clientFree(c);
        return;
    }
    // Writes made before a reply is queued do not close the connection.
    if (!c->closeAfterWrite)
        return;
    clientProgress(c);
    if (!c->discarding || c->inputEnded)
        clientFree(c);
}

// Queues the reply; the connection closes once it is written.
void clientReply(srvCtrlClient *c, char *reply)
{
    // Set before writing so that the writer's completion closes the connection. The reply is freed
    // here, whatever the outcome.
    c->closeAfterWrite = true;
    int failed = bufwrWriteStr(&c->wr, reply);
    free(reply);
    // On an immediate write failure the client is gone, so callers must not touch c afterwards.
    if (failed)
        clientFree(c);
}

bool isJsonRequest(const uint8_t *bytes, size_t len)
{
    // The parse only tells a binary frame apart from a JSON request of the same length; the object
    // is discarded.
    json_object *o = apiJsonParse(reinterpret_cast<const char *>(bytes), len);
    json_object_put(o);
    return o != nullptr;
}

void SrvCtrlClientReadCB(void *arg)
{
    auto *c = static_cast<srvCtrlClient *>(arg);
    bufrdReader *rd = &c->rd;
    // New bytes, end of input and errors all count as progress.
    if (rd->held || rd->failed)
        clientProgress(c);

    if (c->closeAfterWrite) {
        // The answer is out or on its way: what still comes is dropped.
        if (rd->held)
            bufrdConsume(rd, rd->held);
        if (rd->failed) {
            c->inputEnded = true;
            // With nothing queued the client is freed here; otherwise srvCtrlClientFree frees it
            // once the write ends, now that inputEnded is set.
            if (!c->wr.queued)
                clientFree(c);
        }
        return;
    }
    // A hard read error ends the connection without a reply; an ordinary end of input falls
    // through.
    if (rd->failed == bufrdFailedError) {
        dbgLog(dbg(), dbgLevelInfo, "%s : read error - Destroy connection", c->peer);
        clientFree(c);
        return;
    }
    // A full buffer first tries to double; the request is rejected only when it cannot.
    if (!rd->failed && rd->held >= rd->capacity && !clientBufferGrow(c)) {
        dbgLog(dbg(), dbgLevelErr, "%s : request fills the read buffer (%zu bytes, %zu of all connections)",
               c->peer, rd->capacity, g_ctl.buffered);
        json_object *r = apiReplyNew(API_FAILURE, "request too large");
        // Draining keeps the connection open so the peer can still read the rejection while its
        // remaining input is thrown away.
        c->discarding = true;
        bufrdConsume(rd, rd->held);
        // What is still sent is only drained: a small buffer does.
        size_t small = firstBufferSize();
        // Shrinking returns the difference to the shared total: 8 MiB shrunk to 64 KiB frees 8 MiB
        // minus 64 KiB.
        g_ctl.buffered -= rd->capacity - small;
        bufrdResize(rd, small);
        clientReply(c, safe_strdup(json_object_to_json_string_ext(r, JSON_C_TO_STRING_PLAIN)));
        json_object_put(r);
        return;
    }
    if (!rd->failed)
        return;  // the request is complete only at the end of input
    c->inputEnded = true;
    // A peer that closes without sending anything is freed with no reply.
    if (!rd->held) {
        clientFree(c);
        return;
    }
    size_t len = rd->held;
    dbgLog(dbg(), dbgLevelDebug, "%s - Read size %d ctrlFrame size %d", c->peer, int(len),
           int(SRVCTRL_FRAME_SIZE));
    char *reply;
    // A frame-sized request that also parses as JSON goes to the API, so JSON of that exact length
    // is not mistaken for a frame.
    if (len == SRVCTRL_FRAME_SIZE && !isJsonRequest(rd->buf, len)) {
        dbgLog(dbg(), dbgLevelDump, "FrameRecv from %s", c->peer);
        reply = srvCtrlFrameHandle(rd->buf);
    } else {
        reply = apiRequestHandle(reinterpret_cast<const char *>(rd->buf), len);
    }
    // A null reply closes the connection with nothing written.
    if (!reply) {
        dbgLog(dbg(), dbgLevelDebug, "%s : Nothing need to response - Destroy connection", c->peer);
        clientFree(c);
        return;
    }
    bufrdConsume(rd, len);
    clientReply(c, reply);
}

void srvCtrlAcceptCB(void *)
{
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = accept(g_ctl.sock, reinterpret_cast<sockaddr *>(&peer), &plen);
    if (fd < 0) {
        // Transient accept errors are silent; the listener stays registered for the next
        // readiness.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            dbgLog(dbg(), dbgLevelErr, "accept error (errno %d)", errno);
        return;
    }
    if (g_ctl.clientCount >= g_ctl.cfg.maxClients) {
        // The oldest connection still sending its request gives way; with
        // every request complete and answered, the new one is refused.
        srvCtrlClient *oldest = nullptr;
        // The list is newest first, so keeping the last match finds the oldest connection whose
        // input has not ended.
        for (srvCtrlClient *o = g_ctl.clients; o; o = o->next)
            if (!o->inputEnded)
                oldest = o;
        if (!oldest) {
            dbgLog(dbg(), dbgLevelErr, "%d connections open - refused", g_ctl.clientCount);
            close(fd);
            return;
        }
        dbgLog(dbg(), dbgLevelInfo, "%d connections open - %s gives way", g_ctl.clientCount, oldest->peer);
        clientFree(oldest);
    }
    // The accepted socket is made non-blocking; if that fails it is closed and nothing is
    // recorded.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(fd);
        return;
    }
    auto *c = new srvCtrlClient{};
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    snprintf(c->peer, sizeof c->peer, "%s:%u", addr, unsigned(ntohs(peer.sin_port)));
    dbgLog(dbg(), dbgLevelDump, "accept new connet from %s", c->peer);
    c->next = g_ctl.clients;
    if (c->next)
        c->next->prev = c;
    g_ctl.clients = c;
    g_ctl.clientCount++;
    evloopTimeoutInit(&c->idle, "SrvCtrlClient idle", clientIdleCB, c);
    // The idle timer starts at once, and the deadline bounds the whole request to requestSec from
    // acceptance.
    clientProgress(c);
    evloopTimeoutInit(&c->deadline, "SrvCtrlClient request deadline", clientDeadlineCB, c);
    evloopTimeoutRegister(&c->deadline, g_ctl.cfg.requestSec, 0);
    bufwrCreate(&c->wr, "SrvCtrlClient Write buffer", fd, 0, srvCtrlClientFree, c);
    bufrdCreate(&c->rd, "SrvCtrlClient Read buffer", fd, firstBufferSize(), SrvCtrlClientReadCB, c, 0);
    // The first buffer counts toward the shared total as soon as the reader exists.
    g_ctl.buffered += c->rd.capacity;
}

int srvCtrlListenSockCreate()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        dbgLog(dbg(), dbgLevelErr, "%s: create sock error", __func__);
        return -1;
    }
    int on = 1;
    // Allows rebinding the port right after a restart while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g_ctl.cfg.port);
    // An unparsable bindIp fails the same way as a bind error.
    if (inet_pton(AF_INET, g_ctl.cfg.bindIp, &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        dbgLog(dbg(), dbgLevelErr, "%s: bind sock error", __func__);
        close(fd);
        return -1;
    }
    if (listen(fd, SRVCTRL_BACKLOG) != 0) {
        dbgLog(dbg(), dbgLevelErr, "%s: listen sock error", __func__);
        close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Reply objects
// ---------------------------------------------------------------------------

json_object *intArray(const uint32_t *v, int n)
{
    json_object *a = json_object_new_array();
    // Each value becomes a 64-bit integer, so counts above INT32_MAX keep their value.
    for (int i = 0; i < n; i++)
        json_object_array_add(a, json_object_new_int64(v[i]));
    return a;
}

// A ring rotated to now: the slot width, the end of the current slot and
// the 64 slots oldest first.
json_object *ringToJson(nsStatRing *ring)
{
    // Adding 0 is what rotates the ring to now without counting anything; endtime is the slot
    // start plus one width.
    nsStatCounterAdd(ring, 0);
    json_object *o = json_object_new_object();
    json_object_object_add(o, "endtime", json_object_new_int64(int64_t(ring->start) + ring->width));
    json_object_object_add(o, "step", json_object_new_int64(ring->width));
    json_object *data = json_object_new_array();
    // Starting one past index and wrapping lists slots oldest first, ending with the current one.
    // With 64 slots and index 5: slots 6 to 63, then 0 to 5.
    for (int i = 1; i <= NS_STAT_SLOTS; i++)
        json_object_array_add(data, json_object_new_int(ring->slot[(ring->index + i) % NS_STAT_SLOTS]));
    json_object_object_add(o, "data", data);
    return o;
}

void addHistograms(json_object *o, const uint32_t *rssi, const uint32_t *snr, const uint32_t *dr)
{
    json_object_object_add(o, "RSSI", intArray(rssi, NS_RSSI_BINS));
    json_object_object_add(o, "SNR", intArray(snr, NS_SNR_BINS));
    json_object_object_add(o, "DR", intArray(dr, NS_DR_BINS));
}

void addInt(json_object *o, const char *key, int64_t v) { json_object_object_add(o, key, json_object_new_int64(v)); }

json_object *lowerHex(const uint8_t *bytes, size_t n)
{
    char text[2 * NS_KEY_LEN + 1] = "";
    // At most NS_KEY_LEN bytes are written, two lowercase digits each; n of 0 gives an empty
    // string.
    for (size_t i = 0; i < n && i < NS_KEY_LEN; i++)
        snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return json_object_new_string(text);
}

// Channel-mask words of the device's band plan: fixed plans use one word per
// 16 channels, dynamic plans one.
int chMaskWords(const nsMote *mote)
{
    // A device without MAC parameters gets one word.
    if (!mote->macParams)
        return 1;
    switch (mote->macParams->region) {
    case LW_REGION_US915:
    case LW_REGION_AU915:
        return 5;
    case LW_REGION_CN470:
        return 6;
    default:
        return 1;
    }
}

json_object *sessionToJson(const nsMote *m)
{
    json_object *s = json_object_new_object();
    // Integer division by 1000000: both 1000000 and 1500000 give 1.
    addInt(s, "Rx1Delay", m->rxDelay1 / 1000000);
    addInt(s, "Rx2Frequency", m->rx2Freq);
    addInt(s, "Rx2Datarate", m->rx2Dr);
    addInt(s, "Rx1DrOffset", m->rx1DrOffset);
    addInt(s, "BeaconChannel", m->beaconFreq);
    addInt(s, "UplinkDwellTimeLimit", m->upDwell);
    addInt(s, "DwonlinkDwellTimeLimit", m->dnDwell);
    json_object *chans = json_object_new_array();
    for (const nsMoteChannel &ch : m->channels) {
        // Channels with frequency 0 are left out of the list.
        if (!ch.freq)
            continue;
        json_object *c = json_object_new_object();
        addInt(c, "frequency", ch.freq);
        // The low nibble is the minimum data rate and the high nibble the maximum: 0x50 gives 0
        // and 5.
        addInt(c, "DrMin", ch.drRange & 0x0F);
        addInt(c, "DrMax", ch.drRange >> 4);
        json_object_array_add(chans, c);
    }
    json_object_object_add(s, "channels", chans);
    json_object *mask = json_object_new_array();
    for (int i = 0; i < chMaskWords(m); i++) {
        char word[5];
        // Four uppercase hex digits per word, so 255 gives "00FF".
        snprintf(word, sizeof word, "%04X", m->chanMask[i]);
        json_object_array_add(mask, json_object_new_string(word));
    }
    json_object_object_add(s, "ChMask", mask);
    json_object *adr = json_object_new_object();
    addInt(adr, "txpwr", m->txPowerIdx);
    addInt(adr, "datarate", m->dr);
    json_object_object_add(s, "adr", adr);
    json_object *classb = json_object_new_object();
    json_object *psi = json_object_new_object();
    addInt(psi, "periodicity", m->pingSlotPeriod);
    addInt(psi, "frequency", m->pingSlotFreq);
    addInt(psi, "datarate", m->pingSlotDr);
    json_object_object_add(classb, "pintSlotInfo", psi);
    json_object_object_add(classb, "enabled", json_object_new_boolean(m->classBActive));
    json_object_object_add(s, "classb", classb);
    return s;
}

json_object *dlQueueToJson(const nsDlQueue &q)
{
    json_object *a = json_object_new_array();
    for (const nsAppDownlinkReq *r = q.head; r; r = r->next) {
        json_object *d = json_object_new_object();
        addInt(d, "timestamp", r->rxTime);
        addInt(d, "fPort", r->fPort);
        // Sized for two hex digits per payload byte plus the terminator.
        std::string hex(2 * size_t(r->length) + 1, '\0');
        tarndBytesToHex(r->payload, r->length, hex.data(), int(hex.size()));
        json_object_object_add(d, "data", json_object_new_string(hex.c_str()));
        addInt(d, "size", r->length);
        json_object_object_add(d, "confirmed", json_object_new_boolean(r->confirmed));
        json_object_array_add(a, d);
    }
    return a;
}

json_object *statsToJson()
{
    nsGlobalStats *ns = nsStatsGet();
    json_object *nwks = json_object_new_object();
    // Uptime is the seconds elapsed since the stats recorded their start time.
    addInt(nwks, "uptime", int64_t(time(nullptr)) - int64_t(ns->startTime));
    addInt(nwks, "mote_nb", nsMoteCount());
    addInt(nwks, "uplink_nb", int64_t(ns->uplinks));
    addInt(nwks, "downlink_nb", int64_t(ns->downlinks));
    addInt(nwks, "join_nb", int64_t(ns->joinsAccepted));
    addInt(nwks, "join_reject", int64_t(ns->joinFailures));
    addInt(nwks, "data_reject", int64_t(ns->uplinksDropped));
    json_object_object_add(nwks, "uplink", ringToJson(&ns->ringUplink));
    json_object_object_add(nwks, "downlink", ringToJson(&ns->ringDownlink));
    addHistograms(nwks, ns->histRssi, ns->histSnr, ns->histDr);

    const appSrvStats *as = appSrvStatsGet();
    json_object *apps = json_object_new_object();
    json_object_object_add(apps, "mqtt", json_object_new_boolean(as->mqttConnected));
    addInt(apps, "join_nb", int64_t(as->join));
    addInt(apps, "ack_nb", int64_t(as->ack));
    addInt(apps, "devstat_nb", int64_t(as->devstat));
    addInt(apps, "uplink_nb", int64_t(as->uplink));
    addInt(apps, "downlink_nb", int64_t(as->downlink));

    json_object *gwbrs = json_object_new_array();
    // The array is passed as the callback argument, since the lambda captures nothing, and each
    // known gateway appends one object to it.
    gwBridgeForEachGateway(
        [](gwGateway *gw, void *arg) {
            json_object *g = json_object_new_object();
            char eui[2 * NS_EUI_LEN + 1];
            tarndEuiToStr(gw->eui, eui, sizeof eui);
            json_object_object_add(g, "id", json_object_new_string(eui));
            addInt(g, "downpacketsreceived", gw->dwnb);
            addInt(g, "gooduppacketsreceived", gw->rxok);
            addInt(g, "packetstransmitted", gw->txnb);
            addInt(g, "uppacketsforwarded", gw->rxok);
            addInt(g, "uppacketsreceived", gw->rxnb);
            json_object_array_add(static_cast<json_object *>(arg), g);
        },
        gwbrs);

    json_object *o = json_object_new_object();
    json_object_object_add(o, "nwks", nwks);
    json_object_object_add(o, "apps", apps);
    json_object_object_add(o, "gwbrs", gwbrs);
    return o;
}

json_object *gatewayToJson(const uint8_t eui[NS_EUI_LEN])
{
    gwGateway *gw = gwBridgeGetGateway(eui);
    if (!gw) {
        dbgLog(dbg(), dbgLevelErr, "gateway %02x%02x%02x%02x%02x%02x%02x%02x not found", eui[7], eui[6],
               eui[5], eui[4], eui[3], eui[2], eui[1], eui[0]);
        // An unknown gateway yields an empty object, not an error reply.
        return json_object_new_object();
    }
    json_object *o = json_object_new_object();
    addInt(o, "last_seen", int64_t(gw->lastSeen));
    json_object *loc = json_object_new_object();
    json_object_object_add(loc, "latitude", json_object_new_double(gw->latitude));
    json_object_object_add(loc, "longitude", json_object_new_double(gw->longitude));
    addInt(loc, "altitude", gw->altitude);
    json_object_object_add(o, "location", loc);
    return o;
}

json_object *liveFramesToJson(nsMote *mote)
{
    json_object *a = json_object_new_array();
    // With no device, the reply is an empty array.
    if (!mote)
        return a;
    nsLiveFrameCollect(
        mote,
        [](const char *text, uint32_t type, void *arg) {
            json_object *f = json_object_new_object();
            json_object_object_add(f, "type", json_object_new_string(apiLiveFrameTypeText(type)));
            json_object_object_add(f, "payload", json_object_new_string(text));
            json_object_array_add(static_cast<json_object *>(arg), f);
        },
        a);
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

json_object *srvCtrlDeviceToJson(nsMote *m)
{
    json_object *o = json_object_new_object();
    char addr[9];
    snprintf(addr, sizeof addr, "%08x", m->devAddr);
    // "-" is shown when the device has no address; otherwise eight lowercase hex digits.
    json_object_object_add(o, "dev_addr", json_object_new_string(nsDevAddrIsNone(m->devAddr) ? "-" : addr));
    addInt(o, "fcnt_up", m->fCntUp);
    addInt(o, "fcnt_down", m->fCntDown);
    addInt(o, "last_seen", int64_t(m->lastSeen));
    json_object_object_add(o, "apps_key", lowerHex(m->appSKey, NS_KEY_LEN));
    json_object_object_add(o, "nwks_key", lowerHex(m->nwkSKey, NS_KEY_LEN));
    json_object_object_add(o, "session", sessionToJson(m));
    json_object_object_add(o, "dl_queue", dlQueueToJson(m->dlQueue));

    json_object *stat = json_object_new_object();
    addInt(stat, "total_up", m->statUplink);
    addInt(stat, "total_down", m->statDownlink);
    json_object_object_add(stat, "uplink", ringToJson(&m->ringUplink));
    json_object_object_add(stat, "downlink", ringToJson(&m->ringDownlink));
    addHistograms(stat, m->histRssi, m->histSnr, m->histDr);
    addInt(stat, "lost", m->statLost);
    json_object_object_add(o, "stat", stat);
    // Margin and battery appear only once a device status has been recorded, that is, with a
    // nonzero time.
    if (m->devStatusTime) {
        addInt(o, "margin", m->devStatusMargin);
        addInt(o, "battery", m->devStatusBattery);
    }
    return o;
}

void srvCtrlEnqueueDownlink(const uint8_t frame[SRVCTRL_FRAME_SIZE])
{
    uint16_t len = u16le(frame + SRVCTRL_OFF_LENGTH);
    // Lengths above the maximum are dropped, which keeps the memcpy below within payload.
    if (len > SRVCTRL_PAYLOAD_MAX) {
        dbgLog(dbg(), dbgLevelErr, "downlink length %u above %zu - dropped", unsigned(len),
               SRVCTRL_PAYLOAD_MAX);
        return;
    }
    nsMote *mote = nsMoteGetByDevEui(frame + SRVCTRL_OFF_EUI);
    // Downlinks for unknown devices are dropped silently.
    if (!mote)
        return;
    auto *req = new nsAppDownlinkReq{};
    req->mote = mote;
    memcpy(req->payload, frame + SRVCTRL_OFF_PAYLOAD, len);
    req->length = len;
    req->fPort = frame[SRVCTRL_OFF_FPORT];
    req->confirmed = frame[SRVCTRL_OFF_CONFIRMED] != 0;
    req->rxTime = uint32_t(time(nullptr));
    mdPost(MD_APP_DOWNLINK, req);

    std::string data(4 * SRVCTRL_PAYLOAD_MAX / 3 + 8, '\0');
    // The live frame uses hex when the device's application integration encodes hex strings, and
    // base64 otherwise.
    if (mote->app && mote->app->intgr.dataEncode == NS_ENCODE_HEXSTR)
        tarndBytesToHex(req->payload, len, data.data(), int(data.size()));
    else
        b64Encode(req->payload, len, data.data(), data.size());
    // Builds, for example, {"confirmed":false,"fPort":10,"data":"..."} by hand for the device's
    // live frames.
    std::string doc = std::string("{\"confirmed\":") + (req->confirmed ? "true" : "false") +
                      ",\"fPort\":" + std::to_string(req->fPort) + ",\"data\":\"" + data.c_str() + "\"}";
    nsLiveFrameAdd(mote, doc.c_str(), LIVE_FRAME_DOWNLINK);
    delete req;
}

char *srvCtrlFrameHandle(const uint8_t frame[SRVCTRL_FRAME_SIZE])
{
    json_object *reply = json_object_new_object();
    // The request id is echoed so the caller can pair the reply with its request.
    addInt(reply, "id", u32le(frame + SRVCTRL_OFF_ID));
    const uint8_t *eui = frame + SRVCTRL_OFF_EUI;
    json_object *data = nullptr;
    // Reset, downlink and unknown commands reply with only id and status; status is 0 in every
    // case.
    switch (u32le(frame + SRVCTRL_OFF_CMD)) {
    case SRVCTRL_CMD_DEVICE: {
        nsMote *mote = nsMoteGetByDevEui(eui);
        data = mote ? srvCtrlDeviceToJson(mote) : json_object_new_object();
        break;
    }
    case SRVCTRL_CMD_LIVEFRAME:
        data = liveFramesToJson(nsMoteGetByDevEui(eui));
        break;
    case SRVCTRL_CMD_GATEWAY:
        data = gatewayToJson(eui);
        break;
    case SRVCTRL_CMD_STATS:
        data = statsToJson();
        break;
    case SRVCTRL_CMD_FCNT_RESET:
        nsMoteFcntReset(eui);
        break;
    case SRVCTRL_CMD_DOWNLINK:
        srvCtrlEnqueueDownlink(frame);
        break;
    default:
        break;
    }
    if (data)
        json_object_object_add(reply, "data", data);
    addInt(reply, "status", 0);
    const char *text = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PRETTY);
    // A null result makes SrvCtrlClientReadCB close the connection with no reply.
    char *out = text ? safe_strdup(text) : nullptr;
    json_object_put(reply);
    return out;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int srvCtrlStart(const srvCtrlSettings *settings)
{
    // A second call returns 0 without applying the new settings.
    if (g_ctl.started)
        return 0;
    // The state is reset before the settings are copied so no old client or count survives.
    g_ctl = srvCtrlState{};
    g_ctl.cfg = *settings;
    g_ctl.sock = srvCtrlListenSockCreate();
    // started stays false on failure, so a later call can try again.
    if (g_ctl.sock < 0)
        return -1;
    evloopReadReadyCreate(&g_ctl.listenReady, "srvctl Listen Ready", g_ctl.sock, srvCtrlAcceptCB, nullptr);
    evloopReadyRegister(&g_ctl.listenReady);
    g_ctl.started = true;
    return 0;
}

void srvCtrlInit()
{
    // Without the listener the process exits at once.
    if (srvCtrlStart(&srvCtrlDefaults) != 0)
        _exit(1);
}

void srvCtrlDeinit()
{
    if (!g_ctl.started)
        return;
    // Every connection is freed before the listener is closed.
    while (g_ctl.clients)
        clientFree(g_ctl.clients);
    evloopReadyUnregister(&g_ctl.listenReady);
    close(g_ctl.sock);
    // Resetting puts sock back to -1 and clears started, so srvCtrlStart can run again.
    g_ctl = srvCtrlState{};
}

// Counts open connections, including ones still draining or waiting for their reply to be written.
int srvCtrlClientCount() { return g_ctl.clientCount; }
