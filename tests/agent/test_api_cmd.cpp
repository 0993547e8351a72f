// api_cmd runs a netstat stand-in by argv, filters its lines here and
// uploads them; nothing of the request reaches a shell.
#include "action_support.h"
#include "api_cmd.h"

#include "harness/process.h"
#include "harness/syslog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// The scratch directory comes from SUITE_SCRATCH and falls back to /run/suite when it is unset.
std::string scratch() { return std::getenv("SUITE_SCRATCH") ? std::getenv("SUITE_SCRATCH") : "/run/suite"; }

// Each call of the upload hook records its cid and the output file's text at that moment. rc is
// what the hook returns.
struct Uploads {
    std::vector<std::string> cids, texts;
    int rc = 0;
};
// A function-local static, so the captureless lambda hook can reach it.
Uploads &uploads() {
    static Uploads u;
    return u;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct ApiCmd : ::testing::Test {
    // Once per suite, a netstat script is written into scratch/apicmd-bin and that directory is
    // put first in PATH, so a PATH lookup of netstat runs it. The script appends its arguments to
    // netstat.args and saves its blocked and ignored signal masks in netstat.sig. On --slow it
    // sleeps 30 s. It prints a header, two LISTEN lines and a udp line, plus one line on stderr.
    static void SetUpTestSuite() {
        std::string bin = scratch() + "/apicmd-bin";
        ::mkdir(bin.c_str(), 0755);
        harness::writeFile(bin + "/netstat",
                           "#!/bin/sh\n"
                           "echo \"$*\" >>" + scratch() + "/netstat.args\n"
                           "grep -E '^Sig(Blk|Ign):' /proc/$$/status >" + scratch() + "/netstat.sig\n"
                           "[ \"$1\" = --slow ] && sleep 30\n"
                           "echo 'Proto Recv-Q Send-Q Local Address  Foreign Address State'\n"
                           "echo 'tcp        0      0 127.0.0.1:1883 0.0.0.0:*       LISTEN'\n"
                           "echo 'udp        0      0 0.0.0.0:1700   0.0.0.0:*'\n"
                           "echo 'tcp        0      0 0.0.0.0:22     0.0.0.0:*       LISTEN'\n"
                           "echo 'warning: on stderr' >&2\n",
                           0755);
        ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    }
    void SetUp() override {
        resetPublished();
        uploads() = {};
        action_hooks h = minimalHooks();
        // The file is read inside the hook because later checks expect it gone once the upload
        // returns.
        h.api_cmd_upload = [](const char *cid) {
            uploads().cids.push_back(cid);
            uploads().texts.push_back(harness::readFile(API_CMD_OUTPUT_FILE));
            return uploads().rc;
        };
        actions_init(&h, "gw");
        // The echo queue is emptied so each test counts only its own echoes.
        action_echo_clear();
        ::unlink(API_CMD_OUTPUT_FILE);
        ::unlink((scratch() + "/netstat.args").c_str());
    }
    void TearDown() override {
        action_echo_clear();
        actions_init(nullptr, nullptr);
    }
};

TEST_F(ApiCmd, UploadsOnlyTheMatchingLines) {
    // Dispatched with the quit signals blocked and SIGPIPE ignored, as on
    // the worker thread: netstat starts with neither.
    sigset_t quit, old;
    sigemptyset(&quit);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&quit, sig);
    pthread_sigmask(SIG_BLOCK, &quit, &old);
    auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    // The "-tu  -ln" options have two spaces, but the script logs "-tu -ln". This shows they
    // arrive as separate arguments, which $* joins with one space.
    dispatch("api_cmd", R"({"command":"netstat","parameters":{"options":"-tu  -ln","grep":"LISTEN$"}})", "cid-9");
    std::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Both masks are all zero: the child started with nothing blocked and nothing ignored,
    // although dispatch ran under the quit mask with SIGPIPE ignored.
    EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", harness::readFile(scratch() + "/netstat.sig"));
    ASSERT_EQ(std::vector<std::string>{"cid-9"}, uploads().cids);
    EXPECT_EQ("tcp        0      0 127.0.0.1:1883 0.0.0.0:*       LISTEN\n"
              "tcp        0      0 0.0.0.0:22     0.0.0.0:*       LISTEN\n",
              uploads().texts[0]);
    EXPECT_EQ("-tu -ln\n", harness::readFile(scratch() + "/netstat.args"));
    // Each dispatch of a valid netstat request queues exactly one echo.
    EXPECT_EQ(1u, drainEchoes().size());

    // Without a filter: everything, stderr included.
    dispatch("api_cmd", R"({"command":"netstat","parameters":{"options":"--numeric"}})");
    ASSERT_EQ(2u, uploads().texts.size());
    EXPECT_NE(std::string::npos, uploads().texts[1].find("udp "));
    EXPECT_NE(std::string::npos, uploads().texts[1].find("warning: on stderr"));

    // The upload cannot start: no echo, no file left.
    uploads().rc = -1;
    dispatch("api_cmd", R"({"command":"netstat","parameters":{}})");
    EXPECT_FALSE(exists(API_CMD_OUTPUT_FILE));
    EXPECT_EQ(1u, action_echo_queued());
}

