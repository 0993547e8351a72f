/*
 * Keeps one session per DevEUI in a map and handles both directions of the fragmented transfer.
 * Uplink fragments are copied into the session buffer at a position worked out from the previous
 * fragment, and the whole message is published once the end condition holds. Downlink messages
 * wait in a per-session FIFO. Only the head is sent, one fragment at a time, and each fragment is
 * posted as a confirmed downlink with the ACK timer running. An acknowledgement or a timeout moves
 * the head forward, retries it or drops it. Before a timer callback acts, it checks through
 * sessionLive that the device record it belongs to still exists.
 */
#include "ktrp.h"

#include "appdoc.h"
#include "appsrv.h"
#include "dbg.h"
#include "evloop.h"
#include "nsrecords.h"

#include <cstring>
#include <map>
#include <memory>

namespace {

// One queued downlink message. msgNo, fragCount and the header are set the first time it is sent.
// readPos and acked both grow by fragSize on each acknowledgement, so the next fragment starts
// where the acknowledged one ended.
struct ktrpDlEntry {
    ktrpDlEntry *next;
    uint8_t payload[KTRP_MSG_MAX];
    uint16_t length;
    uint8_t fPort;
    uint16_t msgNo;
    bool started;
    uint8_t fragCount;
    uint8_t nextFser;
    uint16_t readPos;
    uint16_t acked;
    uint8_t fragSize;               // data bytes of the fragment in flight
    uint8_t hdr[KTRP_HDR_LEN];
    int timeouts;                   // of the whole message
    uint32_t reqId;                 // request id of the fragment in flight
};

// Stored under euiKey of the DevEUI. The mote pointer is compared with the current record to tell
// a re-added device from the old one.
struct ktrpSession {
    nsMote *mote;                   // the record the state belongs to
    uint8_t devEui[NS_EUI_LEN];
    // Uplink reassembly
    uint8_t buf[KTRP_MSG_MAX];
    uint16_t assembled;             // bytes before the last accepted fragment
    uint16_t fPort;
    uint8_t magic, ltype, fcnt;
    uint8_t lastFser, lastSize;
    uint16_t lastPos;
    bool active;                    // a message is being collected
    bool done;                      // ... and was published
    // Downlink
    uint8_t dlCounter;
    ktrpDlEntry *head, *tail;
    int count;
    evloopTimeout ackTimer;         // "KTRP: Downlink ACK Timeout"
};

// Owns every session through unique_ptr, so a session's address stays fixed while the map changes;
// the ACK timer depends on that because it keeps that address.
struct ktrpState {
    dbgModule *dbg;
    unsigned ackTimeoutMs = KTRP_ACK_TIMEOUT_MS;
    std::map<uint64_t, std::unique_ptr<ktrpSession>> sessions;
};
ktrpState g_ktrp;

// Fetches the debug module on first use and caches it.
dbgModule *dbg()
{
    if (!g_ktrp.dbg)
        g_ktrp.dbg = dbgModuleGet("KTRP");
    return g_ktrp.dbg;
}

// Packs the eight EUI bytes little-endian: byte i goes to bits 8*i to 8*i+7.
uint64_t euiKey(const uint8_t eui[NS_EUI_LEN])
{
    uint64_t k = 0;
    for (size_t i = 0; i < NS_EUI_LEN; i++)
        k |= uint64_t(eui[i]) << (8 * i);
    return k;
}

void appKtrpAckTimeoutCB(void *arg);

// Removes the waiting copy of the fragment in flight from the device's
// downlink queue, if it is still there.
bool copyDrop(ktrpSession *s, const ktrpDlEntry *e, bool drop)
{
    for (nsAppDownlinkReq *r = s->mote->dlQueue.head; r; r = r->next) {
        if (r->id != e->reqId)
            continue;
        if (drop) {
            nsDlQueueUnlink(&s->mote->dlQueue, r);
            delete r;
        }
        return true;
    }
    return false;
}

// Removes and deletes the head message and keeps tail and count consistent. Does nothing on an
// empty queue.
void dlPop(ktrpSession *s)
{
    ktrpDlEntry *e = s->head;
    if (!e)
        return;
    s->head = e->next;
    if (!s->head)
        s->tail = nullptr;
    s->count--;
    delete e;
}

// The timer is cancelled first, so no timeout can fire for a message that has been deleted.
void dlClear(ktrpSession *s)
{
    evloopTimeoutCancel(&s->ackTimer);
    while (s->head)
        dlPop(s);
}

// The queue is cleared before the struct is zeroed, because the zeroing would lose the head
// pointers. The timer is set up again afterwards because the zeroing also wiped it.
void sessionReset(ktrpSession *s, nsMote *mote)
{
    dlClear(s);
    *s = ktrpSession{};
    s->mote = mote;
    memcpy(s->devEui, mote->cfg.devEui, NS_EUI_LEN);
    evloopTimeoutInit(&s->ackTimer, "KTRP: Downlink ACK Timeout", appKtrpAckTimeoutCB, s);
}

// The device's state; a record that replaced a removed device with the
// same DevEUI starts afresh.
ktrpSession *sessionGet(nsMote *mote)
{
    // operator[] adds an empty slot for an unknown DevEUI; that slot is filled here.
    auto &slot = g_ktrp.sessions[euiKey(mote->cfg.devEui)];
    if (!slot) {
        slot = std::make_unique<ktrpSession>();
        sessionReset(slot.get(), mote);
    } else if (slot->mote != mote) {
        sessionReset(slot.get(), mote);
    }
    return slot.get();
}

// Erasing the map entry destroys the session, so s must not be used after this call.
void sessionFree(ktrpSession *s)
{
    dlClear(s);
    g_ktrp.sessions.erase(euiKey(s->devEui));
}

// The session's device still exists as the same record.
bool sessionLive(const ktrpSession *s)
{
    nsMote *m = nsMoteGetByDevEui(s->devEui);
    // The device must also still have ktrp enabled.
    return m && m == s->mote && m->cfg.ktrp;
}

// Sends the head message's next fragment. Example: a 100-byte message gives fragCount (100+39)/40
// = 3, with fragments of 40, 40 and 20 bytes and FSER 1, 2 and 3. MAGIC carries the low 8 bits of
// msgNo. The trailing byte is the sum modulo 256 of the header and data.
void appKtrpTx(ktrpSession *s, ktrpDlEntry *e)
{
    if (!e->started) {
        e->msgNo = ++s->dlCounter;
        e->started = true;
        e->nextFser = 1;
        e->readPos = 0;
        e->acked = 0;
        e->fragCount = static_cast<uint8_t>((e->length + KTRP_FRAG_DATA - 1) / KTRP_FRAG_DATA);
        e->hdr[KTRP_FLAGS] = 0;
        e->hdr[KTRP_MAGIC] = static_cast<uint8_t>(e->msgNo);
        e->hdr[KTRP_FCNT] = e->fragCount;
    }
    dbgLog(dbg(), dbgLevelInfo, "KTRP : %s - Downlink %d Tx", "appKtrpTx", e->msgNo);
    size_t left = e->length - e->acked;
    e->fragSize = static_cast<uint8_t>(left < KTRP_FRAG_DATA ? left : KTRP_FRAG_DATA);
    e->hdr[KTRP_FSER] = e->nextFser;
    e->hdr[KTRP_FSIZE] = e->fragSize;

    auto *req = new nsAppDownlinkReq{};
    req->mote = s->mote;
    req->fPort = e->fPort;
    req->confirmed = 1;
    memcpy(req->payload, e->hdr, KTRP_HDR_LEN);
    memcpy(req->payload + KTRP_HDR_LEN, e->payload + e->readPos, e->fragSize);
    size_t n = KTRP_HDR_LEN + e->fragSize;
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + req->payload[i]);
    req->payload[n] = sum;
    req->length = static_cast<uint16_t>(n + 1);
    // The returned id is kept so that copyDrop can later find this fragment in the device's
    // downlink queue.
    e->reqId = appDownlinkPost(req);
    delete req;
    unsigned ms = g_ktrp.ackTimeoutMs;
    // Splits the millisecond timeout into seconds and microseconds. For example, 1500 ms gives 1 s
    // and 500000 µs.
    evloopTimeoutRegister(&s->ackTimer, ms / 1000, (ms % 1000) * 1000);
}

