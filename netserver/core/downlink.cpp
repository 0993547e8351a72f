/*
 * Builds and sends LoRaWAN downlinks for devices of classes A, B and C and for multicast groups.
 * Application requests arrive as events, are checked and queued on the device's or group's
 * dlQueue; class A frames go from the uplink path, class B frames wait for ping slots computed
 * from GPS time by a timer, and class C frames go at once, then wait for a fallback timer before
 * the next. Each send takes a TX config, assembles the frame (MAC commands in FOpts or on FPort 0,
 * encrypted payload, MIC), fills the gateway radio fields, advances and stores the frame counter
 * and posts MD_NS_GW_DOWNLINK. The GPS time reference is module state set from gateway events.
 */
#include "downlink.h"
#include "mdevents.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "adr.h"
#include "dbg.h"
#include "lwcrypto.h"
#include "lwshared.h"
#include "mac/lwmac.h"
#include "module.h"
#include "motedb.h"
#include "nsrecords.h"
#include "nwksrv.h"
#include "uplink.h"

// Least significant byte first, as the frame's multi-byte fields are laid out.
static void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// ---------------------------------------------------------------------------
// GPS time
// ---------------------------------------------------------------------------

static struct {
    // Until set, lwGpsTimeGet derives GPS seconds from the system clock alone.
    bool set;
    uint32_t utc;
    uint32_t gps;
} timeRef;

void lwGpsTimeRefSet(uint32_t utcSec, uint32_t gpsSec)
{
    timeRef = {true, utcSec, gpsSec};
}

uint32_t lwGpsTimeGet()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (timeRef.set)
        return uint32_t(timeRef.gps + (ts.tv_sec - int64_t(timeRef.utc)));
    return uint32_t(ts.tv_sec - NS_GPS_EPOCH_OFFSET);
}

static uint64_t gpsNowMs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Milliseconds: GPS seconds times 1000 plus the sub-second part of the wall clock.
    return uint64_t(lwGpsTimeGet()) * 1000 + uint64_t(tv.tv_usec / 1000);
}

void nsEventTimeRefRcvCB(mdEvent *ev)
{
    // Events too short to hold a reference are ignored.
    if (!ev->Data || ev->DataLen < sizeof(nsTimeRef))
        return;
    const nsTimeRef *r = static_cast<const nsTimeRef *>(ev->Data);
    dbgLog(nsLwDbg(), dbgLevelDebug, "Enter %s, gw gps: %u utc:%u ", __func__, r->gpsSec, r->utcSec);
    // A zero in either field keeps the previous reference.
    if (r->gpsSec == 0 || r->utcSec == 0)
        return;  // no reference at all
    lwGpsTimeRefSet(r->utcSec, r->gpsSec);
}

// ---------------------------------------------------------------------------
// TX configuration and frames
// ---------------------------------------------------------------------------

int lwCalcTxConfig(nsMote *mote, int slot, lwTxConfig *out)
{
    // Zeroed so pingGpsMs stays 0 for the non-ping slots.
    lwTxConfigReq r{};
    switch (slot) {
    case LW_SLOT_RX1:
    case LW_SLOT_RX2:
    case LW_SLOT_IMMEDIATE:
        break;
    case LW_SLOT_PING: {
        const nsAppDownlinkReq *head = nsDlQueuePeek(&mote->dlQueue);
        // The ping slot time is the one the class B timer gave the queue head; 0 with an empty
        // queue.
        r.pingGpsMs = head ? head->pingSlotMs : 0;
        break;
    }
    default:
        dbgLog(nsLwDbg(), dbgLevelErr, "%s : Unknown Tx Slot", __func__);
        return -1;
    }
    r.slot = uint8_t(slot);
    r.rx1DrOffset = mote->rx1DrOffset;
    r.rx2Dr = mote->rx2Dr;
    r.rx2Freq = mote->rx2Freq;
    r.receiveDelay1 = mote->rxDelay1;
    r.pingFreq = mote->pingSlotFreq;
    r.pingDr = mote->pingSlotDr;
    r.devAddr = mote->devAddr;
    r.uplinkDr = mote->ulDr;
    r.uplinkFreq = mote->ulFreq;
    r.join = mote->ulJoin;
    r.downDwell = mote->dnDwell;
    // Result of the band layer; only an unknown slot gives -1 here.
    return lwBandTxConfig(&r, out);
}

