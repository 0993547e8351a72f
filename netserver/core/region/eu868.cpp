// EU868: 863-870 MHz, three default channels, duty-cycle sub-bands.
#include "region/common.h"

namespace {

int eu868SubBand(uint32_t f)
{
    // The lower ranges are half-open, so 865.0 MHz exactly falls to sub-band 0 and 868.0 MHz to
    // sub-band 1.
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

// Extra PHY parameters this plan supplies beyond the descriptor fields; the beacon frequency here
// matches kPlan.beaconFreq and the ping-slot DR matches kPlan.pingDr.
const lwPhyExtra kExtras[] = {
    {.type = LW_PHY_ADR_ACK_LIMIT, .value = 64},
    {.type = LW_PHY_ADR_ACK_DELAY, .value = 32},
    {.type = LW_PHY_DUTY_CYCLE, .value = 1},
    {.type = LW_PHY_MAX_RX_WINDOW, .value = 3000},
    {.type = LW_PHY_RECEIVE_DELAY1, .value = 1000},
    {.type = LW_PHY_RECEIVE_DELAY2, .value = 2000},
    {.type = LW_PHY_JOIN_ACCEPT_DELAY1, .value = 5000},
    {.type = LW_PHY_JOIN_ACCEPT_DELAY2, .value = 6000},
    {.type = LW_PHY_MAX_FCNT_GAP, .value = 0x4000},
    {.type = LW_PHY_ACK_TIMEOUT, .value = 2000},
    {.type = LW_PHY_BEACON_FREQ, .value = MHZ(869.525)},
    {.type = LW_PHY_DEF_MAX_EIRP, .value = 500},
    {.type = LW_PHY_DEF_ANTENNA_GAIN, .value = 215},
    {.type = LW_PHY_BEACON_DR, .value = 3},
    {.type = LW_PHY_PING_SLOT_DR, .value = 3},
};

// All three default channels, 868.1, 868.3 and 868.5 MHz, fall in sub-band 1 of eu868SubBand,
// while RX2, beacon and ping slots share 869.525 MHz in sub-band 3. extraCount is derived with
// sizeof, so adding a kExtras entry needs no other change.
const lwDynPlan kPlan = {
    .name = "eu868",
    .region = LW_REGION_EU868,
    .dr = lwDrEu,
    .drCount = 8,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, .count = 8},
    .maxUplinkDr = {7, 7},
    .maxTxPowerIdx = 7,
    .defaults = {MHZ(868.1), MHZ(868.3), MHZ(868.5)},
    .defaultCount = 3,
    .rx2Freq = MHZ(869.525),
    .rx2Dr = 0,
    .maxEirp = 5,
    .upDwell = 0,
    .downDwell = 0,
    .beaconFreq = MHZ(869.525),
    .pingFreq = MHZ(869.525),
    .pingDr = 3,
    .subPlanShift = {0, 0, 0, 0},
    .subBand = eu868SubBand,
    .kinds = 0x7,
    .dwellRx1 = false,
    .logUnknownDr = false,
    .extras = kExtras,
    .extraCount = sizeof(kExtras) / sizeof(kExtras[0]),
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
    // Passing __func__ gives the shared code the wrapper name, eu868_band_add_channel, for its
    // messages.
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int eu868_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void eu868_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void eu868_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
// The beacon time argument is unused: the frequency comes from the plan alone, as for the ping
// slot below.
uint32_t eu868_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t eu868_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

// Only the plan-free shared functions are plugged in directly; every other entry goes through a
// wrapper bound to kPlan.
const lwBandOps lwBandEu868 = {
    .name = "EU868",
    .region = LW_REGION_EU868,
    .initDefaults = eu868_band_init,
    .dataRateByPhy = eu868_band_GetDataRateByPhyDr,
    .phyParam = eu868_band_GetPhyParam,
    .txConfig = eu868_band_GetTxConfig,
    .addChannel = eu868_band_add_channel,
    .cfList = eu868_band_cflist,
    .resetChannels = eu868_band_reset_channels,
    .applyAdr = lwDynApplyAdr,
    .linkAdrAccepted = lwDynLinkAdrAccepted,
    .channelSync = eu868_channel_sync,
    .drValid = lwDynDrValid,
    .beaconFreq = eu868_band_beacon_freq,
    .pingSlotFreq = eu868_band_pingslot_freq,
};
