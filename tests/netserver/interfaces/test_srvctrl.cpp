// The control server's limits, run on the event loop of the test with a
// small read buffer, a 1 s idle limit and two connections at most.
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

TEST_F(SrvCtrl, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    int a = connectPort(), b = connectPort(), c = connectPort();
    bool closed;
    EXPECT_EQ(serve(c, closed, std::chrono::milliseconds(500)), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(srvCtrlClientCount(), 2);
    close(a);
    serve(b, closed, std::chrono::milliseconds(100));
    EXPECT_EQ(srvCtrlClientCount(), 1);
    int d = connectPort();
    ASSERT_EQ(write(d, "{\"token\":1}", 11), 11);
    shutdown(d, SHUT_WR);
    EXPECT_EQ(serve(d, closed), "");  // no id: closed without an answer
    EXPECT_TRUE(closed);
    for (int fd : {b, c, d})
        close(fd);
}

}  // namespace
