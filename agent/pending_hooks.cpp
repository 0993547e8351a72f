// The delta handlers whose changes the agent does not make yet: they log the
// delta and leave the gateway as it is.
#include "hooks.h"

#include "agent_log.h"

#include <syslog.h>

namespace {
void logDelta(const char *handler, const char *value, uint32_t len, const shadow_key_value *item) {
  agent_log(LOG_INFO, "%s: delta %s = %.*s (not handled yet)", handler, item && item->key ? item->key : "?",
            int(len), value);
}
}  // namespace

#define LOGGING_HANDLER(name) \
  AGENT_DELTA_HANDLER(name) { (void)document; logDelta(#name, value, value_len, item); }
LOGGING_HANDLER(korvo_config_delta_callback)
