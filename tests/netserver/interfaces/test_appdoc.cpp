/*
 * Checks the application-side JSON writers: join, ack and status notices, the uplink document in
 * its base64, hex, Cayenne and radio-info forms, escaping of outside text, cutting at the buffer
 * end, and the KTRP uplink. printfRef holds a snprintf-based rendering of the uplink document and
 * of JSON escaping. Two tests run it and appDocUplink or appJsonEscape on the same input for every
 * buffer size up to the full length. They require identical bytes, identical returned lengths and
 * no write past the buffer.
 */
#include "appdoc.h"

#include "base64.h"
#include "cayenne.h"
#include "internal.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Identity shared by most tests: application id 7, application and device names, devEUI text and
// timestamp.
const appDocIdent kId{7, "farm", "sensor-1", "0102030405060708", 1700000000};

// Renders into a full-size buffer and checks that the writer returns the number of characters
// actually written, not a would-be length.
std::string render(int (*fn)(char *, size_t, const appDocUplinkView &), const appDocUplinkView &v)
{
    char out[APP_DOC_SIZE];
    int n = fn(out, sizeof out, v);
    EXPECT_EQ(static_cast<size_t>(n), strlen(out));
    return out;
}

TEST(AppDoc, NoticesKeepMemberOrder)
{
    char out[APP_DOC_SIZE];
    appDocJoin(out, sizeof out, kId, 0x0201abcd);
    EXPECT_STREQ(out, R"({"applicationID":"7","applicationName":"farm","deviceName":"sensor-1",)"
                      R"("devEUI":"0102030405060708","timestamp":1700000000,"devAddr":"0201abcd"})");
    appDocAck(out, sizeof out, kId, 65535);
    EXPECT_STREQ(out, R"({"applicationID":"7","applicationName":"farm","deviceName":"sensor-1",)"
                      R"("devEUI":"0102030405060708","timestamp":1700000000,"acknowledged":true,"fCnt":65535})");
}

TEST(AppDoc, StatusBatteryExtremes)
{
    struct {
        uint8_t battery;
        const char *tail;
    } cases[] = {
        {0, R"("battery":0,"margin":-5,"externalPowerSource":true,"batteryLevelUnavailable":false,"batteryLevel":0.00})"},
        {127, R"("battery":127,"margin":-5,"externalPowerSource":false,"batteryLevelUnavailable":false,"batteryLevel":50.00})"},
        {255, R"("battery":255,"margin":-5,"externalPowerSource":false,"batteryLevelUnavailable":true,"batteryLevel":100.39})"},
    };
    for (auto &c : cases) {
        char out[APP_DOC_SIZE];
        appDocStatus(out, sizeof out, kId, c.battery, -5);
        std::string s = out;
        // Compares from the battery member on, so the identity prefix is not part of each case.
        EXPECT_EQ(s.substr(s.find("\"battery\"")), c.tail) << int(c.battery);
    }
}

// With Cayenne decoding on, these payload bytes render as {"temperature":25.5}. The second gateway
// has no time and a zero location. The view starts with base64, no payload format, radio info off
// and adr on.
struct UplinkFixture : ::testing::Test {
    std::vector<uint8_t> payload{0x01, 0x67, 0x00, 0xFF};
    appDocRx rx[2]{
        {{8, 7, 6, 5, 4, 3, 2, 1}, 9.25f, -57.4f, 52.5, 13.25, 40, "2026-12-12T10:00:00.123Z"},
        {{0x11, 0, 0, 0, 0, 0, 0, 0xAA}, -3.5f, -110.6f, 0, 0, 0, nullptr},
    };
    appDocUplinkView v{kId, 3, 10, payload.data(), payload.size(), APP_ENC_BASE64,
                       APP_FMT_NONE, false, false, true, {}, 868100000, 5};
};

TEST_F(UplinkFixture, PlainDocument)
{
    // Four bytes encode to eight base64 characters ending in two padding signs.
    EXPECT_EQ(render(appDocUplink, v),
              R"({"applicationID":"7","applicationName":"farm","devEUI":"0102030405060708",)"
              R"("deviceName":"sensor-1","timestamp":1700000000,"fCnt":3,"fPort":10,)"
              R"("data":"AWcA/w==","data_encode":"base64"})");
    // Hex text is uppercase, two digits per byte.
    v.encoding = APP_ENC_HEXSTR;
    EXPECT_NE(render(appDocUplink, v).find(R"("data":"016700FF","data_encode":"hexstring"})"),
              std::string::npos);
    // An encoding that is neither base64 nor hex leaves data empty, and the label is hexstring, as
    // for every non-base64 value.
    v.encoding = 5;
    EXPECT_NE(render(appDocUplink, v).find(R"("data":"","data_encode":"hexstring"})"),
              std::string::npos);
}

