/*
 * Keeps one gateway live-frame session and a list of per-device sessions, each driven by a timer
 * from the worker seams. A start fills the session and arms its timer with 0 ms. Every expiry
 * subtracts the period from the seconds left, re-arms while time remains, and uploads the packets
 * the seam returns through an upload URL and an encrypted PUT. The gateway session is also written
 * to five UCI options under korvo.korvo, so livelog_restore can resume it with the time left.
 * Device sessions live only in memory and free themselves when they expire.
 */
#include "livelog.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>

#include "agent_log.h"
#include "devconf.h"
#include "gwapi.h"
#include "json_print.h"
#include "worker_seams.h"

namespace {

// Order matters: livelog_restore reads these back by index, as 0 EUI, 1 token, 2 period, 3
// duration and 4 start time in seconds.
constexpr const char *kStoredOptions[] = {"livelog_eui", "livelog_token", "livelog_period", "livelog_duration",
                                          "livelog_timestamp"};

// Device sessions are heap nodes, so the address each timer gets as its argument stays fixed until
// its node is erased; the gateway timer outlives each gateway session.
struct LiveFrames {
  live_frame_session gateway;
  std::list<std::unique_ptr<live_frame_session>> devices;
} g_live;

// Null becomes empty, and longer text keeps only its first max bytes, so a 40-character EUI is
// stored and compared as its first 32.
std::string cut(const char *text, size_t max) {
  std::string s = text ? text : "";
  if (s.size() > max) s.resize(max);
  return s;
}

void storeOption(const char *option, const std::string &value) {
  std::string path = std::string("korvo.korvo.") + option;
  uci_set_config_option(path.c_str(), value.c_str());
}

void storeGatewaySession(const char *eui, const char *token, int period, int duration) {
  storeOption("livelog_eui", cut(eui, kLiveFrameEuiMax));
  storeOption("livelog_token", cut(token, kLiveFrameTokenMax));
  storeOption("livelog_period", std::to_string(period));
  storeOption("livelog_duration", std::to_string(duration));
  // The time stamp marks when the duration starts counting; livelog_restore works out the seconds
  // left from it.
  storeOption("livelog_timestamp", std::to_string(static_cast<long long>(::time(nullptr))));
}

void clearGatewaySession() {
  // livelog_restore treats an empty value as no stored session.
  for (const char *option : kStoredOptions) storeOption(option, "");
}

void armTimer(live_frame_session &s, long ms) {
  const worker_seams &w = worker_seams_get();
  // Does nothing while the session has no timer or the seam lacks the call, so a session can be
  // active and never fire.
  if (s.timer && w.timer_start) w.timer_start(s.timer, ms);
}

void stopTimer(live_frame_session &s) {
  const worker_seams &w = worker_seams_get();
  if (s.timer && w.timer_stop) w.timer_stop(s.timer);
}

void destroyTimer(live_frame_session &s) {
  const worker_seams &w = worker_seams_get();
  // Stops before destroying and clears the handle, so a second call does nothing.
  stopTimer(s);
  if (s.timer && w.timer_destroy) w.timer_destroy(s.timer);
  s.timer = nullptr;
}

void fillSession(live_frame_session &s, int id, const char *eui, int period, int duration, const char *token) {
  s.active = true;
  s.id = id;
  s.serial = cut(gwapi_settings_get().serial.c_str(), kLiveFrameSerialMax);
  s.eui = cut(eui, kLiveFrameEuiMax);
  s.period = period;
  s.remaining = duration;
  s.token = cut(token, kLiveFrameTokenMax);
}

// Encrypts one batch and PUTs it to a URL handed out for the session.
void uploadBatch(const live_frame_session &s, const std::string &packets, const char *caller) {
  // The name is the current Unix time in seconds followed by .json.enc.
  std::string file = std::to_string(static_cast<unsigned>(::time(nullptr))) + ".json.enc";
  auto url = gwapi_upload_url(caller, gwapi_upload_request(live_frame_upload_ids[s.id], s.token.c_str(),
                                                           file.c_str()),
                              http_budget::worker);
  // Without a URL the batch is dropped and not retried.
  if (!url) {
    agent_log(6, "%s: get upload url error", caller);
    return;
  }
  const worker_seams &w = worker_seams_get();
  std::string encrypted;
  // A missing or failing encryption seam drops the batch without a log, and the PUT's result is
  // not looked at.
  if (!w.field_encrypt_b64 || !w.field_encrypt_b64(packets.data(), packets.size(), &encrypted)) return;
  http_put_upload(url->c_str(), encrypted.data(), encrypted.size(), http_budget::worker);
}

// The printed non-empty array "packets" of the packet forwarder's logread.
std::string gatewayPackets() {
  const worker_seams &w = worker_seams_get();
  if (!w.pkt_fwd_logread) return {};
  std::string reply = w.pkt_fwd_logread();
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(reply.c_str()), cJSON_Delete);
  const cJSON *packets = cJSON_GetObjectItemCaseSensitive(root.get(), "packets");
  // A reply that is not JSON leaves root null, so the lookup gives null and this test returns
  // empty.
  if (!cJSON_IsArray(packets) || cJSON_GetArraySize(packets) == 0) return {};
  char *text = devconf::jsonPrint(packets);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

void gatewayTimerCb(void *) {
  live_frame_session &s = g_live.gateway;
  // With period 20 and duration 60, the expiries leave 40, 20 and 0 seconds, so three batches go
  // out, the first after the 0 ms arming at start.
  s.remaining -= s.period;
  // Re-arming before the upload lets the next period count from this expiry, not from the end of
  // the upload.
  if (s.remaining > 0) armTimer(s, scaled_ms(s.period * 1000L));
  std::string packets = gatewayPackets();
  if (!packets.empty()) uploadBatch(s, packets, "gateway_live_frame_upload");
  if (s.remaining <= 0) {
    // The timer is only stopped, and the next start reuses it.
    stopTimer(s);
    s.active = false;
    clearGatewaySession();
  }
}

void deviceTimerCb(void *argument) {
  auto *s = static_cast<live_frame_session *>(argument);
  s->remaining -= s->period;
  if (s->remaining > 0) armTimer(*s, scaled_ms(s->period * 1000L));
  const worker_seams &w = worker_seams_get();
  std::string packets = w.device_live_frame ? w.device_live_frame(s->eui.c_str()) : std::string();
  if (!packets.empty()) uploadBatch(*s, packets, "end_device_live_frame_upload");
  // Once expired, the session finds its own node by address, destroys the timer and erases the
  // node, which frees *s, so s must not be used afterwards.
  if (s->remaining > 0) return;
  agent_log(6, "packet logger session for device %s expired", s->eui.c_str());
  for (auto it = g_live.devices.begin(); it != g_live.devices.end(); ++it) {
    if (it->get() != s) continue;
    destroyTimer(**it);
    g_live.devices.erase(it);
    return;
  }
}

live_frame_session *findDevice(const char *eui) {
  if (!eui) return nullptr;
  // The query is cut like the stored EUIs, so only the first 32 characters decide a match.
  for (auto &s : g_live.devices)
    if (s->eui == cut(eui, kLiveFrameEuiMax)) return s.get();
  return nullptr;
}

// The gateway session's timer, made once.
void *gatewayTimer() {
  const worker_seams &w = worker_seams_get();
  // The callback gets no argument because it always works on g_live.gateway. livelog_deinit clears
  // this handle, so the next start creates a new timer.
  if (!g_live.gateway.timer && w.timer_create)
    g_live.gateway.timer = w.timer_create(gatewayTimerCb, nullptr, "GatewayLiveFrameCollectTimer");
  return g_live.gateway.timer;
}

}  // namespace

