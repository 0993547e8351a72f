/*
 * Serves a Modbus RTU slave on one pty end. A thread started by the Peer constructor polls the
 * port and gathers bytes into a frame until kGapMs of silence, then hands it to handle. handle
 * records the frame, checks its CRC and answers while holding mu_. Test threads set registers,
 * status words and failure modes, and read back requests, writes and reads, through the same
 * mutex, so each setting applies from the next frame handled. The destructor wakes the thread
 * through the stop pipe and joins it before closing the descriptors.
 */
#include "modbus_peer.h"

#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace modbuspeer {

namespace {

// A frame ends after this much silence; the master sends each request in one
// write and waits for the answer, so frames never run together.
constexpr int kGapMs = 20;
// This sizes each read's buffer, not a frame: loop appends reads until the silence gap, so a
// longer burst still becomes one frame.
constexpr size_t kMaxFrame = 256;

// Builds the reflected CRC's byte table at compile time: for each byte value, eight shift steps,
// XOR-ing in 0xA001 whenever the bit shifted out is 1.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = makeCrcTable();

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Table-driven form: each data byte is XOR-ed into the low half of the running value to pick the
// entry that replaces the eight bits shifted out; from 0xFFFF the ASCII digits 1 to 9 give 0x4B37,
// as the test checks.
uint16_t crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

// Low byte first: a CRC of 0x8776 is appended as 0x76 then 0x87.
Bytes withCrc(Bytes frame) {
    uint16_t c = crc16(frame);
    frame.push_back(static_cast<uint8_t>(c & 0xFF));
    frame.push_back(static_cast<uint8_t>(c >> 8));
    return frame;
}

// Stale links are removed first, so only links made by this socat satisfy the wait; ok_ stays
// false if socat did not start or both links did not appear within ten seconds.
PtyPair::PtyPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    unlink(a_.c_str());
    unlink(b_.c_str());
    pid_ = harness::spawn({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
    ok_ = pid_ > 0 && harness::waitUntil([&] { return exists(a_) && exists(b_); }, std::chrono::seconds(10));
}

PtyPair::~PtyPair() {
    if (pid_ > 0) harness::stopProcess(pid_);
}

Peer::Peer(const std::string &port) {
    // On failure no thread starts, ok() reports false and the destructor returns at once.
    fd_ = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        // Raw mode keeps the line discipline from altering or buffering bytes, which would break
        // both the CRC and the gap framing.
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    // The stop pipe is the only way to wake loop from an endless poll, so without it the port is
    // given up.
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { loop(); });
}

Peer::~Peer() {
    // One byte on the stop pipe makes loop return; the join must come before closing fd_, which
    // the thread may still be reading or replying on.
    if (fd_ < 0) return;
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(fd_);
}

void Peer::setRegister(int slave, int addr, uint16_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    regs_[slave][addr] = value;
}

void Peer::setRegisters(int slave, int addr, const std::vector<uint16_t> &values) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < values.size(); ++i) regs_[slave][addr + static_cast<int>(i)] = values[i];
}

std::optional<uint16_t> Peer::reg(int slave, int addr) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto s = regs_.find(slave);
    if (s == regs_.end()) return std::nullopt;
    auto r = s->second.find(addr);
    if (r == s->second.end()) return std::nullopt;
    return r->second;
}

void Peer::setStatus(int slave, const std::array<uint16_t, kStatusWords> &words) {
    std::lock_guard<std::mutex> lock(mu_);
    statusSlave_ = slave;
    statusWords_ = words;
}

void Peer::setStatusMode(StatusMode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    statusMode_ = mode;
}

void Peer::failReads(int slave, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on) failReads_.insert(slave);
    else failReads_.erase(slave);
}

void Peer::rejectWrite(int slave, int addr) {
    std::lock_guard<std::mutex> lock(mu_);
    rejected_.insert({slave, addr});
}

void Peer::silence(int slave, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on) silent_.insert(slave);
    else silent_.erase(slave);
}

void Peer::onWrite(std::function<void(Peer &, const Write &)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

std::vector<Bytes> Peer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<Write> Peer::writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
}

size_t Peer::count(int slave, uint8_t function) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Bytes &f) {
        return f.size() >= 4 && f[0] == slave && f[1] == function && crc16(f.data(), f.size() - 2) == (f[f.size() - 2] | f[f.size() - 1] << 8);
    }));
}

size_t Peer::readsOf(int slave, int addr) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(reads_.begin(), reads_.end(), [&](const auto &r) {
        // Each read covers a half-open range: first 0x6B with count 3 covers 0x6B to 0x6D but not
        // 0x6E.
        return r.first == slave && addr >= r.second.first && addr < r.second.first + r.second.second;
    }));
}

void Peer::loop() {
    Bytes frame;
    for (;;) {
        pollfd pfd[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // With no bytes pending the poll waits without limit; once a frame has started, kGapMs
        // without new bytes returns zero and the frame goes to handle.
        int ready = poll(pfd, 2, frame.empty() ? -1 : kGapMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pfd[1].revents) return;
        if (ready == 0) {
            handle(frame);
            frame.clear();
            continue;
        }
        if (pfd[0].revents & (POLLERR | POLLNVAL)) return;
        if (pfd[0].revents & POLLHUP) {
            // The other end is closed for now (no program has the port open).
            frame.clear();
            // POLLHUP would make poll return at once, so a 5 ms pause keeps the loop from spinning
            // until the master reopens the port.
            poll(nullptr, 0, 5);
            continue;
        }
        uint8_t buf[kMaxFrame];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) frame.insert(frame.end(), buf, buf + n);
    }
}

