// The control server's limits, run on the event loop of the test with small
// read buffers (16 bytes at first, 64 at most, 96 for all connections), a
// 2 s request deadline, a 1 s idle limit and two connections at most.
#include "evloop.h"
#include "srvctrl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int connectPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(srvCtrlDefaults.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs the loop, reading the client, until the server closes it or the time
// is up. The bytes received; `closed` tells whether the end was a clean close.
std::string serve(int fd, bool &closed, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    std::string got;
    closed = false;
    // A tick that re-arms itself keeps each pass of the loop short.
    evloopTimeout tick;
    evloopTimeoutInit(&tick, "test tick", [](void *t) {
        evloopTimeoutRegister(static_cast<evloopTimeout *>(t), 0, 10000);
    }, &tick);
    evloopTimeoutRegister(&tick, 0, 10000);
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        evloopOnce();
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, size_t(n));
        } else if (n == 0) {
            closed = true;
            break;
        } else if (errno != EAGAIN) {
            break;
        }
    }
    evloopTimeoutCancel(&tick);
    return got;
}

class SrvCtrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        evloopInit();
        srvCtrlSettings s = srvCtrlDefaults;
        s.readBuffer = 64;
        s.firstBuffer = 16;
        s.heldBound = 96;
        s.requestSec = 2;
        s.idleSec = 1;
        s.maxClients = 2;
        ASSERT_EQ(srvCtrlStart(&s), 0);
    }
    void TearDown() override { srvCtrlDeinit(); }
};

TEST_F(SrvCtrl, ConnectionWithoutProgressClosesWithoutAnswer)
{
    int fd = connectPort();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "{\"id\":", 6), 6);
    auto start = Clock::now();
    bool closed;
    EXPECT_EQ(serve(fd, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(srvCtrlClientCount(), 0);
    close(fd);
}

TEST_F(SrvCtrl, RequestFillingTheBufferIsAnsweredAndDrainedUntilItsEnd)
{
    int fd = connectPort();
    std::string big(200, 'x');
    ASSERT_EQ(write(fd, big.data(), big.size()), ssize_t(big.size()));
    bool closed;
    // Answered at once, but the connection stays open until the end of input.
    EXPECT_EQ(serve(fd, closed, std::chrono::milliseconds(300)),
              R"({"status":201,"message":"General operation failure : request too large"})");
    EXPECT_FALSE(closed);
    ASSERT_EQ(write(fd, big.data(), big.size()), ssize_t(big.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(serve(fd, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(srvCtrlClientCount(), 0);
    close(fd);

    // 63 bytes still fit with their terminator.
    fd = connectPort();
    std::string fits = R"({"id":"NoSuchId"})";
    fits.resize(63, ' ');
    ASSERT_EQ(write(fd, fits.data(), fits.size()), 63);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(serve(fd, closed), R"({"status":201,"message":"General operation failure"})");
    EXPECT_TRUE(closed);
    close(fd);
}

TEST_F(SrvCtrl, ANewConnectionTakesTheSlotOfTheOldestUnfinishedOne)
{
    bool closed;
    // a and b never finish; c takes a's slot, d takes b's.
    int a = connectPort(), b = connectPort();
    serve(a, closed, std::chrono::milliseconds(100));
    int c = connectPort();
    EXPECT_EQ(serve(a, closed, std::chrono::milliseconds(300)), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(srvCtrlClientCount(), 2);
    int d = connectPort();
    ASSERT_EQ(write(d, "{\"id\":\"NoSuchId\"}", 17), 17);
    shutdown(d, SHUT_WR);
    EXPECT_EQ(serve(d, closed), R"({"status":201,"message":"General operation failure"})");
    EXPECT_TRUE(closed);
    EXPECT_EQ(serve(b, closed, std::chrono::milliseconds(100)), "");
    EXPECT_TRUE(closed) << "b was the oldest unfinished one";
    EXPECT_EQ(srvCtrlClientCount(), 1);

    // A request without an id: closed without an answer.
    int e = connectPort();
    ASSERT_EQ(write(e, "{\"token\":1}", 11), 11);
    shutdown(e, SHUT_WR);
    EXPECT_EQ(serve(e, closed), "");
    EXPECT_TRUE(closed);
    for (int fd : {a, b, c, d, e})
        close(fd);
}

TEST_F(SrvCtrl, ARequestTricklingPastItsDeadlineIsClosedWithoutAnswer)
{
    int fd = connectPort();
    auto start = Clock::now();
    bool closed = false;
    std::string got;
    // A byte every 300 ms keeps the idle limit away; the deadline is not.
    for (int i = 0; i < 20 && !closed; i++) {
        if (send(fd, " ", 1, MSG_NOSIGNAL) != 1)
            break;
        got += serve(fd, closed, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closed);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_EQ(srvCtrlClientCount(), 0);
    close(fd);
}

TEST_F(SrvCtrl, ReadBuffersOfAllConnectionsStayWithinTheirBound)
{
    // a holds 60 bytes (a 64-byte buffer); b then finds room for 32 bytes of
    // buffer, not 64, and is told its request is too large.
    int a = connectPort(), b = connectPort();
    std::string sixty(60, ' ');
    sixty.replace(0, 17, R"({"id":"NoSuchId"})");
    ASSERT_EQ(write(a, sixty.data(), sixty.size()), 60);
    bool closed;
    serve(a, closed, std::chrono::milliseconds(200));
    std::string forty(40, ' ');
    ASSERT_EQ(write(b, forty.data(), forty.size()), 40);
    EXPECT_EQ(serve(b, closed, std::chrono::milliseconds(300)),
              R"({"status":201,"message":"General operation failure : request too large"})");
    shutdown(b, SHUT_WR);
    serve(b, closed);
    EXPECT_TRUE(closed);
    // a, within the bound, is answered as usual.
    shutdown(a, SHUT_WR);
    EXPECT_EQ(serve(a, closed), R"({"status":201,"message":"General operation failure"})");
    EXPECT_TRUE(closed);
    close(a);
    close(b);
}

}  // namespace
