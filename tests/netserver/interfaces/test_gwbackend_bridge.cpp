// Bridge mode against a gateway backend, once per payload format: tarnwick
// -f -C between the packet-forwarder peer and a broker. What the backend
// receives is decoded independently (json-c, or the peer's own protobuf
// schema), and what the forwarder receives by the pktfwd peer.
#include "backendpeer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "pktfwd_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>

namespace {

using backendpeer::Json;
using pktfwd::Bytes;
using namespace std::chrono_literals;

// Values double as indexes into kFmtName and as the test parameter; LEGACY and V3 payloads are
// JSON text, PB and PB4 are protobuf built from JSON through the peer's schema.
enum Fmt { LEGACY = 0, V3 = 1, PB = 2, PB4 = 3 };
const char *kFmtName[] = {"json", "json-v3", "protobuf", "protobuf-v4"};
// Every topic the daemon is configured with derives from this prefix, so the EUI here must match
// the gwlist entry and the hex gateway_id written in the PB4 frames.
const std::string kGw = "gateway/0102030405060708/";
const std::string kUp = kGw + "event/up", kStats = kGw + "event/stats", kAck = kGw + "event/ack",
                  kDown = kGw + "command/down";
// The same EUI as eight bytes, most significant first; its base64 form is what V3 and legacy
// protobuf messages carry.
const Bytes kEuiMsb = {1, 2, 3, 4, 5, 6, 7, 8};

// The metadata command outlasts every test here: its result stays "NULL".
std::string config(Fmt fmt) {
    // JSON escapes in the static metadata ("lab \"7\"", "r1\nrow 2") test that quotes and line
    // feeds survive into the stats messages of each format.
    return R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":1700,"broker_ip":"127.0.0.1","broker_port":1883,
 "proto":")" + std::string(kFmtName[fmt]) + R"(",
 "mqtt_topic":{"uplink_topic_template":")" + kUp + R"(","stats_topic_template":")" + kStats +
           R"(","ack_topic_template":")" + kAck + R"(","downlink_topic_template":")" + kDown + R"("},
 "mqtt_auth":{"enable":0},
 "metadata":{"static":{"site":"lab \"7\"","rack":"r1\nrow 2"},
   "dynamic":{"commands":{"uptime":"sleep 30"},"max_execution_duration":60,"execution_interval":60}},
 "gwlist":[{"eui":"0102030405060708","proto":"udp"}]}})";
}

// Deterministic filler: byte i is seed + 7*i truncated to 8 bits, e.g. bytes(3, 1) gives {1, 8,
// 15}.
Bytes bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Little-endian encoding of a concentrator counter; base64 of these four bytes is the context the
// uplinks carry and the downlinks send back.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// One downlink as a test describes it, written in each format.
struct Down {
    enum Timing { IMME, DELAY, GPS } timing = DELAY;
    uint32_t counter = 0;      // uplink's concentrator counter (context)
    double delay = 1;          // s
    uint64_t gpsMs = 0;
    bool fsk = false;
    uint32_t fskRate = 50000;
    Bytes phy = bytes(12, 0x60);
    uint32_t token = 0x1234;   // V3 token, v4 downlink_id; legacy ID bytes 0-1
    Bytes id = bytes(16, 0xa0);
    int items = 1;
    // Protobuf only: numbers as the wire may carry them, whatever they mean.
    std::string stamp;         // the timing's Duration as JSON, in place of delay/gpsMs
    int codeRate = 1;          // v4
    int legacyTiming = -1;     // legacy protobuf: the timing field, in place of timing
    int legacyModulation = -1; // legacy protobuf: the modulation field
};

std::string pbItem(Fmt fmt, const Down &d);
std::string pbFrame(Fmt fmt, const Down &d, const std::string &items);

