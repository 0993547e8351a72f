#include "ssh_tunnel.h"

#include "agent_log.h"
#include "devconf.h"
#include "runner.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *kDropbearPort = "dropbear.@dropbear[0].Port";
constexpr int kDropbearPortMax = 5;
constexpr size_t kHostMax = 253;
constexpr size_t kNameMax = 32;
constexpr auto kTermWait = std::chrono::seconds(5);

pid_t g_tunnel = 0;

// Ends the tunnel's whole process group (sshpass and the ssh it started):
// SIGTERM, a bounded wait until the group is gone, then SIGKILL. The leader
// is reaped here; the others belong to init once it is gone.
void end_tunnel() {
    if (g_tunnel <= 0) return;
    agent_log(6, "ssh tunnel is running, send TERM to pid %d", int(g_tunnel));
    ::kill(-g_tunnel, SIGTERM);
    int status = 0;
    pid_t rc = 0;
    bool gone = false;
    auto deadline = std::chrono::steady_clock::now() + kTermWait;
    for (;;) {
        if (rc == 0) rc = ::waitpid(g_tunnel, &status, WNOHANG);
        // The group lives on while the leader is unreaped or any member runs.
        gone = rc != 0 && ::kill(-g_tunnel, 0) != 0 && errno == ESRCH;
        if (gone || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
        ::kill(-g_tunnel, SIGKILL);
        if (rc == 0) rc = ::waitpid(g_tunnel, &status, 0);
    }
    if (rc == g_tunnel) agent_log(6, "ssh tunnel exit - %d", status);
    else agent_log(3, "waitpid error");
    g_tunnel = 0;
}

bool parse_port(const char *text, int *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < 1 || v > 65535 || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    *out = int(v);
    return true;
}

}  // namespace

extern "C" {

int ssh_name_valid(const char *name) {
    if (!name || !*name || std::strlen(name) > kNameMax || name[0] == '-' || name[0] == '.') return 0;
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr("._-", *p)) return 0;
    return 1;
}

// A host name or an IPv4/IPv6 literal: letters, digits, '.', '-', ':'.
int ssh_host_valid(const char *host) {
    if (!host || !*host || std::strlen(host) > kHostMax || host[0] == '-' || host[0] == '.') return 0;
    for (const char *p = host; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr(".-:", *p)) return 0;
    return 1;
}

pid_t ssh_tunnel_pid(void) { return g_tunnel; }

void ssh_tunnel_stop(void) { end_tunnel(); }

int ssh_tunnel_start(const char *ip, const char *remote_port, const char *user, const char *password,
                     const char *src_ip) {
    int remote = 0;
    if (!ip || !remote_port || !user || !password) return -1;
    if (!ssh_host_valid(ip) || !ssh_name_valid(user) || (src_ip && !ssh_host_valid(src_ip)) ||
        !parse_port(remote_port, &remote)) {
        agent_log(3, "ssh: unsafe or invalid tunnel arguments");
        return -1;
    }

    agent_log(6, "Getting port from Dropbear...");
    char port_text[kDropbearPortMax + 1] = "";
    int local = 0;
    if (uci_get_config_option(kDropbearPort, port_text, sizeof port_text) != 0) {
        agent_log(3, "Failed to get the Dropbear port from UCI.");
        end_tunnel();  // forgetting it would leave it running and unreaped
    } else {
        local = std::atoi(port_text);
    }
    agent_log(6, "Init ssh tunnel, port: %d", local);
    end_tunnel();

    std::string forward = std::to_string(remote) + ":localhost:" + std::to_string(local);
    std::string target = std::string(user) + "@" + ip;
    std::vector<std::string> args = {"sshpass", "-e", "ssh", "-N", "-y", "-R", forward};
    if (src_ip) {
        args.push_back("-b");
        args.push_back(src_ip);
    }
    args.push_back(target);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before fork: the child only calls exec.
    std::string pass_env = std::string("SSHPASS=") + password;
    std::vector<char *> envp;
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "SSHPASS=", 8) != 0) envp.push_back(*e);
    envp.push_back(pass_env.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // A group of its own: ending the tunnel ends what sshpass started.
        ::setpgid(0, 0);
        devconf::resetChildSignals();
        ::execvpe("sshpass", argv.data(), envp.data());
        static const char msg[] = "execl error\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    g_tunnel = pid;
    return 0;
}

}  // extern "C"
