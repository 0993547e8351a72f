/*
 * Queues cloud events by category and sends them as one event-shadow report at a time.
 * event_create and the raise helpers put events into time-ordered category queues.
 * aws_iot_update_events moves as many as fit into the in-flight list and publishes them. The
 * acknowledgement then frees them through their success callback, or, after a rejection or publish
 * failure, fail_in_flight requeues them with one retry fewer. Rollback and local-update events are
 * mirrored into korvo UCI flags that their callbacks clear, so event_queues_init can raise them
 * again after a restart.
 */
#include "events.h"

#include "agent_links.h"
#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
// Indexed by event type. event_create accepts any type below EVENT_NAME_SLOTS, and event_json
// writes an empty name for the null slots at the end.
const char *const event_names[EVENT_NAME_SLOTS] = {
    "bypass_ota_update", "interface_rollback", "multiwan_rollback", "link_up", "link_down", "link_update",
    "interface_local_update", "multiwan_local_update", "active_swap", "tracking_online", "tracking_offlice",
    "sys_storage_full", "power_off", "ota_start_download", "ota_download_failed", "ota_start_apply", "ota_complete",
    "bat_under_vol_p_rc", "bat_under_vol_p", "discharge_over_cur_p_rc", "discharge_over_cur_p",
    "discharge_low_temp_p_rc", "discharge_low_temp_p", "discharge_high_temp_p_rc", "discharge_high_temp_p",
    "discharge_short_cir_p_rc", "discharge_short_cir_p", "discharge_over_cur_lock_p_rc", "discharge_over_cur_lock_p",
    "charge_over_vol_p_rc", "charge_over_vol_p", "charge_over_cur_p_rc", "charge_over_cur_p",
    "charge_low_temp_p_rc", "charge_low_temp_p", "charge_high_temp_p_rc", "charge_high_temp_p",
    "charge_short_cir_p_rc", "charge_short_cir_p", "charge_over_cur_lock_p_rc", "charge_over_cur_lock_p",
    "vol_samp_afe_fault_rc", "vol_samp_afe_fault", "param_conf_fault_rc", "param_conf_fault",
    "discharge_mos_fault_rc", "discharge_mos_fault", "charge_mos_fault_rc", "charge_mos_fault",
    "vol_sample_break_fault_rc", "vol_sample_break_fault", "temp_sample_break_fault_rc", "temp_sample_break_fault",
    "temp_sample_short_cir_fault_rc", "temp_sample_short_cir_fault", "balance_cir_fault_rc", "balance_cir_fault",
    "multiple_mode_rc", "multiple_mode", "mos_over_temp_fault_rc", "mos_over_temp_fault",
    "under_vol_warn_rc", "under_vol_warn", "over_vol_warn_rc", "over_vol_warn",
    "discharge_over_cur_warn_rc", "discharge_over_cur_warn", "charge_over_cur_warn_rc", "charge_over_cur_warn",
    "discharge_low_temp_warn_rc", "discharge_low_temp_warn", "discharge_high_temp_warn_rc",
    "discharge_high_temp_warn", "charge_low_temp_warn_rc", "charge_low_temp_warn", "charge_high_temp_warn_rc",
    "charge_high_temp_warn", "full_charge_warn_rc", "full_charge_warn", "discharge_high_temp_limit_warn_rc",
    "discharge_high_temp_limit_warn", "charge_high_temp_warn_rc", "charge_high_temp_warn", "mos_high_temp_warn_rc",
    "mos_high_temp_warn", "low_capacity_warn", "charging_start", "charging_stop", "battery_empty_warn",
    "full_charge_warn", nullptr, nullptr,
};
// Indexed by category and used as the member names in the report, so the order must match
// event_category.
const char *const event_category_keys[EVENT_CATEGORIES] = {"korvo", "network", "system", "battery", "ota"};
}

