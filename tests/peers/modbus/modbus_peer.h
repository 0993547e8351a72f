// A Modbus RTU slave for tests, on one end of a socat pty pair whose other
// end the program under test opens as its serial port. It frames requests
// itself (a silence gap ends a frame, CRC-16/MODBUS checks it) and serves
// holding registers per slave id for functions 3, 6 and 16, and the battery
// status request (function 0x70, 83-byte reply). Its modes make it answer
// badly or not at all; it records every request's bytes and every write.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace modbuspeer {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF); sent low byte first.
uint16_t crc16(const uint8_t *data, size_t len);
inline uint16_t crc16(const Bytes &b) { return crc16(b.data(), b.size()); }
// The frame with its CRC appended.
Bytes withCrc(Bytes frame);

// socat joining two ptys reachable through the links a and b.
class PtyPair {
public:
    PtyPair(std::string a, std::string b);
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;
    bool ok() const { return ok_; }
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

private:
    std::string a_, b_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// How the status request (function 0x70) is answered.
enum class StatusMode {
    Valid,         // 83 bytes: slave, 0x70, 78, 39 words, CRC
    Short,         // the first 40 bytes of it with a good CRC of their own
    BadCrc,        // 83 bytes with a wrong CRC
    Exception,     // slave, 0xF0, 0x01, CRC
    Silent,        // no answer
    Trailing,      // the valid 83 bytes followed at once by 400 stray bytes
};
inline constexpr size_t kStatusWords = 39;

struct Write {
    int slave, addr;
    uint16_t value;
    bool operator==(const Write &) const = default;
};

// Exception codes the peer answers with.
enum : uint8_t { EX_ILLEGAL_FUNCTION = 1, EX_ILLEGAL_ADDRESS = 2, EX_DEVICE_FAILURE = 4 };

class Peer {
public:
    // Opens the port (one end of a PtyPair) and starts serving.
    explicit Peer(const std::string &port);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool ok() const { return fd_ >= 0; }

    // Holding registers of a slave; a slave with no register answers nothing.
    void setRegister(int slave, int addr, uint16_t value);
    void setRegisters(int slave, int addr, const std::vector<uint16_t> &values);
    std::optional<uint16_t> reg(int slave, int addr) const;

    // The slave that answers the status request, and its reply's words.
    void setStatus(int slave, const std::array<uint16_t, kStatusWords> &words);
    void setStatusMode(StatusMode mode);

    void failReads(int slave, bool on);      // function 3 gets a device-failure exception
    void rejectWrite(int slave, int addr);   // writes to it get a device-failure exception
    void silence(int slave, bool on);        // no answer at all
    // Called under the peer's lock after a register was written.
    void onWrite(std::function<void(Peer &, const Write &)> hook);

    std::vector<Bytes> requests() const;     // every frame received, as received
    std::vector<Write> writes() const;
    // Requests of that slave and function with a good CRC.
    size_t count(int slave, uint8_t function) const;
    // Function-3 reads of that slave that covered the register.
    size_t readsOf(int slave, int addr) const;

    // Unlocked access for onWrite hooks.
    void setRegisterLocked(int slave, int addr, uint16_t value) { regs_[slave][addr] = value; }

private:
    void loop();
    void handle(const Bytes &frame);
    void reply(Bytes frame, bool addCrc = true);
    void exception(uint8_t slave, uint8_t function, uint8_t code);

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<int, std::map<int, uint16_t>> regs_;
    int statusSlave_ = -1;
    std::array<uint16_t, kStatusWords> statusWords_{};
    StatusMode statusMode_ = StatusMode::Valid;
    std::set<int> failReads_, silent_;
    std::set<std::pair<int, int>> rejected_;
    std::function<void(Peer &, const Write &)> hook_;
    std::vector<Bytes> requests_;
    std::vector<Write> writes_;
    std::vector<std::pair<int, std::pair<int, int>>> reads_;  // slave, first, count
};

}  // namespace modbuspeer
