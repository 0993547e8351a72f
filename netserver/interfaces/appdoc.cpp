/*
 * Builds the JSON notices sent to applications, writing them into fixed char buffers through
 * DocWriter, which cuts over-long output and keeps it NUL-terminated. The join, ack and status
 * renderers share commonMembers. The uplink renderer writes its members one by one and can add
 * Cayenne LPP objects and per-gateway radio info. The record-level writers build an appDocIdent
 * from the record and the current time. They then render into a function-static buffer, log the
 * text, add it as a live frame and pass it to appDeliver. For uplinks, only receptions by gateways
 * known to the gateway bridge are reported.
 */
#include "appdoc.h"

#include "appsrv.h"
#include "base64.h"
#include "cayenne.h"
#include "dbg.h"
#include "gwbridge.h"
#include "internal.h"
#include "nsrecords.h"
#include "nwksrv.h"

#include <cfloat>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Appends to a fixed buffer; whatever does not fit is cut without notice
// (the same cut as snprintf's). The uplink document runs for every uplink,
// so its members are written directly; printf stays for the rare notices.
class DocWriter {
public:
    // With size 0 nothing is ever written. Otherwise the buffer holds an empty string from the
    // start, so an unused writer still leaves valid text.
    DocWriter(char *buf, size_t size) : buf_(buf), size_(size)
    {
        if (size_)
            buf_[0] = '\0';
    }

    void bytes(const char *text, size_t len)
    {
        if (!size_)
            return;
        // left() holds one byte back for the NUL written after each append, so the buffer is
        // terminated after every call.
        size_t room = left();
        if (len > room)
            len = room;
        memcpy(buf_ + n_, text, len);
        n_ += len;
        buf_[n_] = '\0';
    }

    void raw(const char *text) { bytes(text, strlen(text)); }

    // Literal text of known length.
    template <size_t N>
    void lit(const char (&text)[N])
    {
        // N includes the literal's terminating NUL, so a two-character literal has N = 3 and
        // writes 2 bytes.
        bytes(text, N - 1);
    }

    template <typename Int>
    void num(Int v)
    {
        // 24 chars hold any 64-bit integer with its sign. to_chars writes no NUL, so the length
        // comes from r.ptr.
        char t[24];
        auto r = std::to_chars(t, t + sizeof t, v);
        bytes(t, static_cast<size_t>(r.ptr - t));
    }

    // As printf's "%.<precision>f".
    void fixed(double v, int precision)
    {
        // The longest double in fixed notation, with its sign and digits.
        char t[DBL_MAX_10_EXP + 2 + 32];
        // Precision 0 rounds to a whole number: an rssi of -97.0 is written as -97.
        auto r = std::to_chars(t, t + sizeof t, v, std::chars_format::fixed, precision);
        bytes(t, static_cast<size_t>(r.ptr - t));
    }

    // An EUI as tarndEuiToStr prints it.
    void eui(const uint8_t e[8])
    {
        char t[17];
        // Appends as many characters as tarndEuiToStr reports writing.
        bytes(t, static_cast<size_t>(tarndEuiToStr(e, t, sizeof t)));
    }

    void fmt(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!size_)
            return;
        va_list ap;
        va_start(ap, format);
        // vsnprintf terminates the text itself and returns the full length it wanted. Clamping n_
        // to left() keeps n_ on the last byte when the text was cut. A negative result leaves n_
        // unchanged.
        int r = vsnprintf(buf_ + n_, size_ - n_, format, ap);
        va_end(ap);
        if (r > 0)
            n_ += static_cast<size_t>(r) > left() ? left() : static_cast<size_t>(r);
    }

    // "key":"escaped text"
    template <size_t N>
    void str(const char (&key)[N], const char *text)
    {
        lit("\"");
        lit(key);
        lit("\":\"");
        if (size_) {
            // appJsonEscape writes into the remaining space, NUL included, and returns only the
            // count of characters. A NULL text becomes an empty string.
            n_ += appJsonEscape(buf_ + n_, size_ - n_, text ? text : "");
        }
        lit("\"");
    }

    int length() const { return static_cast<int>(n_); }

