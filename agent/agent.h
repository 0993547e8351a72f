// korvo-agent's process: settings, device identity, the shadow-ack counters
// and the supervisor that starts the worker thread and ends the process when
// the cloud stops acknowledging reports.
//   agent_main              - program entry: 0 when the supervisor stops,
//                             exit(1) on the ack rule or a start error
//   agent_parse_options     - "fh:p:c:n:t:C:a:s:o"
//   install_signal_handlers - SIGPIPE, SIGTERM, SIGINT, SIGQUIT (flags only)
//   shadow_ack_timeout_inc, shadow_ack_timeout_reset, shadow_ack_time_touch
//   supervisor_run          - the supervision loop over a worker seam (tests)
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "devconf.h"

inline constexpr int kAgentHostLen = 255;
inline constexpr int kAgentApiLen = 512;
inline constexpr int kAgentThingLen = 32;
inline constexpr int kAgentMaxStarts = 31;
inline constexpr const char *kAgentVersion = "1.2.15";

// Written by the option parser and by the supervisor before each worker
// start; read by the worker.
struct agent_settings {
  bool log_stdout;
  char host[kAgentHostLen + 1];
  int port;
  char company[kAgentHostLen + 1];
  char thing_name[kAgentThingLen];
  bool thing_name_too_long;  // refused at start, never cut
  char directory[kAgentHostLen + 1];
  char api_url[kAgentApiLen + 1];
  char ota_host[kAgentHostLen + 1];
  char log_host[kAgentHostLen + 1];
  int stats_period_s;
  std::atomic<bool> ota_allowed;
};
extern agent_settings g_settings;
extern devman_system_info g_identity;
extern std::atomic<bool> g_quit;

// The worker record: the running flag under its mutex.
struct worker_record {
  pthread_mutex_t mutex;
  bool running;
  pthread_t thread;
};

void agent_settings_defaults();
int agent_main(int argc, char **argv);
void agent_parse_options(int argc, char **argv);
int install_signal_handlers();
// Logs what the handlers noted since the last call (signal-safe handlers
// only set flags).
void agent_log_signals();

extern "C" void shadow_ack_timeout_inc();
extern "C" void shadow_ack_timeout_reset();
extern "C" void shadow_ack_time_touch();
int shadow_ack_timeout_count();
// Seconds since the last report acknowledgement (monotonic).
double shadow_ack_age_sec();

// What the supervisor starts and asks; tests put their own in.
struct supervisor_seam {
  // Reads endpoints, resets the worker state and starts it; false on failure.
  bool (*start_worker)(worker_record *record);
};
// The loop: returns 0 after a quit signal or the last start, or exit(1).
int supervisor_run(worker_record *record, const supervisor_seam &seam);
// Starts the real worker thread (endpoints, start-up logs, flags).
bool supervisor_start_worker(worker_record *record);
