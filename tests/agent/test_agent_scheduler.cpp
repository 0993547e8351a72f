// The report scheduler's choice in one pass, and what acknowledgements do to
// the flags and counters.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent.h"
#include "hooks.h"
#include "worker.h"

// The event and echo modules, steered by the cases.
namespace {
// Switches read by the three fake scheduler turns below. Each pass case sets all three before
// calling scheduler_pass, so no row inherits another row's values.
bool g_eventsQueued, g_eventReportBusy, g_echoWaiting;
// The rows expect a 0 from this fake ("an echo takes the pass") to make scheduler_pass send no
// report and return -1. A -1 from it lets the report walk go on.
int fakeEchoSend(mqtt_client *) { return g_echoWaiting ? 0 : -1; }
bool fakeEventsPending() { return g_eventsQueued; }
// When events are queued, the rows expect a 0 here to hold back every report except basic info.
// With -1, the walk goes on as if nothing were queued.
int fakeEventsSend() { return g_eventReportBusy ? 0 : -1; }
}  // namespace

namespace {

// g_failing holds the ids whose fake sender returns -1. g_attempts records, in call order, each id
// the scheduler tried during the current pass.
std::set<int> g_failing;
std::vector<int> g_attempts;

// A template gives one distinct function per report id, so each fake can log its own Id without
// being told which slot it fills.
template <int Id>
int fakeReport(mqtt_client *) {
    g_attempts.push_back(Id);
    return g_failing.count(Id) ? -1 : 0;
}

// The fold expression assigns fakeReport<Id> to report_functions[Id] for each Id. SetUp passes 0
// to REPORT_COUNT-1, so every slot is replaced.
template <int... Ids>
void installFakes(std::integer_sequence<int, Ids...>) {
    ((report_functions[Ids] = fakeReport<Ids>), ...);
}

// Each row gives the marks before the pass, the registration and basic-info acceptance, the ids
// whose sends fail, the yield result handed to scheduler_pass, the expected return and the
// expected marks afterwards. The last four fields default to normal mode with no events and no
// echo, so most rows can leave them out.
struct PassCase {
    const char *what;
    std::set<report_id> marked;
    int registered, accepted;
    std::set<report_id> failing;
    int yieldResult;
    int sent;  // report id or -1
    std::set<report_id> markedAfter;
    int mode = MODE_NORMAL;
    bool eventsQueued = false, eventReportBusy = false, echoWaiting = false;
};

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        // The real senders are saved before the fakes overwrite them. TearDown copies them back,
        // and restores g_scheduler_turns the same way.
        std::copy(std::begin(report_functions), std::end(report_functions), saved_);
        installFakes(std::make_integer_sequence<int, REPORT_COUNT>{});
        savedTurns_ = g_scheduler_turns;
        // This is a positional initialiser, so the three fakes fill the fields of scheduler_turns
        // in their declared order.
        g_scheduler_turns = {fakeEchoSend, fakeEventsPending, fakeEventsSend};
    }
    void TearDown() override {
        std::copy(std::begin(saved_), std::end(saved_), report_functions);
        g_scheduler_turns = savedTurns_;
    }
    report_fn saved_[REPORT_COUNT];
    scheduler_turns savedTurns_;
};

// The helper probes every id, so the result lists exactly the marked reports. Comparing sets
// ignores order.
std::set<report_id> markedNow() {
    std::set<report_id> out;
    for (int i = 0; i < REPORT_COUNT; ++i)
        if (report_is_marked(report_id(i))) out.insert(report_id(i));
    return out;
}

