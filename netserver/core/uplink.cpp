/*
 * Takes gateway uplinks, checks them and gathers the copies of one frame that several gateways
 * deliver. The first copy starts a fixed window; at its end the copy with the best signal quality
 * is processed once. Join requests reset the session and send an accept. Data frames update
 * counters, statistics and MAC state, then go to the application, followed by a second window for
 * the class A answer. All of this state lives on the nsMote (the gathered list, best, bestQuality,
 * gatheringJoin and both timers), so nsMoteLorawanInit must run before any uplink for that device.
 */
#include "uplink.h"
#include "mdevents.h"

#include <cstring>
#include <ctime>

#include "adr.h"
#include "dbg.h"
#include "downlink.h"
#include "lwcrypto.h"
#include "mac/lwmac.h"
#include "module.h"
#include "motedb.h"
#include "nsrecords.h"
#include "nwksrv.h"
#include "region/region.h"

// Little-endian read; casting p[3] keeps the shift by 24 out of signed int. Bytes 01 02 03 04 give
// 0x04030201.
static uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// ---------------------------------------------------------------------------
// Frame accessors and counters
// ---------------------------------------------------------------------------

bool lwDataFrameView(const uint8_t *phy, size_t len, lwFrameView *v)
{
    // MHDR, DevAddr, FCtrl, FCnt and MIC take 1+4+1+2+4 = 12 bytes, the smallest data frame, with
    // no options and no port.
    if (len < 12)
        return false;
    *v = {};
    v->mhdr = phy[0];
    v->devAddr = le32(phy + 1);
    v->fctrl = phy[5];
    v->fcnt = uint16_t(phy[6] | phy[7] << 8);
    v->foptsLen = v->fctrl & 0x0F;
    // The options (0 to 15 bytes, from the low nibble of FCtrl) must still leave room for the
    // 4-byte MIC.
    if (len < 12u + v->foptsLen)
        return false;
    v->fopts = phy + 8;
    v->fport = NS_NO_FPORT;
    size_t at = 8u + v->foptsLen;
    // Any byte between the options and the MIC is FPort, and the rest is payload. With len 20 and
    // foptsLen 2, at is 10, fport is phy[10] and payloadLen is 20-4-10-1 = 5. len - 4 cannot wrap
    // because len is at least 12.
    if (at < len - 4) {
        v->hasFPort = true;
        v->fport = phy[at];
        v->payload = phy + at + 1;
        v->payloadLen = len - 4 - at - 1;
    }
    return true;
}

int nsSignalQuality(const nsRxPacket *pkt)
{
    // Each dB of SNR counts as much as 12 dB of RSSI. SNR 7.5 and RSSI -90 give 90 - 90 = 0,
    // truncated toward zero.
    return int(pkt->snr * 12.0f + pkt->rssi);
}

lwFcntResult lwFcntDerive(uint32_t last, uint16_t f, bool width32)
{
    // The upper half of the last full counter is joined to the received 16 bits. An equal value
    // passes with a gap of 0, so a repeated frame is not refused here.
    uint32_t cand = (last & 0xFFFF0000u) | f;
    if (cand >= last)
        return {cand - last <= NS_FCNT_MAX_GAP, cand};
    // Below last means the low half wrapped. With last 0x0001FFF0 and f 0x0005, cand is 0x00010005
    // and the gap is 0x15. A 32-bit device then gets 0x00020005; a 16-bit one keeps 0x00010005.
    // When ok is false the candidate is still returned.
    uint32_t gap = cand + 0x10000u - last;
    bool ok = gap <= NS_FCNT_MAX_GAP;
    // Across the 16-bit rollover the upper half advances (a gap of exactly
    // 0x4000 too), so a 32-bit FCntUp never goes backwards.
    if (ok && width32)
        cand += 0x10000u;
    return {ok, cand};
}

uint32_t lwLostFrames(uint32_t c, uint32_t d, bool width32)
{
    // c is the new counter and d the stored one. For 16-bit devices only the low half counts: c
    // 0x0002 and d 0xFFFE give 4, so 3 frames were lost.
    uint32_t diff = width32 ? c - d : (c - d) & 0xFFFFu;
    uint32_t half = width32 ? 0x80000000u : 0x8000u;
    // Only a counter that moved forward by more than one lost frames.
    if (diff > 1 && diff < half)
        return diff - 1;
    return 0;
}

