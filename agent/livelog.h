// Live frames: sessions the cloud opens to receive, every period, the packets
// the gateway saw (one gateway session, persisted in korvo.korvo so that a
// new worker resumes it) or those of one end device (a list of sessions, one
// per device EUI). Each expiry of a session's timer uploads one batch: the
// packets, encrypted with the field cipher, PUT to a URL the gateway API
// hands out for the session's id and token. Worker thread only.
//   livelog_init / livelog_deinit
//   gateway_live_frame_start / _stop / _extend, livelog_restore
//   end_device_timer_create / _extend / _stop
//   live_frame_upload_ids, live_frame_session_get (state, for tests)
#pragma once

#include <string>

enum live_frame_kind { kLiveFrameGateway = 0, kLiveFrameEndpoint = 1, kLiveFrameSyslog = 2 };
inline constexpr const char *live_frame_upload_ids[] = {"gatewayLiveFrame", "endpointLiveFrame",
                                                        "syslogLiveData"};
inline constexpr size_t kLiveFrameSerialMax = 128;
inline constexpr size_t kLiveFrameEuiMax = 32;
inline constexpr size_t kLiveFrameTokenMax = 512;

struct live_frame_session {
  bool active = false;
  int id = kLiveFrameGateway;
  std::string serial, eui, token;
  int period = 0;     // seconds
  int remaining = 0;  // seconds
  void *timer = nullptr;
};

void livelog_init();
// Stops every session's timer and frees the device sessions (UCI kept).
void livelog_deinit();

// 0 when started or updated; 1 for a period or duration of 0 or less.
int gateway_live_frame_start(const char *eui, int period, int duration, const char *token);
void gateway_live_frame_stop();
// 0 when the active session took the new period and duration, else 1.
int gateway_live_frame_extend(int period, int duration);
// Worker start: forgets device sessions, resumes the stored gateway session.
void livelog_restore();

int end_device_timer_create(const char *eui, int period, int duration, const char *token);
// 1 when no session of that EUI exists or a value is 0 or less.
int end_device_timer_extend(const char *eui, int period, int duration);
int end_device_timer_stop(const char *eui);

const live_frame_session &live_frame_gateway_session();
// NULL when no session of that EUI exists.
const live_frame_session *live_frame_device_session(const char *eui);
