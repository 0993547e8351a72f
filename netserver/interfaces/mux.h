// Multiplexer (-M, in place of the gateway bridge): relays each served
// gateway's traffic to several upstream network servers at once, byte for
// byte to UDP upstreams and as gateway-backend messages (gwpayload.h) to
// MQTT upstreams, and brings their downlinks back to the gateway.
//
// Contents: the upstream records and the multiplexer's state; start and
// teardown; the gateway side (socket, event 2/0); the UDP upstreams (two
// connected sockets each, event 2/2); the MQTT upstreams with their
// fan-out and downlinks (tracked V3 downlinks and protobuf downlink sets).
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "bufio.h"
#include "evloop.h"
#include "gwbridge.h"
#include "mqttev.h"

struct mdEvent;
struct metadataCommandSet;

// The payload of MD_MX_SRV_FRAME (mdevents.h).
struct MxSrvFrame {
    uint16_t len;
    uint8_t data[GW_FRAME_MAX + 1];
    uint8_t fromDown;        // 0 the upstream's uplink socket, 1 its downlink socket
};

struct MxUdpServer {
    MxUdpServer *next;
    char addr[64];           // "udp_bind_ip" of the entry
    uint16_t port;           // "udp_port", not used for the relay
    uint16_t portUp, portDown;
    int upFd, downFd;        // -1 while closed
    bufrdReader upRd;        // "mx-udp-srv-uplink"
    bufrdReader downRd;      // "mx-udp-srv-downlink"
    uint8_t uplinkOnly;      // its replies are not read
};

struct MxMqttServer {
    MxMqttServer *next;
    mqttEvClient mqtt;       // "MX-MQTT-SRV-CLIENT-%d" or "MX-Local-MQTT-Client"
    gwBridgeConfig cfg;      // broker, client, topics, format
    uint8_t uplinkOnly;      // gets uplinks and statistics only
    char name[32];
};

// The items of one protobuf downlink frame, tried one after the other.
struct MxDownlinkSet {
    MxDownlinkSet *next, *prev;
    uint32_t token;
    uint8_t id[16];
    gwGateway *gw;
    const MxMqttServer *owner;
    std::vector<std::vector<uint8_t>> items;  // the first is in the air
    evloopTimeout timer;     // "MxDownlinkSetAckTimeout"
};

struct MxState {
    int started;
    int nsMode;
    dbgModule *dbg;
    char bindIp[64];
    uint16_t port;
    int sock;                // gateway side
    bufrdReader rd;          // "mx-rd"
    MxUdpServer *udpHead;
    MxMqttServer *mqttHead;  // reverse order of "srv"
    MxMqttServer *local;     // downlinks from the local broker
    uint8_t dlEui[8];        // the "local" gateway: where UDP upstreams answer
    bool hasDlGw;
    metadataCommandSet *metadata;
    MxDownlinkSet *setHead, *setTail;
};

MxState *MxStateGet();

// Worker start-up step (in place of gwBridgeInit) and teardown.
void MxInit(int nsMode);
void MxDeinit();
// "multiplexer" of the configuration document (its "gwlist" and "metadata",
// else those of "gwbridge").
void MxConfigInit(json_object *config);

// Gateway side.
int MxSockCreate();
void MxReadCB(void *arg);
void MxFrameRcv(const uint8_t *data, size_t len, const sockaddr_in *from);
void MxEventFrameRcvCB(mdEvent *ev);
int MxMessageSend(gwGateway *gw, const uint8_t *data, size_t len, int toDl);

// UDP upstreams.
void MxUdpSrvSockBufrdCreate(MxUdpServer *srv);
void MxUdpUplink(uint8_t cmd, const uint8_t *data, size_t len);
void MxUdpDownlink(mdEvent *ev);

// MQTT upstreams.
void MxMqttUplink(gwGateway *gw, uint8_t cmd, const struct gwBridgeFrame *frame);