// Ends the head message and starts the next one, if any.
void dlNext(ktrpSession *s)
{
    dlPop(s);
    if (s->head)
        appKtrpTx(s, s->head);
}

// A session whose device has gone is freed here without being sent again.
void appKtrpAckTimeoutCB(void *arg)
{
    auto *s = static_cast<ktrpSession *>(arg);
    if (!sessionLive(s)) {
        sessionFree(s);
        return;
    }
    ktrpDlEntry *e = s->head;
    if (!e) {
        dbgLog(dbg(), dbgLevelInfo, "KTRP : ACK timeout cb : KTRP downlink Queue is EMPTY!");
        return;
    }
    // A copy still waiting must not go out as well.
    copyDrop(s, e, true);
    // timeouts counts the whole message, not one fragment. With KTRP_TRIES 3, the third timeout
    // drops the message and starts the next one.
    if (++e->timeouts < KTRP_TRIES) {
        dbgLog(dbg(), dbgLevelInfo, "KTRP : Downlink %d Tx Timeout, Retry", e->msgNo);
        appKtrpTx(s, e);
        return;
    }
    dbgLog(dbg(), dbgLevelErr, "KTRP : Downlink %d Tx Failed", e->msgNo);
    dlNext(s);
}

} // namespace

// Accepts only fragments whose header-declared FSIZE fits in size. For example, FSIZE 40 needs at
// least 45 bytes.
void appKtrpRx(nsMote *mote, const uint8_t *frag, size_t size, int fPort)
{
    if (!mote || !frag)
        return;
    // Nothing is copied from a fragment shorter than its header says.
    if (size < KTRP_HDR_LEN || size < KTRP_HDR_LEN + frag[KTRP_FSIZE]) {
        dbgLog(dbg(), dbgLevelErr, "KTRP : fragment of %d bytes too short, dropped", static_cast<int>(size));
        return;
    }
    uint8_t ltype = frag[KTRP_FLAGS] & 1, magic = frag[KTRP_MAGIC], fcnt = frag[KTRP_FCNT];
    uint8_t fser = frag[KTRP_FSER], fsize = frag[KTRP_FSIZE];
    dbgLog(dbg(), dbgLevelDebug, "KTRP : MAGIC %d - LTYPE %d - FSER %d - FCNT %d - FSIZE %d", magic, ltype,
           fser, fcnt, fsize);
    if (fser == 0) {
        dbgLog(dbg(), dbgLevelErr, "KTRP : FSER ERROR");
        return;
    }
    ktrpSession *s = sessionGet(mote);
    // FSER 1 always begins a new message and discards any partial one. Because lastFser and
    // lastSize reset to 0, the placement below puts it at position 0.
    if (fser == 1) {
        s->assembled = 0;
        s->lastFser = 0;
        s->lastSize = 0;
        s->lastPos = 0;
        s->ltype = ltype;
        s->magic = magic;
        s->fcnt = fcnt;
        s->fPort = static_cast<uint16_t>(fPort);
        s->active = true;
        s->done = false;
    } else {
        if (!s->active) {
            dbgLog(dbg(), dbgLevelErr, "KTRP : Mote %08X KTRP Session is NULL", mote->devAddr);
            return;
        }
        // The message was published: only a new one is taken.
        if (s->done) {
            dbgLog(dbg(), dbgLevelInfo, "KTRP: FSER %d after FRAME END, dropped", fser);
            return;
        }
        // A changed LTYPE is only logged; the fragment is still accepted.
        if (ltype != s->ltype)
            dbgLog(dbg(), dbgLevelErr, "%s %d : LTYPE ERROR\r\n", "appKtrpRx", __LINE__);
        if (magic != s->magic) {
            dbgLog(dbg(), dbgLevelErr, "%s %d : MSER ERROR\r\n", "appKtrpRx", __LINE__);
            return;
        }
    }
    // Where the fragment goes; the session changes only once it is taken.
    size_t pos;
    // A repeated FSER overwrites its earlier copy, and the next FSER is appended. For example,
    // with 40-byte fragments, FSER 1 goes at 0 and FSER 2 at 40, and a repeated FSER 2 goes at 40
    // again. Any other FSER is rejected and the session is left unchanged.
    if (fser == s->lastFser) {
        dbgLog(dbg(), dbgLevelInfo, "KTRP: FSER %d Retrans", fser);
        pos = s->lastPos;
    } else if (fser == s->lastFser + 1) {
        pos = s->lastPos + s->lastSize;
    } else {
        dbgLog(dbg(), dbgLevelErr, "KTRP: FSER ERROR");
        return;
    }
    if (pos + fsize > KTRP_MSG_MAX) {
        dbgLog(dbg(), dbgLevelErr, "KTRP: Payload size overflow");
        return;
    }
    memcpy(s->buf + pos, frag + KTRP_HDR_LEN, fsize);
    s->assembled = static_cast<uint16_t>(pos);
    s->lastPos = static_cast<uint16_t>(pos);
    s->lastFser = fser;
    s->lastSize = fsize;
    // With LTYPE 0 the message ends at the FSER equal to the first fragment's FCNT. With LTYPE 1
    // it ends at a fragment whose own FCNT is 0.
    bool end = s->ltype == 0 ? fser == s->fcnt : fcnt == 0;
    if (!end)
        return;
    // assembled becomes lastPos + lastSize, which is the message length.
    s->assembled = static_cast<uint16_t>(s->assembled + s->lastSize);
    s->done = true;
    dbgLog(dbg(), dbgLevelInfo, "%s %d : KTRP FRAME END\r\n", "appKtrpRx", __LINE__);
    appKtrpMosqPublish(mote, s->buf, s->assembled, s->fPort);
}

