// Asks the LoRaWAN Basic Station whether it is alive over its UNIX health
// socket and restarts its service when no valid answer comes.
#pragma once

#include <climits>
#include <string>

inline constexpr const char *kTrobikDefaultSocket = "/tmp/run/health.sock";
inline constexpr int kTrobikDefaultTimeout = 10;  // seconds
// The longest timeout whose milliseconds the wait (an int) can hold.
inline constexpr long kTrobikMaxTimeout = INT_MAX / 1000;  // seconds
inline constexpr const char *kTrobikService = "sx130x_station";

// Logs to syslog under ident "trobik" at the given priority (printf format).
void trobik_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// One exchange: 1 alive, 0 no valid answer, -1 local failure.
int send_heartbeat(const std::string &path, int timeoutSeconds);

// Runs "/etc/init.d/<service> restart" and logs how it ended.
void restart_service(const char *service);
