// MAC commands: the device's command queue, the parser of uplink commands and
// the generators of downlink requests run before each class A answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mac/macqueue.h"

struct nsMote;
struct nsRxPacket;

// CIDs
enum {
    LW_MAC_LINK_CHECK = 0x02,
    LW_MAC_LINK_ADR = 0x03,
    LW_MAC_DUTY_CYCLE = 0x04,
    LW_MAC_RX_PARAM_SETUP = 0x05,
    LW_MAC_DEV_STATUS = 0x06,
    LW_MAC_NEW_CHANNEL = 0x07,
    LW_MAC_RX_TIMING_SETUP = 0x08,
    LW_MAC_TX_PARAM_SETUP = 0x09,
    LW_MAC_DEVICE_TIME = 0x0D,
    LW_MAC_PING_SLOT_INFO = 0x10,
    LW_MAC_PING_SLOT_CHANNEL = 0x11,
    LW_MAC_BEACON_FREQ = 0x13,
};

// Queue of the device (logged under the device's name).
int lwEnqueueMacCmd(nsMote *mote, size_t len, const uint8_t *cmd);
void lwDequeueMacCmd(nsMote *mote, size_t maxPayload, uint8_t *buf, size_t *size);

// Uplink commands of the device's processed uplink: from FRMPayload on
// FPort 0 (decrypted with the NwkSKey) or from FOpts.
void nsParseMacCommand(nsMote *mote, const nsRxPacket *pkt);
// Parses `len` bytes of commands; stops at an unknown CID or at a command
// cut short by the end of the bytes.
void lwParseMacCmd(const nsRxPacket *pkt, nsMote *mote, const uint8_t *cmd, size_t len);

// Request generators: each queues only when the device's current value
// differs from the configured one and records the configured value as pending.
void lwTxParamSetup(nsMote *mote);
void lwRxParamSetup(nsMote *mote);
void lwRxTimingSetup(nsMote *mote);
void lwDevStatusReq(nsMote *mote);
// LinkADRReq for one channel-mask block.
int lwLinkAdrReq(nsMote *mote, uint8_t dr, uint8_t power, uint8_t block, uint16_t mask);
