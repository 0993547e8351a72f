// RXParamSetupReq {DLSettings, RX2 frequency} and its answer.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "motedb.h"
#include "nsrecords.h"
#include "region/region.h"

// Pending values are recorded only after the request is queued. A full queue leaves nothing
// pending, and since the values still differ, the next call queues the request again.
void lwRxParamSetup(nsMote *mote)
{
    const lwMacParams *p = &lwParams;
    if (mote->rx1DrOffset == p->rx1DrOffset && mote->rx2Dr == p->rx2Dr &&
        mote->rx2Freq == p->rx2Freq)
        return;
    dbgLog(lwMacDbg(), dbgLevelInfo,
           "%s : Mote %08X RX1DrOffset [%d]->[%d]; Rx2Datarate [%d]->[%d]; Rx2Frequency "
           "[%d]->[%d]",
           __func__, mote->devAddr, mote->rx1DrOffset, p->rx1DrOffset, mote->rx2Dr, p->rx2Dr,
           int(mote->rx2Freq), int(p->rx2Freq));
    // RX1DrOffset has three bits, as in the join accept's DLSettings.
    uint8_t req[5] = {LW_MAC_RX_PARAM_SETUP,
                      uint8_t(((p->rx1DrOffset << 4) & 0x70) | (p->rx2Dr & 0x0F))};
    // The last three bytes carry the RX2 frequency in 100 Hz units: 869525000 Hz becomes 8695250.
    lwMacPutFreq(req + 2, p->rx2Freq);
    if (!lwEnqueueMacCmd(mote, sizeof req, req))
        return;
    mote->rx1DrOffsetPending = p->rx1DrOffset;
    mote->rx2DrPending = p->rx2Dr;
    mote->rx2FreqPending = p->rx2Freq;
}

void lwMacRxParamSetupAns(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    uint8_t status = cmd[1];
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: RX_PARAM_SETUP_ANS status:0x%02x", __func__, status);
    // Only a full ACK (all three low bits) adopts the pending values; otherwise the current values
    // still differ from the configured ones. The record is saved either way.
    if ((status & 0x07) == 0x07) {
        mote->rx1DrOffset = mote->rx1DrOffsetPending;
        mote->rx2Dr = mote->rx2DrPending;
        mote->rx2Freq = mote->rx2FreqPending;
    }
    dbUpdateMoteEntryGrouped(mote);
}
