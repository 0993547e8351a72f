// IN865: 865-867 MHz; multi-SF and FSK channels only.
#include "region/common.h"

namespace {


int in865SubBand(uint32_t f) { return f >= MHZ(865.0) && f <= MHZ(867.0) ? 0 : -1; }

const lwDynPlan kPlan = {
    "in865", LW_REGION_IN865, lwDrIn865, 8,
    {{{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, 8},
    {7, 7}, 10,
    {MHZ(865.0625), MHZ(865.4025), MHZ(865.985)}, 3,
    MHZ(866.55), 2, 13, 0, 0,
    MHZ(866.55), MHZ(866.55), 4,
    {0, 0, 0, 0},
    in865SubBand, (1 << LORA_MULTI) | (1 << FSK_STD), false, false,
    nullptr, 0,
};

} // namespace

void in865_band_init(lwMacParams *params) { lwDynInit(&kPlan, params); }
int in865_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwDynDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue in865_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwDynPhyParam(&kPlan, type, arg, dwell);
}
int in865_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwDynTxConfig(&kPlan, req, out);
}
int in865_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int in865_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void in865_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void in865_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
uint32_t in865_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t in865_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

const lwBandOps lwBandIn865 = {
    "IN865", LW_REGION_IN865, in865_band_init, in865_band_GetDataRateByPhyDr,
    in865_band_GetPhyParam, in865_band_GetTxConfig, in865_band_add_channel, in865_band_cflist,
    in865_band_reset_channels, lwDynApplyAdr, lwDynLinkAdrAccepted, in865_channel_sync,
    lwDynDrValid, in865_band_beacon_freq, in865_band_pingslot_freq,
};
