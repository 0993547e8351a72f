/*
 * Exercises the event framework on top of the event loop. Each module registers an event table of
 * fixed size, listeners attach per event, and mdCreateEvent copies the payload into one of two
 * priority queues, which the loop dispatches in runs. A marker timeout that re-arms itself counts
 * the events per run. From that the tests check how many events each run takes and when the low
 * queue may go before the high one. They also cover listener order, per-event statistics, init
 * callbacks, the outbound byte backlog that holds intakes, and the exact assertion text on bad
 * arguments.
 */
#include "evloop.h"
#include "module.h"
#include "intake_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What listeners saw, in order: one letter per dispatched event and "|" for
// every run of a marker timeout that keeps re-arming itself at 0 s. The
// dispatch timeout re-armed at 0 s queues behind the marker, so the marks
// separate the dispatch runs.
std::string trace;
// Each listener decrements it. markerCB re-arms only while it is above zero, so the marks stop
// once every event has been dispatched.
int pending;                 // events not yet dispatched
evloopTimeout marker;

void markerCB(void *)
{
    trace += '|';
    if (pending > 0)
        evloopTimeoutRegister(&marker, 0, 0);
}

void noop(void *) {}

void onHigh(mdEvent *) { trace += 'H'; pending--; }
void onLow(mdEvent *) { trace += 'L'; pending--; }

class Framework : public testing::Test {
protected:
    void SetUp() override
    {
        mdInit();
        trace.clear();
        pending = 0;
        // Module 1 gets 5 events (IDs 0 to 4) and module 4 gets 2. Modules 0 and 3 get no table,
        // which the refusal and death tests rely on.
        ASSERT_EQ(mdEventTableRegister(1, 5), 0);
        ASSERT_EQ(mdEventTableRegister(4, 2), 0);
        evloopTimeoutInit(&marker, "test marker", markerCB, nullptr);
        // An always-writable pipe keeps poll from sleeping once timeouts ran out.
        ASSERT_EQ(pipe(kickPipe), 0);
        evloopWriteReadyCreate(&kick, "test kick", kickPipe[1], noop, nullptr);
        evloopReadyRegister(&kick);
    }
    void TearDown() override
    {
        // Cancels the marker and unregisters the pipe before closing it, so no later loop pass
        // polls a closed descriptor.
        evloopTimeoutCancel(&marker);
        evloopReadyUnregister(&kick);
        close(kickPipe[0]);
        close(kickPipe[1]);
    }

    int kickPipe[2];
    evloopReady kick;

    // Posts count payload-free events on module 1. If an ASSERT fails inside the loop it returns
    // before pending is raised.
    void post(int priority, int event, int count)
    {
        for (int i = 0; i < count; i++)
            ASSERT_EQ(mdCreateEvent(1, priority, event, nullptr, 0), 0);
        pending += count;
    }

    // Runs loop passes until everything was dispatched; one pass is enough.
    void drainInOnePass()
    {
        // The marker is armed before the pass, so the first dispatch run is closed by a mark.
        evloopTimeoutRegister(&marker, 0, 0);
        evloopOnce();
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(mdQueueLen(0), 0);
        EXPECT_EQ(mdQueueLen(1), 0);
    }

    static std::string runs(const std::string &t)
    {
        // Collapses the trace into the number of events per run.
        std::string out;
        int n = 0;
        for (char c : t) {
            // Each "|" closes a run, so "H|H|" becomes "1,1,"; events after the last mark are not
            // counted.
            if (c == '|') {
                out += std::to_string(n) + ",";
                n = 0;
            } else {
                n++;
            }
        }
        return out;
    }
};

TEST_F(Framework, LongQueueIsCutTo500InTheFirstRunThenOnePerRun)
{
    ASSERT_EQ(mdListenTableRegister(1, 1, onLow), 0);
    post(1, 1, 600);
    drainInOnePass();
    // With 600 low events queued, the first run dispatches 100, cutting the queue to 500, and
    // every later run takes exactly one.
    std::string want = "100,";
    for (int i = 0; i < 500; i++)
        want += "1,";
    EXPECT_EQ(runs(trace), want);
}

TEST_F(Framework, LowPriorityWaitsWhileHighIsBusyUnlessItReaches512)
{
    ASSERT_EQ(mdListenTableRegister(1, 0, onHigh), 0);
    ASSERT_EQ(mdListenTableRegister(1, 1, onLow), 0);

    // Short low queue: served only once the high queue is empty.
    post(1, 1, 3);
    post(0, 0, 3);
    drainInOnePass();
    // With only three low events, each run takes one high event, and the low queue starts only
    // once the high queue is empty.
    EXPECT_EQ(trace, "H|H|H|L|L|L|");

    // 520 low events: the first run serves one high and cuts low to 500.
    trace.clear();
    post(0, 0, 2);
    post(1, 1, 520);
    drainInOnePass();
    // The first run takes one high event, then 20 low ones, which brings 520 down to 500. The
    // second run takes the other high event, and later runs take one low event each.
    EXPECT_EQ(trace.substr(0, 28), "H" + std::string(20, 'L') + "|H|L|L|");
    EXPECT_EQ(runs(trace).substr(0, 9), "21,1,1,1,");
}

