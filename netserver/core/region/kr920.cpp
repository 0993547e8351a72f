// KR920: 920.9-923.3 MHz, multi-SF channels only.
#include "region/common.h"

namespace {


int kr920SubBand(uint32_t f) { return f >= MHZ(920.9) && f <= MHZ(923.3) ? 0 : -1; }

const lwDynPlan kPlan = {
    "kr920", LW_REGION_KR920, lwDr125, 6,
    {{{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, 6},
    {5, 5}, 7,
    {MHZ(922.1), MHZ(922.3), MHZ(922.5)}, 3,
    MHZ(921.9), 0, 4, 0, 0,
    MHZ(923.1), MHZ(923.1), 3,
    {0, 0, 0, 0},
    kr920SubBand, 1 << LORA_MULTI, false, false,
    nullptr, 0,
};

} // namespace

void kr920_band_init(lwMacParams *params) { lwDynInit(&kPlan, params); }
int kr920_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwDynDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue kr920_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwDynPhyParam(&kPlan, type, arg, dwell);
}
int kr920_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwDynTxConfig(&kPlan, req, out);
}
int kr920_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int kr920_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void kr920_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void kr920_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
uint32_t kr920_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t kr920_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

const lwBandOps lwBandKr920 = {
    "KR920", LW_REGION_KR920, kr920_band_init, kr920_band_GetDataRateByPhyDr,
    kr920_band_GetPhyParam, kr920_band_GetTxConfig, kr920_band_add_channel, kr920_band_cflist,
    kr920_band_reset_channels, lwDynApplyAdr, lwDynLinkAdrAccepted, kr920_channel_sync,
    lwDynDrValid, kr920_band_beacon_freq, kr920_band_pingslot_freq,
};
