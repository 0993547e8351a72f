/*
 * Splits ADR into a pure step, lwAdrDecide, and the device glue in lwADR. lwADR fetches the band
 * limits, lowers the top DR to one the device can use, runs the step on the device's SNR ring and
 * queues one LinkADRReq per flagged channel-mask block. lwAdrRecordSnr fills the ring that
 * lwAdrDecide scans, and lwAdrInit seeds every slot with LW_ADR_SNR_INITIAL.
 */
#include "adr.h"

#include <algorithm>

float lwRequiredSnr(uint32_t sfBit)
{
    switch (sfBit) {
    case 0x02: return -7.5f;   // SF7
    case 0x04: return -10.0f;  // SF8
    case 0x08: return -12.5f;  // SF9
    case 0x10: return -15.0f;  // SF10
    case 0x20: return -17.5f;  // SF11
    case 0x40: return -20.0f;  // SF12
    default: return 0.0f;
    }
}

lwAdrResult lwAdrDecide(const float hist[LW_ADR_SNR_HISTORY], int uplinkDr, uint32_t sfBit,
                        int power, const lwAdrLimits &lim)
{
    int drMin = std::max(lim.drMin, 0);
    // The DR starts at the uplink's DR, raised to drMin when it is lower.
    lwAdrResult r{std::max(uplinkDr, drMin), power};
    // Starting at 20 caps the headroom. The minimum over the history is used, so a single weak
    // uplink holds the device back.
    float snr = 20.0f;
    for (int i = 0; i < LW_ADR_SNR_HISTORY; i++)
        snr = std::min(snr, hist[i]);
    // Each 3 dB of headroom is one step, and int() truncates toward zero. With SF7 (needs -7.5),
    // worst SNR 5 and margin 10, (5 + 7.5 - 10) / 3 = 0.83 gives n = 0; a worst SNR of 9 gives
    // 1.83, so n = 1.
    int n = int((snr - lwRequiredSnr(sfBit) - float(lim.marginDb)) / 3.0f);
    // Positive steps raise the DR up to topDr first, then raise the power index (less power) up to
    // highestPowerIdx; any steps left over are dropped.
    for (; n > 0; n--) {
        if (r.dr < lim.topDr)
            r.dr++;
        else if (r.power < lim.highestPowerIdx)
            r.power++;
        else
            break;
    }
    // Negative steps only lower the power index (more power) and never the DR; reaching
    // lowestPowerIdx clamps the index and stops.
    for (; n < 0; n++) {
        if (r.power <= lim.lowestPowerIdx) {
            r.power = lim.lowestPowerIdx;
            break;
        }
        r.power--;
    }
    return r;
}

// Device-level ADR.

#include "dbg.h"
#include "mac/lwmac.h"
#include "nsrecords.h"
#include "region/region.h"

void lwAdrInit(nsMote *mote)
{
    for (float &s : mote->snrHistory)
        s = LW_ADR_SNR_INITIAL;
    mote->snrIndex = 0;
    mote->linkAdrReqRequired = 0;
    mote->dr = uint8_t(lwBandPhyParam(LW_PHY_DEF_DR, 0, 0).value);
    mote->txPowerIdx = uint8_t(lwBandPhyParam(LW_PHY_DEF_TX_POWER, 0, 0).value);
}

void lwAdrRecordSnr(nsMote *mote, float snr)
{
    // The modulo keeps an out-of-range index inside the array.
    mote->snrHistory[mote->snrIndex % LW_ADR_SNR_HISTORY] = snr;
    mote->snrIndex = uint8_t((mote->snrIndex + 1) % LW_ADR_SNR_HISTORY);
}

void lwADR(nsMote *mote, uint8_t uplinkDr, uint32_t sfBit)
{
    lwAdrLimits lim{};
    lim.highestPowerIdx = int(lwBandPhyParam(LW_PHY_MAX_TX_POWER_IDX, 0, 0).value);
    lim.lowestPowerIdx = int(lwBandPhyParam(LW_PHY_MIN_TX_POWER_IDX, 0, 0).value);
    lim.drMin = lwParams.drMin < 0 ? 0 : lwParams.drMin;
    lim.marginDb = lwParams.adrMarginDb;
    int top = int(lwBandPhyParam(LW_PHY_MAX_UPLINK_DR, 0, mote->upDwell).value);
    if (lwParams.drMax < top)
        top = lwParams.drMax;
    // Walks the top DR down past values lwBandDrValid rejects for this device, stopping at drMin.
    while (top > lim.drMin && !lwBandDrValid(mote, uint8_t(top)))
        top--;
    lim.topDr = top;

    lwAdrResult r = lwAdrDecide(mote->snrHistory, uplinkDr, sfBit, mote->txPowerIdx, lim);
    // Nothing is sent when the decision matches the uplink and no request is flagged as required.
    if (r.dr == uplinkDr && r.power == mote->txPowerIdx && !mote->linkAdrReqRequired)
        return;
    static dbgModule *dbg = dbgModuleGet("lorawan");
    dbgLog(dbg, dbgLevelInfo, "%s: Adjusting DR: %d TxPwIdx: %d", __func__, r.dr, r.power);
    lwBandApplyAdr(mote, uint8_t(r.dr), uint8_t(r.power));
    // One LinkADRReq goes out for each channel-mask block whose bit is set in adrMaskBlocksToSend,
    // each carrying the same DR and power.
    for (int b = 0; b < NS_CHMASK_WORDS; b++)
        if (mote->adrMaskBlocksToSend & (1u << b))
            lwLinkAdrReq(mote, uint8_t(r.dr), uint8_t(r.power), uint8_t(b),
                         mote->adrMaskBlocks[b]);
}
