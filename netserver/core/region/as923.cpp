// AS923: 915-928 MHz, four sub-plans shifted down from 923 MHz, dwell-time limits.
#include "region/common.h"

namespace {


// Band test used by lwDynInit and lwDynAddChannel. It gives 0 for 915 to 928 MHz inclusive and -1
// otherwise, and -1 makes lwDynAddChannel refuse the frequency.
int as923SubBand(uint32_t f) { return f >= MHZ(915.0) && f <= MHZ(928.0) ? 0 : -1; }

// With dwell time: DR0 and DR1 carry nothing.
const uint8_t kDwell[8] = {0, 0, 11, 53, 125, 242, 242, 242};
// lwBandMaxPayload reads these dwell tables only when dwell is set. DR0 and DR1 then give 0, and
// lwDynTxConfig refuses RX1 for such an uplink under downlink dwell.
const uint8_t kDwellRep[8] = {0, 0, 11, 53, 125, 222, 222, 222};

// subPlanShift is indexed by subPlan & 3 and added to the default, RX2, beacon and ping
// frequencies. For example, sub-plan 1 moves 923.2 MHz to 921.4 MHz. kinds 0x7 admits all three
// channel kinds, 0 to 2, in lwDynAddChannel.
const lwDynPlan kPlan = {
    .name = "as923",
    .region = LW_REGION_AS923,
    .dr = lwDrEu,
    .drCount = 8,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {kDwell, kDwellRep}}, .count = 8},
    .maxUplinkDr = {7, 7},
    .maxTxPowerIdx = 7,
    .defaults = {MHZ(923.2), MHZ(923.4)},
    .defaultCount = 2,
    .rx2Freq = MHZ(923.2),
    .rx2Dr = 2,
    .maxEirp = 5,
    .upDwell = 1,
    .downDwell = 1,
    .beaconFreq = MHZ(923.4),
    .pingFreq = MHZ(923.4),
    .pingDr = 3,
    .subPlanShift = {0, -1800000, -6600000, -5900000},
    .subBand = as923SubBand,
    .kinds = 0x7,
    .dwellRx1 = true,
    .logUnknownDr = true,
    .extras = nullptr,
    .extraCount = 0,
};

} // namespace

// lwDynInit reads params->subPlan, so it must be set before this call. It also clears the channel
// table before adding the two defaults.
void as923_band_init(lwMacParams *params) { lwDynInit(&kPlan, params); }
int as923_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwDynDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue as923_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwDynPhyParam(&kPlan, type, arg, dwell);
}
int as923_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwDynTxConfig(&kPlan, req, out);
}
int as923_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwDynAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int as923_band_cflist(nsMote *mote, uint8_t out[16]) { return lwDynCfList(&kPlan, mote, out); }
void as923_band_reset_channels(nsMote *mote) { lwDynReset(&kPlan, mote); }
void as923_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwDynChannelSync(&kPlan, __func__, mote, enqueue);
}
// The beacon time is unused, because dynamic plans do not hop.
uint32_t as923_band_beacon_freq(uint32_t) { return lwDynBeaconFreq(&kPlan); }
uint32_t as923_band_pingslot_freq(const nsMote *mote, uint32_t)
{
    return lwDynPingSlotFreq(&kPlan, mote);
}

// ADR, LinkADR acceptance and DR validity need no plan data, so the shared lwDyn functions are
// used directly.
const lwBandOps lwBandAs923 = {
    .name = "AS923",
    .region = LW_REGION_AS923,
    .initDefaults = as923_band_init,
    .dataRateByPhy = as923_band_GetDataRateByPhyDr,
    .phyParam = as923_band_GetPhyParam,
    .txConfig = as923_band_GetTxConfig,
    .addChannel = as923_band_add_channel,
    .cfList = as923_band_cflist,
    .resetChannels = as923_band_reset_channels,
    .applyAdr = lwDynApplyAdr,
    .linkAdrAccepted = lwDynLinkAdrAccepted,
    .channelSync = as923_channel_sync,
    .drValid = lwDynDrValid,
    .beaconFreq = as923_band_beacon_freq,
    .pingSlotFreq = as923_band_pingslot_freq,
};
