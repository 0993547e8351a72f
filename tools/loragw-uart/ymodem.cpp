// YMODEM sender; see ymodem.h. The receiver's 'C' that starts the batch has
// already been read by the caller, so block 0 goes out on the first step.
#include "ymodem.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "loragw_uart.h"

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18,
                  CRC_REQUEST = 'C';
constexpr uint8_t kPadHeader = 0x00, kPadData = 0x1A;
constexpr int kShortBlock = 128, kLongBlock = 1024;

enum State {
    kHeader,      // send block 0 with name and size
    kWaitStart,   // wait for 'C' before the data
    kData,        // send data blocks
    kEnd,         // send EOT until ACKed
    kWaitClose,   // wait for 'C' before the closing block 0
    kClose,       // send the empty block 0
    kDone,
    kCancelled,
};

// The receiver's answer: a byte, or -1 on silence.
int answer(ymodem_t *c, int waitMs)
{
    pollfd p{.fd = c->handle, .events = POLLIN, .revents = 0};
    int r;
    do
        r = poll(&p, 1, waitMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return -1;
    uint8_t b;
    return c->read(c->handle, &b, 1) == 1 ? b : -1;
}

void makePacket(ymodem_t *c, uint8_t number, const uint8_t *data, int size)
{
    c->packet[0] = size == kLongBlock ? STX : SOH;
    c->packet[1] = number;
    c->packet[2] = uint8_t(~number);
    memcpy(c->packet + 3, data, size_t(size));
    uint16_t crc = crc_check(c->packet + 3, size);
    c->packet[3 + size] = uint8_t(crc >> 8);
    c->packet[4 + size] = uint8_t(crc & 0xff);
    c->block_size = size;
    c->packet_len = 5 + size;
    c->sent = 0;
}

void makeEot(ymodem_t *c)
{
    c->packet[0] = EOT;
    c->packet_len = 1;
    c->sent = 0;
}

int cancel(ymodem_t *c)
{
    static const uint8_t cans[] = {CAN, CAN, CAN};
    c->write(c->handle, cans, sizeof cans);
    int size = 0;
    if (c->state != kCancelled)
        c->source(YMODEM_EV_ABORT, c->packet + 3, &size);
    c->state = kCancelled;
    return YMODEM_CANCEL;
}

// One more try of the current packet, or the end of the transfer.
int retry(ymodem_t *c)
{
    return ++c->retries > c->max_retries ? cancel(c) : 0;
}

bool sendPacket(ymodem_t *c)
{
    c->sent = 1;
    return c->write(c->handle, c->packet, c->packet_len) == c->packet_len;
}

// Sends the pending packet once and takes its answer: ACK moves on to next,
// NAK has it sent again. Silence only waits on: a receiver that is checking
// a line for quiet (as after EOT) would take a resend for noise.
int exchange(ymodem_t *c, State next)
{
    if (!c->sent && !sendPacket(c))
        return cancel(c);
    int a = answer(c, c->answer_wait_ms);
    if (a == ACK) {
        c->state = next;
        c->retries = 0;
        c->block_size = 0;
        c->packet_len = 0;
        c->sent = 0;
        return 0;
    }
    if (a == CAN)
        return cancel(c);
    if (a == NAK)
        c->sent = 0;
    return retry(c);
}

int waitStart(ymodem_t *c, State next)
{
    int a = answer(c, c->start_wait_ms);
    if (a == CRC_REQUEST) {
        c->state = next;
        c->retries = 0;
        return 0;
    }
    if (a == CAN)
        return cancel(c);
    return retry(c);
}

}  // namespace

extern "C" void YmodemInit(ymodem_t *ctx, int handle, int answerWaitMs, int maxRetries,
                           int startWaitMs)
{
    memset(ctx, 0, sizeof *ctx);
    ctx->handle = handle;
    ctx->answer_wait_ms = answerWaitMs;
    ctx->max_retries = maxRetries;
    ctx->start_wait_ms = startWaitMs;
    ctx->state = kHeader;
}

extern "C" int YmodemTransmit(ymodem_t *c)
{
    uint8_t *data = c->packet + 3;
    int size = 0;
    switch (c->state) {
    case kHeader:
        if (c->packet_len == 0) {
            memset(data, kPadHeader, kLongBlock);
            if (c->source(YMODEM_EV_HEADER, data, &size) != YMODEM_BLOCK || size != kShortBlock)
                return cancel(c);
            makePacket(c, 0, data, size);
            c->block_number = 1;
        }
        return exchange(c, kWaitStart);
    case kWaitStart:
        return waitStart(c, kData);
    case kData:
        if (c->packet_len == 0) {
            memset(data, kPadData, kLongBlock);
            int r = c->source(YMODEM_EV_DATA, data, &size);
            if (r == YMODEM_EOT) {
                makeEot(c);
                c->state = kEnd;
                return exchange(c, kWaitClose);
            }
            if (r != YMODEM_BLOCK || (size != kShortBlock && size != kLongBlock))
                return cancel(c);
            makePacket(c, c->block_number++, data, size);
        }
        return exchange(c, kData);
    case kEnd:
        return exchange(c, kWaitClose);
    case kWaitClose:
        return waitStart(c, kClose);
    case kClose: {
        if (c->packet_len == 0) {
            memset(data, kPadHeader, kShortBlock);
            makePacket(c, 0, data, kShortBlock);
        }
        if (!c->sent && !sendPacket(c))
            return cancel(c);
        int a = answer(c, c->answer_wait_ms);
        if (a == CAN)
            return cancel(c);
        if (a == NAK) {
            c->sent = 0;
            return retry(c);
        }
        // ACKed, or the receiver has ended with the batch received.
        c->state = kDone;
        c->source(YMODEM_EV_END, data, &size);
        return YMODEM_COMPLETE;
    }
    case kDone:
        return YMODEM_COMPLETE;
    default:
        return YMODEM_CANCEL;
    }
}
