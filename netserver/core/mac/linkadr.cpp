// LinkADRReq (queued by ADR) and its answer.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "motedb.h"
#include "nsrecords.h"
#include "region/region.h"

// DataRate goes in the high nibble and TXPower in the low nibble. ChMask is little-endian. The
// block goes in the high nibble of the last byte, with the low nibble left at 0. The return is
// lwEnqueueMacCmd's: 0 when nothing was queued.
int lwLinkAdrReq(nsMote *mote, uint8_t dr, uint8_t power, uint8_t block, uint16_t mask)
{
    uint8_t req[5] = {LW_MAC_LINK_ADR, uint8_t(dr << 4 | (power & 0x0F)), uint8_t(mask),
                      uint8_t(mask >> 8), uint8_t(block << 4)};
    return lwEnqueueMacCmd(mote, sizeof req, req);
}

void lwMacLinkAdrAns(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    uint8_t status = cmd[1];
    const uint8_t *e = mote->cfg.devEui;
    dbgLog(lwMacDbg(), dbgLevelInfo,
           "%s: mote %02x%02x%02x%02x%02x%02x%02x%02x LINK_ADR_ANS status:0x%02x", __func__, e[7],
           e[6], e[5], e[4], e[3], e[2], e[1], e[0], status);
    // Only the three ACK bits count. All clear drops the request without adopting anything. All
    // set adopts the pending DR and power and saves the record. Any mix of set and clear bits
    // changes nothing.
    if ((status & 0x07) == 0) {
        mote->linkAdrReqRequired = 0;
    } else if ((status & 0x07) == 0x07) {
        lwBandLinkAdrAccepted(mote);
        mote->dr = mote->drPending;
        mote->txPowerIdx = mote->txPowerIdxPending;
        mote->linkAdrReqRequired = 0;
        dbUpdateMoteEntryGrouped(mote);
    }
}
