// What the worker calls in the agent's other modules (start-up, the
// scheduler's turns, reports, delta handlers), gathered in one place so the
// worker's code reads as the steps it takes.
#pragma once

#include "actions.h"
#include "events.h"
#include "livelog.h"
#include "local_status.h"
#include "localsub.h"
#include "ota.h"
#include "reports.h"
#include "rollback.h"
#include "shadow.h"
#include "uploads.h"

// Built by the worker's own report module (report_basic.cpp).
int aws_iot_update_basic_info(mqtt_client *client);
int aws_iot_update_devconfig_basic(mqtt_client *client);

// Delta handlers (shadow_delta_callback); action_callback is in actions.h.
// A time stamp that is not a whole number of seconds within 32 bits is
// logged and changes nothing.
#define AGENT_DELTA_HANDLER(name) \
  void name(const char *value, uint32_t value_len, shadow_key_value *item, const char *document)
AGENT_DELTA_HANDLER(lora_config_delta_callback);
AGENT_DELTA_HANDLER(korvo_config_delta_callback);
AGENT_DELTA_HANDLER(lastfactoryreset_delta_callback);
AGENT_DELTA_HANDLER(lastconfigreset_delta_callback);
AGENT_DELTA_HANDLER(registered_delta_callback);
AGENT_DELTA_HANDLER(encrypt_classic_delta_callback);
AGENT_DELTA_HANDLER(multiwan_config_delta_callback);
AGENT_DELTA_HANDLER(interface_config_delta_callback);
AGENT_DELTA_HANDLER(system_config_delta_callback);
AGENT_DELTA_HANDLER(encrypt_gateway_config_delta_callback);
