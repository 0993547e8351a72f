#include "appdoc.h"

#include "base64.h"
#include "cayenne.h"
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Appends to a fixed buffer; whatever does not fit is cut without notice.
class DocWriter {
public:
    DocWriter(char *buf, size_t size) : buf_(buf), size_(size)
    {
        if (size_)
            buf_[0] = '\0';
    }

    void raw(const char *text)
    {
        size_t len = strlen(text);
        size_t room = left();
        if (len > room)
            len = room;
        memcpy(buf_ + n_, text, len);
        n_ += len;
        buf_[n_] = '\0';
    }

    void fmt(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!size_)
            return;
        va_list ap;
        va_start(ap, format);
        int r = vsnprintf(buf_ + n_, size_ - n_, format, ap);
        va_end(ap);
        if (r > 0)
            n_ += static_cast<size_t>(r) > left() ? left() : static_cast<size_t>(r);
    }

    // "key":"escaped text"
    void str(const char *key, const char *text)
    {
        fmt("\"%s\":\"", key);
        if (size_) {
            n_ += appJsonEscape(buf_ + n_, size_ - n_, text ? text : "");
        }
        raw("\"");
    }

    int length() const { return static_cast<int>(n_); }

private:
    size_t left() const { return size_ ? size_ - 1 - n_ : 0; }

    char *buf_;
    size_t size_;
    size_t n_ = 0;
};

void commonMembers(DocWriter &w, const appDocIdent &id)
{
    w.fmt("{\"applicationID\":\"%u\",", id.appId);
    w.str("applicationName", id.appName);
    w.raw(",");
    w.str("deviceName", id.devName);
    w.fmt(",\"devEUI\":\"%s\",\"timestamp\":%u", id.devEui, id.timestamp);
}

// "data" member (with its trailing comma) in the application's encoding;
// left out when the encoder fails.
void dataMember(DocWriter &w, const uint8_t *data, size_t length, int encoding)
{
    // Large enough for the hex text of a reassembled transfer payload that
    // still fits into a document.
    static char text[APP_DOC_SIZE];
    text[0] = '\0';
    if (encoding == APP_ENC_BASE64) {
        if (length && b64Encode(data, length, text, sizeof text) < 0)
            return;
    } else if (encoding == APP_ENC_HEXSTR) {
        if (length)
            tarndBytesToHex(data, static_cast<int>(length), text, sizeof text);
    }
    w.fmt("\"data\":\"%s\",", text);
}

const char *encodingName(int encoding)
{
    return encoding == APP_ENC_BASE64 ? "base64" : "hexstring";
}

} // namespace

size_t appJsonEscape(char *out, size_t size, const char *text)
{
    if (!size)
        return 0;
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        char esc[8];
        const char *piece = esc;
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
        memcpy(out + n, piece, len);
        n += len;
    }
    out[n] = '\0';
    return n;
}

int appDocJoin(char *out, size_t size, const appDocIdent &id, uint32_t devAddr)
{
    DocWriter w(out, size);
    commonMembers(w, id);
    w.fmt(",\"devAddr\":\"%08x\"}", devAddr);
    return w.length();
}

int appDocAck(char *out, size_t size, const appDocIdent &id, int fCnt)
{
    DocWriter w(out, size);
    commonMembers(w, id);
    w.fmt(",\"acknowledged\":true,\"fCnt\":%d}", fCnt);
    return w.length();
}

int appDocStatus(char *out, size_t size, const appDocIdent &id, uint8_t battery, int margin)
{
    DocWriter w(out, size);
    commonMembers(w, id);
    float level = static_cast<float>(battery) * 100.0f / 254.0f;
    w.fmt(",\"battery\":%d,\"margin\":%d,\"externalPowerSource\":%s,"
          "\"batteryLevelUnavailable\":%s,\"batteryLevel\":%.2f}",
          battery, margin, battery == 0 ? "true" : "false",
          battery == 255 ? "true" : "false", static_cast<double>(level));
    return w.length();
}

int appDocUplink(char *out, size_t size, const appDocUplinkView &v)
{
    bool cayenne = v.payloadFormat == APP_FMT_CAYENNE;
    char object[APP_CAYENNE_OBJ_SIZE];
    if (cayenne)
        appCayenneLppDecode(object, v.payload, v.length);
    DocWriter w(out, size);
    if (cayenne && v.onlyDataObject) {
        w.raw(object);
        return w.length();
    }
    w.fmt("{\"applicationID\":\"%u\",", v.id.appId);
    w.str("applicationName", v.id.appName);
    w.fmt(",\"devEUI\":\"%s\",", v.id.devEui);
    w.str("deviceName", v.id.devName);
    w.fmt(",\"timestamp\":%u,\"fCnt\":%d,\"fPort\":%d,", v.id.timestamp, v.fCnt, v.fPort);
    dataMember(w, v.payload, v.length, v.encoding);
    w.fmt("\"data_encode\":\"%s\"", encodingName(v.encoding));
    if (cayenne) {
        w.raw(",\"object\":");
        w.raw(object);
    }
    if (v.reportRadioInfo) {
        w.fmt(",\"adr\":%s,\"rxInfo\":[", v.adr ? "true" : "false");
        const char *sep = "";
        for (const appDocRx &rx : v.rx) {
            const uint8_t *e = rx.gwEui;
            w.fmt("%s{\"gatewayID\":\"%02x%02x%02x%02x%02x%02x%02x%02x\","
                  "\"loRaSNR\":%0.1f,\"rssi\":%.0f,"
                  "\"location\":{\"latitude\":%f,\"longitude\":%f,\"altitude\":%d}",
                  sep, e[7], e[6], e[5], e[4], e[3], e[2], e[1], e[0],
                  static_cast<double>(rx.snr), static_cast<double>(rx.rssi),
                  rx.latitude, rx.longitude, rx.altitude);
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

int appDocKtrpUplink(char *out, size_t size, const appDocIdent &id, int fPort,
                     const uint8_t *data, size_t length, int encoding)
{
    DocWriter w(out, size);
    w.fmt("{\"applicationID\":\"%u\",", id.appId);
    w.str("applicationName", id.appName);
    w.fmt(",\"devEUI\":\"%s\",", id.devEui);
    w.str("deviceName", id.devName);
    w.fmt(",\"timestamp\":%u,\"fPort\":%d,", id.timestamp, fPort);
    dataMember(w, data, length, encoding);
    w.fmt("\"size\":%d,\"data_encode\":\"%s\"}", static_cast<int>(length), encodingName(encoding));
    return w.length();
}