static void txApply(const lwTxConfig *tx, uint32_t ulTmst, nsGwDownlink *dl)
{
    dl->freq = tx->freq;
    dl->txMode = tx->txMode;
    if (tx->txMode == LW_TXMODE_TIMESTAMP)
        dl->tmst = ulTmst + tx->delayUs;
    else if (tx->txMode == LW_TXMODE_GPS)
        dl->gpsTimeMs = tx->gpsTimeMs;
    // Fixed radio settings for every downlink; power comes from lwParams.dlPwr.
    dl->rfChain = 0;
    dl->power = uint8_t(lwParams.dlPwr);
    dl->modulation = tx->modulation;
    dl->datarate = tx->rate;
    dl->ipol = 1;
    if (tx->modulation == LW_MOD_FSK) {
        dl->fdev = 25;
        dl->preamble = 5;
    } else {
        dl->bandwidth = tx->bandwidth;
        dl->coderate = 1;
        dl->preamble = 8;
    }
}

void lwTxConfigApply(const lwTxConfig *tx, const nsMote *mote, nsGwDownlink *dl)
{
    // Device frames are timed from the device's last uplink timestamp.
    txApply(tx, mote->ulTmst, dl);
}

// MHDR | DevAddr | FCtrl | FCnt | FOpts | [FPort | FRMPayload] | MIC
struct lwDownFrame {
    // Holds borrowed pointers: fopts and frm must live until frameBuild returns; fport -1 leaves
    // out FPort and FRMPayload.
    uint8_t mtype;
    uint32_t devAddr;
    uint8_t fctrl;
    uint32_t fcnt;
    const uint8_t *fopts;
    size_t foptsLen;
    int fport;  // -1: none
    const uint8_t *frm;
    size_t frmLen;
};

static int frameBuild(const lwDownFrame &f, const uint8_t *nwkSKey, nsGwDownlink *dl)
{
    uint8_t *b = dl->payload;
    size_t n = 0;
    // Message type in the top three bits: 3 unconfirmed, 5 confirmed data down.
    b[n++] = uint8_t(f.mtype << 5);
    put32(b + n, f.devAddr);
    n += 4;
    // FOptsLen takes only the low four bits, so callers keep foptsLen below 16.
    b[n++] = uint8_t(f.fctrl | (f.foptsLen & 0x0F));
    // Only the low 16 bits of the counter go on air; the full counter enters the MIC.
    b[n++] = uint8_t(f.fcnt);
    b[n++] = uint8_t(f.fcnt >> 8);
    if (f.foptsLen)
        memcpy(b + n, f.fopts, f.foptsLen);
    n += f.foptsLen;
    if (f.fport >= 0) {
        b[n++] = uint8_t(f.fport);
        if (f.frmLen)
            memcpy(b + n, f.frm, f.frmLen);
        n += f.frmLen;
    }
    uint32_t mic = 0;
    // Fails when the 4 MIC bytes would not fit or the MIC cannot be computed; dl->size is then
    // left unset.
    if (n + 4 > sizeof dl->payload ||
        lwComputeMic(nwkSKey, b, n, f.devAddr, LW_DIR_DOWN, f.fcnt, &mic) != 0)
        return -1;
    put32(b + n, mic);
    dl->size = uint16_t(n + 4);
    return 0;
}