int lwFcntCheck(nsMote *mote, nsRxPacket *pkt)
{
    // Bytes 6 and 7 hold the frame's 16-bit FCnt. The caller has already checked that the frame is
    // that long.
    uint16_t f = uint16_t(pkt->payload[6] | pkt->payload[7] << 8);
    lwFcntResult r = lwFcntDerive(mote->fCntUp, f, mote->cfg.fcntWidth == NS_FCNT_32);
    // The derived counter is written into the packet even when the check fails; mote->fCntUp
    // itself only moves in nsProcessRxFrame.
    pkt->fcnt = r.fcnt;
    dbgLog(nsLwDbg(), dbgLevelDebug, "mote " NS_EUI_FMT " %08x frame-count uplink - %d",
           NS_EUI_ARGS(mote->cfg.devEui), mote->devAddr, int(r.fcnt));
    return r.ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Gathering
// ---------------------------------------------------------------------------

static void gatherAdd(nsMote *mote, const nsRxPacket *pkt)
{
    // Copies are prepended, so the list runs newest first. Only a strictly better quality replaces
    // best, so on a tie the earlier copy and its gateway stay.
    nsRxCopy *c = nsRxCopyNew(pkt);
    c->next = mote->gathered;
    mote->gathered = c;
    int q = nsSignalQuality(pkt);
    if (!mote->best || q > mote->bestQuality) {
        mote->best = c;
        mote->bestQuality = q;
        memcpy(mote->bestGwEui, pkt->gwEui, NS_EUI_LEN);
    }
}

static void gatherArm(nsMote *mote, bool join)
{
    // A running timer is left alone, so the window is counted from the first copy and later copies
    // do not stretch it. The timer is set up again on each arm because data and join rounds share
    // it with different handlers.
    if (nsTimerRunning(&mote->gatherTimer))
        return;
    if (join)
        evloopTimeoutInit(&mote->gatherTimer, "nsGatherJoinFrameTimer",
                          nsDeduplicateJoinFrameTimerHandler, mote);
    else
        evloopTimeoutInit(&mote->gatherTimer, "nsGatherFrameTimer",
                          nsDeduplicateFrameTimerHandler, mote);
    evloopTimeoutRegister(&mote->gatherTimer, 0, NS_GATHER_MS * 1000);
}

static void gatherStop(nsMote *mote)
{
    // The timer is cancelled before the copies are freed, so its handler can never run on a freed
    // list.
    evloopTimeoutCancel(&mote->gatherTimer);
    nsMoteGatherFree(mote);
}

// ---------------------------------------------------------------------------
// Joins
// ---------------------------------------------------------------------------

const uint8_t *nsMoteJoinKey(const nsMote *mote)
{
    // The application's key is used unless the device has no application or the application's
    // authMode is 1; in those cases the device's own appKey is used.
    if (mote->app && mote->app->authMode != 1)
        return mote->app->key;
    return mote->cfg.appKey;
}

static bool joinMicOk(const uint8_t *key, const nsRxPacket *pkt)
{
    uint32_t mic = 0;
    // The MIC covers MHDR, JoinEUI, DevEUI and DevNonce (19 bytes) and is compared with the last 4
    // bytes read little-endian.
    lwJoinComputeMic(key, pkt->payload, 19, &mic);
    return mic == le32(pkt->payload + 19);
}

static uint16_t joinDevNonce(const nsRxPacket *pkt)
{
    return uint16_t(pkt->payload[17] | pkt->payload[18] << 8);
}

int lwCheckDevnonce(nsMote *mote, uint16_t devNonce)
{
    // A DevNonce the device used before is refused however long ago: a
    // recorded join request must never take over the session again.
    time_t now = time(nullptr);
    nsMoteRare *r = nsMoteRareGet(mote);
    // Each device keeps NS_DEVNONCE_HISTORY entries in its rare part. A match returns -1 and
    // records nothing, so a refused nonce stays refused.
    for (int i = 0; i < r->devNonceCount; i++) {
        const nsDevNonce &h = r->devNonces[i];
        if (h.devNonce == devNonce) {
            dbgLog(nsLwDbg(), dbgLevelInfo, "%s: devNonce %04x seen %lu seconds ago", __func__,
                   devNonce, (unsigned long)(now - h.seen));
            return -1;
        }
    }
    if (r->devNonceCount < NS_DEVNONCE_HISTORY) {
        r->devNonces[r->devNonceCount++] = {devNonce, now};
    } else {
        // Full: the oldest entry goes, in the order they were recorded.
        int oldest = r->devNonceNext % NS_DEVNONCE_HISTORY;
        r->devNonces[oldest] = {devNonce, now};
        r->devNonceNext = uint8_t((oldest + 1) % NS_DEVNONCE_HISTORY);
    }
    return 0;
}

int __nsParseJoinReq(nsMote *mote, const nsRxPacket *pkt)
{
    if (mote->cfg.joinMode == NS_JOIN_ABP) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: ABP device doesn't support join operation", __func__);
        return -1;
    }
    // The MIC is checked before any gathering state is touched, so a request that fails it cannot
    // discard a data round in progress.
    if (!joinMicOk(nsMoteJoinKey(mote), pkt)) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: join_req mic check failed", __func__);
        nsStatsGet()->joinFailures++;
        return -1;
    }
    // A join resets the session, so a pending data round and its answer window are dropped
    // entirely.
    if (mote->gathered && !mote->gatheringJoin) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s : Join start now - Discard unprocessed uplink pkt",
               __func__);
        evloopTimeoutCancel(&mote->appDlGatherTimer);
        gatherStop(mote);
    }
    // While a join is gathering, a request with a different DevNonce is a new request inside the
    // window. It is ignored, not added, and still returns 0.
    if (mote->gathered) {
        uint16_t nonce = joinDevNonce(&mote->best->pkt);
        if (nonce != joinDevNonce(pkt)) {
            dbgLog(nsLwDbg(), dbgLevelInfo, "%s: mote %08x uplink too close to last time", __func__,
                   mote->devAddr);
            return 0;
        }
        dbgLog(nsLwDbg(), dbgLevelDebug, "%s: Deduplicate DevNonce: %d rx_sq: %d best_sq: %d",
               __func__, nonce, nsSignalQuality(pkt), mote->bestQuality);
    }
    gatherAdd(mote, pkt);
    // This flag makes dataPath drop data frames until the round ends.
    mote->gatheringJoin = 1;
    gatherArm(mote, true);
    return 0;
}

