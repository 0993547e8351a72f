// US915: 64 + 8 fixed uplink channels, 8 downlink channels, hopping class B.
#include "region/common.h"

namespace {


#define LORA(bw, sf) {LW_MOD_LORA, bw, lwSfBit(sf)}
const lwDrTableEntry kDr[14] = {
    LORA(LW_BW_125, 10), LORA(LW_BW_125, 9), LORA(LW_BW_125, 8), LORA(LW_BW_125, 7),
    LORA(LW_BW_500, 8), {}, {}, {},
    LORA(LW_BW_500, 12), LORA(LW_BW_500, 11), LORA(LW_BW_500, 10), LORA(LW_BW_500, 9),
    LORA(LW_BW_500, 8), LORA(LW_BW_500, 7),
};
#undef LORA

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

const lwPhyExtra kExtras[] = {
    {1, 8}, {26, 8}, {49, MHZ(923.3)}, {51, 8}, {52, 600000}, {53, 8}, {54, 8},
};

const lwFixedPlan kPlan = {
    "us915", LW_REGION_US915, kDr, 14,
    {{{kPayload, kPayloadRep}, {nullptr, nullptr}}, 14},
    4, 14,
    5, 64, MHZ(902.3), MHZ(0.2), 8, MHZ(903.0), MHZ(1.6), 4,
    MHZ(923.3), MHZ(0.6), 8, kRx1Dr, 5, 4,
    MHZ(923.3), 8, 13, 0, 8,
    MHZ(923.3), MHZ(0.6),
    0, 4,
    kExtras, sizeof(kExtras) / sizeof(kExtras[0]),
};

} // namespace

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
void us915_band_apply_adr(nsMote *mote, uint8_t dr, uint8_t power)
{
    lwFixedApplyAdr(&kPlan, mote, dr, power);
}
void us915_band_link_adr_accepted(nsMote *mote) { lwFixedLinkAdrAccepted(&kPlan, mote); }
void us915_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwFixedChannelSync(&kPlan, mote, enqueue);
}
bool us915_moteDataRateValidate(const nsMote *mote, uint8_t dr)
{
    return lwFixedDrValid(&kPlan, __func__, mote, dr);
}
uint32_t us915_band_beacon_freq(uint32_t beaconTime) { return lwFixedBeaconFreq(&kPlan, beaconTime); }
uint32_t us915_band_pingslot_freq(const nsMote *mote, uint32_t beaconTime)
{
    return lwFixedPingSlotFreq(&kPlan, mote, beaconTime);
}

const lwBandOps lwBandUs915 = {
    "US915", LW_REGION_US915, us915_band_init, us915_band_GetDataRateByPhyDr,
    us915_band_GetPhyParam, us915_band_GetTxConfig, us915_band_add_channel, us915_band_cflist,
    us915_band_reset_channels, us915_band_apply_adr, us915_band_link_adr_accepted,
    us915_channel_sync, us915_moteDataRateValidate, us915_band_beacon_freq,
    us915_band_pingslot_freq,
};