int lwDataDownComplete(nsMote *mote, nsGwDownlink *dl, const lwTxConfig *tx)
{
    // Band maximum for the TX data rate and dwell setting, capped to the queue buffers.
    size_t max = lwBandPhyParam(LW_PHY_MAX_PAYLOAD, tx->dr, mote->dnDwell).value;
    if (max > NS_APP_DL_MAX)  // the frame buffers hold no more
        max = NS_APP_DL_MAX;
    uint8_t mac[256];
    size_t macLen = 0;
    if (!lwParams.macCmdDisable)
        lwDequeueMacCmd(mote, max, mac, &macLen);

    lwDownFrame f{};
    f.mtype = 3;
    f.devAddr = mote->devAddr;
    f.fcnt = mote->fCntDown;
    f.fport = -1;
    uint8_t frm[256];
    // Under 16 bytes the MAC commands go in FOpts and one application message may join: with max
    // 51 and 5 command bytes a 40-byte message goes (45 ≤ 51), a 50-byte one is postponed (55 >
    // 51) and stays at the head.
    if (macLen < 16) {
        f.fopts = mac;
        f.foptsLen = macLen;
        while (nsAppDownlinkReq *req = nsDlQueuePeek(&mote->dlQueue)) {
            // Messages that are empty or exceed max even alone are dropped, and the loop tries the
            // next head.
            if (req->length == 0 || req->length > max) {
                dbgLog(nsLwDbg(), dbgLevelInfo,
                       "%s: %08x Device AppDataSize %d > MaxPayloadSize %d (DR%d), drop dl "
                       "message",
                       __func__, mote->devAddr, req->length, int(max), tx->dr);
                nsDlQueueUnlink(&mote->dlQueue, req);
                delete req;
                continue;
            }
            if (macLen + req->length > max) {
                dbgLog(nsLwDbg(), dbgLevelInfo,
                       "%s: %08x Device MacCmdSize %d + AppDataSize %d > MaxPayloadSize %d "
                       "(DR%d), postpone AppData",
                       __func__, mote->devAddr, int(macLen), req->length, int(max), tx->dr);
                break;
            }
            // Encrypted with the current fCntDown, which nsMoteSendDownlink advances only after
            // the frame is built.
            lwPayloadEncrypt(mote->appSKey, req->payload, req->length, mote->devAddr,
                             LW_DIR_DOWN, mote->fCntDown, frm);
            f.fport = req->fPort;
            f.frm = frm;
            f.frmLen = req->length;
            f.mtype = req->confirmed ? 5 : 3;
            nsDlQueueUnlink(&mote->dlQueue, req);
            delete req;
            break;
        }
    } else {
        // Too many for FOpts: the commands travel on FPort 0 instead of data.
        lwPayloadEncrypt(mote->nwkSKey, mac, macLen, mote->devAddr, LW_DIR_DOWN, mote->fCntDown,
                         frm);
        // Application data waits; the commands go encrypted with the network key.
        f.fport = 0;
        f.frm = frm;
        f.frmLen = macLen;
    }
    // No FOpts, no payload and no ACK or ADRACKReq answer owed: no frame, return 0.
    if (f.foptsLen == 0 && f.fport < 0 && !mote->ulConfirmed && !mote->ulAdrAckReq)
        return 0;

    // FCtrl: ADR 0x80 when enabled, ACK 0x20 for a confirmed uplink, FPending 0x10 when messages
    // remain after this one left the queue.
    f.fctrl = uint8_t((lwParams.adrEnable ? 0x80 : 0) | (mote->ulConfirmed ? 0x20 : 0) |
                      (mote->dlQueue.count ? 0x10 : 0));
    if (frameBuild(f, mote->nwkSKey, dl) != 0)
        return 0;
    txApply(tx, mote->ulTmst, dl);
    dbgLog(nsLwDbg(), dbgLevelInfo, "%s: Tx-DataDown DevAddr:0x%08x, Size: %d, FCnt: %d", __func__,
           mote->devAddr, dl->size, int(mote->fCntDown));
    // 1 only when dl holds a complete frame with radio settings.
    return 1;
}

void nsMoteSendDownlink(nsMote *mote, nsGwDownlink *dl)
{
    nsGlobalStats *st = nsStatsGet();
    // Sent through the gateway recorded as best for this device.
    memcpy(dl->gwEui, mote->bestGwEui, NS_EUI_LEN);
    st->downlinks++;
    // The next counter is stored before the frame leaves: after a crash no
    // counter (and so no keystream) may be used twice.
    mote->fCntDown++;
    if (mote->cfg.fcntWidth == NS_FCNT_16)
        mote->fCntDown &= 0xFFFF;
    dbUpdateMoteEntryGrouped(mote);
    mdPost(MD_NS_GW_DOWNLINK, dl);
    dbgLog(nsLwDbg(), dbgLevelInfo, "%08x send downlink via gw " NS_EUI_FMT, mote->devAddr,
           NS_EUI_ARGS(dl->gwEui));
    mote->statDownlink++;
    nsStatCounterAdd(&mote->ringDownlink, 1);
    nsStatCounterAdd(&st->ringDownlink, 1);
}

// ---------------------------------------------------------------------------
// Class A
// ---------------------------------------------------------------------------

