// radio-mcu-tool's routines without a line: frames, the reply checks of
// test_rw_cmd over a scripted UART, and the update's data source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "builtin_image.h"
#include "harness/process.h"
#include "radio_mcu.h"
#include "ymodem.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(McuFrame, MatchesHandComputedBytes)
{
    struct Case {
        uint8_t command;
        Bytes data;
        Bytes frame;
    };
    const Case cases[] = {
        {.command = MCU_CMD_BOOT, .data = {}, .frame = {0x52, 0x02, 0x06, 0x00, 0x95, 0x5C}},
        {.command = MCU_CMD_VERSION, .data = {}, .frame = {0x52, 0x01, 0x06, 0x00, 0xC5, 0x05}},
        {.command = MCU_CMD_REBOOT, .data = {}, .frame = {0x52, 0x05, 0x06, 0x00, 0x05, 0xD9}},
        {.command = MCU_CMD_STATE, .data = {}, .frame = {0x52, 0x07, 0x06, 0x00, 0x65, 0xB7}},
        {.command = MCU_CMD_PUBLIC_NETWORK,
         .data = {0x01},
         .frame = {0x52, 0x08, 0x07, 0x00, 0x01, 0xC3, 0x41}},
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        int n = mcu_frame(c.command, c.data.data(), int(c.data.size()), out);
        EXPECT_EQ(Bytes(out, out + n), c.frame) << int(c.command);
    }
    // The same crc_check also computes the YMODEM packet CRC checked in test_ymodem.cpp.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc_check(check, sizeof check), 0x31C3);  // the CRC's check value
    // htoles must store the low byte first, so 0x1234 lies in memory as 0x34 then 0x12.
    uint16_t le = htoles(0x1234);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&le)[0], 0x34);
}

// A UART whose read returns a scripted reply once.
Bytes g_reply;
// Only the last write is kept, because assign replaces the contents; after each test_rw_cmd call
// it holds exactly the request sent.
Bytes g_written;
int fakeWrite(int, const uint8_t *data, int count)
{
    g_written.assign(data, data + count);
    return count;
}
int fakeRead(int, uint8_t *buffer, int size)
{
    // Every call copies up to size bytes from the start of g_reply and never consumes them, so
    // repeated reads see the same bytes; an empty reply yields -1, which test_rw_cmd reports as a
    // read failure.
    int n = std::min(int(g_reply.size()), size);
    std::copy(g_reply.begin(), g_reply.begin() + n, buffer);
    return n > 0 ? n : -1;
}

TEST(TestRwCmd, RepliesAreCheckedBeforeUse)
{
    // A valid timer reply of 10 bytes whose length byte is 0x0A; its data bytes 78 56 34 12 read
    // little-endian give 0x12345678 = 305419896, the value printed in test_radio_mcu_tool.cpp.
    const Bytes timer = {0x52, 0x06, 0x0A, 0x00, 0x78, 0x56, 0x34, 0x12, 0x1F, 0xB3};
    // Copies the valid reply and changes one byte, so each bad case differs from it in a single
    // place.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = timer;
        b[at] = v;
        return b;
    };
    struct Case {
        const char *name;
        Bytes reply;
        int result;
        std::string message;
    };
    // "bad crc" clears the last CRC byte; 0x40 claims 64 bytes, above the 10-byte reply buffer;
    // 0x04 is below the 6 bytes of a frame without data; the 8-byte case keeps length 10 but
    // delivers less; "three bytes" stops right after the length byte.
    const Case cases[] = {
        {.name = "valid", .reply = timer, .result = 0, .message = ""},
        {.name = "bad crc", .reply = with(9, 0x00), .result = -1, .message = "Checking crc failed.\n"},
        {.name = "length above reply size",
         .reply = with(2, 0x40),
         .result = -1,
         .message = "Reading data size error.\n"},
        {.name = "length below 6", .reply = with(2, 0x04), .result = -1,
         .message = "Reading data size error.\n"},
        {.name = "length beyond what was read",
         .reply = Bytes(timer.begin(), timer.begin() + 8),
         .result = -1,
         .message = "Reading data size error.\n"},
        {.name = "three bytes", .reply = {0x52, 0x06, 0x0A}, .result = -1,
         .message = "Reading data size error.\n"},
        {.name = "nothing", .reply = {}, .result = -1, .message = "Reading datas failed.\n"},
    };
    lgw_uart_t uart;
    ASSERT_EQ(lgw_uart_init(&uart), 0);
    // The fakes are installed after lgw_uart_init, so they take every read and write and no device
    // is opened.
    uart.write = fakeWrite;
    uart.read = fakeRead;
    uint8_t request[6];
    // The timer command with no data gives a 6-byte frame, the size of request.
    int len = mcu_frame(MCU_CMD_TIMER, nullptr, 0, request);
    for (const Case &c : cases) {
        g_reply = c.reply;
        // Zeroed per case so bytes left from an earlier reply cannot pass a later check.
        uint8_t reply[10] = {};
        testing::internal::CaptureStdout();
        int r = test_rw_cmd(uart, request, reply, len, sizeof reply, len);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.name;
        // The tool prints the request in hex before any check, so every output starts with the
        // timer frame, followed by the failure message or nothing.
        EXPECT_EQ(out, "52 06 06 00 55 80 \n" + c.message) << c.name;
        // The request reaches the UART unchanged even when the reply is rejected.
        EXPECT_EQ(g_written, Bytes(request, request + len));
    }
}