// Builds the downlink as text for the format: legacy and V3 return final JSON, the protobuf
// formats return JSON that sendDown still encodes as DownlinkFrame.
std::string downJson(Fmt fmt, const Down &d) {
    using pktfwd::b64;
    std::string phy = b64(d.phy);
    if (fmt == LEGACY) {
        std::string tx = R"({"mac":"0102030405060708","immediately":)" + std::string(d.timing == Down::IMME ? "true" : "false");
        // The legacy timestamp is absolute: counter plus delay in microseconds, wrapped to 32
        // bits, e.g. 0xFFF00000 + 2000000 gives 951424.
        if (d.timing == Down::DELAY) tx += ",\"timestamp\":" + std::to_string(uint32_t(d.counter + uint32_t(d.delay * 1e6)));
        if (d.timing == Down::GPS) tx += ",\"gpsTimestamp\":" + std::to_string(d.gpsMs);
        tx += R"(,"frequency":869525000,"power":14,)";
        tx += d.fsk ? R"("dataRate":{"modulation":"FSK","bitRate":)" + std::to_string(d.fskRate) +
                          R"(,"frequencyDeviation":)" + std::to_string(d.fskRate / 2) + "}"
                    : std::string(R"("dataRate":{"modulation":"LORA","spreadFactor":9,"bandwidth":125},"codeRate":"4/5")");
        tx += R"(,"iPol":true,"board":0,"antenna":0})";
        return "{\"token\":" + std::to_string(d.token) + ",\"txInfo\":" + tx + ",\"phyPayload\":\"" + phy + "\"}";
    }
    if (fmt == V3) {
        // Indexed by Down::Timing, so this order has to follow the enum.
        static const char *timing[] = {"IMMEDIATELY", "DELAY", "GPS_EPOCH"};
        std::string tx = R"({"gatewayID":")" + b64(kEuiMsb) + R"(","frequency":869525000,"power":14,)";
        tx += d.fsk ? R"("modulation":"FSK","fskModulationInfo":{"datarate":)" + std::to_string(d.fskRate) +
                          R"(,"bandwidth":0})"
                    : std::string(R"("modulation":"LORA","loRaModulationInfo":{"bandwidth":125,"spreadingFactor":9,)"
                                  R"("codeRate":"4/5","polarizationInversion":true})");
        // Both timing infos below are written whatever the timing; only the "timing" string tells
        // the daemon which one applies.
        tx += R"(,"antenna":0,"timing":")" + std::string(timing[d.timing]) + "\"";
        char num[64];
        // "%.6fs" turns the default 1 s into "1.000000s" and "%.3fs" turns gpsMs 0 into "0.000s";
        // the out-of-range test searches for exactly these strings.
        snprintf(num, sizeof num, "%.6fs", d.delay);
        tx += R"(,"delayTimingInfo":{"delay":")" + std::string(num) + "\"}";
        snprintf(num, sizeof num, "%.3fs", double(d.gpsMs) / 1000);
        tx += R"(,"gpsEpochTimingInfo":{"timeSinceGpsEpoch":")" + std::string(num) + "\"}";
        tx += R"(,"context":")" + b64(le32(d.counter)) + "\"}";
        return "{\"token\":" + std::to_string(d.token) + R"(,"downlinkID":")" + b64(d.id) + R"(","txInfo":)" + tx +
               R"(,"phyPayload":")" + phy + "\"}";
    }
    // A frame carries d.items copies of the same item, which is how the tracking test gets two
    // transmissions under one downlink ID.
    std::string items = pbItem(fmt, d);
    for (int i = 1; i < d.items; i++) items += "," + pbItem(fmt, d);
    return pbFrame(fmt, d, items);
}

std::string pbFrame(Fmt fmt, const Down &d, const std::string &items) {
    // Legacy protobuf names the downlink by the 16-byte id and the gateway by base64 bytes; v4
    // uses the numeric token and the hex EUI.
    if (fmt == PB)
        return R"({"downlink_id_legacy":")" + pktfwd::b64(d.id) + R"(","gateway_id_legacy":")" + pktfwd::b64(kEuiMsb) +
               R"(","items":[)" + items + "]}";
    return R"({"downlink_id":)" + std::to_string(d.token) + R"(,"gateway_id":"0102030405060708","items":[)" + items + "]}";
}