namespace {

// Room kept in the report buffer for the document frame (state, reported,
// client token, thing name, time stamp).
constexpr size_t kFrameReserve = 512;

// report_in_flight is true from the moment events are taken for a report until its acknowledgement
// or failure, and in_flight holds those events meanwhile. restored stays true once the persisted
// events were raised, until event_queues_reset.
struct Queues {
    // Recursive, so a thread that already holds it can lock it again without deadlock.
    std::recursive_mutex mu;
    std::list<event_node *> queue[EVENT_CATEGORIES];
    std::list<event_node *> in_flight;
    bool report_in_flight = false;
    bool restored = false;
};
Queues g_q;

// data comes from strdup and the node from new, hence the two different releases.
void node_free(event_node *n) {
    free(n->data);
    delete n;
}

// After every event of the same or an earlier time.
void insert_in_order(event_node *n) {
    auto &q = g_q.queue[n->category];
    // Walks back past every later event, so equal times keep their arrival order. With times 10,
    // 20 and 30, a new 20 lands between the old 20 and the 30, and a retried event goes back ahead
    // of newer ones.
    auto it = q.end();
    while (it != q.begin() && (*std::prev(it))->time > n->time) --it;
    q.insert(it, n);
}

// Swapping the list out first empties in_flight and clears the flag before any callback runs. An
// event created with 32 retries is requeued after each of its first 32 failed reports and dropped
// with on_error at the 33rd.
void fail_in_flight() {
    std::list<event_node *> flight;
    flight.swap(g_q.in_flight);
    g_q.report_in_flight = false;
    for (event_node *n : flight) {
        if (n->retries <= 0) {
            if (n->on_error) n->on_error(n);
            node_free(n);
        } else {
            --n->retries;
            insert_in_order(n);
        }
    }
}

// Data that does not parse as JSON is left out instead of failing the event, and a print failure
// yields an empty string.
std::string event_json(const event_node *n) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "event", event_names[n->type] ? event_names[n->type] : "");
    cJSON_AddNumberToObject(o, "timestamp", double(n->time));
    if (n->data) {
        if (cJSON *d = cJSON_Parse(n->data)) cJSON_AddItemToObject(o, "data", d);
    }
    std::unique_ptr<char, decltype(&free)> text(devconf::jsonPrint(o), &free);
    cJSON_Delete(o);
    return text ? text.get() : "";
}

void set_korvo(const char *option, const char *value) {
    char path[96];
    snprintf(path, sizeof path, "korvo.korvo.%s", option);
    uci_set_config_option(path, value);
}

bool korvo_flag(const char *option) {
    char path[96], buf[16];
    snprintf(path, sizeof path, "korvo.korvo.%s", option);
    // True only when the option can be read and is exactly "1"; a missing option reads as false.
    return uci_get_config_option(path, buf, sizeof buf) == 0 && strcmp(buf, "1") == 0;
}

// Success and error both clear the persisted flag and reason, so after either outcome the rollback
// is not raised again by a restore.
void interface_rollback_ok(event_node *) {
    agent_log(6, "interface_rollback event report SUCCESS");
    set_korvo("interface_rollback_event", "0");
    set_korvo("interface_rollback_reason", "");
}
void interface_rollback_err(event_node *) {
    agent_log(3, "interface_rollback event report ERROR");
    set_korvo("interface_rollback_event", "0");
    set_korvo("interface_rollback_reason", "");
}
void multiwan_rollback_ok(event_node *) {
    agent_log(6, "multiwan_rollback event report SUCCESS");
    set_korvo("multiwan_rollback_event", "0");
    set_korvo("multiwan_rollback_reason", "");
}
void multiwan_rollback_err(event_node *) {
    agent_log(3, "multiwan_rollback event report ERROR");
    set_korvo("multiwan_rollback_event", "0");
    set_korvo("multiwan_rollback_reason", "");
}