// The best copy's radio data becomes the device's last-uplink metadata.
static void takeUplinkMetadata(nsMote *mote, const nsRxPacket *pkt)
{
    int dr = lwBandDataRateByPhy(pkt->modulation, pkt->bandwidth, pkt->datarate);
    // A negative result (the phy settings match no rate) is stored as data rate 0.
    mote->ulDr = uint8_t(dr < 0 ? 0 : dr);
    mote->ulModulation = pkt->modulation;
    mote->ulBandwidth = pkt->bandwidth;
    mote->ulDatarate = pkt->datarate;
    mote->ulFreq = pkt->freq;
    mote->ulTmst = pkt->tmst;
    mote->ulRfChain = pkt->rfChain;
    mote->ulRssi = pkt->rssi;
    mote->ulSnr = pkt->snr;
}

static void joinAccept(nsMote *mote, const nsRxPacket *best, uint16_t devNonce)
{
    // The accept goes out in the band plan's default windows (the device
    // still has them); the configured RX settings travel in it and apply to
    // the session from then on.
    nsGwDownlink dl{};
    lwTxConfig tx;
    // If no class A transmit config can be found, nothing is sent and the session's RX settings
    // stay as they were.
    if (lwCalcClassATxConfig(mote, &tx) != 0)
        return;
    mote->rx1DrOffset = lwParams.rx1DrOffset;
    mote->rx2Dr = lwParams.rx2Dr;
    mote->rxDelay1 = lwParams.receiveDelay1;
    int len = lwJoinAcceptBuild(mote, devNonce, dl.payload);
    if (len <= 0)
        return;
    dl.size = uint16_t(len);
    lwTxConfigApply(&tx, mote, &dl);
    // The accept goes through the gateway that delivered the best copy.
    memcpy(dl.gwEui, best->gwEui, NS_EUI_LEN);
    mote->lastSeen = time(nullptr);
    // The device entry is stored before the downlink is posted.
    dbUpdateMoteEntryGrouped(mote);
    mdPost(MD_NS_GW_DOWNLINK, &dl);
}