// A message that has not started yet has no fragment in flight, so there is nothing to
// acknowledge.
void appKtrpAck(nsMote *mote)
{
    ktrpSession *s = mote ? sessionGet(mote) : nullptr;
    ktrpDlEntry *e = s ? s->head : nullptr;
    if (!e || !e->started) {
        dbgLog(dbg(), dbgLevelInfo, "KTRP: %s %d Downlink Queue is Empty", "appKtrpAck", __LINE__);
        return;
    }
    // Acknowledges some other downlink: ours has not left the queue yet.
    if (copyDrop(s, e, false)) {
        dbgLog(dbg(), dbgLevelInfo, "KTRP : Downlink %d fragment %d still queued, ACK ignored", e->msgNo,
               e->nextFser);
        return;
    }
    evloopTimeoutCancel(&s->ackTimer);
    e->readPos = static_cast<uint16_t>(e->readPos + e->fragSize);
    e->acked = static_cast<uint16_t>(e->acked + e->fragSize);
    e->nextFser++;
    // Reaching the full length ends the message. Otherwise the next fragment goes out with a fresh
    // timer.
    if (e->acked >= e->length) {
        dbgLog(dbg(), dbgLevelInfo, "KTRP : Downlink %d Send Done", e->msgNo);
        dlNext(s);
        return;
    }
    appKtrpTx(s, e);
}

