// Metadata commands: splitting of command lines, and real commands run by
// the runner on the event loop (output, line ends, caps, time limits, the
// SIGKILL grace, and no child left behind), and the worker that keeps
// serving its gateways meanwhile.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "evloop.h"
#include "harness/mosquitto.h"
#include "harness/tarnwick.h"
#include "lwdevice.h"
#include "metadata.h"
#include "pktfwd_peer.h"

namespace {

using namespace std::chrono;

TEST(MetadataSplit, CommandLines) {
    struct Case {
        const char *line;
        int count;
        std::vector<std::string> argv;
    } cases[] = {
        {"echo 'a b' c\\ d", 3, {"echo", "a b", "c d"}},
        {"  ls\t -l   /tmp ", 3, {"ls", "-l", "/tmp"}},
        {"printf \"\" x", 3, {"printf", "", "x"}},
        {"a''b", 2, {"a", "b"}},
        {"echo 'back\\slash' \"it's\"", 3, {"echo", "back\\slash", "it's"}},
        {"a\\\\b \\'q", 2, {"a\\b", "'q"}},
        {"pre\"fix\"", 1, {"prefix"}},
        {"", 0, {}},
        {"   ", 0, {}},
        {"echo 'open", -1, {}},
        {"echo \"open", -1, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> argv;
        EXPECT_EQ(metadataSplitCommand(c.line, argv), c.count);
        if (c.count >= 0) {
            EXPECT_EQ(argv, c.argv);
        }
    }
}

class MetadataRunner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { evloopInit(); }
    void TearDown() override { metadataFree(set_); }

    // One loop pass; a short tick keeps the pass from waiting for the
    // runner's next period once the commands are done.
    static void pass() {
        static evloopTimeout tick;
        evloopTimeoutInit(&tick, "test-tick", [](void *) {}, nullptr);
        evloopTimeoutRegister(&tick, 0, 20000);
        evloopOnce();
        evloopTimeoutCancel(&tick);
    }

    // Runs one pass of the commands (name -> line) with the duration.
    void runPass(const std::vector<std::pair<std::string, std::string>> &cmds, int duration = 5) {
        json_object *meta = json_object_new_object(), *dyn = json_object_new_object(),
                    *list = json_object_new_object();
        for (auto &[name, line] : cmds) json_object_object_add(list, name.c_str(), json_object_new_string(line.c_str()));
        json_object_object_add(dyn, "commands", list);
        json_object_object_add(dyn, "max_execution_duration", json_object_new_int(duration));
        json_object_object_add(dyn, "execution_interval", json_object_new_int(3600));
        json_object_object_add(meta, "dynamic", dyn);
        set_ = metadataConfigRead(meta, nullptr);
        json_object_put(meta);
        ASSERT_TRUE(set_ && set_->commandsActive());
        metadataInit(set_);
        auto end = steady_clock::now() + seconds(duration + 10);
        while (set_->run.current >= 0 && steady_clock::now() < end) pass();
        ASSERT_EQ(set_->run.current, -1) << "pass did not end";
    }
    std::string result(int i) const {
        const auto &r = set_->results[size_t(i)];
        return r ? *r : "<none>";
    }
    metadataCommandSet *set_ = nullptr;
};

std::string readText(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[64];
        size_t n = fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        fclose(f);
    }
    return text;
}

// Zombies among our children (none may be left: the runner reaps its own).
int zombies() {
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string stat = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = fopen(stat.c_str(), "r");
        if (!f) continue;
        int pid, ppid;
        char comm[256], state;
        if (fscanf(f, "%d %255s %c %d", &pid, comm, &state, &ppid) == 4 && ppid == getpid() && state == 'Z') n++;
        fclose(f);
    }
    if (d) closedir(d);
    return n;
}

TEST_F(MetadataRunner, OutputsOfRealCommandsInOrder) {
    runPass({{"echo", "echo hello 'big world'"},
             {"crlf", "printf 'one\\ntwo\\r\\n'"},
             {"empty", "true"},
             {"missing", "/nonexistent/command"},
             {"open", "echo 'unterminated"},
             {"big", "head -c 1048576 /dev/zero"},
             {"fds", "ls /proc/self/fd"},
             {"cr", "printf 'a\\rb\\n'"}});
    EXPECT_EQ(result(0), "hello big world");
    // Line breaks inside are escaped: a result is one line in every format.
    EXPECT_EQ(result(1), "one\\ntwo");
    EXPECT_EQ(result(2), "");
    EXPECT_EQ(result(3), "TIMEOUT");
    EXPECT_EQ(result(4), "TIMEOUT");
    EXPECT_EQ(result(5), std::string(METADATA_OUTPUT_MAX, '\0'));
    // stdin, stdout, stderr and ls's own directory descriptor: nothing inherited.
    EXPECT_EQ(result(6), "0\\n1\\n2\\n3");
    EXPECT_EQ(result(7), "a\\rb");
    EXPECT_EQ(zombies(), 0);
}

