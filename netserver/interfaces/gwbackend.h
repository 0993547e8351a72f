// MQTT gateway backend of the bridge, on the bridge's MQTT client.
// Network-server mode: uplinks and statistics of MQTT gateways (kind 3)
// arrive on "gateway/+/rx" and "gateway/+/stats" and downlinks for them
// leave on "gateway/<eui>/tx" in legacy JSON. Bridge mode: the packet
// forwarder's uplinks, statistics and TX_ACKs are published in the
// configured format (gwpayload.h), and downlinks from the downlink topic
// leave as PULL_RESP, tracked until their TX_ACK (gwack.h).
#pragma once

#include <stddef.h>

struct mosquitto_message;
struct gwGateway;
struct nsGwDownlink;

// Fills the bridge's backend table.
void gwBackendInit();

// Network-server mode readers (texts need not be terminated).
void gwBridgeParseMosqUplink(const char *text, size_t len);
void gwBridgeParseMosqStats(const char *text, size_t len);
// Legacy JSON downlink of an MQTT gateway; false when it cannot be written.
bool gwBridgeDownlinkPlGenJSON(const nsGwDownlink *dl, const gwGateway *gw, char *buf, size_t size);
// Bridge mode: a message of the downlink topic in the configured format.
void gwBridgeParseMosqDownlink(const void *payload, size_t len);
