/*
 * Runs the test server declared in udpupstream.h: one background thread polls two loopback UDP
 * sockets, records each datagram under mu_, and sends the 4-byte acknowledgement. The constructor
 * starts the thread; the destructor stops and joins it before closing the sockets. Test threads
 * read the record through received() and waitCount(), and pullResp() sends from the down socket to
 * the address the loop last saved.
 */
#include "udpupstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace udpupstream {

namespace {

// Returns -1 on failure; ok() reports it, and poll skips the negative descriptor.
int bound(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

Server::Server(uint16_t upPort, uint16_t downPort) : up_(bound(upPort)), down_(bound(downPort)) {
    thread_ = std::thread([this] { loop(); });
}

Server::~Server() {
    stop_ = true;
    // Joined before close, so the loop never polls a closed descriptor.
    thread_.join();
    if (up_ >= 0) close(up_);
    if (down_ >= 0) close(down_);
}

void Server::loop() {
    while (!stop_) {
        pollfd pf[2] = {{up_, POLLIN, 0}, {down_, POLLIN, 0}};
        // The 20 ms timeout bounds how long a set stop_ goes unseen.
        if (poll(pf, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (!(pf[i].revents & POLLIN)) continue;
            uint8_t buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(pf[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) continue;
            std::lock_guard<std::mutex> l(mu_);
            got_.push_back({Bytes(buf, buf + n), i == 1});
            if (n < 4) continue;
            // Command 0 gets ack 1, command 2 gets ack 4; other commands and datagrams under 4
            // bytes are recorded only.
            uint8_t ack = buf[3] == 0 ? 1 : buf[3] == 2 ? 4 : 0;
            if (buf[3] == 2) pullFrom_.assign(reinterpret_cast<uint8_t *>(&from), reinterpret_cast<uint8_t *>(&from) + len);
            if (!ack) continue;
            uint8_t reply[4] = {2, buf[1], buf[2], ack};
            sendto(pf[i].fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
}

std::vector<Datagram> Server::received() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
}

bool Server::waitCount(size_t n, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (got_.size() >= n) return true;
        }
        // Sleeps without holding mu_ so the loop can keep recording.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool Server::pullResp(uint8_t tok1, uint8_t tok2, const std::string &json) {
    std::lock_guard<std::mutex> l(mu_);
    // Holding mu_ keeps the loop from replacing pullFrom_ mid-send.
    if (pullFrom_.empty()) return false;
    Bytes d = {2, tok1, tok2, 3};
    d.insert(d.end(), json.begin(), json.end());
    return sendto(down_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(pullFrom_.data()),
                  socklen_t(pullFrom_.size())) == ssize_t(d.size());
}

}  // namespace udpupstream
