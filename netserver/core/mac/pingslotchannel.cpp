// PingSlotChannelAns: the answer to the band plan's PingSlotChannelReq.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"
#include "region/region.h"

// Each ACK bit adopts its own part. Bit 0 takes the configured ping slot frequency and bit 1 the
// data rate; a clear bit keeps the device's old value.
void lwMacPingSlotChannelAns(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    uint8_t status = cmd[1];
    if (status & 0x01)
        mote->pingSlotFreq = lwParams.pingSlotFreq;
    if (status & 0x02)
        mote->pingSlotDr = lwParams.pingSlotDr;
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: PING_SLOT_CHANNEL_ANS status:0x%02x", __func__, status);
}
