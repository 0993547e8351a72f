/*
 * Runs each upload kind (system log, Basic Station credential files, remote-command output) on a
 * detached thread. Each thread first try-locks its kind's mutex in the shared Uploads record and
 * returns at once when another upload of that kind holds it. Every thread body returns when
 * g_uploads is null, so uploads_init must run first; uploads_deinit tears down only the syslog
 * timer and leaves the record in place for threads still running. Log sharing uploads once, then
 * keeps re-arming a one-shot worker timer whose callback uploads and re-arms again. Credential
 * uploads must pass a per-name rate check over four slots before their thread starts.
 */
#include "uploads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent_log.h"
#include "devconf.h"
#include "gwapi.h"
#include "runner.h"
#include "worker_seams.h"

namespace {

using Clock = std::chrono::steady_clock;

// A name's index i here selects cert_locks[i], so this list and cert_locks have the same length; a
// name not listed takes no lock.
constexpr const char *kCertNames[] = {"server.trust", "client.crt", "client.key", "token"};
// Number of distinct credential names the rate check can track; once all are taken, any further
// name is refused.
constexpr size_t kUploadSlots = 4;

// One rate-check entry: an empty name marks a free slot, and last is when that name last passed
// the check.
struct UploadSlot {
  std::string name;
  Clock::time_point last;
};

struct Uploads {
  std::mutex log_lock;
  // Consecutive failed log uploads; reset on success or when the log file is dropped.
  int log_failures = 0;  // guarded by log_lock
  std::array<std::mutex, std::size(kCertNames)> cert_locks;
  std::mutex api_cmd_lock;
  std::mutex slots_lock;
  std::array<UploadSlot, kUploadSlots> slots;
  // Handle from the worker seams' timer_create; null until log sharing first starts, and null
  // again after uploads_deinit.
  void *syslog_timer = nullptr;
};

// Static: detached upload threads may outlive a worker.
Uploads g_store;
// Null until uploads_init; thread bodies and the rate check test it instead of using g_store
// directly.
Uploads *g_uploads = nullptr;

// PUT over the default route, then once over wwan.
bool putWithRetry(const std::string &url, const std::string &file) {
  // Short-circuit: the wwan attempt runs only when the default-route PUT returned non-zero.
  return curl_put_file(url, file, false) == 0 || curl_put_file(url, file, true) == 0;
}

}  // namespace

void uploads_init() {
  std::scoped_lock lock(g_store.slots_lock);
  // Empties every rate-check slot, so a new worker starts with all four names free.
  for (UploadSlot &slot : g_store.slots) slot = {};
  g_uploads = &g_store;
}

void uploads_deinit() {
  if (!g_uploads) return;
  const worker_seams &w = worker_seams_get();
  // The timer is stopped before it is destroyed, and only when a destroy function is set; the
  // handle is cleared either way.
  if (g_uploads->syslog_timer && w.timer_destroy) {
    if (w.timer_stop) w.timer_stop(g_uploads->syslog_timer);
    w.timer_destroy(g_uploads->syslog_timer);
  }
  g_uploads->syslog_timer = nullptr;
}

int curl_put_file(const std::string &url, const std::string &file, bool over_wwan) {
  std::vector<std::string> argv = curl_base_argv();
  // Whole seconds with a floor of 1: 500 ms gives 0, raised to 1, and 90500 ms gives 90.
  argv.insert(argv.end(), {"--max-time", std::to_string(std::max(1L, gwapi_settings_get().upload_total_ms / 1000)),
                           "--request", "PUT", "--header", "Content-Type: multipart/form-data"});
  if (over_wwan) argv.insert(argv.end(), {"--interface", "wwan"});
  // URL and file path are separate argv entries, so neither is parsed as shell text.
  argv.insert(argv.end(), {"--url", url, "--upload-file", file});
  return devconf::runCommand(argv);
}

std::string log_upload_path() {
  const DEV_ELBL_INFO *e = dev_get_elabel_info();
  if (e && e->sd_card_path[0]) {
    // strnlen bounds the copy by the field size, so an unterminated sd_card_path still yields a
    // bounded string.
    std::string sd(e->sd_card_path, strnlen(e->sd_card_path, sizeof e->sd_card_path));
    return sd + "/syslog/upload.log";
  }
  return "/mnt/mmcblk0p1/syslog/upload.log";
}

int log_sharing_start() {
  char value[32];
  if (uci_get_config_option("system.@system[0].log_upload", value, sizeof value) != 0) {
    agent_log(6, "Logs Configuration is wrong, please check the configs.");
    return -1;
  }
  if (std::strcmp(value, "0") == 0) {
    agent_log(6, "Sharing logs is disabled");
    return -1;
  }
  // Only the exact value "1" enables sharing; "0" and any other value each return -1 with their
  // own log line.
  if (std::strcmp(value, "1") != 0) {
    agent_log(6, "Invalid Logs Configurations");
    return -1;
  }
  agent_log(6, "Init logs sharing, start uploading...");
  log_upload_start(log_upload_path());
  const worker_seams &w = worker_seams_get();
  // Without an initialised record or timer seams, the single upload above still returns 0, but
  // nothing is re-armed.
  if (!g_uploads || !w.timer_create || !w.timer_start) return 0;
  // An existing timer is reused, so repeated calls re-arm it rather than create a second one.
  if (!g_uploads->syslog_timer)
    g_uploads->syslog_timer = w.timer_create(syslog_upload_timer_cb, nullptr, "syslog_upload_timer");
  if (g_uploads->syslog_timer) w.timer_start(g_uploads->syslog_timer, scaled_ms(kSyslogUploadPeriodMs));
  return 0;
}

