// trobik against a station peer on a UNIX socket, a fake init script of the
// station's service and a syslog receiver.
#include "../montest.h"
#include "harness/syslog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <chrono>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Default socket path of trobik when no -s is given, as its help text states; Station binds here
// by default so the two meet without options.
constexpr const char *kSocket = "/tmp/run/health.sock";
// The exact line the fake init script writes to the calls log for a restart; restarts() counts
// only lines equal to it.
constexpr const char *kRestart = "init.d/sx130x_station restart";
// One monitor second lasts this long in the tests.
constexpr int kSecondMs = 200;

// How Station replies: Exact sends "heartbeat_response", Newline adds a trailing newline, Wrong
// drops the last letter, Never keeps the connection open with no reply, HangUp closes it unread.
enum class Answer { Exact, Newline, Wrong, Never, HangUp };

// The Basic Station's health socket: records what each connection sent and
// answers as told.
class Station {
public:
    // The stale socket file is unlinked before bind, or bind would fail with EADDRINUSE. strncpy
    // stops one byte short and sa is zeroed, so sun_path stays terminated. The thread starts only
    // after listen, so trobik's connects queue instead of being refused.
    Station(Answer answer, const std::string &path = kSocket) : answer_(answer), path_(path) {
        mkdir("/tmp/run", 0755);
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
        unlink(path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(pipe(stop_), 0);
        thread_ = std::thread([this] { loop(); });
    }
    // The byte in the stop pipe wakes poll in loop(). Joining before closing the descriptors keeps
    // the thread from polling a closed fd. Unlinking leaves no socket behind for a later "no
    // listener" case.
    ~Station() {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
    }
    // Returns a copy under the lock because loop() appends from its own thread.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void loop() {
        std::vector<int> held;  // connections that never get an answer
        for (;;) {
            pollfd pfd[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(pfd, 2, -1) < 0) break;
            // The stop pipe is checked before accept, so no connection is taken once shutdown has
            // begun.
            if (pfd[1].revents) break;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (answer_ == Answer::HangUp) {
                close(c);
                continue;
            }
            char buf[256];
            // A single recv of at most 256 bytes is recorded as the whole request; on error or EOF
            // an empty string is recorded.
            ssize_t n = recv(c, buf, sizeof buf, 0);
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.emplace_back(buf, n > 0 ? size_t(n) : 0);
            }
            const char *reply = answer_ == Answer::Exact     ? "heartbeat_response"
                                : answer_ == Answer::Newline ? "heartbeat_response\n"
                                : answer_ == Answer::Wrong   ? "heartbeat_respons"
                                                             : nullptr;
            if (reply) {
                (void)!send(c, reply, strlen(reply), MSG_NOSIGNAL);
                close(c);
            } else {
                held.push_back(c);
            }
        }
        // Unanswered connections close only at shutdown, so trobik facing Answer::Never sees no
        // EOF and must hit its own timeout.
        for (int c : held) close(c);
    }

    Answer answer_;
    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

harness::RunResult trobik(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {montest::program("trobik")};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, {"MONITOR_SECOND_MS=" + std::to_string(kSecondMs)}, 60s);
}

// The calls log grows across the whole test, so callers compare against running totals, never
// against a per-case count.
int restarts() {
    int n = 0;
    for (const std::string &c : montest::calls()) n += c == kRestart;
    return n;
}

class Trobik : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(syslog.ok());
        montest::fakeInit("sx130x_station");
    }
    // Every message went out under ident trobik.
    void expectIdent() {
        for (const harness::SyslogMessage &m : syslog.messages()) EXPECT_EQ(m.ident, "trobik") << m.raw;
    }
    harness::SyslogReceiver syslog;
};

