// KTRP fragmented transfer: devices with "ktrp" set exchange application
// messages of up to 1024 bytes as numbered fragments. Uplink fragments are
// reassembled here and published as one document; downlink messages are cut
// into 40-byte fragments, each sent as a confirmed downlink and advanced only
// when the device acknowledges it.
//
// Fragment (FRMPayload, both directions):
//   0 flags (bit 0 LTYPE) | 1 MAGIC | 2 FCNT | 3 FSER | 4 FSIZE | data |
//   checksum (downlinks only: 8-bit sum of all bytes before it)
//
//   appKtrpUplinkHandle / appKtrpDownlinkHandle   the application server's entries
//   appKtrpRx                                     reassembly of one uplink fragment
//   appKtrpAck                                    a device's acknowledgement
//   ktrpDeinit                                    frees every device's state
//
// State is kept per DevEUI and checked against the device record before it
// is used, so nothing runs for a device that was removed. Event-loop thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

struct nsAppUplink;
struct nsMote;

constexpr size_t KTRP_MSG_MAX = 1024;
constexpr size_t KTRP_HDR_LEN = 5;
constexpr size_t KTRP_FRAG_DATA = 40;         // data bytes of a downlink fragment
constexpr unsigned KTRP_ACK_TIMEOUT_MS = 10000;
constexpr int KTRP_TRIES = 3;                 // timeouts that end a downlink message
constexpr int KTRP_QUEUE_MAX = 128;           // downlink messages waiting per device

enum ktrpHdr : size_t { KTRP_FLAGS = 0, KTRP_MAGIC = 1, KTRP_FCNT = 2, KTRP_FSER = 3, KTRP_FSIZE = 4 };

void appKtrpUplinkHandle(const nsAppUplink *up);
void appKtrpDownlinkHandle(nsMote *mote, const uint8_t *data, size_t len, uint8_t fPort);
void appKtrpRx(nsMote *mote, const uint8_t *frag, size_t size, int fPort);
void appKtrpAck(nsMote *mote);
void ktrpDeinit();
// The device is removed: its transfers end, nothing of them is sent or
// inherited by a device added again with the same DevEUI.
void ktrpMoteRemoved(nsMote *mote);

// The ACK timeout (tests shorten it).
void ktrpAckTimeoutSet(unsigned ms);
