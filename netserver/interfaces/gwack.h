// Downlink acknowledgement tracking (bridge mode): a downlink that a gateway
// backend wants acknowledged by its ID waits on its gateway's pending list,
// oldest first, until a TX_ACK matches its token or one second passes.
//
// Tokens: a tracked PULL_RESP carries the token's low byte in byte 1 and the
// next byte in byte 2; a TX_ACK's token is byte 1 + byte 2 x 256 and matches
// the low 16 bits of a pending token.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gwbridge.h"

constexpr int GW_DOWNLINK_ACK_TIMEOUT_S = 1;

// Appends a downlink (token, 16-byte ID or none) to the gateway's pending
// list, arms its timer and sends the datagram to the downlink address.
// Returns the pending record, or none when it could not be made (the
// datagram is then not sent either).
gwBridgeDownlink *gwBridgeDownlinkEnqueue(gwGateway *gw, const uint8_t *dgram, size_t len, uint32_t token,
                                          const uint8_t *id);
// The same without sending: the caller sends the datagram itself. The
// timer has the name given (it is not copied).
gwBridgeDownlink *gwBridgeDownlinkTrack(gwGateway *gw, uint32_t token, const uint8_t *id, const char *timerName);
// Timer callback (argument: the downlink): logs and frees it.
void gwBridgeDownlinkAckTimeoutHandler(void *arg);
// Cancels the timer, unlinks and frees.
void gwBridgeDownlinkFree(gwBridgeDownlink *dl);
// The oldest pending downlink whose token's low 16 bits equal token; none.
gwBridgeDownlink *gwBridgeDownlinkMatch(gwGateway *gw, uint16_t token);
// The token a TX_ACK datagram carries (bytes 1 and 2).
inline uint16_t gwBridgeTxAckToken(uint8_t tok1, uint8_t tok2) { return uint16_t(tok1 | tok2 << 8); }
