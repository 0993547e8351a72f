/*
 * Fakes local services for tests: a background thread accepts one connection at a time, reads one
 * request, records it, asks the subclass's replyFor for a reply, then sends the reply and closes
 * the connection, or holds it open unanswered. A pipe wakes the thread so that stop() can join it.
 * CtrlPortFake listens on loopback TCP and answers from a queue of scripted replies, then a
 * fallback. PktFwdSockFake listens on a Unix socket and answers by exact request text.
 * PktFwdStats::bytes packs statistics into a fixed 592-byte little-endian image.
 */
#include "peers/localsvc/localsvc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace peers {

LocalServiceFake::~LocalServiceFake() { stop(); }

std::vector<std::string> LocalServiceFake::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// Starts the thread at once, so subclass constructors call it last, after their own fields are
// set.
void LocalServiceFake::serve(int listener) {
    listener_ = listener;
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { loop(); });
}

// Returns early when the thread was never started. The wake byte makes either poll in loop() end.
// Held connections, the listener and the pipe are closed only after the join, once the thread no
// longer uses them.
void LocalServiceFake::stop() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : held_) close(fd);
    held_.clear();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void LocalServiceFake::loop() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake is checked before accept, so stop wins even when a connection is pending.
        if (p[1].revents) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // One request: the TCP port reads until the client's shutdown, the
        // forwarder socket takes what the first read brings.
        std::string req;
        char buf[4096];
        for (;;) {
            pollfd q[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Five seconds without data or a wake ends the read, and what was read so far is still
            // recorded and answered.
            if (poll(q, 2, 5000) <= 0 || q[1].revents) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, size_t(n));
            if (!readsToEof()) break;
        }
        FakeReply reply;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(req);
            reply = replyFor(req);
        }
        // A stalled connection stays open with no reply until stop() closes it, and the loop goes
        // on to the next connection.
        if (reply.stall) {
            held_.push_back(fd);
            continue;
        }
        size_t done = 0;
        // Partial sends are continued. After a failed send, the connection is closed with whatever
        // was already sent.
        while (done < reply.bytes.size()) {
            ssize_t n = send(fd, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        close(fd);
    }
}

// Binds only to loopback; SO_REUSEADDR lets a test bind the port again soon after an earlier fake
// closed it. A bind or listen failure throws with the errno text.
CtrlPortFake::CtrlPortFake(int port, FakeReply fallback) : fallback_(std::move(fallback)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        throw std::runtime_error(std::string("control-port fake: ") + strerror(errno));
    }
    serve(fd);
}

void CtrlPortFake::script(std::vector<FakeReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(replies);
}

// Scripted replies are used once each, in order; after that every request gets the fallback. A
// script {A, B} gives A, B, fallback, fallback.
FakeReply CtrlPortFake::replyFor(const std::string &) {
    if (script_.empty()) return fallback_;
    FakeReply r = script_.front();
    script_.erase(script_.begin());
    return r;
}

// Creates one parent directory level (errors ignored) and removes a stale socket file, which would
// otherwise make bind fail. The path is cut to fit sun_path with its terminator.
PktFwdSockFake::PktFwdSockFake(std::string path) : path_(std::move(path)) {
    std::string dir = path_.substr(0, path_.rfind('/'));
    if (!dir.empty()) mkdir(dir.c_str(), 0755);
    unlink(path_.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        throw std::runtime_error(std::string("forwarder fake: ") + strerror(errno));
    }
    serve(fd);
}

PktFwdSockFake::~PktFwdSockFake() {
    stop();
    unlink(path_.c_str());
}

void PktFwdSockFake::answer(const std::string &request, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[request] = std::move(reply);
}

// Any request without an exact match gets a default-constructed FakeReply.
FakeReply PktFwdSockFake::replyFor(const std::string &request) {
    auto it = answers_.find(request);
    return it == answers_.end() ? FakeReply{} : it->second;
}

namespace {
// Writes sizeof(T) bytes lowest first whatever the host order, e.g. uint16_t 0x1234 gives 0x34
// then 0x12.
template <typename T>
void put(std::string &out, size_t off, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out[off + i] = char((uint64_t(v) >> (8 * i)) & 0xff);
}
}  // namespace

// Bytes that no field writes stay zero in the 592-byte image.
std::string PktFwdStats::bytes() const {
    std::string r(592, '\0');
    for (int i = 0; i < 20; ++i) {
        put(r, 0 + 4 * i, airtime[i]);
        put(r, 80 + 4 * i, freq[i]);
        put(r, 160 + 4 * i, up[i]);
        put(r, 240 + 4 * i, down[i]);
        r[320 + i] = char(mod[i]);
    }
    put(r, 340, channels);
    for (int i = 0; i < 16; ++i) {
        put(r, 344 + 4 * i, up_dr[i]);
        put(r, 408 + 4 * i, down_dr[i]);
    }
    put(r, 472, up_total);
    put(r, 476, down_total);
    put(r, 484, active);
    put(r, 488, unusual);
    put(r, 492, crc_ok);
    put(r, 496, crc_err);
    put(r, 500, no_crc);
    for (int i = 0; i < 8; ++i) put(r, 504 + 4 * i, snr[i]);
    for (int i = 0; i < 7; ++i) put(r, 536 + 4 * i, rssi[i]);
    // lat and lon go out as the raw bit patterns of their 8 bytes, in little-endian order, with no
    // numeric conversion.
    uint64_t bits;
    memcpy(&bits, &lat, 8);
    put(r, 568, bits);
    memcpy(&bits, &lon, 8);
    put(r, 576, bits);
    // Only the low 16 bits of alt are written.
    put(r, 584, uint16_t(alt));
    r[586] = char(fake_gps);
    put(r, 588, marker);
    return r;
}

}  // namespace peers
