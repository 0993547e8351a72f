// Report documents as the shadow receives them: keys, order and types, the
// protected fields, side effects only after a publish, and the statistics
// document from forwarder records served by the socket fake.
#include "agent_links.h"
#include "devconf.h"
#include "events.h"
#include "reports.h"
#include "shadow_schema.h"

#include "harness/process.h"
#include "peers/localsvc/localsvc.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Key and IV for the AES-256 field encryption: 32 key bytes and 16 IV bytes, each array one byte
// longer for the string literal's terminator. SetUp installs them, and encrypt() below uses the
// same pair, so expected ciphertexts match the agent's.
const uint8_t kKey[33] = "0123456789abcdef0123456789ABCDEF";
const uint8_t kIv[17] = "fedcba9876543210";

// One call to the fake shadow_publish: which shadow was targeted, the document text copied at the
// time of the call, and the ack callback it was given.
struct Published {
    shadow_index index;
    std::string doc;
    shadow_ack_callback cb;
};

// State shared by the fake links and the tests. SetUp assigns a fresh World before each test, so
// publish_rc starts at 0 (success) and every captured list starts empty.
struct World {
    int publish_rc = 0;
    std::vector<Published> published;
    std::vector<std::string> api;
    int log_sharing = 0;
    // Each text is what the matching config or status link returns. An empty string makes that
    // link return null, which is how the tests simulate a missing source.
    std::string lora, network, multiwan, net_status, mwan_status, battery;
    // Indexed by kept_text_id, such as KEPT_SD_HEALTH and KEPT_GPS in the statistics tests.
    std::string kept[3];
} w;

void ackBasic(const char *, shadow_action_type, shadow_ack_status, const char *, void *) {}

// Builds the fake link table that the report code calls into. Every callback reads or writes the
// global w, so a test steers a report by setting w fields before calling it.
agent_links links() {
    agent_links l{};
    // Records the document, then returns publish_rc. A nonzero value lets tests check that side
    // effects tied to a successful publish do not happen.
    l.shadow_publish = [](shadow_index idx, const char *doc, shadow_ack_callback cb, void *) {
        w.published.push_back({idx, doc, cb});
        return w.publish_rc;
    };
    for (auto &cb : l.report_ack) cb = ackBasic;
    l.registered = [] { return 1; };
    // A company name with a quote and a backslash, so the documents must escape it.
    l.company = [] { return "Acme \"Gate\" \\ Works"; };
    l.gateway_api_request_async = [](const char *body) {
        w.api.push_back(body);
        return 0;
    };
    l.log_sharing_start = [] { ++w.log_sharing; };
    // Each config or status link hands back a fresh strdup copy on every call, or null when the
    // World text is empty.
    l.lora_config = [] { return w.lora.empty() ? nullptr : strdup(w.lora.c_str()); };
    l.network_config = [] { return w.network.empty() ? nullptr : strdup(w.network.c_str()); };
    l.multiwan_config = [] { return w.multiwan.empty() ? nullptr : strdup(w.multiwan.c_str()); };
    l.network_status = [] { return w.net_status.empty() ? nullptr : strdup(w.net_status.c_str()); };
    l.multiwan_status = [] { return w.mwan_status.empty() ? nullptr : strdup(w.mwan_status.c_str()); };
    // Always returns the same small object; no test varies it.
    l.network_stat = [] { return strdup("{\"wan\":{\"uptime\":5}}"); };
    l.battery_status = [] { return w.battery.empty() ? nullptr : strdup(w.battery.c_str()); };
    // Copies at most size-1 characters plus the terminator but returns the full length, as
    // snprintf does, so a result not less than size means the text was cut.
    l.kept_text = [](kept_text_id which, char *buf, int size) {
        const std::string &s = w.kept[which];
        snprintf(buf, size_t(size), "%s", s.c_str());
        return int(s.size());
    };
    l.ota_state_name = [] { return "idle"; };
    return l;
}