std::string pbItem(Fmt fmt, const Down &d) {
    using pktfwd::b64;
    std::string phy = b64(d.phy);
    // Turns seconds into a protobuf Duration as JSON, rounded to the nearest nanosecond, e.g. 2 s
    // gives seconds "2" and nanos 0; a non-empty d.stamp replaces the result verbatim so tests can
    // send values no double would produce.
    auto dur = [&](double s) {
        if (!d.stamp.empty()) return d.stamp;
        int64_t ns = int64_t(s * 1e9 + 0.5);
        return R"({"seconds":")" + std::to_string(ns / 1000000000) + R"(","nanos":)" + std::to_string(ns % 1000000000) + "}";
    };
    std::string item;
    if (fmt == PB) {
        item = R"({"phy_payload":")" + phy + R"(","tx_info_legacy":{"frequency":869525000,"power":14,)";
        // legacyModulation == -1 means derive it from fsk (0 for LoRa, 1 for FSK); any other value
        // goes out as given, even when it disagrees with the info block that follows.
        std::string modulation = d.legacyModulation == -1 ? std::to_string(d.fsk ? 1 : 0) : std::to_string(d.legacyModulation);
        item += d.fsk ? R"("modulation":)" + modulation + R"(,"fsk_modulation_info":{"datarate":)" + std::to_string(d.fskRate) + "}"
                      : R"("modulation":)" + modulation + R"(,"lora_modulation_info":{"bandwidth":125,"spreading_factor":9,)"
                                    R"("code_rate_legacy":"4/5","polarization_inversion":true})";
        // Without an override the enum index itself (0 immediately, 1 delay, 2 GPS) is sent as the
        // timing number.
        item += R"(,"antenna":0,"timing":)" + std::to_string(d.legacyTiming == -1 ? int(d.timing) : d.legacyTiming);
        if (d.timing == Down::DELAY) item += R"(,"delay_timing_info":{"delay":)" + dur(d.delay) + "}";
        if (d.timing == Down::GPS) item += R"(,"gps_epoch_timing_info":{"time_since_gps_epoch":)" + dur(double(d.gpsMs) / 1000) + "}";
        if (d.timing == Down::IMME) item += R"(,"immediately_timing_info":{})";
        item += R"(,"context":")" + b64(le32(d.counter)) + "\"}}";
    } else {
        item = R"({"phy_payload":")" + phy + R"(","tx_info":{"frequency":869525000,"power":14,"modulation":)";
        // v4 sends a deviation of a quarter of the bit rate, so 50000 gives 12500, which is the
        // fdev the downlink test expects for PB4.
        item += d.fsk ? R"({"fsk":{"datarate":)" + std::to_string(d.fskRate) + R"(,"frequency_deviation":)" +
                            std::to_string(d.fskRate / 4) + "}}"
                      : R"({"lora":{"bandwidth":125000,"spreading_factor":9,"code_rate":)" + std::to_string(d.codeRate) +
                            R"(,"polarization_inversion":true}})";
        item += R"(,"antenna":0,"timing":)";
        // v4 puts the timing in a oneof; only the chosen member is written, unlike the legacy
        // item, which writes the timing number and the matching info side by side.
        item += d.timing == Down::IMME    ? std::string(R"({"immediately":{}})")
                : d.timing == Down::DELAY ? R"({"delay":{"delay":)" + dur(d.delay) + "}}"
                                          : R"({"gps_epoch":{"time_since_gps_epoch":)" + dur(double(d.gpsMs) / 1000) + "}}";
        item += R"(,"context":")" + b64(le32(d.counter)) + "\"}}";
    }
    return item;
}

class Bridge : public ::testing::TestWithParam<Fmt> {
protected:
    // Order matters: the broker must run before the tap and daemon connect, the config must exist
    // before the daemon starts, and the forwarder pulls only once the daemon reports its MQTT
    // connection.
    void SetUp() override {
        fmt_ = GetParam();
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        harness::writeFile("/etc/tarnd/bridge.json", config(fmt_));
        tap_ = std::make_unique<backendpeer::Tap>();
        ASSERT_TRUE(tap_->ok());
        ASSERT_GT(daemon_.start({"-f", "-V", "-d", "2", "-C", "/etc/tarnd/bridge.json"}), 0);
        ASSERT_TRUE(daemon_.waitLog("Mqtt Connect Success")) << daemon_.log();
        ASSERT_TRUE(gw_.pull()) << gw_.errorText();
    }
    // Every test ends by checking that the daemon survived, exits 0 on SIGTERM, and that the
    // forwarder peer recorded no protocol errors.
    void TearDown() override {
        EXPECT_TRUE(harness::processAlive(daemon_.pid())) << daemon_.log();
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
        EXPECT_TRUE(gw_.errors().empty()) << gw_.errorText();
    }
    bool pb() const { return fmt_ == PB || fmt_ == PB4; }
    void sendDown(const Down &d) {
        std::string j = downJson(fmt_, d);
        // An encoding failure yields an empty payload; the assertion prints the JSON that could
        // not be encoded.
        std::string payload = pb() ? backendpeer::pbEncode("DownlinkFrame", j) : j;
        ASSERT_FALSE(payload.empty()) << j;
        tap_->publish(kDown, payload);
    }
    // The next acknowledgement as JSON (protobuf decoded); "" when none came.
    std::string takeAck(std::chrono::milliseconds timeout = 5s) {
        std::string m = tap_->take(kAck, timeout);
        // An empty result is passed through undecoded so callers can still tell that no
        // acknowledgement came.
        return pb() && !m.empty() ? backendpeer::pbDecode("DownlinkTxAck", m) : m;
    }
    // The downlink ID an acknowledgement names, in the format's own form.
    std::string ackId(const Json &a) {
        // Legacy acknowledgements carry no downlink ID, so LEGACY always gets "" here.
        switch (fmt_) {
        case V3: return a.has("downlinkID") ? a.str("downlinkID") : "";
        case PB: return a.has("downlink_id_legacy") ? a.str("downlink_id_legacy") : "";
        case PB4: return a.has("downlink_id") ? std::to_string(a.i64("downlink_id")) : "";
        default: return "";
        }
    }
    // PB4 names a downlink by its decimal token; V3 and legacy protobuf use base64 of the 16-byte
    // id.
    std::string expectedId(const Down &d) {
        return fmt_ == PB4 ? std::to_string(d.token) : pktfwd::b64(d.id);
    }
    Fmt fmt_;
    harness::Mosquitto broker_;
    std::unique_ptr<backendpeer::Tap> tap_;
    harness::Tarnwick daemon_;
    pktfwd::Peer gw_;
};

