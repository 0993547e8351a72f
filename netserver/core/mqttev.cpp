// libmosquitto on the event loop, without a thread of its own.
#include "mqttev.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbg.h"
#include "module.h"

namespace {

// Looked up by dbg() on first use and then kept for the process, so logging works even before
// mqttEvInit runs.
dbgModule *gDbg;

dbgModule *dbg()
{
  if (!gDbg)
    gDbg = dbgModuleGet("mqttEv");
  return gDbg;
}

// libmosquitto option without a meaning in 2.0.11; its result is ignored.
constexpr int kMosqOption14 = 14;
// How long publishes may wait for more to share their TCP segments.
constexpr unsigned kCorkUs = 1000;
// What libmosquitto keeps per publish besides topic and payload (packet and
// message records), as counted towards the outbound backlog.
constexpr uint32_t kPublishOverheadBytes = 96;
// Size of the first ring of unsent records; each time the ring fills it doubles (64, 128, 256
// ...).
constexpr uint32_t kUnsentFirstCap = 64;

// The connection is gone, and with it what libmosquitto had queued on it.
void unsentDrop(mqttEvClient *c)
{
  // Removes from the module-wide backlog every byte this client still had counted, because those
  // publishes will never be reported complete.
  mdOutboundAdd(-static_cast<long>(c->unsentBytes));
  c->unsentBytes = 0;
  c->unsentFirst = c->unsentCount = 0;
}

bool unsentGrow(mqttEvClient *c)
{
  // Copies the live entries oldest first, so the new ring starts at index 0. For example, with cap
  // 64, first 60 and count 64, old slots 60..63 and then 0..59 land at 0..63. If malloc fails, the
  // old ring is left as it was.
  const uint32_t cap = c->unsentCap ? c->unsentCap * 2 : kUnsentFirstCap;
  auto *ring = static_cast<mqttEvUnsent *>(malloc(cap * sizeof(mqttEvUnsent)));
  if (!ring)
    return false;
  for (uint32_t i = 0; i < c->unsentCount; i++)
    ring[i] = c->unsent[(c->unsentFirst + i) % c->unsentCap];
  free(c->unsent);
  c->unsent = ring;
  c->unsentCap = cap;
  c->unsentFirst = 0;
  return true;
}

void unsentPush(mqttEvClient *c, int mid, uint32_t bytes)
{
  // A publish is tracked from here until mqttEvPublishCB reports it. If the ring is full and
  // cannot grow, the publish goes out without being tracked.
  if (c->unsentCount == c->unsentCap && !unsentGrow(c))
    return;  // not counted rather than not sent
  c->unsent[(c->unsentFirst + c->unsentCount++) % c->unsentCap] = {mid, bytes};
  c->unsentBytes += bytes;
  mdOutboundAdd(static_cast<long>(bytes));
}

// Publishes complete in the order they were made, except when QoS 0 and
// acknowledged ones are mixed on one client: the search rarely goes past the
// first entry.
bool unsentDone(mqttEvClient *c, int mid)
{
  bool found = false;
  // Takes the first live entry with this mid. An entry whose bytes are 0 has already completed and
  // stays only because an older entry is still pending.
  for (uint32_t i = 0; i < c->unsentCount; i++) {
    mqttEvUnsent &u = c->unsent[(c->unsentFirst + i) % c->unsentCap];
    if (u.mid != mid || !u.bytes)
      continue;
    c->unsentBytes -= u.bytes;
    mdOutboundAdd(-static_cast<long>(u.bytes));
    u.bytes = 0;
    found = true;
    break;
  }
  // Trims completed slots from the front. Completed slots behind a pending one stay until it
  // completes. For example, with entries A(0), B(40), C(0), only A goes; once B completes, B and C
  // go too.
  while (c->unsentCount && !c->unsent[c->unsentFirst].bytes) {
    c->unsentFirst = (c->unsentFirst + 1) % c->unsentCap;
    c->unsentCount--;
  }
  // Returns false for a mid that was not tracked, which lets mqttEvPublishCB spot a completion
  // reported from inside mosquitto_publish.
  return found;
}

void mqttEvRegister(mqttEvClient *c);

void loopMisc(mqttEvClient *c, const char *func, bool disconnectOnNoConn)
{
  int rc = mosquitto_loop_misc(c->mosq);
  if (rc == MOSQ_ERR_SUCCESS)
    return;
  dbgLog(dbg(), 0, "%s: mosquitto [%s] loop misc ERR: %d", func, c->name, rc);
  // Only the ready handlers turn a lost connection into a disconnect; the one-second timer just
  // logs it.
  if (disconnectOnNoConn && rc == MOSQ_ERR_NO_CONN)
    mqttEvDisconnectCB(c->mosq, c, MOSQ_ERR_NO_CONN);
}

void updateWriteReady(mqttEvClient *c)
{
  // Write readiness is watched only while libmosquitto has output queued; otherwise a writable
  // socket would wake the loop on every pass.
  if (mosquitto_want_write(c->mosq))
    evloopReadyRegister(&c->wrReady);
  else
    evloopReadyUnregister(&c->wrReady);
}

// One read or write step of libmosquitto, then its periodic work.
void serveReady(mqttEvClient *c, int (*step)(struct mosquitto *, int), const char *func,
                const char *what)
{
  // The second argument 1 limits the step to one packet.
  int rc = step(c->mosq, 1);
  if (rc != MOSQ_ERR_SUCCESS)
    dbgLog(dbg(), 0, "%s: mosquitto [%s] loop %s ERR: %d", func, c->name, what, rc);
  else if (c->registered)
    updateWriteReady(c);
  loopMisc(c, func, true);
}

void mqttEvRdReady(void *arg)
{
  serveReady(static_cast<mqttEvClient *>(arg), mosquitto_loop_read, __func__, "read");
}

void mqttEvWrReady(void *arg)
{
  serveReady(static_cast<mqttEvClient *>(arg), mosquitto_loop_write, __func__, "write");
}

// Sends what the cork held back.
void mqttUncork(void *arg)
{
  auto *c = static_cast<mqttEvClient *>(arg);
  // Cancelled first because this runs directly from mqttEvPublish and mqttEvClientDeinit, not only
  // from the timer.
  evloopTimeoutCancel(&c->uncorkTimer);
  if (c->corkedFd < 0)
    return;
  int off = 0;
  // The cork is cleared only on the socket that set it. After a reconnect, the old descriptor is
  // just forgotten.
  if (c->mosq && mosquitto_socket(c->mosq) == c->corkedFd)
    setsockopt(c->corkedFd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  c->corkedFd = -1;
}

void mqttLoopMiscTimerHandler(void *arg)
{
  auto *c = static_cast<mqttEvClient *>(arg);
  dbgLog(dbg(), 3, "%s : [%s] loop_misc ", __func__, c->name);
  loopMisc(c, __func__, false);
  // Re-arms itself every second until mqttEvDisconnectCB or mqttEvClientDeinit cancels it.
  evloopTimeoutRegister(&c->loopMiscTimer, 1, 0);
}

void mqttReconnectTimerHandler(void *arg)
{
  auto *c = static_cast<mqttEvClient *>(arg);
  // Publishes counted on the old connection are dropped before reconnecting, since their
  // completions will not come.
  unsentDrop(c);
  int rc = mosquitto_reconnect_async(c->mosq);
  if (rc == MOSQ_ERR_SUCCESS) {
    mqttEvRegister(c);
    return;
  }
  dbgLog(dbg(), 0, "%s: %s Reconnected ERR - [%d] ", __func__, c->name, rc);
  dbgLog(dbg(), 0, "%s: Cannot connect ...", __func__);
  // A failed reconnect is retried every second.
  evloopTimeoutRegister(&c->reconnectTimer, 1, 0);
}

void unregisterReady(mqttEvClient *c)
{
  evloopReadyUnregister(&c->rdReady);
  evloopReadyUnregister(&c->wrReady);
  c->registered = 0;
}

void mqttEvRegister(mqttEvClient *c)
{
  int fd = mosquitto_socket(c->mosq);
  // Descriptors below 1 are refused, and the client stays unregistered until the next reconnect.
  if (fd < 1) {
    dbgLog(dbg(), 0, "%s : mqtt event [%s] register error : Invalid Socket", __func__, c->name);
    return;
  }
  dbgLog(dbg(), 1, "%s : Register mosquitto event %s", __func__, c->name);
  // Old handlers are dropped before new ones are made, because the descriptor can change on each
  // reconnect.
  unregisterReady(c);
  evloopReadReadyCreate(&c->rdReady, c->name, fd, mqttEvRdReady, c);
  evloopWriteReadyCreate(&c->wrReady, c->name, fd, mqttEvWrReady, c);
  c->registered = 1;
  evloopReadyRegister(&c->rdReady);
  if (mosquitto_want_write(c->mosq))
    evloopReadyRegister(&c->wrReady);
  dbgLog(dbg(), 3, "%s : %s LoopMiscTimer Start", __func__, c->name);
  evloopTimeoutRegister(&c->loopMiscTimer, 1, 0);
}

}  // namespace

void mqttEvInit()
{
  // Library init runs once per process, however many clients call this.
  static bool done;
  if (done)
    return;
  done = true;
  dbg();
  mosquitto_lib_init();
  dbgLog(dbg(), 1, "mqttEvInit Done.");
}

void mqttEvClientInit(mqttEvClient *c, const char *name)
{
  c->connected = 0;
  c->registered = 0;
  c->unsent = nullptr;
  c->unsentCap = c->unsentFirst = c->unsentCount = 0;
  c->unsentBytes = 0;
  c->publishing = 0;
  c->sentInPublish = 0;
  snprintf(c->name, sizeof c->name, "%s", name ? name : "unknown");
  // Timer names are cut to 255 characters.
  if (snprintf(c->loopMiscName, sizeof c->loopMiscName, "%s:mqttLoopMiscTimer", c->name) < 0)
    c->loopMiscName[0] = '\0';
  if (snprintf(c->reconnectName, sizeof c->reconnectName, "%s:mqttReconnectTimer", c->name) < 0)
    c->reconnectName[0] = '\0';
  evloopTimeoutInit(&c->loopMiscTimer, c->loopMiscName, mqttLoopMiscTimerHandler, c);
  evloopTimeoutInit(&c->reconnectTimer, c->reconnectName, mqttReconnectTimerHandler, c);
  if (snprintf(c->uncorkName, sizeof c->uncorkName, "%s:mqttUncorkTimer", c->name) < 0)
    c->uncorkName[0] = '\0';
  // -1 means no socket is corked.
  c->corkedFd = -1;
  evloopTimeoutInit(&c->uncorkTimer, c->uncorkName, mqttUncork, c);
  // Placeholders on descriptor -1, so unregisterReady can run before the first connect.
  evloopReadReadyCreate(&c->rdReady, c->name, -1, mqttEvRdReady, c);
  evloopWriteReadyCreate(&c->wrReady, c->name, -1, mqttEvWrReady, c);
}

void mqttEvClientDeinit(mqttEvClient *c)
{
  // Uncorks before mosquitto_destroy, while mosquitto_socket still matches the corked descriptor.
  mqttUncork(c);
  evloopTimeoutCancel(&c->loopMiscTimer);
  evloopTimeoutCancel(&c->reconnectTimer);
  unregisterReady(c);
  c->connected = 0;
  if (c->mosq)
    mosquitto_destroy(c->mosq);
  c->mosq = nullptr;
  // The destroyed instance took its queued publishes with it, so their bytes leave the backlog.
  unsentDrop(c);
  free(c->unsent);
  c->unsent = nullptr;
  c->unsentCap = 0;
}

int mqttEvConnectStart(mqttEvClient *c, const char *host, int port, int keepalive)
{
  (void)mosquitto_int_option(c->mosq, static_cast<mosq_opt_t>(kMosqOption14), 1);
  // Callbacks are set before connecting, so completions and disconnects on the new connection
  // reach this client.
  mosquitto_disconnect_callback_set(c->mosq, mqttEvDisconnectCB);
  mosquitto_publish_callback_set(c->mosq, mqttEvPublishCB);
  if (mosquitto_connect_async(c->mosq, host, port, keepalive) != MOSQ_ERR_SUCCESS) {
    dbgLog(dbg(), 0, "%s: [%s] Unable to connect", __func__, c->name);
    // Returns 0 even when the connect fails; the reconnect timer retries after 3 seconds.
    evloopTimeoutRegister(&c->reconnectTimer, 3, 0);
    return 0;
  }
  dbgLog(dbg(), 2, "%s: [%s] fd %d", __func__, c->name, mosquitto_socket(c->mosq));
  mqttEvRegister(c);
  return 0;
}

void mqttEvConnStateSet(mqttEvClient *c, int connected)
{
  // connected becomes 1 only here, so mqttEvPublish refuses until a successful result is reported.
  // A failure schedules a reconnect in 1 second and leaves connected as it was.
  if (connected) {
    c->connected = 1;
    evloopTimeoutCancel(&c->reconnectTimer);
  } else {
    evloopTimeoutRegister(&c->reconnectTimer, 1, 0);
  }
}

int mqttEvPublish(mqttEvClient *c, int *mid, const char *topic, int payloadLen, const void *payload,
                  int qos, bool retain)
{
  dbgLog(dbg(), 2, "%s : [%s] publish - [%d][%.*s]", __func__, c->name, payloadLen,
         payload ? payloadLen : 0, payload ? static_cast<const char *>(payload) : "");
  // Returns -1 without queuing while not connected.
  if (!c->connected)
    return -1;
  int fd = mosquitto_socket(c->mosq);
  // The first publish on a socket that is not corked corks it and starts a 1000 us timer.
  // Publishes made before the timer fires share TCP segments, and the timer then uncorks. If
  // setsockopt fails, nothing is corked.
  if (fd >= 0 && fd != c->corkedFd) {
    mqttUncork(c);
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) {
      c->corkedFd = fd;
      evloopTimeoutRegister(&c->uncorkTimer, 0, kCorkUs);
    }
  }
  int ownMid = 0;
  // The completion callback matches by mid, so a caller that passes NULL still gets one assigned.
  if (!mid)
    mid = &ownMid;
  // A publish written at once is reported sent before mosquitto_publish returns.
  c->publishing = 1;
  c->sentInPublish = 0;
  int rc = mosquitto_publish(c->mosq, mid, topic, payloadLen, payload, qos, retain);
  c->publishing = 0;
  // Not counted when its completion already arrived inside mosquitto_publish, since no later
  // callback would remove it. The size is estimated; for example, a 20-byte payload on a
  // 30-character topic counts 20+30+96 = 146.
  if (rc == MOSQ_ERR_SUCCESS && !(c->sentInPublish && c->sentInPublishMid == *mid))
    unsentPush(c, *mid,
               uint32_t(payloadLen) + uint32_t(topic ? strlen(topic) : 0) + kPublishOverheadBytes);
  // The publish queued output, so write readiness is requested. updateWriteReady drops it after a
  // step that leaves nothing queued.
  if (c->registered)
    evloopReadyRegister(&c->wrReady);
  return rc;
}

