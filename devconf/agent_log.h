// The one logger of the library: the agent defines it (syslog or standard
// output), the shared libraries carry their own, tests link a recording one.
// Priorities used: 3 error, 4 warning, 6 info.
#pragma once

extern "C" void agent_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Starts the agent's upload of a local Basic Station credential (name as the
// cloud knows it, the file's path): 0 when started. The agent brings the real
// one; the shared libraries only log.
extern "C" int station_cert_upload_start(const char *name, const char *path);
