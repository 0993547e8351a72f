// EU433: the 433.05-434.79 MHz band.
#include "region/common.h"

namespace {


int eu433SubBand(uint32_t f) { return f >= MHZ(433.05) && f <= MHZ(434.79) ? 0 : -1; }

const lwDynPlan kPlan = {
    "eu433", LW_REGION_EU433, lwDrEu, 8,
    {{{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, 8},
    {7, 7}, 5,
    {MHZ(433.175), MHZ(433.375), MHZ(433.575)}, 3,
    MHZ(434.665), 0, 2, 0, 0,
    MHZ(434.665), MHZ(434.665), 3,
    {0, 0, 0, 0},
    eu433SubBand, 0x7, false, false,
    nullptr, 0,
};

} // namespace

void eu433_band_init(lwMacParams *params) { lwDynInit(&kPlan, params); }
int eu433_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwDynDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue eu433_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwDynPhyParam(&kPlan, type, arg, dwell);
}
int eu433_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwDynTxConfig(&kPlan, req, out);
}
int eu433_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int eu433_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void eu433_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void eu433_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
uint32_t eu433_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t eu433_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

const lwBandOps lwBandEu433 = {
    "EU433", LW_REGION_EU433, eu433_band_init, eu433_band_GetDataRateByPhyDr,
    eu433_band_GetPhyParam, eu433_band_GetTxConfig, eu433_band_add_channel, eu433_band_cflist,
    eu433_band_reset_channels, lwDynApplyAdr, lwDynLinkAdrAccepted, eu433_channel_sync,
    lwDynDrValid, eu433_band_beacon_freq, eu433_band_pingslot_freq,
};