TEST_F(Scheduler, OneReportPerPassInItsTurn) {
    const auto B = REPORT_BASIC_INFO, D = REPORT_DEVCONFIG_BASIC, L = REPORT_LORA_CONFIG, N = REPORT_NETWORK_CONFIG,
               S = REPORT_SYSTEM_CONFIG, NS = REPORT_NETWORK_STATUS, SS = REPORT_SYSTEM_STATUS, ST = REPORT_STATISTICS,
               O = REPORT_OTA_STATE;
    // Worked rows: in "walk order", seven reports are marked and only L is sent and unmarked. In
    // "a failing report passes its turn on", L fails and keeps its mark while NS is sent. In
    // "basic info even before events", B goes out although an event report is busy.
    const PassCase cases[] = {
        {"basic info first", {B, D, NS}, 1, 0, {}, CLOUD_SUCCESS, B, {D, NS}},
        {"then devconfig basic", {D, NS}, 1, 0, {}, CLOUD_SUCCESS, D, {NS}},
        {"nothing else before basic info is accepted", {NS, L}, 1, 0, {}, CLOUD_SUCCESS, -1, {NS, L}},
        {"nothing else while unregistered", {NS, L}, 0, 1, {}, CLOUD_SUCCESS, -1, {NS, L}},
        {"a failing basic info ends the pass", {B, NS}, 1, 1, {B}, CLOUD_SUCCESS, -1, {B, NS}},
        {"walk order", {O, ST, SS, NS, S, N, L}, 1, 1, {}, CLOUD_SUCCESS, L, {O, ST, SS, NS, S, N}},
        {"a failing report passes its turn on", {L, NS}, 1, 1, {L}, CLOUD_SUCCESS, NS, {L}},
        {"status before statistics", {O, ST, SS}, 1, 1, {}, CLOUD_SUCCESS, SS, {O, ST}},
        {"all failing keep their flags", {ST, O}, 1, 1, {ST, O}, CLOUD_SUCCESS, -1, {ST, O}},
        {"a reconnecting yield sends nothing", {B, NS}, 1, 1, {}, CLOUD_RECONNECT_IN_PROGRESS, -1, {B, NS}},
        {"after a reconnection reports go on", {B}, 1, 1, {}, CLOUD_RECONNECTED, B, {}},
        {"bootstrap mode sends nothing", {B, D}, 1, 1, {}, CLOUD_SUCCESS, -1, {B, D}, MODE_BOOTSTRAP},
        {"an echo takes the pass", {L}, 1, 1, {}, CLOUD_SUCCESS, -1, {L}, MODE_NORMAL, false, false, true},
        {"an event report in flight holds the rest", {L, NS}, 1, 1, {}, CLOUD_SUCCESS, -1, {L, NS}, MODE_NORMAL, true,
         true},
        {"queued events that cannot be sent do not", {L}, 1, 1, {}, CLOUD_SUCCESS, L, {}, MODE_NORMAL, true, false},
        {"basic info even before events", {B}, 1, 1, {}, CLOUD_SUCCESS, B, {}, MODE_NORMAL, true, true},
    };
    for (const auto &c : cases) {
        // All marks are cleared before this row's marks are set. This keeps leftovers from earlier
        // rows or other tests out of the result.
        for (int i = 0; i < REPORT_COUNT; ++i) report_clear(report_id(i));
        for (auto id : c.marked) report_mark(id);
        g_worker.registered = c.registered;
        g_worker.basic_info_accepted = c.accepted;
        g_worker.mode = c.mode;
        // The failing ids are copied into a set of int because g_failing is indexed by the plain
        // Id that each fake receives.
        g_failing = {c.failing.begin(), c.failing.end()};
        g_eventsQueued = c.eventsQueued;
        g_eventReportBusy = c.eventReportBusy;
        g_echoWaiting = c.echoWaiting;
        g_attempts.clear();
        // A null client is passed. None of the fakes touches its argument.
        EXPECT_EQ(scheduler_pass(nullptr, c.yieldResult), c.sent) << c.what;
        EXPECT_EQ(markedNow(), c.markedAfter) << c.what;
    }
}

// Each row names the report whose acknowledgement arrives, its status, the marks expected
// afterwards, the timeout count afterwards, whether the worker's stop flag is set, and the
// basic-info acceptance afterwards.
struct AckCase {
    report_id report;
    shadow_ack_status status;
    std::set<report_id> marked;
    int timeouts;  // count after, starting from 5
    bool stop;
    int accepted;  // basic info accepted after
};

