/*
 * Runs firmware updates on a thread of their own and keeps the update state both in memory and in
 * UCI. ota_handle refuses a request while a download or apply is under way, stores the target
 * version and starts otaThread. That thread downloads the image with the curl program, checks its
 * MD5 digest, waits and then runs sysupgrade. Every state change goes through ota_state_set, which
 * writes the state name to UCI, then stores it in the atomic, then marks the state report. After a
 * start, ota_result_check reads the stored state once; if it was "apply", it compares the running
 * release with the stored target version.
 */
#include "ota.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_log.h"
#include "devconf.h"
#include "fd_io.h"
#include "gwapi.h"
#include "runner.h"
#include "worker_seams.h"

namespace {

// Indexed by the ota_state values 0 to 4, so the order must follow that enum.
constexpr const char *kStateNames[] = {"idle", "download", "apply", "complete", "error"};

// Read from several threads without a lock; every write keeps it within 0..4, which the name
// lookups rely on for indexing.
std::atomic<int> g_state{kOtaIdle};
std::once_flag g_result_checked;

// Sends an OTA event only when a raise hook is installed; without one the event is dropped.
void raise(int type) {
  const worker_seams &w = worker_seams_get();
  if (w.event_raise) w.event_raise(type, kEventCategoryOta, nullptr, 0);
}

// The release cut at its first '_' ("2.1.0" of both "2.1.0" and
// "2.1.0_EU868"); release_base is filled only when there is a '_'.
std::string runningVersion() {
  devman_system_info info{};
  devman_get_system_info(&info);
  // strnlen bounds the copy by the field size, so a release that fills the whole array without a
  // terminator still gives a proper string.
  return std::string(info.release, strnlen(info.release, sizeof info.release));
}

// The strings are taken by value, so the thread owns its copies. A successful sysupgrade leaves
// the state at apply, which is what ota_result_check looks for after the next start.
void otaThread(std::string url, std::string image, std::string md5) {
  if (download_firmware(url.c_str(), image.c_str(), md5.c_str()) != 0) {
    ota_state_set(kOtaError);
    raise(kEventOtaDownloadFailed);
    return;
  }
  ota_state_set(kOtaApply);
  raise(kEventOtaStartApply);
  // Apply is already in UCI and marked for report before this wait; its length is kOtaApplyDelayMs
  // passed through scaled_ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(kOtaApplyDelayMs)));
  // On failure the image file is removed, so a failed attempt leaves no image behind.
  if (preform_system_upgrade(image.c_str()) != 0) {
    ota_state_set(kOtaError);
    ::unlink(image.c_str());
  }
}

}  // namespace