// The reported object of the last document, with its keys in order.
struct Doc {
    cJSON *root = nullptr;
    cJSON *rep = nullptr;
    // Parses the document and descends to state.reported. A parse failure or a missing object is a
    // nonfatal failure with the text printed, and it leaves rep null, so later lookups return
    // null.
    explicit Doc(const std::string &text) {
        root = cJSON_Parse(text.c_str());
        EXPECT_TRUE(root) << text;
        rep = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "state"), "reported");
        EXPECT_TRUE(rep) << text;
    }
    ~Doc() { cJSON_Delete(root); }
    // Walks cJSON's child list, which keeps keys in document order, so comparing with an expected
    // vector checks both the key set and its order.
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (cJSON *c = rep ? rep->child : nullptr; c; c = c->next) k.push_back(c->string);
        return k;
    }
    // Returns null when the key is absent, which makes the cJSON_Is* checks fail instead of
    // crashing.
    cJSON *operator[](const char *key) const { return cJSON_GetObjectItem(rep, key); }
};

// Encrypts and Base64-encodes with the test key and IV into a 4096-byte buffer and returns the n
// characters written; tests use it to build expected field values.
std::string encrypt(const std::string &plain) {
    char out[4096];
    int n = aes256_cfb_encrypt_b64(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), out, sizeof out,
                                   kKey, kIv);
    return std::string(out, size_t(n));
}

class Reports : public ::testing::Test {
protected:
    // Order matters here: the links and field key go in before any report runs, and the statistics
    // baseline and event queues are cleared so that no earlier test's record or event leaks in.
    void SetUp() override {
        w = World{};
        agent_links l = links();
        agent_links_set(&l);
        shadow_field_key_set(kKey, kIv);
        statistics_baseline_reset();
        event_queues_reset();
        // The /proc-style inputs are written under SUITE_SCRATCH. The cpu line totals 1000 with
        // 600 in the fourth (idle) field, which the statistics test expects as cpur 40.
        scratch_ = getenv("SUITE_SCRATCH");
        harness::writeFile(scratch_ + "/stat", "cpu  100 0 100 600 100 50 50 0 0 0\ncpu0 1 2 3 4\n");
        harness::writeFile(scratch_ + "/meminfo",
                           "MemTotal:       124000 kB\nMemFree:         20000 kB\nMemAvailable:    60000 kB\n"
                           "Buffers:          3000 kB\nCached: 1 kB\n");
        harness::writeFile(scratch_ + "/uptime", "12345.67 23456.78\n");
        harness::writeFile(scratch_ + "/station", "{\"status\":\"running\"}");
        // paths_ owns copies of the four file names because the concatenated temporaries die at
        // the end of the statement. p_ then points into paths_, so paths_ must stay unmodified
        // while p_ is installed.
        paths_ = {(scratch_ + "/stat").c_str(), (scratch_ + "/meminfo").c_str(), (scratch_ + "/uptime").c_str(),
                  (scratch_ + "/station").c_str()};
        p_ = {paths_[0].c_str(), paths_[1].c_str(), paths_[2].c_str(), paths_[3].c_str()};
        report_set_paths(&p_);
    }
    // Clears the installed paths before the fixture's strings are destroyed, then removes the key
    // and links so that later suites start without them.
    void TearDown() override {
        report_set_paths(nullptr);
        shadow_field_key_clear();
        agent_links_set(nullptr);
        event_queues_reset();
    }
    std::string scratch_;
    std::vector<std::string> paths_;
    report_paths p_{};
};

TEST_F(Reports, LoraConfigurationProtectsItsFields) {
    // A 40-character certificate, long enough to be replaced by a hash in the report.
    std::string cert(40, 'C');
    w.lora = R"({"radioParameters":{"region":"EU868"},"basic_station":{"clientCertificate":")" + cert +
             R"(","token":"tok123","serverPort":443},"packetFilter":{"autoFilter":{"enable":false}}})";
    ASSERT_EQ(aws_iot_update_lora(), 0);
    Doc d(w.published.at(0).doc);
    // Keys come out in this fixed order. packet_forwarder and multiplexer are absent from the
    // input and are reported as null.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"report", "radioParameters", "packet_forwarder", "basic_station",
                                                  "network_server", "packetFilter", "korvo", "lastfactoryreset",
                                                  "lastconfigreset", "multiplexer"}));
    EXPECT_TRUE(cJSON_IsNull(d["packet_forwarder"]));
    EXPECT_TRUE(cJSON_IsNull(d["multiplexer"]));
    cJSON *bs = d["basic_station"];
    std::string e = encrypt(cert);
    // The certificate is reported as the last 16 characters of its encrypted form, neither the
    // clear text nor the full ciphertext.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(bs, "clientCertificate")->valuestring), e.substr(e.size() - 16));
    // Short secrets such as token are encrypted whole.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(bs, "token")->valuestring), encrypt("tok123"));
    EXPECT_TRUE(cJSON_IsNumber(d["lastconfigreset"]));
    // The full certificate went to the gateway API after the publish.
    ASSERT_EQ(w.api.size(), 1u);
    EXPECT_NE(w.api[0].find("\"basic_station.clientCertificate\":\"" + e + "\""), std::string::npos) << w.api[0];

    // A report that is not published starts no request.
    w.publish_rc = -13;
    EXPECT_EQ(aws_iot_update_lora(), -13);
    EXPECT_EQ(w.api.size(), 1u);
    // An empty string makes lora_config return null; both that and unparsable JSON fail with a
    // negative result.
    w.lora.clear();
    EXPECT_LT(aws_iot_update_lora(), 0);
    w.lora = "{bad";
    EXPECT_LT(aws_iot_update_lora(), 0);
}

