// Ordering of thousands of armed timeouts, checked against a plain model:
// due time first, equal due time in the order last armed.
#include "evloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <list>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

// Ids of timers in the order their callbacks ran.
std::vector<int> fired;

// Pairs an id with its record so that the callback can tell which timer fired.
struct Timer {
    int id;
    evloopTimeout rec;
};

void recordFired(void *arg) {
    fired.push_back(static_cast<Timer *>(arg)->id);
}

class EvloopMany : public ::testing::Test {
protected:
    int wake[2] = {-1, -1};
    evloopReady waker{};
    void SetUp() override {
        // A fresh loop for each test. Records armed before evloopInit are forgotten, as
        // InitForgetsArmedRecords checks.
        evloopInit();
        fired.clear();
        ASSERT_EQ(pipe(wake), 0);
        // Always writable, so passes return without sleeping out their wait.
        evloopWriteReadyCreate(&waker, "waker", wake[1], [](void *) {}, nullptr);
        evloopReadyRegister(&waker);
    }
    void TearDown() override {
        evloopReadyUnregister(&waker);
        close(wake[0]);
        close(wake[1]);
    }
    // Runs passes until n callbacks have run or about five seconds have passed, so a lost timer
    // fails the comparison instead of hanging the test.
    void runUntilFired(size_t n) {
        time_t end = time(nullptr) + 5;
        while (fired.size() < n && time(nullptr) < end) evloopOnce();
    }
};

// 12000 random steps either arm a record (60%), cancel one (25%) or check its remaining time
// (15%). Each step is mirrored in a model that holds the armed flag, the delay and the step at
// which the record was last armed.
TEST_F(EvloopMany, RandomArmCancelRearmKeepsOrderAndRemainingTime) {
    constexpr int kTimers = 3000;
    std::vector<Timer> t(kTimers);
    struct Model {
        bool armed = false;
        unsigned usec = 0;
        unsigned long seq = 0;
    };
    std::vector<Model> m(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        t[i].id = i;
        evloopTimeoutInit(&t[i].rec, "many", recordFired, &t[i]);
    }
    // A fixed seed gives the same sequence on every run.
    std::mt19937 rng(7);
    unsigned long seq = 0;
    // Delays in whole milliseconds up to 20 ms: many records share a due time.
    for (int op = 0; op < 12000; ++op) {
        int i = int(rng() % kTimers);
        unsigned r = rng() % 100;
        if (r < 60) {
            unsigned usec = (rng() % 21) * 1000;
            evloopTimeoutRegister(&t[i].rec, 0, usec);
            // seq rises with every arm, so in the model re-arming moves a record behind others
            // with the same delay.
            m[i] = {true, usec, ++seq};
        } else if (r < 85) {
            evloopTimeoutCancel(&t[i].rec);
            m[i].armed = false;
        } else {
            unsigned sec = 99, usec = 99;
            // No pass has run yet, so the test expects exactly the delay last armed. A record that
            // is not armed gives 1 and zero time.
            int rc = evloopTimeoutRemaining(&t[i].rec, &sec, &usec);
            ASSERT_EQ(rc, m[i].armed ? 0 : 1) << i;
            EXPECT_EQ(sec, 0u);
            EXPECT_EQ(usec, m[i].armed ? m[i].usec : 0u) << i;
        }
    }
    std::vector<int> expect;
    for (int i = 0; i < kTimers; ++i) {
        unsigned usec = 99;
        ASSERT_EQ(evloopTimeoutRemaining(&t[i].rec, nullptr, &usec), m[i].armed ? 0 : 1) << i;
        if (m[i].armed) {
            EXPECT_EQ(usec, m[i].usec) << i;
            expect.push_back(i);
        }
    }
    // Records are sorted by delay, then by the step of their last arm, which is the order the loop
    // must fire them.
    std::sort(expect.begin(), expect.end(), [&](int a, int b) {
        return m[a].usec != m[b].usec ? m[a].usec < m[b].usec : m[a].seq < m[b].seq;
    });
    // More than half the records stay armed, so the check covers a large queue.
    ASSERT_GT(expect.size(), size_t(kTimers / 2));
    runUntilFired(expect.size());
    EXPECT_EQ(fired, expect);
    // A record that has fired is no longer armed.
    for (auto &x : t) EXPECT_EQ(evloopTimeoutRemaining(&x.rec, nullptr, nullptr), 1);
}