int mqttEvSubscribe(mqttEvClient *c, int *mid, const char *topic, int qos)
{
  int rc = mosquitto_subscribe(c->mosq, mid, topic, qos);
  dbgLog(dbg(), 1, "%s subscribe %s - QOS %d", c->name, topic, qos);
  if (c->registered)
    evloopReadyRegister(&c->wrReady);
  return rc;
}

void mqttEvLogCB(struct mosquitto *, void *obj, int level, const char *text)
{
  const char *name = obj ? static_cast<mqttEvClient *>(obj)->name : "unknown";
  int lvl;
  // Debug messages map to level 3; info, notice, subscribe and unsubscribe map to 1; warnings,
  // errors and anything else map to 0.
  switch (level) {
    case MOSQ_LOG_DEBUG:
      lvl = 3;
      break;
    case MOSQ_LOG_INFO:
    case MOSQ_LOG_NOTICE:
    case MOSQ_LOG_SUBSCRIBE:
    case MOSQ_LOG_UNSUBSCRIBE:
      lvl = 1;
      break;
    default:
      lvl = 0;
      break;
  }
  dbgLog(dbg(), lvl, "[%s] %s", name, text ? text : "");
}

void mqttEvDisconnectCB(struct mosquitto *, void *obj, int reason)
{
  auto *c = static_cast<mqttEvClient *>(obj);
  if (!c)
    return;
  c->connected = 0;
  unsentDrop(c);
  dbgLog(dbg(), 0, "%s : MqttClient %s Disconnected : [%d]", __func__, c->name, reason);
  evloopTimeoutCancel(&c->loopMiscTimer);
  unregisterReady(c);
  // After a disconnect the reconnect waits 10 seconds; later failed attempts retry every second.
  evloopTimeoutRegister(&c->reconnectTimer, 10, 0);
}

