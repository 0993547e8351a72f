// Weak stand-ins for the hooks of hooks.h whose modules are not part of the
// agent yet: a module that defines the real function replaces its stand-in.
// Reports not built yet publish nothing and keep their flag.
#include "hooks.h"

#include "agent_log.h"

#include <syslog.h>

#define WEAK __attribute__((weak))

WEAK void livelog_restore() {}
WEAK void event_queues_init() {}
WEAK void dying_gasp_lock_create() {}
WEAK void dying_gasp_lock_remove() {}
WEAK void ota_result_check() {}
WEAK void rollback_timers_restore() {}
WEAK int local_mqtt_start() { return 0; }
WEAK void local_mqtt_stop() {}

WEAK int action_echo_send(mqtt_client *) { return 0; }
WEAK void action_echo_clear() {}
WEAK bool events_pending() { return false; }
WEAK int aws_iot_update_events(mqtt_client *) { return -1; }
WEAK bool event_type_pending(const char *) { return false; }
WEAK void log_sharing_start() {}

WEAK int aws_iot_update_lora(mqtt_client *) { return -1; }
WEAK int aws_iot_update_network(mqtt_client *) { return -1; }
WEAK int aws_iot_update_multiwan(mqtt_client *) { return -1; }
WEAK int aws_iot_update_system(mqtt_client *) { return -1; }
WEAK int aws_iot_update_network_status(mqtt_client *) { return -1; }
WEAK int aws_iot_update_system_status(mqtt_client *) { return -1; }
WEAK int aws_iot_update_statistics(mqtt_client *) { return -1; }
WEAK int aws_iot_update_ota_state(mqtt_client *) { return -1; }

namespace {
void logDelta(const char *handler, const char *value, uint32_t len, const shadow_key_value *item) {
  agent_log(LOG_INFO, "%s: delta %s = %.*s (not handled yet)", handler, item && item->key ? item->key : "?",
            int(len), value);
}
}  // namespace

#define LOGGING_HANDLER(name) \
  WEAK AGENT_DELTA_HANDLER(name) { (void)document; logDelta(#name, value, value_len, item); }
LOGGING_HANDLER(lora_config_delta_callback)
LOGGING_HANDLER(korvo_config_delta_callback)
LOGGING_HANDLER(lastfactoryreset_delta_callback)
LOGGING_HANDLER(lastconfigreset_delta_callback)
LOGGING_HANDLER(registered_delta_callback)
LOGGING_HANDLER(encrypt_classic_delta_callback)
LOGGING_HANDLER(action_callback)
LOGGING_HANDLER(multiwan_config_delta_callback)
LOGGING_HANDLER(interface_config_delta_callback)
LOGGING_HANDLER(system_config_delta_callback)
LOGGING_HANDLER(encrypt_gateway_config_delta_callback)