TEST_F(ApiCmd, InjectionsRunNothingAndMakeNoFile) {
    harness::SyslogReceiver syslog;
    ASSERT_TRUE(syslog.ok());
    // The log names a refusal as such; "Executing" only for what runs.
    const struct {
        const char *data, *logged;
    } cases[] = {
        {R"J({"command":"netstat","parameters":{"options":"-a; touch /tmp/apicmd-pwned"}})J", "refused netstat options"},
        {R"J({"command":"netstat","parameters":{"options":"-a `touch /tmp/apicmd-pwned`"}})J", "refused netstat options"},
        {R"J({"command":"netstat","parameters":{"options":"-a > /tmp/apicmd-pwned"}})J", "refused netstat options"},
        {R"J({"command":"netstat","parameters":{"options":"$(touch /tmp/apicmd-pwned)"}})J", "refused netstat options"},
        {R"J({"command":"netstat","parameters":{"options":"-"}})J", "refused netstat options"},
        {R"J({"command":"netstat","parameters":{"options":"-a","grep":"x; touch /tmp/apicmd-pwned"}})J", "Executing"},
        {R"J({"command":"netstat","parameters":{"options":"-a","grep":"$(touch /tmp/apicmd-pwned)"}})J", "Executing"},
        {R"J({"command":"netstat","parameters":{"options":"-a","grep":"\\("}})J", "invalid grep expression"},
    };
    for (const auto &c : cases) {
        syslog.clear();
        dispatch("api_cmd", c.data);
        EXPECT_EQ(1u, drainEchoes().size()) << c.data;  // the echo still goes out
        EXPECT_TRUE(uploads().cids.empty()) << c.data;
        EXPECT_FALSE(exists(API_CMD_OUTPUT_FILE)) << c.data;
        EXPECT_TRUE(syslog.waitFor(c.logged)) << c.data;
        // For refused cases, the log must not contain "Executing" at all.
        if (std::string(c.logged) != "Executing") {
            EXPECT_EQ(syslog.texts().find("Executing"), std::string::npos) << syslog.texts();
        }
    }
    // None of the touch commands embedded in the cases created its file.
    EXPECT_FALSE(exists("/tmp/apicmd-pwned"));
    // Only the two filters that are plain expressions ran netstat.
    EXPECT_EQ("-a\n-a\n", harness::readFile(scratch() + "/netstat.args"));

    // Anything but netstat, or no parameters: no echo.
    dispatch("api_cmd", R"({"command":"sh","parameters":{"options":"-c id"}})");
    dispatch("api_cmd", R"({"command":"netstat"})");
    EXPECT_EQ(0u, action_echo_queued());
}

TEST_F(ApiCmd, TimeoutIsClampedAndEndsTheWholeGroup) {
    // The timeouts "1", "-4" and "0.2" each end the 30 s script after at least 0.9 s and under 5
    // s. The run is killed, so there is no upload and no output file.
    for (const char *timeout : {"1", "-4", "0.2"}) {
        auto begin = std::chrono::steady_clock::now();
        dispatch("api_cmd", std::string(R"({"command":"netstat","parameters":{"options":"--slow","timeout":)") +
                                timeout + "}}");
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(took, 900ms) << timeout;
        EXPECT_LT(took, 5s) << timeout;
        EXPECT_EQ(1u, drainEchoes().size());
        EXPECT_TRUE(uploads().cids.empty());
        EXPECT_FALSE(exists(API_CMD_OUTPUT_FILE));
    }
    // The killed group took its sleep along.
    auto r = harness::run({"pgrep", "-f", "sleep 30"});
    EXPECT_NE(0, r.exitCode()) << r.out;
}

}  // namespace
