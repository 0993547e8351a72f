// Uploads through the gateway API: the system log (log sharing, with its
// periodic timer and failure count), the Basic Station credential files with
// their rate check, and the output of a remote command. Each upload asks the
// API for a URL and PUTs the file with the curl program (argv only: the URL
// is one argument, never shell text), retrying once over the wwan interface
// where the log and the command output are concerned. At most one upload of
// each kind runs at a time (try-locks; a busy kind gives up).
//   uploads_init / uploads_deinit .. the record of slots and counters
//   curl_put_file .................. the curl argv of one PUT
//   log_upload_path, log_sharing_start, syslog_upload_timer_cb,
//   log_upload_start, log_upload_thread
//   station_cert_upload_start, upload_rate_check, cert_upload_thread
//   api_cmd_upload_start, api_cmd_upload_thread
#pragma once

#include <string>

inline constexpr char kApiCmdOutputPath[] = "/tmp/api_cmd_output.txt";
inline constexpr long kLogSizeLimit = 200000000;
inline constexpr int kLogUploadFailuresMax = 10;
inline constexpr long kSyslogUploadPeriodMs = 30000;
inline constexpr long kUploadRateWindowMs = 60000;

void uploads_init();
void uploads_deinit();

// 0 when curl stored the file at the URL (2xx), else curl's exit status.
int curl_put_file(const std::string &url, const std::string &file, bool over_wwan);

// syslog/upload.log under the e-label's SD path, else under /mnt/mmcblk0p1.
std::string log_upload_path();
// Reads system.@system[0].log_upload; when 1, uploads now and (re)arms the
// periodic "syslog_upload_timer". 0 when sharing is on.
int log_sharing_start();
void syslog_upload_timer_cb(void *argument);
// Starts log_upload_thread when the file exists: the thread-creation
// result, -1 when the file is missing.
int log_upload_start(const std::string &path);
void log_upload_thread(const std::string &path);

// Called by the configuration library for a Basic Station credential file:
// 0 when an upload thread started.
extern "C" int station_cert_upload_start(const char *name, const char *path);
// True when name may upload now (at most 4 names, each once per 60 s).
bool upload_rate_check(const char *name);
void cert_upload_thread(const std::string &name, const std::string &path);

// Uploads kApiCmdOutputPath for the action's cid on a thread: 0 when started.
int api_cmd_upload_start(const char *cid);
void api_cmd_upload_thread(const std::string &cid);