void livelog_init() {}

void livelog_deinit() {
  destroyTimer(g_live.gateway);
  g_live.gateway.active = false;
  for (auto &s : g_live.devices) destroyTimer(*s);
  g_live.devices.clear();
}

int gateway_live_frame_start(const char *eui, int period, int duration, const char *token) {
  if (period <= 0 || duration <= 0) return 1;
  live_frame_session &s = g_live.gateway;
  // An active session is only updated: remaining is raised to the new duration and never lowered,
  // and the token is replaced, while the period and EUI stay.
  if (s.active) {
    if (s.remaining < duration) s.remaining = duration;
    s.token = cut(token, kLiveFrameTokenMax);
  } else {
    fillSession(s, kLiveFrameGateway, eui, period, duration, token);
    gatewayTimer();
    armTimer(s, 0);
  }
  // Runs in both branches with this call's values and a fresh time stamp.
  storeGatewaySession(eui, token, period, duration);
  return 0;
}

void gateway_live_frame_stop() {
  stopTimer(g_live.gateway);
  g_live.gateway.active = false;
  clearGatewaySession();
}

int gateway_live_frame_extend(int period, int duration) {
  live_frame_session &s = g_live.gateway;
  if (!s.active || period <= 0 || duration <= 0) return 1;
  // Unlike start, this replaces remaining even with a smaller value. The new period applies from
  // the next re-arm.
  s.remaining = duration;
  s.period = period;
  storeOption("livelog_duration", std::to_string(duration));
  storeOption("livelog_period", std::to_string(period));
  // The new duration counts from now, also for a later restore.
  storeOption("livelog_timestamp", std::to_string(static_cast<long long>(::time(nullptr))));
  return 0;
}

