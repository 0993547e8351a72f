// Serial line operations of the radio-module layer; see loragw_uart.h.
#include "loragw_uart.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "../common/crc16_xmodem.h"

namespace {

// uartRead waits up to kFirstByteWaitMs for the first byte and then only kQuietMs for each later
// one, so a reply ends once the line has been idle 20 ms after its last byte.
constexpr int kFirstByteWaitMs = 1000;
constexpr int kQuietMs = 20;

// Indexed by the baud-rate code: UB115200, UB230400, UB460800, UB921600.
constexpr speed_t kSpeeds[] = {B115200, B230400, B460800, B921600};

int uartOpen(const char *device, lgw_uart_t *uart, int baudCode)
{
    // kSpeeds is indexed by baudCode, so codes outside 0..3 are refused before any descriptor is
    // opened; on every failure path uart->handle is left unchanged.
    if (!uart || baudCode < 0 || baudCode >= int(sizeof kSpeeds / sizeof kSpeeds[0]))
        return -1;
    int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    // cfmakeraw turns off line editing, echo and byte translation; the two flag lines then force
    // 8N1 without hardware flow control, with CLOCAL so modem-control lines are ignored.
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // With VMIN and VTIME at 0, read returns at once with whatever is buffered; all waiting is
    // done by poll in waitReadable.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, kSpeeds[baudCode]) != 0 || cfsetospeed(&t, kSpeeds[baudCode]) != 0 ||
        tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    uart->handle = fd;
    return 0;
}

int uartClose(int handle) { return close(handle) == 0 ? 0 : -1; }

int uartWrite(int handle, const uint8_t *data, int count)
{
    int done = 0;
    while (done < count) {
        ssize_t n = write(handle, data + done, size_t(count - done));
        // An interrupted write is retried; a zero or failed write ends the loop, so the caller
        // sees a count below count.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += int(n);
    }
    return done;
}

// Readable within ms: 1, silence: 0, failure: -1.
int waitReadable(int handle, int ms)
{
    pollfd p{.fd = handle, .events = POLLIN, .revents = 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    // A poll that woke with POLLERR or POLLHUP but no POLLIN counts as failure, not as data.
    if (r > 0 && !(p.revents & POLLIN))
        return -1;
    return r;
}

int uartRead(int handle, uint8_t *buffer, int size)
{
    int got = 0;
    int wait = kFirstByteWaitMs;
    while (got < size) {
        int w = waitReadable(handle, wait);
        // Bytes already gathered win over silence or failure: after 10 bytes and 20 ms of quiet
        // the result is 10; with nothing gathered it is 0 for silence and -1 for failure.
        if (w <= 0)
            return got > 0 ? got : w;
        ssize_t n = read(handle, buffer + got, size_t(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got > 0 ? got : -1;
        got += int(n);
        wait = kQuietMs;
    }
    return got;
}

}  // namespace

extern "C" int lgw_uart_init(lgw_uart_t *uart)
{
    if (!uart)
        return -1;
    *uart = lgw_uart_t{
        .handle = -1, .open = uartOpen, .close = uartClose, .write = uartWrite, .read = uartRead};
    return 0;
}

extern "C" void lgw_uart_discard_input(int handle) { tcflush(handle, TCIFLUSH); }

extern "C" uint16_t crc_check(const uint8_t *data, int count)
{
    // A count of 0 or less gives 0 (the CRC's initial value) without reading data.
    return count > 0 ? crc16x::update(data, size_t(count), 0) : 0;
}

extern "C" uint16_t htoles(uint16_t value)
{
    // Placing the bytes in memory order gives little-endian storage on any host: 0x1234 comes back
    // as 0x3412 on a big-endian host and unchanged on a little-endian one.
    uint8_t b[2] = {uint8_t(value & 0xff), uint8_t(value >> 8)};
    uint16_t r;
    memcpy(&r, b, sizeof r);
    return r;
}
