// The shared libraries' own logger: syslog under the agent's ident.
#include <syslog.h>

#include <cstdarg>
#include <mutex>

#include "agent_log.h"

extern "C" void agent_log(int priority, const char *fmt, ...) {
  va_list ap;
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("korvo", LOG_PID, LOG_DAEMON); });
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

// Without the agent there is nobody to upload a credential to.
extern "C" int station_cert_upload_start(const char *name, const char *path) {
  agent_log(LOG_WARNING, "no agent to upload %s (%s)", name ? name : "", path ? path : "");
  return 1;
}
