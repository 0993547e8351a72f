/*
 * Implements a test forwarder for the UDP packet-forwarder protocol, along with base64, hex and
 * `PULL_RESP` decoding helpers. A `Peer` owns two connected non-blocking UDP sockets. Each request
 * takes a 16-bit token from a small generator, records it in `push_` or `pull_`, and sends a
 * 12-byte header (version 2, token, command, EUI) followed by any JSON. `waitUntil` drives all
 * receiving: it checks a predicate, sends keep-alive `PULL_DATA`, runs the idle hook and calls
 * `pump`, which hands each datagram to `onUp` or `onDown`. Those handlers match acknowledgements
 * against the pending lists or queue decoded `PULL_RESP`s in `resp_`, and every protocol problem
 * goes to `errors_`.
 */
#include "pktfwd_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace pktfwd {

namespace {

// Monotonic milliseconds, so deadlines and keep-alive intervals are not disturbed by wall-clock
// changes; also part of the token seed.
long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Deleter that drops the json-c reference, so a `JsonPtr` frees its object on every return path.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Formats one double with a printf format; for example `fmt("%.6f", 868.1)` gives `"868.100000"`.
// Output longer than 63 characters is truncated.
std::string fmt(const char *f, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Produces a JSON string literal with quotes and escapes; `NOSLASHESCAPE` keeps `"4/5"` from
// becoming `"4\/5"`.
std::string quote(const std::string &s) {
    JsonPtr o(json_object_new_string(s.c_str()));
    return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

}  // namespace

std::string b64(const Bytes &b) {
    // Four characters per three bytes rounded up, plus one for the NUL that `EVP_EncodeBlock`
    // writes; the resize drops it. Example: 5 bytes gives room for 9, and 8 are returned.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b.data(), int(b.size()));
    out.resize(size_t(n));
    return out;
}

// Strict: padded, standard alphabet, nothing else.
std::optional<Bytes> unb64(const std::string &s) {
    // `'='` is accepted only in the last two positions, and any alphabet character after a `'='`
    // fails the pad check. So `"QQ=="` passes, while `"QQ=Q"` and `"Q=Q="` are rejected.
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=' && i + 2 >= s.size()) {
            pad++;
            continue;
        }
        if (!alpha || pad) return std::nullopt;
    }
    Bytes out(s.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(s.data()), int(s.size()));
    if (n < 0) return std::nullopt;
    // `EVP_DecodeBlock` counts padding as zero bytes, three per quartet, so the pad count is
    // removed: `"QQ=="` decodes to 3 and keeps 1.
    out.resize(size_t(n) - pad);
    return out;
}

// Lowercase, high nibble first, two digits per byte.
std::string hex(const Bytes &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::optional<Bytes> unhex(const std::string &s) {
    if (s.size() % 2) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        // The `isxdigit` checks come first because `"%2x"` alone would also accept a sign or
        // leading whitespace.
        if (!isxdigit(static_cast<unsigned char>(s[i])) || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            sscanf(s.c_str() + i, "%2x", &v) != 1)
            return std::nullopt;
        out.push_back(uint8_t(v));
    }
    return out;
}

