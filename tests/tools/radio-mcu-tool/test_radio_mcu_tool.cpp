// radio-mcu-tool against the MCU peer behind socat (a raw pty) and, for
// firmware updates, the real YMODEM receiver rb.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Everything the tests create lives here: the pty link, the peer's log, rb's received files and
// the update sources.
const std::string kScratch = "/run/suite/mcu";
// socat creates this symlink to its pty, and the tool opens it as DevName.
const std::string kTty = kScratch + "/tty";
// Passed to the peer as --recv-dir; received files land here under the name from the YMODEM
// header.
const std::string kRecv = kScratch + "/recv";
// Tests chdir here, so a relative BinFile given to -u resolves to a file written by writeSource.
const std::string kSrc = kScratch + "/src";

// Expected usage lines after the first, compared verbatim with their spacing.
const char *const kUsage[] = {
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

std::string repeat(const std::string &line, int times)
{
    std::string r;
    for (int i = 0; i < times; i++)
        r += line;
    return r;
}

class RadioMcuTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Outside the sandbox every test stops here, before anything is created under /run.
        ASSERT_NE(getenv("SUITE_IN_SANDBOX"), nullptr) << "runs only in the sandbox";
        fs::create_directories(kRecv);
        fs::create_directories(kSrc);
        ASSERT_EQ(chdir(kSrc.c_str()), 0);
        tool_ = harness::binaryPath("tools/radio-mcu-tool/radio-mcu-tool");
    }

    void TearDown() override { stopMcu(); }

    void startMcu(std::vector<std::string> args = {})
    {
        // The peer runs as socat's EXEC side; extra arguments are joined with single spaces and no
        // quoting, so none may contain a space.
        std::string exec = "EXEC:python3 " + harness::sourcePath("tests/peers/radio-mcu/mcu_peer.py") +
                           " --log " + kScratch + "/log --recv-dir " + kRecv;
        for (auto &a : args)
            exec += " " + a;
        // raw,echo=0 keeps the pty from changing or echoing bytes, so frames and YMODEM packets
        // pass through as sent.
        socat_ = harness::spawn({"socat", "pty,raw,echo=0,link=" + kTty, exec});
        // The link exists only once socat has made the pty; starting the tool earlier would fail
        // to open it.
        ASSERT_TRUE(harness::waitUntil([] { return fs::exists(kTty); }));
    }

    void stopMcu()
    {
        // The guard and the reset make stopMcu harmless when no peer runs or when it is called a
        // second time, as TearDown does after tests that stop the peer themselves.
        if (socat_ > 0)
            harness::stopProcess(socat_);
        socat_ = -1;
    }

    harness::RunResult tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        // Each run has a limit of 120 seconds, the longest wait in this file, which also covers a
        // full update.
        return harness::run(argv, {}, 120s);
    }

    static std::vector<std::string> log()
    {
        std::vector<std::string> lines;
        std::istringstream in(harness::readFile(kScratch + "/log"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // Waits until the peer has recorded want (it logs as it reads).
    static bool logged(const std::vector<std::string> &want)
    {
        // The whole log must equal want; a missing or extra entry keeps polling until the 5
        // seconds run out.
        return harness::waitUntil([&] { return log() == want; }, 5s);
    }

    std::string usage() const
    {
        // The tool names itself by argv[0], which here is the full tool_ path.
        std::string u = "Usage: " + tool_ + " -v/-t/-r/-p/-s/-u DevName BaudRate BinFile\n";
        for (const char *l : kUsage)
            u += std::string(l) + "\n";
        return u;
    }

    std::string tool_;
    pid_t socat_ = -1;
};

TEST_F(RadioMcuTool, UsageAndRefusedArguments)
{
    // With no arguments the tool prints usage and exits 0.
    auto r = tool({});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, usage());
    // Five arguments after the program name are one too many, so usage again.
    r = tool({"-v", "a", "0", "b", "c"});
    EXPECT_EQ(r.out, usage());

    startMcu();
    // An unknown option still echoes DevName first, then prints usage.
    r = tool({"-x", kTty});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "DevName: " + kTty + "\n" + usage());

    // 5 + 35 makes 40 characters, one more than DevName accepts.
    std::string longDev = "/dev/" + std::string(35, 'd');  // 40 characters
    r = tool({"-v", longDev});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "DevName too long: at most 39 characters.\n");
    // 64 characters, one over the BinFile limit of 63.
    r = tool({"-u", kTty, "0", std::string(64, 'f')});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "BinFile too long: at most 63 characters.\n");
    // Baud value 9 lies outside 0 to 3 and is reported as a failed UART open.
    r = tool({"-v", kTty, "9"});
    EXPECT_EQ(r.out, "DevName: " + kTty + "\nUart open failed.\n");
    // None of these runs sent anything to the peer or ran an outside command.
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(harness::readFile(getenv("SUITE_CALLS_LOG")), "");
}