// Runs the data source over a whole transfer: (block size, data) per block.
std::vector<std::pair<int, Bytes>> blocks()
{
    std::vector<std::pair<int, Bytes>> r;
    uint8_t buf[1024];
    // 100 calls bound the loop if the source never returns YMODEM_EOT; the files used here need at
    // most 30 blocks.
    for (int i = 0; i < 100; i++) {
        int size = 0;
        // fileCount is the number of bytes taken from the source so far, so its growth over one
        // call is how much of buf is file data; size gives only the block size, which can exceed
        // it, as the 520-byte last block below shows.
        int before = fileCount;
        int res = transmit_callback_by_ymodem(YMODEM_EV_DATA, buf, &size);
        if (res == YMODEM_EOT)
            break;
        EXPECT_EQ(res, YMODEM_BLOCK);
        r.emplace_back(size, Bytes(buf, buf + (fileCount - before)));
    }
    return r;
}

std::string header(uint8_t *buf)
{
    // The header block holds the name, a NUL and the size as decimal text, so the size string
    // starts one byte past the name.
    std::string name(reinterpret_cast<char *>(buf));
    std::string size(reinterpret_cast<char *>(buf) + name.size() + 1);
    return name + "|" + size;
}

TEST(YmodemSource, BuiltInImage)
{
    // 1 selects the built-in image, 0 the file named in bin_file.
    bin_data_source = 1;
    uint8_t buf[1024] = {};
    int size = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(transmit_callback_by_ymodem(YMODEM_EV_HEADER, buf, &size), YMODEM_BLOCK);
    EXPECT_EQ(size, 128);
    EXPECT_EQ(header(buf), "zel.bin|30216");
    auto b = blocks();
    // The captured output is dropped; capturing only keeps the transfer's prints out of the test
    // log.
    testing::internal::GetCapturedStdout();
    // 30216 bytes are 29 full blocks of 1024 (29696) plus 520, hence 30 blocks.
    ASSERT_EQ(b.size(), 30u);
    Bytes all;
    for (auto &[s, data] : b) {
        // The 520-byte last block is still sent as 1024, since only remainders of at most 128
        // bytes go in a 128-byte block.
        EXPECT_EQ(s, 1024);
        all.insert(all.end(), data.begin(), data.end());
    }
    EXPECT_EQ(b.back().second.size(), 520u);
    EXPECT_EQ(all, Bytes(builtin_image, builtin_image + BUILTIN_IMAGE_SIZE));
}