std::string Rxpk::toJson() const {
    // Optional members appear only when set. Every member ends in a comma and `"data"` closes the
    // object, so the field order is fixed.
    std::string j = "{";
    if (!time.empty()) j += "\"time\":" + quote(time) + ",";
    if (tmms) j += "\"tmms\":" + std::to_string(*tmms) + ",";
    j += "\"tmst\":" + std::to_string(tmst) + ",";
    if (ftime) j += "\"ftime\":" + std::to_string(*ftime) + ",";
    j += "\"chan\":" + std::to_string(chan) + ",\"rfch\":" + std::to_string(rfch) + ",";
    j += "\"freq\":" + fmt("%.6f", freq) + ",\"stat\":" + std::to_string(stat) + ",";
    j += "\"modu\":" + quote(modu) + ",";
    // An all-digit rate (FSK) is written as a bare JSON number, for example `50000`; anything
    // else, including an empty string, is quoted.
    bool digits = !datr.empty() && datr.find_first_not_of("0123456789") == std::string::npos;
    j += "\"datr\":" + (digits ? datr : quote(datr)) + ",";
    if (!codr.empty()) j += "\"codr\":" + quote(codr) + ",";
    j += "\"rssi\":" + fmt("%.0f", rssi) + ",";
    if (modu == "LORA") j += "\"lsnr\":" + fmt("%.1f", lsnr) + ",";
    // An explicit `size` can contradict the payload, and `omitSize` drops the key, so tests can
    // send inconsistent packets.
    if (!omitSize) j += "\"size\":" + std::to_string(size ? *size : long(phy.size())) + ",";
    // `rawData` is still quoted but is not checked as base64.
    j += "\"data\":" + quote(rawData ? *rawData : b64(phy)) + "}";
    return j;
}

std::string Stat::toJson() const {
    // `"time"` is always present and first; the `lon` member is written under the key `"long"`.
    std::string j = "{\"time\":" + quote(time);
    if (lati) j += ",\"lati\":" + fmt("%.5f", *lati);
    if (lon) j += ",\"long\":" + fmt("%.5f", *lon);
    if (alti) j += ",\"alti\":" + std::to_string(*alti);
    j += ",\"rxnb\":" + std::to_string(rxnb) + ",\"rxok\":" + std::to_string(rxok) + ",\"rxfw\":" +
         std::to_string(rxfw) + ",\"ackr\":" + fmt("%.1f", ackr) + ",\"dwnb\":" + std::to_string(dwnb) +
         ",\"txnb\":" + std::to_string(txnb);
    if (gps) j += ",\"gps\":" + std::to_string(*gps);
    if (utc) j += ",\"utc\":" + std::to_string(*utc);
    return j + "}";
}

Bytes Peer::header(Cmd cmd, uint8_t tok1, uint8_t tok2, bool withEui, uint64_t eui) {
    // The plain header is 4 bytes. With the EUI it grows to 12, most significant byte first, so
    // the default EUI goes out as 01 02 … 08.
    Bytes b = {2, tok1, tok2, cmd};
    if (withEui)
        for (int i = 7; i >= 0; i--) b.push_back(uint8_t(eui >> (8 * i)));
    return b;
}

// The pid is mixed in so that peers started in the same millisecond in different processes draw
// different token sequences.
Peer::Peer(const Options &opt) : opt_(opt), rng_(uint32_t(nowMs()) ^ uint32_t(getpid()) << 16) {
    up_ = openSocket();
    down_ = openSocket();
}

Peer::~Peer() {
    if (up_ >= 0) close(up_);
    if (down_ >= 0) close(down_);
}