TEST_P(Bridge, UplinksAndStatsReachTheBackend) {
    pktfwd::Rxpk p;
    p.phy = bytes(20, 1);
    // Above 2^31, so a signed 32-bit path would show up as a wrong rxInfo.timestamp or context.
    p.tmst = 3000000123u;
    p.freq = 868.3;
    p.datr = "SF9BW125";
    p.codr = "4/6";
    p.time = "2026-12-12T10:00:00.000123Z";
    // Fine timestamp in nanoseconds: V3 is expected to render it as the ".000005000" fraction on
    // the uplink's whole second.
    p.ftime = 5000;
    p.rssi = -57;
    p.lsnr = 7.5;
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({p})));
    std::string up = tap_->take(kUp);
    ASSERT_FALSE(up.empty()) << daemon_.log();
    tm t{};
    // tm fields count years from 1900 and months from 0, so this is 2026-12-12 10:00:00 UTC, the
    // whole seconds of p.time; its 123 µs fraction is checked as nanos 123000.
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 12, t.tm_hour = 10;
    const int64_t utc = int64_t(timegm(&t));
    const std::string ctx = pktfwd::b64(le32(p.tmst));
    switch (fmt_) {
    case LEGACY: {
        Json j(up);
        ASSERT_NE(j.o, nullptr) << up;
        SCOPED_TRACE(up);
        EXPECT_EQ(j.str("rxInfo.mac"), "0102030405060708");
        EXPECT_EQ(j.i64("rxInfo.timestamp"), 3000000123);
        EXPECT_EQ(j.i64("rxInfo.frequency"), 868300000);
        EXPECT_EQ(j.str("rxInfo.time"), p.time);
        EXPECT_EQ(j.str("rxInfo.codeRate"), "4/6");
        EXPECT_EQ(j.i64("rxInfo.dataRate.spreadFactor"), 9);
        EXPECT_EQ(j.str("phyPayload"), pktfwd::b64(p.phy));
        break;
    }
    case V3: {
        Json j(up);
        EXPECT_EQ(j.i64("txInfo.frequency"), 868300000);
        EXPECT_EQ(j.str("txInfo.modulation"), "LORA");
        EXPECT_EQ(j.i64("txInfo.loRaModulationInfo.spreadingFactor"), 9);
        EXPECT_EQ(j.i64("txInfo.loRaModulationInfo.bandwidth"), 125);
        EXPECT_EQ(j.str("rxInfo.gatewayID"), pktfwd::b64(kEuiMsb));
        EXPECT_EQ(j.str("rxInfo.context"), ctx);
        EXPECT_EQ(j.str("rxInfo.time"), p.time);
        EXPECT_EQ(j.str("rxInfo.fineTimestampType"), "PLAIN");
        EXPECT_EQ(j.str("rxInfo.plainFineTimestamp.time"), "2026-12-12T10:00:00.000005000Z");
        EXPECT_EQ(j.str("rxInfo.crcStatus"), "CRC_OK");
        EXPECT_EQ(j.i64("rxInfo.rssi"), -57);
        break;
    }
    case PB:
    case PB4: {
        // Field numbers as the wire has them, without any schema.
        std::string raw = backendpeer::pbRaw(up);
        // The raw dump checks field numbers without a schema: the first field (frequency) of field
        // 2 in legacy protobuf, of field 4 in v4.
        EXPECT_NE(raw.find(fmt_ == PB ? "2 {\n  1: 868300000" : "4 {\n  1: 868300000"), std::string::npos) << raw;
        Json j(backendpeer::pbDecode("UplinkFrame", up));
        ASSERT_NE(j.o, nullptr);
        EXPECT_EQ(j.str("phy_payload"), pktfwd::b64(p.phy));
        if (fmt_ == PB) {
            EXPECT_EQ(j.i64("tx_info_legacy.frequency"), 868300000);
            EXPECT_FALSE(j.has("tx_info_legacy.modulation"));  // LORA is the default 0
            EXPECT_EQ(j.i64("tx_info_legacy.lora_modulation_info.bandwidth"), 125);
            EXPECT_EQ(j.i64("tx_info_legacy.lora_modulation_info.spreading_factor"), 9);
            EXPECT_EQ(j.str("tx_info_legacy.lora_modulation_info.code_rate_legacy"), "4/6");
            EXPECT_EQ(j.str("rx_info_legacy.gateway_id"), pktfwd::b64(kEuiMsb));
            EXPECT_EQ(j.str("rx_info_legacy.context"), ctx);
            EXPECT_EQ(j.i64("rx_info_legacy.time.seconds"), utc);
            EXPECT_EQ(j.i64("rx_info_legacy.time.nanos"), 123000);
            EXPECT_EQ(j.i64("rx_info_legacy.rssi"), -57);
            // The uplink ID is generated by the daemon, so only its length is checked.
            EXPECT_EQ(pktfwd::unb64(j.str("rx_info_legacy.uplink_id"))->size(), 16u);
        } else {
            EXPECT_EQ(j.i64("tx_info.frequency"), 868300000);
            EXPECT_EQ(j.i64("tx_info.modulation.lora.bandwidth"), 125000);
            EXPECT_EQ(j.i64("tx_info.modulation.lora.spreading_factor"), 9);
            // The test expects v4 code rate 2 for the "4/6" the forwarder reported.
            EXPECT_EQ(j.i64("tx_info.modulation.lora.code_rate"), 2);
            EXPECT_EQ(j.str("rx_info.gateway_id"), "0102030405060708");
            EXPECT_EQ(j.str("rx_info.context"), ctx);
            EXPECT_EQ(j.i64("rx_info.time.seconds"), utc);
            EXPECT_EQ(j.num("rx_info.snr"), 7.5);
        }
        break;
    }
    }

    // FSK.
    pktfwd::Rxpk f;
    f.phy = bytes(5, 9);
    f.modu = "FSK";
    f.datr = "50000";
    // FSK has no code rate; the empty string checks that the daemon accepts the FSK uplink without
    // one.
    f.codr = "";
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushRxpk({f})));
    std::string fu = tap_->take(kUp);
    ASSERT_FALSE(fu.empty());
    if (fmt_ == V3) {
        Json j(fu);
        EXPECT_EQ(j.str("txInfo.modulation"), "FSK");
        EXPECT_EQ(j.i64("txInfo.fskModulationInfo.datarate"), 50000);
    } else if (fmt_ == LEGACY) {
        EXPECT_EQ(Json(fu).i64("rxInfo.dataRate.bitRate"), 50000);
    } else {
        Json j(backendpeer::pbDecode("UplinkFrame", fu));
        EXPECT_EQ(j.i64(fmt_ == PB ? "tx_info_legacy.fsk_modulation_info.datarate" : "tx_info.modulation.fsk.datarate"),
                  50000);
    }

    // Statistics with the static metadata, and the command without a result yet.
    pktfwd::Stat st;
    st.lati = 46.5;
    st.lon = 6.625;
    st.alti = 400;
    st.rxnb = 7;
    st.rxok = 6;
    ASSERT_TRUE(gw_.waitPushAck(gw_.pushStat(st)));
    std::string sm = tap_->take(kStats);
    ASSERT_FALSE(sm.empty()) << daemon_.log();
    Json s(pb() ? backendpeer::pbDecode("GatewayStats", sm) : sm);
    ASSERT_NE(s.o, nullptr) << sm;
    if (pb()) {
        EXPECT_EQ(s.str("metadata.site"), "lab \"7\"");
        EXPECT_EQ(s.str("metadata.rack"), "r1\nrow 2");
        // The "uptime" command in the config runs 30 s, longer than this test, so only the
        // placeholder result can appear.
        EXPECT_EQ(s.str("metadata.uptime"), "NULL");
        EXPECT_EQ(s.i64("rx_packets_received"), 7);
        EXPECT_EQ(s.num("location.latitude"), 46.5);
        // The config declares no version, and every format is expected to report "unknown".
        EXPECT_EQ(s.str("config_version"), "unknown");
        EXPECT_EQ(fmt_ == PB ? s.str("gateway_id_legacy") : s.str("gateway_id"),
                  fmt_ == PB ? pktfwd::b64(kEuiMsb) : "0102030405060708");
    } else {
        EXPECT_EQ(s.str("metadata.site"), "lab \"7\"");
        // A line feed prints as \n and reads back as itself.
        EXPECT_NE(sm.find(R"("rack":"r1\nrow 2")"), std::string::npos) << sm;
        EXPECT_EQ(s.str("metadata.rack"), "r1\nrow 2");
        EXPECT_EQ(s.str("metadata.uptime"), "NULL");
        EXPECT_EQ(s.i64("rxPacketsReceived"), 7);
        if (fmt_ == V3) {
            EXPECT_EQ(s.str("ip"), "127.0.0.1");
            EXPECT_EQ(s.num("location.longitude"), 6.625);
            EXPECT_EQ(s.str("configVersion"), "unknown");
        }
    }
}

