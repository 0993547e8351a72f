// KR920: 920.9-923.3 MHz, multi-SF channels only.
#include "region/common.h"

namespace {


// Puts every frequency from 920.9 to 923.3 MHz inclusive in sub-band 0 and answers -1 for any
// other: 922.1 MHz gives 0, 919.0 MHz gives -1.
int kr920SubBand(uint32_t f) { return f >= MHZ(920.9) && f <= MHZ(923.3) ? 0 : -1; }

// Six DRs from lwDr125 with EU payload limits and no dwell-time pair, and a highest uplink DR of
// 5. There are three defaults at 922.1, 922.3 and 922.5 MHz. RX2 is at 921.9 MHz, while the beacon
// and ping slots share 923.1 MHz. kinds is 1<<0 = 1, only the LORA_MULTI bit.
const lwDynPlan kPlan = {
    .name = "kr920",
    .region = LW_REGION_KR920,
    .dr = lwDr125,
    .drCount = 6,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, .count = 6},
    .maxUplinkDr = {5, 5},
    .maxTxPowerIdx = 7,
    .defaults = {MHZ(922.1), MHZ(922.3), MHZ(922.5)},
    .defaultCount = 3,
    .rx2Freq = MHZ(921.9),
    .rx2Dr = 0,
    .maxEirp = 4,
    .upDwell = 0,
    .downDwell = 0,
    .beaconFreq = MHZ(923.1),
    .pingFreq = MHZ(923.1),
    .pingDr = 3,
    .subPlanShift = {0, 0, 0, 0},
    .subBand = kr920SubBand,
    .kinds = 1 << LORA_MULTI,
    .dwellRx1 = false,
    .logUnknownDr = false,
    .extras = nullptr,
    .extraCount = 0,
};

} // namespace

// Hands this plan to lwDynInit, which writes the region's defaults into params.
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
    // The wrapper's own name goes along with the channel to the shared code.
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
// The caller's buffer must hold the full 16-byte CFList.
int kr920_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void kr920_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void kr920_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
// The beacon time is ignored, so the beacon stays on the plan's single frequency.
uint32_t kr920_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
// The beacon time is ignored; the answer depends only on the plan and the device.
uint32_t kr920_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

// lwBandOpsGet finds this table by LW_REGION_KR920. The ADR and DR-check entries take no plan
// argument and point straight at the shared dynamic-plan functions.
const lwBandOps lwBandKr920 = {
    .name = "KR920",
    .region = LW_REGION_KR920,
    .initDefaults = kr920_band_init,
    .dataRateByPhy = kr920_band_GetDataRateByPhyDr,
    .phyParam = kr920_band_GetPhyParam,
    .txConfig = kr920_band_GetTxConfig,
    .addChannel = kr920_band_add_channel,
    .cfList = kr920_band_cflist,
    .resetChannels = kr920_band_reset_channels,
    .applyAdr = lwDynApplyAdr,
    .linkAdrAccepted = lwDynLinkAdrAccepted,
    .channelSync = kr920_channel_sync,
    .drValid = lwDynDrValid,
    .beaconFreq = kr920_band_beacon_freq,
    .pingSlotFreq = kr920_band_pingslot_freq,
};