void appKtrpUplinkHandle(const nsAppUplink *up)
{
    if (!up || !up->mote)
        return;
    dbgLog(dbg(), dbgLevelDebug, "KTRP : uplink Handle - data size %d, ack %d", up->payloadLen, up->ack);
    // A single uplink can carry both an acknowledgement and a fragment; each is handled
    // independently.
    if (up->ack)
        appKtrpAck(up->mote);
    if (up->payloadLen)
        appKtrpRx(up->mote, up->payload, up->payloadLen, up->fPort);
}

void appKtrpDownlinkHandle(nsMote *mote, const uint8_t *data, size_t len, uint8_t fPort)
{
    if (!mote || !data || !len)
        return;
    dbgLog(dbg(), dbgLevelInfo, "KTRP : %s new ktrp downlink enqueue - size %d - fPort %d",
           "appKtrpDownlinkHandle", static_cast<int>(len), fPort);
    ktrpSession *s = sessionGet(mote);
    if (s->count >= KTRP_QUEUE_MAX) {
        dbgLog(dbg(), dbgLevelErr, "KTRP : %s downlink queue FULL, drop it", "appKtrpDownlinkHandle");
        return;
    }
    auto *e = new ktrpDlEntry{};
    // Messages longer than KTRP_MSG_MAX are cut to that length.
    e->length = static_cast<uint16_t>(len < KTRP_MSG_MAX ? len : KTRP_MSG_MAX);
    memcpy(e->payload, data, e->length);
    e->fPort = fPort;
    bool wasEmpty = !s->head;
    if (s->tail)
        s->tail->next = e;
    else
        s->head = e;
    s->tail = e;
    s->count++;
    // Only a message arriving at an empty queue is sent at once. Later ones start from dlNext when
    // the message before them ends.
    if (wasEmpty)
        appKtrpTx(s, e);
}

void ktrpDeinit()
{
    // Timers are cancelled before the sessions they point to are destroyed.
    for (auto &kv : g_ktrp.sessions)
        dlClear(kv.second.get());
    g_ktrp.sessions.clear();
}

void ktrpMoteRemoved(nsMote *mote)
{
    // Uses find rather than sessionGet, so a device without a session does not get one created.
    auto it = mote ? g_ktrp.sessions.find(euiKey(mote->cfg.devEui)) : g_ktrp.sessions.end();
    if (it == g_ktrp.sessions.end())
        return;
    dbgLog(dbg(), dbgLevelInfo, "KTRP : device removed, %d downlink message(s) dropped", it->second->count);
    sessionFree(it->second.get());
}

// Takes effect from the next timer registration; a timer already running keeps its duration.
void ktrpAckTimeoutSet(unsigned ms) { g_ktrp.ackTimeoutMs = ms; }