TEST_P(Bridge, DownlinksLeaveAsPullRespAndAreAcknowledged) {
    struct Case {
        const char *name;
        Down d;
        std::function<void(const pktfwd::Txpk &)> check;
    };
    // 0xFFF00000 + 2 s (2000000 µs) passes 2^32 and wraps to tmst 951424.
    Down delayWrap;
    delayWrap.counter = 0xFFF00000u;
    delayWrap.delay = 2;
    Down gps;
    gps.timing = Down::GPS;
    // 1300000000500 ms must come through as tmms unchanged, i.e. without losing the half-second
    // from the seconds/nanos or "%.3fs" forms.
    gps.gpsMs = 1300000000500ull;
    Down imme;
    imme.timing = Down::IMME;
    Down fsk;
    fsk.fsk = true;
    fsk.counter = 10000;
    Down big;
    big.counter = 10000;
    big.phy = bytes(200, 3);
    // PB4 sends a quarter of the bit rate (12500); the other formats expect half of it (25000),
    // which only legacy sends explicitly.
    uint32_t fdev = fmt_ == PB4 ? 12500 : 25000;
    std::vector<Case> cases = {
        {"delay across the wrap", delayWrap,
         [](const pktfwd::Txpk &t) { EXPECT_EQ(t.tmst, std::optional<uint32_t>(951424u)); }},
        {"gps epoch", gps, [](const pktfwd::Txpk &t) { EXPECT_EQ(t.tmms, std::optional<uint64_t>(1300000000500ull)); }},
        {"immediately", imme, [](const pktfwd::Txpk &t) { EXPECT_TRUE(t.imme); }},
        {"fsk", fsk,
         [&](const pktfwd::Txpk &t) {
             EXPECT_EQ(t.modu, "FSK");
             EXPECT_EQ(t.datr, "50000");
             EXPECT_EQ(t.fdev, std::optional<int>(fdev));
         }},
        {"200-byte payload", big, [&](const pktfwd::Txpk &t) { EXPECT_EQ(t.data, big.phy); }},
    };
    // Cases run one after another on one daemon; each waits for its PULL_RESP and acknowledgement
    // before the next is sent.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sendDown(c.d);
        auto t = gw_.waitPullResp(5000);
        ASSERT_TRUE(t) << daemon_.log();
        EXPECT_EQ(t->freq, 869.525);
        EXPECT_EQ(t->data, c.d.phy);
        if (!c.d.fsk) { EXPECT_EQ(t->datr, "SF9BW125"); }
        c.check(*t);
        // Tokens: low byte first; the legacy protobuf ID lends its bytes 0, 1.
        EXPECT_EQ(t->tok1, fmt_ == PB ? c.d.id[0] : 0x34);
        EXPECT_EQ(t->tok2, fmt_ == PB ? c.d.id[1] : 0x12);
        // The forwarder's TX_ACK ("NONE") comes back as the acknowledgement.
        std::string ack = takeAck();
        ASSERT_FALSE(ack.empty()) << daemon_.log();
        Json a(ack);
        if (fmt_ == LEGACY) {
            EXPECT_EQ(a.str("mac"), "0102030405060708");
            EXPECT_EQ(a.i64("token"), 0x1234);
            EXPECT_EQ(a.str("error"), "NONE");
        } else {
            EXPECT_EQ(ackId(a), expectedId(c.d)) << ack;
            // Status 1 is what this test expects for a TX_ACK of "NONE".
            if (pb()) { EXPECT_EQ(a.i64("items.0.status"), 1) << ack; }  // OK
            if (fmt_ == V3) { EXPECT_EQ(a.i64("token"), 0x1234); }
        }
    }
}

