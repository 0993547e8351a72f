// RU864: 864-870 MHz, two default channels.
#include "region/common.h"

namespace {


int ru864SubBand(uint32_t f) { return f >= MHZ(864.0) && f <= MHZ(870.0) ? 0 : -1; }

const lwDynPlan kPlan = {
    "ru864", LW_REGION_RU864, lwDrEu, 8,
    {{{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, 8},
    {7, 7}, 7,
    {MHZ(868.9), MHZ(869.1)}, 2,
    MHZ(869.1), 0, 5, 0, 0,
    MHZ(869.1), MHZ(868.9), 3,
    {0, 0, 0, 0},
    ru864SubBand, 0x7, false, false,
    nullptr, 0,
};

} // namespace

void ru864_band_init(lwMacParams *params) { lwDynInit(&kPlan, params); }
int ru864_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwDynDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue ru864_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwDynPhyParam(&kPlan, type, arg, dwell);
}
int ru864_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwDynTxConfig(&kPlan, req, out);
}
int ru864_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int ru864_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void ru864_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void ru864_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
uint32_t ru864_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t ru864_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

const lwBandOps lwBandRu864 = {
    "RU864", LW_REGION_RU864, ru864_band_init, ru864_band_GetDataRateByPhyDr,
    ru864_band_GetPhyParam, ru864_band_GetTxConfig, ru864_band_add_channel, ru864_band_cflist,
    ru864_band_reset_channels, lwDynApplyAdr, lwDynLinkAdrAccepted, ru864_channel_sync,
    lwDynDrValid, ru864_band_beacon_freq, ru864_band_pingslot_freq,
};