private:
    // n_ never passes size_ - 1, so this subtraction does not wrap.
    size_t left() const { return size_ ? size_ - 1 - n_ : 0; }

    char *buf_;
    size_t size_;
    size_t n_ = 0;
};

void commonMembers(DocWriter &w, const appDocIdent &id)
{
    // The application ID goes out as a quoted string and the timestamp as a bare number.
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
    // len stays 0 for an empty payload or for an encoding that is neither of the two, which gives
    // "data":"".
    int len = 0;
    if (encoding == APP_ENC_BASE64) {
        // A negative b64Encode result drops the whole member, including its comma.
        if (length && (len = b64Encode(data, length, text, sizeof text)) < 0)
            return;
    } else if (encoding == APP_ENC_HEXSTR) {
        if (length)
            len = tarndBytesToHex(data, static_cast<int>(length), text, sizeof text);
    }
    w.lit("\"data\":\"");
    w.bytes(text, static_cast<size_t>(len));
    w.lit("\",");
}

const char *encodingName(int encoding)
{
    // Any encoding other than base64 is named hexstring, even one that produces an empty data
    // member.
    return encoding == APP_ENC_BASE64 ? "base64" : "hexstring";
}

} // namespace

size_t appJsonEscape(char *out, size_t size, const char *text)
{
    if (!size)
        return 0;
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (;;) {
        // Runs of characters that stay as they are go in one copy.
        const unsigned char *run = p;
        // Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are copied as they
        // are. The terminating NUL ends the run.
        while (*p >= 0x20 && *p != '"' && *p != '\\')
            p++;
        if (p != run) {
            size_t len = static_cast<size_t>(p - run), room = size - 1 - n;
            // A run that does not fit is cut at the last free byte before the NUL.
            if (len > room) {
                memcpy(out + n, run, room);
                n += room;
                break;
            }
            memcpy(out + n, run, len);
            n += len;
        }
        if (!*p)
            break;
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
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            len = 6;
        }
        // An escape is written whole or not at all. With size 4 and text a"b, the a is copied, the
        // two-byte escape fits (1 + 2 < 4), and then b has no room, giving three characters.
        if (n + len >= size)
            break;
        memcpy(out + n, esc, len);
        n += len;
        p++;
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
    // 254 is full scale, so battery 127 gives 50.00. The values 0 and 255 are flagged by the two
    // booleans, but the level is still printed for them.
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
    // Decoded before the writer starts, because the object may be the whole document.
    if (cayenne)
        appCayenneLppDecode(object, v.payload, v.length);
    DocWriter w(out, size);
    if (cayenne && v.onlyDataObject) {
        w.raw(object);
        return w.length();
    }
    w.lit("{\"applicationID\":\"");
    w.num(v.id.appId);
    w.lit("\",");
    w.str("applicationName", v.id.appName);
    w.lit(",\"devEUI\":\"");
    // A NULL EUI is written as the text (null).
    w.raw(v.id.devEui ? v.id.devEui : "(null)");
    w.lit("\",");
    w.str("deviceName", v.id.devName);
    w.lit(",\"timestamp\":");
    w.num(v.id.timestamp);
    w.lit(",\"fCnt\":");
    w.num(v.fCnt);
    w.lit(",\"fPort\":");
    w.num(v.fPort);
    w.lit(",");
    dataMember(w, v.payload, v.length, v.encoding);
    w.lit("\"data_encode\":\"");
    w.raw(encodingName(v.encoding));
    w.lit("\"");
    if (cayenne) {
        w.lit(",\"object\":");
        w.raw(object);
    }
    if (v.reportRadioInfo) {
        w.lit(",\"adr\":");
        if (v.adr)
            w.lit("true");
        else
            w.lit("false");
        w.lit(",\"rxInfo\":[");
        bool first = true;
        for (const appDocRx &rx : v.rx) {
            // first puts commas only between entries.
            if (!first)
                w.lit(",");
            first = false;
            w.lit("{\"gatewayID\":\"");
            w.eui(rx.gwEui);
            w.lit("\",\"loRaSNR\":");
            w.fixed(static_cast<double>(rx.snr), 1);
            w.lit(",\"rssi\":");
            w.fixed(static_cast<double>(rx.rssi), 0);
            w.lit(",\"location\":{\"latitude\":");
            w.fixed(rx.latitude, 6);
            w.lit(",\"longitude\":");
            w.fixed(rx.longitude, 6);
            w.lit(",\"altitude\":");
            w.num(rx.altitude);
            w.lit("}");
            // The time member is left out when the text is NULL or empty.
            if (rx.time && rx.time[0]) {
                w.lit(",");
                w.str("time", rx.time);
            }
            w.lit("}");
        }
        w.lit("],\"txInfo\":{\"frequency\":");
        w.num(v.frequency);
        w.lit(",\"dr\":");
        w.num(v.dr);
        w.lit("}");
    }
    w.lit("}");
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
    // size is the payload's byte count, not the length of the encoded text.
    w.fmt("\"size\":%d,\"data_encode\":\"%s\"}", static_cast<int>(length), encodingName(encoding));
    return w.length();
}

