// The (module, event) pairs of the module framework (module.h) and the
// payload each carries, in one place. An uplink travels:
//   gateway socket -> MD_GW_RXPK (nsRxPacket) -> network server (uplink.cpp)
//   -> MD_NS_APP_UPLINK (nsAppUplink) -> application server (appsrv.cpp)
//   -> the application document;
// a downlink:
//   application topic, API or control port -> MD_APP_DOWNLINK
//   (nsAppDownlinkReq) -> network server (downlink.cpp) -> MD_NS_GW_DOWNLINK
//   (nsGwDownlink) -> gateway bridge (gwbridge.cpp) -> PULL_RESP.
// Producers post at priority MD_PRIORITY; tarndEventInit sizes each
// module's table from MD_MODULE_EVENTS.
#pragma once

#include <cstddef>

#include "module.h"

struct gwBridgeFrame;
struct MxSrvFrame;
struct nsRxPacket;
struct nsTxAckErr;
struct nsTimeRef;
struct nsAppUplink;
struct nsGwDownlink;
struct nsAppDownlinkReq;

// One event of the framework, with the type of its data.
template <class Payload>
struct mdEventOf {
    int module;
    int event;
};

constexpr int MD_PRIORITY = 1;

// Module 1: the gateway bridge.
constexpr mdEventOf<gwBridgeFrame> MD_GW_FRAME{1, 0};       // a datagram from a gateway
constexpr mdEventOf<nsRxPacket> MD_GW_RXPK{1, 2};           // an uplink for the network server
constexpr mdEventOf<nsTxAckErr> MD_GW_TXACK_ERR{1, 3};      // a forwarder's TX_ACK error
constexpr mdEventOf<nsTimeRef> MD_GW_TIMEREF{1, 4};         // a forwarder's GPS time reference
// Module 2: the multiplexer.
constexpr mdEventOf<gwBridgeFrame> MD_MX_GW_FRAME{2, 0};    // a datagram from a gateway
constexpr mdEventOf<MxSrvFrame> MD_MX_SRV_FRAME{2, 2};      // a datagram from a UDP upstream
// Module 4: the network server's output.
constexpr mdEventOf<nsAppUplink> MD_NS_APP_UPLINK{4, 0};    // an uplink for the application server
constexpr mdEventOf<nsGwDownlink> MD_NS_GW_DOWNLINK{4, 1};  // a frame for a gateway
// Module 5: the application side's requests.
constexpr mdEventOf<nsAppDownlinkReq> MD_APP_DOWNLINK{5, 1}; // a downlink to queue
// Module 6: spare (tests).

// Events per module table, in the order the tables are made.
struct mdModuleEvents {
    int module, events;
};
constexpr mdModuleEvents MD_MODULE_EVENTS[] = {{2, 6}, {1, 5}, {4, 2}, {5, 2}, {6, 1}};

template <class Payload>
int mdPost(mdEventOf<Payload> e, const Payload *data, size_t len = sizeof(Payload))
{
    return mdCreateEvent(e.module, MD_PRIORITY, e.event, data, uint32_t(len));
}

template <class Payload>
int mdListen(mdEventOf<Payload> e, mdEventCB cb)
{
    return mdListenTableRegister(e.module, e.event, cb);
}
