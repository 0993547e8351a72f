// DevStatusReq and its answer {battery, margin}.
#include <ctime>

#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"
#include "region/region.h"

// The request is queued when statusInterval is nonzero and that many seconds have passed since the
// last answer. It is also queued on every call once pingSlotInfoRcvd is set.
void lwDevStatusReq(nsMote *mote)
{
    const lwMacParams *p = &lwParams;
    bool due = p->statusInterval != 0 &&
               time(nullptr) - mote->devStatusTime >= time_t(p->statusInterval);
    if (!mote->pingSlotInfoRcvd && !due)
        return;
    uint8_t req[1] = {LW_MAC_DEV_STATUS};
    lwEnqueueMacCmd(mote, sizeof req, req);
}

void lwMacDevStatusAns(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    mote->devStatusBattery = cmd[1];
    // Margin: 6-bit two's complement, -32..31.
    int m = cmd[2] & 0x3F;
    // Worked example: byte 0x3E keeps 62, which is at least 32, so the margin is 62 - 64 = -2.
    // 0x1F stays 31.
    mote->devStatusMargin = int8_t(m >= 32 ? m - 64 : m);
    // Setting devStatusTime restarts the interval that lwDevStatusReq measures.
    mote->devStatusTime = time(nullptr);
    mote->devStatusFresh = 1;
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: DEV_STATUS_ANS status - margin %d bat %d", __func__,
           mote->devStatusMargin, mote->devStatusBattery);
}
