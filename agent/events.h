// Event queues and the event report: any thread raises an event into one of
// five category queues; the worker sends everything queued in one report to
// the event shadow and, when the report is rejected or times out, puts each
// event back while it has retries left. The queues belong to the process:
// they outlive a worker, and events persisted in UCI (rollbacks, local
// updates) are raised again once, at the first worker start while the
// gateway is registered.
//   event_names, event_category_keys         - the tables
//   event_create                             - raise an event
//   event_queues_init, pending_events_restore
//   events_pending, event_report_in_flight, event_type_pending
//   aws_iot_update_events, event_report_ack_cb
//   network_rollback_event_raise, multiwan_rollback_event_raise
//   interface_local_update_raise, multiwan_local_update_raise
// One mutex guards queues and in-flight list; success and error callbacks
// run with it held and must not raise events.
#pragma once

#include "shadow.h"

#include <stdbool.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EVENT_NAME_SLOTS = 92,
    EVENT_CATEGORIES = 5,
    EVENT_QUEUE_MAX = 256,
    EVENT_REPORT_BUF = 131073,
    EVENT_NETWORK_RETRIES = 32,
};

typedef enum event_category {
    EVENT_CAT_KORVO = 0,
    EVENT_CAT_NETWORK = 1,
    EVENT_CAT_SYSTEM = 2,
    EVENT_CAT_BATTERY = 3,
    EVENT_CAT_OTA = 4,
} event_category;

// Slots of the name table that the agent raises by name.
typedef enum event_type {
    EV_BYPASS_OTA_UPDATE = 0,
    EV_INTERFACE_ROLLBACK = 1,
    EV_MULTIWAN_ROLLBACK = 2,
    EV_LINK_UP = 3,
    EV_LINK_DOWN = 4,
    EV_LINK_UPDATE = 5,
    EV_INTERFACE_LOCAL_UPDATE = 6,
    EV_MULTIWAN_LOCAL_UPDATE = 7,
    EV_SYS_STORAGE_FULL = 11,
    EV_POWER_OFF = 12,
    EV_OTA_START_DOWNLOAD = 13,
    EV_OTA_DOWNLOAD_FAILED = 14,
    EV_OTA_START_APPLY = 15,
    EV_OTA_COMPLETE = 16,
    EV_BAT_PROTECTION_FIRST = 17,  // recovery, then occurrence, per bit
    EV_BAT_FAULT_FIRST = 41,
    EV_LOW_CAPACITY_WARN = 85,
    EV_CHARGING_START = 86,
    EV_CHARGING_STOP = 87,
    EV_BATTERY_EMPTY_WARN = 88,
    EV_FULL_CHARGE_WARN = 89,
} event_type;

typedef struct event_node event_node;
typedef void (*event_callback)(event_node *node);

struct event_node {
    int type;
    int category;
    time_t time;
    char *data;  // JSON text or NULL, owned by the node
    int retries;
    event_callback on_success;
    event_callback on_error;
};

extern const char *const event_names[EVENT_NAME_SLOTS];
extern const char *const event_category_keys[EVENT_CATEGORIES];

// 0 queued; -1 dropped (not registered, bad arguments, no memory).
int event_create(int type, int category, const char *data, int retries, event_callback on_success,
                 event_callback on_error);
// At every worker start: events still in flight count as a failed report,
// and the persisted events are raised once per process.
void event_queues_init(void);
void pending_events_restore(void);
bool events_pending(void);
bool event_report_in_flight(void);
bool event_type_pending(int type);
// 0 when a report was published or one is in flight; otherwise the publish
// error, or -1 when nothing could be sent.
int aws_iot_update_events(void);
void event_report_ack_cb(const char *thing_name, shadow_action_type action, shadow_ack_status status,
                         const char *document, void *context);

void network_rollback_event_raise(const char *reason);
void multiwan_rollback_event_raise(const char *reason);
void interface_local_update_raise(void);
void multiwan_local_update_raise(void);

// Tests: drops every event without callbacks and forgets the restore.
void event_queues_reset(void);

#ifdef __cplusplus
}
#endif
