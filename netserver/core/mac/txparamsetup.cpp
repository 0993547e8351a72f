// TxParamSetupReq {dwell times, MaxEIRP} (AS923 and AU915) and its answer.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "motedb.h"
#include "nsrecords.h"
#include "region/region.h"

void lwTxParamSetup(nsMote *mote)
{
    const lwMacParams *p = &lwParams;
    uint8_t region = lwParams.region;
    // Only AS923 and AU915 devices are sent this command.
    if (region != LW_REGION_AS923 && region != LW_REGION_AU915)
        return;
    if (mote->upDwell == p->upDwell && mote->dnDwell == p->downDwell &&
        mote->maxEirp == p->maxEirp)
        return;
    // The MaxEIRP index goes in bits 0..3, the uplink dwell in bit 4 and the downlink dwell in bit
    // 5. Uplink dwell on, downlink off and maxEirp 5 give 0x15.
    uint8_t req[2] = {LW_MAC_TX_PARAM_SETUP,
                      uint8_t((p->maxEirp & 0x0F) | (p->upDwell ? 0x10 : 0) |
                              (p->downDwell ? 0x20 : 0))};
    if (!lwEnqueueMacCmd(mote, sizeof req, req))
        return;
    mote->upDwellPending = p->upDwell;
    mote->dnDwellPending = p->downDwell;
    mote->maxEirpPending = p->maxEirp;
}

void lwMacTxParamSetupAns(nsMote *mote, const nsRxPacket *, const uint8_t *)
{
    // The answer carries no status, so the pending values are taken as accepted and saved.
    mote->upDwell = mote->upDwellPending;
    mote->dnDwell = mote->dnDwellPending;
    mote->maxEirp = mote->maxEirpPending;
    dbUpdateMoteEntryGrouped(mote);
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: TX_PARAM_SETUP_ANS", __func__);
}
