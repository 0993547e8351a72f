/*
 * Starts the agent: fills the settings with defaults, applies command-line options, settles the
 * thing name from the device serial, and hands control to a supervisor loop. The supervisor wakes
 * every 60 s (scaled). It exits the process with status 1 when shadow acknowledgements have been
 * silent for 30 min or have timed out 20 times. Otherwise it starts the worker thread whenever the
 * worker is not running, up to kAgentMaxStarts successful starts. Signal handlers only set flags,
 * which the supervisor later logs. The acknowledgement counters are written through the
 * shadow_ack_* hooks and read by the supervisor.
 */
#include "agent.h"

#include "agent_log.h"
#include "agent_time.h"
#include "credentials.h"
#include "devconf_endpoints.h"
#include "worker.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "shadow.h"

agent_settings g_settings;
devman_system_info g_identity;
std::atomic<bool> g_quit{false};

namespace {

constexpr int64_t kSupervisorWakeMs = 60000;
// Seconds without an acknowledgement (30 min, divided by the time scale) after which the
// supervisor ends the process.
constexpr double kAckSilenceLimitSec = 1800.0;
// Timeouts counted since the last reset that end the process.
constexpr int kAckTimeoutLimit = 20;
constexpr int kDefaultStatsPeriod = 600;
// How long a quitting supervisor waits for the worker's exit sequence.
constexpr int64_t kWorkerExitWaitUs = 20 * 1000000LL;
constexpr int64_t kSleepSliceUs = 50000;

// Written through the extern "C" shadow_ack_* hooks and read by the supervisor loop, hence atomic.
std::atomic<int> g_ack_timeouts{0};
std::atomic<int64_t> g_last_ack_us{0};

// Signal notes, logged by the supervisor (a handler may not log).
volatile sig_atomic_t g_sigpipe_seen = 0;
volatile sig_atomic_t g_quit_signal = 0;

// Copies at most size - 1 bytes; true when the whole text fitted.
bool copyText(char *dst, size_t size, const char *src) {
  // strnlen never reads past size bytes, so n == size means the text and its terminator do not
  // fit. Example: size 4 and "abcd" gives n = 4, so "abc" is copied and false is returned; "abc"
  // is copied whole and true is returned. size must be at least 1.
  size_t n = strnlen(src, size);
  bool whole = n < size;
  if (!whole) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return whole;
}

void sigpipe_handler(int) { g_sigpipe_seen = 1; }

// Stores only to a sig_atomic_t and a lock-free flag; sleepUnlessQuit notices g_quit within one 50
// ms slice.
void quit_signal_handler(int sig) {
  g_quit_signal = sig;
  g_quit.store(true);
}

// Sleeps a scaled duration in slices, cut short by a quit signal.
void sleepUnlessQuit(int64_t ms) {
  // Example: 60000 ms at scale 10 gives 6,000,000 µs, slept as 120 slices of 50 ms with g_quit
  // checked before each slice.
  int64_t left = agent_scaled_ms(ms) * 1000;
  while (left > 0 && !g_quit.load()) {
    int64_t slice = left < kSleepSliceUs ? left : kSleepSliceUs;
    agent_sleep_us(slice);
    left -= slice;
  }
}

bool workerRunning(worker_record *r) {
  // Uses the same lock that the supervisor holds while it checks and restarts the worker.
  pthread_mutex_lock(&r->mutex);
  bool running = r->running;
  pthread_mutex_unlock(&r->mutex);
  return running;
}

// An endpoint option that is missing or empty keeps the current value.
void takeEndpoint(char *dst, size_t size, const char *read) {
  // Callers pass buffers that start as "", so a value the configuration left untouched keeps the
  // current setting.
  if (read[0] != '\0') copyText(dst, size, read);
}

}  // namespace

// Runs before agent_parse_options, so options override these values. OTA stays off unless -o is
// given or korvo.korvo.ota is 1.
void agent_settings_defaults() {
  g_settings.log_stdout = false;
  copyText(g_settings.host, sizeof g_settings.host, DEVCONF_DEFAULT_IOT_ENDPOINT);
  g_settings.port = 443;
  copyText(g_settings.company, sizeof g_settings.company, "quorvane");
  g_settings.thing_name[0] = '\0';
  g_settings.thing_name_too_long = false;
  copyText(g_settings.directory, sizeof g_settings.directory, "./");
  copyText(g_settings.api_url, sizeof g_settings.api_url, DEVCONF_DEFAULT_API_ENDPOINT);
  copyText(g_settings.ota_host, sizeof g_settings.ota_host, DEVCONF_DEFAULT_OTA_ENDPOINT);
  copyText(g_settings.log_host, sizeof g_settings.log_host, DEVCONF_DEFAULT_LOG_ENDPOINT);
  g_settings.stats_period_s = kDefaultStatsPeriod;
  g_settings.ota_allowed = false;
}