void local_update_later(report_id report) {
    const agent_links *links = agent_links_get();
    if (links->mark_report_later) links->mark_report_later(report, 5000, "interface_local_update_report_timer");
}
void interface_local_ok(event_node *) {
    agent_log(6, "event interface_local_update report SUCCESS");
    local_update_later(REPORT_NETWORK_CONFIG);
    set_korvo("interface_local_update_event", "0");
}
// Unlike success, an error schedules no configuration report; it only clears the flag.
void interface_local_err(event_node *) {
    agent_log(3, "event interface_local_update report ERROR");
    set_korvo("interface_local_update_event", "0");
}
void multiwan_local_ok(event_node *) {
    agent_log(6, "event multiwan_local_update report SUCCESS");
    local_update_later(REPORT_MULTIWAN_CONFIG);
    set_korvo("multiwan_local_update_event", "0");
}
void multiwan_local_err(event_node *) {
    agent_log(3, "event multiwan_local_update report ERROR");
    set_korvo("multiwan_local_update_event", "0");
}

void rollback_raise(int type, const char *reason, const char *event_opt, const char *reason_opt, event_callback ok,
                    event_callback err) {
    std::string data;
    // The reason goes through cJSON, so quotes in it are escaped. With no reason, or when printing
    // fails, the event carries no data.
    if (reason) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "reason", reason);
        std::unique_ptr<char, decltype(&free)> text(devconf::jsonPrint(o), &free);
        cJSON_Delete(o);
        if (text) data = text.get();
    }
    event_create(type, EVENT_CAT_NETWORK, data.empty() ? nullptr : data.c_str(), EVENT_NETWORK_RETRIES, ok, err);
    // The flag is set even when event_create dropped the event, for example while not registered,
    // so a later restore can raise it.
    set_korvo(event_opt, "1");
    set_korvo(reason_opt, reason ? reason : "");
}

}  // namespace