TEST_F(Reports, NetworkMultiwanAndStatus) {
    // password is a secret field and must come out encrypted, while proto and type stay in clear
    // text.
    w.network = R"({"wan":{"type":"ethernet","ipv4":{"proto":"pppoe","password":"pw"}}})";
    w.multiwan = R"({"wan":{"enable":true,"priority":3}})";
    ASSERT_EQ(aws_iot_update_network(), 0);
    ASSERT_EQ(aws_iot_update_multiwan(), 0);
    Doc n(w.published[0].doc), m(w.published[1].doc);
    EXPECT_EQ(n.keys(), (std::vector<std::string>{"report", "lastNetworkUpdate", "interface"}));
    EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(n["interface"], "wan"), "ipv4"),
                                              "password")
                              ->valuestring),
              encrypt("pw"));
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"report", "lastMultiwanUpdate", "multiwan"}));
    // multiwan carries no secret here, so its values pass through unchanged.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(m["multiwan"], "wan"), "enable")));

    w.net_status = R"({"wwan":{"up":true,"dev":{"apn":"internet"}}})";
    w.mwan_status = R"({"wan":{"active":true}})";
    // The status report goes to SHADOW_GATEWAY_STATUS and combines the network status and
    // multi-WAN status links under interface and multiwan.
    ASSERT_EQ(aws_iot_update_network_status(), 0);
    Doc s(w.published[2].doc);
    EXPECT_EQ(w.published[2].index, SHADOW_GATEWAY_STATUS);
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"report", "interface", "multiwan"}));
    EXPECT_STREQ(s["report"]->valuestring, "status");
    // apn is treated as a secret in the status document too.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(s["interface"], "wwan"), "dev"),
                                              "apn")
                              ->valuestring),
              encrypt("internet"));

    w.network.clear();
    // A null network config fails before publishing: the count stays at the three documents above.
    EXPECT_LT(aws_iot_update_network(), 0);
    EXPECT_EQ(w.published.size(), 3u);
}

TEST_F(Reports, SystemConfigurationRaisesStorageFullAfterThePublish) {
    // log_memory_low '1' in the system config is what leads to log sharing and the storage-full
    // event once the publish succeeds.
    harness::writeFile("/etc/config/system", "config system\n\toption hostname 'gw'\n\toption log_memory_low '1'\n");
    ASSERT_EQ(aws_iot_update_system(), 0);
    Doc d(w.published.at(0).doc);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"report", "system"}));
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(d["system"], "system"), "hostname")->valuestring, "gw");
    EXPECT_EQ(w.log_sharing, 1);
    EXPECT_TRUE(event_type_pending(EV_SYS_STORAGE_FULL));
    // The queued event is reported under the system category together with its data object.
    ASSERT_EQ(aws_iot_update_events(), 0);
    EXPECT_NE(w.published.back().doc.find(
                  R"("system":[{"event":"sys_storage_full","timestamp":)"),
              std::string::npos)
        << w.published.back().doc;
    EXPECT_NE(w.published.back().doc.find(R"("data":{"log_system_memory":"full"}})"), std::string::npos);
    // The flag was cleared: the next report raises nothing; a failed
    // publish starts no log sharing.
    event_queues_reset();
    w.publish_rc = -28;
    EXPECT_EQ(aws_iot_update_system(), -28);
    EXPECT_EQ(w.log_sharing, 1);
    EXPECT_FALSE(events_pending());
}

