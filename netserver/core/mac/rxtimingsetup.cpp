// RXTimingSetupReq {RECEIVE_DELAY1 seconds} and its answer.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"
#include "region/region.h"

void lwRxTimingSetup(nsMote *mote)
{
    const lwMacParams *p = &lwParams;
    if (mote->rxDelay1 == p->receiveDelay1)
        return;
    // receiveDelay1 is in microseconds and goes as whole seconds in the low nibble: 1000000 gives
    // 1, and 2500000 truncates to 2.
    uint8_t req[2] = {LW_MAC_RX_TIMING_SETUP, uint8_t((p->receiveDelay1 / 1000000) & 0x0F)};
    if (lwEnqueueMacCmd(mote, sizeof req, req))
        mote->rxDelay1Pending = p->receiveDelay1;
}

void lwMacRxTimingSetupAns(nsMote *mote, const nsRxPacket *, const uint8_t *)
{
    // The answer has no status, so the pending delay is always adopted.
    mote->rxDelay1 = mote->rxDelay1Pending;
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: RX_TIMING_SETUP_ANS", __func__);
}
