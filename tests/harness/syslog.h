// A syslog receiver for tests: a UNIX datagram socket bound at /dev/log
// (private to the sandbox) whose messages a test can read and wait for.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// One message as the C library sends it: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
struct SyslogMessage {
    int facility = -1, severity = -1;  // from PRI
    std::string ident;
    int pid = -1;
    std::string text;
    std::string raw;
};
SyslogMessage parseSyslog(const std::string &raw);

class SyslogReceiver {
public:
    explicit SyslogReceiver(const std::string &path = "/dev/log");
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver &) = delete;
    SyslogReceiver &operator=(const SyslogReceiver &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::vector<SyslogMessage> messages() const;
    // Texts joined by newlines.
    std::string texts() const;
    // Waits until a message text contains the needle.
    bool waitFor(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    void loop();
    std::string path_;
    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<SyslogMessage> messages_;
    std::thread thread_;
};

}  // namespace harness