TEST_F(RadioMcuTool, VersionInApplicationMode)
{
    startMcu();
    for (const char *baud : {"0", "1", "2", "3"}) {
        auto r = tool({"-v", kTty, baud});
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "DevName: " + kTty + "\n52 01 06 00 c5 05 \nReading Version: 2.1.0007\n"
                         "Default Version: 1.0.0002\n") << baud;
    }
    std::vector<std::string> want;
    // Every run sends the text command at+version first and then the version frame, so the peer
    // logs one pair per run.
    for (int i = 0; i < 4; i++) {
        want.push_back("text at+version");
        want.push_back("frame 52 01 06 00 c5 05");
    }
    EXPECT_TRUE(logged(want));
}

TEST_F(RadioMcuTool, VersionInBootloaderMode)
{
    // In bootloader mode only the text command is logged, no frame follows, and the version prints
    // as 0.0.0000.
    startMcu({"--mode", "boot"});
    auto r = tool({"-v", kTty});
    EXPECT_EQ(r.out, "DevName: " + kTty + "\nReading Version: 0.0.0000\n");
    EXPECT_TRUE(logged({"text at+version"}));
}

TEST_F(RadioMcuTool, TimerStatePublicNetworkAndReboot)
{
    struct Case {
        const char *option;
        std::string out;
        std::string frame;
    };
    // 305419896 is 0x12345678, the peer's timer value; for -p the output holds the same 7-byte
    // frame line twice.
    const Case cases[] = {
        {.option = "-t", .out = "52 06 06 00 55 80 \nTimer value: 305419896\n",
         .frame = "frame 52 06 06 00 55 80"},
        {.option = "-s", .out = "52 07 06 00 65 b7 \nState value: 3\n",
         .frame = "frame 52 07 06 00 65 b7"},
        {.option = "-p", .out = "52 08 07 00 01 c3 41 \n52 08 07 00 01 c3 41 \n",
         .frame = "frame 52 08 07 00 01 c3 41"},
        {.option = "-r", .out = "52 05 06 00 05 d9 \nReboot success.\n",
         .frame = "frame 52 05 06 00 05 d9"},
    };
    for (const Case &c : cases) {
        // A fresh peer and an emptied log for each case, so logged sees only that option's frame.
        startMcu();
        auto r = tool({c.option, kTty});
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "DevName: " + kTty + "\n" + c.out) << c.option;
        EXPECT_TRUE(logged({c.frame})) << c.option;
        stopMcu();
        fs::remove(kScratch + "/log");
    }
}

struct Broken {
    const char *mode;
    const char *option;
    std::string attempt;  // printed on each of the 6 tries
    // Printed once, after the last of the tries.
    std::string failure;
};

// Gives gtest a readable form of each parameter in failure output.
void PrintTo(const Broken &b, std::ostream *os) { *os << b.mode << " " << b.option; }

class RadioMcuBroken : public RadioMcuTool, public ::testing::WithParamInterface<Broken> {};

