#include "statusreq.h"

#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds timeoutOf(int (*get)(modbus_t *, uint32_t *, uint32_t *), modbus_t *ctx) {
    uint32_t sec = 0, usec = 0;
    if (get(ctx, &sec, &usec) < 0) return std::chrono::microseconds(0);
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// Reads up to want bytes; the first within the response timeout, each next
// one within the byte timeout (or what is left of the response timeout when
// the byte timeout is off). Returns the count read, or -1 on a read error.
ssize_t readReply(modbus_t *ctx, uint8_t *buf, size_t want) {
    const int fd = modbus_get_socket(ctx);
    const auto response = timeoutOf(modbus_get_response_timeout, ctx);
    const auto gap = timeoutOf(modbus_get_byte_timeout, ctx);
    const auto deadline = Clock::now() + response;
    size_t got = 0;
    while (got < want) {
        const auto limit = (got == 0 || gap.count() == 0)
                               ? std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                               : gap;
        if (limit.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>((limit.count() + 999) / 1000));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) break;
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int word(const uint8_t *p) { return p[0] << 8 | p[1]; }

}  // namespace

uint16_t brennic_crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool bms_status_request(modbus_t *ctx, int slave, uint8_t (&reply)[kStatusReplySize]) {
    const uint8_t request[] = {static_cast<uint8_t>(slave), kStatusFunction, 0x00, 0x00, 0x00, 0x27};
    if (modbus_send_raw_request(ctx, request, sizeof request) < 0) {
        brennic_err("Failed to send custom request: %s\n", modbus_strerror(errno));
        return false;
    }
    // One byte more than a reply: a frame followed by anything before the
    // line falls silent is no reply, and what follows is drained so that the
    // next try starts on a quiet line.
    uint8_t frame[kStatusReplySize + 1];
    ssize_t n = readReply(ctx, frame, sizeof frame);
    if (n == static_cast<ssize_t>(sizeof frame)) {
        uint8_t scrap[256];
        while (readReply(ctx, scrap, sizeof scrap) == static_cast<ssize_t>(sizeof scrap)) {
        }
    }
    int why = 0;
    if (n < 0)
        why = errno;
    else if (n == 0)
        why = ETIMEDOUT;
    else if (frame[0] != static_cast<uint8_t>(slave))
        why = EMBBADSLAVE;
    else if (n >= 3 && frame[1] == (kStatusFunction | 0x80))
        why = MODBUS_ENOBASE + frame[2];
    else if (static_cast<size_t>(n) != kStatusReplySize || frame[1] != kStatusFunction ||
             frame[2] != kStatusByteCount)
        why = EMBBADDATA;
    else if (brennic_crc16(frame, kStatusReplySize - 2) !=
             (frame[kStatusReplySize - 2] | frame[kStatusReplySize - 1] << 8))
        why = EMBBADCRC;
    if (why == 0) {
        memcpy(reply, frame, kStatusReplySize);
        return true;
    }
    brennic_err("Failed to receive response: %s\n", modbus_strerror(why));
    return false;
}

int bms_status_mostemp(const uint8_t (&reply)[kStatusReplySize]) {
    return static_cast<int16_t>(word(&reply[3]));
}

int bms_status_mode(const uint8_t (&reply)[kStatusReplySize]) { return word(&reply[61]); }
