// NewChannelAns: the answer to the band plan's NewChannelReq.
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "motedb.h"
#include "nsrecords.h"

// Applies the NewChannelReq whose index, frequency and DR range the device record holds. An index
// of 255 means nothing is pending; any index past NS_MOTE_CHANNELS is also ignored.
void lwMacNewChannelAns(nsMote *mote, const nsRxPacket *, const uint8_t *cmd)
{
    uint8_t status = cmd[1];
    dbgLog(lwMacDbg(), dbgLevelInfo, "%s: NEW_CHANNEL_ANS status:0x%02x", __func__, status);
    uint8_t idx = mote->newChanIndex;
    if (idx == 255 || idx >= NS_MOTE_CHANNELS)
        return;
    nsMoteChannel &ch = mote->channels[idx];
    // The frequency and DR range are stored even when the device rejected the channel. A rejected
    // channel carries NS_CHAN_NOT_ACKED.
    ch.freq = mote->newChanFreq;
    ch.drRange = mote->newChanDrRange;
    bool drOk = status & 0x02, freqOk = status & 0x01;
    if (drOk && freqOk) {
        // Channel idx sits in word idx/16 at bit idx%16, so channel 18 sets bit 2 of chanMask[1].
        // Enabling a channel marks that a LinkADRReq is required.
        mote->chanMask[idx / 16] = uint16_t(mote->chanMask[idx / 16] | 1u << (idx % 16));
        ch.flags = uint8_t(ch.flags & ~NS_CHAN_NOT_ACKED);
        mote->linkAdrReqRequired = 1;
    } else {
        ch.flags |= NS_CHAN_NOT_ACKED;
    }
    const uint8_t *e = mote->cfg.devEui;
    dbgLog(lwMacDbg(), dbgLevelInfo,
           "Update mote %02x%02x%02x%02x%02x%02x%02x%02x chanmask[%d] - %04x, Slave ID %d, freq "
           "%d, DrMin %d, DrMax %d - DrRange OK : %d, Frequency OK : %d",
           e[7], e[6], e[5], e[4], e[3], e[2], e[1], e[0], idx / 16, mote->chanMask[idx / 16],
           idx, int(ch.freq), ch.drRange & 0x0F, ch.drRange >> 4, drOk, freqOk);
    // Cleared so that a repeated answer finds nothing pending.
    mote->newChanIndex = 255;
    dbUpdateMoteEntryGrouped(mote);
}
