// Event queues and the event report: categories in one report, retries and
// error callbacks, nothing sent while a report is in flight, queues kept
// across a worker restart, the buffer limit, and the events persisted in UCI.
#include "agent_links.h"
#include "events.h"

#include "harness/process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One captured call to shadow_publish: the report text and the ack callback it was given. The
// callback is stored but never called; tests answer a report through ack() instead.
struct Published {
    std::string doc;
    shadow_ack_callback cb;
};

// Global fake state behind the link table. The lambdas in links() capture nothing, so they can
// only reach this state through the global w. SetUp replaces it, so each test starts registered,
// with publishing succeeding (rc 0) and every record empty.
struct World {
    int registered = 1;
    int publish_rc = 0;
    // Every document handed to shadow_publish, in call order. Tests read back() for the newest
    // report.
    std::vector<Published> published;
    std::vector<std::string> succeeded, failed;
    // Each mark_report_later call, kept as (report id, timer name).
    std::vector<std::pair<int, std::string>> later;
} w;

// Builds the link table the event module calls out through. registered answers w.registered.
// shadow_publish records the document and returns w.publish_rc, so setting publish_rc to a nonzero
// value makes every later publish fail.
agent_links links() {
    agent_links l{};
    l.registered = [] { return w.registered; };
    l.shadow_publish = [](shadow_index idx, const char *doc, shadow_ack_callback cb, void *) {
        // Every event report must target the event shadow; any other index fails the test running
        // at that moment.
        EXPECT_EQ(idx, SHADOW_EVENT);
        w.published.push_back({doc, cb});
        return w.publish_rc;
    };
    l.mark_report_later = [](report_id r, unsigned ms, const char *name) {
        // Deferred reports are expected only with a 5000 ms delay.
        EXPECT_EQ(ms, 5000u);
        w.later.push_back({int(r), name});
    };
    return l;
}

// Callbacks record the event's name, looked up by node type, so tests can compare whole callback
// sequences by name and order.
void okCb(event_node *n) { w.succeeded.push_back(event_names[n->type]); }
void errCb(event_node *n) { w.failed.push_back(event_names[n->type]); }

// Plays the shadow's answer to the report in flight. Only the status changes between calls; the
// thing name and the empty payload are fixed.
void ack(shadow_ack_status st) { event_report_ack_cb("thing", SHADOW_UPDATE, st, "", nullptr); }

// Parses a published report. A parse failure prints the raw text. The caller owns the result and
// must delete it.
cJSON *reported(const std::string &doc) {
    cJSON *d = cJSON_Parse(doc.c_str());
    EXPECT_TRUE(d) << doc;
    return d;
}

class Events : public ::testing::Test {
protected:
    // World is reset before the links are installed, and the queues are emptied, so no event or
    // record carries over from an earlier test.
    void SetUp() override {
        w = World{};
        event_queues_reset();
        agent_links l = links();
        agent_links_set(&l);
    }
    // Empties the queues and removes the links so nothing points at this suite's lambdas after it
    // ends.
    void TearDown() override {
        event_queues_reset();
        agent_links_set(nullptr);
    }
};

// Pins the name table: entries 0 to 89 are all set and entries 90 and 91 are null. An index can be
// checked against a name string only if it falls inside that range.
TEST_F(Events, NameTable) {
    EXPECT_STREQ(event_names[0], "bypass_ota_update");
    EXPECT_STREQ(event_names[10], "tracking_offlice");
    EXPECT_STREQ(event_names[78], "full_charge_warn");
    EXPECT_STREQ(event_names[81], "charge_high_temp_warn_rc");
    EXPECT_STREQ(event_names[82], "charge_high_temp_warn");
    EXPECT_STREQ(event_names[89], "full_charge_warn");
    EXPECT_EQ(event_names[90], nullptr);
    EXPECT_EQ(event_names[91], nullptr);
    for (int i = 0; i < 90; ++i) EXPECT_NE(event_names[i], nullptr) << i;
}

// While unregistered, event_create refuses with -1 and queues nothing.
TEST_F(Events, DroppedBeforeRegistration) {
    w.registered = 0;
    EXPECT_EQ(event_create(EV_POWER_OFF, EVENT_CAT_SYSTEM, nullptr, 3, okCb, errCb), -1);
    EXPECT_FALSE(events_pending());
}

