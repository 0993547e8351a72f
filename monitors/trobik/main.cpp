// trobik: one heartbeat exchange with the Basic Station; its service is
// restarted when the station gives no valid answer.
#include "heartbeat.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kPathMax = 255;

void usage(const char *prog) {
    printf("Heartbeat Monitor for LoRaWAN Basic Station\n");
    printf("Usage: %s [options]\n", prog);
    printf("Options:\n");
    printf("  -s <path>    UNIX socket path (default: %s)\n", kTrobikDefaultSocket);
    printf("  -t <seconds> Timeout in seconds (default: %d)\n", kTrobikDefaultTimeout);
    printf("  -h           Show this help message\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = kTrobikDefaultSocket;
    int timeout = kTrobikDefaultTimeout;
    int opt;
    while ((opt = getopt(argc, argv, "s:t:h")) != -1) {
        switch (opt) {
        case 's':
            path = std::string(optarg).substr(0, kPathMax);
            break;
        case 't': {
            // Read as atoi would, but a value the wait cannot hold (one past
            // long's range reads as LONG_MAX) is refused rather than wrapped
            // into a wait of another length.
            long t = strtol(optarg, nullptr, 10);
            if (t > kTrobikMaxTimeout) {
                fprintf(stderr, "%s: timeout %s is too long (at most %ld seconds)\n", argv[0], optarg,
                        kTrobikMaxTimeout);
                return 1;
            }
            timeout = t > 0 ? static_cast<int>(t) : kTrobikDefaultTimeout;
            break;
        }
        case 'h':
            usage(argv[0]);
            return 0;
        default:
            usage(argv[0]);
            return 1;
        }
    }

    openlog("trobik", LOG_PID | LOG_CONS, LOG_USER);
    trobik_log(LOG_INFO, "Heartbeat monitor started");
    trobik_log(LOG_DEBUG, "Configuration: socket=%s, timeout=%d", path.c_str(), timeout);
    if (send_heartbeat(path, timeout) == 0) restart_service(kTrobikService);
    trobik_log(LOG_INFO, "Heartbeat monitor completed");
    closelog();
    return 0;
}
