/*
 * Turns messages from local topics into kept texts, tracked battery state and events for the
 * agent's other modules, and builds the battery report from what it kept. Each handler does its
 * work under one mutex and records what should follow in an Outcome. finish then copies the hooks
 * and runs the command and the hooks after the mutex is released, so no hook runs while the lock
 * is held. Battery documents update the mode, the low-capacity latch and the protection and fault
 * bits, with an event for each change. A power-off is raised at once or after the next battery
 * document, and the dying-gasp lock file is removed when its report succeeds or fails.
 */
#include "local_status.h"

#include "agent_log.h"
#include "json_print.h"
#include "runner.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Default command run when the power status changes to off; local_status_init can replace it and
// the lock-file path.
constexpr const char *kBrennic = "/usr/sbin/brennic";
constexpr const char *kLockFile = "/var/dying-gasp-service/korvo.lockfile";
// Used for the mode, capacity, power-off and link events; the protection and fault events are
// raised with 0 retries.
constexpr int kEventRetries = 3;
constexpr int kProtectionBits = 12;
constexpr int kFaultBits = 10;
constexpr int kFaultBitIgnored = 8;  // "Multiple mode error" is never raised

// Indexed by bit of cust_fault_status_H; the event's info is the text followed by occurs or
// recovery.
constexpr const char *kProtectionText[kProtectionBits] = {
    "Battery under voltage protect",     "Discharge over current protect",
    "Discharge low temperature protect", "Discharge high temperature protect",
    "Discharge short circuit protect",   "Discharge over current lock protect",
    "Charge over voltage protect",       "Charge over current protect",
    "Charge low temperature protect",    "Charge high temperature protect",
    "Charge short circuit protect",      "Charge over current lock",
};
// Indexed by bit of cust_fault_status_L; an occurrence uses the text alone, and a clearing adds
// recovery.
constexpr const char *kFaultText[kFaultBits] = {
    "Voltage sampling Analog Front End error", "Parameter configuration Error",
    "Discharge MOS Error",                     "Charge MOS Error",
    "Voltage sampling line break error",       "Temperature sampling line break error",
    "Temperature Sampling short circuit error", "Balancing circuit error",
    "Multiple mode error",                     "MOS over-temperature error",
};

// Report members of the bits; NULL: not reported.
constexpr const char *kProtectionKey[kProtectionBits] = {
    "bat_under_vol_p",   "discharge_over_cur_p", "discharge_low_temp_p", "discharge_high_temp_p",
    "discharge_short_cir_p", nullptr,            "charge_over_vol_p",    "charge_over_cur_p",
    "charge_low_temp_p", "charge_high_temp_p",   "charge_short_cir_p",   nullptr,
};
// Bit 8 has no key, so that bit is neither raised nor reported, though it is still stored.
constexpr const char *kFaultKey[kFaultBits] = {
    "vol_samp_afe_fault",      "param_conf_fault",    "discharge_mos_fault",
    "charge_mos_fault",        "vol_sample_break_fault", "temp_sample_break_fault",
    "temp_sample_short_cir_fault", "balance_cir_fault", nullptr,
    "mos_over_temp_fault",
};

// Unknown is also the state before any battery document, so the first document raises no mode
// event.
enum BatteryMode { kModeUnknown = 0, kModeCharging = 1, kModeFull = 3, kModeEmpty = 4 };

// Raw 2 stays 2, 3 becomes 1, 5 becomes 3, 6 becomes 4, 16 to 22 become 5 and 31 becomes 6.
// Anything else, 1 and 4 included, becomes 0.
int map_battery_mode(int raw) {
    if (raw == 2) return 2;
    if (raw == 3) return kModeCharging;
    if (raw == 5) return kModeFull;
    if (raw == 6) return kModeEmpty;
    if (raw >= 16 && raw <= 22) return 5;
    if (raw == 31) return 6;
    return kModeUnknown;
}

// Holds the arguments of one hooks.event_raise call. Handlers build one with a braced list, which
// leaves both callbacks null.
struct PendingEvent {
    int type, category, retries;
    std::string data;  // empty: none
    void (*on_success)(void) = nullptr;
    void (*on_error)(void) = nullptr;
};

// What one message asks of the other modules, done after the mutex is let go.
struct Outcome {
    std::vector<PendingEvent> events;
    bool system_status = false, network_status = false;
    bool interface_update = false, multiwan_update = false;
    bool run_brennic = false;
};

