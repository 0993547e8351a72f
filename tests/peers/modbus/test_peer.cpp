// The Modbus test slave against frames written by hand: if it framed, checked
// or answered wrongly, the monitor's tests built on it would prove nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "harness/process.h"
#include "modbus_peer.h"

using namespace modbuspeer;

namespace {

// The master's end of the line.
class Master {
public:
    // The master end is put in raw mode too, so frames and replies pass byte for byte.
    explicit Master(const std::string &port) {
        fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    ~Master() { close(fd); }
    // Sends a frame and collects the answer until 200 ms of silence.
    Bytes ask(const Bytes &frame) {
        EXPECT_EQ(write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
        Bytes got;
        pollfd pfd{fd, POLLIN, 0};
        // Waits up to one second for the first byte, then stops after 200 ms without new bytes,
        // ten times the peer's gap, so a whole reply is collected; empty means no answer.
        while (poll(&pfd, 1, got.empty() ? 1000 : 200) > 0) {
            uint8_t buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    int fd;
};

struct Line : ::testing::Test {
    PtyPair pty{"/run/suite/ttyM", "/run/suite/ttyS"};
    std::optional<Peer> peer;
    std::optional<Master> master;
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // The peer opens its end before the master opens the other.
        peer.emplace(pty.b());
        ASSERT_TRUE(peer->ok());
        master.emplace(pty.a());
    }
};

}  // namespace

// The first expected CRC bytes, 0x76 and 0x87, are the ones the next test writes by hand; 0x4B37
// is the standard CRC-16/MODBUS check value.
TEST(ModbusCrc, KnownFrames) {
    // Read request of the protocol's own example, and a well-known one.
    EXPECT_EQ(withCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}), (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
    EXPECT_EQ(withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(check, sizeof check), 0x4B37);
}

TEST_F(Line, ReadsWritesAndExceptions) {
    peer->setRegisters(0x11, 0x6B, {0x022B, 0x0000, 0x0064});
    EXPECT_EQ(master->ask({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}),
              withCrc({0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}));
    // A register it does not have, a bad CRC, another slave, an unknown function.
    EXPECT_EQ(master->ask(withCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x04})), withCrc({0x11, 0x83, 0x02}));
    // The last CRC byte is off by one, so the frame is dropped unanswered.
    EXPECT_TRUE(master->ask({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x88}).empty());
    EXPECT_TRUE(master->ask(withCrc({0x12, 0x03, 0x00, 0x6B, 0x00, 0x01})).empty());
    // Function 0x2B is not served: 0xAB with code 1 comes back.
    EXPECT_EQ(master->ask(withCrc({0x11, 0x2B, 0x0E, 0x01, 0x00})), withCrc({0x11, 0xAB, 0x01}));

    Bytes write6 = withCrc({0x11, 0x06, 0x00, 0x6C, 0x12, 0x34});
    EXPECT_EQ(master->ask(write6), write6);
    // This overwrites the 0x1234 just written to 0x6C, giving the three writes listed below.
    EXPECT_EQ(master->ask(withCrc({0x11, 0x10, 0x00, 0x6B, 0x00, 0x02, 0x04, 0xAB, 0xCD, 0x00, 0x07})),
              withCrc({0x11, 0x10, 0x00, 0x6B, 0x00, 0x02}));
    EXPECT_EQ(peer->writes(), (std::vector<Write>{{0x11, 0x6C, 0x1234}, {0x11, 0x6B, 0xABCD}, {0x11, 0x6C, 0x0007}}));
    peer->rejectWrite(0x11, 0x6D);
    EXPECT_EQ(master->ask(withCrc({0x11, 0x06, 0x00, 0x6D, 0x00, 0x01})), withCrc({0x11, 0x86, 0x04}));
    peer->failReads(0x11, true);
    EXPECT_EQ(master->ask(withCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x01})), withCrc({0x11, 0x83, 0x04}));
    peer->silence(0x11, true);
    EXPECT_TRUE(master->ask(withCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x01})).empty());

    // Ten frames were sent, each recorded whether answered or not; index 2 is the broken-CRC one.
    EXPECT_EQ(peer->requests().size(), 10u);
    EXPECT_EQ(peer->requests()[2], (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x88}));
    // The bad-CRC and slave-0x12 frames are dropped before any read is recorded, and the failing
    // read covers 0x6B alone.
    EXPECT_EQ(peer->readsOf(0x11, 0x6D), 2u);  // the good read and the one past the end
}

TEST_F(Line, StatusRequestModes) {
    std::array<uint16_t, kStatusWords> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(0x0100 + i);
    peer->setStatus(0x6E, words);
    const Bytes request = withCrc({0x6E, 0x70, 0x00, 0x00, 0x00, 0x27});
    EXPECT_EQ(request, (Bytes{0x6E, 0x70, 0x00, 0x00, 0x00, 0x27, request[6], request[7]}));

    Bytes valid = master->ask(request);
    ASSERT_EQ(valid.size(), 83u);
    // Word k sits at bytes 3+2k and 4+2k, high byte first: word 29 is 0x011D, at bytes 61 and 62.
    EXPECT_EQ((Bytes{valid[0], valid[1], valid[2], valid[3], valid[4], valid[61], valid[62]}),
              (Bytes{0x6E, 0x70, 78, 0x01, 0x00, 0x01, 29}));
    EXPECT_EQ(crc16(valid.data(), 81), valid[81] | valid[82] << 8);

    peer->setStatusMode(StatusMode::Short);
    Bytes shortReply = master->ask(request);
    ASSERT_EQ(shortReply.size(), 42u);
    EXPECT_EQ(crc16(shortReply.data(), 40), shortReply[40] | shortReply[41] << 8);
    peer->setStatusMode(StatusMode::BadCrc);
    Bytes bad = master->ask(request);
    ASSERT_EQ(bad.size(), 83u);
    EXPECT_NE(crc16(bad.data(), 81), bad[81] | bad[82] << 8);
    peer->setStatusMode(StatusMode::Exception);
    EXPECT_EQ(master->ask(request), withCrc({0x6E, 0xF0, 0x01}));
    peer->setStatusMode(StatusMode::Silent);
    EXPECT_TRUE(master->ask(request).empty());
    // All five status requests had a good CRC, whatever the mode made the peer answer.
    EXPECT_EQ(peer->count(0x6E, 0x70), 5u);
}
