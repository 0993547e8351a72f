// US915: 64 + 8 fixed uplink channels, 8 downlink channels, hopping class B.
#include "region/common.h"

namespace {


// Builds one LoRa DR row with the rate as an SF bit: SF10 gives 1<<(10-6) = 16.
#define LORA(bw, sf) {LW_MOD_LORA, bw, lwSfBit(sf)}
// Indexed by DR. DR0 to DR4 are uplink rates, DR4 being SF8 at 500 kHz. DR5 to DR7 are zeroed, and
// modulation 0 marks them unused. DR8 to DR13 run from SF12 to SF7, all at 500 kHz.
const lwDrTableEntry kDr[14] = {
    LORA(LW_BW_125, 10), LORA(LW_BW_125, 9), LORA(LW_BW_125, 8), LORA(LW_BW_125, 7),
    LORA(LW_BW_500, 8), {}, {}, {},
    LORA(LW_BW_500, 12), LORA(LW_BW_500, 11), LORA(LW_BW_500, 10), LORA(LW_BW_500, 9),
    LORA(LW_BW_500, 8), LORA(LW_BW_500, 7),
};
#undef LORA

// Maximum payload by DR, 0 for the unused DR5 to DR7. The repeater table matches up to DR4 and is
// 20 bytes lower from DR8 on, e.g. 242 against 222.
const uint8_t kPayload[14] = {11, 53, 125, 242, 242, 0, 0, 0, 53, 129, 242, 242, 242, 242};
const uint8_t kPayloadRep[14] = {11, 53, 125, 242, 242, 0, 0, 0, 33, 109, 222, 222, 222, 222};

// RX1 DR by uplink DR 0..4 and RX1DrOffset 0..3.
const uint8_t kRx1Dr[5 * 4] = {
    10, 9, 8, 8,
    11, 10, 9, 8,
    12, 11, 10, 9,
    13, 12, 11, 10,
    13, 13, 12, 11,
};

// PhyParam answers with no matching plan field. Beacons hop over 8 channels from 923.3 MHz in 600
// kHz steps, so the last one is 923.3 + 7 × 0.6 = 927.5 MHz.
const lwPhyExtra kExtras[] = {
    {.type = LW_PHY_MIN_RX_DR, .value = 8},
    {.type = LW_PHY_DEF_RX2_DR, .value = 8},
    {.type = LW_PHY_BEACON_FREQ, .value = MHZ(923.3)},
    {.type = LW_PHY_BEACON_DR, .value = 8},
    {.type = LW_PHY_BEACON_CHANNEL_STEP, .value = 600000},
    {.type = LW_PHY_BEACON_CHANNELS, .value = 8},
    {.type = LW_PHY_PING_SLOT_DR, .value = 8},
};

const lwFixedPlan kPlan = {
    .name = "us915",
    .region = LW_REGION_US915,
    .dr = kDr,
    .drCount = 14,
    .payload = {.size = {{kPayload, kPayloadRep}, {nullptr, nullptr}}, .count = 14},
    .maxUplinkDr = 4,
    .maxTxPowerIdx = 14,
    .words = 5,
    .count125 = 64,
    .base125 = MHZ(902.3),
    .step125 = MHZ(0.2),
    .count500 = 8,
    .base500 = MHZ(903.0),
    .step500 = MHZ(1.6),
    .dr500 = 4,
    .rx1Base = MHZ(923.3),
    .rx1Step = MHZ(0.6),
    .rx1Count = 8,
    .rx1Dr = kRx1Dr,
    .rx1DrRows = 5,
    .rx1DrCols = 4,
    .rx2Freq = MHZ(923.3),
    .rx2Dr = 8,
    .maxEirp = 13,
    .upDwell = 0,
    .pingDr = 8,
    .hopBase = MHZ(923.3),
    .hopStep = MHZ(0.6),
    .lowWordFirst = 0,
    .validBelow = 4,
    .extras = kExtras,
    .extraCount = sizeof(kExtras) / sizeof(kExtras[0]),
};

} // namespace

// Hands this plan to lwFixedInit, which writes the region's defaults into params.
void us915_band_init(lwMacParams *params) { lwFixedInit(&kPlan, params); }
int us915_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwFixedDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue us915_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwFixedPhyParam(&kPlan, type, arg, dwell);
}
int us915_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwFixedTxConfig(&kPlan, req, out);
}
int us915_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwFixedAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int us915_band_cflist(nsMote *mote, uint8_t out[16]) { return lwFixedCfList(&kPlan, mote, out); }
void us915_band_reset_channels(nsMote *mote) { lwFixedReset(&kPlan, mote); }
// Fixed plans need this plan in the ADR step, so unlike the dynamic regions they wrap it.
void us915_band_apply_adr(nsMote *mote, uint8_t dr, uint8_t power)
{
    lwFixedApplyAdr(&kPlan, mote, dr, power);
}
void us915_band_link_adr_accepted(nsMote *mote) { lwFixedLinkAdrAccepted(&kPlan, mote); }
void us915_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwFixedChannelSync(&kPlan, mote, enqueue);
}
// The wrapper's own name goes along with the device and DR to the shared check.
bool us915_moteDataRateValidate(const nsMote *mote, uint8_t dr)
{
    return lwFixedDrValid(&kPlan, __func__, mote, dr);
}
// The beacon time is passed on because the beacon hops over the eight channels in kExtras.
uint32_t us915_band_beacon_freq(uint32_t beaconTime) { return lwFixedBeaconFreq(&kPlan, beaconTime); }
uint32_t us915_band_pingslot_freq(const nsMote *mote, uint32_t beaconTime)
{
    return lwFixedPingSlotFreq(&kPlan, mote, beaconTime);
}

// lwBandOpsGet finds this table by LW_REGION_US915. Every entry is a wrapper bound to this fixed
// plan.
const lwBandOps lwBandUs915 = {
    .name = "US915",
    .region = LW_REGION_US915,
    .initDefaults = us915_band_init,
    .dataRateByPhy = us915_band_GetDataRateByPhyDr,
    .phyParam = us915_band_GetPhyParam,
    .txConfig = us915_band_GetTxConfig,
    .addChannel = us915_band_add_channel,
    .cfList = us915_band_cflist,
    .resetChannels = us915_band_reset_channels,
    .applyAdr = us915_band_apply_adr,
    .linkAdrAccepted = us915_band_link_adr_accepted,
    .channelSync = us915_channel_sync,
    .drValid = us915_moteDataRateValidate,
    .beaconFreq = us915_band_beacon_freq,
    .pingSlotFreq = us915_band_pingslot_freq,
};