// ---------------------------------------------------------------------------
// Document writers on records
// ---------------------------------------------------------------------------

namespace {

dbgModule *docDbg()
{
    static dbgModule *m = dbgModuleGet("appSrv");
    return m;
}

struct UplinkIdent {
    char eui[20];
    appDocIdent id;

    // id.devEui points into this object's eui buffer, so the object must stay where it is while id
    // is in use. The timestamp is the current time cut to 32 bits.
    UplinkIdent(const nsApplication *app, const uint8_t devEui[NS_EUI_LEN], const char *devName)
    {
        tarndEuiToStr(devEui, eui, sizeof eui);
        id = {app->id, app->name, devName, eui, static_cast<uint32_t>(time(nullptr))};
    }
};

// Renders, logs, records and delivers one notice.
template <typename Render>
void notify(const nsAppUplink *up, const char *tag, uint32_t lfType, appTopicIdx which,
            const char *url, Render render)
{
    // One buffer serves every notice rendered here, and the next call overwrites its text.
    static char doc[APP_DOC_SIZE];
    UplinkIdent ui(up->app, up->devEui, up->name);
    render(doc, ui.id);
    dbgLog(docDbg(), dbgLevelDebug, "[%s] - %s", tag, doc);
    // After logging, the same text goes first to the live frames and then to delivery.
    nsLiveFrameAdd(up->mote, doc, lfType);
    appDeliver(up->app, up->devEui, up->name, which, url, doc, false);
}

bool gwEntryUsed(const nsAppUplinkGw &g)
{
    static const uint8_t zero[NS_EUI_LEN] = {};
    // A slot whose EUI, RSSI and SNR are all zero counts as empty.
    return memcmp(g.gwEui, zero, NS_EUI_LEN) != 0 || g.rssi != 0.0f || g.snr != 0.0f;
}

} // namespace

void appJoinNotify(const nsAppUplink *up)
{
    if (!up || !up->app)
        return;
    // Without a mote, the document carries NS_DEVADDR_NONE.
    uint32_t devAddr = up->mote ? up->mote->devAddr : NS_DEVADDR_NONE;
    appSrvStatsGet()->join++;
    // The lambda captures devAddr by reference. notify calls it before returning, so the local is
    // still alive when it runs.
    notify(up, "Join", APP_LF_JOIN, APP_TOPIC_JOIN, up->app->intgr.http.joinUrl,
           [&](char *doc, const appDocIdent &id) { appDocJoin(doc, APP_DOC_SIZE, id, devAddr); });
}

void appAckNotify(const nsAppUplink *up)
{
    if (!up || !up->app)
        return;
    appSrvStatsGet()->ack++;
    // The downlink frame counter is reported as the document's fCnt.
    notify(up, "Ack", APP_LF_ACK, APP_TOPIC_ACK, up->app->intgr.http.ackUrl,
           [&](char *doc, const appDocIdent &id) { appDocAck(doc, APP_DOC_SIZE, id, up->fCntDown); });
}

