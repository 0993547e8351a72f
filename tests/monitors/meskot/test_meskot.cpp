// meskot against a card stood in for by a tmpfs mounted from the card's
// device name, and the sandbox's mosquitto broker.
#include "../montest.h"
#include "harness/mosquitto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kTopic = "sd_health_info";
// Passed as MONITOR_SECOND_MS, so "-t 5" means 500 ms here.
constexpr int kSecondMs = 100;  // one monitor second in these tests
// meskot writes this text to sd_health.txt on the card and reads it back.
const std::string kPattern = "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ";
// The exact documents for status 1 (not mounted) and status 2 (read or write failed).
const std::string kNotMounted = R"({"fail_reason":"mount dev sd card fail","sd_status":1})";
const std::string kReadWriteFailed = R"({"fail_reason":"read or write fail","sd_status":2})";

class Meskot : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()); }
    void TearDown() override {
        if (pid > 0) harness::stopProcess(pid);
        // A lazy detach lets teardown go on even if the monitor still holds a file on the card.
        for (const std::string &d : mounted) umount2(d.c_str(), MNT_DETACH);
    }

    // An 8 MB card at dir, mounted from "/dev/mmcblk0p1".
    void mountCard(const std::string &dir) {
        ASSERT_EQ(harness::run({"mkdir", "-p", dir}).exitCode(), 0);
        // Mounting the tmpfs with "/dev/mmcblk0p1" as its source puts that device name into the
        // mount table.
        harness::RunResult r = harness::run({"mount", "-t", "tmpfs", "-o", "size=8M", "/dev/mmcblk0p1", dir});
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        mounted.push_back(dir);
    }
    void start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {montest::program("meskot")};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = harness::spawn(argv, {"MONITOR_SECOND_MS=" + std::to_string(kSecondMs)});
        ASSERT_GT(pid, 0);
    }
    // Waits until the retained document on topic is want.
    bool waitDoc(const std::string &want, const std::string &topic = kTopic) {
        // last keeps the most recent document for failure messages; polled every 50 ms for up to
        // 15 s.
        return harness::waitUntil([&] { return (last = montest::retained(topic)) == want; }, 15s, 50ms);
    }
    std::string waitAnyDoc(const std::string &topic = kTopic) {
        // Returns an empty string if nothing arrived within 15 s.
        harness::waitUntil([&] { return !(last = montest::retained(topic)).empty(); }, 15s, 50ms);
        return last;
    }
    // The healthy document as statvfs sees the card now.
    static std::string healthyDoc(const std::string &dir) {
        struct statvfs st{};
        EXPECT_EQ(statvfs(dir.c_str(), &st), 0);
        // Sizes in bytes, shifted down by 20 to whole MB and rounded down; the percent is integer
        // division.
        const unsigned long long total = 1ULL * st.f_blocks * st.f_frsize, avail = 1ULL * st.f_bavail * st.f_frsize;
        return R"({"sd_status":0,"totalsize_m":)" + std::to_string(total >> 20) + R"(,"freesize_M":)" +
               std::to_string(avail >> 20) + R"(,"free_percent":)" + std::to_string(avail * 100 / total) + "}";
    }

    harness::Mosquitto broker;
    pid_t pid = -1;
    std::vector<std::string> mounted;
    std::string last;
};

TEST_F(Meskot, Usage) {
    const std::string head = "Usage: meskot [<options> ...]\n\nmeskot recognizes these options:\n";
    harness::RunResult help = harness::run({montest::program("meskot"), "-h"});
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_EQ(help.err.rfind(head, 0), 0u) << help.err;
    EXPECT_NE(help.err.find("-p        mqtt topic, default is sd_health_info\n"), std::string::npos);
    // After getopt's own complaint.
    harness::RunResult unknown = harness::run({montest::program("meskot"), "-x"});
    EXPECT_EQ(unknown.exitCode(), 0);
    EXPECT_NE(unknown.err.find(head), std::string::npos) << unknown.err;
}

