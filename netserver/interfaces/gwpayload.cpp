/*
 * Turns gateway traffic into the payloads the gateway backend exchanges over MQTT, and backend
 * downlink messages back into PULL_RESP datagrams, choosing the wire format from a gwBridgeProto
 * value. Uplinks, statistics and TX_ACKs become a string, written here as JSON or handed to the
 * gwProto* writers for the protobuf formats. Downlinks are parsed into gwDownlinkItem entries,
 * each holding a complete datagram for the UDP side. JSON is assembled piece by piece in a Doc,
 * which refuses to hand over a document that overflowed, so callers get false and drop the message
 * instead of sending a cut one.
 */
#include "gwpayload.h"

#include <json-c/json.h>
#include <uuid/uuid.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "appdoc.h"
#include "base64.h"
#include "dbg.h"
#include "gwudp.h"
#include "internal.h"
#include "metadata.h"
#include "nsrecords.h"

// Looks up the bridge state on every call, so the bridge must be initialised before any function
// here logs.
#define GWLOG(lvl, ...) dbgLog(gwBridgeStateGet()->dbg, lvl, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
namespace gwpl {

// The record keeps the EUI least significant byte first; this reverses it, e.g. eui {01,02,...,08}
// gives out {08,07,...,01}.
void euiMsb(const gwGateway *gw, uint8_t out[8]) {
    for (int i = 0; i < 8; i++) out[i] = gw->eui[7 - i];
}

// Room for padded base64 (4 characters per started 3 bytes) plus a terminator, e.g. len 4 gives 9;
// a failed encode yields an empty string.
std::string b64(const uint8_t *data, size_t len) {
    std::string s(4 * ((len + 2) / 3) + 1, '\0');
    int n = b64Encode(data, len, s.data(), s.size());
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

// Text longer than the base64 of max bytes is refused before decoding (max 8 allows 12
// characters); out is sized to max so the decoder cannot write past it, then cut to the decoded
// count. On false, out may hold stale bytes.
bool unb64(const char *text, std::vector<uint8_t> &out, size_t max) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len > 4 * ((max + 2) / 3)) return false;
    out.resize(max);
    int n = b64Decode(text, len, out.data(), out.size());
    if (n < 0) return false;
    out.resize(size_t(n));
    return true;
}

// A new UUID from libuuid, copied as 16 raw bytes; used for uplink and stats IDs.
void uuid(uint8_t out[16]) {
    uuid_t u;
    uuid_generate(u);
    memcpy(out, u, 16);
}

// Reads "YYYY-MM-DD?hh:mm:ss.ffffff" as UTC; all seven fields are needed, so a time without a
// fraction fails. The trailing %*c consumes one character such as 'Z' but is not counted.
bool packetTime(const char *text, int64_t *sec, int32_t *nsec) {
    char y[5], mo[3], d[3], h[3], mi[3], s[3], frac[7];
    if (!text || sscanf(text, "%4s-%2s-%2s%*c%2s:%2s:%2s.%6s%*c", y, mo, d, h, mi, s, frac) < 7) return false;
    tm t{};
    t.tm_year = atoi(y) - 1900;
    t.tm_mon = atoi(mo) - 1;
    t.tm_mday = atoi(d);
    t.tm_hour = atoi(h);
    t.tm_min = atoi(mi);
    t.tm_sec = atoi(s);
    // Fewer than six fraction digits count from the left ("5" is 0.5 s).
    int32_t us = 0, digits = 0;
    // Stops at the first non-digit; e.g. fraction "123456" gives 123456 us and nsec 123456000.
    for (const char *p = frac; *p >= '0' && *p <= '9' && digits < 6; p++, digits++) us = us * 10 + (*p - '0');
    for (; digits < 6; digits++) us *= 10;
    *sec = int64_t(timegm(&t));
    *nsec = us * 1000;
    return true;
}

// datarate is a single bit: SF7 is 1<<1 and SF12 is 1<<6, e.g. 16 gives SF10. Zero, several bits
// or any other bit give 0.
unsigned sfOf(uint32_t bit) {
    for (unsigned sf = 7; sf <= 12; sf++)
        if (bit == 1u << (sf - 6)) return sf;
    return 0;
}

// Code 1 is 500 kHz, 2 is 250, 3 is 125; 0 and anything above 3 give 0.
unsigned bwKhzOf(uint8_t code) {
    static const unsigned khz[] = {0, 500, 250, 125};
    return code <= 3 ? khz[code] : 0;
}

// Codes 1 to 4 map to 4/5 to 4/8; 0 and out-of-table codes read "unknown".
const char *codrText(uint8_t code) {
    static const char *names[] = {"unknown", "4/5", "4/6", "4/7", "4/8"};
    return code <= 4 ? names[code] : "unknown";
}

}  // namespace gwpl