TEST(ReportAcks, FlagsAndCounters) {
    // Every row starts from a count of 5. A result of 6 means a timeout added one, 5 means the
    // count was left alone, and 0 means an acceptance reset it. A timed-out network or system
    // config re-marks the network status, not the config. A timed-out OTA state re-marks the
    // system status, and a rejected statistics report sets stop.
    const AckCase cases[] = {
        {REPORT_NETWORK_CONFIG, SHADOW_ACK_TIMEOUT, {REPORT_NETWORK_STATUS}, 6, false, 0},
        {REPORT_NETWORK_CONFIG, SHADOW_ACK_REJECTED, {}, 5, false, 0},
        {REPORT_NETWORK_CONFIG, SHADOW_ACK_ACCEPTED, {}, 0, false, 0},
        {REPORT_SYSTEM_CONFIG, SHADOW_ACK_TIMEOUT, {REPORT_NETWORK_STATUS}, 6, false, 0},
        {REPORT_SYSTEM_STATUS, SHADOW_ACK_REJECTED, {REPORT_SYSTEM_STATUS}, 5, false, 0},
        {REPORT_BASIC_INFO, SHADOW_ACK_TIMEOUT, {REPORT_BASIC_INFO}, 6, false, 0},
        {REPORT_BASIC_INFO, SHADOW_ACK_REJECTED, {REPORT_BASIC_INFO}, 5, false, 0},
        {REPORT_BASIC_INFO, SHADOW_ACK_ACCEPTED, {}, 0, false, 1},
        {REPORT_DEVCONFIG_BASIC, SHADOW_ACK_ACCEPTED, {}, 0, false, 0},
        {REPORT_STATISTICS, SHADOW_ACK_TIMEOUT, {REPORT_STATISTICS}, 6, false, 0},
        {REPORT_STATISTICS, SHADOW_ACK_REJECTED, {}, 5, true, 0},
        {REPORT_OTA_STATE, SHADOW_ACK_TIMEOUT, {REPORT_SYSTEM_STATUS}, 6, false, 0},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < REPORT_COUNT; ++i) report_clear(report_id(i));
        g_worker.stop = false;
        g_worker.basic_info_accepted = 0;
        shadow_ack_timeout_reset();
        for (int i = 0; i < 5; ++i) shadow_ack_timeout_inc();
        // report_ack_context turns the report id into the callback's context argument. The name,
        // "KV1" and "{}" are the same in every row.
        update_ack_callback("KV1", SHADOW_UPDATE, c.status, "{}", report_ack_context(c.report));
        EXPECT_EQ(markedNow(), c.marked) << c.report << "/" << c.status;
        EXPECT_EQ(shadow_ack_timeout_count(), c.timeouts) << c.report << "/" << c.status;
        EXPECT_EQ(g_worker.stop.load(), c.stop) << c.report << "/" << c.status;
        EXPECT_EQ(g_worker.basic_info_accepted.load(), c.accepted) << c.report << "/" << c.status;
        // Whatever the status, each acknowledgement is expected to refresh the acknowledgement
        // time, so its age stays under a second.
        EXPECT_LT(shadow_ack_age_sec(), 1.0);
    }
}

// With every report marked and both flags raised, worker_reset_flags is expected to leave exactly
// four reports marked: basic info, devconfig basic, network status and system status. It is also
// expected to clear stop and basic_info_accepted.
TEST(WorkerFlags, StartStateKeepsOnlyTheSystemStatus) {
    for (int i = 0; i < REPORT_COUNT; ++i) report_mark(report_id(i));
    g_worker.stop = true;
    g_worker.basic_info_accepted = 1;
    worker_reset_flags();
    EXPECT_EQ(markedNow(), (std::set<report_id>{REPORT_BASIC_INFO, REPORT_DEVCONFIG_BASIC, REPORT_NETWORK_STATUS,
                                                REPORT_SYSTEM_STATUS}));
    EXPECT_FALSE(g_worker.stop);
    EXPECT_EQ(g_worker.basic_info_accepted, 0);
}

}  // namespace