TEST_F(Reports, SystemStatusAndOtaState) {
    // With no battery status the report returns success but publishes nothing.
    EXPECT_EQ(aws_iot_update_system_status(), 0);
    EXPECT_TRUE(w.published.empty());
    w.battery = R"({"cur_soc":80,"battery_mode":1})";
    ASSERT_EQ(aws_iot_update_system_status(), 0);
    Doc d(w.published.at(0).doc);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"report", "system"}));
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(d["system"], "battery"), "cur_soc")->valueint, 80);
    // ota_state comes straight from the ota_state_name link.
    ASSERT_EQ(aws_iot_update_ota_state(), 0);
    Doc o(w.published.at(1).doc);
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"report", "ota_state"}));
    EXPECT_STREQ(o["ota_state"]->valuestring, "idle");
}

// Builds a forwarder statistics record whose counters scale with scale, so two records differ by a
// known amount. marker tells the agent whether a record comes from the same forwarder run.
peers::PktFwdStats record(uint32_t marker, uint32_t scale) {
    peers::PktFwdStats s;
    s.channels = 2;
    for (int i = 0; i < 20; ++i) {
        // Channel i sits at 868.1 MHz plus i × 200 kHz, so channel 1 is 868300000.
        s.freq[i] = 868100000 + 200000 * uint32_t(i);
        s.airtime[i] = 600 * scale;
        s.up[i] = 10 * scale;
        s.down[i] = 2 * scale;
        // Modulation 16 is reported as "LoRa STD"; the 99 set for channel 1 below is unknown to
        // the agent.
        s.mod[i] = 16;
    }
    s.mod[1] = 99;
    for (int i = 0; i < 16; ++i) s.up_dr[i] = s.down_dr[i] = scale;
    for (int i = 0; i < 8; ++i) s.snr[i] = scale;
    for (int i = 0; i < 7; ++i) s.rssi[i] = 2 * scale;
    s.up_total = 100 * scale;
    s.down_total = 20 * scale;
    s.crc_ok = 90 * scale;
    s.crc_err = 5 * scale;
    s.no_crc = 5 * scale;
    s.active = 7;
    s.unusual = 1;
    // These coordinates come out in the location object as 45.1234568 and -1.000000e-07.
    s.lat = 45.123456789;
    s.lon = -1e-07;
    s.alt = -12;
    s.fake_gps = 1;
    s.marker = marker;
    return s;
}

// Accessors for the packets.uplink and packets.downlink numbers and for the radio array of a
// statistics document.
struct Stats {
    Doc d;
    explicit Stats(const std::string &doc) : d(doc) {}
    double up(const char *key) const { return cJSON_GetObjectItem(cJSON_GetObjectItem(d["packets"], "uplink"), key)->valuedouble; }
    double down(const char *key) const {
        return cJSON_GetObjectItem(cJSON_GetObjectItem(d["packets"], "downlink"), key)->valuedouble;
    }
    cJSON *channel(int i) const { return cJSON_GetArrayItem(d["radio"], i); }
};

