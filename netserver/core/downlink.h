// Downlink scheduling: queued application downlinks and pending MAC commands
// become frames that go to the gateway bridge (nsGwDownlink) in class A
// RX1/RX2 windows, class B ping slots, class C at once, or to multicast
// groups in class B or C.
#pragma once

#include <cstddef>
#include <cstdint>

#include "region/region.h"

struct mdEvent;
struct nsMote;
struct nsMoteRare;
struct nsMcastGroup;
struct nsGwDownlink;

#define NS_APP_DL_MAX 242          // FRMPayload without the KTRP flag
#define NS_APP_DL_REQ_MAX 1024     // payload field of a request
#define NS_MCAST_DLQ_MAX 128
#define NS_CLASSC_FALLBACK_S 2
#define NS_GPS_EPOCH_OFFSET 315964782
#define NS_PING_SLOT_MARGIN_MS 1000
#define NS_PING_SLOT_FAR_MS 4000

// Listeners
void nsEventAppDownlinkRcvCB(mdEvent *ev);   // MD_APP_DOWNLINK
void nsEventTxAckErrRcvCB(mdEvent *ev);      // MD_GW_TXACK_ERR
void nsEventTimeRefRcvCB(mdEvent *ev);       // MD_GW_TIMEREF

// Class A: MAC-command generators, ADR, then the answer in RX1 or RX2.
void nsClassAProcessDataDown(nsMote *mote);
void nsMoteSheduleClassATx(nsMote *mote);
void nsMoteSheduleClassBTx(nsMote *mote);
void nsMoteSheduleClassCTx(nsMote *mote);
void nsMoteReSheduleClassCTx(nsMote *mote);
void nsClassBTxScheTimerHandler(void *mote);
void nsClassBMcastTxScheTimerHandler(void *group);
void nsParseAppMcastDownlink(const struct nsAppDownlinkReq *req);

// TX configuration of a slot for the device's last uplink; 0 or -1.
int lwCalcTxConfig(nsMote *mote, int slot, lwTxConfig *out);
// RX1, or RX2 when RX1 cannot be served; 0 or -1.
int lwCalcClassATxConfig(nsMote *mote, lwTxConfig *out);
// Radio part of a downlink from a TX configuration (timestamp mode adds the
// delay to the device's last uplink timestamp).
void lwTxConfigApply(const lwTxConfig *tx, const nsMote *mote, nsGwDownlink *dl);
// Builds the next frame of the device; 1 when built, 0 when nothing to send.
int lwDataDownComplete(nsMote *mote, nsGwDownlink *dl, const lwTxConfig *tx);
void nsMoteSendDownlink(nsMote *mote, nsGwDownlink *dl);

int lwCalcMcastTxConfig(nsMcastGroup *group, lwTxConfig *out);
int lwMcastDataDownComplete(nsMcastGroup *group, nsGwDownlink *dl, const lwTxConfig *tx);
void nsMcastSendDownlink(nsMcastGroup *group, nsGwDownlink *dl);

// Class B
void lwUpdatePingInfo(nsMote *mote);
uint64_t lwCalcNextPingSlot(nsMote *mote);
uint64_t lwCalcMcastNextPingSlot(nsMcastGroup *group);
// Ping slots per beacon period for a periodicity (0..7): 128 >> p.
int lwPingNb(uint8_t periodicity);
// First slot of `devAddr` after `afterMs` (GPS ms) and after `notBeforeMs`,
// searching from the beacon containing `nowMs`.
uint64_t lwNextPingSlot(uint32_t devAddr, int pingNb, uint64_t nowMs, uint64_t notBeforeMs);

// GPS time in seconds (system clock, or the gateway's time reference).
uint32_t lwGpsTimeGet();
// The configured gateway time reference (tests).
void lwGpsTimeRefSet(uint32_t utcSec, uint32_t gpsSec);

// Timers of a new device record.
void nsMoteDownlinkTimersInit(nsMote *mote);
// The device's class B and C timers, made with their callbacks on first use.
nsMoteRare *nsMoteDownlinkTimers(nsMote *mote);
