/*
 * Talks to two local services over short-lived sockets: the network server over loopback TCP and
 * the packet forwarder over a UNIX socket. Each request opens a socket and writes the whole
 * request. It then reads into the caller's buffer until the buffer fills, the peer closes or a
 * deadline in monotonic milliseconds passes. Timings and the socket path come from g_settings,
 * which nsclient_configure replaces. The network-server reply budget depends on a per-thread flag
 * set by nsclient_use_worker_budget. The higher-level helpers send a fixed or cJSON-built request
 * through lora_ns_request or pkt_fwd_api_request and reduce the reply to a status, heap text or
 * fixed-size record.
 */
#include "nsclient.h"

#include "agent_log.h"
#include "json_print.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr nsclient_settings kDefaults = {
    .retry_delay_ms = 1000,
    .worker_budget_ms = 10000,
    .action_budget_ms = 120000,
    .pktfwd_budget_ms = 10000,
    .pktfwd_socket = "/tmp/run/lora_pkt_fwd.sock",
};

nsclient_settings g_settings = kDefaults;
// Per thread, so only threads that called nsclient_use_worker_budget get the short reply budget;
// every other thread keeps the action budget.
thread_local bool t_worker_budget = false;

constexpr char kRemoveGateway[] = "{\"id\": \"RemoveGateway\",\"params\":{\"gatewayEUI\":\"all\"}}";
constexpr char kRemoveApplication[] = "{\"id\":\"RemoveApplication\",\"params\":{\"applicationID\":-1}}";

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 5 s and 250000000 ns give 5250 ms.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Owns one descriptor and closes it once on scope exit; -1 means none. Copying is deleted so a
// descriptor cannot be closed twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Waits for one readiness within what is left of the budget; the wait comes
// off the budget. 1 ready, 0 budget spent, -1 error.
int wait_ready(int fd, short events, int64_t deadline) {
    for (;;) {
        // The time left is recomputed on each pass, so restarts after EINTR never stretch the
        // deadline.
        int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, int(left));
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// A deadline of 0 means no waiting: EAGAIN fails at once. A positive deadline lets a non-blocking
// socket wait for POLLOUT. MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising
// SIGPIPE.
bool write_all(int fd, const char *data, size_t len, int64_t deadline) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline > 0) {
            if (wait_ready(fd, POLLOUT, deadline) != 1) return false;
        } else {
            // A send that returns 0, or any other error, ends the write as a failure.
            return false;
        }
    }
    return true;
}

// Reads into reply (terminated, at most size - 1 bytes) until the buffer is
// full, the peer closes, a read fails or the budget is spent.
size_t read_reply(int fd, char *reply, size_t size, int64_t deadline, const char *timeout_msg) {
    size_t got = 0;
    reply[0] = '\0';
    // size - 1 leaves room for the terminator; both callers return early when size is 0.
    while (got < size - 1) {
        int r = wait_ready(fd, POLLIN, deadline);
        if (r != 1) {
            // The timeout message is logged only when nothing arrived; a partial reply is returned
            // without a log.
            if (timeout_msg && got == 0) agent_log(3, "%s", timeout_msg);
            break;
        }
        ssize_t n = read(fd, reply + got, size - 1 - got);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        // A read returning 0 means the peer closed, which ends the reply; EAGAIN after a readiness
        // report goes back through wait_ready.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        break;
    }
    reply[got] = '\0';
    return got;
}

