// radio-mcu-tool's routines; see radio_mcu.h.
#include "radio_mcu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builtin_image.h"
#include "ymodem.h"

// Defaults to 1, so an update sends builtin_image unless main, seeing -u with a BinFile, copies
// the path into bin_file and sets this to 0.
int bin_data_source = 1;
// Name put in the YMODEM header block when the built-in image is sent.
const char *bin_file_default = "zel.bin";
// Bootloader banner: readBanner compares only its first kBannerLen (14) bytes, which is the whole
// text.
const char *boot_version_header = "Zuv Bootloader";
// Holds at most BIN_FILE_MAX characters plus NUL; main checks the length before its strcpy.
char bin_file[BIN_FILE_MAX + 1];
// Opened by the header event and closed by closeBinFile on the end event, on failure, or after the
// transfer loop, whichever comes first.
int bin_fd = -1;
// Transfer progress. fileSize is the total bytes to send and fileCount the bytes handed out so
// far; the data event ends with EOT once they are equal.
int fileSize, fileCount;

namespace {

// ASCII probe, sent without a frame. The bootloader answers with its banner, and the running
// firmware gives some other reply.
constexpr char kVersionProbe[] = "at+version\r\n";
constexpr char kUpdateProbe[] = "at+update\r\n";
// Byte length of boot_version_header.
constexpr size_t kBannerLen = 14;
constexpr int kProbeReplyMax = 32;
constexpr int kVersionReplySize = 22;
// 22 - 6 = 16 characters of version text at most; version[] adds one for the NUL.
constexpr int kVersionTextMax = kVersionReplySize - MCU_FRAME_OVERHEAD;
constexpr int kTimerReplySize = 10;
constexpr int kByteReplySize = 7;
constexpr int kCommandTries = 6;
constexpr int kProbeTries = 3;
constexpr int kBootTries = 10;
// The number of single-byte reads, one second apart, that wait for kCodeC before the update gives
// up.
constexpr int kCodeCReads = 10;
// The most YmodemTransmit calls, each followed by a 30 ms pause, so about 30 s of polling plus the
// time the calls take.
constexpr int kTransmitSteps = 1000;
constexpr int kTransmitPauseMs = 30;
constexpr const char *kDefaultVersion = "1.0.0002";
constexpr uint8_t kCodeC = 0x43;
constexpr int kShortBlock = 128, kLongBlock = 1024;

// YMODEM budgets: answer wait (ms), resends of one packet, wait for 'C' (ms).
constexpr int kYmodemAnswerMs = 499, kYmodemRetries = 10, kYmodemStartMs = 999;

// Success means the UART layer reported the full count; a short write counts as failure.
bool writeAll(lgw_uart_t &u, const void *data, int count)
{
    return u.write(u.handle, static_cast<const uint8_t *>(data), count) == count;
}

// Discards input and writes; up to tries times.
bool sendWithRetries(lgw_uart_t &u, const void *data, int count, int tries, const char *failure)
{
    // Stops at the first full write; each failed write prints failure. The input is flushed before
    // every try, so a later read sees only the reply to this write.
    for (int i = 0; i < tries; i++) {
        lgw_uart_discard_input(u.handle);
        if (writeAll(u, data, count))
            return true;
        puts(failure);
    }
    return false;
}

// Up to 3 reads: 1 for the banner, 0 for another reply, -1 for none. With
// reportFailures, each failed read prints the bootloader message and pauses.
int readBanner(lgw_uart_t &u, bool reportFailures)
{
    // Only reads that return nothing are retried; the first nonempty reply decides the result at
    // once.
    for (int i = 0; i < kProbeTries; i++) {
        uint8_t reply[kProbeReplyMax] = {};
        int n = u.read(u.handle, reply, sizeof reply);
        if (n >= 1) {
            // A reply shorter than the banner cannot match and yields 0, not -1.
            return size_t(n) >= kBannerLen &&
                   memcmp(reply, boot_version_header, kBannerLen) == 0;
        }
        if (reportFailures) {
            // The state printed is always 1 here; the update's success line prints 0 for the
            // banner and 1 for any other reply.
            printf("Reading bootloader version failed, mcu state: %d\n", 1);
            sleep_ms(1000);
        }
    }
    return -1;
}

// Sends a frame up to 6 times until a sound reply arrives.
bool command(lgw_uart_t &u, uint8_t cmd, const uint8_t *data, int dataLen, uint8_t *reply,
             int replySize)
{
    // 16 bytes hold the 6-byte overhead plus up to 10 data bytes; callers send 0 or 1.
    uint8_t frame[16];
    int len = mcu_frame(cmd, data, dataLen, frame);
    // Each try writes the whole frame again and clears reply first, so a failed try leaves no
    // bytes from an earlier one.
    for (int i = 0; i < kCommandTries; i++) {
        memset(reply, 0, size_t(replySize));
        if (test_rw_cmd(u, frame, reply, len, replySize, len) == 0)
            return true;
    }
    return false;
}

void dump(const uint8_t *bytes, int count)
{
    for (int i = 0; i < count; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
}

void closeBinFile()
{
    if (bin_fd >= 0) {
        close(bin_fd);
        bin_fd = -1;
    }
}

}  // namespace

// Layout: start byte, command, total length, data, CRC. With no data, len is 6 and the CRC covers
// bytes 0-3. With one byte (public network), len is 7, the CRC covers bytes 0-4 and lands at
// out[5..6]. out must hold dataLen + 6 bytes.
extern "C" int mcu_frame(uint8_t command, const uint8_t *data, int dataLen, uint8_t *out)
{
    int len = dataLen + MCU_FRAME_OVERHEAD;
    uint16_t le = htoles(uint16_t(len));
    out[0] = MCU_START;
    out[1] = command;
    memcpy(out + 2, &le, 2);
    if (dataLen > 0)
        memcpy(out + 4, data, size_t(dataLen));
    // The CRC covers everything before it; like the length, it goes through htoles before its two
    // bytes are copied.
    uint16_t crc = htoles(crc_check(out, len - 2));
    memcpy(out + len - 2, &crc, 2);
    return len;
}

// Does one write and one read, with no retry; callers retry. dumpLen only sets how much of the
// request is printed.
extern "C" int test_rw_cmd(lgw_uart_t uart, const uint8_t *request, uint8_t *reply, int dumpLen,
                           int replySize, int requestLen)
{
    dump(request, dumpLen);
    lgw_uart_discard_input(uart.handle);
    if (!writeAll(uart, request, requestLen)) {
        puts("Writing command failed.");
        return -1;
    }
    int got = uart.read(uart.handle, reply, replySize);
    if (got < 1) {
        puts("Reading datas failed.");
        return -1;
    }
    // The reply's own length field, bytes 2-3 low first. Fewer than 4 bytes gives 0, which the
    // check below rejects.
    int length = got >= 4 ? reply[2] | (reply[3] << 8) : 0;
    // Below 6 the CRC would stand inside the header; beyond what was read it
    // would be taken from stale bytes.
    if (length < MCU_FRAME_OVERHEAD || length > replySize || length > got) {
        puts("Reading data size error.");
        return -1;
    }
    // Example: got 7 and length 7. The stored CRC is reply[5] | reply[6] << 8 and is compared with
    // the CRC of reply[0..4].
    uint16_t stored = uint16_t(reply[length - 2] | (reply[length - 1] << 8));
    if (stored != crc_check(reply, length - 2)) {
        puts("Checking crc failed.");
        return -1;
    }
    return 0;
}

extern "C" int test_lgw_read_version(lgw_uart_t uart)
{
    if (!sendWithRetries(uart, kVersionProbe, int(strlen(kVersionProbe)), kProbeTries,
                         "Reading version: writing bootloader version failed."))
        return 0;
    // A banner means the MCU is in its bootloader, and the reported version is a fixed placeholder
    // instead of a command reply.
    if (readBanner(uart, false) == 1) {
        printf("Reading Version: %s\n", "0.0.0000");
        return 0;
    }
    uint8_t reply[kVersionReplySize];
    if (!command(uart, MCU_CMD_VERSION, nullptr, 0, reply, sizeof reply)) {
        puts("Reading version failed.");
        return 0;
    }
    // test_rw_cmd has already held the length between 6 and 22, so textLen is 0 to 16 and fits
    // version[].
    int textLen = (reply[2] | (reply[3] << 8)) - MCU_FRAME_OVERHEAD;
    char version[kVersionTextMax + 1] = {};
    memcpy(version, reply + 4, size_t(textLen));
    printf("Reading Version: %s\n", version);
    printf("Default Version: %s\n", kDefaultVersion);
    return 0;
}

extern "C" int test_lgw_read_timer(lgw_uart_t uart)
{
    uint8_t reply[kTimerReplySize];
    if (!command(uart, MCU_CMD_TIMER, nullptr, 0, reply, sizeof reply)) {
        puts("Reading timer failed.");
        return 0;
    }
    // Four little-endian bytes right after the 4-byte header.
    uint32_t value = reply[4] | (reply[5] << 8) | (reply[6] << 16) | (uint32_t(reply[7]) << 24);
    printf("Timer value: %u\n", value);
    return 0;
}

extern "C" int test_lgw_read_state(lgw_uart_t uart)
{
    uint8_t reply[kByteReplySize];
    if (!command(uart, MCU_CMD_STATE, nullptr, 0, reply, sizeof reply)) {
        puts("Reading radio state failed.");
        return 0;
    }
    // One data byte after the header; the CRC follows it.
    printf("State value: %d\n", reply[4]);
    return 0;
}

extern "C" int test_lgw_write_public_network(lgw_uart_t uart)
{
    const uint8_t on = 1;
    uint8_t reply[kByteReplySize];
    if (!command(uart, MCU_CMD_PUBLIC_NETWORK, &on, 1, reply, sizeof reply)) {
        puts("LoRaWAN public network ACK failed.");
        return 0;
    }
    dump(reply, sizeof reply);
    return 0;
}

extern "C" int test_lgw_set_reboot(lgw_uart_t uart)
{
    // A reboot frame carries no data, so its length is exactly the overhead.
    uint8_t frame[MCU_FRAME_OVERHEAD];
    int len = mcu_frame(MCU_CMD_REBOOT, nullptr, 0, frame);
    dump(frame, len);
    // No reply is read; a full write is treated as success.
    for (int i = 0; i < kCommandTries; i++) {
        if (writeAll(uart, frame, len)) {
            puts("Reboot success.");
            return 0;
        }
    }
    puts("Reboot failed.");
    return 0;
}

extern "C" int test_lgw_update_version(lgw_uart_t uart)
{
    // Only stops the packet forwarder; its outcome does not matter here.
    if (system("killall lora_pkt_fwd") == -1)
        perror("killall");
    // The timing budgets go to YmodemInit, then the UART's read and write and this file's callback
    // are plugged in as the transport and the data source.
    ymodem_t ctx;
    YmodemInit(&ctx, uart.handle, kYmodemAnswerMs, kYmodemRetries, kYmodemStartMs);
    ctx.read = uart.read;
    ctx.write = uart.write;
    ctx.source = transmit_callback_by_ymodem;

    if (!sendWithRetries(uart, kVersionProbe, int(strlen(kVersionProbe)), kProbeTries,
                         "Writing bootloader version failed."))
        return 0;
    puts("Writing bootloader version success.");
    sleep_ms(1000);
    // 1 means the bootloader already runs, so the boot command is skipped; 0 or -1 sends it.
    int banner = readBanner(uart, true);
    if (banner >= 0)
        printf("Reading bootloader version success, mcu state: %d.\n", banner == 1 ? 0 : 1);
    if (banner != 1) {
        // Fixed frame bytes written as they stand; the loop below sends it up to kBootTries times.
        static const uint8_t boot[] = {0x52, 0x02, 0x06, 0x00, 0x95, 0x5C};
        if (!sendWithRetries(uart, boot, sizeof boot, kBootTries, "Writing boot command failed."))
            return 0;
        puts("Writing boot success.");
        sleep_ms(1000);
    }
    if (!sendWithRetries(uart, kUpdateProbe, int(strlen(kUpdateProbe)), kBootTries,
                         "Writing update command failed."))
        return 0;
    puts("Writing update success.");
    sleep_ms(1000);
    // Drops the echo of earlier commands so that only bytes sent after at+update are checked
    // against kCodeC.
    lgw_uart_discard_input(uart.handle);

    bool started = false;
    // Any other byte is printed and reading goes on; no pause follows the last try.
    for (int i = 0; i < kCodeCReads && !started; i++) {
        uint8_t c = 0;
        if (uart.read(uart.handle, &c, 1) != 1)
            puts("Reading CodeC failed.");
        else if (c == kCodeC)
            started = true;
        else
            printf("Reading CodeC value: 0x%x\n", c);
        if (!started && i + 1 < kCodeCReads)
            sleep_ms(1000);
    }
    if (!started)
        return 0;
    sleep_ms(1000);
    lgw_uart_discard_input(uart.handle);
    int result = 0;
    // Polls the YMODEM state machine; results other than complete or cancel mean go on.
    for (int i = 0; i < kTransmitSteps; i++) {
        result = YmodemTransmit(&ctx);
        if (result == YMODEM_COMPLETE || result == YMODEM_CANCEL)
            break;
        sleep_ms(kTransmitPauseMs);
    }
    // Runs on every exit from the loop, so a file left open by a cancel or an exhausted budget is
    // closed.
    closeBinFile();
    if (result != YMODEM_COMPLETE) {
        puts("Transmit datas failed.");
        return 0;
    }
    puts("Transmit datas success.");
    sleep_ms(3000);
    // Reads the version back to show which firmware now runs.
    return test_lgw_read_version(uart);
}

extern "C" int transmit_callback_by_ymodem(int event, uint8_t *buffer, int *size)
{
    switch (event) {
    case YMODEM_EV_HEADER: {
        const char *name = bin_file_default;
        if (bin_data_source) {
            // The built-in image needs no file; it is read straight from builtin_image.
            fileSize = BUILTIN_IMAGE_SIZE;
        } else {
            closeBinFile();
            // Any file from an earlier header is closed first, so a repeated header event reopens
            // from offset 0.
            bin_fd = open(bin_file, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (bin_fd < 0 || fstat(bin_fd, &st) != 0) {
                closeBinFile();
                return YMODEM_CANCEL;
            }
            fileSize = int(st.st_size);
            name = bin_file;
        }
        fileCount = 0;
        // Name, NUL, size in decimal, NUL (the caller pads to 128 bytes).
        size_t nameLen = strlen(name);
        // bin_file is at most 63 characters, so name, NUL and a decimal int fit in the 128-byte
        // block.
        memcpy(buffer, name, nameLen + 1);
        snprintf(reinterpret_cast<char *>(buffer) + nameLen + 1, kShortBlock - nameLen - 1, "%d",
                 fileSize);
        *size = kShortBlock;
        return YMODEM_BLOCK;
    }
    case YMODEM_EV_DATA: {
        if (fileCount == fileSize)
            return YMODEM_EOT;
        int r = fileSize - fileCount;
        if (bin_data_source) {
            // The built-in image goes in chunks of up to 1024 bytes, with a 128-byte block only
            // when 128 or fewer are left. Example: 30216 bytes go as 29 blocks of 1024, then the
            // last 520 bytes in a 1024-byte block.
            int n = r < kLongBlock ? r : kLongBlock;
            memcpy(buffer, builtin_image + fileCount, size_t(n));
            *size = r <= kShortBlock ? kShortBlock : kLongBlock;
            fileCount += n;
            printf("Transmit ArrayConut: %d, ArraySize: %d.\n", fileCount, fileSize);
            return YMODEM_BLOCK;
        }
        // Same block choice as above. fileCount then grows by the bytes read, which can be fewer
        // than want.
        int want = r <= kShortBlock ? kShortBlock : kLongBlock;
        ssize_t n = bin_fd >= 0 ? read(bin_fd, buffer, size_t(want)) : -1;
        // A file that shrank or failed would send a block of stale bytes.
        if (n <= 0)
            return YMODEM_CANCEL;
        *size = want;
        fileCount += int(n);
        printf("Transmit fileconut: %d, fileSize: %d.\n", fileCount, fileSize);
        return YMODEM_BLOCK;
    }
    case YMODEM_EV_END:
        closeBinFile();
        return YMODEM_BLOCK;
    case YMODEM_EOT:
        return YMODEM_CANCEL;
    default:
        closeBinFile();
        return YMODEM_CANCEL;
    }
}

extern "C" void sleep_ms(int ms)
{
    // Splits milliseconds into seconds and microseconds; 1500 gives 1 s and 500000 us.
    timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
    // With no descriptors, select only waits for the timeout.
    select(0, nullptr, nullptr, nullptr, &tv);
}

extern "C" void show_help(const char *name)
{
    printf("Usage: %s -v/-t/-r/-p/-s/-u DevName BaudRate BinFile\n", name);
    // Usage text printed line by line.
    static const char *const lines[] = {
        "        -v          Reading radio version.",
        "        -t          Reading radio timer.",
        "        -r          Reboot radio.",
        "        -p          Writing radio public network, fixed for 1.",
        "        -s          Reading radio state.",
        "        -u          Update MCU version.",
        "        DevName     Device name, eg. /dev/ttyUSBx.",
        "        BaudRate    Enumerate define for UB115200, UB230400, UB460800 and UB921600.",
        "                    Enumerate value for 0, 1, 2 and 3. Default for UB115200(0).",
        "                    Please input enumerate value.",
        "        BinFile     Update MCU version inputting xxx.bin, default bin array datas for "
        "update version.",
    };
    for (const char *l : lines)
        puts(l);
}

extern "C" void sighandler(int sig)
{
    // Only async-signal-safe calls here.
    char text[32];
    int n = 0;
    // The message reads "Exit process" followed by the signal number in decimal, for example "Exit
    // process2" for SIGINT (2).
    const char head[] = "Exit process";
    memcpy(text, head, sizeof head - 1);
    n = sizeof head - 1;
    char digits[12];
    int d = 0;
    unsigned v = unsigned(sig);
    // Digits come out lowest first and are reversed below. Eleven digits cover any unsigned value,
    // and 12 + 11 + 1 bytes fit in text[32].
    do
        digits[d++] = char('0' + v % 10);
    while ((v /= 10) && d < 11);
    while (d > 0)
        text[n++] = digits[--d];
    text[n++] = '\n';
    ssize_t w = write(STDOUT_FILENO, text, size_t(n));
    (void)w;
    // _exit skips stdio flushing, so output still buffered in stdout is lost.
    _exit(1);
}