TEST_F(Reports, StatisticsCountSinceThePreviousReport) {
    peers::PktFwdSockFake fwd;
    w.kept[KEPT_SD_HEALTH] = R"({"health":"good"})";
    // A GPS kept text that is not JSON; location below still carries the record's coordinates.
    w.kept[KEPT_GPS] = "not json";
    // The fake answers the aws-iot-stats request with one serialized record.
    fwd.answer("aws-iot-stats", {record(10, 1).bytes()});
    ASSERT_EQ(aws_iot_update_statistics(), 0);  // the first record is the baseline
    {
        Stats s(w.published.at(0).doc);
        EXPECT_EQ(w.published[0].index, SHADOW_STATS);
        EXPECT_EQ(s.d.keys(), (std::vector<std::string>{"report", "company", "radio", "packets", "nodes", "system",
                                                        "interface", "lora"}));
        // With only a baseline, total is 0, while grand_total is the record's own up_total, 100 ×
        // 1.
        EXPECT_EQ(s.up("total"), 0);
        EXPECT_EQ(s.up("grand_total"), 100);
        EXPECT_STREQ(cJSON_GetObjectItem(s.d["lora"], "status")->valuestring, "running");
    }
    fwd.answer("aws-iot-stats", {record(20, 3).bytes()});
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    const std::string &doc = w.published.at(1).doc;
    Stats s(doc);
    // These are deltas against the scale-1 baseline: up_total 300 − 100 = 200, crc_ok 270 − 90 =
    // 180, crc_err 15 − 5 = 10, and downlink 60 − 20 = 40.
    EXPECT_EQ(s.up("grand_total"), 300);
    EXPECT_EQ(s.up("total"), 200);
    EXPECT_EQ(s.up("crc_ok"), 180);
    EXPECT_EQ(s.up("crc_err"), 10);
    EXPECT_EQ(s.down("grand_total"), 60);
    EXPECT_EQ(s.down("total"), 40);
    EXPECT_EQ(s.down("success"), 40);
    EXPECT_EQ(s.down("failed"), 0);
    cJSON *snr = cJSON_GetObjectItem(cJSON_GetObjectItem(s.d["packets"], "uplink"), "snr");
    EXPECT_EQ(cJSON_GetArraySize(snr), 8);
    // SNR bins also report the delta, 3 − 1 = 2.
    EXPECT_EQ(cJSON_GetArrayItem(snr, 0)->valueint, 2);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(s.d["packets"], "uplink"), "rssi")), 7);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(s.d["packets"], "downlink"), "datarate")), 16);
    // Only the record's 2 channels are listed, although the per-channel arrays hold 20.
    ASSERT_EQ(cJSON_GetArraySize(s.d["radio"]), 2);
    // Per-channel counts are deltas too: uplink 30 − 10 = 20, downlink 6 − 2 = 4.
    EXPECT_EQ(cJSON_GetObjectItem(s.channel(0), "uplink")->valueint, 20);
    EXPECT_EQ(cJSON_GetObjectItem(s.channel(0), "downlink")->valueint, 4);
    EXPECT_EQ(cJSON_GetObjectItem(s.channel(1), "freq")->valueint, 868300000);
    EXPECT_STREQ(cJSON_GetObjectItem(s.channel(0), "mod")->valuestring, "LoRa STD");
    EXPECT_STREQ(cJSON_GetObjectItem(s.channel(1), "mod")->valuestring, "unkown");
    EXPECT_NE(doc.find("\"dutycycle\":3,"), std::string::npos) << doc;  // 1800 * 100 / 60000
    EXPECT_EQ(cJSON_GetObjectItem(s.d["nodes"], "active")->valueint, 7);
    // The agent's number rule, and the system figures from /proc.
    EXPECT_NE(doc.find("\"location\":{\"latitude\":45.1234568,\"longitude\":-1.000000e-07,\"altitude\":-12,"
                       "\"fakeGPS\":true}"),
              std::string::npos)
        << doc;
    // cpur is 40, from (1000 − 600) × 100 / 1000. The memory figures are the kB numbers from
    // meminfo, uptime is the integer part of 12345.67, and sd is the parsed SD health kept text.
    EXPECT_NE(doc.find("\"system\":{\"cpur\":40,\"mem_total\":124000,\"mem_free\":20000,\"mem_available\":60000,"
                       "\"mem_buffered\":3000,\"uptime\":12345,\"sd\":{\"health\":\"good\"},\"location\""),
              std::string::npos)
        << doc;

    // Unchanged record: zero counts.
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    // The fake still answers with the scale-3 record, which now matches the stored baseline and
    // gives 0.
    EXPECT_EQ(Stats(w.published.at(2).doc).up("total"), 0);

    // A forwarder restart (marker not grown): the new record is the baseline.
    fwd.answer("aws-iot-stats", {record(5, 4).bytes()});
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    Stats r(w.published.at(3).doc);
    EXPECT_EQ(r.up("total"), 0);
    // grand_total 400 is the new record's 100 × 4.
    EXPECT_EQ(r.up("grand_total"), 400);

    // Counts below the baseline with a grown marker report 0, not a wrap.
    fwd.answer("aws-iot-stats", {record(6, 2).bytes()});
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    // 200 against a baseline of 400.
    EXPECT_EQ(Stats(w.published.at(4).doc).up("total"), 0);
}

