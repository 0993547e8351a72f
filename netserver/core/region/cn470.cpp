// CN470: 96 fixed uplink channels from 470.3 MHz, 48 downlink channels from 500.3 MHz.
#include "region/common.h"

namespace {


const lwFixedPlan kPlan = {
    "cn470", LW_REGION_CN470, lwDr125, 6,
    {{{lwPayloadEu, lwPayloadEuRep}, {nullptr, nullptr}}, 6},
    5, 7,
    6, 96, MHZ(470.3), MHZ(0.2), 0, 0, 0, 0xFF,
    MHZ(500.3), MHZ(0.2), 48, nullptr, 0, 6,
    MHZ(505.3), 0, 7, 0, 2,
    MHZ(508.3), MHZ(0.2),
    1, -1,
    nullptr, 0,
};

} // namespace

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
    const int ch = lwFixedChannel(&kPlan, freq);
    if (ch < 0 || kind != LORA_MULTI)
        return -1;
    lwPlan.mask[ch / 16] |= uint16_t(1u << (ch % 16));
    dbgLog(lwBandDbg(), dbgLevelInfo, "%s: Add Channel %d DR_0 ~ DR_5", __func__, ch);
    return 0;
}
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
uint32_t cn470_band_beacon_freq(uint32_t beaconTime) { return lwFixedBeaconFreq(&kPlan, beaconTime); }
uint32_t cn470_band_pingslot_freq(const nsMote *mote, uint32_t beaconTime)
{
    return lwFixedPingSlotFreq(&kPlan, mote, beaconTime);
}

const lwBandOps lwBandCn470 = {
    "CN470", LW_REGION_CN470, cn470_band_init, cn470_band_GetDataRateByPhyDr,
    cn470_band_GetPhyParam, cn470_band_GetTxConfig, cn470_band_add_channel, cn470_band_cflist,
    cn470_band_reset_channels, cn470_band_apply_adr, cn470_band_link_adr_accepted,
    cn470_channel_sync, cn470_moteDataRateValidate, cn470_band_beacon_freq,
    cn470_band_pingslot_freq,
};
