// Adaptive data rate: picks a device's DR and TX power index from the SNR of
// its recent uplinks and queues LinkADRReq.
#pragma once

#include <cstdint>

struct nsMote;

#define LW_ADR_SNR_HISTORY 3
#define LW_ADR_SNR_INITIAL (-30.0f)

// SNR a LoRa demodulator needs at the SF of `sfBit` (1 << (SF - 6)); 0 for FSK.
float lwRequiredSnr(uint32_t sfBit);

struct lwAdrLimits {
    int topDr;            // highest DR the device may be moved to
    int drMin;            // configured lowest DR (negative counts as 0)
    int highestPowerIdx;  // lowest power
    int lowestPowerIdx;   // highest power
    int marginDb;
};

struct lwAdrResult {
    int dr;
    int power;
};

// The DR/power stepping on its own: `hist` is the SNR history, `uplinkDr` the
// uplink's DR, `power` the device's current TX power index.
lwAdrResult lwAdrDecide(const float hist[LW_ADR_SNR_HISTORY], int uplinkDr, uint32_t sfBit,
                        int power, const lwAdrLimits &lim);

// Resets the device's ADR state to the band plan's defaults.
void lwAdrInit(nsMote *mote);
// Records the uplink SNR in the device's history.
void lwAdrRecordSnr(nsMote *mote, float snr);
// Runs ADR for the device's last uplink and queues LinkADRReq when needed.
void lwADR(nsMote *mote, uint8_t uplinkDr, uint32_t sfBit);
