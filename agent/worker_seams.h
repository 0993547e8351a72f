// What the gateway-API uploads, the live-frame sessions and the firmware
// update need from the worker and its neighbours, passed in as one record of
// function pointers and settings (the worker fills it before it starts them):
//   time scale ........ every wait of these modules is divided by it
//   events ............ the event queue's raise
//   report flags ...... OTA state, network and multi-WAN configuration
//   timers ............ the worker's one-shot timers, used on its thread
//   local services .... packet-forwarder "logread", DeviceLiveFrame
//   field cipher ...... AES-256-CFB8 + Base64 with the field key
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <utility>

// Event types and categories of the event queue that these modules raise.
inline constexpr int kEventOtaStartDownload = 13;
inline constexpr int kEventOtaDownloadFailed = 14;
inline constexpr int kEventOtaStartApply = 15;
inline constexpr int kEventOtaComplete = 16;
inline constexpr int kEventCategoryNetwork = 1;
inline constexpr int kEventCategoryOta = 4;

struct worker_seams {
  // Waits (timer periods, rate windows, the pause before sysupgrade) are
  // divided by this; 1 outside tests.
  unsigned time_divisor = 1;

  // Queues an event (data: JSON text or NULL).
  void (*event_raise)(int type, int category, const char *data, int retries) = nullptr;
  void (*mark_ota_state_report)() = nullptr;
  void (*mark_network_config_report)() = nullptr;
  void (*mark_multiwan_config_report)() = nullptr;

  // One-shot timers of the worker loop; a callback may re-arm its timer or
  // destroy it (an end-device session ends inside its own expiry).
  void *(*timer_create)(void (*callback)(void *), void *argument, const char *name) = nullptr;
  void (*timer_start)(void *timer, long milliseconds) = nullptr;
  void (*timer_stop)(void *timer) = nullptr;
  void (*timer_destroy)(void *timer) = nullptr;

  // The packet forwarder's reply to "logread" (empty: none).
  std::string (*pkt_fwd_logread)() = nullptr;
  // The printed non-empty array "data" of the network server's
  // DeviceLiveFrame reply for one device (empty: none).
  std::string (*device_live_frame)(const char *eui) = nullptr;
  // The field cipher: Base64 of AES-256-CFB8 with the field key and IV;
  // false on failure.
  bool (*field_encrypt_b64)(const char *data, size_t length, std::string *out) = nullptr;
};

// The record in force (a copy is kept); set before the modules are used.
void worker_seams_set(const worker_seams &seams);
const worker_seams &worker_seams_get();

// milliseconds / time_divisor, at least 1 when milliseconds was positive.
long scaled_ms(long milliseconds);

// Runs body on a detached thread: 0, or -1 when no thread could be made.
template <typename F>
int start_detached(F &&body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::exception &) {
    return -1;
  }
  return 0;
}
