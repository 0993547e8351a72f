// AU915: 64 + 8 fixed uplink channels from 915.2 MHz, uplink dwell time.
#include "region/common.h"

namespace {


#define LORA(bw, sf) {LW_MOD_LORA, bw, lwSfBit(sf)}
// Index 7 is empty (modulation 0), so lwBandRow refuses DR7 and lwBandDrByPhy never returns it.
// DR6 is the 500 kHz uplink rate and DR8 to DR13 are downlink rates.
const lwDrTableEntry kDr[14] = {
    LORA(LW_BW_125, 12), LORA(LW_BW_125, 11), LORA(LW_BW_125, 10), LORA(LW_BW_125, 9),
    LORA(LW_BW_125, 8), LORA(LW_BW_125, 7), LORA(LW_BW_500, 8), {},
    LORA(LW_BW_500, 12), LORA(LW_BW_500, 11), LORA(LW_BW_500, 10), LORA(LW_BW_500, 9),
    LORA(LW_BW_500, 8), LORA(LW_BW_500, 7),
};
#undef LORA

// Maximum payload in bytes by DR. Index 7 is 0, matching the empty DR.
const uint8_t kPayload[14] = {51, 51, 51, 115, 242, 242, 242, 0, 53, 129, 242, 242, 242, 242};
const uint8_t kPayloadRep[14] = {51, 51, 51, 115, 222, 222, 222, 0, 33, 109, 222, 222, 222, 222};
// With dwell set, DR0 and DR1 carry nothing.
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

// Uplink channels 0 to 63 are 915.2 + 0.2·n MHz and 64 to 71 are 915.9 + 1.6·(n−64) MHz, which
// five 16-bit mask words cover. RX1 answers on 923.3 + 0.6·(n % 8) MHz, so channel 10 maps to
// 924.5 MHz. validBelow 6 accepts DR0 to DR5 outright. dr500 6 accepts DR6 only while a channel
// from 64 to 71 is enabled. lowWordFirst 0 makes lwFixedApplyAdr check mask word 4 first.
const lwFixedPlan kPlan = {
    .name = "au915",
    .region = LW_REGION_AU915,
    .dr = kDr,
    .drCount = 14,
    .payload = {.size = {{kPayload, kPayloadRep}, {kDwell, kDwellRep}}, .count = 14},
    .maxUplinkDr = 6,
    .maxTxPowerIdx = 10,
    .words = 5,
    .count125 = 64,
    .base125 = MHZ(915.2),
    .step125 = MHZ(0.2),
    .count500 = 8,
    .base500 = MHZ(915.9),
    .step500 = MHZ(1.6),
    .dr500 = 6,
    .rx1Base = MHZ(923.3),
    .rx1Step = MHZ(0.6),
    .rx1Count = 8,
    .rx1Dr = kRx1Dr,
    .rx1DrRows = 7,
    .rx1DrCols = 6,
    .rx2Freq = MHZ(923.3),
    .rx2Dr = 8,
    .maxEirp = 13,
    .upDwell = 1,
    .pingDr = 10,
    .hopBase = MHZ(923.3),
    .hopStep = MHZ(0.6),
    .lowWordFirst = 0,
    .validBelow = 6,
    .extras = nullptr,
    .extraCount = 0,
};

} // namespace

// Beacon and ping-slot frequencies stay 0, which selects hopping from hopBase. Every channel stays
// disabled until add_channel enables it.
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
// A 125 kHz channel must be multi-SF, and a 500 kHz one standard LoRa at 500 kHz SF8. A frequency
// off the grid fails and is logged.
int au915_band_add_channel(int kind, uint32_t freq, uint8_t bw, uint32_t rate)
{
    return lwFixedAddChannel(&kPlan, __func__, kind, freq, bw, rate);
}
// Only MAC 1.0.3 devices get a CFList, which holds the channel masks. Otherwise this returns 0.
int au915_band_cflist(nsMote *mote, uint8_t out[16]) { return lwFixedCfList(&kPlan, mote, out); }
void au915_band_reset_channels(nsMote *mote) { lwFixedReset(&kPlan, mote); }
void au915_band_apply_adr(nsMote *mote, uint8_t dr, uint8_t power)
{
    lwFixedApplyAdr(&kPlan, mote, dr, power);
}
// The acknowledged mask words are copied before DR and power are taken over.
void au915_band_link_adr_accepted(nsMote *mote) { lwFixedLinkAdrAccepted(&kPlan, mote); }
void au915_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwFixedChannelSync(&kPlan, mote, enqueue);
}
bool au915_moteDataRateValidate(const nsMote *mote, uint8_t dr)
{
    return lwFixedDrValid(&kPlan, __func__, mote, dr);
}
// Without a configured beacon frequency, it hops over eight channels by beacon period.
uint32_t au915_band_beacon_freq(uint32_t beaconTime) { return lwFixedBeaconFreq(&kPlan, beaconTime); }
uint32_t au915_band_pingslot_freq(const nsMote *mote, uint32_t beaconTime)
{
    return lwFixedPingSlotFreq(&kPlan, mote, beaconTime);
}

// Every entry goes through kPlan, so the grid, masks and RX1 mapping come from that one table.
const lwBandOps lwBandAu915 = {
    .name = "AU915",
    .region = LW_REGION_AU915,
    .initDefaults = au915_band_init,
    .dataRateByPhy = au915_band_GetDataRateByPhyDr,
    .phyParam = au915_band_GetPhyParam,
    .txConfig = au915_band_GetTxConfig,
    .addChannel = au915_band_add_channel,
    .cfList = au915_band_cflist,
    .resetChannels = au915_band_reset_channels,
    .applyAdr = au915_band_apply_adr,
    .linkAdrAccepted = au915_band_link_adr_accepted,
    .channelSync = au915_channel_sync,
    .drValid = au915_moteDataRateValidate,
    .beaconFreq = au915_band_beacon_freq,
    .pingSlotFreq = au915_band_pingslot_freq,
};
