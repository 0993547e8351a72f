// A packet forwarder for tests, speaking the UDP packet-forwarder protocol
// (version 2) toward a network server:
//   - PUSH_DATA (stat, rxpk) on the "up" socket, checked PUSH_ACK back;
//   - PULL_DATA keep-alives on the "down" socket, checked PULL_ACK back;
//   - PULL_RESP received on the "down" socket, decoded and answered with a
//     TX_ACK whose error text is configurable.
// Every datagram from the server is checked strictly; anything that breaks
// the protocol is recorded in errors() rather than thrown, so a test can
// assert on it at the end.
//
// The peer is single-threaded. When the server runs in the same thread, give
// the peer an idle hook that advances the server; the peer then polls its
// sockets in short slices and calls the hook between them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pktfwd {

using Bytes = std::vector<uint8_t>;

enum Cmd : uint8_t {
    PUSH_DATA = 0, PUSH_ACK = 1, PULL_DATA = 2, PULL_RESP = 3, PULL_ACK = 4, TX_ACK = 5,
};

// One received packet as the concentrator reports it ("rxpk" element).
struct Rxpk {
    Bytes phy;                       // PHYPayload, sent base64 in "data"
    uint32_t tmst = 0;
    double freq = 868.1;             // MHz
    std::string datr = "SF7BW125";   // LoRa text; for FSK the bit rate in digits
    std::string codr = "4/5";        // omitted when empty (FSK)
    std::string modu = "LORA";
    int stat = 1;
    int chan = 0;
    int rfch = 0;
    double rssi = -42.0;
    double lsnr = 9.5;
    std::string time;                // omitted when empty
    std::optional<uint64_t> tmms;
    std::optional<uint32_t> ftime;
    std::optional<long> size;        // default: phy.size()
    bool omitSize = false;
    std::optional<std::string> rawData;  // replaces the base64 of phy verbatim

    std::string toJson() const;
};

// Gateway status ("stat" object). Members left unset are omitted.
struct Stat {
    std::string time = "2026-01-01 00:00:00 GMT";
    std::optional<double> lati, lon;
    std::optional<int> alti;
    uint32_t rxnb = 0, rxok = 0, rxfw = 0, dwnb = 0, txnb = 0;
    double ackr = 100.0;
    std::optional<uint32_t> gps, utc;  // time reference of some forwarders

    std::string toJson() const;
};

// A decoded PULL_RESP.
struct Txpk {
    uint8_t tok1 = 0, tok2 = 0;          // header bytes 1 and 2
    uint16_t token() const { return uint16_t(tok1 << 8 | tok2); }
    std::string json;                    // the JSON text as received
    std::vector<std::string> keys;       // member names of "txpk", in order
    bool imme = false;
    std::optional<uint32_t> tmst;
    std::optional<uint64_t> tmms;
    double freq = 0;
    int rfch = -1;
    int powe = -1000;
    std::string modu;
    std::string datr;                    // LoRa text, or FSK bit rate in digits
    std::string codr;
    std::optional<int> fdev;
    bool ipol = false;
    long size = -1;
    Bytes data;
};

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 1700;
    uint64_t eui = 0x0102030405060708ull;   // most significant byte first on the wire
    // TX_ACK answer to each PULL_RESP: nullopt sends none; "" sends a bare
    // 12-byte TX_ACK; any other text is sent as {"txpk_ack":{"error":TEXT}}.
    std::optional<std::string> txAckError = std::string("NONE");
    int keepaliveMs = 0;                    // 0: no automatic PULL_DATA
    // A multiplexer answers once per upstream: repeated acknowledgements of
    // one request are then counted (acks()) instead of reported as errors.
    bool repeatedAcks = false;
};

class Peer {
public:
    explicit Peer(const Options &opt = Options());
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Advances whoever answers us (e.g. an in-process event loop).
    void setIdle(std::function<void()> idle) { idle_ = std::move(idle); }
    void setTxAckError(std::optional<std::string> err) { opt_.txAckError = std::move(err); }
    uint64_t eui() const { return opt_.eui; }
    uint16_t upPort() const;
    uint16_t downPort() const;

    // Requests. Each returns the token it used.
    uint16_t pushData(const std::string &json);
    uint16_t pushRxpk(const std::vector<Rxpk> &pkts);
    uint16_t pushStat(const Stat &st);
    uint16_t pullData();
    void txAck(uint8_t tok1, uint8_t tok2, const std::optional<std::string> &error);

    // Wait for the acknowledgement of an earlier request (one of the last
    // few thousand); false on timeout.
    bool waitPushAck(uint16_t token, int timeoutMs = 5000);
    bool waitPullAck(uint16_t token, int timeoutMs = 5000);
    // Convenience: request and wait.
    bool push(const std::string &json, int timeoutMs = 5000) { return waitPushAck(pushData(json), timeoutMs); }
    bool pull(int timeoutMs = 5000) { return waitPullAck(pullData(), timeoutMs); }
    // Acknowledgements received so far for the request with that token.
    int acks(uint16_t token) const;

    // Next PULL_RESP (answered with a TX_ACK as configured); nullopt on timeout.
    std::optional<Txpk> waitPullResp(int timeoutMs = 5000);
    // Collects PULL_RESPs for the whole period.
    std::vector<Txpk> collectPullResp(int periodMs);

    // Moves the down socket to a new local port (as after a forwarder restart).
    void rebindDown();

    // Raw datagrams, for malformed-input tests.
    void sendUp(const Bytes &b);
    void sendDown(const Bytes &b);
    // True when nothing at all arrived on either socket during the period.
    bool quiet(int periodMs);

    const std::vector<std::string> &errors() const { return errors_; }
    std::string errorText() const;
    // Datagrams received from the server so far.
    long received() const { return received_; }

    static Bytes header(Cmd cmd, uint8_t tok1, uint8_t tok2, bool withEui, uint64_t eui);

private:
    struct Pending { uint16_t token; bool acked; int count; };
    void sendTo(int fd, const Bytes &b);
    int openSocket();
    void pump(int sliceMs);               // read everything that is there
    void takeAck(const Bytes &b, std::vector<Pending> &list, const char *name);
    static void remember(std::vector<Pending> &list, uint16_t token);
    void onUp(const Bytes &b);
    void onDown(const Bytes &b);
    void fail(std::string msg) { errors_.push_back(std::move(msg)); }
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    bool waitAck(const std::vector<Pending> &list, uint16_t token, int timeoutMs);
    uint16_t newToken();

    Options opt_;
    int up_ = -1, down_ = -1;
    std::function<void()> idle_;
    std::vector<Pending> push_, pull_;
    std::vector<Txpk> resp_;
    std::vector<std::string> errors_;
    long received_ = 0;
    long long lastPullMs_ = 0;
    uint32_t rng_;
};

// Decodes and checks a PULL_RESP datagram; problems are appended to errs.
std::optional<Txpk> parsePullResp(const Bytes &dgram, std::vector<std::string> &errs);
std::string b64(const Bytes &b);
std::optional<Bytes> unb64(const std::string &s);
std::string hex(const Bytes &b);
std::optional<Bytes> unhex(const std::string &s);

}  // namespace pktfwd
