// BeaconFreqAns: the answer to the band plan's BeaconFreqReq.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"
#include "region/region.h"

void lwMacBeaconFreqAns(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    uint8_t status = cmd[1];
    if (status & 0x01)
        mote->beaconFreq = lwParams.beaconFreq;
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: BEACON_FREQ_ANS status:0x%02x", __func__, status);
}