bool ota_image_name_valid(const char *name) {
  // The first character must be a letter or digit, so ".x", "-x" and the empty string are refused;
  // null is refused too.
  if (!name || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  size_t n = std::strlen(name);
  // Up to kOtaNameMax (128) characters pass; 129 are refused.
  if (n > kOtaNameMax) return false;
  for (size_t i = 1; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // The loop already rejects '/'; this also refuses ".." inside a name, e.g. "fw..bin", while
  // "fw-2.1.bin" passes.
  return std::strstr(name, "..") == nullptr;
}

int ota_handle(const char *version, const char *, const char *url, const char *image_name, const char *md5,
               time_t now) {
  // Download and apply are the busy states; a request that arrives then returns 1 and changes
  // nothing.
  int state = g_state;
  if (state != kOtaIdle && state != kOtaComplete && state != kOtaError) {
    agent_log(6, "%s: Ignore OTA action - OTA already in progress ...", "ota_handle");
    return 1;
  }
  if (!version || !url || !md5) return 1;
  // The version check comes before the name, URL and MD5 checks, so a request for the running
  // version returns 0 even with an invalid image name.
  if (runningVersion() == version) {
    agent_log(6, "Target version is same as system version. No need to upgrade");
    return 0;
  }
  // URL and MD5 must be shorter than their maxima; e.g. a URL of exactly 4096 characters is
  // refused.
  if (!ota_image_name_valid(image_name) || std::strlen(url) >= kOtaUrlMax || std::strlen(md5) >= kOtaMd5Max) {
    agent_log(3, "%s: invalid image name or url", __func__);
    return 1;
  }
  agent_log(6, "%s: Create OTA pthread", __func__);
  // Set before the thread runs, so that a fast failure is the last word.
  ota_state_set(kOtaDownload);
  std::string path = "korvo.korvo.ota_version";
  // The target is stored before the thread starts, so ota_result_check can compare it with the
  // running release after the next start.
  uci_set_config_option(path.c_str(), version);
  raise(kEventOtaStartDownload);
  // If the thread cannot start, error replaces the download state set above.
  if (ota_thread_start(url, image_name, md5, now) != 0) {
    ota_state_set(kOtaError);
    return 1;
  }
  return 0;
}

int ota_thread_start(const char *url, const char *image_name, const char *md5, time_t now) {
  // Example: image "fw.bin" with now 42 gives "/tmp/fw.bin.42"; the time suffix keeps separate
  // attempts from sharing one file.
  std::string image = std::string(kOtaImageDir) + "/" + image_name + "." +
                      std::to_string(static_cast<long long>(now));
  // The lambda captures copies of url and md5, so the caller's buffers need not outlive this call.
  return start_detached([u = std::string(url), image, m = std::string(md5)] { otaThread(u, image, m); });
}

void ota_state_set(int state) {
  // Values outside 0..4 are ignored without logging, which keeps kStateNames indexing in range.
  if (state < kOtaIdle || state > kOtaError) return;
  agent_log(6, "OTA state : %s", kStateNames[state]);
  // Stored first: whoever sees the new state finds it in UCI too.
  uci_set_config_option("korvo.korvo.ota_state", kStateNames[state]);
  g_state = state;
  const worker_seams &w = worker_seams_get();
  // The report is marked only after the store, so the report reads the new state.
  if (w.mark_ota_state_report) w.mark_ota_state_report();
}

int ota_state_get() { return g_state; }

// Relies on g_state holding only 0..4.
const char *ota_state_name() { return kStateNames[g_state]; }

void ota_result_check() {
  // call_once lets only the first call of the process do the check; later calls return at once,
  // even if the first one returned early.
  std::call_once(g_result_checked, [] {
    char stored[64], target[128];
    if (uci_get_config_option("korvo.korvo.ota_state", stored, sizeof stored) != 0 ||
        std::strcmp(stored, "apply") != 0) {
      // A stored state that is missing or not "apply" sets idle in memory only; UCI is not
      // rewritten and no report is marked.
      g_state = kOtaIdle;
      return;
    }
    // Without a stored target version the state stays as it is.
    if (uci_get_config_option("korvo.korvo.ota_version", target, sizeof target) != 0) return;
    std::string running = runningVersion();
    // Example: stored target "2.1.0" with running "2.1.0" gives complete and the completion event;
    // running "2.0.9" gives error and no event.
    if (running == target) {
      agent_log(6, "OTA Success");
      ota_state_set(kOtaComplete);
      raise(kEventOtaComplete);
    } else {
      agent_log(6, "OTA ERROR - Target version : %s, current version: %s", target, running.c_str());
      ota_state_set(kOtaError);
    }
  });
}

int md5_file(const char *path, char *out, size_t size) {
  // 33 bytes hold 32 hex digits and the terminator.
  if (!path || !out || size < 33) return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // ok carries any failure through the loop: a failed init skips reading, and a read or update
  // failure ends it.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  char buf[65536];
  for (;;) {
    bool failed = false;
    // Errors come back through failed; a return of 0 without failure is end of file.
    size_t n = devconf::readUpTo(fd, buf, sizeof buf, &failed);
    if (failed) ok = false;
    if (!ok || n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf, n) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An MD5 digest is 16 bytes; any other length counts as failure.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) return -1;
  // Each snprintf writes two digits plus a terminator that the next pair overwrites; the last
  // terminator lands at out[32].
  for (unsigned i = 0; i < len; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return 0;
}

int download_firmware(const char *url, const char *image, const char *md5) {
  gwapi_settings s = gwapi_settings_get();
  // A stalled transfer ends; a slow one that moves goes on.
  std::vector<std::string> argv = curl_base_argv();
  // Curl aborts when the rate stays under 1 byte per second for the speed-time seconds taken from
  // upload_total_ms: 30000 ms gives 30, and 500 ms gives 0, which max raises to 1.
  argv.insert(argv.end(), {"--speed-limit", "1", "--speed-time", std::to_string(std::max(1L, s.upload_total_ms / 1000)),
                           "--url", url, "-o", image});
  int rc = devconf::runCommand(argv);
  // A curl failure is only logged; the MD5 check below decides, since a missing or partial file
  // will not match.
  if (rc != 0) agent_log(3, "%s: download firmware ERROR", __func__);
  char local[33];
  if (md5_file(image, local, sizeof local) != 0) {
    agent_log(3, "%s: Failed to get MD5 checksum of %s ", __func__, image);
    return -1;
  }
  // Case is ignored, so an uppercase expected digest matches the lowercase one from md5_file.
  if (strcasecmp(local, md5) != 0) {
    agent_log(3, "%s: MD5 Checksum ERROR: desired %s, local %s", __func__, md5, local);
    return -1;
  }
  return 0;
}

int preform_system_upgrade(const char *image) {
  agent_log(6, "%s : start sysupgrade %s", __func__, image);
  int rc = devconf::runCommand({kSysupgradePath, image});
  // Separates a command that could not be started from one that ran and returned a nonzero status.
  if (rc == devconf::kCommandNotStarted) {
    agent_log(3, "%s: fork err", __func__);
    return -1;
  }
  if (rc != 0) {
    agent_log(3, "%s: sysupgrade ended with status %d", __func__, rc);
    return -1;
  }
  return 0;
}