int lwCalcClassATxConfig(nsMote *mote, lwTxConfig *out)
{
    // RX1 first, then RX2; -1 only when both fail.
    if (lwCalcTxConfig(mote, LW_SLOT_RX1, out) == 0)
        return 0;
    dbgLog(nsLwDbg(), dbgLevelInfo, "%s : RX1 is unavailable, try RX2...", __func__);
    if (lwCalcTxConfig(mote, LW_SLOT_RX2, out) == 0)
        return 0;
    dbgLog(nsLwDbg(), dbgLevelErr, "%s : GetTxConfig ERROR", __func__);
    return -1;
}

void nsMoteSheduleClassATx(nsMote *mote)
{
    lwTxConfig tx;
    if (lwCalcClassATxConfig(mote, &tx) != 0)
        return;
    nsGwDownlink dl{};
    if (lwDataDownComplete(mote, &dl, &tx)) {
        nsMoteSendDownlink(mote, &dl);
        // The uplink is answered: later class B/C frames carry no ACK for it.
        mote->ulConfirmed = 0;
        mote->ulAdrAckReq = 0;
    }
}

void nsClassAProcessDataDown(nsMote *mote)
{
    // MAC command producers queue first so their commands can ride in this downlink.
    if (!lwParams.macCmdDisable) {
        lwTxParamSetup(mote);
        lwRxParamSetup(mote);
        lwRxTimingSetup(mote);
        lwBandChannelSync(mote, lwEnqueueMacCmd);
    }
    // ADR runs when the uplink carried the ADR bit or a LinkADRReq is pending; otherwise the
    // downlink rate follows the uplink rate.
    if (!lwParams.macCmdDisable && lwParams.adrEnable &&
        (mote->ulAdr || mote->linkAdrReqRequired)) {
        dbgLog(nsLwDbg(), dbgLevelDebug,
               "%s: ADR bit is set, record snr history then process ADR Req", __func__);
        lwAdrRecordSnr(mote, mote->ulSnr);
        lwADR(mote, mote->ulDr, mote->ulDatarate);
    } else {
        mote->dr = mote->ulDr;
    }
    if (!lwParams.macCmdDisable)
        lwDevStatusReq(mote);
    nsMoteSheduleClassATx(mote);
    // The record is saved whether or not a frame was sent.
    dbUpdateMoteEntryGrouped(mote);
}

// ---------------------------------------------------------------------------
// Class B
// ---------------------------------------------------------------------------

int lwPingNb(uint8_t periodicity)
{
    // Only the low three bits count: periodicity 0 gives 128 slots per beacon period, 7 gives one.
    return 128 >> (periodicity & 7);
}

uint64_t lwNextPingSlot(uint32_t devAddr, int pingNb, uint64_t nowMs, uint64_t notBeforeMs)
{
    // Searches from the later of now and the last slot given out, so queued messages take distinct
    // slots.
    uint64_t from = nowMs > notBeforeMs ? nowMs : notBeforeMs;
    uint16_t period = uint16_t(4096 / pingNb);
    // Beacon period start: GPS seconds rounded down to a multiple of 128.
    uint32_t beacon = uint32_t(from / 1000) & ~127u;
    // The slot is in this beacon period or the next one.
    for (int b = 0; b < 3; b++, beacon += 128) {
        uint16_t offset = lwPingOffsetRand(beacon, devAddr, period);
        for (int k = 0; k < pingNb; k++) {
            // Example pingNb 32, period 128, offset 5: slots at beacon*1000 + 2270 ms, then every
            // 3840 ms; the first strictly after from wins, 0 if none in three periods.
            uint64_t slot = uint64_t(beacon) * 1000 + 2120 + uint64_t(offset + k * period) * 30;
            if (slot > from)
                return slot;
        }
    }
    return 0;
}

void lwUpdatePingInfo(nsMote *mote)
{
    int pingNb = lwPingNb(mote->pingSlotPeriod);
    // Stores period and offset for the current beacon period only.
    mote->pingPeriod = uint16_t(4096 / pingNb);
    uint32_t beacon = lwGpsTimeGet() & ~127u;
    mote->pingOffset = lwPingOffsetRand(beacon, mote->devAddr, mote->pingPeriod);
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: beacon: %u, ping Nb: %d, ping period: %d, ping offset: %d\n",
           __func__, beacon, pingNb, mote->pingPeriod, mote->pingOffset);
}