void appStatusNotify(const nsAppUplink *up)
{
    if (!up || !up->app)
        return;
    appSrvStatsGet()->devstat++;
    notify(up, "Status", APP_LF_STATUS, APP_TOPIC_STATUS, up->app->intgr.http.statusUrl,
           [&](char *doc, const appDocIdent &id) {
               appDocStatus(doc, APP_DOC_SIZE, id, up->battery, up->margin);
           });
}

int appMosqPub(const nsAppUplink *up)
{
    if (!up) {
        dbgLog(docDbg(), dbgLevelErr, "%s - ns data is NULL!", "appMosqPub");
        return 0;
    }
    nsApplication *app = up->app;
    if (!app) {
        dbgLog(docDbg(), dbgLevelErr, "%s - ns mote app is NULL!", "appMosqPub");
        return 0;
    }
    appDocRx rx[NS_UPLINK_GWS];
    size_t nrx = 0;
    // Receptions are gathered only when the application asks for radio info. Gateways that the
    // bridge does not know are skipped.
    if (app->intgr.reportRadioInfo) {
        for (const nsAppUplinkGw &g : up->gw) {
            if (!gwEntryUsed(g))
                continue;
            const gwGateway *gw = gwBridgeGetGateway(g.gwEui);
            if (!gw)
                continue;
            appDocRx &r = rx[nrx++];
            memcpy(r.gwEui, g.gwEui, NS_EUI_LEN);
            r.snr = g.snr;
            r.rssi = g.rssi;
            r.latitude = gw->latitude;
            r.longitude = gw->longitude;
            r.altitude = gw->altitude;
            r.time = g.time;
        }
    }
    UplinkIdent ui(app, up->devEui, up->name);
    // The initializers follow the member order of appDocUplinkView.
    appDocUplinkView v{ui.id,
                       up->fCntUp,
                       up->fPort,
                       up->payload,
                       up->payloadLen,
                       app->intgr.dataEncode,
                       app->intgr.payloadFormat,
                       app->intgr.dataObjOnly != 0,
                       app->intgr.reportRadioInfo != 0,
                       up->adr != 0,
                       std::span<const appDocRx>(rx, nrx),
                       up->freq,
                       up->dr};
    static char doc[APP_DOC_SIZE];
    appDocUplink(doc, sizeof doc, v);
    dbgLog(docDbg(), dbgLevelDebug, "[Uplink] - %s", doc);
    nsLiveFrameAdd(up->mote, doc, APP_LF_UPLINK);
    // The uplink statistic is counted after delivery. Every path of this function returns 0.
    appDeliver(app, up->devEui, up->name, APP_TOPIC_UPLINK, app->intgr.http.uplinkUrl, doc, true);
    appSrvStatsGet()->uplink++;
    return 0;
}

void appKtrpMosqPublish(nsMote *mote, const uint8_t *data, size_t size, int fPort)
{
    if (!mote || !mote->app) {
        dbgLog(docDbg(), dbgLevelErr, "%s - ns mote app is NULL!", "appKtrpMosqPublish");
        return;
    }
    nsApplication *app = mote->app;
    UplinkIdent ui(app, mote->cfg.devEui, mote->cfg.name);
    static char doc[APP_DOC_SIZE];
    appDocKtrpUplink(doc, sizeof doc, ui.id, fPort, data, size, app->intgr.dataEncode);
    dbgLog(docDbg(), dbgLevelDebug, "[Uplink] - %s", doc);
    nsLiveFrameAdd(mote, doc, APP_LF_UPLINK);
    // No device name is passed to appDeliver here, although the document carries cfg.name.
    appDeliver(app, mote->cfg.devEui, nullptr, APP_TOPIC_UPLINK, app->intgr.http.uplinkUrl, doc, false);
    appSrvStatsGet()->uplink++;
}
