// The YMODEM sender step by step against a scripted receiver on a socket
// pair: packets on the wire, NAK resends, silence, CAN and the batch end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "loragw_uart.h"
#include "ymodem.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The standard XMODEM and YMODEM control bytes the sender writes and reads.
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

// A file of 1100 bytes: one 1024-byte block and one 128-byte block.
Bytes g_file;
size_t g_sent;
std::vector<int> g_events;

// Scripted source: the header event fills name and size, data events hand out g_file in order, END
// answers YMODEM_BLOCK and any other event YMODEM_CANCEL.
int source(int event, uint8_t *buf, int *size)
{
    g_events.push_back(event);
    if (event == YMODEM_EV_HEADER) {
        // The literal is split after \0 so the digits are not taken into an octal escape; 6 name
        // bytes, a NUL and 4 digits make 11.
        memcpy(buf, "fw.bin\0" "1100", 11);
        *size = 128;
        return YMODEM_BLOCK;
    }
    if (event != YMODEM_EV_DATA)
        return event == YMODEM_EV_END ? YMODEM_BLOCK : YMODEM_CANCEL;
    if (g_sent == g_file.size())
        return YMODEM_EOT;
    size_t n = std::min<size_t>(g_file.size() - g_sent, 1024);
    memcpy(buf, g_file.data() + g_sent, n);
    *size = g_file.size() - g_sent <= 128 ? 128 : 1024;
    g_sent += n;
    return YMODEM_BLOCK;
}

int rd(int h, uint8_t *b, int n) { return int(read(h, b, size_t(n))); }
int wr(int h, const uint8_t *b, int n) { return int(write(h, b, size_t(n))); }

// Builds the packet the sender must write: data padded to size with pad, STX for 1024 and SOH
// otherwise, the number and its complement, then the CRC of the padded data, high byte first.
Bytes packet(uint8_t number, Bytes data, size_t size, uint8_t pad)
{
    data.resize(size, pad);
    Bytes p;
    p.push_back(size == 1024 ? STX : SOH);
    p.push_back(number);
    p.push_back(uint8_t(~number));
    for (uint8_t b : data)
        p.push_back(b);
    uint16_t crc = crc_check(data.data(), int(data.size()));
    p.push_back(uint8_t(crc >> 8));
    p.push_back(uint8_t(crc));
    return p;
}

class Ymodem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        g_file.resize(1100);
        for (size_t i = 0; i < g_file.size(); i++)
            g_file[i] = uint8_t(i * 7);
        g_sent = 0;
        g_events.clear();
        // The sender uses fds_[0], and the test plays the receiver on fds_[1].
        YmodemInit(&ctx_, fds_[0], 50, 2, 50);
        ctx_.read = rd;
        // The socket handlers replace those set by YmodemInit, so every byte goes through the
        // socket pair.
        ctx_.write = wr;
        ctx_.source = source;
    }
    void TearDown() override
    {
        close(fds_[0]);
        close(fds_[1]);
    }

    // Queues the receiver's answer (none: silence), runs one step and
    // returns its result with what the sender wrote.
    int step(int answer, Bytes *wire)
    {
        // A negative answer writes nothing, so the sender meets silence in this step.
        if (answer >= 0) {
            uint8_t a = uint8_t(answer);
            EXPECT_EQ(write(fds_[1], &a, 1), 1);
        }
        int r = YmodemTransmit(&ctx_);
        wire->clear();
        uint8_t buf[4096];
        ssize_t n;
        // MSG_DONTWAIT drains what the step wrote and returns as soon as nothing is left.
        while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            wire->insert(wire->end(), buf, buf + n);
        return r;
    }

    int fds_[2];
    ymodem_t ctx_;
};

Bytes header()
{
    Bytes h(reinterpret_cast<const uint8_t *>("fw.bin\0" "1100"),
            reinterpret_cast<const uint8_t *>("fw.bin\0" "1100") + 11);
    // Block 0 carries name and size in 128 bytes padded with zeros.
    return packet(0, h, 128, 0x00);
}

