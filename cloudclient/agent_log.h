// The agent's logger, used by the cloud connection client, the device
// configuration library and the agent itself: printf-style, with a syslog
// priority (3 error, 4 warning, 6 information).
//   agent_log            - one message: syslog ident "korvo" (LOG_PID,
//                          LOG_USER), or standard output once switched
//   agent_log_use_stdout - switch to standard output (the agent's -f) or back
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void agent_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void agent_log_use_stdout(int on);

#ifdef __cplusplus
}
#endif