void agent_parse_options(int argc, char **argv) {
  // opterr = 0 stops getopt's own messages, since the '?' case logs them. optind = 1 restarts the
  // scan, so a repeated call sees every argument.
  opterr = 0;
  optind = 1;
  int c;
  // Every letter except f and o takes an argument.
  while ((c = getopt(argc, argv, "fh:p:c:n:t:C:a:s:o")) != -1) {
    switch (c) {
    case 'f':
      g_settings.log_stdout = true;
      agent_log_use_stdout(1);
      break;
    case 'h': copyText(g_settings.host, sizeof g_settings.host, optarg); break;
    case 'p': g_settings.port = atoi(optarg); break;
    case 'c': copyText(g_settings.company, sizeof g_settings.company, optarg); break;
    case 'n': agent_log(LOG_ERR, "ERROR in command line argument parsing"); break;
    case 't':
      // Kept whole (up to the field's width) so that a long name is refused
      // at start rather than cut.
      copyText(g_settings.thing_name, sizeof g_settings.thing_name, optarg);
      // Set from the full argument length, so a name over the limit is refused in agent_main even
      // though copyText cut it to fit the field.
      g_settings.thing_name_too_long = strlen(optarg) > SHADOW_MAX_THING_NAME;
      break;
    case 'C': copyText(g_settings.directory, sizeof g_settings.directory, optarg); break;
    case 'a': copyText(g_settings.api_url, sizeof g_settings.api_url, optarg); break;
    case 's': {
      int s = atoi(optarg);
      // A period of zero, a negative period, or non-numeric text falls back to 600 s.
      g_settings.stats_period_s = s > 0 ? s : kDefaultStatsPeriod;
      break;
    }
    case 'o': g_settings.ota_allowed = true; break;
    case '?':
      if (optopt == 'c') agent_log(LOG_ERR, "Option -%c requires an argument.", optopt);
      else if (isprint(optopt)) agent_log(LOG_WARNING, "Unknown option `-%c'.", optopt);
      else agent_log(LOG_WARNING, "Unknown option character `\\x%x'.", unsigned(optopt));
      break;
    default: break;
    }
  }
}

// Each handler is installed with an empty mask and no flags, so SA_RESTART is not set. The first
// failing sigaction logs errno and returns -1, leaving earlier rows installed. agent_main then
// exits with status 1.
int install_signal_handlers() {
  struct {
    int sig;
    void (*handler)(int);
  } const table[] = {{SIGPIPE, sigpipe_handler},
                     {SIGTERM, quit_signal_handler},
                     {SIGINT, quit_signal_handler},
                     {SIGQUIT, quit_signal_handler}};
  for (const auto &row : table) {
    struct sigaction sa {};
    sa.sa_handler = row.handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(row.sig, &sa, nullptr) != 0) {
      agent_log(LOG_INFO, "sigaction(): %s", strerror(errno));
      return -1;
    }
  }
  return 0;
}

void agent_log_signals() {
  if (g_sigpipe_seen) {
    // Each note is cleared before it is logged. If several quit signals arrive between two passes,
    // only the last number is logged.
    g_sigpipe_seen = 0;
    agent_log(LOG_ERR, "SIG_PIPE caught \n");
  }
  if (int sig = g_quit_signal) {
    g_quit_signal = 0;
    agent_log(LOG_INFO, "Quit due to signal %d", sig);
  }
}

extern "C" void shadow_ack_timeout_inc() { g_ack_timeouts.fetch_add(1); }
extern "C" void shadow_ack_timeout_reset() { g_ack_timeouts.store(0); }
// Stamps the monotonic time of the latest acknowledgement; shadow_ack_age_sec measures from this
// stamp.
extern "C" void shadow_ack_time_touch() { g_last_ack_us.store(monotonic_now_us()); }
int shadow_ack_timeout_count() { return g_ack_timeouts.load(); }
double shadow_ack_age_sec() { return double(monotonic_now_us() - g_last_ack_us.load()) / 1e6; }