uint64_t lwCalcNextPingSlot(nsMote *mote)
{
    // Start of the next GPS second, so a slot inside the current second is never chosen.
    uint64_t now = (uint64_t(lwGpsTimeGet()) + 1) * 1000;
    uint64_t slot = lwNextPingSlot(mote->devAddr, lwPingNb(mote->pingSlotPeriod), now,
                                   mote->lastPingSlotMs);
    // Remembered so the next call returns a later slot.
    mote->lastPingSlotMs = slot;
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: next ping slot: %llu current_bcn: %llu occurring %llu",
           __func__, (unsigned long long)slot, (unsigned long long)((now / 1000) & ~127ull),
           (unsigned long long)(slot > now ? slot - now : 0));
    return slot;
}

void nsMoteSheduleClassBTx(nsMote *mote)
{
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s : schedule tx", __func__);
    lwTxConfig tx;
    if (lwCalcTxConfig(mote, LW_SLOT_PING, &tx) != 0) {
        dbgLog(nsLwDbg(), dbgLevelErr, "%s : GetTxConfig ERROR", __func__);
        return;
    }
    nsGwDownlink dl{};
    if (lwDataDownComplete(mote, &dl, &tx)) {
        nsMoteSendDownlink(mote, &dl);
        dbUpdateMoteEntryGrouped(mote);
    }
}

// Shared by devices and groups: gives the queue head a slot, waits for it,
// then sends. `send` returns whether the head left the queue.
template <typename Rec>
static void classBTimerRun(Rec *rec, nsDlQueue *q, evloopTimeout *timer,
                           uint64_t (*nextSlot)(Rec *), bool (*send)(Rec *), const char *margin)
{
    // An empty queue stops the timer.
    nsAppDownlinkReq *head = nsDlQueuePeek(q);
    if (!head) {
        evloopTimeoutCancel(timer);
        return;
    }
    uint64_t now = gpsNowMs();
    // A new head has pingSlotMs 0 and so always gets a slot here; so does a head whose slot is too
    // close.
    if (head->pingSlotMs < now + NS_PING_SLOT_MARGIN_MS) {
        dbgLog(nsLwDbg(), dbgLevelDebug, "%s %lld, recalc next ping slot!", margin,
               (long long)(head->pingSlotMs - now));
        head->pingSlotMs = nextSlot(rec);
    }
    uint64_t remaining = head->pingSlotMs > now ? head->pingSlotMs - now : 0;
    if (remaining > NS_PING_SLOT_FAR_MS) {
        dbgLog(nsLwDbg(), dbgLevelDebug, "%s: reset timer ,queue size %d time remaining %llu",
               "nsClassBTxScheTimerHandler", int(q->count), (unsigned long long)remaining);
        // Wakes two seconds before the slot: 60500 ms remaining gives a 58 s timer.
        evloopTimeoutRegister(timer, unsigned(remaining / 1000 - 2), 0);
        return;
    }
    // Next head at once; a head that could not go waits a second instead of
    // spinning in this loop pass.
    evloopTimeoutRegister(timer, send(rec) ? 0 : 1, 0);
}

static bool moteClassBSend(nsMote *mote)
{
    // nsMoteSheduleClassBTx reports nothing, so a changed head or count shows the head left.
    const nsAppDownlinkReq *head = nsDlQueuePeek(&mote->dlQueue);
    uint32_t count = mote->dlQueue.count;
    nsMoteSheduleClassBTx(mote);
    return nsDlQueuePeek(&mote->dlQueue) != head || mote->dlQueue.count != count;
}

void nsClassBTxScheTimerHandler(void *arg)
{
    nsMote *mote = static_cast<nsMote *>(arg);
    // nsMoteDownlinkTimers sets up the timers when they are not yet initialised.
    classBTimerRun<nsMote>(mote, &mote->dlQueue, &nsMoteDownlinkTimers(mote)->classBTimer, lwCalcNextPingSlot,
                           moteClassBSend,
                           "Occuring ping slot less than GPS epoch min margin:");
}

// ---------------------------------------------------------------------------
// Class C
// ---------------------------------------------------------------------------

void nsMoteReSheduleClassCTx(nsMote *mote)
{
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s : %08x Class C downlink Reschedule", __func__,
           mote->devAddr);
    // Blocks further class C sends until the fallback timer fires after NS_CLASSC_FALLBACK_S
    // seconds.
    mote->classCWaiting = 1;
    evloopTimeoutRegister(&nsMoteDownlinkTimers(mote)->classCFallbackTimer, NS_CLASSC_FALLBACK_S, 0);
}