void nsDeduplicateJoinFrameTimerHandler(void *arg)
{
    nsMote *mote = static_cast<nsMote *>(arg);
    const nsRxCopy *bestCopy = mote->best;
    // The round may have been freed already; then only the cleanup is needed.
    if (!bestCopy) {
        nsMoteGatherFree(mote);
        return;
    }
    const nsRxPacket *best = &bestCopy->pkt;
    uint16_t devNonce = joinDevNonce(best);
    // The DevNonce is checked once per round, on the best copy, so gateway duplicates of one
    // request are not taken for a replay.
    if (lwCheckDevnonce(mote, devNonce) != 0) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: devNonce check failed ", __func__);
        nsStatsGet()->joinFailures++;
        nsMoteGatherFree(mote);
        return;
    }
    dbgLog(nsLwDbg(), dbgLevelInfo, "%s: Permitted to join, Join-DevNonce:%04x ", __func__,
           devNonce);
    // An online device goes offline before its session is reset; nsMoteOnline below adds it back.
    if (mote->online)
        nsMoteOffline(mote);
    takeUplinkMetadata(mote, best);
    mote->ulFPort = NS_NO_FPORT;
    mote->ulJoin = 1;
    mote->ulAdr = mote->ulAdrAckReq = mote->ulConfirmed = mote->ulClassB = 0;
    mote->classBActive = 0;
    lwBandResetChannels(mote);
    lwAdrInit(mote);
    // upSinceJoin 0 keeps the first uplink after the join from being taken as a retransmission of
    // counter 0.
    mote->fCntDown = 1;
    mote->fCntUp = 0;
    mote->upSinceJoin = 0;
    nsStatsGet()->joinsAccepted++;

    // If the device cannot go online, no accept is sent and the round is freed; joinsAccepted has
    // already been counted.
    if (nsMoteOnline(mote) != 0) {
        dbgLog(nsLwDbg(), dbgLevelErr,
               "%s : " NS_EUI_FMT " Join failed - Add to online hashtable err", __func__,
               NS_EUI_ARGS(mote->cfg.devEui));
        nsMoteGatherFree(mote);
        return;
    }
    dbgLog(nsLwDbg(), dbgLevelInfo, "Mote " NS_EUI_FMT " Joined addr %08x",
           NS_EUI_ARGS(mote->cfg.devEui), mote->devAddr);
    joinAccept(mote, best, devNonce);
    // The application hears of the join with join set to 1; no FPort or payload is taken from the
    // frame.
    nsForwardAppPayload(mote, best, mote->ulDr, 1);
    nsMoteGatherFree(mote);
}

static void joinPath(const nsRxPacket *pkt)
{
    // JoinEUI is bytes 1–8 and DevEUI bytes 9–16 of the request.
    const uint8_t *joinEui = pkt->payload + 1;
    const uint8_t *devEui = pkt->payload + 9;
    dbgLog(nsLwDbg(), dbgLevelInfo,
           "Join Reqeust from mote [" NS_EUI_FMT "] app [" NS_EUI_FMT "] gw [" NS_EUI_FMT "]",
           NS_EUI_ARGS(devEui), NS_EUI_ARGS(joinEui), NS_EUI_ARGS(pkt->gwEui));
    nsMote *mote = nsMoteGetByDevEui(devEui);
    if (!mote) {
        nsApplication *app = nsApplicationGetByEui(joinEui);
        // An unknown device is added automatically only if an application with that JoinEUI allows
        // it and the request's MIC checks out with the application's key. __nsParseJoinReq then
        // checks the MIC again with nsMoteJoinKey.
        if (app && app->autoAdd && joinMicOk(app->key, pkt))
            mote = nsAutoAddMote(devEui, app->id);
        if (!mote) {
            dbgLog(nsLwDbg(), dbgLevelInfo, "%s: unknow mote : " NS_EUI_FMT, "nsEventUplinkRcvCB",
                   NS_EUI_ARGS(devEui));
            return;
        }
    }
    __nsParseJoinReq(mote, pkt);
}

