// Application documents: the JSON texts sent to applications (join, uplink,
// acknowledgement and device-status notices, reassembled transfer uplinks).
// They are written member by member into fixed buffers; every text taken from
// outside (names, gateway time) is JSON-escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct nsAppUplink;
struct nsMote;

constexpr size_t APP_DOC_SIZE = 8192;

// Live-frame types of the documents.
enum appLiveFrameType : uint32_t {
    APP_LF_JOIN = 0,
    APP_LF_ACK = 1,
    APP_LF_UPLINK = 2,
    APP_LF_DOWNLINK = 3,
    APP_LF_STATUS = 4,
};

// Data encodings of an application (anything else sends an empty "data").
enum : int { APP_ENC_BASE64 = 0, APP_ENC_HEXSTR = 1 };
// Payload formats of an application.
enum : int { APP_FMT_NONE = 0, APP_FMT_CAYENNE = 1 };

// Identity members at the start of every document.
struct appDocIdent {
    uint32_t appId;
    const char *appName;
    const char *devName;
    const char *devEui;      // 16 lowercase hex digits
    uint32_t timestamp;      // seconds since the epoch
};

// One reception of the frame by a known gateway.
struct appDocRx {
    uint8_t gwEui[8];        // least significant byte first
    float snr;
    float rssi;
    double latitude;
    double longitude;
    int altitude;
    const char *time;        // reception time text, NULL or empty: left out
};

struct appDocUplinkView {
    appDocIdent id;
    int fCnt;
    int fPort;
    const uint8_t *payload;
    size_t length;
    int encoding;            // APP_ENC_*
    int payloadFormat;       // APP_FMT_*
    bool onlyDataObject;
    bool reportRadioInfo;
    bool adr;
    std::span<const appDocRx> rx;
    uint32_t frequency;      // Hz
    int dr;
};

// Renderers: write the document into out (size bytes, cut at the end) and
// return its length.
int appDocJoin(char *out, size_t size, const appDocIdent &id, uint32_t devAddr);
int appDocAck(char *out, size_t size, const appDocIdent &id, int fCnt);
int appDocStatus(char *out, size_t size, const appDocIdent &id, uint8_t battery, int margin);
// The whole uplink document, or only the decoded object when the payload is
// Cayenne LPP and the application wants the object only.
int appDocUplink(char *out, size_t size, const appDocUplinkView &v);
int appDocKtrpUplink(char *out, size_t size, const appDocIdent &id, int fPort,
                     const uint8_t *data, size_t length, int encoding);

// JSON string escaping of a text (without the surrounding quotes); returns
// the length written, cut at the end of out.
size_t appJsonEscape(char *out, size_t size, const char *text);

// Document writers on records: each renders, logs, records the live frame
// and delivers its document (MQTT, local copy for uplinks, HTTP).
void appJoinNotify(const nsAppUplink *up);
void appAckNotify(const nsAppUplink *up);
void appStatusNotify(const nsAppUplink *up);
int appMosqPub(const nsAppUplink *up);
void appKtrpMosqPublish(nsMote *mote, const uint8_t *data, size_t size, int fPort);