TEST_F(Ymodem, WholeBatch)
{
    Bytes w;
    EXPECT_EQ(step(ACK, &w), 0);
    EXPECT_EQ(w, header());
    EXPECT_EQ(step('C', &w), 0);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(step(ACK, &w), 0);
    // Data blocks are padded with 0x1A, while header and closing blocks use 0x00.
    EXPECT_EQ(w, packet(1, Bytes(g_file.begin(), g_file.begin() + 1024), 1024, 0x1A));
    EXPECT_EQ(step(ACK, &w), 0);
    EXPECT_EQ(w, packet(2, Bytes(g_file.begin() + 1024, g_file.end()), 128, 0x1A));
    EXPECT_EQ(step(ACK, &w), 0);
    EXPECT_EQ(w, Bytes{EOT});
    EXPECT_EQ(step('C', &w), 0);
    // The empty block 0 after EOT ends the batch, and the step reports YMODEM_COMPLETE.
    EXPECT_EQ(step(ACK, &w), YMODEM_COMPLETE);
    EXPECT_EQ(w, packet(0, {}, 128, 0x00));
    // Header, three data calls (two blocks and the one that returns EOT), then end.
    EXPECT_EQ(g_events, (std::vector<int>{0, 1, 1, 1, 2}));
}

TEST_F(Ymodem, NakResendsSilenceWaits)
{
    // Raised above the SetUp value so the two silent steps below do not use up the retries.
    ctx_.max_retries = 5;
    Bytes w;
    step(ACK, &w);
    step('C', &w);
    Bytes block1 = packet(1, Bytes(g_file.begin(), g_file.begin() + 1024), 1024, 0x1A);
    EXPECT_EQ(step(NAK, &w), 0);
    EXPECT_EQ(w, block1);
    EXPECT_EQ(step(-1, &w), 0);  // sent again after the NAK, then silence
    EXPECT_EQ(w, block1);
    EXPECT_EQ(step(-1, &w), 0);  // silence only waits: a receiver checking for quiet
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(step(ACK, &w), 0);
    // This ACK step writes nothing, and block 2 follows only on the next one.
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(step(ACK, &w), 0);
    EXPECT_EQ(w, packet(2, Bytes(g_file.begin() + 1024, g_file.end()), 128, 0x1A));
}

TEST_F(Ymodem, RetriesUsedUpCancel)
{
    Bytes w;
    step(ACK, &w);
    step('C', &w);
    EXPECT_EQ(step(-1, &w), 0);
    EXPECT_EQ(step(-1, &w), 0);
    // With SetUp's retry count the third silent step cancels; the sender writes three CAN and
    // passes YMODEM_EV_ABORT to the source.
    EXPECT_EQ(step(-1, &w), YMODEM_CANCEL);
    EXPECT_EQ(w, (Bytes{CAN, CAN, CAN}));
    EXPECT_EQ(g_events.back(), YMODEM_EV_ABORT);
    // Once cancelled, later steps keep returning YMODEM_CANCEL.
    EXPECT_EQ(step(-1, &w), YMODEM_CANCEL);
}

TEST_F(Ymodem, ReceiverCancels)
{
    Bytes w;
    step(ACK, &w);
    step('C', &w);
    // A single CAN from the receiver ends the transfer at once.
    EXPECT_EQ(step(CAN, &w), YMODEM_CANCEL);
    EXPECT_EQ(g_events.back(), YMODEM_EV_ABORT);
}

TEST_F(Ymodem, SourceFailureCancels)
{
    g_file.clear();
    // The source cancels on its first call, so the very first step sends three CAN and stops.
    ctx_.source = [](int, uint8_t *, int *) { return int(YMODEM_CANCEL); };
    Bytes w;
    EXPECT_EQ(step(-1, &w), YMODEM_CANCEL);
    EXPECT_EQ(w, (Bytes{CAN, CAN, CAN}));
}

TEST_F(Ymodem, ReceiverGoneAfterClosingBlockCompletes)
{
    // 10 bytes fit a single 128-byte block.
    g_file.resize(10);
    Bytes w;
    step(ACK, &w);
    step('C', &w);
    step(ACK, &w);
    step(ACK, &w);  // EOT
    step('C', &w);
    // Silence after the closing block counts as completion, not as a reason to retry.
    EXPECT_EQ(step(-1, &w), YMODEM_COMPLETE);
    EXPECT_EQ(w, packet(0, {}, 128, 0x00));
}

}  // namespace