TEST_F(Trobik, HelpAndUnknownOptions) {
    harness::RunResult help = trobik({"-h"});
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_EQ(help.out.rfind("Heartbeat Monitor for LoRaWAN Basic Station\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("  -s <path>    UNIX socket path (default: /tmp/run/health.sock)\n"), std::string::npos);
    EXPECT_NE(help.out.find("  -t <seconds> Timeout in seconds (default: 10)\n"), std::string::npos);
    // An unknown option exits with status 1 and restarts nothing.
    EXPECT_EQ(trobik({"-x"}).exitCode(), 1);
    EXPECT_EQ(restarts(), 0);
}

TEST_F(Trobik, LiveStationGetsOneRequestAndNoRestart) {
    Station station(Answer::Exact);
    harness::RunResult r = trobik({});
    EXPECT_EQ(r.exitCode(), 0);
    ASSERT_EQ(station.requests().size(), 1u);
    EXPECT_EQ(station.requests()[0], "heartbeat_request");  // 17 bytes, no terminator
    EXPECT_EQ(restarts(), 0);
    EXPECT_TRUE(syslog.waitFor("Heartbeat monitor completed"));
    const std::string texts = syslog.texts();
    EXPECT_NE(texts.find("Heartbeat monitor started"), std::string::npos);
    EXPECT_NE(texts.find("Received: heartbeat_response"), std::string::npos);
    expectIdent();
}

TEST_F(Trobik, NoValidAnswerRestartsTheService) {
    struct Case {
        const char *name;
        std::optional<Answer> answer;  // none: nobody listens
    } cases[] = {
        {"trailing newline", Answer::Newline},
        {"wrong answer", Answer::Wrong},
        {"hung up", Answer::HangUp},
        {"no listener", std::nullopt},
    };
    // Counts up once per case, since restarts() reads a log that is not cleared between cases.
    int expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog.clear();
        // The Station is destroyed, and its file unlinked, at the end of each iteration, so "no
        // listener" finds no socket at all.
        std::optional<Station> station;
        if (c.answer) station.emplace(*c.answer);
        harness::RunResult r = trobik({"-t", "2"});
        EXPECT_EQ(r.exitCode(), 0) << "status " << r.status;
        EXPECT_EQ(restarts(), ++expected);
        EXPECT_TRUE(syslog.waitFor("Service restarted successfully!"));
        EXPECT_TRUE(syslog.waitFor("Heartbeat monitor completed"));
        EXPECT_NE(syslog.texts().find("Restarting the service: sx130x_station"), std::string::npos);
    }
    expectIdent();
}

TEST_F(Trobik, SilentStationRestartsAfterTheTimeout) {
    Station station(Answer::Never);
    struct Case {
        const char *t;
        int seconds;
    } cases[] = {{"2", 2}, {"0", 10}};
    int expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        syslog.clear();
        auto t0 = Clock::now();
        harness::RunResult r = trobik({"-t", c.t});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_GE(ms, c.seconds * kSecondMs);
        // Allows 8 monitor seconds of slack (1600 ms) for startup and the restart, e.g. under 3600
        // ms for the "0" case.
        EXPECT_LT(ms, (c.seconds + 8) * kSecondMs);
        EXPECT_EQ(restarts(), ++expected);
        EXPECT_TRUE(syslog.waitFor("Timeout: No response received within " + std::to_string(c.seconds) + " seconds"));
    }
}

// Timeouts whose milliseconds an int wait cannot hold would wrap into a wait
// for ever or one of a fraction of a second: refused before any exchange.
TEST_F(Trobik, TimeoutsBeyondTheWaitAreRefused) {
    Station station(Answer::Exact);
    // 2147484 × 1000 = 2147484000 exceeds INT_MAX (2147483647); 4294968 × 1000 = 4294968000 wraps
    // past 2^32 to 704 ms; the last exceeds even 64 bits.
    for (const char *t : {"2147484", "4294968", "99999999999999999999"}) {
        SCOPED_TRACE(t);
        harness::RunResult r = trobik({"-t", t});
        EXPECT_EQ(r.exitCode(), 1);
        EXPECT_NE(r.err.find("too long (at most 2147483 seconds)"), std::string::npos) << r.err;
    }
    // Refused before connecting, so the station recorded nothing.
    EXPECT_TRUE(station.requests().empty());
    // The longest that fits still runs.
    harness::RunResult r = trobik({"-t", "2147483"});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(station.requests().size(), 1u);
    EXPECT_EQ(restarts(), 0);
}

