// The test packet forwarder against a scripted fake server: it must accept
// correct answers and flag every broken one, or the tests built on it prove
// nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "pktfwd_peer.h"

using namespace pktfwd;

namespace {

// Bound by FakeServer and given to the peer by opts(); only one server may hold it, so each case
// below ends its server before the next binds.
constexpr uint16_t kPort = 17017;

// Reads what the peer sends and lets the test decide the answer.
struct FakeServer {
    // Non-blocking, so serve() returns once the queue is empty.
    int fd;
    // Every datagram with its sender; source ports tell the peer's two sockets apart.
    std::vector<std::pair<Bytes, sockaddr_in>> got;
    // Optional reply hook; answering to from reaches whichever peer socket sent the datagram.
    std::function<void(const Bytes &, const sockaddr_in &)> answer;

    FakeServer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    ~FakeServer() { close(fd); }
    // Reads until recvfrom returns -1 (queue empty) or 0 (an empty datagram, not recorded). The
    // server has no thread of its own, so it only answers while the peer runs the idle hook given
    // with setIdle.
    void serve() {
        uint8_t buf[5000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
            Bytes b(buf, buf + n);
            got.emplace_back(b, from);
            if (answer) answer(b, from);
            // recvfrom overwrote len with the sender's address length; reset it for the next call.
            len = sizeof from;
        }
    }
    void to(const sockaddr_in &sa, const Bytes &b) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    }
    void to(const sockaddr_in &sa, const Bytes &hdr, const std::string &json) {
        Bytes b = hdr;
        b.insert(b.end(), json.begin(), json.end());
        to(sa, b);
    }
};

Options opts() {
    Options o;
    o.port = kPort;
    return o;
}

}  // namespace

TEST(PktfwdPeer, RequestsUseTwoSocketsAndTheProtocolLayout) {
    FakeServer srv;
    Peer peer(opts());
    peer.setIdle([&] { srv.serve(); });
    srv.answer = [&](const Bytes &b, const sockaddr_in &from) {
        // Version 2, the request's two token bytes, and PUSH_ACK for PUSH_DATA, PULL_ACK
        // otherwise.
        srv.to(from, {2, b[1], b[2], uint8_t(b[3] == PUSH_DATA ? PUSH_ACK : PULL_ACK)});
    };
    Rxpk p;
    p.phy = {0x40, 1, 2, 3, 4};
    // Above 2^31 - 1, so the JSON check below catches a timestamp written as a signed 32-bit
    // number.
    p.tmst = 3000000000u;
    EXPECT_TRUE(peer.waitPushAck(peer.pushRxpk({p})));
    EXPECT_TRUE(peer.pull());
    EXPECT_TRUE(peer.errors().empty()) << peer.errorText();

    ASSERT_EQ(srv.got.size(), 2u);
    const Bytes &push = srv.got[0].first, &pull = srv.got[1].first;
    EXPECT_EQ(push[0], 2);
    EXPECT_EQ(push[3], PUSH_DATA);
    // The 8 bytes after the 4-byte header, 1 to 8 with default Options; the JSON starts at byte
    // 12.
    EXPECT_EQ(Bytes(push.begin() + 4, push.begin() + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    std::string json(push.begin() + 12, push.end());
    EXPECT_NE(json.find("\"tmst\":3000000000"), std::string::npos) << json;
    // The Base64 of p.phy, {0x40, 1, 2, 3, 4}.
    EXPECT_NE(json.find("\"data\":\"QAECAwQ=\""), std::string::npos) << json;
    // A pull is the header plus the 8-byte field only, with no JSON.
    EXPECT_EQ(pull.size(), 12u);
    EXPECT_EQ(pull[3], PULL_DATA);
    EXPECT_NE(srv.got[0].second.sin_port, srv.got[1].second.sin_port);
}

TEST(PktfwdPeer, FlagsBrokenAcknowledgements) {
    // Each case spoils one part of an otherwise correct PUSH_ACK: a token bit, the version, an
    // extra byte, or the command.
    struct Case {
        const char *name;
        std::function<Bytes(const Bytes &)> ack;
    } cases[] = {
        {"wrong token", [](const Bytes &b) { return Bytes{2, uint8_t(b[1] ^ 1), b[2], PUSH_ACK}; }},
        {"wrong version", [](const Bytes &b) { return Bytes{1, b[1], b[2], PUSH_ACK}; }},
        {"too long", [](const Bytes &b) { return Bytes{2, b[1], b[2], PUSH_ACK, 0}; }},
        {"wrong command", [](const Bytes &b) { return Bytes{2, b[1], b[2], PULL_ACK}; }},
    };
    for (auto &c : cases) {
        // A fresh server and peer per case, so no case inherits another's errors.
        FakeServer srv;
        Peer peer(opts());
        peer.setIdle([&] { srv.serve(); });
        srv.answer = [&](const Bytes &b, const sockaddr_in &from) { srv.to(from, c.ack(b)); };
        // The wait's result is ignored; the case passes only if the peer recorded an error.
        peer.waitPushAck(peer.pushData("{}"), 200);
        EXPECT_FALSE(peer.errors().empty()) << c.name;
    }
}

TEST(PktfwdPeer, DecodesPullRespAndAnswersWithTxAck) {
    FakeServer srv;
    Options o = opts();
    // Comes back as the error field of the TX_ACK, checked below.
    o.txAckError = "TX_POWER";
    Peer peer(o);
    peer.setIdle([&] { srv.serve(); });
    srv.answer = [&](const Bytes &b, const sockaddr_in &from) {
        // Only PULL_DATA is answered: a PULL_ACK with its token, then a PULL_RESP with its own
        // token 0xab 0xcd, which the TX_ACK must repeat.
        if (b[3] == PULL_DATA) {
            srv.to(from, {2, b[1], b[2], PULL_ACK});
            srv.to(from, {2, 0xab, 0xcd, PULL_RESP},
                   R"({"txpk":{"imme":false,"tmst":4000000000,"freq":869.525000,"rfch":0,"powe":14,)"
                   R"("modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":3,"data":"AQID"}})");
        }
    };
    ASSERT_TRUE(peer.pull());
    auto t = peer.waitPullResp();
    ASSERT_TRUE(t);
    EXPECT_TRUE(peer.errors().empty()) << peer.errorText();
    // High byte first: 0xab, 0xcd gives 0xabcd.
    EXPECT_EQ(t->token(), 0xabcd);
    EXPECT_EQ(*t->tmst, 4000000000u);
    EXPECT_DOUBLE_EQ(t->freq, 869.525);
    EXPECT_EQ(t->datr, "SF9BW125");
    EXPECT_EQ(t->data, (Bytes{1, 2, 3}));
    // Field names in the order they appear in the text.
    EXPECT_EQ(t->keys, (std::vector<std::string>{"imme", "tmst", "freq", "rfch", "powe", "modu", "datr", "codr",
                                                  "ipol", "size", "data"}));
    peer.quiet(50);
    ASSERT_EQ(srv.got.size(), 2u);
    const Bytes &ack = srv.got[1].first;
    EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 4), (Bytes{2, 0xab, 0xcd, TX_ACK}));
    // The JSON follows the 4-byte header and the 8-byte field.
    EXPECT_EQ(std::string(ack.begin() + 12, ack.end()), R"({"txpk_ack":{"error":"TX_POWER"}})");
    EXPECT_EQ(srv.got[1].second.sin_port, srv.got[0].second.sin_port) << "TX_ACK leaves from the down socket";
}

