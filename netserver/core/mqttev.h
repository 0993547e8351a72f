// libmosquitto clients driven by the event loop: the client's socket is
// served by readiness records, libmosquitto's periodic work by a 1 s
// timeout, and a lost connection by a reconnect timeout (10 s after a
// disconnect, then every 1 s; 3 s after a first connect that fails).
//
// Owner's set-up, in order: mqttEvClientInit; mosquitto_new with the client
// as user data; mqttEvLogCB as log callback; options, credentials, TLS; its
// own message and connect callbacks (the connect callback calls
// mqttEvConnStateSet and subscribes, so subscriptions are renewed after
// every reconnect); mqttEvConnectStart. Teardown: mqttEvClientDeinit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "evloop.h"

struct mosquitto;

// A publish handed to libmosquitto and not yet reported sent.
struct mqttEvUnsent {
  int mid;
  uint32_t bytes;               // 0 once sent
};

struct mqttEvClient {
  struct mosquitto *mosq;        // created by the owner after mqttEvClientInit
  char name[256];
  evloopReady rdReady;           // named after the client, fd = client socket
  evloopReady wrReady;
  evloopTimeout loopMiscTimer;   // "%s:mqttLoopMiscTimer"
  evloopTimeout reconnectTimer;  // "%s:mqttReconnectTimer"
  evloopTimeout uncorkTimer;     // "%s:mqttUncorkTimer"
  int corkedFd;                  // socket holding back publishes; -1 none
  char loopMiscName[256];
  char reconnectName[256];
  char uncorkName[256];
  uint8_t connected;             // set through mqttEvConnStateSet
  uint8_t registered;            // readiness records hold the current socket
  // Publishes not yet sent, oldest first (a ring): their bytes count towards
  // the framework's outbound backlog (mdOutboundAdd) until libmosquitto
  // reports them sent or the connection drops them.
  mqttEvUnsent *unsent;
  uint32_t unsentCap, unsentFirst, unsentCount;
  uint64_t unsentBytes;
  uint8_t publishing;            // inside mosquitto_publish
  uint8_t sentInPublish;         // ... which reported its own publish sent
  int sentInPublishMid;
};

void mqttEvInit();
void mqttEvClientInit(mqttEvClient *client, const char *name);
// Stops the timeouts and readiness records and destroys the libmosquitto handle.
// Publishes it had not sent leave the outbound backlog.
void mqttEvClientDeinit(mqttEvClient *client);

int mqttEvConnectStart(mqttEvClient *client, const char *host, int port, int keepalive);
void mqttEvConnStateSet(mqttEvClient *client, int connected);
// -1 while not connected, else libmosquitto's result. A publish counts
// towards the outbound backlog until it has been written (QoS 0) or
// acknowledged (QoS 1 and 2). Publishes within a
// millisecond leave in as few TCP segments as fit (TCP_CORK), instead of one
// segment and one wake-up of the broker each.
int mqttEvPublish(mqttEvClient *client, int *mid, const char *topic, int payloadLen,
                  const void *payload, int qos, bool retain);
int mqttEvSubscribe(mqttEvClient *client, int *mid, const char *topic, int qos);

// libmosquitto callbacks (user data = the client).
void mqttEvLogCB(struct mosquitto *mosq, void *obj, int level, const char *text);
void mqttEvDisconnectCB(struct mosquitto *mosq, void *obj, int reason);
// Set by mqttEvConnectStart; owners leave the publish callback to it.
void mqttEvPublishCB(struct mosquitto *mosq, void *obj, int mid);

// Dotted IPv4 address of the local end of the client's socket: 0, or 1 when
// there is no socket.
int mqttEvLocalAddrGet(mqttEvClient *client, char *out, size_t size);

// Topic levels. Mode 0: *index = the first level that starts with `text`
// (else -1 and result -3). Mode 1: copies level *index into `text` (-3 and
// an empty text when out of range). Other modes -4; -1 for NULL outputs;
// -2 when the topic cannot be split.
int mqttEvTopicLevelGet(const char *topic, int mode, char *text, size_t textSize, int *index);
