/*
 * A per-device ring buffer of MAC commands, plus the device-level wrappers around it. Push stores
 * the length byte and the command at wr, then advances wr. Drain walks from rd to wr: it appends
 * each command that still fits the caller's buffer and discards the rest, so the queue ends empty.
 * bytes follows the sum of the queued lengths. lwEnqueueMacCmd reaches the queue through
 * nsMoteRareGet; lwDequeueMacCmd does nothing when mote->rare is null.
 */
#include "mac/macqueue.h"

#include <cstring>

static uint8_t nextSlot(uint8_t i)
{
    // Wraps 7 back to 0.
    return uint8_t((i + 1) % LW_MAC_QUEUE_SLOTS);
}

bool lwMacQueueEmpty(const lwMacCmdQueue *q)
{
    return q->rd == q->wr;
}

bool lwMacQueueFull(const lwMacCmdQueue *q)
{
    return nextSlot(q->wr) == q->rd;
}

int lwMacQueuePush(lwMacCmdQueue *q, size_t len, const uint8_t *cmd)
{
    // Empty commands, commands over 7 bytes and a full queue all return 0, which callers treat as
    // not queued.
    if (len == 0 || len > LW_MAC_CMD_MAX || lwMacQueueFull(q))
        return 0;
    uint8_t *s = q->slot[q->wr];
    s[0] = uint8_t(len);
    memcpy(s + 1, cmd, len);
    q->wr = nextSlot(q->wr);
    q->bytes = uint16_t(q->bytes + len);
    return int(len);
}

void lwMacQueueDrain(lwMacCmdQueue *q, size_t max, uint8_t *buf, size_t *size,
                     lwMacQueueTrace trace, void *arg)
{
    while (!lwMacQueueEmpty(q)) {
        const uint8_t *s = q->slot[q->rd];
        size_t len = s[0];
        // A command that does not fit is dropped, but a later, shorter one may still fit. With max
        // 4 and commands of 5 and 1 bytes, the first is dropped and the second is taken.
        bool fits = *size + len <= max;
        if (trace)
            trace(s + 1, len, fits, *size, max, arg);
        if (fits) {
            memcpy(buf + *size, s + 1, len);
            *size += len;
        }
        // Every command leaves the queue, whether it was taken or dropped.
        q->bytes = uint16_t(q->bytes - len);
        q->rd = nextSlot(q->rd);
    }
}

// Device-level queue operations.

#include "dbg.h"
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"

int lwEnqueueMacCmd(nsMote *mote, size_t len, const uint8_t *cmd)
{
    int n = lwMacQueuePush(&nsMoteRareGet(mote)->macQueue, len, cmd);
    // A 0 from the push also covers an oversize command, which is still logged as a full queue.
    if (n == 0) {
        dbgLog(lwMacDbg(), dbgLevelInfo, "%s: mote mac command queue full", __func__);
        return 0;
    }
    lwMacHexTrace(__func__, "Enqueue-mac-cmd", cmd, len);
    return n;
}

static void dequeueTrace(const uint8_t *cmd, size_t len, bool taken, size_t size, size_t max,
                         void *)
{
    if (!taken)
        dbgLog(lwMacDbg(), dbgLevelInfo, "%s: MacCmdSize %d(+%d) > MaxPayloadSize %d, drop MacCmd",
               "lwDequeueMacCmd", int(size), int(len), int(max));
    else
        lwMacHexTrace("lwDequeueMacCmd", "Dequeue-mac-cmd", cmd, len);
}

void lwDequeueMacCmd(nsMote *mote, size_t maxPayload, uint8_t *buf, size_t *size)
{
    // A device without the rare record has nothing queued, and *size is left as it was.
    if (mote->rare)
        lwMacQueueDrain(&mote->rare->macQueue, maxPayload, buf, size, dequeueTrace, nullptr);
}
