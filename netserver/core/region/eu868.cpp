// EU868: 863-870 MHz, three default channels, duty-cycle sub-bands.
#include "region/common.h"

namespace {

int eu868SubBand(uint32_t f)
{
    if (f >= MHZ(863.0) && f < MHZ(865.0))
        return 2;
    if (f >= MHZ(865.0) && f < MHZ(868.0))
        return 0;
    if (f >= MHZ(868.0) && f <= MHZ(868.6))
        return 1;
    if (f >= MHZ(868.7) && f <= MHZ(869.2))
        return 2;
    if (f >= MHZ(869.4) && f <= MHZ(869.65))
        return 3;
    if (f >= MHZ(869.7) && f <= MHZ(870.0))
        return 4;
    return -1;
}

const lwPhyExtra kExtras[] = {
    {12, 64}, {13, 32}, {16, 1}, {17, 3000}, {18, 1000}, {19, 2000}, {20, 5000}, {21, 6000},
    {22, 0x4000}, {23, 2000}, {49, MHZ(869.525)}, {33, 500}, {34, 215},
    {51, 3}, {54, 3},
};

const lwDynPlan kPlan = {
    "eu868", LW_REGION_EU868, lwDrEu, 8,
    {{{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, 8},
    {7, 7}, 7,
    {MHZ(868.1), MHZ(868.3), MHZ(868.5)}, 3,
    MHZ(869.525), 0, 5, 0, 0,
    MHZ(869.525), MHZ(869.525), 3,
    {0, 0, 0, 0},
    eu868SubBand, 0x7, false, false,
    kExtras, sizeof(kExtras) / sizeof(kExtras[0]),
};

} // namespace

void eu868_band_init(lwMacParams *params) { lwDynInit(&kPlan, params); }
int eu868_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwDynDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue eu868_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwDynPhyParam(&kPlan, type, arg, dwell);
}
int eu868_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwDynTxConfig(&kPlan, req, out);
}
int eu868_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int eu868_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void eu868_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void eu868_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
uint32_t eu868_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t eu868_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

const lwBandOps lwBandEu868 = {
    "EU868", LW_REGION_EU868, eu868_band_init, eu868_band_GetDataRateByPhyDr,
    eu868_band_GetPhyParam, eu868_band_GetTxConfig, eu868_band_add_channel, eu868_band_cflist,
    eu868_band_reset_channels, lwDynApplyAdr, lwDynLinkAdrAccepted, eu868_channel_sync,
    lwDynDrValid, eu868_band_beacon_freq, eu868_band_pingslot_freq,
};