TEST_F(UplinkFixture, CayenneObjectAndObjectOnly)
{
    // The decoded object follows data_encode as an extra member of the full document.
    v.payloadFormat = APP_FMT_CAYENNE;
    EXPECT_NE(render(appDocUplink, v).find(R"("data_encode":"base64","object":{"temperature":25.5}})"),
              std::string::npos);
    v.onlyDataObject = true;
    EXPECT_EQ(render(appDocUplink, v), R"({"temperature":25.5})");
    // Object-only without Cayenne still sends the whole document.
    v.payloadFormat = APP_FMT_NONE;
    EXPECT_EQ(render(appDocUplink, v).rfind(R"({"applicationID")", 0), 0u);
}

TEST_F(UplinkFixture, RadioInfo)
{
    v.reportRadioInfo = true;
    v.rx = rx;
    EXPECT_NE(render(appDocUplink, v).find(
                  R"("adr":true,"rxInfo":[{"gatewayID":"0102030405060708","loRaSNR":9.2,"rssi":-57,)"
                  R"("location":{"latitude":52.500000,"longitude":13.250000,"altitude":40},)"
                  R"("time":"2026-12-12T10:00:00.123Z"},)"
                  R"({"gatewayID":"aa00000000000011","loRaSNR":-3.5,"rssi":-111,)"
                  R"("location":{"latitude":0.000000,"longitude":0.000000,"altitude":0}}],)"
                  R"("txInfo":{"frequency":868100000,"dr":5}})"),
              std::string::npos);
    // An empty gateway list still writes the rxInfo array, with no elements.
    v.rx = {};
    EXPECT_NE(render(appDocUplink, v).find(R"("rxInfo":[],)"), std::string::npos);
}

TEST_F(UplinkFixture, OutsideTextIsEscapedAndDocumentParses)
{
    appDocIdent id = kId;
    id.appName = "a\"b\\c";
    id.devName = "line\nbreak\x01";
    v.id = id;
    v.reportRadioInfo = true;
    rx[0].time = "t\"x";
    v.rx = rx;
    std::string doc = render(appDocUplink, v);
    json_object *o = json_tokener_parse(doc.c_str());
    ASSERT_NE(o, nullptr) << doc;
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "applicationName")), "a\"b\\c");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "deviceName")), "line\nbreak\x01");
    json_object_put(o);
}

TEST(AppDoc, DocumentIsCutAtBufferEnd)
{
    // A 40-byte buffer holds 39 characters plus the terminator, and the returned count is the cut
    // length.
    char out[40];
    int n = appDocJoin(out, sizeof out, kId, 1);
    EXPECT_EQ(n, 39);
    EXPECT_EQ(strlen(out), 39u);
}

TEST(AppDoc, KtrpUplink)
{
    const uint8_t data[] = {0xDE, 0xAD, 0xBE, 0xEF};
    char out[APP_DOC_SIZE];
    appDocKtrpUplink(out, sizeof out, kId, 201, data, sizeof data, APP_ENC_HEXSTR);
    EXPECT_STREQ(out, R"({"applicationID":"7","applicationName":"farm","devEUI":"0102030405060708",)"
                      R"("deviceName":"sensor-1","timestamp":1700000000,"fPort":201,)"
                      R"("data":"DEADBEEF","size":4,"data_encode":"hexstring"})");
}

} // namespace

// The uplink document as it was written with printf: the direct writer must
// give the same bytes, cut at the same place, for every kind of input.
namespace printfRef {

// JSON escaping one character at a time.
size_t escape(char *out, size_t size, const char *text)
{
    // n counts written characters. A character whose escape would leave no room for the terminator
    // stops the copy, so an escape is never split. With size 3 and a quote followed by a, the
    // two-character escaped quote fits, but a would bring n to 3, so only the escaped quote is
    // kept. size must be at least 1 because the terminator is always written.
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        char esc[8];
        size_t len = 2;
        esc[0] = '\\';
        switch (*p) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        case '\b': esc[1] = 'b'; break;
        case '\f': esc[1] = 'f'; break;
        default:
            if (*p < 0x20) {
                snprintf(esc, sizeof esc, "\\u%04x", *p);
                len = 6;
            } else {
                esc[0] = static_cast<char>(*p);
                len = 1;
            }
        }
        if (n + len >= size)
            break;
        memcpy(out + n, esc, len);
        n += len;
    }
    out[n] = '\0';
    return n;
}