void Peer::reply(Bytes frame, bool addCrc) {
    // The CRC is appended unless the caller built the frame's ending itself, as the bad-CRC and
    // trailing status modes do.
    Bytes out = addCrc ? withCrc(std::move(frame)) : std::move(frame);
    (void)!write(fd_, out.data(), out.size());
}

void Peer::exception(uint8_t slave, uint8_t function, uint8_t code) {
    // The function code gets its high bit set, 0x03 becoming 0x83, followed by the code byte and
    // the CRC.
    reply({slave, static_cast<uint8_t>(function | 0x80), code});
}

void Peer::handle(const Bytes &f) {
    std::lock_guard<std::mutex> lock(mu_);
    // Every frame is recorded before any check, so requests() also holds bad-CRC and unanswered
    // frames, which count filters out again by CRC.
    requests_.push_back(f);
    if (f.size() < 4 || crc16(f.data(), f.size() - 2) != (f[f.size() - 2] | f[f.size() - 1] << 8)) return;
    const uint8_t slave = f[0], function = f[1];
    // Bad CRCs, silenced slaves and slaves with neither registers nor the status role all get no
    // reply, like an absent device.
    if (silent_.count(slave)) return;
    const bool isStatusSlave = slave == statusSlave_;
    auto regs = regs_.find(slave);
    if (regs == regs_.end() && !isStatusSlave) return;  // nobody there
    const size_t body = f.size() - 2;

    switch (function) {
    case 0x03: {
        // The read is recorded in reads_ before the failure mode or a missing register can reject
        // it.
        if (body != 6) return exception(slave, function, EX_ILLEGAL_ADDRESS);
        const int addr = be16(&f[2]), n = be16(&f[4]);
        reads_.push_back({slave, {addr, n}});
        if (failReads_.count(slave)) return exception(slave, function, EX_DEVICE_FAILURE);
        // At most 125 registers keeps the byte count 2*n within one byte (250); the status-only
        // slave has no register map, so any read there fails.
        if (n < 1 || n > 125 || regs == regs_.end()) return exception(slave, function, EX_ILLEGAL_ADDRESS);
        Bytes out{slave, function, static_cast<uint8_t>(2 * n)};
        for (int i = 0; i < n; ++i) {
            auto r = regs->second.find(addr + i);
            if (r == regs->second.end()) return exception(slave, function, EX_ILLEGAL_ADDRESS);
            putBe16(out, r->second);
        }
        return reply(out);
    }
    case 0x06:
    case 0x10: {
        const int addr = be16(&f[2]);
        std::vector<uint16_t> values;
        if (function == 0x06 && body == 6) {
            values.push_back(be16(&f[4]));
        } else if (function == 0x10 && body >= 7 && body == 7u + f[6] && f[6] == 2 * be16(&f[4])) {
            for (int i = 0; i < be16(&f[4]); ++i) values.push_back(be16(&f[7 + 2 * i]));
        } else {
            return exception(slave, function, EX_ILLEGAL_ADDRESS);
        }
        if (regs == regs_.end()) return exception(slave, function, EX_ILLEGAL_ADDRESS);
        // Rejections are checked before anything is stored, so a refused multi-register write
        // changes no register.
        for (size_t i = 0; i < values.size(); ++i)
            if (rejected_.count({slave, addr + static_cast<int>(i)})) return exception(slave, function, EX_DEVICE_FAILURE);
        for (size_t i = 0; i < values.size(); ++i) {
            Write w{slave, addr + static_cast<int>(i), values[i]};
            regs->second[w.addr] = w.value;
            writes_.push_back(w);
            // The hook runs with mu_ held, so it must use setRegisterLocked rather than the
            // locking setters.
            if (hook_) hook_(*this, w);
        }
        // Both answers repeat the request's first six bytes.
        return reply(Bytes(f.begin(), f.begin() + 6));
    }
    case 0x70: {
        if (!isStatusSlave) return exception(slave, function, EX_ILLEGAL_FUNCTION);
        // Slave, 0x70, byte count 78 (2 times 39 words), 78 data bytes, then the 2-byte CRC: 83
        // bytes.
        Bytes out{slave, 0x70, static_cast<uint8_t>(2 * kStatusWords)};
        for (uint16_t w : statusWords_) putBe16(out, w);
        switch (statusMode_) {
        case StatusMode::Valid: return reply(out);
        // Cut to 40 bytes before reply appends a CRC over them, giving 42 bytes.
        case StatusMode::Short: out.resize(40); return reply(out);
        case StatusMode::BadCrc: {
            Bytes bad = withCrc(out);
            // Flipping bits of the CRC's high byte keeps the length at 83 but fails the check.
            bad.back() ^= 0x5A;
            return reply(bad, false);
        }
        case StatusMode::Exception: return exception(slave, function, EX_ILLEGAL_FUNCTION);
        case StatusMode::Silent: return;
        case StatusMode::Trailing: {
            // The stray words look like a mode of 0x1234 to a reader that
            // takes any 83 bytes it can find.
            Bytes more = withCrc(out);
            // 200 words add 400 bytes after the valid 83, all in one write.
            for (int i = 0; i < 200; ++i) putBe16(more, 0x1234);
            return reply(more, false);
        }
        }
        return;
    }
    default:
        return exception(slave, function, EX_ILLEGAL_FUNCTION);
    }
}

}  // namespace modbuspeer
