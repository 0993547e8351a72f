// AU915: 64 + 8 fixed uplink channels from 915.2 MHz, uplink dwell time.
#include "region/common.h"

namespace {


#define LORA(bw, sf) {LW_MOD_LORA, bw, lwSfBit(sf)}
const lwDrTableEntry kDr[14] = {
    LORA(LW_BW_125, 12), LORA(LW_BW_125, 11), LORA(LW_BW_125, 10), LORA(LW_BW_125, 9),
    LORA(LW_BW_125, 8), LORA(LW_BW_125, 7), LORA(LW_BW_500, 8), {},
    LORA(LW_BW_500, 12), LORA(LW_BW_500, 11), LORA(LW_BW_500, 10), LORA(LW_BW_500, 9),
    LORA(LW_BW_500, 8), LORA(LW_BW_500, 7),
};
#undef LORA

const uint8_t kPayload[14] = {51, 51, 51, 115, 242, 242, 242, 0, 53, 129, 242, 242, 242, 242};
const uint8_t kPayloadRep[14] = {51, 51, 51, 115, 222, 222, 222, 0, 33, 109, 222, 222, 222, 222};
const uint8_t kDwell[14] = {0, 0, 11, 53, 125, 242, 242, 0, 53, 129, 242, 242, 242, 242};
const uint8_t kDwellRep[14] = {0, 0, 11, 53, 125, 222, 222, 0, 33, 109, 222, 222, 222, 222};

// RX1 DR by uplink DR 0..6 and RX1DrOffset 0..5.
const uint8_t kRx1Dr[7 * 6] = {
    8, 8, 8, 8, 8, 8,
    9, 8, 8, 8, 8, 8,
    10, 9, 8, 8, 8, 8,
    11, 10, 9, 8, 8, 8,
    12, 11, 10, 9, 8, 8,
    13, 12, 11, 10, 9, 8,
    13, 13, 12, 11, 10, 9,
};

const lwFixedPlan kPlan = {
    "au915", LW_REGION_AU915, kDr, 14,
    {{{kPayload, kPayloadRep}, {kDwell, kDwellRep}}, 14},
    6, 10,
    5, 64, MHZ(915.2), MHZ(0.2), 8, MHZ(915.9), MHZ(1.6), 6,
    MHZ(923.3), MHZ(0.6), 8, kRx1Dr, 7, 6,
    MHZ(923.3), 8, 13, 1, 10,
    MHZ(923.3), MHZ(0.6),
    0, 6,
    nullptr, 0,
};

} // namespace

void au915_band_init(lwMacParams *params) { lwFixedInit(&kPlan, params); }
int au915_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwFixedDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue au915_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwFixedPhyParam(&kPlan, type, arg, dwell);
}
int au915_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwFixedTxConfig(&kPlan, req, out);
}
int au915_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwFixedAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
int au915_band_cflist(nsMote *mote, uint8_t out[16]) { return lwFixedCfList(&kPlan, mote, out); }
void au915_band_reset_channels(nsMote *mote) { lwFixedReset(&kPlan, mote); }
void au915_band_apply_adr(nsMote *mote, uint8_t dr, uint8_t power)
{
    lwFixedApplyAdr(&kPlan, mote, dr, power);
}
void au915_band_link_adr_accepted(nsMote *mote) { lwFixedLinkAdrAccepted(&kPlan, mote); }
void au915_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwFixedChannelSync(&kPlan, mote, enqueue);
}
bool au915_moteDataRateValidate(const nsMote *mote, uint8_t dr)
{
    return lwFixedDrValid(&kPlan, __func__, mote, dr);
}
uint32_t au915_band_beacon_freq(uint32_t beaconTime) { return lwFixedBeaconFreq(&kPlan, beaconTime); }
uint32_t au915_band_pingslot_freq(const nsMote *mote, uint32_t beaconTime)
{
    return lwFixedPingSlotFreq(&kPlan, mote, beaconTime);
}

const lwBandOps lwBandAu915 = {
    "AU915", LW_REGION_AU915, au915_band_init, au915_band_GetDataRateByPhyDr,
    au915_band_GetPhyParam, au915_band_GetTxConfig, au915_band_add_channel, au915_band_cflist,
    au915_band_reset_channels, au915_band_apply_adr, au915_band_link_adr_accepted,
    au915_channel_sync, au915_moteDataRateValidate, au915_band_beacon_freq,
    au915_band_pingslot_freq,
};
