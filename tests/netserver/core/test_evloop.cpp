#include "dbg.h"
#include "evloop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> calls;

void record(void *arg) {
    calls.push_back(static_cast<const char *>(arg));
}

// Runs passes until the given number of callbacks ran (or 5 s passed).
void runUntilCalls(size_t n) {
    time_t end = time(nullptr) + 5;
    while (calls.size() < n && time(nullptr) < end) evloopOnce();
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void fill() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

// Tests that need passes to return promptly keep an always-writable record
// registered, so poll never sleeps out its whole wait.
class Evloop : public ::testing::Test {
protected:
    Pipe wakePipe;
    evloopReady waker{};
    void SetUp() override {
        evloopInit();
        calls.clear();
    }
    void keepAwake() {
        evloopWriteReadyCreate(&waker, "waker", wakePipe.fd[1], [](void *) {}, nullptr);
        evloopReadyRegister(&waker);
    }
    void TearDown() override { evloopReadyUnregister(&waker); }
};

TEST_F(Evloop, EqualExpiryRunsInArmingOrderAndEarlierFirst) {
    evloopTimeout a, b, c, d;
    evloopTimeoutInit(&a, "a", record, (void *)"a");
    evloopTimeoutInit(&b, "b", record, (void *)"b");
    evloopTimeoutInit(&c, "c", record, (void *)"c");
    evloopTimeoutInit(&d, "d", record, (void *)"d");
    keepAwake();
    evloopTimeoutRegister(&a, 0, 2000);
    evloopTimeoutRegister(&b, 0, 1000);
    evloopTimeoutRegister(&c, 0, 2000);
    evloopTimeoutRegister(&d, 0, 2000);
    // Re-arming moves a record behind those already due at the same time.
    evloopTimeoutRegister(&a, 0, 2000);
    runUntilCalls(4);
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "c", "d", "a"}));
}

TEST_F(Evloop, CancelKeepsSuccessorsExpiry) {
    evloopTimeout t[4];
    const char *names[] = {"t0", "t1", "t2", "t3"};
    for (int i = 0; i < 4; ++i) {
        evloopTimeoutInit(&t[i], names[i], record, (void *)names[i]);
        evloopTimeoutRegister(&t[i], unsigned(10 * (i + 1)), 500);
    }
    struct Case {
        int cancel;
        std::vector<int> armed;
    };
    // Cancelling the head, a middle record and the tail in turn.
    for (const Case &c : {Case{1, {0, 2, 3}}, Case{0, {2, 3}}, Case{3, {2}}}) {
        evloopTimeoutCancel(&t[c.cancel]);
        unsigned sec = 99, usec = 99;
        EXPECT_EQ(evloopTimeoutRemaining(&t[c.cancel], &sec, &usec), 1);
        EXPECT_EQ(sec, 0u);
        EXPECT_EQ(usec, 0u);
        for (int i : c.armed) {
            ASSERT_EQ(evloopTimeoutRemaining(&t[i], &sec, &usec), 0) << i;
            EXPECT_EQ(sec, unsigned(10 * (i + 1))) << "after cancel of " << c.cancel;
            EXPECT_EQ(usec, 500u);
        }
    }
    evloopTimeoutCancel(&t[2]);
    evloopTimeoutCancel(&t[2]);  // not armed: left alone
    EXPECT_EQ(evloopTimeoutRemaining(&t[2], nullptr, nullptr), 1);
}

evloopTimeout rearmed;
int rearmCount;
void rearmTwice(void *) {
    calls.push_back("t.o.");
    if (++rearmCount < 3) evloopTimeoutRegister(&rearmed, 0, 0);
}

evloopTimeout fromReady;
void readyArmsTimeout(void *arg) {
    calls.push_back("ready");
    char c;
    EXPECT_EQ(read(*static_cast<int *>(arg), &c, 1), 1);
    evloopTimeoutRegister(&fromReady, 0, 0);
}

TEST_F(Evloop, ZeroTimeoutFromTimeoutRunsSamePassFromReadyNextPass) {
    keepAwake();
    rearmCount = 0;
    evloopTimeoutInit(&rearmed, "rearm", rearmTwice, nullptr);
    evloopTimeoutRegister(&rearmed, 0, 0);
    evloopOnce();
    EXPECT_EQ(calls, (std::vector<std::string>{"t.o.", "t.o.", "t.o."}));

    calls.clear();
    Pipe p;
    p.fill();
    evloopReady r;
    evloopReadReadyCreate(&r, "pipe", p.fd[0], readyArmsTimeout, &p.fd[0]);
    evloopReadyRegister(&r);
    evloopTimeoutInit(&fromReady, "from-ready", record, (void *)"t.o.");
    evloopOnce();
    EXPECT_EQ(calls, (std::vector<std::string>{"ready"}));
    evloopOnce();
    EXPECT_EQ(calls, (std::vector<std::string>{"ready", "t.o."}));
    evloopReadyUnregister(&r);
}

struct Reader {
    const char *name;
    int fd;
    evloopReady rec;
    evloopReady *unregisterOther = nullptr;
};
void readerCb(void *arg) {
    auto *rd = static_cast<Reader *>(arg);
    calls.push_back(rd->name);
    char buf[16];
    if (rd->rec.direction == evloopDirRead) (void)!read(rd->fd, buf, sizeof buf);
    if (rd->unregisterOther) evloopReadyUnregister(rd->unregisterOther);
}