void syslog_upload_timer_cb(void *) {
  log_upload_start(log_upload_path());
  const worker_seams &w = worker_seams_get();
  // Re-arms only while the handle exists, so a callback firing after uploads_deinit uploads once
  // and stops.
  if (g_uploads && g_uploads->syslog_timer && w.timer_start)
    w.timer_start(g_uploads->syslog_timer, scaled_ms(kSyslogUploadPeriodMs));
}

int log_upload_start(const std::string &path) {
  if (::access(path.c_str(), F_OK) != 0) return -1;
  // The path is captured by value, so the thread owns its own copy.
  return start_detached([path] { log_upload_thread(path); });
}

void log_upload_thread(const std::string &path) {
  if (!g_uploads) return;
  std::unique_lock lock(g_uploads->log_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto url = get_log_upload_point();
  std::string gz = path + ".gz";
  bool ok = false;
  struct stat st{};
  // An oversized file is removed while ok stays false, so it also counts as a failure below.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogSizeLimit) {
    // Too big to send: dropped, and counted as a failure.
    remove_log_file(path.c_str());
  } else if (url) {
    ::unlink(gz.c_str());  // a leftover would make gzip refuse
    // -k keeps the original, which is removed only after a successful PUT; the .gz is deleted
    // whatever the outcome.
    if (devconf::runCommand({"gzip", "-k", path}) == 0) ok = putWithRetry(*url, gz);
    ::unlink(gz.c_str());
  }
  // The outcome is logged once the lock is free again, so whoever reads it
  // may start the next upload at once.
  int failures = 0;
  bool dropped = false;
  if (ok) {
    remove_log_file(path.c_str());
    g_uploads->log_failures = 0;
  } else {
    // For example, the tenth straight failure reaches kLogUploadFailuresMax (10), removes the file
    // and resets the count to 0.
    failures = ++g_uploads->log_failures;
    if (failures >= kLogUploadFailuresMax) {
      remove_log_file(path.c_str());
      g_uploads->log_failures = 0;
      dropped = true;
    }
  }
  lock.unlock();
  if (ok) {
    agent_log(5, "upload syslog succeeded");
    return;
  }
  agent_log(6, "Upload log failed %d times", failures);
  if (dropped) agent_log(6, "Retry too many times, remove log file");
}

bool upload_rate_check(const char *name) {
  if (!g_uploads || !name) return false;
  std::lock_guard lock(g_uploads->slots_lock);
  auto now = Clock::now();
  for (UploadSlot &slot : g_uploads->slots) {
    // Slots fill in order and are never emptied here, so the first empty slot means no later slot
    // holds a name.
    if (slot.name.empty()) {
      slot.name = name;
      slot.last = now;
      return true;
    }
    if (slot.name == name) {
      // A refusal leaves last unchanged, so refused calls don't extend the window; with 60000 ms,
      // a call 30 s after a pass is refused.
      if (now - slot.last < std::chrono::milliseconds(scaled_ms(kUploadRateWindowMs))) return false;
      slot.last = now;
      return true;
    }
  }
  // Reached only when all four slots hold other names.
  return false;
}

extern "C" int station_cert_upload_start(const char *name, const char *path) {
  if (!name || !path || ::access(path, R_OK) != 0) {
    agent_log(6, "Error while uploading %s.", name ? name : "");
    return 1;
  }
  if (!upload_rate_check(name)) return 1;
  agent_log(6, "Use local %s for basic station mode, start checking and uploading it", name);
  // Name and path are copied into the lambda as strings; a failed thread creation is reported as
  // 1.
  return start_detached([n = std::string(name), p = std::string(path)] { cert_upload_thread(n, p); }) == 0 ? 0 : 1;
}

void cert_upload_thread(const std::string &name, const std::string &path) {
  if (!g_uploads) return;
  std::unique_lock<std::mutex> lock;
  for (size_t i = 0; i < std::size(kCertNames); ++i) {
    if (name != kCertNames[i]) continue;
    // Only the matching name's lock is tried; an unknown name uploads without a lock, and a busy
    // one returns silently.
    lock = std::unique_lock(g_uploads->cert_locks[i], std::try_to_lock);
    if (!lock.owns_lock()) return;
  }
  auto url = get_cert_upload_point(name.c_str());
  // Unlike the log and command output, there is no wwan retry here.
  if (!url || curl_put_file(*url, path, false) != 0) agent_log(6, "Problem occured while uploading cert");
}

int api_cmd_upload_start(const char *cid) {
  // A null cid becomes an empty string.
  return start_detached([c = std::string(cid ? cid : "")] { api_cmd_upload_thread(c); });
}

void api_cmd_upload_thread(const std::string &cid) {
  if (!g_uploads) return;
  std::unique_lock lock(g_uploads->api_cmd_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto url = get_api_cmd_upload_point(cid.c_str());
  bool ok = url && putWithRetry(*url, kApiCmdOutputPath);
  ::unlink(kApiCmdOutputPath);
  if (!ok) agent_log(6, "Problem occured while uploading api_cmd result");
}
