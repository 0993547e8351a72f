/*
 * Builds the agent's configuration, status and statistics reports and publishes each as a shadow
 * document. A report collects its fields in an Items set of heap-copied key-value pairs.
 * report_document_publish turns the set into one reported document, frees the pairs and publishes
 * through the agent_links hooks with that report's acknowledgement setting. Statistics come from
 * /proc files, a station status file and the forwarder's binary stats record. g_base keeps the
 * previous record, so counts are differences since the last report; report_set_paths replaces the
 * file paths and statistics_baseline_reset clears the baseline.
 */
#include "reports.h"

#include "agent_log.h"
#include "cloud_result.h"
#include "devconf.h"
#include "events.h"
#include "json_print.h"
#include "nsclient.h"
#include "shadow_schema.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// report_set_paths can replace these; passing null restores them.
constexpr report_paths kDefaultPaths = {
    .proc_stat = "/proc/stat",
    .proc_meminfo = "/proc/meminfo",
    .proc_uptime = "/proc/uptime",
    .station_status = "/tmp/station_status",
};
report_paths g_paths = kDefaultPaths;

// Upper bound on channel entries; each per-channel array in the record holds 20 four-byte values,
// which is why those offsets step by 80.
constexpr unsigned kIfChannels = 20;

// One deleter type for both owned kinds: malloc'd text goes to free, cJSON trees to cJSON_Delete.
struct Free {
    void operator()(char *p) const { free(p); }
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Text = std::unique_ptr<char, Free>;
using Tree = std::unique_ptr<cJSON, Free>;

// Items of one document, released together.
struct Items {
    // Slots past n are unused; add stores whatever report_item_new returns, including null.
    shadow_key_value *v[REPORT_ITEMS_MAX] = {};
    int n = 0;
    // Frees any items not handed to publish, e.g. when a report returns early.
    ~Items() {
        for (int i = 0; i < n; ++i) report_item_free(v[i]);
    }
    // Items past REPORT_ITEMS_MAX are dropped without notice.
    void add(const char *key, const void *value, json_primitive_type type) {
        if (n < REPORT_ITEMS_MAX) v[n++] = report_item_new(key, value, type);
    }
    void str(const char *key, const char *text) { add(key, text, SHADOW_JSON_STRING); }
    void raw(const char *key, const char *json) { add(key, json, SHADOW_JSON_OBJECT); }
    // Passing the address of a parameter is enough, because report_item_new copies the value.
    void u32(const char *key, uint32_t value) { add(key, &value, SHADOW_JSON_UINT32); }
    void boolean(const char *key, bool value) { add(key, &value, SHADOW_JSON_BOOL); }
    int publish(report_id report, shadow_index index, const char *log_format) {
        int rc = report_document_publish(report, index, log_format, v, n);
        n = 0;  // freed by the publish
        return rc;
    }
};

const agent_links &links() { return *agent_links_get(); }

Text print(const cJSON *tree) { return Text(devconf::jsonPrint(tree)); }

// A missing getter gives an empty Text, which callers treat as no data.
Text call(char *(*getter)(void)) { return Text(getter ? getter() : nullptr); }

// Null when shadow_enc_field fails; callers then leave the field out.
Text secrets_encrypted(const char *text) {
    return Text(shadow_enc_field(text, FIELD_ENCRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT));
}

// ---- the forwarder's statistics record ----------------------------------

uint32_t u32_at(const uint8_t *r, size_t off) {
    // Little-endian: bytes 01 00 00 00 read as 1, and 00 01 00 00 as 256.
    return uint32_t(r[off]) | uint32_t(r[off + 1]) << 8 | uint32_t(r[off + 2]) << 16 | uint32_t(r[off + 3]) << 24;
}

double f64_at(const uint8_t *r, size_t off) {
    uint64_t bits = 0;
    // Assembles the eight bytes least significant first, then takes the bits as a double, so the
    // record's byte order does not depend on the host's.
    for (int i = 7; i >= 0; --i) bits = bits << 8 | r[off + size_t(i)];
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

namespace rec {
// Byte offsets into the forwarder's stats record.
constexpr size_t kAirtime = 0, kFreq = 80, kUp = 160, kDown = 240, kMod = 320, kChannels = 340, kUpDr = 344,
                 kDownDr = 408, kUpTotal = 472, kDownTotal = 476, kActive = 484, kUnusual = 488, kCrcOk = 492,
                 kCrcErr = 496, kNoCrc = 500, kSnr = 504, kRssi = 536, kLat = 568, kLon = 576, kAlt = 584,
                 kFakeGps = 586, kMarker = 588;
}

// The record that differences are taken against; time 0 means there is no baseline yet.
struct Baseline {
    uint8_t record[LNS_STATS_RECORD_LEN] = {};
    time_t time = 0;
};
Baseline g_base;

const char *modulation_name(uint8_t code) {
    switch (code) {
    case 16: return "LoRa STD";
    case 17: return "LoRa MultiSF";
    case 32: return "FSK STD";
    default: return "unkown";
    }
}

// A count that went below its baseline (a forwarder restart the marker did
// not show) counts from zero.
double diff(const uint8_t *now, const uint8_t *base, size_t off) {
    // Example: now 12 over base 9 gives 3; now 5 over base 9 gives 0 instead of a wrapped unsigned
    // value.
    uint32_t a = u32_at(now, off), b = u32_at(base, off);
    return a >= b ? double(a - b) : 0.0;
}

cJSON *diff_array(const uint8_t *now, const uint8_t *base, size_t off, int count) {
    cJSON *a = cJSON_CreateArray();
    // Consecutive four-byte counters starting at off, each differenced on its own.
    for (int i = 0; i < count; ++i) cJSON_AddItemToArray(a, cJSON_CreateNumber(diff(now, base, off + 4 * size_t(i))));
    return a;
}

float cpu_usage() {
    FILE *f = fopen(g_paths.proc_stat, "r");
    if (!f) return 0;
    char name[32];
    unsigned v[8] = {};
    // Reads the first line: a name and eight counters. Fewer than nine fields gives 0.
    int n = fscanf(f, "%31s %u %u %u %u %u %u %u %u", name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    fclose(f);
    if (n != 9) return 0;
    double sum = 0;
    for (unsigned x : v) sum += x;
    if (sum == 0) return 0;
    // Usage is the sum minus the fourth counter, over the sum; e.g. a sum of 1000 with 750 in the
    // fourth gives 25. These are the totals as read, not a difference between two reads.
    return float((sum - v[3]) * 100 / sum);
}

void memory(unsigned out[4]) {
    FILE *f = fopen(g_paths.proc_meminfo, "r");
    if (!f) return;
    char line[256], name[64];
    // The first four lines fill out[0..3] in file order, and the names are skipped. A missing file
    // or line leaves those entries at zero.
    for (int i = 0; i < 4 && fgets(line, sizeof line, f); ++i) sscanf(line, "%63s %u ", name, &out[i]);
    fclose(f);
}

unsigned uptime() {
    FILE *f = fopen(g_paths.proc_uptime, "r");
    if (!f) return 0;
    unsigned up = 0;
    // Only the whole seconds of the first number are kept; "3600.52 ..." gives 3600.
    if (fscanf(f, "%u.%*u %*u.%*u", &up) < 1) up = 0;
    fclose(f);
    return up;
}

cJSON *station_status() {
    struct stat st{};
    // Only files of 1 to 1023 bytes are read, so the content and its terminator fit buf.
    if (stat(g_paths.station_status, &st) == 0 && st.st_size > 0 && st.st_size < 1024) {
        FILE *f = fopen(g_paths.station_status, "r");
        if (f) {
            char buf[1024];
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            buf[n] = '\0';
            if (cJSON *doc = cJSON_Parse(buf)) return doc;
        }
    }
    // A missing, empty, oversized or unparsable file gives an empty object, so the lora field is
    // always an object.
    return cJSON_CreateObject();
}

void add_kept(cJSON *system, const char *key, kept_text_id which) {
    if (!links().kept_text) return;
    char buf[1025];
    // A non-positive return means no text; unparsable text is skipped too, and the key is then
    // left out.
    if (links().kept_text(which, buf, sizeof buf) <= 0) return;
    if (cJSON *doc = cJSON_Parse(buf)) cJSON_AddItemToObject(system, key, doc);
}

}  // namespace

extern "C" {

shadow_key_value *report_item_new(const char *key, const void *value, json_primitive_type type) {
    // A null key or value gives null.
    if (!key || !value) return nullptr;
    size_t len;
    switch (type) {
    // Fixed sizes per type; strings and raw JSON also copy their terminator.
    case SHADOW_JSON_INT32: case SHADOW_JSON_UINT32: case SHADOW_JSON_FLOAT: len = 4; break;
    case SHADOW_JSON_INT16: case SHADOW_JSON_UINT16: len = 2; break;
    case SHADOW_JSON_INT8: case SHADOW_JSON_UINT8: case SHADOW_JSON_BOOL: len = 1; break;
    case SHADOW_JSON_DOUBLE: len = 8; break;
    case SHADOW_JSON_STRING: case SHADOW_JSON_OBJECT: len = strlen(static_cast<const char *>(value)) + 1; break;
    default: return nullptr;
    }
    // calloc zeroes the item, so delta_callback and any other fields start null.
    auto *item = static_cast<shadow_key_value *>(calloc(1, sizeof(shadow_key_value)));
    char *k = strdup(key);
    void *d = malloc(len);
    // Any failed allocation frees all three (free ignores null) and returns null.
    if (!item || !k || !d) {
        free(item);
        free(k);
        free(d);
        return nullptr;
    }
    memcpy(d, value, len);
    item->key = k;
    item->data = d;
    item->data_len = len;
    item->type = type;
    return item;
}

void report_item_free(shadow_key_value *item) {
    if (!item) return;
    free(const_cast<char *>(item->key));
    free(item->data);
    free(item);
}

int report_document_publish(report_id report, shadow_index index, const char *log_format, shadow_key_value **items,
                            int count) {
    // Slots beyond count stay null; the builder always receives REPORT_ITEMS_MAX pointers.
    shadow_key_value *v[REPORT_ITEMS_MAX] = {};
    for (int i = 0; i < count && i < REPORT_ITEMS_MAX; ++i) v[i] = items[i];
    auto buf = std::make_unique<char[]>(REPORT_BUF);
    int rc = shadow_json_init(buf.get(), REPORT_BUF);
    if (rc == 0)
        rc = shadow_json_add_reported(buf.get(), REPORT_BUF, REPORT_ITEMS_MAX, v[0], v[1], v[2], v[3], v[4], v[5],
                                      v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16]);
    if (rc == 0) rc = shadow_json_finalize(buf.get(), REPORT_BUF);
    // The items are freed on every path, success or not, which is why Items::publish resets its
    // count.
    for (int i = 0; i < count && i < REPORT_ITEMS_MAX; ++i) report_item_free(items[i]);
    if (rc != 0) {
        agent_log(3, "add report ERR");
        // Negative codes pass through unchanged; any positive code becomes CLOUD_FAILURE.
        return rc < 0 ? rc : CLOUD_FAILURE;
    }
    agent_log(6, log_format, buf.get());
    const agent_links &l = links();
    // A missing publish hook counts as failure; report_ack picks this report's acknowledgement
    // setting.
    rc = l.shadow_publish ? l.shadow_publish(index, buf.get(), l.report_ack[report], nullptr) : CLOUD_FAILURE;
    return rc == 0 ? 0 : (rc < 0 ? rc : CLOUD_FAILURE);
}

int aws_iot_update_lora(void) {
    Text text = call(links().lora_config);
    if (!text) {
        agent_log(3, "Read configuration String ERROR\n");
        return -1;
    }
    Tree lora(cJSON_Parse(text.get()));
    if (!lora) {
        agent_log(3, "Read configuration ERROR\n");
        return -1;
    }
    // The certificates go to the gateway API in full, but only once this
    // document has been published.
    Tree clear(cJSON_Duplicate(lora.get(), 1));
    // Encryption and hashing change lora in place; clear keeps the unchanged copy.
    shadow_encrypt_fields_json(lora.get(), FIELD_ENCRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT);
    shadow_hash_fields_json(lora.get(), shadow_cert_field_names, CERT_FIELD_COUNT);

    Items it;
    it.str("report", "device");
    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(lora.get(), "workMode");
    // workMode and radioParameters are left out when missing or of the wrong type, while the
    // sections below are reported as null.
    if (cJSON_IsString(mode)) it.str("workMode", mode->valuestring);
    const cJSON *radio = cJSON_GetObjectItemCaseSensitive(lora.get(), "radioParameters");
    if (cJSON_IsObject(radio)) it.raw("radioParameters", print(radio).get());
    auto section = [&](const char *key) {
        const cJSON *s = cJSON_GetObjectItemCaseSensitive(lora.get(), key);
        Text t = cJSON_IsObject(s) ? print(s) : nullptr;
        it.raw(key, t ? t.get() : "null");
    };
    section("packet_forwarder");
    section("basic_station");
    section("network_server");
    section("packetFilter");
    // The text goes in as raw JSON; when there is none, korvo is null.
    Text korvo(dev_get_korvo_config());
    it.raw("korvo", korvo ? korvo.get() : "null");
    it.u32("lastfactoryreset", dev_get_last_factory_reset_timestamp());
    it.u32("lastconfigreset", dev_get_last_config_reset_timestamp());
    section("multiplexer");
    int rc = it.publish(REPORT_LORA_CONFIG, SHADOW_CLASSIC, "Update LoRa Config: %s");
    if (rc) {
        agent_log(3, "%s : shadow update error %d", __func__, rc);
        return rc;
    }
    // Reached only after a successful publish.
    shadow_ext_request_send(clear.get());
    return 0;
}

int aws_iot_update_network(void) {
    Text text = call(links().network_config);
    if (!text) return -1;
    // If encryption fails, interface is left out but the report is still published.
    Text enc = secrets_encrypted(text.get());
    Items it;
    it.str("report", "device");
    it.u32("lastNetworkUpdate", dev_get_last_interface_timestamp());
    if (enc) it.raw("interface", enc.get());
    int rc = it.publish(REPORT_NETWORK_CONFIG, SHADOW_GATEWAY_CONFIG, "Update network shadow: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    return rc;
}

int aws_iot_update_multiwan(void) {
    Text text = call(links().multiwan_config);
    if (!text) return -1;
    Items it;
    it.str("report", "device");
    it.u32("lastMultiwanUpdate", dev_get_last_multiwan_timestamp());
    it.raw("multiwan", text.get());
    int rc = it.publish(REPORT_MULTIWAN_CONFIG, SHADOW_GATEWAY_CONFIG, "Update multiwan shadow: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    return rc;
}

int aws_iot_update_system(void) {
    Text text(dev_get_system_config());
    if (!text) return -1;
    Items it;
    it.str("report", "device");
    it.raw("system", text.get());
    int rc = it.publish(REPORT_SYSTEM_CONFIG, SHADOW_GATEWAY_CONFIG, "Update system config shadow: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    // The storage check and its event run whether or not the publish succeeded; log sharing starts
    // only after success.
    if (dev_check_free_log_space() == 1)
        event_create(EV_SYS_STORAGE_FULL, EVENT_CAT_SYSTEM, "{\"log_system_memory\":\"full\"}", 0, nullptr, nullptr);
    if (rc == 0 && links().log_sharing_start) links().log_sharing_start();
    return rc;
}

int aws_iot_update_network_status(void) {
    Text net = call(links().network_status), mwan = call(links().multiwan_status);
    // Both texts are required; if either is missing, nothing is published and the result is -1.
    if (!net || !mwan) return -1;
    Text enet = secrets_encrypted(net.get()), emwan = secrets_encrypted(mwan.get());
    Items it;
    it.str("report", "status");
    if (enet) it.raw("interface", enet.get());
    if (emwan) it.raw("multiwan", emwan.get());
    int rc = it.publish(REPORT_NETWORK_STATUS, SHADOW_GATEWAY_STATUS, "Update network shadow: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    return rc;
}

int aws_iot_update_system_status(void) {
    Text battery = call(links().battery_status);
    if (!battery) return 0;  // nothing heard from the battery lately
    Tree bat(cJSON_Parse(battery.get()));
    if (!bat) return 0;
    Tree system(cJSON_CreateObject());
    // release hands the parsed battery tree to system, which then frees it.
    cJSON_AddItemToObject(system.get(), "battery", bat.release());
    Items it;
    it.str("report", "status");
    it.raw("system", print(system.get()).get());
    int rc = it.publish(REPORT_SYSTEM_STATUS, SHADOW_GATEWAY_STATUS, "Update System Shadow: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    return rc;
}

int aws_iot_update_ota_state(void) {
    Items it;
    it.str("report", "device");
    // An empty string when no state-name hook is installed.
    it.str("ota_state", links().ota_state_name ? links().ota_state_name() : "");
    int rc = it.publish(REPORT_OTA_STATE, SHADOW_CLASSIC, "Update OTA state shadow: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    return rc;
}

int aws_iot_update_statistics(void) {
    time_t now = time(nullptr);
    float cpur = cpu_usage();
    unsigned mem[4] = {};
    memory(mem);
    unsigned up = uptime();
    Tree lora(station_status());

    uint8_t record[LNS_STATS_RECORD_LEN];
    // When the request fails, record becomes a copy of the baseline, so every difference below is
    // 0 and the baseline stays as it was.
    if (lns_stats_request(record) != 0) {
        memcpy(record, g_base.record, sizeof record);
    } else if (g_base.time == 0 || u32_at(g_base.record, rec::kMarker) >= u32_at(record, rec::kMarker)) {
        memcpy(g_base.record, record, sizeof record);
        g_base.time = now;
    }
    const uint8_t *base = g_base.record;

    Tree radio(cJSON_CreateArray());
    uint32_t channels = u32_at(record, rec::kChannels);
    // Clamped so the loop stays within the 20-entry arrays.
    if (channels > kIfChannels) channels = kIfChannels;
    for (uint32_t i = 0; i < channels; ++i) {
        cJSON *ch = cJSON_CreateObject();
        cJSON_AddNumberToObject(ch, "ifch", i);
        cJSON_AddNumberToObject(ch, "freq", u32_at(record, rec::kFreq + 4 * i));
        // Example: an airtime value of 6000 gives 10.
        cJSON_AddNumberToObject(ch, "dutycycle", u32_at(record, rec::kAirtime + 4 * i) * 100.0 / 60000.0);
        cJSON_AddNumberToObject(ch, "uplink", diff(record, base, rec::kUp + 4 * i));
        cJSON_AddNumberToObject(ch, "downlink", diff(record, base, rec::kDown + 4 * i));
        cJSON_AddStringToObject(ch, "mod", modulation_name(record[rec::kMod + i]));
        cJSON_AddItemToArray(radio.get(), ch);
    }

    Tree system(cJSON_CreateObject());
    cJSON_AddNumberToObject(system.get(), "cpur", cpur);
    cJSON_AddNumberToObject(system.get(), "mem_total", mem[0]);
    cJSON_AddNumberToObject(system.get(), "mem_free", mem[1]);
    cJSON_AddNumberToObject(system.get(), "mem_available", mem[2]);
    cJSON_AddNumberToObject(system.get(), "mem_buffered", mem[3]);
    cJSON_AddNumberToObject(system.get(), "uptime", up);
    add_kept(system.get(), "sd", KEPT_SD_HEALTH);
    add_kept(system.get(), "hw_dog", KEPT_WATCHDOG);
    add_kept(system.get(), "gps_status", KEPT_GPS);
    cJSON *loc = cJSON_AddObjectToObject(system.get(), "location");
    cJSON_AddNumberToObject(loc, "latitude", f64_at(record, rec::kLat));
    cJSON_AddNumberToObject(loc, "longitude", f64_at(record, rec::kLon));
    // Two little-endian bytes read as signed; bytes FF FF give -1.
    int16_t alt = int16_t(uint16_t(record[rec::kAlt] | record[rec::kAlt + 1] << 8));
    cJSON_AddNumberToObject(loc, "altitude", alt);
    cJSON_AddBoolToObject(loc, "fakeGPS", record[rec::kFakeGps] != 0);

    Tree packets(cJSON_CreateObject());
    cJSON *upl = cJSON_AddObjectToObject(packets.get(), "uplink");
    // grand_total is the raw counter; total is the difference since the baseline.
    cJSON_AddNumberToObject(upl, "grand_total", u32_at(record, rec::kUpTotal));
    cJSON_AddNumberToObject(upl, "total", diff(record, base, rec::kUpTotal));
    cJSON_AddNumberToObject(upl, "crc_ok", diff(record, base, rec::kCrcOk));
    cJSON_AddNumberToObject(upl, "crc_err", diff(record, base, rec::kCrcErr));
    cJSON_AddNumberToObject(upl, "no_crc", diff(record, base, rec::kNoCrc));
    cJSON_AddItemToObject(upl, "snr", diff_array(record, base, rec::kSnr, 8));
    cJSON_AddItemToObject(upl, "rssi", diff_array(record, base, rec::kRssi, 7));
    cJSON_AddItemToObject(upl, "datarate", diff_array(record, base, rec::kUpDr, 16));
    cJSON *dnl = cJSON_AddObjectToObject(packets.get(), "downlink");
    cJSON_AddNumberToObject(dnl, "grand_total", u32_at(record, rec::kDownTotal));
    cJSON_AddNumberToObject(dnl, "total", diff(record, base, rec::kDownTotal));
    cJSON_AddNumberToObject(dnl, "success", diff(record, base, rec::kDownTotal));
    cJSON_AddNumberToObject(dnl, "failed", 0);
    cJSON_AddItemToObject(dnl, "datarate", diff_array(record, base, rec::kDownDr, 16));

    Tree nodes(cJSON_CreateObject());
    cJSON_AddNumberToObject(nodes.get(), "active", u32_at(record, rec::kActive));
    cJSON_AddNumberToObject(nodes.get(), "unusual", u32_at(record, rec::kUnusual));

    Text iface = call(links().network_stat);
    Text lora_text = print(lora.get());
    // If printing fails, lora is reported as {}.
    if (!lora_text) agent_log(3, "Failed to print lns_status as JSON");
    Items it;
    it.str("report", "stats");
    it.str("company", links().company ? links().company() : "");
    // print's temporary lives to the end of the full expression, and raw copies the text before
    // then.
    it.raw("radio", print(radio.get()).get());
    it.raw("packets", print(packets.get()).get());
    it.raw("nodes", print(nodes.get()).get());
    it.raw("system", print(system.get()).get());
    it.raw("interface", iface ? iface.get() : "null");
    it.raw("lora", lora_text ? lora_text.get() : "{}");
    int rc = it.publish(REPORT_STATISTICS, SHADOW_STATS, "Update Statistic: %s");
    if (rc) agent_log(3, "%s : shadow update error %d", __func__, rc);
    // Each report shows the counts since the previous one.
    memcpy(g_base.record, record, sizeof record);
    // The baseline moves even when the publish failed, so those counts are not reported again.
    g_base.time = now;
    return rc;
}

void report_set_paths(const report_paths *paths) { g_paths = paths ? *paths : kDefaultPaths; }

// Time 0 makes the next statistics report take its record as the new baseline.
void statistics_baseline_reset(void) { g_base = Baseline{}; }

}  // extern "C"
