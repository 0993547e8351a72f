/*
 * Keeps, per gateway, a doubly linked list of downlinks that await a TX_ACK, appended at the tail
 * so the head is always the oldest. gwBridgeDownlinkTrack allocates and links a record and arms
 * its one-shot timer, and Enqueue adds the send. A record ends either through its timer handler or
 * through a matched TX_ACK. Both paths go through gwBridgeDownlinkFree, which cancels the timer
 * before unlinking, so no timer fires for a deleted record.
 */
#include "gwack.h"

#include <cstring>
#include <new>

#include "dbg.h"
#include "gwudp.h"

#define GWLOG(lvl, ...) dbgLog(gwBridgeStateGet()->dbg, lvl, __VA_ARGS__)

gwBridgeDownlink *gwBridgeDownlinkTrack(gwGateway *gw, uint32_t token, const uint8_t *id, const char *timerName) {
    auto *dl = new (std::nothrow) gwBridgeDownlink{};
    if (!dl) {
        GWLOG(dbgLevelErr, "%s: no memory, downlink of gateway %s dropped", __func__, gw->euiStr);
        return nullptr;
    }
    dl->token = token;
    if (id) memcpy(dl->downlinkId, id, sizeof dl->downlinkId);
    dl->gw = gw;
    // With an empty list the new record becomes the head as well as the tail.
    dl->prev = gw->dlTail;
    (gw->dlTail ? gw->dlTail->next : gw->dlHead) = dl;
    gw->dlTail = dl;
    evloopTimeoutInit(&dl->ackTimer, timerName, gwBridgeDownlinkAckTimeoutHandler, dl);
    evloopTimeoutRegister(&dl->ackTimer, GW_DOWNLINK_ACK_TIMEOUT_S, 0);
    return dl;
}

gwBridgeDownlink *gwBridgeDownlinkEnqueue(gwGateway *gw, const uint8_t *dgram, size_t len, uint32_t token,
                                          const uint8_t *id) {
    gwBridgeDownlink *dl = gwBridgeDownlinkTrack(gw, token, id, "gwBridgeDownlinkAckTimeout");
    if (dl) gwBridgeMessageSend(gw, dgram, len, 1);
    return dl;
}

void gwBridgeDownlinkAckTimeoutHandler(void *arg) {
    auto *dl = static_cast<gwBridgeDownlink *>(arg);
    GWLOG(dbgLevelErr, "%s : gateway %s downlink token %u ACK timeout", __func__, dl->gw->euiStr, dl->token);
    gwBridgeDownlinkFree(dl);
}

void gwBridgeDownlinkFree(gwBridgeDownlink *dl) {
    evloopTimeoutCancel(&dl->ackTimer);
    // The two assignments mend the neighbours, or the gateway's head and tail when the record
    // stands at an end.
    gwGateway *gw = dl->gw;
    (dl->prev ? dl->prev->next : gw->dlHead) = dl->next;
    (dl->next ? dl->next->prev : gw->dlTail) = dl->prev;
    delete dl;
}

// Scanning from the head returns the oldest record when truncated tokens collide. For example,
// pending tokens 0x10005 and 0x00005 both match 5, and the first one enqueued wins.
gwBridgeDownlink *gwBridgeDownlinkMatch(gwGateway *gw, uint16_t token) {
    for (gwBridgeDownlink *dl = gw->dlHead; dl; dl = dl->next)
        if (uint16_t(dl->token) == token) return dl;
    return nullptr;
}