TEST(YmodemSource, FilesAroundBlockBoundaries)
{
    struct Case {
        int length;
        std::vector<int> sizes;
    };
    // Up to 128 bytes fit one 128-byte block, 129 to 1024 take one 1024 block, 1025 leaves 1 byte
    // for a 128 block, 2176 is 2048 + 128, and an empty file sends no block at all.
    const Case cases[] = {
        {.length = 100, .sizes = {128}},         {.length = 128, .sizes = {128}},
        {.length = 129, .sizes = {1024}},        {.length = 1024, .sizes = {1024}},
        {.length = 1025, .sizes = {1024, 128}},  {.length = 2176, .sizes = {1024, 1024, 128}},
        {.length = 0, .sizes = {}},
    };
    char dir[] = "/tmp/radio-mcu-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Case &c : cases) {
        Bytes content(size_t(c.length));
        for (size_t i = 0; i < content.size(); i++)
            content[i] = uint8_t(i * 31 + 7);
        std::string path = std::string(dir) + "/fw" + std::to_string(c.length) + ".bin";
        harness::writeFile(path, std::string(content.begin(), content.end()));
        // bin_file gets the full path, and the header carries that path unchanged as the name.
        snprintf(bin_file, sizeof bin_file, "%s", path.c_str());
        bin_data_source = 0;
        uint8_t buf[1024];
        int size = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(transmit_callback_by_ymodem(YMODEM_EV_HEADER, buf, &size), YMODEM_BLOCK);
        EXPECT_EQ(header(buf), path + "|" + std::to_string(c.length));
        auto b = blocks();
        testing::internal::GetCapturedStdout();
        std::vector<int> sizes;
        Bytes all;
        for (auto &[s, data] : b) {
            sizes.push_back(s);
            all.insert(all.end(), data.begin(), data.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.length;
        EXPECT_EQ(all, content) << c.length;
        // END closes the file and sets bin_fd back to -1, so the next case starts with no
        // descriptor open.
        EXPECT_EQ(transmit_callback_by_ymodem(YMODEM_EV_END, buf, &size), YMODEM_BLOCK);
        EXPECT_EQ(bin_fd, -1);
        unlink(path.c_str());
    }
    // A file that cannot be opened cancels at the header and leaves bin_fd at -1.
    snprintf(bin_file, sizeof bin_file, "%s/missing.bin", dir);
    uint8_t buf[1024];
    int size = 0;
    EXPECT_EQ(transmit_callback_by_ymodem(YMODEM_EV_HEADER, buf, &size), YMODEM_CANCEL);
    EXPECT_EQ(bin_fd, -1);
    rmdir(dir);
}

TEST(YmodemSource, EndAndAbortCloseOnlyTheirOwnFile)
{
    uint8_t buf[1024];
    int size = 0;
    struct Case {
        int event;
        int result;
    };
    // The raw values 4 and 7 both answer YMODEM_CANCEL; only 7 also closes an open file.
    const Case cases[] = {{.event = YMODEM_EV_END, .result = YMODEM_BLOCK},
                          {.event = YMODEM_EV_ABORT, .result = YMODEM_CANCEL},
                          {.event = 4, .result = YMODEM_CANCEL},
                          {.event = 7, .result = YMODEM_CANCEL}};
    for (const Case &c : cases) {
        // Without an open file: a descriptor of someone else stays open.
        int other = open("/dev/null", O_RDONLY);
        bin_fd = -1;
        EXPECT_EQ(transmit_callback_by_ymodem(c.event, buf, &size), c.result) << c.event;
        EXPECT_EQ(fcntl(other, F_GETFD), 0) << c.event;
        // With one: closed and forgotten, except by event 4.
        bin_fd = other;
        EXPECT_EQ(transmit_callback_by_ymodem(c.event, buf, &size), c.result) << c.event;
        if (c.event == 4) {
            EXPECT_EQ(bin_fd, other);
            close(other);
        } else {
            EXPECT_EQ(bin_fd, -1) << c.event;
            EXPECT_EQ(fcntl(other, F_GETFD), -1) << c.event;
        }
        // Reset so that no later test sees a descriptor number that was closed here.
        bin_fd = -1;
    }
}

}  // namespace