TEST_F(Reports, StatisticsWithBadRecords) {
    peers::PktFwdSockFake fwd;
    fwd.answer("aws-iot-stats", {record(10, 1).bytes()});
    ASSERT_EQ(aws_iot_update_statistics(), 0);

    fwd.answer("aws-iot-stats", {record(20, 5).bytes().substr(0, 591)});
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    // The short record leaves the scale-1 baseline in place, which is why the next full record
    // still counts from it.
    Stats s(w.published.at(1).doc);
    EXPECT_EQ(s.up("total"), 0);
    EXPECT_EQ(s.up("grand_total"), 100);  // the baseline stands in

    peers::PktFwdStats many = record(30, 2);
    // A channel count above 20 is capped at the 20 per-channel slots.
    many.channels = 25;
    fwd.answer("aws-iot-stats", {many.bytes()});
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    Stats m(w.published.at(2).doc);
    EXPECT_EQ(cJSON_GetArraySize(m.d["radio"]), 20);
    // The baseline is still record(10, 1), giving 200 − 100 = 100.
    EXPECT_EQ(m.up("total"), 100);

    // /proc/stat summing to zero, and no /proc files at all.
    harness::writeFile(scratch_ + "/stat", "cpu  0 0 0 0 0 0 0 0\n");
    // An empty station file yields an empty lora object.
    harness::writeFile(scratch_ + "/station", "");
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    Stats z(w.published.at(3).doc);
    // An all-zero cpu line gives cpur 0 instead of a division by a zero total.
    EXPECT_EQ(cJSON_GetObjectItem(z.d["system"], "cpur")->valuedouble, 0);
    EXPECT_EQ(cJSON_GetArraySize(z.d["lora"]), 0);
    // With no readable files, uptime and memory are reported as 0 and the report still succeeds.
    report_paths none = {"/nonexistent/stat", "/nonexistent/meminfo", "/nonexistent/uptime", "/nonexistent/st"};
    report_set_paths(&none);
    ASSERT_EQ(aws_iot_update_statistics(), 0);
    Stats n(w.published.at(4).doc);
    EXPECT_EQ(cJSON_GetObjectItem(n.d["system"], "uptime")->valueint, 0);
    EXPECT_EQ(cJSON_GetObjectItem(n.d["system"], "mem_total")->valueint, 0);
}

}  // namespace

// The library's LoRa setter calls back into the agent for local credentials.
extern "C" int station_cert_upload_start(const char *, const char *) { return 0; }

namespace {

// The configuration library itself on the UCI files of its own tests.
TEST_F(Reports, DocumentsFromTheConfigurationLibrary) {
    // Copies the devconf test fixtures into place so that the real configuration readers have
    // input.
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/network")));
    ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/devconf/fixtures/lora")));
    ASSERT_EQ(harness::run({"mkdir", "-p", "/etc/gwbridge"}).exitCode(), 0);
    // A 65-character CA file that the library reads for the LoRa configuration.
    harness::writeFile("/etc/gwbridge/ca.crt", std::string(64, 'A') + "\n");
    agent_links l = links();
    // Starts from the fake links, applies the library defaults, then points lora_config at the
    // library's own reader.
    agent_links_library_defaults(&l);
    l.lora_config = dev_get_lora_config_json;
    agent_links_set(&l);

    ASSERT_EQ(aws_iot_update_network(), 0);
    Doc n(w.published.at(0).doc);
    cJSON *sta = cJSON_GetObjectItem(cJSON_GetObjectItem(n["interface"], "wan0"), "dev");
    ASSERT_TRUE(sta) << w.published[0].doc;
    // The station key and SSID of wan0 are both encrypted.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(sta, "key")->valuestring), encrypt("sta-secret"));
    EXPECT_EQ(std::string(cJSON_GetObjectItem(sta, "ssid")->valuestring), encrypt("Upstream Net"));
    EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(n["interface"], "wan"), "ipv4"),
                                              "proto")
                              ->valuestring),
              "static");

    ASSERT_EQ(aws_iot_update_lora(), 0);
    Doc d(w.published.at(1).doc);
    EXPECT_STREQ(d["workMode"]->valuestring, "packet_forwarder");
    EXPECT_TRUE(cJSON_IsObject(d["packet_forwarder"])) << w.published[1].doc;
    EXPECT_TRUE(cJSON_IsNull(d["basic_station"]));
    const char *ca = cJSON_GetObjectItem(d["packet_forwarder"], "caCertificate")->valuestring;
    // The CA certificate is reduced to its 16-character hash, while the full encrypted file
    // content, newline included, goes to the gateway API.
    EXPECT_EQ(strlen(ca), 16u);
    ASSERT_EQ(w.api.size(), 1u);
    EXPECT_NE(w.api[0].find("\"packet_forwarder.caCertificate\":\"" + encrypt(std::string(64, 'A') + "\n") + "\""),
              std::string::npos)
        << w.api[0];
}

}  // namespace
