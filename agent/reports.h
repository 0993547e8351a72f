// Shadow report documents: report items, the document builder and publish,
// the configuration, status and OTA reports with their keys in order, and
// the statistics document
// from the packet forwarder's 592-byte record (differences against a kept
// baseline) and /proc. Numbers in JSON trees print with the agent's number
// rule (devconf::jsonPrint).
//   report_item_new, report_item_free, report_document_publish
//   aws_iot_update_lora, _network, _multiwan, _system, _network_status,
//   _system_status, _statistics, _ota_state (basic info and devconfig basic
//   belong to the worker)
//   report_set_paths, statistics_baseline_reset
// Every report returns 0 when its document was built and published, else a
// negative code (the scheduler keeps its flag). Called on the worker thread.
#pragma once

#include "agent_links.h"
#include "shadow.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    REPORT_BUF = 8192,
    REPORT_ITEMS_MAX = 17,
    REPORT_ACK_TIMEOUT_S = 10,
};

// A copy of the value (4, 2, 1 or 8 bytes by type; text for 9 and 10);
// NULL value gives no item, so the key is left out.
shadow_key_value *report_item_new(const char *key, const void *value, json_primitive_type type);
void report_item_free(shadow_key_value *item);
// Builds {"state":{"reported":{items}},...} into a REPORT_BUF buffer, logs it
// with log_format and publishes it to the report's shadow with the worker's
// acknowledgement callback. Frees the items.
int report_document_publish(report_id report, shadow_index index, const char *log_format,
                            shadow_key_value **items, int count);

int aws_iot_update_lora(void);
int aws_iot_update_network(void);
int aws_iot_update_multiwan(void);
int aws_iot_update_system(void);
int aws_iot_update_network_status(void);
int aws_iot_update_system_status(void);
int aws_iot_update_statistics(void);
int aws_iot_update_ota_state(void);

typedef struct report_paths {
    const char *proc_stat;       // "/proc/stat"
    const char *proc_meminfo;    // "/proc/meminfo"
    const char *proc_uptime;     // "/proc/uptime"
    const char *station_status;  // "/tmp/station_status"
} report_paths;
// NULL restores the defaults.
void report_set_paths(const report_paths *paths);
// Forgets the statistics baseline (as at process start).
void statistics_baseline_reset(void);

#ifdef __cplusplus
}
#endif