// Appends into a fixed buffer and keeps n_ at most size_-1, so buf_[n_] always holds the
// terminator. size must be at least 1 since the constructor writes buf_[0].
class Writer {
public:
    Writer(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

    void raw(const char *text)
    {
        // Copies only what fits in left(), so text is cut part-way rather than dropped.
        size_t len = strlen(text);
        if (len > left())
            len = left();
        memcpy(buf_ + n_, text, len);
        n_ += len;
        buf_[n_] = '\0';
    }

    void fmt(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        // vsnprintf writes its own terminator but returns the untruncated length, so the advance
        // is clamped to left(): with 4 characters left and r equal to 10, n_ grows by 4.
        int r = vsnprintf(buf_ + n_, size_ - n_, format, ap);
        va_end(ap);
        if (r > 0)
            n_ += static_cast<size_t>(r) > left() ? left() : static_cast<size_t>(r);
    }

    void str(const char *key, const char *text)
    {
        fmt("\"%s\":\"", key);
        // escape writes its own terminator and returns what it wrote, which can be less than the
        // text when space runs out; a null text is written as an empty string.
        n_ += escape(buf_ + n_, size_ - n_, text ? text : "");
        raw("\"");
    }

    int length() const { return static_cast<int>(n_); }

private:
    size_t left() const { return size_ - 1 - n_; }
    char *buf_;
    size_t size_;
    size_t n_ = 0;
};

int uplink(char *out, size_t size, const appDocUplinkView &v)
{
    // Cayenne text is decoded before any output, so it is ready for both the object-only and the
    // full form. Object-only applies only when Cayenne is on; otherwise the full document is
    // written.
    bool cayenne = v.payloadFormat == APP_FMT_CAYENNE;
    char object[APP_CAYENNE_OBJ_SIZE];
    if (cayenne)
        appCayenneLppDecode(object, v.payload, v.length);
    Writer w(out, size);
    if (cayenne && v.onlyDataObject) {
        w.raw(object);
        return w.length();
    }
    w.fmt("{\"applicationID\":\"%u\",", v.id.appId);
    w.str("applicationName", v.id.appName);
    w.fmt(",\"devEUI\":\"%s\",", v.id.devEui);
    w.str("deviceName", v.id.devName);
    w.fmt(",\"timestamp\":%u,\"fCnt\":%d,\"fPort\":%d,", v.id.timestamp, v.fCnt, v.fPort);
    // Static so the document-sized buffer stays off the stack. It is cleared on each call, so an
    // empty payload or an unknown encoding gives an empty data string.
    static char text[APP_DOC_SIZE];
    text[0] = '\0';
    bool dataOk = true;
    if (v.encoding == APP_ENC_BASE64) {
        // A failing base64 encode drops the data member entirely; hex output has no such check.
        if (v.length && b64Encode(v.payload, v.length, text, sizeof text) < 0)
            dataOk = false;
    } else if (v.encoding == APP_ENC_HEXSTR) {
        if (v.length)
            tarndBytesToHex(v.payload, static_cast<int>(v.length), text, sizeof text);
    }
    if (dataOk)
        w.fmt("\"data\":\"%s\",", text);
    // Any encoding other than base64 is labelled hexstring.
    w.fmt("\"data_encode\":\"%s\"", v.encoding == APP_ENC_BASE64 ? "base64" : "hexstring");
    if (cayenne) {
        w.raw(",\"object\":");
        w.raw(object);
    }
    if (v.reportRadioInfo) {
        w.fmt(",\"adr\":%s,\"rxInfo\":[", v.adr ? "true" : "false");
        const char *sep = "";
        for (const appDocRx &rx : v.rx) {
            const uint8_t *e = rx.gwEui;
            // EUI bytes are printed from e[7] down to e[0].
            w.fmt("%s{\"gatewayID\":\"%02x%02x%02x%02x%02x%02x%02x%02x\","
                  "\"loRaSNR\":%0.1f,\"rssi\":%.0f,"
                  "\"location\":{\"latitude\":%f,\"longitude\":%f,\"altitude\":%d}",
                  sep, e[7], e[6], e[5], e[4], e[3], e[2], e[1], e[0],
                  static_cast<double>(rx.snr), static_cast<double>(rx.rssi), rx.latitude,
                  rx.longitude, rx.altitude);
            // A null or empty time omits the member.
            if (rx.time && rx.time[0]) {
                w.raw(",");
                w.str("time", rx.time);
            }
            w.raw("}");
            sep = ",";
        }
        w.fmt("],\"txInfo\":{\"frequency\":%u,\"dr\":%d}", v.frequency, v.dr);
    }
    w.raw("}");
    return w.length();
}

} // namespace printfRef

