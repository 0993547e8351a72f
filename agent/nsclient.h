// Clients of the two local services the agent talks to: the network server's
// control port (one JSON request per TCP connection, the reply read until the
// server closes) and the packet forwarder's UNIX socket ("aws-iot-stats",
// "logread").
//   nsclient_configure          - timings (tests scale them), socket path
//   nsclient_use_worker_budget  - the calling thread gets the short reply budget
//   lora_ns_connect, lora_ns_request, network_server_request
//   lora_network_server_clear_gateway, lora_network_server_clear_app_device
//   device_live_frame_request
//   pkt_fwd_api_request, lns_stats_request
// Each exchange uses its own socket; any thread may call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    NS_CTRL_PORT = 57000,
    NS_CONNECT_ATTEMPTS = 4,
    // A request of exactly this length is the server's binary control frame.
    NS_CTRL_FRAME_LEN = 1226,
    NS_REPLY_MAX = 8 * 1024 * 1024,
    LNS_STATS_RECORD_LEN = 592,
};

typedef struct nsclient_settings {
    unsigned retry_delay_ms;      // between connection attempts (1000)
    unsigned worker_budget_ms;    // reply budget on the worker thread (10000)
    unsigned action_budget_ms;    // reply budget elsewhere (120000)
    unsigned pktfwd_budget_ms;    // whole forwarder exchange (10000)
    const char *pktfwd_socket;    // "/tmp/run/lora_pkt_fwd.sock"
} nsclient_settings;

// NULL restores the defaults.
void nsclient_configure(const nsclient_settings *settings);
const nsclient_settings *nsclient_get_settings(void);
// Requests made from the calling thread afterwards wait at most the worker
// budget for their reply, so a hung network server cannot outlast the cloud
// session's keep-alive.
void nsclient_use_worker_budget(void);

int lora_ns_connect(void);
// Reply bytes (terminated in reply, at most size - 1); 0 when nothing could
// be sent.
int lora_ns_request(const char *request, size_t length, char *reply, size_t size);
// Heap reply text (caller frees) or NULL when no byte came back.
char *network_server_request(const char *request);
int lora_network_server_clear_gateway(void);
int lora_network_server_clear_app_device(void);
// The printed "data" array of the reply when it is a non-empty array (caller
// frees), else NULL.
char *device_live_frame_request(const char *eui);

int pkt_fwd_api_request(const char *request, size_t length, char *reply, size_t size);
// 0 with the record copied, 1 otherwise.
int lns_stats_request(uint8_t record[LNS_STATS_RECORD_LEN]);

#ifdef __cplusplus
}
#endif
