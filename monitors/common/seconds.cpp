/*
 * Converts the monitors' seconds into real sleeps; the length of a second is read once from the
 * environment.
 */
#include "seconds.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

long monitor_second_ms() {
    static const long ms = [] {
        const char *v = getenv("MONITOR_SECOND_MS");
        if (!v || !*v) return 1000L;
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        return (*end == '\0' && n >= 1 && n <= 1000) ? n : 1000L;
    }();
    return ms;
}

void monitor_sleep(long seconds) {
    if (seconds <= 0) return;
    // Example: 3 seconds at 250 ms make 750 ms, so ts is 0 s and 750000000 ns; on EINTR nanosleep
    // resumes with what remains.
    long long ms = static_cast<long long>(seconds) * monitor_second_ms();
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