TEST(AppDoc, UplinkDocumentMatchesPrintfRendering)
{
    // The 256-byte payload follows i*37+11 modulo 256, so neighbouring bytes always differ.
    // escapes holds every named JSON escape, low control bytes, slash, 0x7f and bytes above it.
    std::vector<uint8_t> maxPayload(256);
    for (size_t i = 0; i < maxPayload.size(); i++)
        maxPayload[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint8_t lpp[] = {0x01, 0x67, 0x00, 0xFF, 0x02, 0x68, 0x50};
    const std::string longName(127, 'n');
    const std::string escapes = std::string("q\"b\\s/\n\r\t\b\f") + '\x01' + '\x1f' + "\xc3\xa9\x7f";

    // Ten gateways with edge values; each case takes the first nGws of them, from none up to all
    // ten.
    appDocRx gws[10] = {
        {{8, 7, 6, 5, 4, 3, 2, 1}, 9.25f, -57.5f, 52.5, 13.25, 40, "2026-12-12T10:00:00.123Z"},
        {{0x11, 0, 0, 0, 0, 0, 0, 0xAA}, -3.5f, -110.6f, 0, 0, 0, nullptr},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -0.04f, -0.4f, -33.8688197, 151.2092955,
         -12, ""},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0.05f, 0.5f, 1e-7, -1e-7, 2147483647, "t\"x\\\x02"},
        {{9, 9, 9, 9, 9, 9, 9, 9}, 12.35f, -1.5f, 89.9999995, -179.9999995, -2147483647 - 1,
         "2026-01-01T00:00:00Z"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, -20.0f, -140.0f, 1e300, -1e300, 0, nullptr},
        {{0xA5, 0x5A, 0, 1, 2, 3, 4, 5}, 7.75f, -2.5f, 0.0000005, 0.0000015, 1, "z"},
        {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, 1.45f, -99.5f, 48.1, 11.6, 520, nullptr},
        // Values no radio gives, written all the same.
        {{1, 1, 1, 1, 1, 1, 1, 1}, std::numeric_limits<float>::quiet_NaN(),
         -std::numeric_limits<float>::infinity(), -std::numeric_limits<double>::quiet_NaN(),
         std::numeric_limits<double>::infinity(), 0, nullptr},
        {{2, 2, 2, 2, 2, 2, 2, 2}, std::numeric_limits<float>::max(),
         std::numeric_limits<float>::denorm_min(), std::numeric_limits<double>::max(),
         -std::numeric_limits<double>::max(), 0, nullptr},
    };

    struct Case {
        const char *what;
        appDocIdent id;
        int fCnt, fPort;
        const uint8_t *payload;
        size_t length;
        int encoding, format;
        bool objectOnly, radio, adr;
        size_t nGws;
        uint32_t freq;
        int dr;
    };
    const appDocIdent plain{7, "farm", "sensor-1", "0102030405060708", 1700000000};
    // odd has the largest id, an escape-heavy application name and a 127-character device name.
    // empty has id 0, empty names and the largest timestamp.
    const appDocIdent odd{4294967295u, escapes.c_str(), longName.c_str(), "ffffffffffffffff", 0};
    const appDocIdent empty{0, "", "", "0000000000000000", 4294967295u};
    const Case cases[] = {
        {"one gateway, base64", plain, 3, 10, lpp, 4, APP_ENC_BASE64, APP_FMT_NONE, false, true, true, 1, 868100000, 5},
        {"three gateways, hex", plain, 65535, 223, lpp, 7, APP_ENC_HEXSTR, APP_FMT_NONE, false, true, false, 3, 868300000, 0},
        {"all gateways, odd names", odd, -1, 1, maxPayload.data(), 242, APP_ENC_BASE64, APP_FMT_NONE, false, true, true, 8, 923200000, 15},
        {"no radio info", plain, 0, 0, lpp, 4, APP_ENC_BASE64, APP_FMT_NONE, false, false, true, 3, 868100000, 5},
        {"fPort none", plain, 1, 254, lpp, 1, APP_ENC_HEXSTR, APP_FMT_NONE, false, true, true, 2, 0, -1},
        {"empty payload", empty, 0, 0, nullptr, 0, APP_ENC_BASE64, APP_FMT_NONE, false, true, false, 0, 0, 0},
        {"empty payload, hex", empty, 0, 0, nullptr, 0, APP_ENC_HEXSTR, APP_FMT_NONE, false, true, false, 1, 1, 1},
        {"max payload, hex", odd, 2147483647, 255, maxPayload.data(), 256, APP_ENC_HEXSTR, APP_FMT_NONE, false, true, true, 4, 4294967295u, 7},
        {"unknown encoding", plain, 5, 2, lpp, 4, 5, APP_FMT_NONE, false, true, true, 2, 868500000, 3},
        {"cayenne", plain, 6, 3, lpp, sizeof lpp, APP_ENC_BASE64, APP_FMT_CAYENNE, false, true, true, 3, 868100000, 5},
        {"cayenne object only", plain, 6, 3, lpp, sizeof lpp, APP_ENC_BASE64, APP_FMT_CAYENNE, true, true, true, 3, 868100000, 5},
        {"object only without cayenne", odd, 6, 3, lpp, 4, APP_ENC_HEXSTR, APP_FMT_NONE, true, true, false, 8, 868100000, 5},
        {"values no radio gives", plain, 6, 3, lpp, 4, APP_ENC_BASE64, APP_FMT_NONE, false, true, false, 10, 868100000, 5},
    };
    for (const Case &c : cases) {
        appDocUplinkView v{c.id, c.fCnt, c.fPort, c.payload, c.length, c.encoding, c.format,
                           c.objectOnly, c.radio, c.adr, std::span<const appDocRx>(gws, c.nGws),
                           c.freq, c.dr};
        // Static so the two document-sized buffers are not on the stack.
        static char want[APP_DOC_SIZE], got[APP_DOC_SIZE];
        int wantLen = printfRef::uplink(want, sizeof want, v);
        memset(got, 'X', sizeof got);
        int gotLen = appDocUplink(got, sizeof got, v);
        ASSERT_EQ(gotLen, wantLen) << c.what;
        ASSERT_STREQ(got, want) << c.what;
        // A smaller buffer cuts both at the same byte.
        for (size_t size = 1; size <= static_cast<size_t>(wantLen) + 1; size++) {
            // Sizes run from 1 to wantLen+1, and the last is the first size with room for the
            // whole document.
            int w = printfRef::uplink(want, size, v);
            memset(got, 'X', sizeof got);
            int g = appDocUplink(got, size, v);
            ASSERT_EQ(g, w) << c.what << ", size " << size;
            ASSERT_STREQ(got, want) << c.what << ", size " << size;
            // got[size] must still hold X, showing that nothing was written past a buffer of size
            // bytes.
            ASSERT_EQ(got[size], 'X') << c.what << ", size " << size;
        }
    }
}

TEST(AppDoc, EscapingMatchesCharacterByCharacter)
{
    std::string every;
    // Every byte value from 1 to 255 is included. Sizes go up to 6 characters per input byte plus
    // 2, beyond the longest possible escaped length. 1600 bytes covers 6*255+2 = 1532 plus the X
    // checked at got[size].
    for (int c = 1; c < 256; c++)
        every += static_cast<char>(c);
    const std::string texts[] = {"", "plain", "\"", "ab\\", "\x01\x02\x1f", "x\ny\tz\r\b\f",
                                 "\xc3\xa9t\xc3\xa9", every};
    for (const std::string &t : texts) {
        for (size_t size = 1; size <= 6 * t.size() + 2; size++) {
            char want[1600], got[1600];
            memset(got, 'X', sizeof got);
            size_t w = printfRef::escape(want, size, t.c_str());
            size_t g = appJsonEscape(got, size, t.c_str());
            ASSERT_EQ(g, w) << "text of " << t.size() << " bytes, size " << size;
            ASSERT_STREQ(got, want) << "size " << size;
            ASSERT_EQ(got[size], 'X') << "size " << size;
        }
    }
}
