// Local status: what the gateway's own publishers put on the local broker,
// turned into events, report marks and the texts the statistics and
// system-status reports carry. State lives for the process (a worker restart
// keeps it) and is guarded by one mutex: the subscriber thread writes it, the
// worker reads it.
//   local_status_init         - hooks into the event queues and reports
//   local_message_handle      - one message of a subscribed topic
//   battery_soc_parse         - battery document: capacity, mode, bits, power-off
//   battery_status_parse      - battery document for the system-status report
//   sd_health_info_handle, wdt_status_handle, gps_status_handle
//   local_kept_text           - copy of a kept text
//   dying_gasp_lock_create/remove, power_off_report_success/error
//   local_status_clear        - forget everything (process start, tests)
#pragma once

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Slots of the event name table and categories raised from here.
enum {
    LOCAL_EV_LINK_UP = 3,
    LOCAL_EV_LINK_DOWN = 4,
    LOCAL_EV_LINK_UPDATE = 5,
    LOCAL_EV_POWER_OFF = 12,
    LOCAL_EV_BAT_PROTECTION_FIRST = 17,  // + 2 * bit + new value
    LOCAL_EV_BAT_FAULT_FIRST = 41,       // + 2 * bit + new value
    LOCAL_EV_LOW_CAPACITY_WARN = 85,
    LOCAL_EV_CHARGING_START = 86,
    LOCAL_EV_CHARGING_STOP = 87,
    LOCAL_EV_BATTERY_EMPTY_WARN = 88,
    LOCAL_EV_FULL_CHARGE_WARN = 89,
};
enum { LOCAL_CAT_NETWORK = 1, LOCAL_CAT_SYSTEM = 2, LOCAL_CAT_BATTERY = 3 };

enum {
    LOCAL_TEXT_MAX = 1024,          // a kept text, terminator included
    BATTERY_DOC_MAX_AGE_S = 30,     // older battery documents are not reported
};

typedef enum local_text {
    LOCAL_TEXT_SD_HEALTH = 0,
    LOCAL_TEXT_WDT = 1,
    LOCAL_TEXT_GPS = 2,
    LOCAL_TEXT_BATTERY = 3,
} local_text;

// What the worker's modules provide. Any hook may be NULL (then nothing
// happens for it). Hooks are called without the local-status mutex held.
typedef struct local_status_hooks {
    // Queues an event; data is JSON text or NULL and is copied. The
    // callbacks run when the event report is acknowledged or gives up.
    void (*event_raise)(int type, int category, int retries, const char *data,
                        void (*on_success)(void), void (*on_error)(void));
    void (*mark_system_status)(void);
    void (*mark_network_status)(void);
    void (*interface_local_update_raise)(void);
    void (*multiwan_local_update_raise)(void);
} local_status_hooks;

typedef struct local_status_settings {
    const char *brennic;     // NULL: "/usr/sbin/brennic"
    const char *lock_file;   // NULL: "/var/dying-gasp-service/korvo.lockfile"
} local_status_settings;

// Hooks and settings are copied; the kept state is left as it is.
void local_status_init(const local_status_hooks *hooks, const local_status_settings *settings);
void local_status_clear(void);

// The subscriber's message callback: payload is copied into 1024 bytes
// (at most 1023 taken) before it is read. 0 when understood.
int local_message_handle(const char *topic, const char *payload, size_t length);

// A battery document whose mode or fault words are numbers but not whole
// values within their fields is refused before anything changes.
int battery_soc_parse(const char *payload, size_t length);
// Heap text (free()) or NULL when no battery document arrived in the last 30 s.
char *battery_status_parse(void);
char *battery_status_parse_at(time_t now);

int sd_health_info_handle(const char *payload, size_t length);
int wdt_status_handle(const char *payload, size_t length);
int gps_status_handle(const char *payload, size_t length);

// Heap copy (free()) of a kept text, NULL when there is none.
char *local_kept_text(local_text which);

// The lock file that tells the power-loss service the agent runs: 0 or -1.
int dying_gasp_lock_create(void);
int dying_gasp_lock_remove(void);
// power_off's report callbacks: log and remove the lock file.
void power_off_report_success(void);
void power_off_report_error(void);

#ifdef __cplusplus
}
#endif
