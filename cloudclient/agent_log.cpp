#include "agent_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <syslog.h>

namespace {
std::atomic<bool> to_stdout{false};
}

extern "C" void agent_log_use_stdout(int on) { to_stdout = on != 0; }

extern "C" void agent_log(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (!to_stdout) {
        // Opened and closed per message: the library may be used by
        // several programs that each keep their own syslog identity.
        openlog("korvo", LOG_PID, LOG_USER);
        vsyslog(priority, format, ap);
        closelog();
    } else {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        tm local{};
        localtime_r(&tv.tv_sec, &local);
        // One write per message so that lines of several threads stay whole.
        char line[4096];
        int n = snprintf(line, sizeof line, "%02u.%02u.%02u.%06d # ", unsigned(local.tm_hour),
                         unsigned(local.tm_min), unsigned(local.tm_sec), int(tv.tv_usec));
        if (n > 0 && size_t(n) < sizeof line) vsnprintf(line + n, sizeof line - size_t(n), format, ap);
        flockfile(stdout);
        fputs(line, stdout);
        fputs("\n\n", stdout);
        fflush(stdout);
        funlockfile(stdout);
    }
    va_end(ap);
}