// The OTA event is created first, yet its category comes last in the report. Categories appear in
// an order the module fixes ("report", then "network", then "ota"). Inside a category, events keep
// their creation order. Data that is not JSON leaves out the "data" member instead of failing the
// event.
TEST_F(Events, TwoCategoriesInOneReport) {
    ASSERT_EQ(event_create(EV_OTA_COMPLETE, EVENT_CAT_OTA, nullptr, 0, okCb, errCb), 0);
    ASSERT_EQ(event_create(EV_LINK_UP, EVENT_CAT_NETWORK, "{\"ifname\":\"wan\"}", 3, okCb, errCb), 0);
    ASSERT_EQ(event_create(EV_LINK_DOWN, EVENT_CAT_NETWORK, "not json", 3, okCb, errCb), 0);
    ASSERT_TRUE(events_pending());
    ASSERT_EQ(aws_iot_update_events(), 0);
    ASSERT_EQ(w.published.size(), 1u);
    cJSON *d = reported(w.published[0].doc);
    cJSON *r = cJSON_GetObjectItem(cJSON_GetObjectItem(d, "state"), "reported");
    ASSERT_TRUE(r) << w.published[0].doc;
    std::vector<std::string> keys;
    for (cJSON *c = r->child; c; c = c->next) keys.push_back(c->string);
    EXPECT_EQ(keys, (std::vector<std::string>{"report", "network", "ota"}));
    EXPECT_STREQ(cJSON_GetObjectItem(r, "report")->valuestring, "event");
    cJSON *net = cJSON_GetObjectItem(r, "network");
    ASSERT_EQ(cJSON_GetArraySize(net), 2);
    cJSON *up = cJSON_GetArrayItem(net, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(up, "event")->valuestring, "link_up");
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(up, "timestamp")));
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(up, "data"), "ifname")->valuestring, "wan");
    EXPECT_FALSE(cJSON_HasObjectItem(cJSON_GetArrayItem(net, 1), "data"));  // data that is no JSON
    cJSON_Delete(d);

    // Events in an unanswered report no longer count as pending. Acceptance calls the success
    // callbacks in the same order the events appear in the document.
    EXPECT_TRUE(event_report_in_flight());
    EXPECT_FALSE(events_pending());
    ack(SHADOW_ACK_ACCEPTED);
    EXPECT_FALSE(event_report_in_flight());
    EXPECT_EQ(w.succeeded, (std::vector<std::string>{"link_up", "link_down", "ota_complete"}));
}

// While a report is in flight, new events queue up and aws_iot_update_events returns 0 without
// publishing. event_type_pending counts both the in-flight link_up and the newly queued power_off.
// After acceptance, the next report carries only power_off.
TEST_F(Events, NothingElseSentWhileInFlight) {
    event_create(EV_LINK_UP, EVENT_CAT_NETWORK, nullptr, 3, okCb, errCb);
    ASSERT_EQ(aws_iot_update_events(), 0);
    event_create(EV_POWER_OFF, EVENT_CAT_SYSTEM, nullptr, 3, okCb, errCb);
    EXPECT_TRUE(events_pending());
    EXPECT_TRUE(event_type_pending(EV_LINK_UP));
    EXPECT_TRUE(event_type_pending(EV_POWER_OFF));
    EXPECT_FALSE(event_type_pending(EV_LINK_DOWN));
    EXPECT_EQ(aws_iot_update_events(), 0);
    EXPECT_EQ(w.published.size(), 1u);
    ack(SHADOW_ACK_ACCEPTED);
    EXPECT_EQ(aws_iot_update_events(), 0);
    ASSERT_EQ(w.published.size(), 2u);
    EXPECT_NE(w.published[1].doc.find("power_off"), std::string::npos);
    EXPECT_EQ(w.published[1].doc.find("link_up"), std::string::npos);
}

