// Firmware update: an "ota" action names an image, its URL and MD5 sum; a
// thread of its own downloads it with the curl program, checks the digest and
// hands the image to sysupgrade, which flashes and reboots. The state lives
// in korvo.korvo.ota_state (and the target version in ota_version) so that
// the next start can tell whether the new version runs.
//   ota_handle ............ accept or refuse an update
//   ota_thread_start ...... the download, check and upgrade thread
//   ota_state_set/_get/_name, ota_result_check (once per process)
//   md5_file, download_firmware, preform_system_upgrade
//   ota_image_name_valid
#pragma once

#include <cstddef>
#include <ctime>

enum ota_state { kOtaIdle = 0, kOtaDownload = 1, kOtaApply = 2, kOtaComplete = 3, kOtaError = 4 };

inline constexpr long kOtaApplyDelayMs = 10000;
inline constexpr size_t kOtaUrlMax = 4096;
inline constexpr size_t kOtaNameMax = 128;
inline constexpr size_t kOtaMd5Max = 128;

inline constexpr char kOtaImageDir[] = "/tmp";
inline constexpr char kSysupgradePath[] = "/sbin/sysupgrade";

// 0 accepted (or nothing to do: same version), 1 refused.
int ota_handle(const char *version, const char *model, const char *url, const char *image_name, const char *md5,
               time_t now);
// 0 when the thread started.
int ota_thread_start(const char *url, const char *image_name, const char *md5, time_t now);

// Logs, marks the OTA-state report and writes the state's name to UCI.
void ota_state_set(int state);
int ota_state_get();
const char *ota_state_name();
// Reads the stored state after a start: "apply" becomes complete or error
// by the running version; anything else is idle (not written). Only the
// first call of a process does this.
void ota_result_check();

// 0 with the 32 lowercase hex digits (and terminator) in out, -1 otherwise.
int md5_file(const char *path, char *out, size_t size);
// Downloads url to image; 0 when the image's digest equals md5 (any case).
int download_firmware(const char *url, const char *image, const char *md5);
// Runs sysupgrade with the image: 0 when it ran and did not fail.
int preform_system_upgrade(const char *image);

// One plain file name: ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$, no "..".
bool ota_image_name_valid(const char *name);