extern "C" {

int event_create(int type, int category, const char *data, int retries, event_callback on_success,
                 event_callback on_error) {
    const agent_links *links = agent_links_get();
    // Events are dropped, not queued, until the registered hook returns exactly 1.
    if (!links->registered || links->registered() != 1) return -1;
    if (type < 0 || type >= EVENT_NAME_SLOTS || category < 0 || category >= EVENT_CATEGORIES) return -1;
    // Allocation and the copy of data happen before the lock is taken. A failed copy frees the
    // node and is reported like a failed allocation.
    auto *n = new (std::nothrow) event_node{type, category, time(nullptr), nullptr, retries, on_success, on_error};
    if (n && data && !(n->data = strdup(data))) {
        delete n;
        n = nullptr;
    }
    if (!n) {
        agent_log(3, "%s mallocl error", __func__);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(g_q.mu);
    auto &q = g_q.queue[category];
    // A full category gives up its oldest event.
    if (q.size() >= EVENT_QUEUE_MAX) {
        // The front holds the earliest time. Its error callback runs before it is freed, so a
        // dropped rollback still clears its persisted flag.
        event_node *old = q.front();
        q.pop_front();
        if (old->on_error) old->on_error(old);
        node_free(old);
    }
    insert_in_order(n);
    return 0;
}

void event_queues_init(void) {
    {
        std::lock_guard<std::recursive_mutex> lock(g_q.mu);
        // The acknowledgement of a report sent by the previous worker will
        // never come.
        if (g_q.report_in_flight) fail_in_flight();
        // restored is set while the lock is still held, so two starts cannot both restore; the
        // restore itself runs after unlocking. While not registered it stays false, and a later
        // start tries again.
        if (g_q.restored) return;
        const agent_links *links = agent_links_get();
        if (!links->registered || links->registered() != 1) return;
        g_q.restored = true;
    }
    pending_events_restore();
}

void pending_events_restore(void) {
    // The local-update raise functions skip an already pending event themselves; the rollback ones
    // do not, so that check is made here.
    if (korvo_flag("interface_local_update_event")) interface_local_update_raise();
    if (korvo_flag("multiwan_local_update_event")) multiwan_local_update_raise();
    char reason[256];
    if (korvo_flag("interface_rollback_event") && !event_type_pending(EV_INTERFACE_ROLLBACK)) {
        // If the reason cannot be read, the rollback is raised with no data.
        bool ok = uci_get_config_option("korvo.korvo.interface_rollback_reason", reason, sizeof reason) == 0;
        network_rollback_event_raise(ok ? reason : nullptr);
    }
    if (korvo_flag("multiwan_rollback_event") && !event_type_pending(EV_MULTIWAN_ROLLBACK)) {
        bool ok = uci_get_config_option("korvo.korvo.multiwan_rollback_reason", reason, sizeof reason) == 0;
        multiwan_rollback_event_raise(ok ? reason : nullptr);
    }
}

bool events_pending(void) {
    std::lock_guard<std::recursive_mutex> lock(g_q.mu);
    for (auto &q : g_q.queue)
        if (!q.empty()) return true;
    return false;
}

bool event_report_in_flight(void) {
    std::lock_guard<std::recursive_mutex> lock(g_q.mu);
    return g_q.report_in_flight;
}

bool event_type_pending(int type) {
    std::lock_guard<std::recursive_mutex> lock(g_q.mu);
    // Events of a sent but unacknowledged report count as pending, so a restore does not raise
    // them twice.
    for (event_node *n : g_q.in_flight)
        if (n->type == type) return true;
    for (auto &q : g_q.queue)
        for (event_node *n : q)
            if (n->type == type) return true;
    return false;
}

int aws_iot_update_events(void) {
    const agent_links *links = agent_links_get();
    std::string doc_items;
    {
        std::lock_guard<std::recursive_mutex> lock(g_q.mu);
        // Only one report at a time: a call while a report is pending does nothing and returns 0.
        if (g_q.report_in_flight) return 0;
        // Events are taken while the document fits; the others wait for the
        // next report without losing a retry.
        size_t used = kFrameReserve + sizeof "\"report\":\"event\",";
        bool taken_any = false;
        for (int c = 0; c < EVENT_CATEGORIES; ++c) {
            auto &q = g_q.queue[c];
            std::string arr;
            while (!q.empty()) {
                std::string ev = event_json(q.front());
                // Each event costs its text plus one byte for a comma or the closing bracket. The
                // first event of a category also costs ,"key":[ which is the key length plus 5. A
                // first korvo event of 100 characters therefore needs 100 + 1 + 5 + 5 = 111.
                size_t need = ev.size() + 1 + (arr.empty() ? strlen(event_category_keys[c]) + 5 : 0);
                // The first event that does not fit ends this category, keeping its time order,
                // but later categories are still tried.
                if (used + need >= EVENT_REPORT_BUF) break;
                used += need;
                arr += arr.empty() ? "" : ",";
                arr += ev;
                g_q.in_flight.push_back(q.front());
                q.pop_front();
            }
            if (!arr.empty()) {
                doc_items += ",\"" + std::string(event_category_keys[c]) + "\":[" + arr + "]";
                taken_any = true;
            }
        }
        // Reached either with every queue empty, where nothing is dropped, or when each non-empty
        // category's first event was too big for an otherwise empty report.
        if (!taken_any) {
            // An event that can never fit would block every later report.
            for (auto &q : g_q.queue) {
                if (q.empty()) continue;
                // Only the first non-empty category's front is dropped per call, with its error
                // callback.
                event_node *n = q.front();
                q.pop_front();
                if (n->on_error) n->on_error(n);
                node_free(n);
                break;
            }
            return -1;
        }
        // Set before unlocking so that concurrent calls return 0 while the document is built and
        // published.
        g_q.report_in_flight = true;
    }
    auto doc = std::make_unique<char[]>(EVENT_REPORT_BUF);
    // The category arrays are whole JSON: one raw item carries them after
    // the "report" key.
    std::string raw = doc_items.substr(1);  // without the leading comma
    int rc = shadow_json_init(doc.get(), EVENT_REPORT_BUF);
    if (rc == 0) {
        size_t len = strlen(doc.get());
        int n = snprintf(doc.get() + len, EVENT_REPORT_BUF - len, "\"reported\":{\"report\":\"event\",%s},",
                         raw.c_str());
        // A negative result, or one that would fill the rest of the buffer, counts as truncation.
        rc = (n < 0 || size_t(n) >= EVENT_REPORT_BUF - len) ? CLOUD_JSON_TRUNCATED : 0;
    }
    if (rc == 0) rc = shadow_json_finalize(doc.get(), EVENT_REPORT_BUF);
    if (rc == 0) {
        agent_log(6, "Update Event Shadow: %s", doc.get());
        rc = links->shadow_publish ? links->shadow_publish(SHADOW_EVENT, doc.get(), event_report_ack_cb, nullptr)
                                   : CLOUD_FAILURE;
    }
    if (rc != 0) {
        agent_log(3, "Update event shadow ERROR: %d", rc);
        std::lock_guard<std::recursive_mutex> lock(g_q.mu);
        // A failed build or publish costs every taken event one retry, the same as a rejected
        // report.
        fail_in_flight();
    }
    return rc;
}

void event_report_ack_cb(const char *, shadow_action_type, shadow_ack_status status, const char *, void *) {
    std::lock_guard<std::recursive_mutex> lock(g_q.mu);
    // An acknowledgement with no report in flight is ignored, for example when event_queues_init
    // has already failed those events.
    if (!g_q.report_in_flight) return;
    if (status == SHADOW_ACK_ACCEPTED) {
        agent_log(6, "Update Event Accepted !!");
        std::list<event_node *> flight;
        flight.swap(g_q.in_flight);
        g_q.report_in_flight = false;
        for (event_node *n : flight) {
            if (n->on_success) n->on_success(n);
            node_free(n);
        }
        return;
    }
    // Every status other than accepted, timeout included, returns the events for retry.
    agent_log(6, status == SHADOW_ACK_TIMEOUT ? "Update Event Timeout--" : "Update Event RejectedXX");
    fail_in_flight();
}

void network_rollback_event_raise(const char *reason) {
    rollback_raise(EV_INTERFACE_ROLLBACK, reason, "interface_rollback_event", "interface_rollback_reason",
                   interface_rollback_ok, interface_rollback_err);
}

void multiwan_rollback_event_raise(const char *reason) {
    rollback_raise(EV_MULTIWAN_ROLLBACK, reason, "multiwan_rollback_event", "multiwan_rollback_reason",
                   multiwan_rollback_ok, multiwan_rollback_err);
}

void interface_local_update_raise(void) {
    // The UCI flag is set whether or not a new event was queued.
    if (!event_type_pending(EV_INTERFACE_LOCAL_UPDATE))
        event_create(EV_INTERFACE_LOCAL_UPDATE, EVENT_CAT_NETWORK, nullptr, EVENT_NETWORK_RETRIES, interface_local_ok,
                     interface_local_err);
    set_korvo("interface_local_update_event", "1");
}

void multiwan_local_update_raise(void) {
    if (!event_type_pending(EV_MULTIWAN_LOCAL_UPDATE))
        event_create(EV_MULTIWAN_LOCAL_UPDATE, EVENT_CAT_NETWORK, nullptr, EVENT_NETWORK_RETRIES, multiwan_local_ok,
                     multiwan_local_err);
    set_korvo("multiwan_local_update_event", "1");
}

void event_queues_reset(void) {
    std::lock_guard<std::recursive_mutex> lock(g_q.mu);
    for (auto &q : g_q.queue) {
        // Frees events without calling any callback, so persisted UCI flags are left as they are.
        for (event_node *n : q) node_free(n);
        q.clear();
    }
    for (event_node *n : g_q.in_flight) node_free(n);
    g_q.in_flight.clear();
    g_q.report_in_flight = false;
    g_q.restored = false;
}

}  // extern "C"