// kept holds the latest text per local_text. A battery_time of 0 means no battery document is
// kept, which the report and the power-off logic both test.
struct State {
    std::mutex mutex;
    local_status_hooks hooks{};
    std::string brennic = kBrennic;
    std::string lock_file = kLockFile;
    std::string kept[4];
    time_t battery_time = 0;
    int battery_mode = kModeUnknown;
    bool low_capacity_raised = false;
    unsigned protection_bits = 0, fault_bits = 0;
    bool power_off_pending = false;
    std::string power_status;  // last "status" of the power topic
};

// Constructed on first use; every entry point shares this one instance and its mutex.
State &state() {
    static State s;
    return s;
}

// The string reference avoids copying text, which outlives the print. Low capacity gives {"info":
// "Low capacity"}, and a failed print gives an empty info.
std::string info_data(const std::string &text) {
    // Outside text: escaped by the JSON printer, in the report's own layout.
    cJSON *ref = cJSON_CreateStringReference(text.c_str());
    char *printed = cJSON_PrintUnformatted(ref);
    cJSON_Delete(ref);
    std::string out = "{\"info\": ";
    out += printed ? printed : "\"\"";
    out += "}";
    free(printed);
    return out;
}

// Runs in a fixed order: the command first, then the events in the order collected, then the two
// status marks and the two update raises. Each step is skipped when its hook is null.
void finish(Outcome &o) {
    State &s = state();
    local_status_hooks h;
    std::string brennic;
    {
        std::lock_guard lock(s.mutex);
        h = s.hooks;
        brennic = s.brennic;
    }
    if (o.run_brennic) devconf::runCommand({brennic});
    for (const PendingEvent &e : o.events)
        if (h.event_raise)
            h.event_raise(e.type, e.category, e.retries, e.data.empty() ? nullptr : e.data.c_str(),
                          e.on_success, e.on_error);
    if (o.system_status && h.mark_system_status) h.mark_system_status();
    if (o.network_status && h.mark_network_status) h.mark_network_status();
    if (o.interface_update && h.interface_local_update_raise) h.interface_local_update_raise();
    if (o.multiwan_update && h.multiwan_local_update_raise) h.multiwan_local_update_raise();
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Payloads need not end in NUL, so at most LOCAL_TEXT_MAX - 1 bytes are copied into a terminated
// buffer, and longer payloads are cut before parsing. A null payload parses the empty string and
// gives null.
JsonPtr parse_copy(const char *payload, size_t length) {
    char buf[LOCAL_TEXT_MAX];
    size_t n = payload ? std::min(length, sizeof buf - 1) : 0;
    if (n) std::memcpy(buf, payload, n);
    buf[n] = '\0';
    return JsonPtr(cJSON_Parse(buf), cJSON_Delete);
}

// Uses the same cap as parse_copy. Callers reach it only after a successful parse, so payload is
// not null.
std::string copy_text(const char *payload, size_t length) {
    return std::string(payload, std::min(length, size_t(LOCAL_TEXT_MAX - 1)));
}

PendingEvent power_off_event() {
    return {.type = LOCAL_EV_POWER_OFF, .category = LOCAL_CAT_SYSTEM, .retries = kEventRetries,
            .data = {}, .on_success = power_off_report_success, .on_error = power_off_report_error};
}

// False when the member is missing or not a number; the caller then logs and refuses the document.
bool number_member(const cJSON *doc, const char *name, double *out) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, name);
    if (!cJSON_IsNumber(item)) return false;
    *out = item->valuedouble;
    return true;
}