void sleep_ms(unsigned ms) {
    // Example: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep stores the unslept time in ts, so an interrupted sleep resumes only for what was
    // left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" {

void nsclient_configure(const nsclient_settings *settings) {
    // The struct is copied but pktfwd_socket still points at the caller's string, which must stay
    // valid for later requests.
    g_settings = settings ? *settings : kDefaults;
    if (!g_settings.pktfwd_socket) g_settings.pktfwd_socket = kDefaults.pktfwd_socket;
}

const nsclient_settings *nsclient_get_settings(void) { return &g_settings; }

void nsclient_use_worker_budget(void) { t_worker_budget = true; }

int lora_ns_connect(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        agent_log(3, "%s - create socket error", __func__);
        return -2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(NS_CTRL_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Up to NS_CONNECT_ATTEMPTS (4) attempts with retry_delay_ms between them; with the defaults
    // that is about 3 s of sleeping before returning -2.
    for (int attempt = 1;; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        if (attempt >= NS_CONNECT_ATTEMPTS) break;
        sleep_ms(g_settings.retry_delay_ms);
        agent_log(4, "%s Connect to LNS failed. Retry ...", __func__);
        // A socket whose connect failed cannot be connected again portably.
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            agent_log(3, "%s - create socket error", __func__);
            return -2;
        }
    }
    close(fd);
    agent_log(3, "%s Can not connect to LNS", __func__);
    return -2;
}

int lora_ns_request(const char *request, size_t length, char *reply, size_t size) {
    if (!reply || size == 0) return 0;
    reply[0] = '\0';
    if (!request) return 0;
    Fd sock(lora_ns_connect());
    if (sock.fd < 0) return 0;
    // The server takes a request of exactly the control frame's length as a
    // binary frame; a trailing blank keeps JSON text JSON.
    std::unique_ptr<char[]> padded;
    // Example: a 1226-byte request goes out as 1227 bytes ending in a blank; requests of any other
    // length are sent unchanged.
    if (length == NS_CTRL_FRAME_LEN) {
        padded.reset(new char[length + 1]);
        memcpy(padded.get(), request, length);
        padded[length] = ' ';
        request = padded.get();
        ++length;
    }
    // The socket is still blocking here, so send waits for space instead of returning EAGAIN, and
    // the deadline of 0 never matters.
    if (!write_all(sock.fd, request, length, 0)) {
        agent_log(3, "send message error: %s", strerror(errno));
        return 0;
    }
    // The half-close marks the request as complete; the reply is then read until the server closes
    // its side.
    shutdown(sock.fd, SHUT_WR);
    // Non-blocking reads let poll and the deadline bound the wait instead of a blocking read.
    fcntl(sock.fd, F_SETFL, fcntl(sock.fd, F_GETFL) | O_NONBLOCK);
    // The budget starts only after the request is written; connect retries are not counted against
    // it.
    unsigned budget = t_worker_budget ? g_settings.worker_budget_ms : g_settings.action_budget_ms;
    return int(read_reply(sock.fd, reply, size, now_ms() + budget, nullptr));
}

char *network_server_request(const char *request) {
    if (!request) return nullptr;
    agent_log(6, "network_server request : %s", request);
    char *reply = static_cast<char *>(malloc(NS_REPLY_MAX));
    if (!reply) return nullptr;
    int n = lora_ns_request(request, strlen(request), reply, NS_REPLY_MAX);
    agent_log(6, "network_server reply [%d] - %s", n, reply);
    if (n <= 0) {
        free(reply);
        return nullptr;
    }
    return reply;
}

// Both clear requests report 1 when nothing came back: an unreachable server
// has not cleared anything.
int lora_network_server_clear_gateway(void) {
    char reply[1024];
    int n = lora_ns_request(kRemoveGateway, sizeof kRemoveGateway - 1, reply, sizeof reply);
    // Any non-empty reply counts as success; its content is not examined.
    if (n <= 0 || n > 1023) {
        agent_log(3, "%s : Clear Extender Gateway ERROR", __func__);
        return 1;
    }
    return 0;
}

int lora_network_server_clear_app_device(void) {
    char reply[1024];
    int n = lora_ns_request(kRemoveApplication, sizeof kRemoveApplication - 1, reply, sizeof reply);
    // As with the gateway clear, any reply byte counts as success regardless of content.
    if (n <= 0) {
        agent_log(4, "%s: Negative size received", __func__);
        return 1;
    }
    if (n >= 1024) {
        agent_log(4, "%s: Size greater than buffer size", __func__);
        return 1;
    }
    return 0;
}

char *device_live_frame_request(const char *eui) {
    if (!eui) return nullptr;
    cJSON *req = cJSON_CreateObject();
    cJSON_AddStringToObject(req, "id", "DeviceLiveFrame");
    cJSON *params = cJSON_AddObjectToObject(req, "params");
    cJSON_AddStringToObject(params, "deviceEUI", eui);
    char *text = devconf::jsonPrint(req);
    cJSON_Delete(req);
    if (!text) return nullptr;
    char reply[8192];
    int n = lora_ns_request(text, strlen(text), reply, sizeof reply);
    free(text);
    if (n <= 0) return nullptr;
    // read_reply always terminates the buffer, so it parses as a C string. A truncated or non-JSON
    // reply gives a NULL doc, cJSON's lookup then yields NULL, and out stays NULL.
    cJSON *doc = cJSON_Parse(reply);
    char *out = nullptr;
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(doc, "data");
    if (cJSON_IsArray(data) && cJSON_GetArraySize(data) > 0) out = devconf::jsonPrint(data);
    cJSON_Delete(doc);
    return out;
}

int pkt_fwd_api_request(const char *request, size_t length, char *reply, size_t size) {
    if (!reply || size == 0) return 0;
    reply[0] = '\0';
    if (!request) return 0;
    // Non-blocking from the start, so the connect, the write and the read are all held to the
    // single deadline set below.
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) {
        agent_log(3, "create unix socket failed: %s", strerror(errno));
        return 0;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that does not fit in sun_path with its terminator is refused, returning 0 without a
    // log.
    if (strlen(g_settings.pktfwd_socket) >= sizeof addr.sun_path) return 0;
    strcpy(addr.sun_path, g_settings.pktfwd_socket);
    int64_t deadline = now_ms() + g_settings.pktfwd_budget_ms;
    // EINPROGRESS or EAGAIN means the connect is still pending; its result is read from SO_ERROR
    // once the socket reports writable.
    if (connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
        agent_log(3, "lora api connection failed: %s", strerror(errno));
        return 0;
    }
    if (wait_ready(sock.fd, POLLOUT, deadline) != 1) {
        agent_log(3, "lora api connection timeout or error");
        return 0;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        agent_log(3, "lora api connection failed: %s", strerror(err ? err : errno));
        return 0;
    }
    if (!write_all(sock.fd, request, length, deadline)) {
        agent_log(3, "send message error: %s", strerror(errno));
        return 0;
    }
    return int(read_reply(sock.fd, reply, size, deadline, "lora api read timeout or failed"));
}

int lns_stats_request(uint8_t record[LNS_STATS_RECORD_LEN]) {
    static constexpr char kRequest[] = "aws-iot-stats";
    auto reply = std::make_unique<char[]>(4096);
    int n = pkt_fwd_api_request(kRequest, sizeof kRequest - 1, reply.get(), 4096);
    // Only a reply of exactly the record length is accepted. The 4096-byte buffer lets a longer
    // reply show up as a wrong length instead of being cut to 592 bytes.
    if (n != LNS_STATS_RECORD_LEN) {
        agent_log(4, "get lora stats error");
        return 1;
    }
    memcpy(record, reply.get(), LNS_STATS_RECORD_LEN);
    return 0;
}

}  // extern "C"
