/*
 * Performs one request/response exchange with the station over a UNIX stream socket, or restarts
 * its init script through monitor_run, and logs each step to syslog through trobik_log.
 * send_heartbeat returns -1 for local failures (path too long, no socket, poll error). It returns
 * 0 when the station cannot be reached or gives no exact answer, and 1 only when the reply equals
 * the expected response byte for byte. The wait is bounded twice, by SO_RCVTIMEO on the socket and
 * by the poll timeout, both taken from the same millisecond count.
 */
#include "heartbeat.h"

#include "runcmd.h"
#include "seconds.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Both strings go on the wire without their terminating NUL: sizeof minus 1 is used in the send
// and in the compare.
constexpr char kRequest[] = "heartbeat_request";
constexpr char kResponse[] = "heartbeat_response";
constexpr size_t kAnswerMax = 1023;

// Owns a descriptor and closes it when its scope ends, so every early return in send_heartbeat
// releases the socket; a negative value means there is nothing to close.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void trobik_log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

int send_heartbeat(const std::string &path, int timeoutSeconds) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A cut path could name another socket and restart a healthy station.
    if (path.size() >= sizeof addr.sun_path) {
        trobik_log(LOG_ERR, "Socket path too long (%zu characters, at most %zu): %s", path.size(),
                   sizeof addr.sun_path - 1, path.c_str());
        return -1;
    }
    // The terminator is copied too; the length check above guarantees path.size() + 1 fits in
    // sun_path.
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    Fd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        trobik_log(LOG_ERR, "Failed to create socket: %s", strerror(errno));
        return -1;
    }
    // Widened to long before multiplying. For example, a timeout of 10 with a 1000 ms second gives
    // waitMs 10000, so tv is {10 s, 0 µs}.
    const long waitMs = static_cast<long>(timeoutSeconds) * monitor_second_ms();
    timeval tv{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    // A failure here is only a warning, because the poll below still bounds the wait.
    if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        trobik_log(LOG_WARNING, "Failed to set socket timeout: %s", strerror(errno));

    // A failed connect returns 0, not -1, so the caller treats an absent or refusing station as
    // dead and restarts its service.
    if (connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        trobik_log(LOG_ERR, "Failed to connect to UNIX socket %s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    trobik_log(LOG_INFO, "Connected to UNIX socket: %s", path.c_str());

    // A station that hung up must not end us with SIGPIPE.
    if (send(sock.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) {
        trobik_log(LOG_ERR, "Failed to send heartbeat request: %s", strerror(errno));
        return 0;
    }
    trobik_log(LOG_INFO, "Sent: %s", kRequest);

    pollfd pfd{sock.fd, POLLIN, 0};
    int ready;
    // Retries poll when a signal interrupts it; each retry starts the full wait again.
    while ((ready = poll(&pfd, 1, static_cast<int>(waitMs))) < 0 && errno == EINTR) {
    }
    if (ready < 0) {
        trobik_log(LOG_ERR, "Failed to select: %s", strerror(errno));
        return -1;
    }
    if (ready == 0) {
        trobik_log(LOG_ERR, "Timeout: No response received within %d seconds", timeoutSeconds);
        return 0;
    }

    // One byte beyond kAnswerMax is reserved for the terminator written after recv.
    char answer[kAnswerMax + 1];
    ssize_t n = recv(sock.fd, answer, kAnswerMax, 0);
    if (n < 0) {
        // EAGAIN here comes from the SO_RCVTIMEO receive timeout.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            trobik_log(LOG_WARNING, "Waiting timed out...");
        else
            trobik_log(LOG_ERR, "Error receiving data: %s", strerror(errno));
        return 0;
    }
    answer[n] = '\0';
    // Only an exact match counts. A reply with extra bytes, such as a trailing newline, fails the
    // length test.
    if (static_cast<size_t>(n) == sizeof kResponse - 1 && memcmp(answer, kResponse, sizeof kResponse - 1) == 0) {
        trobik_log(LOG_INFO, "Received: %s", answer);
        return 1;
    }
    // A closed connection (n == 0) or any other reply ends here as 0.
    return 0;
}

// The outcome is only logged; nothing is returned to the caller.
void restart_service(const char *service) {
    trobik_log(LOG_INFO, "Restarting the service: %s", service);
    const std::string script = std::string("/etc/init.d/") + service;
    monCmdResult r = monitor_run({script, "restart"});
    // As the log calls use it, r.code holds an errno for NotRun, a signal number for Signaled, the
    // raw status for Other and the exit status for Exited.
    switch (r.end) {
    case monCmdEnd::NotRun:
        trobik_log(LOG_ERR, "Failed to call system: %s", strerror(r.code));
        break;
    case monCmdEnd::Signaled:
        trobik_log(LOG_ERR, "Service restart killed by signal %d", r.code);
        break;
    case monCmdEnd::Other:
        trobik_log(LOG_ERR, "Service restart ended abnormally (status=0x%x)", static_cast<unsigned>(r.code));
        break;
    case monCmdEnd::Exited:
        if (r.code != 0)
            trobik_log(LOG_ERR, "Service restart failed with status: %d", r.code);
        else
            trobik_log(LOG_INFO, "Service restarted successfully!");
        break;
    }
}