TEST_F(MetadataRunner, CommandsPastTheDurationAreEnded) {
    auto start = steady_clock::now();
    runPass({{"slow", "sleep 30"}, {"stubborn", "sh -c 'trap \"\" TERM; exec sleep 30'"}, {"after", "echo done"}}, 1);
    auto took = steady_clock::now() - start;
    EXPECT_EQ(result(0), "TIMEOUT");
    EXPECT_EQ(result(1), "TIMEOUT");
    EXPECT_EQ(result(2), "done");
    // 1 s for the first, 1 s plus the 1 s grace for the second.
    EXPECT_GE(took, milliseconds(2900));
    EXPECT_LT(took, seconds(8));
    EXPECT_EQ(zombies(), 0);
}

// A command past its duration is ended with everything it started: the
// shell ignores SIGTERM and its sleep, a process of its own, too.
TEST_F(MetadataRunner, ATimedOutCommandEndsWithItsWholeProcessGroup) {
    std::string pidFile = "/tmp/metadata-group-" + std::to_string(getpid());
    runPass({{"stubborn", "sh -c 'echo $$ >" + pidFile + "; trap \"\" TERM; sleep 30; echo late'"},
             {"after", "echo done"}},
            1);
    EXPECT_EQ(result(0), "TIMEOUT");
    EXPECT_EQ(result(1), "done");
    pid_t group = pid_t(std::atol(readText(pidFile).c_str()));
    unlink(pidFile.c_str());
    ASSERT_GT(group, 0);
    // The sleep was the shell's child, not ours: gone all the same.
    auto end = steady_clock::now() + seconds(3);
    while (kill(-group, 0) == 0 && steady_clock::now() < end) pass();
    EXPECT_EQ(kill(-group, 0), -1) << "processes of group " << group << " still run";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(zombies(), 0);
}

TEST_F(MetadataRunner, DeinitKillsARunningChild) {
    json_object *meta = json_tokener_parse(
        R"({"dynamic":{"commands":{"s":"sleep 30"},"max_execution_duration":60,"execution_interval":60}})");
    set_ = metadataConfigRead(meta, nullptr);
    json_object_put(meta);
    metadataInit(set_);
    pid_t pid = set_->run.pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(metadataChildOwned(pid));
    metadataDeinit(set_);
    EXPECT_FALSE(metadataChildOwned(pid));
    EXPECT_EQ(kill(pid, 0), -1);  // reaped: the PID is gone
    EXPECT_EQ(zombies(), 0);
}

}  // namespace

namespace {

// The worker answers its gateways while a command runs.
TEST(MetadataWorker, DownlinksLeaveWhileACommandRuns) {
    harness::Mosquitto broker;
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(harness::makeDbmVersionTable());
    std::string cfg = harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json"));
    size_t at = cfg.find("\"gwlist\"");
    ASSERT_NE(at, std::string::npos);
    cfg.insert(at, R"("metadata":{"dynamic":{"commands":{"nap":"sleep 5"},"max_execution_duration":10,)"
                   R"("execution_interval":60}},)");
    harness::writeFile("/etc/tarnd/meta.json", cfg);
    harness::Tarnwick daemon;
    ASSERT_GT(daemon.start({"-f", "-S", "-V", "-d", "2", "-C", "/etc/tarnd/meta.json"}), 0);
    ASSERT_TRUE(daemon.waitLog("ENTER evloopRun")) << daemon.log();
    ASSERT_TRUE(daemon.waitLog("Child: ")) << daemon.log();
    pktfwd::Peer gw;
    ASSERT_TRUE(gw.pull()) << gw.errorText();
    lwtest::Device abp;
    abp.devAddr = 0x02aa0001;
    for (int i = 0; i < 16; i++) {
        abp.nwkSKey[size_t(i)] = uint8_t(std::stoul(std::string("2B7E151628AED2A6ABF7158809CF4F3C").substr(2 * size_t(i), 2), nullptr, 16));
        abp.appSKey[size_t(i)] = uint8_t(std::stoul(std::string("00112233445566778899AABBCCDDEEFF").substr(2 * size_t(i), 2), nullptr, 16));
    }
    pktfwd::Rxpk p;
    p.phy = abp.uplink(true, 1, {}, uint8_t(3), {0x03, 0x67, 0x01, 0x10});
    p.tmst = 5000000;
    auto sent = steady_clock::now();
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({p}), 500)) << daemon.log();
    auto down = gw.waitPullResp(500);
    ASSERT_TRUE(down) << daemon.log();
    EXPECT_LT(steady_clock::now() - sent, milliseconds(500));
    EXPECT_TRUE(lwtest::parseData(down->data)->ack());
    // The command was still running all along.
    EXPECT_EQ(daemon.log().find("nap -> "), std::string::npos);
    int st = daemon.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon.log();
}

}  // namespace