// Timeouts and rejections (alternating here) both count as failed attempts. The OTA event has 0
// retries, so its error callback fires after the first failure, while the rollback event stays
// queued. With N retries the rollback event is published N+1 times. For example, N = 3 gives four
// publishes, and the error comes after the fourth fails.
TEST_F(Events, RetriesThenErrorCallback) {
    event_create(EV_INTERFACE_ROLLBACK, EVENT_CAT_NETWORK, nullptr, EVENT_NETWORK_RETRIES, okCb, errCb);
    event_create(EV_OTA_START_APPLY, EVENT_CAT_OTA, nullptr, 0, okCb, errCb);
    for (int i = 0; i < EVENT_NETWORK_RETRIES; ++i) {
        ASSERT_EQ(aws_iot_update_events(), 0);
        ack(i % 2 ? SHADOW_ACK_REJECTED : SHADOW_ACK_TIMEOUT);
        ASSERT_TRUE(w.failed.empty() || w.failed == std::vector<std::string>{"ota_start_apply"}) << i;
        ASSERT_TRUE(event_type_pending(EV_INTERFACE_ROLLBACK)) << i;
    }
    EXPECT_EQ(w.published.size(), size_t(EVENT_NETWORK_RETRIES));
    ASSERT_EQ(aws_iot_update_events(), 0);
    ack(SHADOW_ACK_TIMEOUT);
    EXPECT_EQ(w.failed, (std::vector<std::string>{"ota_start_apply", "interface_rollback"}));
    EXPECT_FALSE(events_pending());

    // A failed publish is a failed attempt at once.
    event_create(EV_POWER_OFF, EVENT_CAT_SYSTEM, nullptr, 1, okCb, errCb);
    // With the publish itself failing, aws_iot_update_events returns the publish error and leaves
    // nothing in flight. With 1 retry, power_off uses its two attempts on two calls and then
    // reaches its error callback.
    w.publish_rc = -13;
    EXPECT_EQ(aws_iot_update_events(), -13);
    EXPECT_FALSE(event_report_in_flight());
    EXPECT_EQ(aws_iot_update_events(), -13);
    EXPECT_EQ(w.failed.back(), "power_off");
}

// Calling event_queues_init again stands in for a new worker. The unanswered report is dropped
// from flight. link_up, with a retry left, returns to its queue. power_off, with 0 retries, gets
// its error callback. link_down, queued in the meantime, is kept.
TEST_F(Events, QueuesOutliveTheWorker) {
    event_create(EV_LINK_UP, EVENT_CAT_NETWORK, nullptr, 1, okCb, errCb);
    event_create(EV_POWER_OFF, EVENT_CAT_SYSTEM, nullptr, 0, okCb, errCb);
    ASSERT_EQ(aws_iot_update_events(), 0);
    event_create(EV_LINK_DOWN, EVENT_CAT_NETWORK, nullptr, 3, okCb, errCb);
    // The worker ends with the report unanswered; the next one starts.
    event_queues_init();
    EXPECT_FALSE(event_report_in_flight());
    EXPECT_EQ(w.failed, std::vector<std::string>{"power_off"});
    ASSERT_EQ(aws_iot_update_events(), 0);
    std::string doc = w.published.back().doc;
    EXPECT_NE(doc.find("link_up"), std::string::npos);
    EXPECT_NE(doc.find("link_down"), std::string::npos);
    ack(SHADOW_ACK_ACCEPTED);
    EXPECT_EQ(w.succeeded.size(), 2u);
}

// One create past EVENT_QUEUE_MAX is refused through the error callback, giving one "link_update"
// failure. The queue is then reset so the buffer test starts empty.
TEST_F(Events, CategoryCapAndReportBuffer) {
    for (int i = 0; i < EVENT_QUEUE_MAX + 1; ++i)
        event_create(EV_LINK_UPDATE, EVENT_CAT_NETWORK, nullptr, 3, okCb, errCb);
    EXPECT_EQ(w.failed, std::vector<std::string>{"link_update"});
    event_queues_reset();
    w.failed.clear();

    // 200 events of 1000 bytes do not fit one report: the rest wait and keep
    // their retries.
    std::string data = "{\"info\":\"" + std::string(1000, 'i') + "\"}";
    // Each data text is 9 + 1000 + 2 = 1011 bytes, so 200 of them cannot fit one report. The first
    // report must stay under EVENT_REPORT_BUF and still hold more than 100 entries. The rest go
    // out in a second report even though they have 0 retries, and nothing fails.
    for (int i = 0; i < 200; ++i) event_create(EV_CHARGING_START, EVENT_CAT_BATTERY, data.c_str(), 0, okCb, errCb);
    ASSERT_EQ(aws_iot_update_events(), 0);
    std::string first = w.published.back().doc;
    EXPECT_LT(first.size(), size_t(EVENT_REPORT_BUF));
    cJSON *d = reported(first);
    int sent = cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "state"), "reported"), "battery"));
    cJSON_Delete(d);
    EXPECT_GT(sent, 100);
    EXPECT_LT(sent, 200);
    ack(SHADOW_ACK_ACCEPTED);
    ASSERT_EQ(aws_iot_update_events(), 0);
    ack(SHADOW_ACK_ACCEPTED);
    EXPECT_EQ(w.succeeded.size(), 200u);
    EXPECT_TRUE(w.failed.empty());
}

