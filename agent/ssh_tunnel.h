// Reverse SSH tunnel to a support host: sshpass runs ssh with the password
// in its environment (never on the command line), forwarding a remote port
// to the local Dropbear port. One tunnel at a time; a new one ends the old.
// The tunnel's process id is used on the worker thread only.
//   ssh_tunnel_start, ssh_tunnel_stop, ssh_tunnel_pid
//   ssh_name_valid, ssh_host_valid - the checks applied to user and hosts
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the tunnel process started; -1 on a missing or unsafe argument or
// when fork fails. src_ip may be NULL.
int ssh_tunnel_start(const char *ip, const char *remote_port, const char *user, const char *password,
                     const char *src_ip);
// Ends the running tunnel and everything it started (SIGTERM to its process
// group, a bounded wait, then SIGKILL); nothing when none runs.
void ssh_tunnel_stop(void);
pid_t ssh_tunnel_pid(void);

int ssh_name_valid(const char *name);
int ssh_host_valid(const char *host);

#ifdef __cplusplus
}
#endif