namespace {

using gwpl::b64;

// Drops the json-c reference when a JsonPtr goes away, so every early return of a reader frees its
// parsed document.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// gwBridgeJsonGet gives NULL for a missing key or a NULL object, so nested lookups need no check
// in between.
json_object *member(json_object *obj, const char *key) { return gwBridgeJsonGet(obj, key); }
// Counters and frequencies use all 32 bits: read at 64 and narrowed.
int64_t int64Of(json_object *v) { return json_object_get_int64(v); }
const char *textOf(json_object *v) { return v ? json_object_get_string(v) : nullptr; }

// A JSON document built in pieces; texts from outside are escaped.
class Doc {
public:
    // Appended unescaped: only for literal text or text already valid as JSON.
    Doc &raw(const char *s) {
        s_ += s;
        return *this;
    }
    // Formats into a 512-byte buffer; an error or an output of 512 bytes or more marks the
    // document bad instead of truncating it, and take then refuses it.
    Doc &fmt(const char *f, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list ap;
        va_start(ap, f);
        int n = vsnprintf(buf, sizeof buf, f, ap);
        va_end(ap);
        if (n < 0 || size_t(n) >= sizeof buf) ok_ = false;
        else s_.append(buf, size_t(n));
        return *this;
    }
    // "key":"text" (key written as given).
    Doc &str(const char *key, const std::string &text) {
        // The key is not escaped, so it must be a literal; only the value passes through esc.
        s_ += '"';
        s_ += key;
        s_ += "\":\"";
        return esc(text).raw("\"");
    }
    Doc &esc(const std::string &text) {
        // Sized at six bytes per input byte plus a terminator, then cut to the length
        // appJsonEscape reports.
        std::string out(text.size() * 6 + 1, '\0');
        out.resize(appJsonEscape(out.data(), out.size(), text.c_str()));
        s_ += out;
        return *this;
    }
    // The document, or false when a piece did not fit or it outgrew the
    // backend's buffer: a cut document is never sent.
    bool take(std::string &out, const char *what) {
        // GW_PAYLOAD_MAX bounds what the backend can carry; checking here covers both formats of
        // every message built with Doc.
        if (!ok_ || s_.size() > GW_PAYLOAD_MAX) {
            GWLOG(dbgLevelErr, "gwPayload: %s of %zu bytes does not fit, dropped", what, s_.size());
            return false;
        }
        // The text is moved out, so each Doc yields at most one document.
        out = std::move(s_);
        return true;
    }

private:
    std::string s_;
    bool ok_ = true;
};

// The current UTC time in whole seconds, "%FT%TZ" giving the ISO 8601 form with a Z suffix.
std::string nowText() {
    char buf[32];
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    strftime(buf, sizeof buf, "%FT%TZ", &t);
    return buf;
}

// Eight EUI bytes, most significant first, as 12 base64 characters.
std::string gatewayIdB64(const gwGateway *gw) {
    uint8_t e[8];
    gwpl::euiMsb(gw, e);
    return b64(e, 8);
}

// Writes {"name":"value",...} with names and values escaped; the first flag puts a comma only
// between pairs, and no pairs give {}.
void metadataObject(Doc &d, const metadataCommandSet *md) {
    d.raw("{");
    bool first = true;
    metadataForEachPair(md, [&](const std::string &name, const std::string &value) {
        if (!first) d.raw(",");
        first = false;
        d.raw("\"").esc(name).raw("\":\"").esc(value).raw("\"");
    });
    d.raw("}");
}

// The position comes from the gateway record with a fixed "GPS" source and accuracy 0; an unknown
// position is written as null.
void locationV3(Doc &d, const gwGateway *gw, bool known) {
    if (!known) {
        d.raw("null");
        return;
    }
    d.fmt("{\"latitude\":%f,\"longitude\":%f,\"altitude\":%d,\"source\":\"GPS\",\"accuracy\":0}", gw->latitude,
          gw->longitude, gw->altitude);
}

// Modulation 0x10 is LoRa and 0x20 FSK; any other value leaves out both the data rate and the code
// rate. Frequency and RSSI are rounded by %.0f, and gpsTimestamp and time appear only when the
// packet has them.
bool jsonUplink(const gwGateway *gw, const nsRxPacket *p, std::string &out) {
    Doc d;
    d.fmt("{\"rxInfo\":{\"mac\":\"%s\",\"timestamp\":%u", gw->euiStr, p->tmst);
    if (p->gpsTimeMs) d.fmt(",\"gpsTimestamp\":%llu", (unsigned long long)p->gpsTimeMs);
    if (p->time[0]) d.raw(",").str("time", p->time);
    d.fmt(",\"frequency\":%.0f,\"channel\":%u,\"rfChain\":%u,\"crcStatus\":%u,\"rssi\":%.0f,\"size\":%u",
          double(p->freq), p->ifChain, p->rfChain, p->crcStatus, double(p->rssi), p->size);
    if (p->modulation == 0x10)
        d.fmt(",\"codeRate\":\"%s\",\"loRaSNR\":%0.1f,\"dataRate\":{\"modulation\":\"LORA\",\"spreadFactor\":%u,"
              "\"bandwidth\":%u}",
              gwpl::codrText(p->coderate), double(p->snr), gwpl::sfOf(p->datarate), gwpl::bwKhzOf(p->bandwidth));
    else if (p->modulation == 0x20)
        d.fmt(",\"dataRate\":{\"modulation\":\"FSK\",\"bitRate\":%u}", p->datarate);
    // Closes rxInfo, then adds the payload re-encoded from exactly size bytes and closes the
    // document.
    d.raw(",\"board\":0,\"antenna\":0},").str("phyPayload", b64(p->payload, p->size)).raw("}");
    if (!d.take(out, "uplink")) return false;
    GWLOG(dbgLevelInfo, "[Uplink] - %s", out.c_str());
    return true;
}

// The V3 uplink: gatewayID is the base64 EUI, and timeSinceGPSEpoch is milliseconds as seconds
// with three decimals, e.g. 1234567 ms gives "1234.567s".
bool jsonV3Uplink(const gwGateway *gw, const nsRxPacket *p, std::string &out) {
    Doc d;
    d.raw("{").str("phyPayload", b64(p->payload, p->size));
    d.fmt(",\"txInfo\":{\"frequency\":%.0f", double(p->freq));
    if (p->modulation == 0x10)
        d.fmt(",\"modulation\":\"LORA\",\"loRaModulationInfo\":{\"bandwidth\":%u,\"spreadingFactor\":%u,"
              "\"codeRate\":\"%s\",\"polarizationInversion\":false}",
              gwpl::bwKhzOf(p->bandwidth), gwpl::sfOf(p->datarate), gwpl::codrText(p->coderate));
    else if (p->modulation == 0x20)
        d.fmt(",\"modulation\":\"FSK\",\"fskModulationInfo\":{\"datarate\":%u}", p->datarate);
    d.raw("},\"rxInfo\":{").str("gatewayID", gatewayIdB64(gw));
    bool hasTime = p->time[0] != 0;
    if (hasTime) d.raw(",").str("time", p->time);
    if (p->gpsTimeMs) d.fmt(",\"timeSinceGPSEpoch\":\"%.3fs\"", double(p->gpsTimeMs) / 1000.0);
    d.fmt(",\"rssi\":%ld,\"loRaSNR\":%0.1f,\"channel\":%u,\"rfChain\":%u,\"board\":0,\"antenna\":0,\"location\":",
          lround(p->rssi), double(p->snr), p->ifChain, p->rfChain);
    // The location is written only when the packet carries a time; otherwise it is null even if
    // the gateway position is known.
    locationV3(d, gw, hasTime);
    if (hasTime && p->ftime) {
        // Keeps up to 20 characters of the packet time, the seconds and the dot in the forwarder's
        // usual form, then appends ftime as nine nanosecond digits, e.g. 1500 gives "000001500Z".
        std::string head(p->time, strnlen(p->time, 20));
        d.raw(",\"fineTimestampType\":\"PLAIN\",\"plainFineTimestamp\":{\"time\":\"").esc(head).fmt("%09uZ\"}",
                                                                                                   p->ftime);
    } else {
        d.raw(",\"fineTimestampType\":\"NONE\"");
    }
    // The counter in little-endian order, e.g. tmst 0x01020304 gives bytes 04 03 02 01;
    // jsonV3Downlink decodes the same order for DELAY timing, so a reply can be scheduled relative
    // to this uplink.
    uint8_t ctx[4] = {uint8_t(p->tmst), uint8_t(p->tmst >> 8), uint8_t(p->tmst >> 16), uint8_t(p->tmst >> 24)};
    std::string context = b64(ctx, 4);
    uint8_t id[16];
    gwpl::uuid(id);
    d.raw(",").str("context", context).raw(",").str("uplinkID", b64(id, 16));
    // 0x10 is CRC_OK, 0x11 CRC_BAD and 0x01 NO_CRC; other statuses leave the field out.
    const char *crc = p->crcStatus == 0x10 ? "CRC_OK" : p->crcStatus == 0x11 ? "CRC_BAD" : p->crcStatus == 0x01 ? "NO_CRC" : nullptr;
    if (crc) d.raw(",").str("crcStatus", crc);
    d.raw("}}");
    // Logged before take, so the counter and context show up even when the document is then
    // dropped.
    GWLOG(dbgLevelDebug, "%s : Uplink count us %u, context %s", __func__, p->tmst, context.c_str());
    if (!d.take(out, "uplink")) return false;
    GWLOG(dbgLevelInfo, "[Uplink] - %s", out.c_str());
    return true;
}

// The legacy stats always carry the record's position whatever posKnown says; metadata is added
// only when a set is given.
bool jsonStats(const gwGateway *gw, const gwStatsExtra &x, std::string &out) {
    Doc d;
    d.fmt("{\"mac\":\"%s\",\"time\":\"%s\",\"latitude\":%f,\"longitude\":%f,\"altitude\":%d,"
          "\"rxPacketsReceived\":%u,\"rxPacketsReceivedOK\":%u,\"txPacketsReceived\":%u,\"txPacketsEmitted\":%u",
          gw->euiStr, nowText().c_str(), gw->latitude, gw->longitude, gw->altitude, gw->rxnb, gw->rxok, gw->dwnb,
          gw->txnb);
    if (x.metadata) {
        d.raw(",\"metadata\":");
        metadataObject(d, x.metadata);
        d.raw(" }");
    } else {
        d.raw("}");
    }
    if (!d.take(out, "stats")) return false;
    GWLOG(dbgLevelInfo, "Stats : %s", out.c_str());
    return true;
}

// The V3 stats: ip appears only when given, configVersion falls back to "unknown", the location
// follows posKnown, and the metadata object is always written.
bool jsonV3Stats(const gwGateway *gw, const gwStatsExtra &x, std::string &out) {
    Doc d;
    d.raw("{").str("gatewayID", gatewayIdB64(gw));
    if (x.ip) d.raw(",").str("ip", x.ip);
    d.fmt(",\"time\":\"%s\",\"location\":", nowText().c_str());
    locationV3(d, gw, gw->posKnown);
    d.raw(",").str("configVersion", x.configVersion ? x.configVersion : "unknown");
    d.fmt(",\"rxPacketsReceived\":%u,\"rxPacketsReceivedOK\":%u,\"txPacketsReceived\":%u,\"txPacketsEmitted\":%u,"
          "\"metadata\":",
          gw->rxnb, gw->rxok, gw->dwnb, gw->txnb);
    metadataObject(d, x.metadata);
    uint8_t id[16];
    gwpl::uuid(id);
    d.raw(",").str("statsID", b64(id, 16)).raw("}");
    if (!d.take(out, "stats")) return false;
    GWLOG(dbgLevelInfo, "Stats : %s", out.c_str());
    return true;
}

// Legacy: mac and token, with error only when given. V3: base64 gatewayID, token, error as an
// empty string when none, and the downlinkID of the matching pending downlink when one is passed.
bool jsonTxAck(bool v3, const gwGateway *gw, uint16_t token, const char *error, const gwBridgeDownlink *match,
               std::string &out) {
    Doc d;
    if (!v3) {
        d.fmt("{\"mac\":\"%s\",\"token\":%u", gw->euiStr, token);
        if (error) d.raw(",").str("error", error);
    } else {
        d.raw("{").str("gatewayID", gatewayIdB64(gw)).fmt(",\"token\":%u,", token).str("error", error ? error : "");
        if (match) d.raw(",").str("downlinkID", b64(match->downlinkId, 16));
    }
    d.raw("}");
    if (!d.take(out, "acknowledgement")) return false;
    GWLOG(dbgLevelInfo, "[TxAck] - %s", out.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Downlink readers (JSON)
// ---------------------------------------------------------------------------
void logEui(const char *fmt, const uint8_t *e) {
    // fmt must take the function name and then eight bytes; the LSB-first array is printed most
    // significant byte first.
    GWLOG(dbgLevelErr, fmt, __func__, e[7], e[6], e[5], e[4], e[3], e[2], e[1], e[0]);
}

// Copied into a string so the parser gets NUL-terminated text; a parse failure or a top level that
// is not an object gives nullptr.
JsonPtr parseDoc(const uint8_t *data, size_t len) {
    std::string text(reinterpret_cast<const char *>(data), len);
    GWLOG(dbgLevelInfo, "Downlink : %s", text.c_str());
    JsonPtr doc(json_tokener_parse(text.c_str()));
    if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
        GWLOG(dbgLevelErr, "%s: Failed to get json data obj", __func__);
        return nullptr;
    }
    return doc;
}

// Legacy JSON: each "txpk" member only when its key is present; not tracked.
void jsonDownlink(const uint8_t *data, size_t len, std::vector<gwDownlinkItem> &items) {
    JsonPtr doc = parseDoc(data, len);
    if (!doc) return;
    json_object *tx = member(doc.get(), "txInfo");
    if (!tx) {
        GWLOG(dbgLevelErr, "%s: Failed to get json txInfo obj", __func__);
        return;
    }
    json_object *mac = member(tx, "mac");
    if (!mac) {
        GWLOG(dbgLevelErr, "%s: Failed to get gatewayEUI obj", __func__);
        return;
    }
    uint8_t eui[8] = {};
    // The mac text is turned into an LSB-first EUI; the gateway must already be in the list.
    tarndStrToEui(textOf(mac), eui);
    gwGateway *gw = gwBridgeGetGateway(eui);
    if (!gw) {
        logEui("%s : gateway %02x%02x%02x%02x%02x%02x%02x%02x not found", eui);
        return;
    }
    json_object *dr = member(tx, "dataRate");
    if (!dr) {
        GWLOG(dbgLevelErr, "%s: Failed to get json dataRate obj", __func__);
        return;
    }
    std::vector<uint8_t> phy;
    json_object *pl = member(doc.get(), "phyPayload");
    // The payload must decode to between 1 and GW_PHY_MAX bytes.
    if (!pl || !gwpl::unb64(textOf(pl), phy, GW_PHY_MAX) || phy.empty()) {
        GWLOG(dbgLevelErr, "%s: phyPayload missing, not base64 or over %zu bytes, dropped", __func__, GW_PHY_MAX);
        return;
    }
    // A missing token reads as 0, because json-c returns 0 for a NULL object.
    uint32_t token = uint32_t(int64Of(member(doc.get(), "token")));
    Doc d;
    d.raw("{\"txpk\":{");
    const char *sep = "";
    // Puts the separator before every key but the first, so optional members can be skipped
    // without leaving stray commas.
    auto key = [&](const char *k) -> Doc & {
        d.raw(sep).raw("\"").raw(k).raw("\":");
        sep = ",";
        return d;
    };
    if (json_object *v = member(tx, "immediately")) key("imme").raw(json_object_get_boolean(v) ? "true" : "false");
    if (json_object *v = member(tx, "timestamp")) key("tmst").fmt("%u", uint32_t(int64Of(v)));
    if (json_object *v = member(tx, "gpsTimestamp"); v && json_object_is_type(v, json_type_int))
        key("tmms").fmt("%llu", (unsigned long long)json_object_get_uint64(v));
    // Hz to MHz with six decimals, e.g. 868100000 gives 868.100000.
    if (json_object *v = member(tx, "frequency")) key("freq").fmt("%f", double(uint32_t(int64Of(v))) / 1e6);
    if (json_object *v = member(tx, "antenna")) key("rfch").fmt("%u", uint32_t(int64Of(v)));
    if (json_object *v = member(tx, "power")) key("powe").fmt("%d", int(int64Of(v)));
    json_object *modu = member(dr, "modulation");
    if (modu) key("modu").raw("\"").esc(textOf(modu)).raw("\"");
    // LoRa builds "SF<sf>BW<bw>", e.g. SF7BW125, only when both values exist; any other or missing
    // modulation takes the FSK fields.
    if (modu && !strcmp(textOf(modu), "LORA")) {
        json_object *sf = member(dr, "spreadFactor"), *bw = member(dr, "bandwidth");
        if (sf && bw) key("datr").fmt("\"SF%dBW%d\"", int(int64Of(sf)), int(int64Of(bw)));
    } else {
        if (json_object *v = member(dr, "bitRate")) key("datr").fmt("%u", uint32_t(int64Of(v)));
        if (json_object *v = member(dr, "frequencyDeviation")) key("fdev").fmt("%u", uint32_t(int64Of(v)));
    }
    if (json_object *v = member(tx, "codeRate")) key("codr").raw("\"").esc(textOf(v)).raw("\"");
    if (json_object *v = member(tx, "iPol")) key("ipol").raw(json_object_get_boolean(v) ? "true" : "false");
    // The size and data come from the decoded payload, not from any size sent in the message.
    key("size").fmt("%zu", phy.size());
    key("data").raw("\"").raw(b64(phy.data(), phy.size()).c_str()).raw("\"}}");
    std::string text;
    if (!d.take(text, "downlink")) return;
    // The 4-byte header plus the text must fit one datagram of GW_FRAME_MAX bytes.
    if (4 + text.size() > GW_FRAME_MAX) {
        GWLOG(dbgLevelErr, "%s: downlink of %zu bytes does not fit a datagram, dropped", __func__, text.size());
        return;
    }
    GWLOG(dbgLevelDebug, "%s, txpkt json: %s", __func__, text.c_str());
    gwDownlinkItem it{};
    it.gw = gw;
    // Header: protocol version 2, token low byte, token high byte, PULL_RESP; e.g. token 0x1234
    // gives 0x34, 0x12. tracked stays false from value-initialisation.
    it.dgram = {2, uint8_t(token & 0xff), uint8_t(token >> 8 & 0xff), GW_PULL_RESP};
    it.dgram.insert(it.dgram.end(), text.begin(), text.end());
    items.push_back(std::move(it));
}

// "1.5s" or 1.5: seconds as a decimal number, any suffix ignored.
bool seconds(json_object *v, double *out) {
    // Reads the value's string form, so "1.5s" and the number 1.5 both give 1.5; no digits,
    // infinity and NaN are refused.
    if (!v) return false;
    const char *s = json_object_get_string(v);
    char *end;
    double d = strtod(s, &end);
    if (end == s || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

void jsonV3Downlink(const uint8_t *data, size_t len, std::vector<gwDownlinkItem> &items) {
// Logs and returns from this function; undefined at the end so it stays local to it.
#define FAIL(...)                                     \
    do {                                              \
        GWLOG(dbgLevelErr, __VA_ARGS__);              \
        return;                                       \
    } while (0)
    // Each required member below (token, txInfo, gatewayID, timing, frequency, modulation,
    // phyPayload) drops the message with a log line when missing.
    JsonPtr doc = parseDoc(data, len);
    if (!doc) return;
    json_object *tokObj = member(doc.get(), "token");
    if (!tokObj) FAIL("%s: Failed to get token obj", __func__);
    uint32_t token = uint32_t(int64Of(tokObj));
    json_object *tx = member(doc.get(), "txInfo");
    if (!tx) FAIL("%s: Failed to get txInfo obj", __func__);
    json_object *gid = member(tx, "gatewayID");
    if (!gid) FAIL("%s: Failed to get gatewayID obj", __func__);
    std::vector<uint8_t> e;
    if (!gwpl::unb64(textOf(gid), e, 8)) FAIL("%s: Failed to get gatewayID", __func__);
    uint8_t eui[8] = {};
    // gatewayID is most significant byte first and is reversed into the LSB-first EUI; anything
    // but exactly 8 decoded bytes leaves gw NULL.
    for (size_t i = 0; i < e.size(); i++) eui[7 - i] = e[i];
    gwGateway *gw = e.size() == 8 ? gwBridgeGetGateway(eui) : nullptr;
    if (!gw) FAIL("%s: Invalid gateway %02x%02x%02x%02x%02x%02x%02x%02x", __func__, eui[7], eui[6], eui[5], eui[4],
                  eui[3], eui[2], eui[1], eui[0]);
    json_object *timing = member(tx, "timing");
    if (!timing) FAIL("%s: Failed to get timing obj", __func__);
    json_object *freq = member(tx, "frequency");
    if (!freq) FAIL("%s: Failed to get frequency object", __func__);
    json_object *modu = member(tx, "modulation");
    if (!modu) FAIL("%s: Failed to get modulation object", __func__);
    const char *mtext = textOf(modu);
    // LORA must match exactly, while FSK is matched without regard to case.
    bool lora = !strcmp(mtext, "LORA");
    if (!lora && strcasecmp(mtext, "FSK")) FAIL("%s: Unexpect Modulation %s", __func__, mtext);
    json_object *pl = member(doc.get(), "phyPayload");
    if (!pl) FAIL("%s: Failed to get phyPayload obj", __func__);
    gwpl::Txpk t;
    if (!gwpl::unb64(textOf(pl), t.payload, GW_PHY_MAX) || t.payload.empty())
        FAIL("%s: Failed to get phyPayload data", __func__);

    const char *tm = textOf(timing);
    // IMMEDIATELY sends at once, DELAY counts from the uplink's context counter, and GPS_EPOCH
    // gives an absolute GPS time; any other timing drops the message.
    if (!strcmp(tm, "IMMEDIATELY")) {
        t.imme = true;
    } else if (!strcmp(tm, "DELAY")) {
        json_object *ctx = member(tx, "context");
        if (!ctx) FAIL("%s: Failed to get context obj", __func__);
        std::vector<uint8_t> c;
        if (!gwpl::unb64(textOf(ctx), c, 4) || c.size() != 4)
            FAIL("%s: Failed to prase context to count us", __func__);
        // Rebuilt little-endian, the order jsonV3Uplink wrote it in.
        uint32_t counter = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
        json_object *dti = member(tx, "delayTimingInfo");
        if (!dti) FAIL("%s: Failed to get delayTimingInfo", __func__);
        double delay;
        if (!seconds(member(dti, "delay"), &delay)) FAIL("%s: Failed to get delay object", __func__);
        // The forwarder's counter is 32 bits of microseconds.
        if (!(delay >= 0 && delay * 1e6 < 4294967295.5)) FAIL("%s: delay %g s out of range, dropped", __func__, delay);
        uint32_t delayUs = uint32_t(int64_t(llround(delay * 1e6)));
        GWLOG(dbgLevelDebug, "%s : uplink count us - %u Delay us - %u", __func__, counter, delayUs);
        t.hasTmst = true;
        // Wraps modulo 2^32 like the forwarder's counter, e.g. 0xFFFFFFF0 plus a delay of 0x20 us
        // gives 0x10.
        t.tmst = counter + delayUs;
    } else if (!strcmp(tm, "GPS_EPOCH")) {
        json_object *gti = member(tx, "gpsEpochTimingInfo");
        if (!gti) FAIL("%s: Failed to get gpsEpochTimingInfo object", __func__);
        double s;
        if (!seconds(member(gti, "timeSinceGpsEpoch"), &s)) FAIL("%s: Failed to get timeSinceGpsEpoch object", __func__);
        // The milliseconds must fit a signed 64-bit value; e.g. 1.5 s gives tmms 1500.
        if (!(s >= 0 && s * 1000.0 < 0x1p63)) FAIL("%s: GPS time %g s out of range, dropped", __func__, s);
        t.hasTmms = true;
        t.tmms = llround(s * 1000.0);
    } else {
        FAIL("%s: unknown timing %s, dropped", __func__, tm);
    }
    // Kept in Hz; pullResp prints it in MHz.
    t.freqHz = double(uint32_t(int64Of(freq)));
    // Antenna and power are optional, and their flags tell pullResp whether to write rfch and
    // powe.
    if (json_object *v = member(tx, "antenna")) t.hasRfch = true, t.rfch = uint32_t(int64Of(v));
    if (json_object *v = member(tx, "power")) t.hasPowe = true, t.powe = int32_t(int64Of(v));
    t.lora = lora;
    if (lora) {
        json_object *mi = member(tx, "loRaModulationInfo");
        if (!mi) FAIL("%s: Failed to get loRaModulationInfo", __func__);
        json_object *bw = member(mi, "bandwidth"), *sf = member(mi, "spreadingFactor"), *cr = member(mi, "codeRate"),
                    *pi = member(mi, "polarizationInversion");
        if (!bw) FAIL("%s: Failed to get bandwidth", __func__);
        if (!sf) FAIL("%s: Failed to get spreadingFactor", __func__);
        if (!cr || !pi) FAIL("%s: Failed to get loRaModulationInfo", __func__);
        // The bandwidth is taken in kHz as given and goes straight into datr.
        t.bwKhz = unsigned(int64Of(bw));
        t.sf = unsigned(int64Of(sf));
        t.codr = textOf(cr);
        t.ipol = json_object_get_boolean(pi);
    } else {
        json_object *mi = member(tx, "fskModulationInfo");
        if (!mi) FAIL("%s: Failed to get fskModulationInfo", __func__);
        json_object *dr = member(mi, "datarate");
        // The bandwidth must be present, but its value is not read.
        if (!dr || !member(mi, "bandwidth")) FAIL("%s: Failed to get datarate", __func__);
        t.fskDatr = uint32_t(int64Of(dr));
        // Deviation is half the bit rate, e.g. 50000 gives 25000.
        t.fdev = t.fskDatr / 2;
    }
#undef FAIL
    gwDownlinkItem it{};
    it.gw = gw;
    // Tracked downlinks wait for a TX_ACK, which matches the low 16 bits of the token.
    it.tracked = true;
    it.token = token & 0xffff;
    // downlinkID is optional; up to 64 bytes are decoded, and the first bytes that fit it.id are
    // copied.
    if (json_object *id = member(doc.get(), "downlinkID")) {
        std::vector<uint8_t> b;
        // Never read past what was decoded: missing bytes stay 0.
        if (gwpl::unb64(textOf(id), b, 64) && !b.empty()) memcpy(it.id, b.data(), std::min(b.size(), sizeof it.id));
    }
    // A document that does not fit drops the downlink; nothing is appended.
    if (!gwpl::pullResp(t, uint8_t(token & 0xff), uint8_t(token >> 8 & 0xff), it.dgram)) return;
    items.push_back(std::move(it));
}

}  // namespace

namespace gwpl {

// imme, freq, ncrc=false and modu are always written; tmst, tmms, rfch and powe only when their
// flags are set. out is left unchanged when false is returned.
bool pullResp(const Txpk &t, uint8_t tok1, uint8_t tok2, std::vector<uint8_t> &out) {
    Doc d;
    d.fmt("{\"txpk\":{\"imme\":%s", t.imme ? "true" : "false");
    if (t.hasTmst) d.fmt(",\"tmst\":%u", t.tmst);
    if (t.hasTmms) d.fmt(",\"tmms\":%lld", (long long)t.tmms);
    d.fmt(",\"freq\":%f", t.freqHz / 1e6);
    if (t.hasRfch) d.fmt(",\"rfch\":%u", t.rfch);
    if (t.hasPowe) d.fmt(",\"powe\":%d", t.powe);
    d.raw(",\"ncrc\":false");
    if (t.lora)
        d.raw(",\"modu\":\"LORA\",").str("codr", t.codr).fmt(",\"datr\":\"SF%uBW%u\",\"ipol\":%s", t.sf, t.bwKhz,
                                                             t.ipol ? "true" : "false");
    else
        d.fmt(",\"modu\":\"FSK\",\"datr\":%u,\"fdev\":%u", t.fskDatr, t.fdev);
    d.fmt(",\"size\":%zu,", t.payload.size()).str("data", b64(t.payload.data(), t.payload.size())).raw("}}");
    std::string text;
    if (!d.take(text, "downlink")) return false;
    if (4 + text.size() > GW_FRAME_MAX) {
        GWLOG(dbgLevelErr, "%s: downlink of %zu bytes does not fit a datagram, dropped", __func__, text.size());
        return false;
    }
    GWLOG(dbgLevelDebug, "%s, txpkt json: %s", __func__, text.c_str());
    // The same 4-byte header as the legacy reader, followed by the JSON text with no terminator.
    out = {2, tok1, tok2, GW_PULL_RESP};
    out.insert(out.end(), text.begin(), text.end());
    return true;
}

}  // namespace gwpl

// ---------------------------------------------------------------------------
// Dispatch by format
// ---------------------------------------------------------------------------
bool gwPayloadUplink(int fmt, const gwGateway *gw, const nsRxPacket *pkt, std::string &out) {
    // Unknown format values fall back to legacy JSON; the two protobuf formats share one writer
    // with a V4 flag.
    switch (fmt) {
    case GW_PROTO_JSON_V3:
        return jsonV3Uplink(gw, pkt, out);
    case GW_PROTO_PROTOBUF:
    case GW_PROTO_PROTOBUF_V4:
        return gwProtoUplink(fmt == GW_PROTO_PROTOBUF_V4, gw, pkt, out);
    default:
        return jsonUplink(gw, pkt, out);
    }
}

bool gwPayloadStats(int fmt, const gwGateway *gw, const gwStatsExtra &extra, std::string &out) {
    switch (fmt) {
    case GW_PROTO_JSON_V3:
        return jsonV3Stats(gw, extra, out);
    case GW_PROTO_PROTOBUF:
    case GW_PROTO_PROTOBUF_V4:
        return gwProtoStats(fmt == GW_PROTO_PROTOBUF_V4, gw, extra, out);
    default:
        return jsonStats(gw, extra, out);
    }
}

// The protobuf writer takes no token, and legacy JSON never gets the matching downlink.
bool gwPayloadTxAck(int fmt, const gwGateway *gw, uint16_t token, const char *error, const gwBridgeDownlink *match,
                    std::string &out) {
    switch (fmt) {
    case GW_PROTO_JSON_V3:
        return jsonTxAck(true, gw, token, error, match, out);
    case GW_PROTO_PROTOBUF:
    case GW_PROTO_PROTOBUF_V4:
        return gwProtoTxAck(fmt == GW_PROTO_PROTOBUF_V4, gw, error, match, out);
    default:
        return jsonTxAck(false, gw, token, error, nullptr, out);
    }
}

// Items are only appended, never cleared; a message that fails to parse appends nothing.
void gwPayloadDownlink(int fmt, const uint8_t *data, size_t len, std::vector<gwDownlinkItem> &items) {
    switch (fmt) {
    case GW_PROTO_JSON_V3:
        jsonV3Downlink(data, len, items);
        break;
    case GW_PROTO_PROTOBUF:
    case GW_PROTO_PROTOBUF_V4:
        gwProtoDownlink(fmt == GW_PROTO_PROTOBUF_V4, data, len, items);
        break;
    default:
        jsonDownlink(data, len, items);
        break;
    }
}