TEST_P(Bridge, TrackingMatchesOldestFirstAndForgetsAfterOneSecond) {
    // Legacy acknowledgements have no ID to match, so there is nothing to check.
    if (fmt_ == LEGACY) GTEST_SKIP() << "legacy downlinks are not tracked";
    // Two pending downlinks with the same token: the older is matched first.
    gw_.setTxAckError(std::nullopt);
    Down a, b;
    a.counter = b.counter = 10000;
    b.id = bytes(16, 0x10);
    // Protobuf sends one frame with two identical items, so both transmissions share a's ID; V3
    // sends two frames that share token 0x1234 but differ in downlinkID.
    if (pb()) {
        a.items = 2;
        sendDown(a);
    } else {
        sendDown(a);
        sendDown(b);
    }
    auto t1 = gw_.waitPullResp(5000), t2 = gw_.waitPullResp(5000);
    ASSERT_TRUE(t1 && t2) << daemon_.log();
    // Both transmissions carry the same token bytes, so only the order of pending entries decides
    // which downlink this acknowledgement names.
    gw_.txAck(t1->tok1, t1->tok2, "TOO_LATE");
    Json first(takeAck());
    EXPECT_EQ(ackId(first), expectedId(a));
    if (pb()) { EXPECT_EQ(first.i64("items.0.status"), 2); }  // TOO_LATE, by name
    if (fmt_ == V3) { EXPECT_EQ(first.str("error"), "TOO_LATE"); }
    gw_.txAck(t2->tok1, t2->tok2, "NONE");
    Json second(takeAck());
    EXPECT_EQ(ackId(second), pb() ? expectedId(a) : expectedId(b));
    // Nothing is pending any more: an acknowledgement without ID.
    gw_.txAck(t2->tok1, t2->tok2, "NONE");
    EXPECT_EQ(ackId(Json(takeAck())), "");

    // A TX_ACK 1.2 s late: the downlink was dropped at 1 s.
    Down late;
    late.counter = 20000;
    sendDown(late);
    auto t3 = gw_.waitPullResp(5000);
    ASSERT_TRUE(t3);
    // The log line shows the daemon has dropped the pending entry; only then is the TX_ACK sent.
    ASSERT_TRUE(daemon_.waitLog("ACK timeout", 5s)) << daemon_.log();
    gw_.txAck(t3->tok1, t3->tok2, "NONE");
    std::string ack = takeAck();
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(ackId(Json(ack)), "") << ack;
}