TEST_F(Evloop, ReadyCallbacksTakeTurnsAndSkipUnregistered) {
    Pipe p1, p2, p3, idle;
    Reader a{"a", p1.fd[0], {}}, b{"b", p2.fd[0], {}}, c{"c", p3.fd[0], {}},
        quiet{"quiet", idle.fd[0], {}}, w{"w", p1.fd[1], {}};
    for (Reader *r : {&a, &b, &c, &quiet}) {
        evloopReadReadyCreate(&r->rec, r->name, r->fd, readerCb, r);
        evloopReadyRegister(&r->rec);
    }
    evloopReadyRegister(&a.rec);  // moved to the end, not counted twice
    p1.fill();
    p2.fill();
    p3.fill();
    // Served in the reverse of list order (b c quiet a): a, c, b.
    evloopOnce();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "c", "b"}));

    // A record unregistered by an earlier callback of the pass is not called.
    calls.clear();
    p1.fill();
    p2.fill();
    p3.fill();
    // List is now quiet a c b: served b, c, a; b unregisters c.
    b.unregisterOther = &c.rec;
    evloopOnce();
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

    // A write record is ready while the pipe has room.
    calls.clear();
    evloopWriteReadyCreate(&w.rec, "w", w.fd, readerCb, &w);
    evloopReadyRegister(&w.rec);
    evloopOnce();
    EXPECT_EQ(calls, (std::vector<std::string>{"w"}));
    for (Reader *r : {&a, &b, &c, &quiet, &w}) evloopReadyUnregister(&r->rec);
}

// The wait that a pass chooses shows in its dump-level trace.
class EvloopWait : public Evloop {
protected:
    FILE *log = nullptr;
    void SetUp() override {
        Evloop::SetUp();
        log = tmpfile();
        ASSERT_TRUE(log);
        dbgOutputSet(log, 0);
        dbgModuleLevelSet(dbgModuleGet("evloop"), dbgLevelDump);
    }
    void TearDown() override {
        Evloop::TearDown();
        dbgModuleLevelSet(dbgModuleGet("evloop"), dbgLevelInfo);
        dbgOutputSet(nullptr, 0);
        fclose(log);
    }
    std::string waits() {
        fflush(log);
        rewind(log);
        std::string out;
        char line[512];
        while (fgets(line, sizeof line, log)) {
            const char *p = strstr(line, "using timeout == ");
            if (p) out += std::string(p + 17, strcspn(p + 17, " ")) + ";";
        }
        (void)!ftruncate(fileno(log), 0);
        rewind(log);
        return out;
    }
};

TEST_F(EvloopWait, WaitIsCappedAtTwentySecondsAndRoundsUp) {
    Pipe p;
    Reader rd{"rd", p.fd[0], {}};
    evloopReadReadyCreate(&rd.rec, "rd", p.fd[0], readerCb, &rd);
    evloopReadyRegister(&rd.rec);
    evloopTimeout t;
    evloopTimeoutInit(&t, "t", record, (void *)"t");
    struct Case {
        bool armed;
        unsigned sec, usec;
        const char *wait;
    };
    for (const Case &c : {Case{false, 0, 0, "20000;"}, Case{true, 3600, 0, "20000;"},
                          Case{true, 20, 500000, "20000;"}, Case{true, 5, 0, "5000;"}}) {
        waits();
        if (c.armed) evloopTimeoutRegister(&t, c.sec, c.usec);
        p.fill();  // keeps poll from waiting
        evloopOnce();
        std::string w = waits();
        if (c.armed && c.sec == 5) {
            // 5 s less the time that passed before the pass, plus 1 ms: never
            // more than 5001; a loaded machine may stall the test for a while.
            int ms = atoi(w.c_str());
            EXPECT_LE(ms, 5001) << w;
            EXPECT_GE(ms, 4500) << w;
        } else {
            EXPECT_EQ(w, c.wait) << c.sec;
        }
        evloopTimeoutCancel(&t);
    }
    evloopReadyUnregister(&rd.rec);
    evloopTimeoutCancel(&t);
}

TEST_F(Evloop, StopFromTimeoutAndFromSignalEndsRun) {
    evloopTimeout t;
    evloopTimeoutInit(&t, "stop", [](void *) { evloopStop(); }, nullptr);
    evloopTimeoutRegister(&t, 0, 1000);
    evloopRun();

    struct sigaction sa {};
    sa.sa_handler = [](int) { evloopStop(); };
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
    time_t start = time(nullptr);
    evloopRun();  // nothing armed: poll would wait 20 s
    EXPECT_LT(time(nullptr) - start, 5);
    signal(SIGALRM, SIG_DFL);
}

TEST(EvloopDeath, PollArrayThatCannotGrowExits13) {
    EXPECT_EXIT(
        {
            evloopPollAllocatorSet([](void *, size_t) -> void * { return nullptr; });
            static evloopReady many[600];
            for (auto &r : many) {
                evloopReadReadyCreate(&r, "many", -1, record, nullptr);
                evloopReadyRegister(&r);
            }
            evloopOnce();
        },
        ::testing::ExitedWithCode(13), "realloc failure! ABORT!");
}

}  // namespace