// Overwrites the UCI file with a registered section. Each extra option must begin with a tab and
// end with a newline.
void writeKorvo(const std::string &options) {
    harness::writeFile("/etc/config/korvo", "config korvo 'korvo'\n\toption registered '1'\n" + options);
}

// Returns the whole matching option line, quotes included, or an empty string. The "|| true" keeps
// the shell's status at zero when grep finds nothing.
std::string korvoOption(const std::string &name) {
    auto r = harness::run({"sh", "-c", "grep \"option " + name + " \" /etc/config/korvo || true"});
    return r.out;
}

// Two marks are stored. The first init, while unregistered, raises nothing. The next one raises
// both stored events, with the reason as data. A third init in the same process adds no duplicate.
// A mark stays '1' until the report is accepted. Acceptance resets the marks to '0', drops the
// reason, and schedules a deferred multiwan config report.
TEST_F(Events, PersistedEventsRestoredOnceAndMarksCleared) {
    writeKorvo("\toption interface_rollback_event '1'\n\toption interface_rollback_reason 'mwan3_offline'\n"
               "\toption multiwan_local_update_event '1'\n");
    w.registered = 0;
    event_queues_init();  // not registered: nothing yet
    EXPECT_FALSE(events_pending());
    w.registered = 1;
    event_queues_init();
    event_queues_init();  // once per process
    ASSERT_EQ(aws_iot_update_events(), 0);
    std::string doc = w.published.back().doc;
    EXPECT_NE(doc.find("{\"event\":\"interface_rollback\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"data\":{\"reason\":\"mwan3_offline\"}"), std::string::npos) << doc;
    EXPECT_NE(doc.find("multiwan_local_update"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("interface_local_update"), std::string::npos) << doc;
    EXPECT_EQ(doc.rfind("interface_rollback"), doc.find("interface_rollback")) << "raised twice: " << doc;
    EXPECT_NE(korvoOption("interface_rollback_event").find("'1'"), std::string::npos);

    ack(SHADOW_ACK_ACCEPTED);
    EXPECT_NE(korvoOption("interface_rollback_event").find("'0'"), std::string::npos);
    EXPECT_EQ(korvoOption("interface_rollback_reason").find("mwan3_offline"), std::string::npos);
    EXPECT_NE(korvoOption("multiwan_local_update_event").find("'0'"), std::string::npos);
    ASSERT_EQ(w.later.size(), 1u);
    EXPECT_EQ(w.later[0].first, int(REPORT_MULTIWAN_CONFIG));
    EXPECT_EQ(w.later[0].second, "interface_local_update_report_timer");
}

// The raisers write their marks at once. Two interface_local_update raises still give one event in
// the report. The loop rejects the report already published and then EVENT_NETWORK_RETRIES more,
// which uses up the rollback's attempts. A final failure resets the marks like an acceptance does,
// but schedules no deferred report.
TEST_F(Events, RaisersPersistAndLocalUpdatesAreNotDoubled) {
    writeKorvo("");
    network_rollback_event_raise("dns_not_resolved");
    interface_local_update_raise();
    interface_local_update_raise();
    EXPECT_NE(korvoOption("interface_rollback_event").find("'1'"), std::string::npos);
    EXPECT_NE(korvoOption("interface_rollback_reason").find("dns_not_resolved"), std::string::npos);
    EXPECT_NE(korvoOption("interface_local_update_event").find("'1'"), std::string::npos);
    ASSERT_EQ(aws_iot_update_events(), 0);
    std::string doc = w.published.back().doc;
    EXPECT_EQ(doc.find("interface_local_update"), doc.rfind("interface_local_update")) << doc;
    // A final failure clears the marks as well.
    for (int i = 0; i <= EVENT_NETWORK_RETRIES; ++i) {
        if (i) {
            ASSERT_EQ(aws_iot_update_events(), 0);
        }
        ack(SHADOW_ACK_REJECTED);
    }
    EXPECT_FALSE(events_pending());
    EXPECT_NE(korvoOption("interface_rollback_event").find("'0'"), std::string::npos);
    EXPECT_NE(korvoOption("interface_local_update_event").find("'0'"), std::string::npos);
    EXPECT_TRUE(w.later.empty());
}

}  // namespace
