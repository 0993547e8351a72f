/*
 * Checks the test harness itself: running and spawning processes with captured output, exit
 * status, timeouts and environment edits; copying fixture trees into the sandbox; a mosquitto
 * broker in plain and TLS form; starting and stopping the tarnwick daemon; and a syslog receiver
 * that splits each message into priority, identity, pid and text. Most tests drive a helper
 * through its normal path and then through one failure or edge case.
 */
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/syslog.h"
#include "harness/tarnwick.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;

TEST(HarnessRun, CapturesOutputStatusAndTimeout) {
    // The arguments are argv, environment edits, a timeout and standard input; cat copies the
    // given input after "out", so stdout is "out\nin\n" while stderr holds only "err\n".
    RunResult r = run({"sh", "-c", "echo out; echo err >&2; cat; exit 3"}, {}, 5s, "in\n");
    EXPECT_EQ(r.exitCode(), 3);
    EXPECT_EQ(r.out, "out\nin\n");
    EXPECT_EQ(r.err, "err\n");

    // "A=1" sets a variable and "-B" removes B, so $B expands to nothing and the output is "1-".
    r = run({"sh", "-c", "echo $A-$B"}, {"A=1", "-B"});
    EXPECT_EQ(r.out, "1-\n");

    // When the 200 ms limit passes the child is killed with SIGKILL, and the result reports
    // timedOut and that signal instead of an exit code.
    r = run({"sleep", "10"}, {}, 200ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal(), SIGKILL);
}

TEST(HarnessProcess, SpawnStopAndWait) {
    pid_t pid = spawn({"sleep", "30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processAlive(pid));
    // stopProcess sends the given signal and returns the wait status; sleep does not catch
    // SIGTERM, so it ends signalled rather than exited.
    int status = stopProcess(pid, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(processAlive(pid));
    // waitUntil gives false when the predicate never holds within the limit.
    EXPECT_FALSE(waitUntil([] { return false; }, 50ms));
}

TEST(HarnessFixture, CopiedOnlyIntoPrivatePaths) {
    std::string dir = std::string(getenv("SUITE_SCRATCH")) + "/fixture";
    ASSERT_EQ(run({"mkdir", "-p", dir + "/etc/config", dir + "/dev"}).exitCode(), 0);
    writeFile(dir + "/etc/config/tarnd", "config tarnd 'tarnd'\n");
    // A source directory that does not exist makes the copy fail.
    EXPECT_FALSE(copyFixture(dir + "/nonexistent"));
    // An empty directory outside the private paths is harmless.
    EXPECT_TRUE(copyFixture(dir));
    // Files land at the same path below the root, so the fixture's etc/config/tarnd becomes
    // /etc/config/tarnd.
    EXPECT_EQ(readFile("/etc/config/tarnd"), "config tarnd 'tarnd'\n");
    // /dev is a tmpfs of the sandbox, so a faulty guard cannot reach the host.
    writeFile(dir + "/dev/x", "x");
    // A fixture holding anything under dev is refused, and the access check shows /dev/x was not
    // created.
    EXPECT_FALSE(copyFixture(dir));
    EXPECT_EQ(access("/dev/x", F_OK), -1);
}

TEST(HarnessMosquitto, PlainBrokerCarriesMessages) {
    Mosquitto broker;
    ASSERT_TRUE(broker.start());
    // tcpAccepts reports whether a TCP connection to that local port succeeds.
    EXPECT_TRUE(tcpAccepts(1883));
    RunResult sub;
    std::thread t([&] {
        // -C 1 makes the subscriber exit after one message, and the 10 s limit ends the thread if
        // none arrives.
        sub = run({"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", "t/x", "-C", "1"}, {},
                  10s);
    });
    // Retained, so the subscriber gets it whenever it connects.
    RunResult pub = run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-t", "t/x", "-r",
                         "-m", "hello"});
    // Joining before the checks ensures the thread has finished writing sub.
    t.join();
    EXPECT_EQ(pub.exitCode(), 0) << pub.err;
    EXPECT_EQ(sub.out, "hello\n") << sub.err;
    // The pid is taken before stop so the check afterwards can confirm that very process is gone.
    pid_t pid = broker.pid();
    broker.stop();
    EXPECT_FALSE(processAlive(pid));
    EXPECT_FALSE(tcpAccepts(1883));
}

TEST(HarnessMosquitto, TlsBrokerChecksItsCertificate) {
    // The constructor argument picks the port, 8883 here against the 1883 the plain test relies
    // on.
    Mosquitto broker(8883);
    ASSERT_TRUE(broker.startTls());
    auto pub = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", "8883",
                                         "-t", "t", "-m", "x"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, {}, 10s).exitCode();
    };
    EXPECT_EQ(pub({"--cafile", broker.tls().caFile}), 0);
    // Another CA does not verify the broker.
    TlsFiles other = makeTlsFiles(std::string(getenv("SUITE_SCRATCH")) + "/other-ca");
    ASSERT_FALSE(other.caFile.empty());
    EXPECT_NE(pub({"--cafile", other.caFile}), 0);
}

TEST(HarnessTarnwick, StartsWaitsAndStops) {
    // The daemon is started only after the table exists, so a failure here stops the test first.
    ASSERT_TRUE(makeDbmVersionTable());
    Tarnwick t;
    ASSERT_GT(t.start({"-f", "-V"}), 0);
    // The event-loop trace shows startup finished before stop() signals the daemon.
    ASSERT_TRUE(t.waitLog("ENTER evloopRun")) << t.log();
    int status = t.stop();
    // stop returns the wait status; exit code 0 plus "Exiting..." in the log show the daemon
    // handled the stop signal itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(t.log().find("Exiting..."), std::string::npos);
}

TEST(HarnessSyslog, ReceivesPriorityIdentityAndText) {
    SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    // LOG_PID adds the process id to each message, which the receiver parses into pid.
    openlog("harness-id", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "first %d", 1);
    syslog(LOG_INFO, "second");
    closelog();
    // Waiting for the later message lets the size check expect both.
    ASSERT_TRUE(rx.waitFor("second"));
    auto msgs = rx.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].ident, "harness-id");
    EXPECT_EQ(msgs[0].pid, getpid());
    // Facility macros are stored shifted left by 3, while the receiver reports the bare facility
    // number.
    EXPECT_EQ(msgs[0].facility, LOG_DAEMON >> 3);
    EXPECT_EQ(msgs[0].severity, LOG_ERR);
    EXPECT_EQ(msgs[0].text, "first 1");
    EXPECT_EQ(msgs[1].severity, LOG_INFO);
    rx.clear();
    EXPECT_TRUE(rx.messages().empty());
}

}  // namespace