TEST_F(Trobik, RestartOutcomesAreLogged) {
    struct Case {
        const char *name;
        std::vector<std::string> mode;  // of the fake init script; "absent": none
        const char *logged;
    } cases[] = {
        {"exit 3", {"--exit", "3"}, "Service restart failed with status: 3"},
        {"signal 9", {"--signal", "9"}, "Service restart killed by signal 9"},
        {"absent", {"absent"}, "Service restart failed with status: 127"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog.clear();
        // With the script deleted, the logged status 127 is the one expected for a missing
        // command.
        if (c.mode[0] == "absent")
            unlink("/etc/init.d/sx130x_station");
        else
            montest::fakeInit("sx130x_station", c.mode);
        // No one listens on nobody.sock, so every case goes straight to a restart.
        EXPECT_EQ(trobik({"-s", "/tmp/run/nobody.sock"}).exitCode(), 0);
        ASSERT_TRUE(syslog.waitFor(c.logged));
        for (const harness::SyslogMessage &m : syslog.messages()) {
            if (m.text == c.logged) {
                // Severity 3 is the syslog error level.
                EXPECT_EQ(m.severity, 3);
                EXPECT_EQ(m.facility, 1);  // user
            }
        }
    }
    expectIdent();
}

// The restart command starts with no signal blocked and none ignored, even
// when trobik itself was started with signals blocked and ignored (as from a
// cron daemon or a shell's background job).
TEST_F(Trobik, RestartCommandStartsWithCleanSignals) {
    const std::string record = "/run/suite/restart-signals";
    unlink(record.c_str());
    // exec: the recording is that of the fake command's own process.
    harness::writeFile("/etc/init.d/sx130x_station",
                       "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status >" + record + "\n", 0755);
    sigset_t block, saved;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGUSR1, SIGCHLD, SIGALRM}) sigaddset(&block, sig);
    // A child forked from this thread inherits this mask, and SIG_IGN dispositions survive exec,
    // so trobik starts with both.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
    struct sigaction ign {}, old[3];
    ign.sa_handler = SIG_IGN;
    const int ignored[] = {SIGHUP, SIGINT, SIGQUIT};
    for (int i = 0; i < 3; ++i) sigaction(ignored[i], &ign, &old[i]);
    harness::RunResult r = trobik({"-s", "/tmp/run/nobody.sock"});
    // Restored so the following tests run with this process's original signal state.
    for (int i = 0; i < 3; ++i) sigaction(ignored[i], &old[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(r.exitCode(), 0);
    // All-zero masks: nothing blocked, nothing ignored.
    EXPECT_EQ(harness::readFile(record), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Trobik, OverlongPathRestartsNothing) {
    // A path the socket address cannot hold; cut, it would name this socket.
    const std::string dir = "/tmp/run/" + std::string(100, 'd');
    ASSERT_EQ(harness::run({"mkdir", "-p", dir}).exitCode(), 0);
    // "/tmp/run/" plus 98 'd's is 107 characters, the most that Linux's 108-byte sun_path holds
    // with its terminator. The 121-character path passed to trobik, cut to 107, would name exactly
    // this socket.
    Station station(Answer::Never, "/tmp/run/" + std::string(98, 'd'));
    EXPECT_EQ(trobik({"-s", dir + "/health.sock", "-t", "1"}).exitCode(), 0);
    EXPECT_TRUE(syslog.waitFor("Heartbeat monitor completed"));
    EXPECT_EQ(restarts(), 0);
    EXPECT_TRUE(station.requests().empty());
    // The path is refused and logged with no connect and no restart.
    EXPECT_NE(syslog.texts().find("Socket path too long"), std::string::npos);
}

}  // namespace
