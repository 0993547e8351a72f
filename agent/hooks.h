// What the worker calls in modules that other parts of the agent provide:
// event queues, action echoes, live log, dying gasp, local MQTT, firmware
// update, rollback timers, and the report functions and delta handlers.
// pending_hooks.cpp holds weak stand-ins (no effect, delta handlers log) that
// a module's own definitions replace.
#pragma once

#include "shadow.h"

// Worker start-up and exit.
void livelog_restore();
void event_queues_init();
void dying_gasp_lock_create();
void dying_gasp_lock_remove();
void ota_result_check();
void rollback_timers_restore();
int local_mqtt_start();  // 0, or -1: start-up ends
void local_mqtt_stop();  // cancel and join; fine when never started

// The scheduler's turns besides the reports.
int action_echo_send(mqtt_client *client);       // 1 when an echo was published
void action_echo_clear();                        // empties the echo queue
bool events_pending();                           // any event queue holds one
int aws_iot_update_events(mqtt_client *client);  // 0: published or awaiting its ack
bool event_type_pending(const char *type);       // queued or being sent
void log_sharing_start();

// Report functions: 0 when built and published, else negative.
int aws_iot_update_lora(mqtt_client *client);
int aws_iot_update_network(mqtt_client *client);
int aws_iot_update_multiwan(mqtt_client *client);
int aws_iot_update_system(mqtt_client *client);
int aws_iot_update_network_status(mqtt_client *client);
int aws_iot_update_system_status(mqtt_client *client);
int aws_iot_update_statistics(mqtt_client *client);
int aws_iot_update_ota_state(mqtt_client *client);
// Built here.
int aws_iot_update_basic_info(mqtt_client *client);
int aws_iot_update_devconfig_basic(mqtt_client *client);

// Delta handlers (shadow_delta_callback).
#define AGENT_DELTA_HANDLER(name) \
  void name(const char *value, uint32_t value_len, shadow_key_value *item, const char *document)
AGENT_DELTA_HANDLER(lora_config_delta_callback);
AGENT_DELTA_HANDLER(korvo_config_delta_callback);
AGENT_DELTA_HANDLER(lastfactoryreset_delta_callback);
AGENT_DELTA_HANDLER(lastconfigreset_delta_callback);
AGENT_DELTA_HANDLER(registered_delta_callback);
AGENT_DELTA_HANDLER(encrypt_classic_delta_callback);
AGENT_DELTA_HANDLER(action_callback);
AGENT_DELTA_HANDLER(multiwan_config_delta_callback);
AGENT_DELTA_HANDLER(interface_config_delta_callback);
AGENT_DELTA_HANDLER(system_config_delta_callback);
AGENT_DELTA_HANDLER(encrypt_gateway_config_delta_callback);
