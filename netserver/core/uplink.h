// Uplink processing: received packets are classified, joins and data frames
// checked against the device records, copies from several gateways gathered
// for 200 ms, the best copy applied to the session and reported to the
// application server (nsAppUplink) and to downlink scheduling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwshared.h"

struct mdEvent;
struct nsMote;
struct nsRxPacket;

#define NS_GATHER_MS 200
#define NS_FCNT_MAX_GAP 0x4000u
#define NS_NO_FPORT 254

// Parts of a data frame (PHYPayload of `len` bytes).
struct lwFrameView {
    uint8_t mhdr;
    uint32_t devAddr;
    uint8_t fctrl;
    uint16_t fcnt;            // as carried (16 bits)
    const uint8_t *fopts;
    uint8_t foptsLen;
    bool hasFPort;
    uint8_t fport;            // NS_NO_FPORT when the frame has none
    const uint8_t *payload;   // FRMPayload as carried
    size_t payloadLen;
};
// False when the frame is shorter than MHDR, FHDR with its FOpts and MIC.
bool lwDataFrameView(const uint8_t *phy, size_t len, lwFrameView *v);

// SNR * 12 + RSSI, truncated: the greater, the better the copy.
int nsSignalQuality(const nsRxPacket *pkt);

// Full 32-bit FCnt of a frame whose 16-bit counter is `f`, after the last
// accepted `last`; `ok` is false when it is too far ahead.
struct lwFcntResult {
    bool ok;
    uint32_t fcnt;
};
lwFcntResult lwFcntDerive(uint32_t last, uint16_t f, bool width32);
// Frames lost between the last counter `d` and the new `c`.
uint32_t lwLostFrames(uint32_t c, uint32_t d, bool width32);

// Listener of received packets (MD_GW_RXPK).
void nsEventUplinkRcvCB(mdEvent *ev);

// Join request of a known device: MIC check and join gathering; -1 refused.
int __nsParseJoinReq(nsMote *mote, const nsRxPacket *pkt);
void nsDeduplicateJoinFrameTimerHandler(void *mote);
void nsDeduplicateFrameTimerHandler(void *mote);
void nsProcessRxFrame(nsMote *mote);

// 0 and the DevNonce recorded, or -1 when it was seen within the window.
int lwCheckDevnonce(nsMote *mote, uint16_t devNonce);
// Derives the frame's full FCnt into pkt->fcnt; 0 accepted, -1 refused.
int lwFcntCheck(nsMote *mote, nsRxPacket *pkt);

// Builds and posts nsAppUplink for the device's processed frame.
void nsForwardAppPayload(nsMote *mote, const nsRxPacket *pkt, uint8_t dr, uint8_t join);

// Join key of a device: its own AppKey when its application's key mode is
// 1, else the application key.
const uint8_t *nsMoteJoinKey(const nsMote *mote);

// Sets up a new device's LoRaWAN state: timers, band-plan channels, ADR.
void nsMoteLorawanInit(nsMote *mote);
