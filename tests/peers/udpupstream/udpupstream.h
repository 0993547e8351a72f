// A network server's UDP end for tests, as a multiplexer meets it upstream:
// an "up" socket and a "down" socket on their own thread. It records every
// datagram, answers PUSH_DATA with PUSH_ACK and PULL_DATA with PULL_ACK
// (same token), and sends PULL_RESPs to the last PULL_DATA sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace udpupstream {

using Bytes = std::vector<uint8_t>;

struct Datagram {
    Bytes data;
    bool down;     // arrived on the down socket
};

class Server {
public:
    // Binds 127.0.0.1:upPort and 127.0.0.1:downPort.
    Server(uint16_t upPort, uint16_t downPort);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool ok() const { return up_ >= 0 && down_ >= 0; }
    std::vector<Datagram> received();
    // Waits until at least n datagrams arrived; false after the time limit.
    bool waitCount(size_t n, int timeoutMs = 5000);
    // PULL_RESP {2, tok1, tok2, 3} + text to the last PULL_DATA sender;
    // false when none is known yet.
    bool pullResp(uint8_t tok1, uint8_t tok2, const std::string &json);

private:
    void loop();
    int up_ = -1, down_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Datagram> got_;
    std::vector<uint8_t> pullFrom_;  // sockaddr bytes of the last PULL_DATA sender
    std::thread thread_;
};

}  // namespace udpupstream