TEST_P(Bridge, DownlinkIdAboveSixteenBitsTravelsWhole) {
    if (fmt_ != PB4) GTEST_SKIP() << "protobuf-v4 carries downlink_id";
    Down d;
    d.counter = 10000;
    // Token bytes are 0x34 and 0x12; the acknowledgement must still carry 0x51234, which is 332340
    // in decimal.
    d.token = 0x51234;  // only 0x1234 travels in the token
    sendDown(d);
    auto t = gw_.waitPullResp(5000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tok1, 0x34);
    EXPECT_EQ(t->tok2, 0x12);
    std::string ack = tap_->take(kAck);
    // Checked on the raw dump as field 2 so no schema decoding can truncate the value.
    EXPECT_NE(backendpeer::pbRaw(ack).find("2: 332340"), std::string::npos) << backendpeer::pbRaw(ack);
}

TEST_P(Bridge, MalformedDownlinksAndUnknownGatewaysAreDropped) {
    // Empty, cut-off, binary, a JSON array and an object with no downlink; in protobuf formats
    // these reach the decoder unchanged.
    std::vector<std::string> bad = {"", "{", "\x01\x02\xff garbage", "[1,2]", R"({"token":1})"};
    Down unknown;
    std::string other = downJson(fmt_, unknown);
    // Replaces the configured gateway, in its hex or base64 spelling, by one the config does not
    // list; the length of the match picks the spelling.
    for (const char *from : {"0102030405060708", "AQIDBAUGBwg="}) {
        size_t at = other.find(from);
        if (at != std::string::npos) other.replace(at, strlen(from), std::string(from).size() == 16 ? "1102030405060708" : "EQIDBAUGBwg=");
    }
    std::string legacyId = pktfwd::b64(kEuiMsb);
    // A second pass for the base64 form of kEuiMsb, in case the loop above left it in place.
    if (size_t at = other.find(legacyId); at != std::string::npos) other.replace(at, legacyId.size(), "EQIDBAUGBwg=");
    bad.push_back(pb() ? backendpeer::pbEncode("DownlinkFrame", other) : other);
    Down noPayload;
    // An empty PHY payload must be refused before a PULL_RESP is built.
    noPayload.phy = {};
    std::string j = downJson(fmt_, noPayload);
    bad.push_back(pb() ? backendpeer::pbEncode("DownlinkFrame", j) : j);
    Down shortContext;
    std::string sc = downJson(fmt_, shortContext);
    if (fmt_ != LEGACY) {
        std::string ctx = pktfwd::b64(le32(0));
        // The default counter is 0, so this finds the context and cuts it to two bytes; legacy
        // carries no context to shorten.
        sc.replace(sc.find(ctx), ctx.size(), pktfwd::b64(Bytes{1, 2}));
        bad.push_back(pb() ? backendpeer::pbEncode("DownlinkFrame", sc) : sc);
    }
    for (auto &m : bad) tap_->publish(kDown, m);
    // Nothing may reach the forwarder within 500 ms; the good downlink afterwards shows the daemon
    // kept running.
    EXPECT_TRUE(gw_.quiet(500)) << daemon_.log();
    // Still serving.
    Down ok;
    ok.counter = 10000;
    sendDown(ok);
    EXPECT_TRUE(gw_.waitPullResp(5000)) << daemon_.log();
}

