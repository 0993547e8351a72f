// The device's side of KTRP for tests, written from the fragment layout:
//   0 flags (bit 0 LTYPE) | 1 MAGIC | 2 FCNT | 3 FSER | 4 FSIZE | data |
//   checksum (downlinks: 8-bit sum of every byte before it)
// fragment() builds uplink fragments; Reassembler takes downlink fragments,
// checks each and puts the message together.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktrptest {

using Bytes = std::vector<uint8_t>;

inline Bytes fragment(uint8_t ltype, uint8_t magic, uint8_t fcnt, uint8_t fser, const Bytes &data)
{
    Bytes b;
    b.reserve(5 + data.size());
    for (uint8_t x : {ltype, magic, fcnt, fser, uint8_t(data.size())}) b.push_back(x);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Uplink fragments of a whole message: LTYPE 0 counts the fragments in
// every FCNT, LTYPE 1 marks the last one with FCNT 0.
inline std::vector<Bytes> split(uint8_t ltype, uint8_t magic, const Bytes &msg, size_t size)
{
    std::vector<Bytes> out;
    size_t n = (msg.size() + size - 1) / size;
    for (size_t i = 0; i < n; i++) {
        Bytes part(msg.begin() + i * size, msg.begin() + std::min(msg.size(), (i + 1) * size));
        uint8_t fcnt = ltype == 0 ? uint8_t(n) : uint8_t(i + 1 == n ? 0 : 1);
        out.push_back(fragment(ltype, magic, fcnt, uint8_t(i + 1), part));
    }
    return out;
}

struct DownFragment {
    uint8_t flags = 0, magic = 0, fcnt = 0, fser = 0, fsize = 0;
    Bytes data;
};

// A downlink fragment, or why it is not one.
inline std::optional<DownFragment> parseDown(const Bytes &p, std::string *why = nullptr)
{
    auto fail = [&](const char *w) -> std::optional<DownFragment> {
        if (why)
            *why = w;
        return std::nullopt;
    };
    if (p.size() < 6)
        return fail("shorter than header and checksum");
    DownFragment f{p[0], p[1], p[2], p[3], p[4], {}};
    if (p.size() != size_t(6 + f.fsize))
        return fail("length is not FSIZE + 6");
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < p.size(); i++)
        sum = uint8_t(sum + p[i]);
    if (sum != p.back())
        return fail("bad checksum");
    f.data.assign(p.begin() + 5, p.end() - 1);
    return f;
}

// Collects one downlink message; take() returns false with a reason for a
// fragment that does not continue it.
class Reassembler {
public:
    bool take(const DownFragment &f, std::string *why = nullptr)
    {
        auto fail = [&](const char *w) {
            if (why)
                *why = w;
            return false;
        };
        if (f.flags != 0)
            return fail("flags");
        if (f.fser == 1) {
            magic_ = f.magic;
            fcnt_ = f.fcnt;
            next_ = 1;
            msg_.clear();
        } else if (f.magic != magic_ || f.fcnt != fcnt_) {
            return fail("MAGIC or FCNT changed within the message");
        }
        if (f.fser != next_)
            return fail("FSER out of order");
        msg_.insert(msg_.end(), f.data.begin(), f.data.end());
        next_++;
        return true;
    }
    bool complete() const { return next_ > 1 && next_ - 1 == fcnt_; }
    const Bytes &message() const { return msg_; }
    uint8_t magic() const { return magic_; }

private:
    uint8_t magic_ = 0, fcnt_ = 0, next_ = 1;
    Bytes msg_;
};

}  // namespace ktrptest