TEST_F(Meskot, HealthyCardPublishesItsSizesEachPeriod) {
    const std::string card = "/run/suite/card";
    mountCard(card);
    // A fill that leaves the free space in the middle of a megabyte.
    ASSERT_EQ(harness::run({"dd", "if=/dev/zero", "of=" + card + "/fill", "bs=512K", "count=7"}).exitCode(), 0);
    start({"-t", "5"});
    const std::string doc = waitAnyDoc();
    EXPECT_EQ(doc, healthyDoc(card));  // measured while the monitor sleeps
    EXPECT_EQ(montest::keysOf(doc),
              (std::vector<std::string>{"sd_status", "totalsize_m", "freesize_M", "free_percent"}));
    // size=8M gives the card exactly 8 MB of blocks.
    EXPECT_EQ(montest::Doc(doc).integer("totalsize_m"), 8);
    EXPECT_EQ(harness::readFile(card + "/sd_health.txt"), kPattern);
    harness::stopProcess(pid);
    pid = -1;

    // Each period another message: the retained one, then new ones.
    start({"-t", "2"});
    auto t0 = Clock::now();
    harness::RunResult r = harness::run({"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", kTopic, "-C", "4"}, {},
                                        20s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // Three fresh messages after the retained one span at least two periods of 2 × 100 ms.
    EXPECT_GE(ms, 2 * 2 * kSecondMs);
}

TEST_F(Meskot, DeviceTextIsFoundAsASubstring) {
    mountCard("/run/suite/card");
    // "mmcblk0" is found inside "/dev/mmcblk0p1".
    start({"-i", "mmcblk0"});
    EXPECT_EQ(montest::Doc(waitAnyDoc()).integer("sd_status"), 0) << last;
    harness::stopProcess(pid);
    // "mmcblk1" is in no source name, so the card counts as not mounted; -t 1 makes the next
    // document come quickly.
    start({"-i", "mmcblk1", "-t", "1"});
    EXPECT_TRUE(waitDoc(kNotMounted)) << last;
}

TEST_F(Meskot, ReadOnlyAndUnmountedCards) {
    const std::string card = "/run/suite/card";
    mountCard(card);
    start({"-t", "1"});
    EXPECT_EQ(montest::Doc(waitAnyDoc()).integer("sd_status"), 0) << last;

    // Remounting read-only makes the write of the test file fail, which gives status 2.
    ASSERT_EQ(harness::run({"mount", "-o", "remount,ro", card}).exitCode(), 0);
    EXPECT_TRUE(waitDoc(kReadWriteFailed)) << last;

    // The monitor may hold the test file open for a moment.
    EXPECT_TRUE(harness::waitUntil([&] { return umount(card.c_str()) == 0; }, 10s));
    // The plain unmount succeeded, so TearDown has nothing left to detach.
    mounted.clear();
    EXPECT_TRUE(waitDoc(kNotMounted)) << last;
}

// Whatever stands at the test file's name is removed before the test:
// a directory tree whole, a link as a link (what it leads to stays).
TEST_F(Meskot, WhateverHoldsTheTestFilesNameIsRemoved) {
    const std::string card = "/run/suite/card", name = card + "/sd_health.txt";
    const std::string outside = "/run/suite/outside";
    mountCard(card);
    ASSERT_EQ(harness::run({"mkdir", "-p", outside + "/inner"}).exitCode(), 0);
    harness::writeFile(outside + "/inner/keep", "k");
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> make;
    } cases[] = {
        {"directory tree",
         {{"mkdir", "-p", name + "/a/b"},
          {"touch", name + "/a/b/f", name + "/top"},
          {"ln", "-s", outside, name + "/a/link"}}},
        {"link to a directory", {{"ln", "-s", outside, name}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the obstacle at the test file's name before meskot starts.
        for (const auto &argv : c.make) ASSERT_EQ(harness::run(argv).exitCode(), 0);
        start({"-t", "60"});
        EXPECT_EQ(montest::Doc(waitAnyDoc()).integer("sd_status"), 0) << last;
        EXPECT_EQ(harness::readFile(name), kPattern);
        // The file behind the link survives, so meskot removed the link rather than what it
        // pointed to.
        EXPECT_EQ(harness::readFile(outside + "/inner/keep"), "k");
        harness::stopProcess(pid);
        pid = -1;
        // The test file is removed so the next case starts from an empty name.
        ASSERT_EQ(unlink(name.c_str()), 0);
        // A retained empty message clears the broker's retained document, so the next waitAnyDoc
        // waits for the new run.
        harness::run({"mosquitto_pub", "-r", "-n", "-h", "127.0.0.1", "-p", "1883", "-t", kTopic});
    }
}

TEST_F(Meskot, MountPointWithABlank) {
    // The mount table shows a blank in a mount point as \040; a healthy document shows the card
    // was still found and measured.
    const std::string card = "/run/suite/sd card";
    mountCard(card);
    ASSERT_EQ(harness::run({"dd", "if=/dev/zero", "of=" + card + "/fill", "bs=512K", "count=3"}).exitCode(), 0);
    start({"-t", "5"});
    const std::string doc = waitAnyDoc();
    EXPECT_EQ(doc, healthyDoc(card));
    EXPECT_EQ(harness::readFile(card + "/sd_health.txt"), kPattern);
}

TEST_F(Meskot, TopicArrivesVerbatim) {
    mountCard("/run/suite/card");
    // The topic holds a quote and a command substitution that must reach the broker unchanged.
    const std::string topic = "sd'health$(touch /tmp/ran)";
    start({"-p", topic, "-t", "5"});
    EXPECT_EQ(montest::Doc(waitAnyDoc(topic)).integer("sd_status"), 0) << last;
    struct stat st;
    // The file is absent, so the topic never went through a shell.
    EXPECT_NE(stat("/tmp/ran", &st), 0);
}

}  // namespace
