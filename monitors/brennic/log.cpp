/*
 * Writes brennic's messages to syslog, opening and closing the log around each one, and copies
 * them to stderr at level 7; gLevel gates both entry points.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace {

int gLevel = kBrennicDefaultLevel;

void emit(int priority, const char *fmt, va_list ap) {
    // The copy is needed because vsyslog consumes ap before vfprintf reads the same arguments.
    va_list copy;
    va_copy(copy, ap);
    openlog("RS485Service", LOG_PID, LOG_USER);
    vsyslog(priority, fmt, ap);
    closelog();
    if (gLevel >= 7) {
        vfprintf(stderr, fmt, copy);
        fputc('\n', stderr);
    }
    va_end(copy);
}

}  // namespace

void brennic_set_level(int level) { gLevel = level; }
int brennic_level() { return gLevel; }

void brennic_err(const char *fmt, ...) {
    if (gLevel <= 2) return;
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_ERR, fmt, ap);
    va_end(ap);
}

void brennic_trace(const char *fmt, ...) {
    if (gLevel <= 6) return;
    va_list ap;
    va_start(ap, fmt);
    emit(LOG_DEBUG, fmt, ap);
    va_end(ap);
}