// Numbers no timing or enum can hold: each hostile item is refused alone,
// the good item after it in the same frame still leaves, and the daemon
// (under the sanitizers too) goes on.
TEST_P(Bridge, ProtobufItemsWithNumbersOutOfRangeAreRefusedAlone) {
    if (fmt_ == LEGACY) GTEST_SKIP() << "timings are durations from json-v3 on";
    // V3 has one downlink per message, so a bad value cannot sit next to a good item and each bad
    // message is refused whole.
    if (fmt_ == V3) {
        // One downlink per frame: refused whole, and the next one still goes.
        Down good;
        good.counter = 10000;
        const std::string delay = R"("delay":"1.000000s")", gpsTime = R"("timeSinceGpsEpoch":"0.000s")";
        // 4295 s is beyond the 32-bit microsecond counter, which wraps after 4294.967296 s; -1 s
        // and 1e300 s test the other ends.
        for (const char *bad : {R"("delay":"-1s")", R"("delay":"4295s")", R"("delay":"1e300s")"}) {
            std::string j = downJson(fmt_, good);
            j.replace(j.find(delay), delay.size(), bad);
            tap_->publish(kDown, j);
        }
        Down gps;
        gps.timing = Down::GPS;
        for (const char *bad : {R"("timeSinceGpsEpoch":"-5s")", R"("timeSinceGpsEpoch":"1e300s")"}) {
            std::string j = downJson(fmt_, gps);
            j.replace(j.find(gpsTime), gpsTime.size(), bad);
            tap_->publish(kDown, j);
        }
        EXPECT_TRUE(gw_.quiet(500)) << daemon_.log();
        EXPECT_TRUE(daemon_.waitLog("out of range, dropped", 1s));
        sendDown(good);
        auto t = gw_.waitPullResp(5000);
        ASSERT_TRUE(t) << daemon_.log();
        // 10000 + 1 s delay = 1010000, so the good downlink kept its own timing after the refused
        // ones.
        EXPECT_EQ(t->tmst, std::optional<uint32_t>(1010000u));
        return;
    }
    struct Case {
        const char *name;
        Down d;
    };
    // Builds a delay Duration from a literal seconds string and nanos, bypassing pbItem's double
    // conversion.
    auto delayStamp = [](const char *seconds, int nanos = 0) {
        Down d;
        d.stamp = R"({"seconds":")" + std::string(seconds) + R"(","nanos":)" + std::to_string(nanos) + "}";
        return d;
    };
    auto gpsStamp = [&](const char *seconds) {
        Down d = delayStamp(seconds);
        d.timing = Down::GPS;
        return d;
    };
    std::vector<Case> cases = {
        {"delay of 2^63-1 s", delayStamp("9223372036854775807")},
        {"delay of -2^63 s", delayStamp("-9223372036854775808")},
        {"negative delay", delayStamp("-1")},
        {"negative nanos", delayStamp("0", -5)},
        {"delay beyond the 32-bit counter", delayStamp("4295")},
        {"gps epoch of 2^63-1 s", gpsStamp("9223372036854775807")},
        {"gps epoch of -2^63 s", gpsStamp("-9223372036854775808")},
    };
    if (fmt_ == PB4) {
        Down cr;
        cr.codeRate = INT32_MIN;  // 2^31 on the wire
        cases.push_back({"code rate 2^31", cr});
        Down cr5;
        cr5.codeRate = 5;
        cases.push_back({"code rate 5", cr5});
    } else {
        Down timing;
        timing.legacyTiming = INT32_MIN;
        cases.push_back({"timing 2^31", timing});
        Down modulation;
        modulation.legacyModulation = INT32_MIN;
        cases.push_back({"modulation 2^31", modulation});
    }
    Down good;
    good.counter = 10000;
    good.phy = bytes(12, 0x11);
    // Each frame puts the bad item first and the good one second, under the good downlink's ID.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Counter 10000 for every case so any item that does leave would show tmst 1010000.
        c.d.counter = 10000;
        tap_->publish(kDown, backendpeer::pbEncode("DownlinkFrame", pbFrame(fmt_, good, pbItem(fmt_, c.d) + "," + pbItem(fmt_, good))));
        auto t = gw_.waitPullResp(5000);
        ASSERT_TRUE(t) << daemon_.log();
        EXPECT_EQ(t->data, good.phy);
        EXPECT_EQ(t->tmst, std::optional<uint32_t>(1010000u));
        // The frame is still acknowledged even though one of its items was refused.
        EXPECT_FALSE(takeAck().empty());
        // No second PULL_RESP within 200 ms means the refused item never reached the forwarder.
        EXPECT_TRUE(gw_.quiet(200)) << "the refused item was sent";
    }
    EXPECT_TRUE(daemon_.waitLog("out of range, item dropped", 1s));
    // PB4 cases include out-of-range code rates and the legacy cases an out-of-range modulation;
    // each has its own log line.
    EXPECT_TRUE(daemon_.waitLog(fmt_ == PB4 ? "unknown code rate" : "unknown modulation", 1s));
    sendDown(good);
    EXPECT_TRUE(gw_.waitPullResp(5000)) << daemon_.log();
}

// The name generator gives readable suffixes for the four formats in test output.
INSTANTIATE_TEST_SUITE_P(Formats, Bridge, ::testing::Values(LEGACY, V3, PB, PB4),
                         [](const auto &info) { return std::string(info.param == LEGACY ? "Legacy"
                                                                    : info.param == V3     ? "JsonV3"
                                                                    : info.param == PB     ? "Protobuf"
                                                                                           : "ProtobufV4"); });

}  // namespace
