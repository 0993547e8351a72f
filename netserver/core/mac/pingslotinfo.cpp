// PingSlotInfoReq {periodicity} -> PingSlotInfoAns.
#include "downlink.h"
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"

// The whole byte is stored, though only its low 3 bits are logged. Once pingSlotInfoRcvd is set,
// lwDevStatusReq queues on every call.
void lwMacPingSlotInfoReq(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    mote->pingSlotPeriod = cmd[1];
    if (mote->classBActive)
        lwUpdatePingInfo(mote);
    uint8_t ans[1] = {LW_MAC_PING_SLOT_INFO};
    lwEnqueueMacCmd(mote, sizeof ans, ans);
    mote->pingSlotInfoRcvd = 1;
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: PING_INFO_REQ: %d", __func__, cmd[1] & 7);
}