// Every record is due now; callbacks re-arm themselves and others at 0 s
// (which puts them behind everything already due) and cancel records not yet
// run. All of it happens in one pass.
struct Chain {
    std::vector<Timer> t;
    std::vector<int> runs;
};
// A global pointer lets the plain-function callback reach the chain. It is cleared at the end of
// the test.
Chain *chain;

void chainCb(void *arg) {
    int i = static_cast<Timer *>(arg)->id;
    fired.push_back(i);
    int n = int(chain->t.size());
    // A record whose id is a multiple of 5 re-arms itself once, on its first run.
    if (++chain->runs[i] == 1 && i % 5 == 0) evloopTimeoutRegister(&chain->t[i].rec, 0, 0);
    // A multiple of 7 cancels the record three ahead, wrapping at n.
    if (i % 7 == 0) evloopTimeoutCancel(&chain->t[(i + 3) % n].rec);
    // A multiple of 11 re-arms the next record, which moves it to the back even if it was still
    // due.
    if (i % 11 == 0) evloopTimeoutRegister(&chain->t[(i + 1) % n].rec, 0, 0);
}

TEST_F(EvloopMany, CallbacksRearmAndCancelInsideOnePass) {
    constexpr int kTimers = 2000;
    Chain c;
    c.t.resize(kTimers);
    c.runs.assign(kTimers, 0);
    chain = &c;
    // The same rules on a FIFO of due records.
    std::list<int> due;
    // Iterators into due let a record be removed or moved in constant time. queued says whether
    // its iterator is still valid.
    std::vector<std::list<int>::iterator> where(kTimers);
    std::vector<bool> queued(kTimers, true);
    for (int i = 0; i < kTimers; ++i) {
        c.t[i].id = i;
        evloopTimeoutInit(&c.t[i].rec, "chain", chainCb, &c.t[i]);
        evloopTimeoutRegister(&c.t[i].rec, 0, 0);
        where[i] = due.insert(due.end(), i);
    }
    // Mirrors a re-arm at 0 s: the record is removed if it is still queued, then appended.
    auto requeue = [&](int i) {
        if (queued[i]) due.erase(where[i]);
        where[i] = due.insert(due.end(), i);
        queued[i] = true;
    };
    std::vector<int> expect, runs(kTimers, 0);
    while (!due.empty()) {
        int i = due.front();
        due.pop_front();
        queued[i] = false;
        expect.push_back(i);
        if (++runs[i] == 1 && i % 5 == 0) requeue(i);
        int k = (i + 3) % kTimers;
        // A cancel affects only a record still waiting. One that has already run is left alone.
        if (i % 7 == 0 && queued[k]) {
            due.erase(where[k]);
            queued[k] = false;
        }
        if (i % 11 == 0) requeue((i + 1) % kTimers);
    }
    // A single pass must run the whole chain, because every re-arm is at 0 s.
    evloopOnce();
    EXPECT_EQ(fired, expect);
    chain = nullptr;
}

// After evloopInit, a is no longer armed, and b fires only once it is armed again.
TEST_F(EvloopMany, InitForgetsArmedRecords) {
    Timer a{1, {}}, b{2, {}};
    evloopTimeoutInit(&a.rec, "a", recordFired, &a);
    evloopTimeoutInit(&b.rec, "b", recordFired, &b);
    evloopTimeoutRegister(&a.rec, 0, 0);
    evloopTimeoutRegister(&b.rec, 0, 0);
    evloopInit();
    // The waker was forgotten by evloopInit too, so it is registered again to keep the pass from
    // sleeping.
    evloopWriteReadyCreate(&waker, "waker", wake[1], [](void *) {}, nullptr);
    evloopReadyRegister(&waker);
    EXPECT_EQ(evloopTimeoutRemaining(&a.rec, nullptr, nullptr), 1);
    evloopTimeoutCancel(&b.rec);
    evloopTimeoutRegister(&b.rec, 0, 0);
    evloopOnce();
    EXPECT_EQ(fired, std::vector<int>{2});
}

}  // namespace