void nsMoteSheduleClassCTx(nsMote *mote)
{
    if (mote->classCWaiting) {
        dbgLog(nsLwDbg(), dbgLevelDebug,
               "%s : %08x prev downlink have been scheduled. Waiting for reschedule", __func__,
               mote->devAddr);
        return;
    }
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s : %08x Schedule Class C downlink", __func__,
           mote->devAddr);
    lwTxConfig tx;
    if (lwCalcTxConfig(mote, LW_SLOT_IMMEDIATE, &tx) != 0) {
        dbgLog(nsLwDbg(), dbgLevelErr, "%s : %08x GetTxConfig ERROR", __func__, mote->devAddr);
        return;
    }
    nsGwDownlink dl{};
    if (!lwDataDownComplete(mote, &dl, &tx)) {
        dbgLog(nsLwDbg(), dbgLevelErr, "%s : %08x downlink build error", __func__, mote->devAddr);
        return;
    }
    nsMoteSendDownlink(mote, &dl);
    dbUpdateMoteEntryGrouped(mote);
    nsMoteReSheduleClassCTx(mote);
}

static void classCFallback(void *arg)
{
    nsMote *mote = static_cast<nsMote *>(arg);
    // Cleared first so nsMoteSheduleClassCTx can send; an empty queue or a class other than C ends
    // the chain.
    mote->classCWaiting = 0;
    dbgLog(nsLwDbg(), dbgLevelDebug, "%08x Schedule Class Tx Timer callback", mote->devAddr);
    if (!nsDlQueuePeek(&mote->dlQueue)) {
        dbgLog(nsLwDbg(), dbgLevelDebug, "%08x next app downlink is NULL, stop schedule Class C Tx",
               mote->devAddr);
        return;
    }
    if (mote->cfg.moteClass == NS_CLASS_C)
        nsMoteSheduleClassCTx(mote);
}

nsMoteRare *nsMoteDownlinkTimers(nsMote *mote)
{
    nsMoteRare *r = nsMoteRareGet(mote);
    // The class B callback marks initialised timers; otherwise both are set up now.
    if (r->classBTimer.callback != nsClassBTxScheTimerHandler)
        nsMoteDownlinkTimersInit(mote);
    return r;
}

void nsMoteDownlinkTimersInit(nsMote *mote)
{
    nsMoteRare *r = mote->rare;
    if (!r)
        return;  // made with these callbacks at first use (nsMoteDownlinkTimers)
    evloopTimeoutInit(&r->classBTimer, "classB tx resche timer", nsClassBTxScheTimerHandler,
                      mote);
    evloopTimeoutInit(&r->classCFallbackTimer, "shedule tx fallback timer", classCFallback,
                      mote);
}

// ---------------------------------------------------------------------------
// Multicast
// ---------------------------------------------------------------------------

uint64_t lwCalcMcastNextPingSlot(nsMcastGroup *g)
{
    int pingNb = 128;
    uint8_t p = g->periodicity;
    // Here periodicity is a power of two from 2 to 128 dividing 128: 16 gives 8 slots, period 512;
    // any other value gives 128.
    if (p >= 2 && p <= 128 && (p & (p - 1)) == 0)
        pingNb = 128 / p;
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: mcast dev_addr: %08X ping nb: %d ping period: %d",
           __func__, g->devAddr, pingNb, 4096 / pingNb);
    // As a device's: each message takes the next slot the one before left free.
    g->lastPingSlotMs = lwNextPingSlot(g->devAddr, pingNb, (uint64_t(lwGpsTimeGet()) + 1) * 1000, g->lastPingSlotMs);
    return g->lastPingSlotMs;
}

int lwCalcMcastTxConfig(nsMcastGroup *g, lwTxConfig *out)
{
    *out = {};
    // Class 1 sends in GPS mode at the head's ping slot, class 2 immediately.
    if (g->mcClass == 1) {
        const nsAppDownlinkReq *head = nsDlQueuePeek(&g->dlQueue);
        out->txMode = LW_TXMODE_GPS;
        out->gpsTimeMs = head ? head->pingSlotMs : 0;
    } else if (g->mcClass == 2) {
        out->txMode = LW_TXMODE_IMMEDIATE;
    } else {
        dbgLog(nsLwDbg(), dbgLevelErr, "%s : Unsupported Multicast Group Class", __func__);
        return -1;
    }
    // Row for the group's data rate, without dwell; frequency and rate are fixed per group.
    lwDrTableEntry row = lwBandPhyParam(LW_PHY_DR_ROW, g->dr, 0).row;
    out->dr = g->dr;
    out->freq = g->freq;
    out->modulation = row.modulation;
    out->bandwidth = row.bandwidth;
    out->rate = row.rate;
    return 0;
}

