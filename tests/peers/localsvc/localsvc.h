// Fakes of the agent's local services, each serving on its own thread:
//   CtrlPortFake  - TCP control port: reads a request until the client shuts
//                   its sending side, records it, answers the next scripted
//                   reply and closes, or stalls (holds the connection silent)
//   PktFwdSockFake - the forwarder's UNIX stream socket: records each request
//                   and answers the reply scripted for its text (any bytes,
//                   short records), or stays silent
// Replies not scripted get the default one.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct FakeReply {
    std::string bytes;
    bool stall = false;  // keep the connection open and say nothing
};

class LocalServiceFake {
public:
    virtual ~LocalServiceFake();
    LocalServiceFake(const LocalServiceFake &) = delete;
    LocalServiceFake &operator=(const LocalServiceFake &) = delete;

    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }
    void stop();

protected:
    LocalServiceFake() = default;
    void serve(int listener);
    virtual bool readsToEof() const = 0;
    virtual FakeReply replyFor(const std::string &request) = 0;

    mutable std::mutex mu_;
    std::vector<std::string> requests_;

private:
    void loop();
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> held_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class CtrlPortFake : public LocalServiceFake {
public:
    explicit CtrlPortFake(int port = 57000, FakeReply fallback = {"{\"status\":200,\"message\":\"OK\"}"});
    ~CtrlPortFake() override { stop(); }
    // Replies for the next requests, in order; then the default.
    void script(std::vector<FakeReply> replies);

protected:
    bool readsToEof() const override { return true; }
    FakeReply replyFor(const std::string &request) override;

private:
    std::vector<FakeReply> script_;
    FakeReply fallback_;
};

class PktFwdSockFake : public LocalServiceFake {
public:
    explicit PktFwdSockFake(std::string path = "/tmp/run/lora_pkt_fwd.sock");
    ~PktFwdSockFake() override;
    // Reply for a request text (every later request of that text).
    void answer(const std::string &request, FakeReply reply);

protected:
    bool readsToEof() const override { return false; }
    FakeReply replyFor(const std::string &request) override;

private:
    std::string path_;
    std::map<std::string, FakeReply> answers_;
};

// The 592-byte statistics record of the forwarder, filled field by field.
struct PktFwdStats {
    uint32_t airtime[20] = {}, freq[20] = {}, up[20] = {}, down[20] = {};
    uint8_t mod[20] = {};
    uint32_t channels = 0;
    uint32_t up_dr[16] = {}, down_dr[16] = {};
    uint32_t up_total = 0, down_total = 0, active = 0, unusual = 0;
    uint32_t crc_ok = 0, crc_err = 0, no_crc = 0;
    uint32_t snr[8] = {}, rssi[7] = {};
    double lat = 0, lon = 0;
    int16_t alt = 0;
    uint8_t fake_gps = 0;
    uint32_t marker = 0;
    std::string bytes() const;  // little-endian, 592 bytes
};

}  // namespace peers
