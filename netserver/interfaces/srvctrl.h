// Control server: the network server's local management port. One request
// per connection: the client writes it, shuts down its sending side and
// reads one JSON reply until the server closes. A request that is a binary
// control frame (1226 bytes) runs a numbered command; any other request goes
// to the management API (api.h).
//
// The port has no authentication and hands out keys, so it listens on the
// loopback address only. Connections are bounded in number, time and
// memory (srvCtrlSettings).
//
// Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_object;
struct nsMote;

// ---------------------------------------------------------------------------
// Binary control frame (little-endian)
// ---------------------------------------------------------------------------
constexpr size_t SRVCTRL_FRAME_SIZE = 1226;
constexpr size_t SRVCTRL_OFF_ID = 0;           // u32 request id, echoed as "id"
constexpr size_t SRVCTRL_OFF_CMD = 4;          // u32 command
constexpr size_t SRVCTRL_OFF_EUI = 8;          // 8 bytes, least significant first
constexpr size_t SRVCTRL_OFF_PAYLOAD = 198;    // 1024 bytes of downlink payload
constexpr size_t SRVCTRL_PAYLOAD_MAX = 1024;
constexpr size_t SRVCTRL_OFF_LENGTH = 1222;    // u16 payload length
constexpr size_t SRVCTRL_OFF_FPORT = 1224;     // u8
constexpr size_t SRVCTRL_OFF_CONFIRMED = 1225; // u8, non-zero: confirmed

enum srvCtrlCommand : uint32_t {
    SRVCTRL_CMD_DEVICE = 0,      // device session report
    SRVCTRL_CMD_LIVEFRAME = 3,   // live frames of a device
    SRVCTRL_CMD_GATEWAY = 4,     // gateway position
    SRVCTRL_CMD_STATS = 7,       // server statistics
    SRVCTRL_CMD_FCNT_RESET = 8,  // frame counters of a device back to the start
    SRVCTRL_CMD_DOWNLINK = 9,    // queue a downlink
};

// ---------------------------------------------------------------------------
// Listener settings
// ---------------------------------------------------------------------------
// A request is answered only once it is complete, so what a client has not
// finished must not hold the port: a request has requestSec from its accept
// to reach its end of input, a new connection beyond maxClients takes the
// slot of the oldest one still sending, and the read buffers of all
// connections together stay within heldBound (a request that would need
// more gets the "request too large" answer).
struct srvCtrlSettings {
    const char *bindIp;          // "127.0.0.1"
    uint16_t port;               // 57000
    size_t readBuffer;           // request bytes + terminator (8388608)
    size_t firstBuffer;          // a connection's first read buffer, doubled as needed (65536)
    size_t heldBound;            // read buffers of all connections (16777216)
    unsigned requestSec;         // from accept to the request's end of input (10)
    unsigned idleSec;            // without progress the connection closes (30)
    int maxClients;              // connections at once (16)
};
extern const srvCtrlSettings srvCtrlDefaults;

// Worker start-up step (network-server mode): listens with the defaults; a
// listener that cannot be made ends the worker with status 1.
void srvCtrlInit();
// Listens with the given settings; 0, or -1 when the listener cannot be made.
int srvCtrlStart(const srvCtrlSettings *settings);
// Closes the listener and every connection.
void srvCtrlDeinit();
// Connections open now.
int srvCtrlClientCount();

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------
// The reply text of one binary frame (heap, the caller frees it), or NULL
// when it cannot be printed.
char *srvCtrlFrameHandle(const uint8_t frame[SRVCTRL_FRAME_SIZE]);
// Command 0's device object.
json_object *srvCtrlDeviceToJson(nsMote *mote);
// Command 9: posts the frame's downlink for its device and records it as a
// live frame; unknown devices and lengths above 1024 queue nothing.
void srvCtrlEnqueueDownlink(const uint8_t frame[SRVCTRL_FRAME_SIZE]);