// Three listeners in registration order; the second posts a follow-up event
// and keeps its copy of the payload.
std::vector<std::string> calls;
std::vector<std::string> seenData;
const void *seenPtr;
// Keeps its own copy of the payload text and the pointer it was given, so the test can compare
// both with the caller's buffer.
void first(mdEvent *ev)
{
    calls.push_back("first");
    seenData.emplace_back((const char *)ev->Data, ev->DataLen);
    seenPtr = ev->Data;
}
void second(mdEvent *ev)
{
    calls.push_back("second");
    // Only events that carry data post the follow-up, event 1 of module 4 with no payload.
    if (ev->DataLen) {
        EXPECT_EQ(mdCreateEvent(4, 1, 1, nullptr, 0), 0);
    }
}
void third(mdEvent *) { calls.push_back("third"); }
void followUp(mdEvent *ev)
{
    calls.push_back("followUp");
    EXPECT_EQ(ev->Data, nullptr);
    EXPECT_EQ(ev->DataLen, 0u);
    EXPECT_EQ(ev->ModuleID, 4);
    EXPECT_EQ(ev->EventID, 1);
}

TEST_F(Framework, ListenersRunInOrderOnAPrivateCopy)
{
    calls.clear();
    seenData.clear();
    ASSERT_EQ(mdListenTableRegister(1, 2, first), 0);
    ASSERT_EQ(mdListenTableRegister(1, 2, second), 0);
    ASSERT_EQ(mdListenTableRegister(1, 2, third), 0);
    ASSERT_EQ(mdListenTableRegister(4, 1, followUp), 0);

    char payload[] = "uplink-1";
    ASSERT_EQ(mdCreateEvent(1, 1, 2, payload, sizeof payload), 0);
    // Overwriting the caller's buffer after posting shows that listeners read a copy taken at
    // mdCreateEvent.
    memcpy(payload, "changed!", sizeof payload);
    evloopOnce();

    // The follow-up posted from inside a listener is dispatched in the same evloopOnce, after the
    // remaining listeners of the current event.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third", "followUp"}));
    ASSERT_EQ(seenData.size(), 1u);
    EXPECT_EQ(seenData[0], std::string("uplink-1", sizeof payload));
    EXPECT_NE(seenPtr, (const void *)payload);

    const mdEventStat *st = mdEventStatGet(1, 2);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Count, 1u);
    EXPECT_EQ(mdEventStatGet(4, 1)->Count, 1u);
    // Event 5 lies past module 1's table of 5, and module 3 has no table, so both give a null
    // statistic.
    EXPECT_EQ(mdEventStatGet(1, 5), nullptr);
    EXPECT_EQ(mdEventStatGet(3, 0), nullptr);
}

TEST_F(Framework, EventWithoutListenerOrTableIsNotQueued)
{
    ASSERT_EQ(mdListenTableRegister(1, 1, onLow), 0);
    char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(mdCreateEvent(1, 1, 0, data, sizeof data), -1); // no listener
    EXPECT_EQ(mdCreateEvent(1, 1, 5, data, sizeof data), -1); // beyond the table
    EXPECT_EQ(mdCreateEvent(3, 1, 0, data, sizeof data), -1); // module without table
    EXPECT_EQ(mdQueueLen(0), 0);
    EXPECT_EQ(mdQueueLen(1), 0);
    evloopTimeoutRegister(&marker, 0, 0);
    evloopOnce();
    // Only the marker ran: nothing was queued, so no listener letter appears.
    EXPECT_EQ(trace, "|");
}

void slow(mdEvent *) { usleep(20000); }

TEST_F(Framework, TimingStatisticsKeepTotalAndLongest)
{
    ASSERT_EQ(mdListenTableRegister(4, 0, slow), 0);
    // Two events, each with a 20 ms listener: Total must reach at least 40 ms, and Longest at
    // least one call's 20 ms but never more than Total.
    ASSERT_EQ(mdCreateEvent(4, 1, 0, nullptr, 0), 0);
    ASSERT_EQ(mdCreateEvent(4, 1, 0, nullptr, 0), 0);
    evloopOnce();
    const mdEventStat *st = mdEventStatGet(4, 0);
    EXPECT_EQ(st->Count, 2u);
    double total = st->Total.tv_sec + st->Total.tv_nsec / 1e9;
    double longest = st->Longest.tv_sec + st->Longest.tv_nsec / 1e9;
    EXPECT_GE(total, 0.040);
    EXPECT_GE(longest, 0.020);
    EXPECT_LE(longest, total);
}

TEST_F(Framework, RegisteringTheSameTableAgainIsHarmless)
{
    // Registering module 1 again with the same size returns 0, and with a different size -1; the
    // table keeps its 5 events, so event 4 still dispatches.
    EXPECT_EQ(mdEventTableRegister(1, 5), 0);
    EXPECT_EQ(mdEventTableRegister(1, 7), -1);
    ASSERT_EQ(mdListenTableRegister(1, 4, onLow), 0);
    post(1, 4, 1);
    evloopOnce();
    EXPECT_EQ(trace, "L");
}