// Called with s.mutex held, and fills o for finish. Returns -1 at the first missing or bad member,
// and 0 once the document is kept.
int battery_parse_locked(State &s, const char *payload, size_t length, Outcome &o) {
    JsonPtr doc = parse_copy(payload, length);
    if (!doc) {
        agent_log(3, "Problem in parsing message or message empty from battery");
        return -1;
    }
    // Members read as integers: one that is a number but not a whole value
    // within its field refuses the document before anything changes.
    static constexpr struct {
        const char *name;
        double min, max;
    } kWholeMembers[] = {{"battery_mode", INT_MIN, INT_MAX},
                         {"cust_fault_status_H", 0, UINT32_MAX},
                         {"cust_fault_status_L", 0, UINT32_MAX}};
    for (const auto &m : kWholeMembers) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc.get(), m.name);
        double ignored;
        // A member that is absent or not a number passes here, and number_member refuses it below.
        if (cJSON_IsNumber(item) && !devconf::jsonWholeNumber(item, m.min, m.max, &ignored)) {
            agent_log(3, "Problem in parsing %s: not a whole number within range", m.name);
            return -1;
        }
    }
    double soc, mode_raw, high, low;
    if (!number_member(doc.get(), "cur_soc", &soc)) {
        agent_log(3, "Problem in parsing cur_soc");
        return -1;
    }
    // The low-capacity event is latched: soc 19 raises it, 18 raises nothing, 25 re-arms the latch
    // and 15 raises it again.
    if (soc < 20) {
        if (!s.low_capacity_raised) {
            o.events.push_back({LOCAL_EV_LOW_CAPACITY_WARN, LOCAL_CAT_BATTERY, kEventRetries,
                                info_data("Low capacity")});
            s.low_capacity_raised = true;
            o.system_status = true;
        }
    } else {
        s.low_capacity_raised = false;
    }

    if (!number_member(doc.get(), "battery_mode", &mode_raw)) {
        agent_log(3, "Problem in parsing battery mode");
        return -1;
    }
    // The cast fits because the member was checked above to be a whole number within int.
    int mode = map_battery_mode(int(mode_raw));
    if (mode != s.battery_mode) {
        // Going from 1 to raw 5, which maps to 3, raises Charging stop and then Battery is fully
        // charged. Coming from unknown raises nothing, but the new mode is still kept and marked.
        if (s.battery_mode != kModeUnknown) {
            auto raise = [&](int type, const char *info) {
                o.events.push_back({type, LOCAL_CAT_BATTERY, kEventRetries, info_data(info)});
            };
            if (s.battery_mode == kModeCharging) raise(LOCAL_EV_CHARGING_STOP, "Charging stop");
            if (mode == kModeCharging) raise(LOCAL_EV_CHARGING_START, "Charging start");
            if (mode == kModeEmpty) raise(LOCAL_EV_BATTERY_EMPTY_WARN, "Battery is empty");
            if (mode == kModeFull) raise(LOCAL_EV_FULL_CHARGE_WARN, "Battery is fully charged");
        }
        s.battery_mode = mode;
        o.system_status = true;
    }

    if (!number_member(doc.get(), "cust_fault_status_H", &high)) {
        agent_log(3, "Problem in parsing cust_fault_status_H");
        return -1;
    }
    unsigned bits = unsigned(high);
    for (int k = 0; k < kProtectionBits; ++k) {
        unsigned now = (bits >> k) & 1u;
        if (now == ((s.protection_bits >> k) & 1u)) continue;
        // The type is the first value plus 2k for a recovery and 2k+1 for an occurrence, so bit 2
        // set raises FIRST+5 with Discharge low temperature protect occurs.
        o.events.push_back({LOCAL_EV_BAT_PROTECTION_FIRST + 2 * k + int(now), LOCAL_CAT_BATTERY, 0,
                            info_data(std::string(kProtectionText[k]) + (now ? " occurs" : " recovery"))});
        o.system_status = true;
    }
    // Only the low 12 bits are kept, so higher bits never count as a change.
    s.protection_bits = bits & ((1u << kProtectionBits) - 1);

    if (!number_member(doc.get(), "cust_fault_status_L", &low)) {
        agent_log(3, "Problem in parsing cust_fault_status_L");
        return -1;
    }
    bits = unsigned(low);
    for (int k = 0; k < kFaultBits; ++k) {
        unsigned now = (bits >> k) & 1u;
        // Bit 8 is stored below but never raises an event.
        if (now == ((s.fault_bits >> k) & 1u) || k == kFaultBitIgnored) continue;
        o.events.push_back({LOCAL_EV_BAT_FAULT_FIRST + 2 * k + int(now), LOCAL_CAT_BATTERY, 0,
                            info_data(std::string(kFaultText[k]) + (now ? "" : " recovery"))});
        o.system_status = true;
    }
    s.fault_bits = bits & ((1u << kFaultBits) - 1);

    // A power-off held back by power_status_handle goes out after this document, with a status
    // mark. The first document while none is kept also marks system status.
    if (s.power_off_pending) {
        o.system_status = true;
        o.events.push_back(power_off_event());
        s.power_off_pending = false;
    } else if (s.battery_time == 0) {
        o.system_status = true;
    }
    s.kept[LOCAL_TEXT_BATTERY] = copy_text(payload, length);
    s.battery_time = time(nullptr);
    // 0 means no document is kept, so a clock reading of 0 is stored as 1.
    if (s.battery_time == 0) s.battery_time = 1;
    return 0;
}