TEST_P(RadioMcuBroken, SixTriesThenFailure)
{
    const Broken &b = GetParam();
    startMcu({"--broken", b.mode});
    auto r = tool({b.option, kTty});
    EXPECT_EQ(r.exitCode(), 0);
    // The request printed before each try depends on the option; -v falls through to the version
    // frame.
    std::string frame = std::string(b.option) == "-t"   ? "52 06 06 00 55 80 \n"
                        : std::string(b.option) == "-s" ? "52 07 06 00 65 b7 \n"
                        : std::string(b.option) == "-p" ? "52 08 07 00 01 c3 41 \n"
                                                        : "52 01 06 00 c5 05 \n";
    // Each of the six tries prints the request and the attempt message, then one failure line ends
    // the output.
    EXPECT_EQ(r.out, "DevName: " + kTty + "\n" + repeat(frame + b.attempt + "\n", 6) + b.failure +
                         "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RadioMcuBroken,
    ::testing::Values(Broken{"crc", "-t", "Checking crc failed.", "Reading timer failed."},
                      Broken{"long", "-t", "Reading data size error.", "Reading timer failed."},
                      Broken{"short", "-t", "Reading data size error.", "Reading timer failed."},
                      Broken{"beyond", "-t", "Reading data size error.", "Reading timer failed."},
                      Broken{"silent", "-t", "Reading datas failed.", "Reading timer failed."},
                      Broken{"crc", "-s", "Checking crc failed.", "Reading radio state failed."},
                      Broken{"crc", "-p", "Checking crc failed.",
                             "LoRaWAN public network ACK failed."},
                      Broken{"long", "-v", "Reading data size error.", "Reading version failed."}),
    [](const auto &info) {
        // Names such as crc_t: the mode, an underscore and the option without its dash.
        return std::string(info.param.mode) + "_" + std::string(info.param.option + 1);
    });

TEST_F(RadioMcuTool, SigintWhileWaiting)
{
    // A silent peer leaves the tool waiting for a reply, which gives time to send SIGINT.
    startMcu({"--broken", "silent"});
    std::string out = kScratch + "/out";
    pid_t pid = harness::spawn({tool_, "-t", kTty}, {}, out);
    // Sending the signal only once the timer request is in the output makes it land while the tool
    // waits for the reply.
    ASSERT_TRUE(harness::waitUntil(
        [&] { return harness::readFile(out).find("52 06 06 00") != std::string::npos; }));
    kill(pid, SIGINT);
    int status = harness::waitExit(pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The tool must exit on its own with status 1 rather than die from the signal, and print Exit
    // process2 as its last line.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text = harness::readFile(out);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "DevName: " + kTty + "\n");
    EXPECT_TRUE(text.ends_with("Exit process2\n")) << text;
}

void writeSource(const std::string &name, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = char((i * 131 + i / 1024) & 0xff);
    harness::writeFile(kSrc + "/" + name, data);
}

// A whole update in bootloader mode: the file arrives byte for byte and the
// new version is read afterwards.
class RadioMcuUpdate : public RadioMcuTool, public ::testing::WithParamInterface<size_t> {};

TEST_P(RadioMcuUpdate, FileArrivesWhole)
{
    size_t size = GetParam();
    std::string name = "fw-" + std::to_string(size) + ".bin";
    writeSource(name, size);
    startMcu({"--mode", "boot"});
    auto r = tool({"-u", kTty, "0", name});
    EXPECT_EQ(r.exitCode(), 0);
    // In boot mode the peer answers the bootloader version check with state 0.
    EXPECT_NE(r.out.find("Reading bootloader version success, mcu state: 0.\n"), std::string::npos);
    // Already in the bootloader, the tool must not send the boot command.
    EXPECT_EQ(r.out.find("Writing boot success."), std::string::npos);
    // After the transfer the tool reads the version again and gets the peer's updated value
    // 2.2.0001.
    EXPECT_NE(r.out.find("Transmit datas success.\n52 01 06 00 c5 05 \nReading Version: 2.2.0001\n"),
              std::string::npos)
        << r.out;
    // rb stores the file in kRecv under its sent name, and it must match the source byte for byte.
    EXPECT_EQ(harness::readFile(kRecv + "/" + name), harness::readFile(kSrc + "/" + name));
    EXPECT_TRUE(logged({"text at+version", "text at+update", "rb exit 0", "text at+version",
                        "frame 52 01 06 00 c5 05"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RadioMcuUpdate,
                         ::testing::Values(1, 100, 128, 129, 1023, 1024, 1025, 30216));

TEST_F(RadioMcuTool, UpdateFromApplicationWithBuiltInImage)
{
    startMcu();
    // Without a BinFile the built-in image is sent.
    auto r = tool({"-u", kTty});
    EXPECT_EQ(r.exitCode(), 0);
    // killall lora_pkt_fwd is the only outside command the update runs.
    EXPECT_EQ(harness::readFile(getenv("SUITE_CALLS_LOG")), "killall lora_pkt_fwd\n");
    // In application mode the bootloader check fails with state 1, so the tool sends the boot
    // frame 52 02 and then at+update, as the peer's log below records.
    EXPECT_NE(r.out.find("Reading bootloader version failed, mcu state: 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("Writing boot success.\nWriting update success.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Transmit ArrayConut: 30216, ArraySize: 30216.\nTransmit datas success.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Reading Version: 2.2.0001\n"), std::string::npos);
    // The copy rb received as zel.bin must equal builtin-image.bin from the build.
    std::string image = harness::readFile(harness::binaryPath("tools/radio-mcu-tool/builtin-image.bin"));
    EXPECT_EQ(image.size(), 30216u);
    EXPECT_EQ(harness::readFile(kRecv + "/zel.bin"), image);
    EXPECT_TRUE(logged({"text at+version", "frame 52 02 06 00 95 5c", "text at+update", "rb exit 0",
                        "text at+version", "frame 52 01 06 00 c5 05"}));
}

TEST_F(RadioMcuTool, FailedTransfersEndTheUpdate)
{
    struct Case {
        const char *name;
        std::vector<std::string> peer;
        std::string file;
    };
    // Written once and shared by both cases.
    writeSource("fw.bin", 30216);
    const Case cases[] = {
        {.name = "missing file", .peer = {"--mode", "boot"}, .file = "missing.bin"},
        {.name = "receiver cancels", .peer = {"--mode", "boot", "--cancel-after", "6000"},
         .file = "fw.bin"},
    };
    for (const Case &c : cases) {
        // Emptied per case, since killall is expected exactly once per run.
        harness::writeFile(getenv("SUITE_CALLS_LOG"), "");
        startMcu(c.peer);
        auto r = tool({"-u", kTty, "0", c.file});
        EXPECT_EQ(r.exitCode(), 0);
        // killall runs even when the file is missing, so it happens before the file is opened.
        EXPECT_EQ(harness::readFile(getenv("SUITE_CALLS_LOG")), "killall lora_pkt_fwd\n") << c.name;
        EXPECT_TRUE(r.out.ends_with("Transmit datas failed.\n")) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("Transmit datas success."), std::string::npos) << c.name;
        // A failed transfer skips the version read that follows a successful one.
        EXPECT_EQ(r.out.find("Reading Version"), std::string::npos) << c.name;
        // The receiver was told to stop: rb has ended.
        EXPECT_TRUE(harness::waitUntil([] {
            for (auto &l : log())
                if (l.starts_with("rb "))
                    return true;
            return false;
        }, 15s)) << c.name;
        // A partial or absent file passes; only a complete copy would mean the transfer did not
        // fail.
        EXPECT_FALSE(fs::exists(kRecv + "/fw.bin") &&
                     harness::readFile(kRecv + "/fw.bin") == harness::readFile(kSrc + "/fw.bin"));
        stopMcu();
        fs::remove(kScratch + "/log");
    }
}

}  // namespace
