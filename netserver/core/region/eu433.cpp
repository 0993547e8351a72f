// EU433: the 433.05-434.79 MHz band.
#include "region/common.h"

namespace {


// Accepts only frequencies inside the inclusive 433.05-434.79 MHz range and reports each of them
// as sub-band 0; for example 434.79 MHz gives 0 and 434.8 MHz gives -1.
int eu433SubBand(uint32_t f) { return f >= MHZ(433.05) && f <= MHZ(434.79) ? 0 : -1; }

// Reuses the EU868 data-rate and payload tables, with only the dwell-0 payload row filled. RX2,
// beacon and ping slots all use 434.665 MHz, kinds 0x7 sets bits 0 to 2 of the accepted channel
// kinds, and no extra PHY parameters are given.
const lwDynPlan kPlan = {
    .name = "eu433",
    .region = LW_REGION_EU433,
    .dr = lwDrEu,
    .drCount = 8,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, .count = 8},
    .maxUplinkDr = {7, 7},
    .maxTxPowerIdx = 5,
    .defaults = {MHZ(433.175), MHZ(433.375), MHZ(433.575)},
    .defaultCount = 3,
    .rx2Freq = MHZ(434.665),
    .rx2Dr = 0,
    .maxEirp = 2,
    .upDwell = 0,
    .downDwell = 0,
    .beaconFreq = MHZ(434.665),
    .pingFreq = MHZ(434.665),
    .pingDr = 3,
    .subPlanShift = {0, 0, 0, 0},
    .subBand = eu433SubBand,
    .kinds = 0x7,
    .dwellRx1 = false,
    .logUnknownDr = false,
    .extras = nullptr,
    .extraCount = 0,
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
    // Passing __func__ lets the shared code name this wrapper in its messages.
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int eu433_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void eu433_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void eu433_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
// The beacon time is ignored because a dynamic plan beacons on one frequency; the ping-slot
// wrapper below ignores it the same way.
uint32_t eu433_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t eu433_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

// ADR, LinkADR acceptance and DR checks take no plan, so the shared dynamic functions are plugged
// in directly.
const lwBandOps lwBandEu433 = {
    .name = "EU433",
    .region = LW_REGION_EU433,
    .initDefaults = eu433_band_init,
    .dataRateByPhy = eu433_band_GetDataRateByPhyDr,
    .phyParam = eu433_band_GetPhyParam,
    .txConfig = eu433_band_GetTxConfig,
    .addChannel = eu433_band_add_channel,
    .cfList = eu433_band_cflist,
    .resetChannels = eu433_band_reset_channels,
    .applyAdr = lwDynApplyAdr,
    .linkAdrAccepted = lwDynLinkAdrAccepted,
    .channelSync = eu433_channel_sync,
    .drValid = lwDynDrValid,
    .beaconFreq = eu433_band_beacon_freq,
    .pingSlotFreq = eu433_band_pingslot_freq,
};