int keep_text(local_text which, const char *source, const char *payload, size_t length) {
    // Parses outside the lock only to check that the text is JSON; what is kept is the raw text,
    // cut to the cap.
    if (!payload || length == 0 || !parse_copy(payload, length)) {
        agent_log(3, "Problem in parsing message or message empty from %s", source);
        return -1;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.kept[which] = copy_text(payload, length);
    return 0;
}

void power_status_handle(const cJSON *doc, Outcome &o) {
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(doc, "status");
    if (!cJSON_IsString(status)) return;
    State &s = state();
    std::lock_guard lock(s.mutex);
    // A retained "off" comes again with every new subscription: only a
    // change within the process counts.
    bool changed = s.power_status != status->valuestring;
    s.power_status = status->valuestring;
    // Only a change to off acts. A change to anything else, or a repeated off, just records the
    // status.
    if (!changed || std::strcmp(status->valuestring, "off") != 0) return;
    o.run_brennic = true;
    // With no battery document kept the event goes out now. Otherwise battery_parse_locked raises
    // it after the next battery document.
    if (s.battery_time == 0) {
        o.events.push_back(power_off_event());
        s.power_off_pending = false;
    } else {
        s.power_off_pending = true;
    }
}

void interface_event_handle(const cJSON *doc, Outcome &o) {
    const cJSON *ifname = cJSON_GetObjectItemCaseSensitive(doc, "ifname");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(doc, "action");
    if (!cJSON_IsString(action)) return;
    const char *act = action->valuestring;
    // config_update is acted on whatever the interface name.
    if (strcasecmp(act, "config_update") == 0) {
        o.interface_update = true;
        return;
    }
    int type = -1;
    if (strcasecmp(act, "ifup") == 0 || strcasecmp(act, "connected") == 0) type = LOCAL_EV_LINK_UP;
    else if (strcasecmp(act, "ifdown") == 0 || strcasecmp(act, "disconnected") == 0) type = LOCAL_EV_LINK_DOWN;
    else if (strcasecmp(act, "ifupdate") == 0) type = LOCAL_EV_LINK_UPDATE;
    if (type < 0 || !cJSON_IsString(ifname)) return;
    const char *name = ifname->valuestring;
    // Link events are raised only for wan, wan0 and wwan. As the name is one of these three, the
    // hand-built data needs no escaping.
    if (std::strcmp(name, "wan") != 0 && std::strcmp(name, "wan0") != 0 && std::strcmp(name, "wwan") != 0)
        return;
    o.events.push_back({type, LOCAL_CAT_NETWORK, kEventRetries, std::string("{\"ifname\":\"") + name + "\"}"});
    o.network_status = true;
}

}  // namespace

extern "C" {

void local_status_init(const local_status_hooks *hooks, const local_status_settings *settings) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Null hooks clear every hook, and null settings or members fall back to the defaults. The
    // kept texts and battery state are not reset.
    s.hooks = hooks ? *hooks : local_status_hooks{};
    s.brennic = settings && settings->brennic ? settings->brennic : kBrennic;
    s.lock_file = settings && settings->lock_file ? settings->lock_file : kLockFile;
}

void local_status_clear(void) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Hooks and paths stay, so the next battery document counts as the first one.
    for (std::string &t : s.kept) t.clear();
    s.battery_time = 0;
    s.battery_mode = kModeUnknown;
    s.low_capacity_raised = false;
    s.protection_bits = s.fault_bits = 0;
    s.power_off_pending = false;
    s.power_status.clear();
}

int battery_soc_parse(const char *payload, size_t length) {
    Outcome o;
    int rc;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        rc = battery_parse_locked(s, payload, length, o);
    }
    // Runs after the lock is released, whatever rc is, so events collected before a failure are
    // still raised.
    finish(o);
    return rc;
}

int sd_health_info_handle(const char *payload, size_t length) {
    return keep_text(LOCAL_TEXT_SD_HEALTH, "sd_status", payload, length);
}
int wdt_status_handle(const char *payload, size_t length) {
    return keep_text(LOCAL_TEXT_WDT, "hardware_watchdog", payload, length);
}
int gps_status_handle(const char *payload, size_t length) {
    return keep_text(LOCAL_TEXT_GPS, "gps_status", payload, length);
}

