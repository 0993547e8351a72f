// CN470: 96 fixed uplink channels from 470.3 MHz, 48 downlink channels from 500.3 MHz.
#include "region/common.h"

namespace {


// There are 96 uplink channels at 470.3 + 0.2·n MHz, filling six mask words, and no 500 kHz
// channels. There are no dwell tables, so lwBandMaxPayload uses the plain ones. Without an RX1 DR
// table, RX1 takes the uplink DR minus RX1DrOffset, floored at 0, and an offset of 6 or more is
// refused. RX1 answers on 500.3 + 0.2·(n % 48) MHz, so channel 50 maps to 500.7 MHz. validBelow −1
// makes every DR valid.
const lwFixedPlan kPlan = {
    .name = "cn470",
    .region = LW_REGION_CN470,
    .dr = lwDr125,
    .drCount = 6,
    .payload = {.size = {{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, .count = 6},
    .maxUplinkDr = 5,
    .maxTxPowerIdx = 7,
    .words = 6,
    .count125 = 96,
    .base125 = MHZ(470.3),
    .step125 = MHZ(0.2),
    .count500 = 0,
    .base500 = 0,
    .step500 = 0,
    .dr500 = 0xFF,
    .rx1Base = MHZ(500.3),
    .rx1Step = MHZ(0.2),
    .rx1Count = 48,
    .rx1Dr = nullptr,
    .rx1DrRows = 0,
    .rx1DrCols = 6,
    .rx2Freq = MHZ(505.3),
    .rx2Dr = 0,
    .maxEirp = 7,
    .upDwell = 0,
    .pingDr = 2,
    .hopBase = MHZ(508.3),
    .hopStep = MHZ(0.2),
    .lowWordFirst = 1,
    .validBelow = -1,
    .extras = nullptr,
    .extraCount = 0,
};

} // namespace

// Beacon and ping-slot frequencies stay 0, so both hop from 508.3 MHz in 0.2 MHz steps over eight
// channels.
void cn470_band_init(lwMacParams *params) { lwFixedInit(&kPlan, params); }
int cn470_band_GetDataRateByPhyDr(uint8_t mod, uint8_t bw, uint32_t rate)
{
    return lwFixedDataRate(&kPlan, mod, bw, rate);
}
lwPhyValue cn470_band_GetPhyParam(int type, uint32_t arg, uint8_t dwell)
{
    return lwFixedPhyParam(&kPlan, type, arg, dwell);
}
int cn470_band_GetTxConfig(const lwTxConfigReq *req, lwTxConfig *out)
{
    return lwFixedTxConfig(&kPlan, req, out);
}
// Multi-SF channels only; anything else is left out.
int cn470_band_add_channel(int kind, uint32_t freq, uint8_t, uint32_t)
{
    // For example, 471.9 MHz is channel 8. A frequency off the 0.2 MHz grid, or past channel 95,
    // gives −1.
    const int ch = lwFixedChannel(&kPlan, freq);
    // Bandwidth and rate are not checked, and a refused channel is not logged.
    if (ch < 0 || kind != LORA_MULTI)
        return -1;
    // Bit ch % 16 of word ch / 16. Channel 8 sets bit 8 of word 0, and channel 40 sets bit 8 of
    // word 2.
    lwPlan.mask[ch / 16] |= uint16_t(1u << (ch % 16));
    dbgLog(lwBandDbg(), dbgLevelInfo, "%s: Add Channel %d DR_0 ~ DR_5", __func__, ch);
    return 0;
}
// Only MAC 1.0.3 devices get the six mask words, in bytes 0 to 11 with CFListType 1.
int cn470_band_cflist(nsMote *mote, uint8_t out[16]) { return lwFixedCfList(&kPlan, mote, out); }
void cn470_band_reset_channels(nsMote *mote) { lwFixedReset(&kPlan, mote); }
void cn470_band_apply_adr(nsMote *mote, uint8_t dr, uint8_t power)
{
    lwFixedApplyAdr(&kPlan, mote, dr, power);
}
void cn470_band_link_adr_accepted(nsMote *mote) { lwFixedLinkAdrAccepted(&kPlan, mote); }
void cn470_channel_sync(nsMote *mote, lwBandEnqueue enqueue)
{
    lwFixedChannelSync(&kPlan, mote, enqueue);
}
bool cn470_moteDataRateValidate(const nsMote *mote, uint8_t dr)
{
    return lwFixedDrValid(&kPlan, __func__, mote, dr);
}
// Without a configured frequency, it hops by beacon period.
uint32_t cn470_band_beacon_freq(uint32_t beaconTime) { return lwFixedBeaconFreq(&kPlan, beaconTime); }
uint32_t cn470_band_pingslot_freq(const nsMote *mote, uint32_t beaconTime)
{
    return lwFixedPingSlotFreq(&kPlan, mote, beaconTime);
}

const lwBandOps lwBandCn470 = {
    .name = "CN470",
    .region = LW_REGION_CN470,
    .initDefaults = cn470_band_init,
    .dataRateByPhy = cn470_band_GetDataRateByPhyDr,
    .phyParam = cn470_band_GetPhyParam,
    .txConfig = cn470_band_GetTxConfig,
    .addChannel = cn470_band_add_channel,
    .cfList = cn470_band_cflist,
    .resetChannels = cn470_band_reset_channels,
    .applyAdr = cn470_band_apply_adr,
    .linkAdrAccepted = cn470_band_link_adr_accepted,
    .channelSync = cn470_channel_sync,
    .drValid = cn470_moteDataRateValidate,
    .beaconFreq = cn470_band_beacon_freq,
    .pingSlotFreq = cn470_band_pingslot_freq,
};