int lwMcastDataDownComplete(nsMcastGroup *g, nsGwDownlink *dl, const lwTxConfig *tx)
{
    nsAppDownlinkReq *req = nsDlQueuePeek(&g->dlQueue);
    if (!req)
        return 0;
    // Unlinked before the checks, so an invalid head is dropped and the queue shrinks either way.
    nsDlQueueUnlink(&g->dlQueue, req);
    if (req->length == 0 || req->length > NS_APP_DL_MAX) {
        delete req;
        return 0;
    }
    uint8_t frm[NS_APP_DL_MAX];
    lwPayloadEncrypt(g->appSKey, req->payload, req->length, g->devAddr, LW_DIR_DOWN, g->fCntDown,
                     frm);
    lwDownFrame f{};
    f.mtype = 3;
    f.devAddr = g->devAddr;
    // Group frames carry no MAC commands, ACK or FPending, only the ADR bit.
    f.fctrl = lwParams.adrEnable ? 0x80 : 0;
    f.fcnt = g->fCntDown;
    f.fport = req->fPort;
    f.frm = frm;
    f.frmLen = req->length;
    delete req;
    if (frameBuild(f, g->nwkSKey, dl) != 0)
        return 0;
    // Base 0: group modes are GPS or immediate and do not use it.
    txApply(tx, 0, dl);
    dbgLog(nsLwDbg(), dbgLevelInfo, "%s: Tx-DataDown DevAddr:0x%08x, Size: %d, FCnt: %d", __func__,
           g->devAddr, dl->size, int(g->fCntDown));
    return 1;
}

void nsMcastSendDownlink(nsMcastGroup *g, nsGwDownlink *dl)
{
    nsStatsGet()->downlinks++;
    // Every frame takes a new counter: a reused one would reuse the keystream.
    g->fCntDown++;
    // Stored before the frame is posted.
    dbUpdateMcastEntry(g);
    mdPost(MD_NS_GW_DOWNLINK, dl);
}

static bool mcastSendHead(nsMcastGroup *g)
{
    lwTxConfig tx;
    if (lwCalcMcastTxConfig(g, &tx) != 0)
        return false;
    nsGwDownlink dl{};
    if (lwMcastDataDownComplete(g, &dl, &tx))
        nsMcastSendDownlink(g, &dl);
    return true;  // the head left the queue either way
}

void nsClassBMcastTxScheTimerHandler(void *arg)
{
    nsMcastGroup *g = static_cast<nsMcastGroup *>(arg);
    classBTimerRun<nsMcastGroup>(g, &g->dlQueue, &g->classBTimer, lwCalcMcastNextPingSlot,
                                 mcastSendHead,
                                 "Occuring ping slot less than GPS epoch margin :");
}

void nsParseAppMcastDownlink(const nsAppDownlinkReq *req)
{
    nsMcastGroup *g = nsMcastGroupGetById(req->mcastId);
    if (!g) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: could not find multicast group id %d", __func__,
               req->mcastId);
        return;
    }
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: found multicast[%d] devaddr 0x%08x class %d", __func__,
           int(g->id), g->devAddr, int(g->mcClass));
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: parsing multicast[%d] fPort %d", __func__, int(g->id),
           req->fPort);
    // Checked before queueing, so the queue holds only sendable classes.
    if (g->mcClass != 1 && g->mcClass != 2) {
        dbgLog(nsLwDbg(), dbgLevelErr, "%s : Unsupported Multicast Group Class", __func__);
        return;
    }
    if (nsDlQueuePush(&g->dlQueue, req, NS_MCAST_DLQ_MAX) != 0) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "Mcast downlink Queue is FULL, drop dl message");
        return;
    }
    // Immediate groups send at once; timed groups start the timer only when it is not already
    // running.
    if (g->mcClass == 2) {
        mcastSendHead(g);
    } else if (!nsTimerRunning(&g->classBTimer)) {
        evloopTimeoutInit(&g->classBTimer, "classB mcast tx resche timer",
                          nsClassBMcastTxScheTimerHandler, g);
        evloopTimeoutRegister(&g->classBTimer, 0, 0);
    }
}