// Called from supervisor_run with record->mutex held. Endpoints are reloaded at every start:
// non-empty configuration values replace the settings, and endpoint_file_read then sees the
// result. running is set before pthread_create, so a running worker is never started twice. On
// failure running is cleared and false is returned, and supervisor_run does not count the start.
bool supervisor_start_worker(worker_record *record) {
  // Each buffer has one byte for the terminator beyond its length constant.
  char iot[kAgentHostLen + 1] = "", api[kAgentApiLen + 1] = "", ota[kAgentHostLen + 1] = "",
       log[kAgentHostLen + 1] = "";
  dev_get_korvo_endpoints(iot, sizeof iot, api, sizeof api, ota, sizeof ota, log, sizeof log);
  takeEndpoint(g_settings.host, sizeof g_settings.host, iot);
  takeEndpoint(g_settings.api_url, sizeof g_settings.api_url, api);
  takeEndpoint(g_settings.ota_host, sizeof g_settings.ota_host, ota);
  takeEndpoint(g_settings.log_host, sizeof g_settings.log_host, log);
  endpoint_file_read(g_settings.host, kAgentHostLen, g_settings.api_url, kAgentApiLen, &g_settings.port);

  agent_log(LOG_INFO, "Starting Korvo Agent...\n");
  agent_log(LOG_INFO, "AWS IoT SDK Version %d.%d.%d-%s", 3, 0, 1, "");
  agent_log(LOG_INFO, "AWS IOT Host Address: %s\n", g_settings.host);
  agent_log(LOG_INFO, "AWS IOT Gateway API Address: %s\n", g_settings.api_url);
  agent_log(LOG_INFO, "AWS IOT OTA Address: %s\n", g_settings.ota_host);
  agent_log(LOG_INFO, "AWS IOT LOG Address: %s\n", g_settings.log_host);
  agent_log(LOG_INFO, "Korvo Agent Version %s", kAgentVersion);
  agent_log(LOG_INFO, "ThingName %s", g_settings.thing_name);

  // Fresh counters, so the previous worker's timeouts and silence cannot end the new worker at
  // once.
  shadow_ack_timeout_reset();
  shadow_ack_time_touch();
  worker_reset_flags();
  record->running = true;
  if (pthread_create(&record->thread, nullptr, agent_worker_thread, record) != 0) {
    agent_log(LOG_ERR, "Creating the worker thread failed");
    record->running = false;
    return false;
  }
  return true;
}

int supervisor_run(worker_record *record, const supervisor_seam &seam) {
  int starts = 0;
  // The acknowledgement check comes before each start attempt, on every wake.
  while (!g_quit.load() && starts < kAgentMaxStarts) {
    agent_log_signals();
    double age = shadow_ack_age_sec();
    int timeouts = shadow_ack_timeout_count();
    if (age >= agent_scaled_sec(kAckSilenceLimitSec) || timeouts >= kAckTimeoutLimit) {
      agent_log(LOG_ERR,
                "Time difference since last ack received time %.2f mins, and shadow ack timeout count is %d, "
                "restarting Korvo Agent.",
                age / 60.0, timeouts);
      // Ends the process directly, without waiting for the worker's exit sequence.
      exit(1);
    }
    pthread_mutex_lock(&record->mutex);
    if (!record->running) {
      // start_worker runs under the mutex; only a successful start counts toward kAgentMaxStarts.
      if (seam.start_worker(record)) ++starts;
    }
    pthread_mutex_unlock(&record->mutex);
    sleepUnlessQuit(kSupervisorWakeMs);
  }
  agent_log_signals();
  // A quitting agent lets the worker run its exit sequence first.
  for (int64_t waited = 0; g_quit.load() && waited < kWorkerExitWaitUs && workerRunning(record);
       waited += kSleepSliceUs)
    agent_sleep_us(kSleepSliceUs);
  return 0;
}

int agent_main(int argc, char **argv) {
  // Static, so the pointer given to the worker thread refers to storage that lasts the whole
  // process.
  static worker_record record;
  record.running = false;
  pthread_mutex_init(&record.mutex, nullptr);
  agent_settings_defaults();
  agent_parse_options(argc, argv);
  devman_get_system_info(&g_identity);
  if (install_signal_handlers() != 0) exit(1);
  // The serial is used only when -t gave nothing. too_long is set when the serial does not fit the
  // field.
  if (g_settings.thing_name[0] == '\0' && !g_settings.thing_name_too_long)
    g_settings.thing_name_too_long = !copyText(g_settings.thing_name, sizeof g_settings.thing_name, g_identity.serial);
  // Shadow topics hold a limited thing name; a cut name would be another
  // thing's.
  if (g_settings.thing_name_too_long || strlen(g_settings.thing_name) > SHADOW_MAX_THING_NAME ||
      g_settings.thing_name[0] == '\0') {
    agent_log(LOG_ERR, "Thing name \"%s\" is empty or longer than %d characters", g_settings.thing_name,
              int(SHADOW_MAX_THING_NAME));
    exit(1);
  }
  char ota[8];
  // A value of 1 turns OTA on; any other value, or a failed read, leaves the choice made by -o.
  if (uci_get_config_option("korvo.korvo.ota", ota, sizeof ota) == 0 && atoi(ota) == 1) g_settings.ota_allowed = true;
  // The silence age is measured from here, before the supervisor's first check.
  shadow_ack_timeout_reset();
  shadow_ack_time_touch();
  // The seam carries the start function, so the loop can run with another starter.
  int rc = supervisor_run(&record, supervisor_seam{supervisor_start_worker});
  pthread_mutex_destroy(&record.mutex);
  return rc;
}
