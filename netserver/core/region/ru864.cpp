// RU864: 864-870 MHz, two default channels.
#include "region/common.h"

namespace {


// Puts every frequency from 864.0 to 870.0 MHz inclusive in sub-band 0 and answers -1 for any
// other: 868.9 MHz gives 0, 863.5 MHz gives -1.
int ru864SubBand(uint32_t f) { return f >= MHZ(864.0) && f <= MHZ(870.0) ? 0 : -1; }

// EU DR table and payload limits with eight DRs. There are two defaults, 868.9 and 869.1 MHz. RX2
// and the beacon share 869.1 MHz, but ping slots use 868.9 MHz. kinds 0x7 sets bits 0 to 2, the
// bits of LORA_MULTI, LORA_STD and FSK_STD.
const lwDynPlan kPlan = {
    .name = "ru864",
    .region = LW_REGION_RU864,
    .dr = lwDrEu,
    .drCount = 8,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, .count = 8},
    .maxUplinkDr = {7, 7},
    .maxTxPowerIdx = 7,
    .defaults = {MHZ(868.9), MHZ(869.1)},
    .defaultCount = 2,
    .rx2Freq = MHZ(869.1),
    .rx2Dr = 0,
    .maxEirp = 5,
    .upDwell = 0,
    .downDwell = 0,
    .beaconFreq = MHZ(869.1),
    .pingFreq = MHZ(868.9),
    .pingDr = 3,
    .subPlanShift = {0, 0, 0, 0},
    .subBand = ru864SubBand,
    .kinds = 0x7,
    .dwellRx1 = false,
    .logUnknownDr = false,
    .extras = nullptr,
    .extraCount = 0,
};

} // namespace

// Hands this plan to lwDynInit, which writes the region's defaults into params.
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
    // The wrapper's own name goes along with the channel to the shared code.
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
// The caller's buffer must hold the full 16-byte CFList.
int ru864_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void ru864_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void ru864_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
// The beacon time is ignored, so the beacon stays on 869.1 MHz.
uint32_t ru864_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
// The beacon time is ignored; the answer depends only on the plan and the device.
uint32_t ru864_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

// lwBandOpsGet finds this table by LW_REGION_RU864. The ADR and DR-check entries take no plan
// argument and point straight at the shared dynamic-plan functions.
const lwBandOps lwBandRu864 = {
    .name = "RU864",
    .region = LW_REGION_RU864,
    .initDefaults = ru864_band_init,
    .dataRateByPhy = ru864_band_GetDataRateByPhyDr,
    .phyParam = ru864_band_GetPhyParam,
    .txConfig = ru864_band_GetTxConfig,
    .addChannel = ru864_band_add_channel,
    .cfList = ru864_band_cflist,
    .resetChannels = ru864_band_reset_channels,
    .applyAdr = lwDynApplyAdr,
    .linkAdrAccepted = lwDynLinkAdrAccepted,
    .channelSync = ru864_channel_sync,
    .drValid = lwDynDrValid,
    .beaconFreq = ru864_band_beacon_freq,
    .pingSlotFreq = ru864_band_pingslot_freq,
};