void livelog_restore() {
  // Device sessions are never stored, so they are dropped, not resumed.
  for (auto &s : g_live.devices) destroyTimer(*s);
  g_live.devices.clear();
  char values[std::size(kStoredOptions)][kLiveFrameTokenMax + 1];
  for (size_t i = 0; i < std::size(kStoredOptions); ++i) {
    std::string path = std::string("korvo.korvo.") + kStoredOptions[i];
    // An option that cannot be read or is empty leaves the gateway session as it is.
    if (uci_get_config_option(path.c_str(), values[i], sizeof values[i]) != 0 || !values[i][0]) return;
  }
  long long period = std::atoll(values[2]), duration = std::atoll(values[3]), stamp = std::atoll(values[4]);
  long long now = ::time(nullptr);
  // A non-numeric value reads as 0 and is refused, and so is a session whose end has passed.
  if (period <= 0 || duration <= 0 || stamp + duration < now) return;
  long long rest = duration - (now - stamp);
  // Rounded up to whole periods. Period 10 and duration 300, stored 95 seconds ago, give a rest of
  // 205, then 210. An end of exactly now gives 0, which the start below refuses.
  rest = (rest + period - 1) / period * period;
  // A session the previous worker left active would only be updated, never
  // re-armed.
  stopTimer(g_live.gateway);
  g_live.gateway.active = false;
  gateway_live_frame_start(values[0], static_cast<int>(period), static_cast<int>(rest), values[1]);
}

int end_device_timer_create(const char *eui, int period, int duration, const char *token) {
  if (!eui || period <= 0 || duration <= 0) return 1;
  // An existing session only has remaining raised and its token replaced; its period stays.
  if (live_frame_session *s = findDevice(eui)) {
    if (s->remaining < duration) s->remaining = duration;
    s->token = cut(token, kLiveFrameTokenMax);
    agent_log(6, "%s - Liveframe task for device %s exist, update token", __func__, eui);
    return 0;
  }
  agent_log(6, "%s - Create Liveframe task for device %s", __func__, eui);
  auto s = std::make_unique<live_frame_session>();
  fillSession(*s, kLiveFrameEndpoint, eui, period, duration, token);
  const worker_seams &w = worker_seams_get();
  // The session's address is the timer's argument, and moving the unique_ptr into the list keeps
  // that address.
  if (w.timer_create) s->timer = w.timer_create(deviceTimerCb, s.get(), "Endpoint LiveFrame Timer");
  armTimer(*s, 0);
  g_live.devices.push_back(std::move(s));
  return 0;
}

int end_device_timer_extend(const char *eui, int period, int duration) {
  live_frame_session *s = findDevice(eui);
  if (!s) {
    agent_log(3, "There is no active packet logger session for device - %s", eui ? eui : "");
    return 1;
  }
  if (period <= 0 || duration <= 0) return 1;
  agent_log(6, "Extend packet logger session for device %s", eui);
  // Both values are replaced outright, and nothing is written to UCI.
  s->remaining = duration;
  s->period = period;
  return 0;
}

int end_device_timer_stop(const char *eui) {
  for (auto it = g_live.devices.begin(); it != g_live.devices.end(); ++it) {
    // Matched on the cut EUI as findDevice does; the loop leaves right after the erase.
    if ((*it)->eui != cut(eui, kLiveFrameEuiMax)) continue;
    destroyTimer(**it);
    g_live.devices.erase(it);
    return 0;
  }
  return 1;
}

// A reference into the module's state, whose fields change as the timers fire.
const live_frame_session &live_frame_gateway_session() { return g_live.gateway; }

const live_frame_session *live_frame_device_session(const char *eui) { return findDevice(eui); }
