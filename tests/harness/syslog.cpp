/*
 * Receives syslog datagrams for a test. The constructor binds a UNIX datagram socket and starts a
 * thread that parses each datagram and appends it under the mutex, while messages, texts, waitFor
 * and clear read or empty that list from the test's thread. A pipe wakes the thread's poll so the
 * destructor can join it before closing the socket.
 */
#include "harness/syslog.h"

#include "harness/process.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

SyslogMessage parseSyslog(const std::string &raw) {
    SyslogMessage m;
    m.raw = raw;
    size_t p = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos) {
            // PRI is facility times 8 plus severity; e.g. <14> gives facility 1, severity 6.
            int pri = atoi(raw.substr(1, close - 1).c_str());
            m.facility = pri >> 3;
            m.severity = pri & 7;
            p = close + 1;
        }
    }
    // The timestamp is skipped by its fixed width; a message shorter than that keeps only PRI and
    // raw.
    p += 16;  // "Mmm dd hh:mm:ss "
    if (p > raw.size()) return m;
    size_t colon = raw.find(": ", p);
    std::string tag = raw.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
    size_t bracket = tag.find('[');
    if (bracket != std::string::npos) {
        m.ident = tag.substr(0, bracket);
        // atoi stops at the ']', so "cron[42]" gives ident cron and pid 42.
        m.pid = atoi(tag.c_str() + bracket + 1);
    } else {
        m.ident = tag;
    }
    m.text = colon == std::string::npos ? "" : raw.substr(colon + 2);
    while (!m.text.empty() && m.text.back() == '\n') m.text.pop_back();
    return m;
}

SyslogReceiver::SyslogReceiver(const std::string &path) : path_(path) {
    // A stale socket file from an earlier run would make bind fail.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    // Mode 0666 lets processes of any user send to the socket.
    chmod(path.c_str(), 0666);
    thread_ = std::thread([this] { loop(); });
}

SyslogReceiver::~SyslogReceiver() {
    if (fd_ < 0) return;
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    unlink(path_.c_str());
}

void SyslogReceiver::loop() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
        // Poll errors such as EINTR just retry; the stop pipe is checked first, so datagrams still
        // queued are dropped once the destructor signals.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        SyslogMessage m = parseSyslog(std::string(buf, size_t(n)));
        std::lock_guard<std::mutex> lock(mu_);
        messages_.push_back(std::move(m));
    }
}

std::vector<SyslogMessage> SyslogReceiver::messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

std::string SyslogReceiver::texts() const {
    std::string all;
    for (const SyslogMessage &m : messages()) all += m.text + "\n";
    return all;
}

bool SyslogReceiver::waitFor(const std::string &needle, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mu_);
            for (const SyslogMessage &m : messages_)
                if (m.text.find(needle) != std::string::npos) return true;
            return false;
        },
        timeout);
}

void SyslogReceiver::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
}

}  // namespace harness