TEST(PktfwdPeer, FlagsBrokenPullResp) {
    // Each must give an error: size 4 against three data bytes, SF13, tmst with tmms, imme false
    // with no time, no codr, a '!' in the data, an FSK packet, and cut-off JSON.
    const char *bad[] = {
        R"({"txpk":{"imme":true,"freq":869.5,"rfch":0,"modu":"LORA","datr":"SF9BW125","codr":"4/5","size":4,"data":"AQID"}})",
        R"({"txpk":{"imme":true,"freq":869.5,"rfch":0,"modu":"LORA","datr":"SF13BW125","codr":"4/5","size":3,"data":"AQID"}})",
        R"({"txpk":{"tmst":1,"tmms":2,"freq":869.5,"rfch":0,"modu":"LORA","datr":"SF9BW125","codr":"4/5","size":3,"data":"AQID"}})",
        R"({"txpk":{"imme":false,"freq":869.5,"rfch":0,"modu":"LORA","datr":"SF9BW125","codr":"4/5","size":3,"data":"AQID"}})",
        R"({"txpk":{"imme":true,"freq":869.5,"rfch":0,"modu":"LORA","datr":"SF9BW125","size":3,"data":"AQID"}})",
        R"({"txpk":{"imme":true,"freq":869.5,"rfch":0,"modu":"LORA","datr":"SF9BW125","codr":"4/5","size":3,"data":"AQ!D"}})",
        R"({"txpk":{"imme":true,"freq":869.5,"rfch":0,"modu":"FSK","datr":"50000","size":3,"data":"AQID"}})",
        R"({"txpk":{"imme":true,"freq":869.5)",
    };
    for (const char *json : bad) {
        std::vector<std::string> errs;
        Bytes b(json, json + strlen(json));
        // A PULL_RESP carries its JSON right after the 4-byte header.
        b.insert(b.begin(), {2, 1, 2, PULL_RESP});
        parsePullResp(b, errs);
        EXPECT_FALSE(errs.empty()) << json;
    }
}

TEST(PktfwdPeer, Base64IsStrict) {
    EXPECT_EQ(b64({1, 2, 3, 4}), "AQIDBA==");
    EXPECT_EQ(*unb64("AQIDBA=="), (Bytes{1, 2, 3, 4}));
    // Empty text is valid and gives no bytes rather than a failure.
    EXPECT_EQ(*unb64(""), Bytes{});
    // One character short of a full group.
    EXPECT_FALSE(unb64("AQIDBA="));
    // '=' before the end.
    EXPECT_FALSE(unb64("AQ=DBA=="));
    // A line break inside.
    EXPECT_FALSE(unb64("AQID\nBA="));
}