// ---------------------------------------------------------------------------
// Data frames
// ---------------------------------------------------------------------------

static void dataPath(const nsRxPacket *in, const lwFrameView &v)
{
    nsGlobalStats *st = nsStatsGet();
    nsMote *mote = nsMoteGetByDevAddr(v.devAddr);
    if (!mote) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: Mote:%08x not found", "nsEventUplinkRcvCB",
               v.devAddr);
        st->uplinksDropped++;
        return;
    }
    // The packet is copied locally so lwFcntCheck can write the derived full counter into it.
    nsRxPacket pkt = *in;
    // A counter failure drops the frame only for an online device and only while counter checks
    // are on. Otherwise the frame goes on, and its MIC is computed with the derived counter.
    if (lwFcntCheck(mote, &pkt) != 0 && mote->online && !nsFcntCheckDisabled()) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: Replay Frame, FCntUp check failed",
               "nsEventUplinkRcvCB");
        st->uplinksDropped++;
        return;
    }
    // Another gateway's copy of the frame being gathered carries the same
    // bytes, whose MIC was checked with the same key.
    const bool sameAsGathered = mote->best && mote->best->pkt.size == pkt.size &&
                                memcmp(mote->best->pkt.payload, pkt.payload, pkt.size) == 0;
    uint32_t mic = 0;
    // The MIC covers everything but its own last 4 bytes and uses the 32-bit derived counter, not
    // the 16 bits on air.
    if (!sameAsGathered &&
        (lwComputeMic(mote->nwkSKey, pkt.payload, pkt.size - 4u, v.devAddr, LW_DIR_UP, pkt.fcnt,
                      &mic) != 0 ||
         mic != le32(pkt.payload + pkt.size - 4))) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: data mic check failed", "nsEventUplinkRcvCB");
        st->uplinksDropped++;
        return;
    }
    // A data frame arriving while a join gathers is dropped without being counted as dropped.
    if (mote->gathered && mote->gatheringJoin) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s : Join in progress ... Discard data frame",
               "nsEventUplinkRcvCB");
        return;
    }
    if (mote->gathered) {
        uint16_t gatheredFcnt = uint16_t(mote->best->pkt.fcnt);
        // The comparison uses 16 bits because v.fcnt is the on-air value. A different counter is a
        // new frame arriving before the current round ended, and it is ignored.
        if (gatheredFcnt != v.fcnt) {
            dbgLog(nsLwDbg(), dbgLevelInfo, "%s: mote %08x uplink too close to last time",
                   "nsEventUplinkRcvCB", mote->devAddr);
            return;
        }
        // The frame was already processed and waits for its answer: a late
        // copy starts no second round.
        if (!nsTimerRunning(&mote->gatherTimer))
            return;
        dbgLog(nsLwDbg(), dbgLevelDebug, "%s: Deduplicate FCnt: %d rx_sq: %d best_sq: %d",
               "nsEventUplinkRcvCB", v.fcnt, nsSignalQuality(&pkt), mote->bestQuality);
    }
    gatherAdd(mote, &pkt);
    // Clearing the flag lets gatherArm pick the data handler.
    mote->gatheringJoin = 0;
    gatherArm(mote, false);
}