int Peer::openSocket() {
    // Non-blocking so that `pump` can drain a socket until `recv` fails; `connect` also gives each
    // socket its own ephemeral local port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("pktfwd peer: socket: ") + strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opt_.port);
    if (inet_pton(AF_INET, opt_.host.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("pktfwd peer: bad server address " + opt_.host);
    // Connected, so only the server's datagrams reach us (like the real one).
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        throw std::runtime_error(std::string("pktfwd peer: connect: ") + strerror(errno));
    return fd;
}

static uint16_t localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Reads the local port the kernel picked at `connect`.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

uint16_t Peer::upPort() const { return localPort(up_); }
uint16_t Peer::downPort() const { return localPort(down_); }

void Peer::rebindDown() {
    // The new socket is opened before the old one is closed, so if `openSocket` throws, `down_`
    // still holds the working socket.
    int fd = openSocket();
    close(down_);
    down_ = fd;
}

uint16_t Peer::newToken() {
    // A 32-bit linear congruential step that wraps modulo 2^32; the high half is returned because
    // the low bits of such generators cycle quickly.
    rng_ = rng_ * 1103515245u + 12345u;
    return uint16_t(rng_ >> 16);
}

void Peer::sendTo(int fd, const Bytes &b) {
    // On a connected UDP socket an earlier ICMP port-unreachable can be reported by a later
    // `send`; a server that is not listening yet is not treated as a failure.
    if (send(fd, b.data(), b.size(), 0) < 0 && errno != ECONNREFUSED)
        fail(std::string("send: ") + strerror(errno));
}

void Peer::sendUp(const Bytes &b) { sendTo(up_, b); }
void Peer::sendDown(const Bytes &b) { sendTo(down_, b); }

// Long runs (benchmarks) would otherwise make every acknowledgement a
// longer search: old answered requests are forgotten, then the oldest.
void Peer::remember(std::vector<Pending> &list, uint16_t token) {
    constexpr size_t kKeep = 4096;
    // Acknowledged entries are dropped first. If the list is still full (all 4096 unanswered), the
    // oldest 1024 go next, leaving 3072 before the new entry.
    if (list.size() >= kKeep) std::erase_if(list, [](const Pending &p) { return p.acked; });
    if (list.size() >= kKeep) list.erase(list.begin(), list.begin() + kKeep / 4);
    list.push_back({token, false, 0});
}

uint16_t Peer::pushData(const std::string &json) {
    uint16_t tok = newToken();
    // The token is split high byte first; `takeAck` rebuilds it in the same order.
    Bytes b = header(PUSH_DATA, uint8_t(tok >> 8), uint8_t(tok), true, opt_.eui);
    b.insert(b.end(), json.begin(), json.end());
    remember(push_, tok);
    sendUp(b);
    return tok;
}

uint16_t Peer::pushRxpk(const std::vector<Rxpk> &pkts) {
    std::string j = "{\"rxpk\":[";
    // Elements are comma-joined; an empty vector yields `{"rxpk":[]}`.
    for (size_t i = 0; i < pkts.size(); i++) j.append(i ? "," : "").append(pkts[i].toJson());
    return pushData(j + "]}");
}

uint16_t Peer::pushStat(const Stat &st) { return pushData("{\"stat\":" + st.toJson() + "}"); }

uint16_t Peer::pullData() {
    uint16_t tok = newToken();
    remember(pull_, tok);
    // Timing every `PULL_DATA`, manual or automatic, makes the keep-alive interval count from the
    // latest one.
    lastPullMs_ = nowMs();
    sendDown(header(PULL_DATA, uint8_t(tok >> 8), uint8_t(tok), true, opt_.eui));
    return tok;
}

void Peer::txAck(uint8_t tok1, uint8_t tok2, const std::optional<std::string> &error) {
    Bytes b = header(TX_ACK, tok1, tok2, true, opt_.eui);
    // `nullopt` or an empty text both send the bare 12-byte `TX_ACK`; whether to answer at all is
    // decided in `onDown`.
    if (error && !error->empty()) {
        std::string j = "{\"txpk_ack\":{\"error\":" + quote(*error) + "}}";
        b.insert(b.end(), j.begin(), j.end());
    }
    sendDown(b);
}

// An acknowledgement is exactly {2, token, token, command} and answers a
// request that is still waiting.
int Peer::acks(uint16_t token) const {
    // Sums over both lists and over every entry with that token, since a token value can recur;
    // `count` only grows in `takeAck`.
    int n = 0;
    for (auto *list : {&push_, &pull_})
        for (auto &p : *list)
            if (p.token == token) n += p.count;
    return n;
}

void Peer::takeAck(const Bytes &b, std::vector<Pending> &list, const char *name) {
    // Errors are recorded without returning; callers ensure at least 4 bytes, so reading the token
    // bytes stays in range.
    if (b.size() != 4) fail(std::string(name) + " of " + std::to_string(b.size()) + " bytes, want 4");
    if (b[0] != 2) fail(std::string(name) + " with version " + std::to_string(b[0]));
    uint16_t tok = uint16_t(b[1] << 8 | b[2]);
    for (auto &p : list)
        if (p.token == tok && (!p.acked || opt_.repeatedAcks)) {
            p.acked = true;
            p.count++;
            return;
        }
    fail(std::string(name) + " with token " + std::to_string(tok) + " that no request is waiting for");
}

void Peer::onUp(const Bytes &b) {
    if (b.size() < 4) {
        fail("up socket: datagram of " + std::to_string(b.size()) + " bytes");
        return;
    }
    if (b[3] != PUSH_ACK) {
        fail("up socket: command " + std::to_string(b[3]) + " where only PUSH_ACK belongs");
        return;
    }
    takeAck(b, push_, "PUSH_ACK");
}

void Peer::onDown(const Bytes &b) {
    if (b.size() < 4) {
        fail("down socket: datagram of " + std::to_string(b.size()) + " bytes");
        return;
    }
    if (b[3] == PULL_ACK) {
        takeAck(b, pull_, "PULL_ACK");
        return;
    }
    if (b[3] == PULL_RESP) {
        // Problems go straight into `errors_`. `nullopt` means the datagram was unusable;
        // otherwise the `Txpk` is queued even when faults were recorded.
        auto t = parsePullResp(b, errors_);
        if (!t) return;
        // The `TX_ACK` goes out at once, before the packet is queued; a `nullopt` setting sends
        // none.
        if (opt_.txAckError) txAck(t->tok1, t->tok2, opt_.txAckError);
        resp_.push_back(std::move(*t));
        return;
    }
    fail("down socket: unexpected command " + std::to_string(b[3]));
}

void Peer::pump(int sliceMs) {
    pollfd pf[2] = {{up_, POLLIN, 0}, {down_, POLLIN, 0}};
    // One `poll` waits up to the slice for either socket; then each readable-or-not socket is
    // drained until `recv` fails, normally with `EAGAIN`.
    if (poll(pf, 2, sliceMs) <= 0) return;
    for (int i = 0; i < 2; i++) {
        for (;;) {
            // 65536 bytes holds any UDP datagram.
            uint8_t buf[65536];
            ssize_t n = recv(pf[i].fd, buf, sizeof buf, 0);
            if (n < 0) {
                // An ICMP port-unreachable surfaces here; the server may not be up yet.
                if (errno == ECONNREFUSED) continue;
                break;
            }
            // Every datagram counts, malformed ones included; `quiet` depends on this.
            received_++;
            Bytes b(buf, buf + n);
            if (pf[i].fd == up_)
                onUp(b);
            else
                onDown(b);
        }
    }
}

bool Peer::waitUntil(const std::function<bool()> &done, int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    // With an in-process server, a few turns even when the clock runs out
    // (a loaded machine) so that "nothing came" really means it.
    for (int turns = 0;; turns++) {
        if (done()) return true;
        long long now = nowMs();
        // Without an idle hook the wait ends at the deadline. With one, it ends only once the
        // deadline has passed and `turns` has reached 4, so at least five checks of `done` happen,
        // the late ones polling with zero timeout.
        if (now >= deadline && (!idle_ || turns >= 4)) return false;
        // Clamping keeps the slice from going negative, since a negative `poll` timeout would
        // block indefinitely.
        if (now > deadline) now = deadline;
        if (opt_.keepaliveMs > 0 && now - lastPullMs_ >= opt_.keepaliveMs) pullData();
        if (idle_) idle_();
        int slice = int(deadline - now);
        // Capping slices at 5 ms lets the in-process server run often; a 5000 ms wait takes about
        // 1000 turns.
        if (idle_ && slice > 5) slice = 5;
        pump(slice);
    }
}

bool Peer::waitAck(const std::vector<Pending> &list, uint16_t token, int timeoutMs) {
    // True once any entry with that token has been acknowledged at least once.
    auto acked = [&] {
        for (auto &p : list)
            if (p.token == token && p.acked) return true;
        return false;
    };
    return waitUntil(acked, timeoutMs);
}

bool Peer::waitPushAck(uint16_t token, int timeoutMs) { return waitAck(push_, token, timeoutMs); }
bool Peer::waitPullAck(uint16_t token, int timeoutMs) { return waitAck(pull_, token, timeoutMs); }

std::optional<Txpk> Peer::waitPullResp(int timeoutMs) {
    // First in, first out: the oldest queued response is returned and removed.
    if (!waitUntil([&] { return !resp_.empty(); }, timeoutMs)) return std::nullopt;
    Txpk t = std::move(resp_.front());
    resp_.erase(resp_.begin());
    return t;
}

std::vector<Txpk> Peer::collectPullResp(int periodMs) {
    // The predicate is never true, so the full period always elapses; responses queued before the
    // call are returned too.
    waitUntil([] { return false; }, periodMs);
    std::vector<Txpk> out;
    out.swap(resp_);
    return out;
}

bool Peer::quiet(int periodMs) {
    long before = received_;
    // Waits the whole period and compares the datagram counter, so even malformed replies make the
    // period not quiet.
    waitUntil([] { return false; }, periodMs);
    return received_ == before;
}

std::string Peer::errorText() const {
    std::string s;
    // One newline-terminated line per error; empty when there are none.
    for (auto &e : errors_) s += e + "\n";
    return s;
}

namespace {

// Both helpers accept `nullptr`, so a missing member simply fails the type test.
bool isInt(json_object *o) { return o && json_object_is_type(o, json_type_int); }
bool isNum(json_object *o) { return o && (json_object_is_type(o, json_type_int) || json_object_is_type(o, json_type_double)); }

}  // namespace

std::optional<Txpk> parsePullResp(const Bytes &b, std::vector<std::string> &errs) {
    auto bad = [&](const std::string &m) { errs.push_back("PULL_RESP: " + m); };
    // At least one JSON byte is required after the 4-byte header.
    if (b.size() < 5 || b[3] != PULL_RESP) {
        bad("not a PULL_RESP");
        return std::nullopt;
    }
    if (b[0] != 2) bad("version " + std::to_string(b[0]));
    Txpk t;
    t.tok1 = b[1];
    t.tok2 = b[2];
    t.json.assign(b.begin() + 4, b.end());
    if (t.json.find('\0') != std::string::npos) bad("NUL byte inside the JSON text");
    json_tokener *tk = json_tokener_new();
    JsonPtr doc(json_tokener_parse_ex(tk, t.json.c_str(), int(t.json.size())));
    // Requiring the parse to end at the text's length rejects trailing bytes, such as
    // `{"txpk":{}}x`.
    bool complete = json_tokener_get_error(tk) == json_tokener_success &&
                    json_tokener_get_parse_end(tk) == t.json.size();
    json_tokener_free(tk);
    if (!doc || !complete) {
        bad("JSON does not parse: " + t.json);
        return std::nullopt;
    }
    json_object *txpk = nullptr;
    if (!json_object_object_get_ex(doc.get(), "txpk", &txpk) || !json_object_is_type(txpk, json_type_object)) {
        bad("no \"txpk\" object");
        return std::nullopt;
    }
    if (json_object_object_length(doc.get()) != 1) bad("members beside \"txpk\"");
    json_object_object_foreach(txpk, key, val) {
        (void)val;
        // Member names are kept in json-c's iteration order, letting tests check key order.
        t.keys.emplace_back(key);
    }
    auto get = [&](const char *k) {
        json_object *o = nullptr;
        json_object_object_get_ex(txpk, k, &o);
        return o;
    };
    if (json_object *o = get("imme")) {
        if (!json_object_is_type(o, json_type_boolean)) bad("\"imme\" not a boolean");
        t.imme = json_object_get_boolean(o);
    }
    if (json_object *o = get("tmst")) {
        int64_t v = json_object_get_int64(o);
        // A value outside 0…4294967295 or a non-integer is reported, but `tmst` is still set,
        // truncated to 32 bits.
        if (!isInt(o) || v < 0 || v > 0xffffffffLL) bad("\"tmst\" not a u32");
        t.tmst = uint32_t(v);
    }
    if (json_object *o = get("tmms")) {
        if (!isInt(o)) bad("\"tmms\" not an integer");
        t.tmms = json_object_get_uint64(o);
    }
    // "imme" overrides the timestamps; otherwise exactly one of them.
    int timings = int(t.tmst.has_value()) + int(t.tmms.has_value());
    // With `imme` true, any number of timestamps is accepted.
    if (!t.imme && timings != 1) bad("needs imme:true or exactly one of tmst, tmms");
    if (json_object *o = get("freq"); isNum(o))
        t.freq = json_object_get_double(o);
    else
        bad("\"freq\" missing or not a number");
    if (json_object *o = get("rfch"); isInt(o))
        t.rfch = json_object_get_int(o);
    else
        bad("\"rfch\" missing or not an integer");
    if (json_object *o = get("powe")) {
        if (!isInt(o)) bad("\"powe\" not an integer");
        t.powe = json_object_get_int(o);
    }
    json_object *modu = get("modu");
    t.modu = modu ? json_object_get_string(modu) : "";
    json_object *datr = get("datr");
    if (t.modu == "LORA") {
        int sf = 0, bw = 0;
        char tail;
        // The trailing `%c` makes the count 3 when characters follow the bandwidth, so only exact
        // forms pass: `"SF7BW125"` gives 2, `"SF7BW125x"` gives 3 and `"SF7"` gives 1.
        if (!datr || !json_object_is_type(datr, json_type_string) ||
            sscanf(json_object_get_string(datr), "SF%dBW%d%c", &sf, &bw, &tail) != 2 || sf < 7 || sf > 12 ||
            (bw != 125 && bw != 250 && bw != 500))
            bad("LoRa \"datr\" missing or malformed");
        if (datr) t.datr = json_object_get_string(datr);
        json_object *codr = get("codr");
        t.codr = codr ? json_object_get_string(codr) : "";
        if (t.codr != "4/5" && t.codr != "4/6" && t.codr != "4/7" && t.codr != "4/8")
            bad("LoRa \"codr\" missing or malformed");
    } else if (t.modu == "FSK") {
        if (!isInt(datr)) bad("FSK \"datr\" missing or not an integer");
        // The FSK rate is stored as decimal text, matching how `Rxpk` holds it.
        if (datr) t.datr = std::to_string(json_object_get_int64(datr));
        json_object *fdev = get("fdev");
        if (!isInt(fdev)) bad("FSK \"fdev\" missing or not an integer");
        if (fdev) t.fdev = json_object_get_int(fdev);
    } else {
        bad("\"modu\" neither LORA nor FSK");
    }
    if (json_object *o = get("ipol")) {
        if (!json_object_is_type(o, json_type_boolean)) bad("\"ipol\" not a boolean");
        t.ipol = json_object_get_boolean(o);
    }
    json_object *size = get("size");
    if (isInt(size))
        t.size = long(json_object_get_int64(size));
    else
        bad("\"size\" missing or not an integer");
    json_object *data = get("data");
    std::optional<Bytes> dec;
    if (data && json_object_is_type(data, json_type_string)) dec = unb64(json_object_get_string(data));
    if (!dec)
        bad("\"data\" missing or not base64");
    else
        t.data = *dec;
    // For example, `"size":12` with `"QQ=="` reports 12 against the 1 byte held.
    if (dec && long(dec->size()) != t.size) bad("\"size\" " + std::to_string(t.size) + " but data holds " + std::to_string(dec->size()));
    // Checked on whatever was decoded; an oversized payload is still returned.
    if (t.data.size() > 256) bad("payload over 256 bytes");
    return t;
}

}  // namespace pktfwd
