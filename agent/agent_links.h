// What the worker gives the report, schema and event modules: its report
// dirty flags, the shadow publish, its registered copy, the gateway
// API, the status texts of the local subscriber, and the configuration
// documents that come from other parts of the library. The worker fills one
// record at start (agent_links_set); a missing entry makes its user fail
// softly (a report fails, a mark is lost, an event is dropped).
//   report_id            - the ten reports in scheduler order of the flags
//   agent_links          - the record
//   agent_links_set/get
//   agent_report_mark    - sets a report's dirty flag through the record
//   agent_links_library_defaults - the network documents from the
//                          configuration library
//   agent_links_bind_client, agent_shadow_publish - a shadow_publish on the
//                          worker's cloud client
#pragma once

#include "shadow.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum report_id {
    REPORT_BASIC_INFO = 0,
    REPORT_DEVCONFIG_BASIC,
    REPORT_LORA_CONFIG,
    REPORT_NETWORK_CONFIG,
    REPORT_MULTIWAN_CONFIG,
    REPORT_SYSTEM_CONFIG,
    REPORT_NETWORK_STATUS,
    REPORT_SYSTEM_STATUS,
    REPORT_STATISTICS,
    REPORT_OTA_STATE,
    REPORT_COUNT,
} report_id;

typedef enum kept_text_id {
    KEPT_SD_HEALTH = 0,  // "sd_health_info"
    KEPT_WATCHDOG,       // "/system/wdt/status"
    KEPT_GPS,            // "/system/gps/status"
} kept_text_id;

typedef struct agent_links {
    // Publishes a report document to a shadow with a 10 s acknowledgement
    // and persistent accepted/rejected subscriptions (shadow_update on the
    // worker's client and thing name): a cloud_result.
    int (*shadow_publish)(shadow_index index, const char *document, shadow_ack_callback callback, void *context);
    // The worker's acknowledgement callback of each report.
    shadow_ack_callback report_ack[REPORT_COUNT];
    // Sets a report's dirty flag.
    void (*mark_report)(report_id report);
    // Arms a one-shot timer of that name that marks the report (the
    // local-update report timers).
    void (*mark_report_later)(report_id report, unsigned ms, const char *timer_name);
    // The worker's copy of korvo.korvo.registered.
    int (*registered)(void);
    // The company setting.
    const char *(*company)(void);
    // Sends a JSON body to the gateway API from a detached thread.
    int (*gateway_api_request_async)(const char *body);
    // Called once the system-configuration report was published.
    void (*log_sharing_start)(void);
    // The battery document of the system-status report (heap text, caller
    // frees), NULL when no battery message came in the last 30 s.
    char *(*battery_status)(void);
    // The last kept status text of a local topic (copied into buf), 0 when
    // none.
    int (*kept_text)(kept_text_id which, char *buf, int size);
    // The name of the current firmware-update state.
    const char *(*ota_state_name)(void);
    // Configuration documents of the library (heap text, caller frees).
    char *(*lora_config)(void);
    int (*lora_config_set)(const char *text, int restart);
    char *(*network_config)(void);
    char *(*multiwan_config)(void);
    char *(*network_status)(void);
    char *(*multiwan_status)(void);
    char *(*network_stat)(void);
} agent_links;

// Points the network and multi-WAN entries at the configuration library.
// The LoRa entries stay with the worker: the library's LoRa setter calls
// back into the agent (station_cert_upload_start).
void agent_links_library_defaults(agent_links *links);
void agent_links_set(const agent_links *links);
const agent_links *agent_links_get(void);
void agent_report_mark(report_id report);

// shadow_update on the bound client and thing name with the given
// acknowledgement timeout (10 s, scaled in tests) and persistent
// subscriptions; CLOUD_NULL_ARG unbound. The worker binds its client after
// shadow_connect and unbinds (NULL) before shadow_free.
void agent_links_bind_client(mqtt_client *client, const char *thing_name, uint8_t ack_timeout_s);
int agent_shadow_publish(shadow_index index, const char *document, shadow_ack_callback callback, void *context);

#ifdef __cplusplus
}
#endif
