// IN865: 865-867 MHz; multi-SF and FSK channels only.
#include "region/common.h"

namespace {


// Puts every frequency from 865.0 to 867.0 MHz inclusive in duty-cycle sub-band 0 and answers -1
// for any other: 866.55 MHz gives 0, 868.1 MHz gives -1.
int in865SubBand(uint32_t f) { return f >= MHZ(865.0) && f <= MHZ(867.0) ? 0 : -1; }

// Every lwDyn* call in this file reads this table. It has eight DRs, EU payload limits with no
// dwell-time pair (the second pair is null), and three default channels. RX2, beacon and ping
// slots all share 866.55 MHz. kinds is the bit mask (1<<0)|(1<<2) = 5, the bits of LORA_MULTI and
// FSK_STD.
const lwDynPlan kPlan = {
    .name = "in865",
    .region = LW_REGION_IN865,
    .dr = lwDrIn865,
    .drCount = 8,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, .count = 8},
    .maxUplinkDr = {7, 7},
    .maxTxPowerIdx = 10,
    .defaults = {MHZ(865.0625), MHZ(865.4025), MHZ(865.985)},
    .defaultCount = 3,
    .rx2Freq = MHZ(866.55),
    .rx2Dr = 2,
    .maxEirp = 13,
    .upDwell = 0,
    .downDwell = 0,
    .beaconFreq = MHZ(866.55),
    .pingFreq = MHZ(866.55),
    .pingDr = 4,
    .subPlanShift = {0, 0, 0, 0},
    .subBand = in865SubBand,
    .kinds = (1 << LORA_MULTI) | (1 << FSK_STD),
    .dwellRx1 = false,
    .logUnknownDr = false,
    .extras = nullptr,
    .extraCount = 0,
};

} // namespace

// Hands this plan to lwDynInit, which writes the region's defaults into params.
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
    // The wrapper's own name goes along with the channel to the shared code.
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
// The caller's buffer must hold the full 16-byte CFList.
int in865_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void in865_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void in865_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
// The beacon time is ignored, so the beacon frequency is fixed by the plan and never hops.
uint32_t in865_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
// The beacon time is ignored here as well; the answer depends only on the plan and the device.
uint32_t in865_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

// lwBandOpsGet finds this table by LW_REGION_IN865. applyAdr, linkAdrAccepted and drValid take no
// plan argument and point straight at the shared dynamic-plan functions.
const lwBandOps lwBandIn865 = {
    .name = "IN865",
    .region = LW_REGION_IN865,
    .initDefaults = in865_band_init,
    .dataRateByPhy = in865_band_GetDataRateByPhyDr,
    .phyParam = in865_band_GetPhyParam,
    .txConfig = in865_band_GetTxConfig,
    .addChannel = in865_band_add_channel,
    .cfList = in865_band_cflist,
    .resetChannels = in865_band_reset_channels,
    .applyAdr = lwDynApplyAdr,
    .linkAdrAccepted = lwDynLinkAdrAccepted,
    .channelSync = in865_channel_sync,
    .drValid = lwDynDrValid,
    .beaconFreq = in865_band_beacon_freq,
    .pingSlotFreq = in865_band_pingslot_freq,
};