void nsEventUplinkRcvCB(mdEvent *ev)
{
    // The event must carry a whole nsRxPacket.
    if (!ev->Data || ev->DataLen < sizeof(nsRxPacket))
        return;
    const nsRxPacket *pkt = static_cast<const nsRxPacket *>(ev->Data);
    dbgLog(nsLwDbg(), dbgLevelDebug, "Enter %s, gwforward data len: %d, payload len: %d", __func__,
           int(ev->DataLen), pkt->size);
    // Frames shorter than 12 bytes or longer than the payload buffer are rejected before any byte
    // is read.
    if (pkt->size <= 11 || pkt->size > sizeof pkt->payload) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: rxpkt size too small", __func__);
        return;
    }
    uint8_t mhdr = pkt->payload[0];
    // Only LoRaWAN major version 0 (the low two MHDR bits) is accepted.
    if (mhdr & 0x03) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s: unsupported major:%u", __func__, mhdr & 0x03u);
        return;
    }
    // MType is the top 3 bits: 0 is a join request, 2 an unconfirmed and 4 a confirmed data
    // uplink. Every other type is ignored silently.
    switch (mhdr >> 5) {
    case 0:
        // MHDR, JoinEUI, DevEUI, DevNonce, MIC: exactly 23 bytes.
        if (pkt->size != 23) {
            dbgLog(nsLwDbg(), dbgLevelInfo, "%s: join request of %d bytes", __func__, pkt->size);
            return;
        }
        joinPath(pkt);
        break;
    case 2:
    case 4: {
        lwFrameView v;
        if (!lwDataFrameView(pkt->payload, pkt->size, &v)) {
            dbgLog(nsLwDbg(), dbgLevelInfo, "%s: rxpkt size too small", __func__);
            nsStatsGet()->uplinksDropped++;
            return;
        }
        dataPath(pkt, v);
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// End of gathering
// ---------------------------------------------------------------------------

static int snrBin(float snr)
{
    const float t[] = {15, 10, 5, 0, -5, -10, -15};
    int i = 0;
    // The result is the index of the first threshold that snr exceeds, 0 to 7, so the histograms
    // need 8 entries. An SNR of 7 gives 2. A NaN exceeds none and lands in bin 7.
    while (i < 7 && !(snr > t[i]))
        i++;
    return i;
}

static int rssiBin(float rssi)
{
    const float t[] = {-40, -60, -80, -100, -120, -140};
    int i = 0;
    // This works as snrBin does, with 7 bins. An RSSI of -95 gives 3.
    while (i < 6 && !(rssi > t[i]))
        i++;
    return i;
}

static void countUplink(nsMote *mote, const nsRxPacket *pkt)
{
    nsGlobalStats *st = nsStatsGet();
    st->uplinks++;
    nsStatCounterAdd(&mote->ringUplink, 1);
    nsStatCounterAdd(&st->ringUplink, 1);
    if (mote->cfg.validFcnt)
        mote->statLost += lwLostFrames(pkt->fcnt, mote->fCntUp,
                                       mote->cfg.fcntWidth == NS_FCNT_32);
    mote->statUplink++;
    // Data rates beyond the histogram are left out of it but still counted as uplinks.
    if (mote->ulDr < NS_DR_BINS) {
        mote->histDr[mote->ulDr]++;
        st->histDr[mote->ulDr]++;
    }
    int s = snrBin(pkt->snr), r = rssiBin(pkt->rssi);
    mote->histSnr[s]++;
    st->histSnr[s]++;
    mote->histRssi[r]++;
    st->histRssi[r]++;
}

static void appDownlinkGatherEnd(void *arg)
{
    nsMote *mote = static_cast<nsMote *>(arg);
    // The class A answer goes out, then the copies are freed; that ends the round and lets the
    // next frame gather.
    nsClassAProcessDataDown(mote);
    nsMoteGatherFree(mote);
}

// The answer goes out when the application had a moment to queue a
// downlink; the copies stay until then so that late ones are recognised.
static void appDownlinkGatherArm(nsMote *mote)
{
    if (!nsTimerRunning(&mote->appDlGatherTimer)) {
        uint32_t us = NS_GATHER_MS * 1000;
        // rxDelay1 is in microseconds. Half of anything beyond one second is added, so an rxDelay1
        // of 5 s adds 2 s to the NS_GATHER_MS wait.
        if (mote->rxDelay1 > 1000000)
            us += (mote->rxDelay1 - 1000000) / 2;
        // An answer window that is already running, for example on a retransmission, is not
        // restarted.
        evloopTimeoutRegister(&mote->appDlGatherTimer, us / 1000000, us % 1000000);
    }
    mote->bestQuality = NS_GATHER_IDLE;
}

void nsProcessRxFrame(nsMote *mote)
{
    if (!mote->best) {
        dbgLog(nsLwDbg(), dbgLevelInfo, "%s : rx_pkt is NULL", __func__);
        nsMoteGatherFree(mote);
        return;
    }
    const nsRxPacket *pkt = &mote->best->pkt;
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: Mote Devaddr: 0x%08x FCnt: %d Best signal quality: %d",
           __func__, mote->devAddr, int(pkt->fcnt), mote->bestQuality);
    // A class C device's pending transmission is rescheduled around this uplink.
    if (mote->cfg.moteClass == NS_CLASS_C)
        nsMoteReSheduleClassCTx(mote);

    lwFrameView v;
    // The result is not checked because dataPath already parsed this same frame successfully.
    lwDataFrameView(pkt->payload, pkt->size, &v);
    takeUplinkMetadata(mote, pkt);
    mote->ulFPort = v.fport;
    mote->ulJoin = 0;
    // The FCtrl bits read here are ADR (bit 7), ADRACKReq (bit 6) and the class B flag (bit 4).
    mote->ulAdr = (v.fctrl >> 7) & 1;
    mote->ulAdrAckReq = (v.fctrl >> 6) & 1;
    mote->ulClassB = (v.fctrl >> 4) & 1;
    mote->ulConfirmed = (v.mhdr >> 5) == 4;

    const lwMacParams *p = &lwParams;
    // The same full counter as the stored one, after at least one uplink since the join, counts as
    // a retransmission. Counters and statistics stay as they are, MAC commands are not parsed
    // again, and only the answer window is armed.
    if (!nsFcntCheckDisabled() && mote->cfg.validFcnt && mote->upSinceJoin &&
        pkt->fcnt == mote->fCntUp) {
        // Retransmission: answered again, not reported again.
        appDownlinkGatherArm(mote);
        return;
    }
    countUplink(mote, pkt);

    // A zero counter resets the session only while the stored low half is below 0xBFFF. From
    // 0xBFFF up, a 0 is taken as the counter wrapping.
    if (mote->cfg.joinMode == NS_JOIN_ABP && v.fcnt == 0 && (mote->fCntUp & 0xFFFF) < 0xBFFF) {
        // An ABP device starting again from FCnt 0.
        lwBandResetChannels(mote);
        lwAdrInit(mote);
        mote->fCntDown = 1;
    }
    mote->fCntUp = pkt->fcnt;
    mote->upSinceJoin = 1;
    mote->classBActive = mote->ulClassB;
    if (mote->classBActive) {
        dbgLog(nsLwDbg(), dbgLevelDebug, "%s : enter ClassB mode", __func__);
        mote->pingSlotInfoRcvd = 0;
        // Downlinks already queued for a class B device are scheduled one second later.
        if (mote->dlQueue.count)
            evloopTimeoutRegister(&nsMoteDownlinkTimers(mote)->classBTimer, 1, 0);
    } else if (mote->rare) {
        evloopTimeoutCancel(&mote->rare->classBTimer);
    }
    mote->lastSeen = time(nullptr);

    // MAC commands can be switched off for every device through lwParams.
    if (!p->macCmdDisable)
        nsParseMacCommand(mote, pkt);
    // Stored before the application hears of the frame (the group commits
    // before the document's event is dispatched): a crash after the
    // document went out must not let the same counter in again.
    dbUpdateMoteEntryGrouped(mote);
    nsForwardAppPayload(mote, pkt, mote->ulDr, 0);

    appDownlinkGatherArm(mote);
}

// Once the frame is processed only the best copy is still read (the answer's
// gateway, late copies of the same frame); the others need not wait for the
// downlink window.
static void gatherKeepBest(nsMote *mote)
{
    for (nsRxCopy *c = mote->gathered; c;) {
        nsRxCopy *next = c->next;
        if (c != mote->best)
            nsRxCopyFree(c);
        c = next;
    }
    // Only best remains, with its link cleared, so freeing the list later frees just that copy.
    mote->gathered = mote->best;
    if (mote->best)
        mote->best->next = nullptr;
}

void nsDeduplicateFrameTimerHandler(void *arg)
{
    nsMote *mote = static_cast<nsMote *>(arg);
    // Processing must come before trimming because nsProcessRxFrame reads mote->best.
    nsProcessRxFrame(mote);
    gatherKeepBest(mote);
}

// ---------------------------------------------------------------------------
// Application uplink
// ---------------------------------------------------------------------------

void nsForwardAppPayload(nsMote *mote, const nsRxPacket *pkt, uint8_t dr, uint8_t join)
{
    nsAppUplink up{};
    up.app = mote->app;
    up.mote = mote;
    memcpy(up.devEui, mote->cfg.devEui, NS_EUI_LEN);
    const char *name = mote->cfg.name;
    // The name is cut to fit the buffer less one byte.
    size_t nameLen = strnlen(name, sizeof up.name - 1);
    memcpy(up.name, name, nameLen);  // up is zeroed: the name stays terminated
    up.appId = uint16_t(mote->app ? mote->app->id : 0);

    lwFrameView v{};
    // Join frames are not parsed as data, so ack, appData and fPort stay false or 0 for them.
    bool data = !join && lwDataFrameView(pkt->payload, pkt->size, &v);
    bool ack = data && (v.fctrl & 0x20);
    // Port 0 or an empty payload carries nothing for the application. Such a frame is still posted
    // if it acknowledges a downlink (FCtrl 0x20) or is a join.
    bool appData = data && v.hasFPort && v.fport > 0 && v.payloadLen > 0;
    if (!appData && !ack && !join)
        return;

    int n = 0;
    // At most NS_UPLINK_GWS gateways are reported, newest copy first.
    for (const nsRxCopy *c = mote->gathered; c && n < NS_UPLINK_GWS; c = c->next, n++) {
        nsAppUplinkGw &g = up.gw[n];
        g.rssi = c->pkt.rssi;
        g.snr = c->pkt.snr;
        memcpy(g.gwEui, c->pkt.gwEui, NS_EUI_LEN);
        memcpy(g.time, c->pkt.time, sizeof g.time);
        // The last byte is forced to 0 in case the source time fills the buffer.
        g.time[sizeof g.time - 1] = '\0';
    }
    up.dr = dr;
    up.freq = pkt->freq;
    up.join = join;
    up.fPort = data ? v.fport : 0;
    if (appData) {
        size_t len = v.payloadLen < sizeof up.payload ? v.payloadLen : sizeof up.payload;
        // The payload is cut to the buffer before decryption. fCntUp here is this frame's counter,
        // because nsProcessRxFrame stored it just before forwarding.
        lwPayloadEncrypt(mote->appSKey, v.payload, len, mote->devAddr, LW_DIR_UP, mote->fCntUp,
                         up.payload);
        up.payloadLen = uint16_t(len);
    }
    if (data) {
        up.fCntUp = uint16_t(mote->fCntUp);
        up.fCntDown = uint16_t(mote->fCntDown);
        up.ack = ack;
        up.adr = (v.fctrl >> 7) & 1;
        if (mote->devStatusFresh) {
            up.statusPresent = 1;
            up.margin = mote->devStatusMargin;
            up.battery = mote->devStatusBattery;
            // Clearing the flag means a status answer is reported with one uplink only.
            mote->devStatusFresh = 0;
        }
    }
    dbgLog(nsLwDbg(), dbgLevelDebug, "%s: Forwarding application payload to appSrv payload_len: %d",
           __func__, up.payloadLen);
    mdPost(MD_NS_APP_UPLINK, &up);
}

// ---------------------------------------------------------------------------
// Device set-up
// ---------------------------------------------------------------------------

void nsMoteLorawanInit(nsMote *mote)
{
    // The data handler is the default; gatherArm sets the timer up again each round. The answer
    // timer is set up only here, so this must run before the device's first uplink.
    evloopTimeoutInit(&mote->gatherTimer, "nsGatherFrameTimer", nsDeduplicateFrameTimerHandler,
                      mote);
    evloopTimeoutInit(&mote->appDlGatherTimer, "nsGatherAppDownlinkFrameTimer",
                      appDownlinkGatherEnd, mote);
    nsMoteDownlinkTimersInit(mote);
    mote->bestQuality = NS_GATHER_IDLE;
    mote->newChanIndex = 255;
    lwBandResetChannels(mote);
    lwAdrInit(mote);
}
