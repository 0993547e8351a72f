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
    lwAdrResult r{std::max(uplinkDr, drMin), power};
    float snr = 20.0f;
    for (int i = 0; i < LW_ADR_SNR_HISTORY; i++)
        snr = std::min(snr, hist[i]);
    int n = int((snr - lwRequiredSnr(sfBit) - float(lim.marginDb)) / 3.0f);
    for (; n > 0; n--) {
        if (r.dr < lim.topDr)
            r.dr++;
        else if (r.power < lim.highestPowerIdx)
            r.power++;
        else
            break;
    }
    for (; n < 0; n++) {
        if (r.power <= lim.lowestPowerIdx) {
            r.power = lim.lowestPowerIdx;
            break;
        }
        r.power--;
    }
    return r;
}
