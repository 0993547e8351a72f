/*
 * Decodes uplink MAC commands and passes each to its handler through a table that gives every
 * known CID and its length, CID included. nsParseMacCommand picks the bytes. On FPort 0 with a
 * payload, it uses the FRMPayload decrypted with the NwkSKey under the uplink counter; otherwise
 * it uses FOpts. lwParseMacCmd walks those bytes and calls the handlers in frame order, so a later
 * handler sees what an earlier one changed. The file also holds the "lorawan" log, the 3-byte
 * frequency encoding used by requests, and a bounded hex trace.
 */
#include <cstdio>

#include "lwcrypto.h"
#include "mac/lwmac.h"
#include "mac/macint.h"
#include "nsrecords.h"
#include "uplink.h"

// Looked up by a linear scan. Each CID appears once, so at most one entry matches.
static const lwMacUplinkCmd kUplinkCmds[] = {
    {LW_MAC_LINK_CHECK, 1, lwMacLinkCheckReq},
    {LW_MAC_LINK_ADR, 2, lwMacLinkAdrAns},
    {LW_MAC_RX_PARAM_SETUP, 2, lwMacRxParamSetupAns},
    {LW_MAC_DEV_STATUS, 3, lwMacDevStatusAns},
    {LW_MAC_NEW_CHANNEL, 2, lwMacNewChannelAns},
    {LW_MAC_RX_TIMING_SETUP, 1, lwMacRxTimingSetupAns},
    {LW_MAC_TX_PARAM_SETUP, 1, lwMacTxParamSetupAns},
    {LW_MAC_DEVICE_TIME, 1, lwMacDeviceTimeReq},
    {LW_MAC_PING_SLOT_INFO, 2, lwMacPingSlotInfoReq},
    {LW_MAC_PING_SLOT_CHANNEL, 2, lwMacPingSlotChannelAns},
    {LW_MAC_BEACON_FREQ, 2, lwMacBeaconFreqAns},
};

dbgModule *lwMacDbg()
{
    static dbgModule *m = dbgModuleGet("lorawan");
    return m;
}

void lwMacPutFreq(uint8_t *out, uint32_t hz)
{
    // The frequency goes in 100 Hz units as 24 bits, little-endian. 868100000 Hz becomes 8681000 =
    // 0x847628, which gives the bytes 28 76 84.
    uint32_t f = hz / 100;
    out[0] = uint8_t(f);
    out[1] = uint8_t(f >> 8);
    out[2] = uint8_t(f >> 16);
}

// " %02x" per byte, at most 63 characters.
void lwMacHexTrace(const char *func, const char *what, const uint8_t *b, size_t n)
{
    char text[64];
    size_t used = 0;
    text[0] = '\0';
    // Each byte takes 3 characters, and the loop stops once fewer than 4 places remain. At most 21
    // bytes (63 characters plus the NUL) are shown.
    for (size_t i = 0; i < n && used + 3 < sizeof text; i++)
        used += size_t(snprintf(text + used, sizeof text - used, " %02x", b[i]));
    dbgLog(lwMacDbg(), dbgLevelDebug, "%s:%s%s", func, what, text);
}

void lwParseMacCmd(const nsRxPacket *pkt, nsMote *mote, const uint8_t *cmd, size_t len)
{
    dbgLog(lwMacDbg(), dbgLevelDebug, "%s: receive mac cmd", __func__);
    lwMacHexTrace(__func__, "mac-cmd", cmd, len);
    size_t at = 0;
    while (at < len) {
        const lwMacUplinkCmd *c = nullptr;
        for (const auto &e : kUplinkCmds)
            if (e.cid == cmd[at])
                c = &e;
        if (!c) {
            dbgLog(lwMacDbg(), dbgLevelInfo, "%s: unknow mac cmd %02x", __func__, cmd[at]);
            return;
        }
        // A command cut short by the end of the frame is not read.
        if (len - at < c->len) {
            dbgLog(lwMacDbg(), dbgLevelInfo, "%s: truncated mac cmd %02x", __func__, cmd[at]);
            return;
        }
        c->handle(mote, pkt, cmd + at);
        at += c->len;
    }
}

void nsParseMacCommand(nsMote *mote, const nsRxPacket *pkt)
{
    lwFrameView v;
    if (!lwDataFrameView(pkt->payload, pkt->size, &v))
        return;
    // When FPort 0 carries commands, FOpts is not parsed.
    if (v.hasFPort && v.fport == 0 && v.payloadLen > 0) {
        dbgLog(lwMacDbg(), dbgLevelDebug, "%s: MAC commands encrypted on port 0", __func__);
        uint8_t plain[256];
        // The decryption uses mote->fCntUp as the frame counter, so fCntUp must already hold this
        // frame's counter.
        lwPayloadEncrypt(mote->nwkSKey, v.payload, v.payloadLen, mote->devAddr, LW_DIR_UP,
                         mote->fCntUp, plain);
        lwParseMacCmd(pkt, mote, plain, v.payloadLen);
    } else if (v.foptsLen > 0) {
        dbgLog(lwMacDbg(), dbgLevelDebug, "%s: MAC commands in FOpts", __func__);
        lwParseMacCmd(pkt, mote, v.fopts, v.foptsLen);
    }
}