int initOrder[7];
int initCount;
void init2() { initOrder[initCount++] = 2; }
void init5() { initOrder[initCount++] = 5; }

TEST_F(Framework, InitCallbacksRunInModuleOrder)
{
    initCount = 0;
    mdListenInitCBRegister(5, init5);
    // Module 5 registers first, yet module 2's callback runs first: the order follows the module
    // ID, not registration.
    mdListenInitCBRegister(2, init2);
    mdListenInitCBRun();
    ASSERT_EQ(initCount, 2);
    EXPECT_EQ(initOrder[0], 2);
    EXPECT_EQ(initOrder[1], 5);
}

TEST_F(Framework, OutboundBacklogHoldsTheIntakesUntilItIsDownToHalf)
{
    Intake a, b;
    // high is the byte count the backlog may reach while intakes are still read; low is the level
    // at which held intakes are released. Each step adds to the counter and runs three loop passes
    // before checking.
    const long high = mdOutboundHighBytes, low = mdOutboundLowBytes;
    struct Step {
        long add;
        bool held;      // both intakes left out of poll after this step
    } steps[] = {
        {0, false},
        {high, false},           // at the limit: still read
        {1, true},               // above it: held
        {high, true},            // more while held: no second hold
        {-(2 * high + 1 - low) + 1, true},  // just above half
        {-1, false},             // half: released
        {high + 1, true},
        {-10 * high, false},     // more taken off than was counted
    };
    // The running total goes 0, high, high+1 (held), 2*high+1, low+1 (still held), low (released),
    // low+high+1 (held again, the second hold), then a negative sum that is expected to settle at
    // 0.
    for (const Step &st : steps) {
        mdOutboundAdd(st.add);
        const int readsBefore = a.reads + b.reads;
        for (int pass = 0; pass < 3; pass++)
            evloopOnce();
        SCOPED_TRACE(mdOutboundBytes());
        EXPECT_EQ(bool(a.rd.held), st.held);
        EXPECT_EQ(bool(b.rd.held), st.held);
        // A held intake must get no reads during the three passes, and a free one at least one.
        EXPECT_EQ(a.reads + b.reads > readsBefore, !st.held) << "a held intake is not polled";
    }
    EXPECT_EQ(mdOutboundBytes(), 0);
    EXPECT_EQ(a.holds, 2) << "one hold per time over the limit";
    EXPECT_EQ(b.holds, 2);
}

using FrameworkDeathTest = Framework;

TEST_F(FrameworkDeathTest, ProgrammingErrorsEndWithTheAssertionText)
{
    // The regex pins the whole message: the source file and position, the function, the failed
    // condition and the formatted reason. Editing module's source or its assertion texts changes
    // these expectations.
    EXPECT_EXIT(mdCreateEvent(7, 1, 0, nullptr, 0), testing::ExitedWithCode(1),
                "^module:120: Assertion error in function 'mdCreateEvent' for condition "
                "'!\\(Priority >= mdEventPriority_MaxNum \\|\\| ModuleID >= mdModuleID_MaxNum\\)': "
                "Invalid parameters: Priority 1, ModuleID 7\n$");
    // Priorities 0 and 1 are valid, so 2 is refused; in the first call ModuleID 7 is the one out
    // of range.
    EXPECT_EXIT(mdCreateEvent(1, 2, 0, nullptr, 0), testing::ExitedWithCode(1),
                "Invalid parameters: Priority 2, ModuleID 1");
    // EventNum may be 1 to 256, so 257 is refused.
    EXPECT_EXIT(mdEventTableRegister(2, 257), testing::ExitedWithCode(1),
                "^module:84: Assertion error in function 'mdEventTableRegister' for condition "
                "'!\\(ModuleID >= mdModuleID_MaxNum \\|\\| !EventNum \\|\\| EventNum > 256\\)': "
                "Invalid parameters: ModuleID 2, EventNum 257\n$");
    // Module 0 never got a table, and event 5 of module 1 lies past its 5 entries, so both report
    // the table as not registered.
    EXPECT_EXIT(mdListenTableRegister(0, 0, onLow), testing::ExitedWithCode(1),
                "^module:225: Assertion error in function 'mdListenTableRegister' for condition "
                "'ModuleTable->EventNum && ModuleTable->EventNum > EventID': "
                "Event table is not registered yet!\n$");
    EXPECT_EXIT(mdListenTableRegister(1, 5, onLow), testing::ExitedWithCode(1),
                "Event table is not registered yet!");
    // A null callback is refused with its own message.
    EXPECT_EXIT(mdListenTableRegister(1, 0, nullptr), testing::ExitedWithCode(1),
                "module:220: .*Invalid parameters: ModuleID 1, EventCB");
    EXPECT_EXIT(mdListenInitCBRegister(7, init2), testing::ExitedWithCode(1),
                "module:44: .*'!\\(ModuleID >= mdModuleID_MaxNum \\|\\| !CB\\)': "
                "Invalid parameters: ModuleID 7, CB");
}

} // namespace