void mqttEvPublishCB(struct mosquitto *, void *obj, int mid)
{
  auto *c = static_cast<mqttEvClient *>(obj);
  // A completion that was not tracked and arrives during mosquitto_publish is remembered, so
  // mqttEvPublish does not count it.
  if (!c || unsentDone(c, mid) || !c->publishing)
    return;
  c->sentInPublish = 1;
  c->sentInPublishMid = mid;
}

int mqttEvLocalAddrGet(mqttEvClient *c, char *out, size_t size)
{
  // Returns 0 with the socket's local address as dotted text, read as sockaddr_in. Returns 1 when
  // there is no socket or buffer, or when getsockname fails.
  int fd = c->mosq ? mosquitto_socket(c->mosq) : -1;
  if (fd < 0 || !out || size == 0)
    return 1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return 1;
  snprintf(out, size, "%s", inet_ntoa(addr.sin_addr));
  return 0;
}

int mqttEvTopicLevelGet(const char *topic, int mode, char *text, size_t textSize, int *index)
{
  // Mode 0 returns the index of the first level that starts with text. For example, topic "a/bc/d"
  // with text "b" gives index 1. Mode 1 copies level *index into text. Errors are -1 for bad
  // arguments, -4 for a bad mode, -2 when tokenising fails and -3 when nothing is found or the
  // index is out of range.
  if (!text || !index || textSize == 0)
    return -1;
  if (mode != 0 && mode != 1)
    return -4;
  char **levels = nullptr;
  int count = 0;
  if (!topic || mosquitto_sub_topic_tokenise(topic, &levels, &count) != MOSQ_ERR_SUCCESS)
    return -2;
  int rc = 0;
  if (mode == 0) {
    *index = -1;
    rc = -3;
    const size_t want = strlen(text);
    for (int i = 0; i < count; i++) {
      // A NULL level is compared as an empty string.
      const char *level = levels[i] ? levels[i] : "";
      if (strncmp(level, text, want) == 0) {
        *index = i;
        rc = 0;
        break;
      }
    }
  } else if (*index < 0 || *index >= count) {
    // An index out of range leaves text empty.
    text[0] = '\0';
    rc = -3;
  } else {
    snprintf(text, textSize, "%s", levels[*index] ? levels[*index] : "");
  }
  mosquitto_sub_topic_tokens_free(&levels, count);
  return rc;
}