int local_message_handle(const char *topic, const char *payload, size_t length) {
    // Returns -1, without a log for a null topic, when the payload is empty, the topic unknown or
    // the JSON invalid. Returns 0 for power, interface and multiwan messages even when nothing
    // follows from them.
    if (!topic) return -1;
    if (!payload || length == 0) {
        agent_log(3, "Error occured\n");
        return -1;
    }
    if (std::strcmp(topic, "/system/power/battery/status") == 0) return battery_soc_parse(payload, length);
    if (std::strcmp(topic, "sd_health_info") == 0) return sd_health_info_handle(payload, length);
    if (std::strcmp(topic, "/system/wdt/status") == 0) return wdt_status_handle(payload, length);
    if (std::strcmp(topic, "/system/gps/status") == 0) return gps_status_handle(payload, length);

    bool power = std::strcmp(topic, "/system/event/power/status") == 0;
    bool iface = std::strcmp(topic, "/network/interface/event") == 0;
    bool multiwan = std::strcmp(topic, "/network/multiwan/event") == 0;
    if (!power && !iface && !multiwan) return -1;
    JsonPtr doc = parse_copy(payload, length);
    if (!doc) {
        agent_log(3, "%s: Invalid json", "on_message_callback");
        return -1;
    }
    Outcome o;
    if (power) {
        power_status_handle(doc.get(), o);
    } else if (iface) {
        interface_event_handle(doc.get(), o);
    } else {
        const cJSON *action = cJSON_GetObjectItemCaseSensitive(doc.get(), "action");
        if (cJSON_IsString(action) && strcasecmp(action->valuestring, "config_update") == 0)
            o.multiwan_update = true;
    }
    finish(o);
    return 0;
}

// Takes a snapshot under the lock and rebuilds it outside the lock. A document older than
// BATTERY_DOC_MAX_AGE_S is discarded, so later calls also return null until a new one arrives; an
// age equal to the limit is still reported.
char *battery_status_parse_at(time_t now) {
    State &s = state();
    std::string text;
    unsigned protection, fault;
    int mode;
    {
        std::lock_guard lock(s.mutex);
        if (s.battery_time == 0) return nullptr;
        if (now - s.battery_time > BATTERY_DOC_MAX_AGE_S) {
            s.kept[LOCAL_TEXT_BATTERY].clear();
            s.battery_time = 0;
            return nullptr;
        }
        text = s.kept[LOCAL_TEXT_BATTERY];
        protection = s.protection_bits;
        fault = s.fault_bits;
        mode = s.battery_mode;
    }
    JsonPtr doc(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!doc) return nullptr;
    cJSON *root = doc.get();
    // battery_mode is replaced by the mapped value. The raw bit fields give way to protect_state
    // and fault_state, objects of booleans that skip the bits with no key.
    cJSON_DeleteItemFromObjectCaseSensitive(root, "battery_mode");
    cJSON_AddNumberToObject(root, "battery_mode", mode);
    cJSON *prot = cJSON_AddObjectToObject(root, "protect_state");
    for (int k = 0; k < kProtectionBits; ++k)
        if (kProtectionKey[k]) cJSON_AddBoolToObject(prot, kProtectionKey[k], (protection >> k) & 1u);
    cJSON *faults = cJSON_AddObjectToObject(root, "fault_state");
    for (int k = 0; k < kFaultBits; ++k)
        if (kFaultKey[k]) cJSON_AddBoolToObject(faults, kFaultKey[k], (fault >> k) & 1u);
    for (const char *gone : {"cust_fault_status_H", "cust_fault_status_L", "cust_warn_status_H"})
        cJSON_DeleteItemFromObjectCaseSensitive(root, gone);
    // The printed text is allocated by cJSON and belongs to the caller.
    return cJSON_PrintUnformatted(root);
}

char *battery_status_parse(void) { return battery_status_parse_at(time(nullptr)); }

char *local_kept_text(local_text which) {
    // Out-of-range values and empty texts give null; otherwise the caller must free the strdup
    // copy.
    if (which < LOCAL_TEXT_SD_HEALTH || which > LOCAL_TEXT_BATTERY) return nullptr;
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.kept[which].empty()) return nullptr;
    return strdup(s.kept[which].c_str());
}

int dying_gasp_lock_create(void) {
    std::string path;
    {
        std::lock_guard lock(state().mutex);
        path = state().lock_file;
    }
    // Creates only the last directory of the path, not its parents, and a file at the root needs
    // none.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    // Opened without truncation and closed at once: the file's existence is the marker.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

int dying_gasp_lock_remove(void) {
    std::string path;
    {
        std::lock_guard lock(state().mutex);
        path = state().lock_file;
    }
    // Returns -1 whenever unlink fails, including when the file is already gone.
    return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

void power_off_report_success(void) {
    agent_log(6, "Dying-gasp event report SUCCESS");
    dying_gasp_lock_remove();
}

void power_off_report_error(void) {
    agent_log(3, "Dying-gasp event report ERROR");
    dying_gasp_lock_remove();
}

}  // extern "C"
