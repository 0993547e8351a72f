// Uplink MAC-command handlers, one per file, and what they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbg.h"

struct nsMote;
struct nsRxPacket;

// `cmd` points at the CID; the parser guarantees the command's full length.
typedef void (*lwMacHandler)(nsMote *mote, const nsRxPacket *pkt, const uint8_t *cmd);

struct lwMacUplinkCmd {
    uint8_t cid;
    uint8_t len;  // CID included
    lwMacHandler handle;
};

dbgModule *lwMacDbg();
// Frequency as the 3 bytes of frequency / 100 in a command.
void lwMacPutFreq(uint8_t *out, uint32_t hz);

void lwMacLinkCheckReq(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacLinkAdrAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacRxParamSetupAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacDevStatusAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacNewChannelAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacRxTimingSetupAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacTxParamSetupAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacDeviceTimeReq(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacPingSlotInfoReq(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacPingSlotChannelAns(nsMote *, const nsRxPacket *, const uint8_t *);
void lwMacBeaconFreqAns(nsMote *, const nsRxPacket *, const uint8_t *);

// Debug line "<func>:<what> xx xx ..." (at most 63 characters of bytes).
void lwMacHexTrace(const char *func, const char *what, const uint8_t *b, size_t n);