// ---------------------------------------------------------------------------
// Application downlink requests
// ---------------------------------------------------------------------------

struct moteFind {
    const nsMote *want;
    bool found;
};

static void moteFindCb(nsMote *m, void *arg)
{
    moteFind *f = static_cast<moteFind *>(arg);
    // Visits every device without stopping early; only pointer identity counts.
    f->found = f->found || m == f->want;
}

// The request's device reference may be stale when the device was removed
// after the request was posted.
static bool moteExists(const nsMote *mote)
{
    moteFind f{mote, false};
    if (mote)
        nsMoteForEach(moteFindCb, &f);
    return f.found;
}

void nsEventAppDownlinkRcvCB(mdEvent *ev)
{
    if (!ev->Data || ev->DataLen < sizeof(nsAppDownlinkReq))
        return;
    nsAppDownlinkReq req;
    memcpy(&req, ev->Data, sizeof req);
    // The sender's list links and slot time have no meaning here and are reset.
    req.next = req.prev = nullptr;
    req.pingSlotMs = 0;
    // Ports 1 to 223 are accepted; port 0 and longer requests are refused.
    if (req.length > NS_APP_DL_REQ_MAX || req.fPort == 0 || req.fPort > 223) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: invalid app downlink request fPort %d size %d",
               __func__, req.fPort, req.length);
        return;
    }
    if (req.mcastId) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: multicast downlink request, mcast group id: %d ",
               __func__, req.mcastId);
        nsParseAppMcastDownlink(&req);
        return;
    }
    nsMote *mote = req.mote;
    if (!moteExists(mote)) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: unknow mote, ignore app downlink request ", __func__);
        return;
    }
    dbgLog(nsLwDbg(), dbgLevelInfo,
           "%s: devEui: " NS_EUI_FMT " fPort: %d - confirm : %s data_size : %d", __func__,
           NS_EUI_ARGS(mote->cfg.devEui), req.fPort, req.confirmed ? "true" : "false", req.length);
    if (mote->dlQueue.count >= NS_MOTE_DLQ_MAX) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%08x Device downlink Queue is FULL, drop dl message",
               mote->devAddr);
        return;
    }
    // Only devices with cfg.ktrp set accept data beyond NS_APP_DL_MAX.
    if (req.length > NS_APP_DL_MAX && !mote->cfg.ktrp) {
        dbgLog(nsLwDbg(), dbgLevelInfo,
               "%08x Device AppDataSize %d > MaxPayloadSize %d, drop dl message", mote->devAddr,
               req.length, NS_APP_DL_MAX);
        return;
    }
    if (nsDlQueuePush(&mote->dlQueue, &req, NS_MOTE_DLQ_MAX) != 0)
        return;
    dbgLog(nsLwDbg(), dbgLevelDebug, "%08x Device downlink enqueue - size %d", mote->devAddr,
           req.length);

    // Class A devices and devices still gathering send only from the uplink path.
    bool gathering = mote->gathered || nsTimerRunning(&mote->gatherTimer);
    if (mote->cfg.moteClass == NS_CLASS_A || gathering)
        return;
    if (mote->cfg.moteClass == NS_CLASS_B) {
        // Class B sends only when active, starting the slot timer in one second.
        if (mote->classBActive)
            evloopTimeoutRegister(&nsMoteDownlinkTimers(mote)->classBTimer, 1, 0);
    } else if (mote->cfg.moteClass == NS_CLASS_C) {
        nsMoteSheduleClassCTx(mote);
    }
}

// ---------------------------------------------------------------------------
// TX_ACK errors
// ---------------------------------------------------------------------------

void nsEventTxAckErrRcvCB(mdEvent *ev)
{
    if (!ev->Data || ev->DataLen < sizeof(nsTxAckErr))
        return;
    const nsTxAckErr *e = static_cast<const nsTxAckErr *>(ev->Data);
    nsMote *mote = nsMoteGetByDevAddr(e->devAddr);
    if (!mote) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: Mote:%08x not found", __func__, e->devAddr);
        return;
    }
    dbgLog(nsLwDbg(), dbgLevelInfo, "Enter %s, txack err: %d mote devaddr:%08x ", __func__, e->code,
           e->devAddr);
    // Codes 0 to 6 are counted; higher codes are only logged.
    if (e->code < 7)
        nsStatsGet()->txAckErr[e->code]++;
    else
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s, unhandle tx ack err:%d ", __func__, e->code);
}
