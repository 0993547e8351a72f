// The UDP packet-forwarder protocol (version 2) on the gateway bridge's
// socket: PUSH_DATA and PULL_DATA are acknowledged, "rxpk" entries become
// MD_GW_RXPK events, "stat" updates the gateway, TX_ACK errors and the local
// gateway's time reference become MD_GW_TXACK_ERR and MD_GW_TIMEREF, and
// network-server downlinks (MD_NS_GW_DOWNLINK) leave as PULL_RESP.
//
// Datagram layout: byte 0 version, bytes 1-2 token, byte 3 command,
// bytes 4-11 gateway EUI (most significant first), JSON from byte 12;
// PULL_RESP carries its JSON from byte 4.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "gwbridge.h"
#include "mdevents.h"

struct mdEvent;
struct json_object;

enum gwUdpCmd : uint8_t {
    GW_PUSH_DATA = 0,
    GW_PUSH_ACK = 1,
    GW_PULL_DATA = 2,
    GW_PULL_RESP = 3,
    GW_PULL_ACK = 4,
    GW_TX_ACK = 5,
    GW_CMD_NONE = 0xff,
};

constexpr size_t GW_UDP_HEADER = 12;

// One datagram from a gateway: the socket's are received into such records
// and handled there; MD_GW_FRAME carries one posted for the bridge
// (gwBridgeFrameRcv), only up to its end. The data is always followed by a
// zero byte, so its JSON text is terminated.
struct gwBridgeFrame {
    uint16_t len;
    sockaddr_in from;
    uint8_t data[GW_FRAME_MAX + 1];
};

// The socket's reader and acknowledgement queue. Start takes the socket over;
// Stop sends what is queued and closes it.
void gwBridgeUdpStart(int fd);
void gwBridgeUdpStop();
// Readiness of the socket: takes the waiting datagrams in bursts (recvmmsg)
// and handles them in place; their acknowledgements leave at its end.
void gwBridgeReadCB(void *arg);
// Posts a datagram as an MD_GW_FRAME event.
void gwBridgeFrameRcv(const uint8_t *data, size_t len, const sockaddr_in *from);
// Posts a datagram (cut to GW_FRAME_MAX) as a gwBridgeFrame event; mdCreateEvent's result.
int gwBridgeFramePost(mdEventOf<gwBridgeFrame> event, const uint8_t *data, size_t len, const sockaddr_in *from);
void gwBridgeEventFrameRcvCB(mdEvent *ev);
// One datagram from a gateway: checks it, hands on what it carries and
// queues its acknowledgement.
void gwBridgeFrameHandle(const gwBridgeFrame *f);
// The frame an event carries, or NULL when the event's data is too short for it.
const gwBridgeFrame *gwBridgeFrameOf(const mdEvent *ev);
// Each "rxpk" element of the document, for the gateway.
void gwBridgeParseUplink(json_object *doc, gwGateway *gw);
void gwBridgeParseStat(json_object *stat, gwGateway *gw);
void gwBridgeParseTxAck(const gwBridgeFrame *frame, gwGateway *gw);
// sendto on the bridge socket: to the downlink address when toDl, else to
// the acknowledgement address; queued acknowledgements leave first. 0 or -1.
int gwBridgeMessageSend(gwGateway *gw, const uint8_t *data, size_t len, int toDl);
// Queues a PUSH_ACK or PULL_ACK to the gateway's acknowledgement address;
// the queue leaves in order, in one sendmmsg, at the end of the socket's
// read callback or of the event-loop pass, when it is full, or before any
// other datagram.
void gwBridgeAckQueue(gwGateway *gw, const uint8_t ack[4]);
void gwBridgeAckFlush();

void gwBridgeRcvNsDownlinkCB(mdEvent *ev);
void gwBridgeParseDownlink(const nsGwDownlink *dl);
void gwBridgeParseMcastDl(gwGateway *gw, const nsGwDownlink *dl);
// PULL_RESP for the downlink into buf (GW_FRAME_MAX bytes); its length, or 0
// when it cannot be formed completely (nothing is to be sent then).
size_t gwBridgeGenUdpDownlink(const nsGwDownlink *dl, uint8_t *buf);

// Conversions.
uint8_t gwBridgeGetAckCmd(uint8_t cmd);         // GW_CMD_NONE when none
uint32_t gwBridgeGetDr(unsigned sf);            // SF7..12 to 0x02..0x40, else 0
uint8_t gwBridgeGetBw(unsigned khz);            // 125/250/500 to 3/2/1, else 0
uint8_t gwBridgeGetCodr(const char *text);      // "4/5".. to 1..4, else 0
uint8_t gwBridgeGetModu(const char *text);      // "LORA" 0x10, "FSK" 0x20, else 0
// "SF7BW125" from an SF bit and a bandwidth code; false when either is unknown.
bool gwBridgeGetDatrString(uint32_t sfBit, uint8_t bw, char *out, size_t size);
const char *gwBridgeGetCodrString(uint8_t codr);  // NULL when unknown
uint16_t gwBridgePullRespToken(uint8_t tok1, uint8_t tok2);
// TX_ACK error name to its code 0..6; 7 for any other text.
uint8_t gwBridgeTxAckErrCode(const char *name);
