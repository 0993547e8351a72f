// Gateway-backend payloads in the four formats ("proto": 0 legacy JSON,
// 1 JSON V3, 2 protobuf, 3 protobuf V4): uplinks, statistics and TX
// acknowledgements written from the bridge's records, and downlinks read
// into PULL_RESP datagrams. Whoever holds an MQTT connection (the bridge,
// the multiplexer) publishes and sends what these produce.
//
// Contents: the writers and the downlink reader (dispatching by format);
// the JSON halves (gwpayload.cpp) and protobuf halves (gwproto.cpp); the
// helpers both halves share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gwbridge.h"

struct nsRxPacket;
struct metadataCommandSet;

constexpr size_t GW_PAYLOAD_MAX = 8192;   // JSON documents toward the backend
constexpr size_t GW_PHY_MAX = 256;        // PHYPayload bytes taken from a backend

// What a statistics message carries beside the gateway's own record.
struct gwStatsExtra {
    const char *ip;             // local address of the MQTT connection; none: omitted
    const char *configVersion;  // "unknown" when none
    const metadataCommandSet *metadata;
};

// One PULL_RESP read from a downlink message.
struct gwDownlinkItem {
    gwGateway *gw;
    std::vector<uint8_t> dgram;
    bool tracked;               // waits for its TX_ACK (all but legacy JSON)
    uint32_t token;             // TX_ACK matches its low 16 bits
    uint8_t id[16];             // downlink ID, zero when none
};

// Writers: false (logged) when nothing is to be published.
bool gwPayloadUplink(int fmt, const gwGateway *gw, const nsRxPacket *pkt, std::string &out);
bool gwPayloadStats(int fmt, const gwGateway *gw, const gwStatsExtra &extra, std::string &out);
// match: the pending downlink the TX_ACK acknowledges, or none.
bool gwPayloadTxAck(int fmt, const gwGateway *gw, uint16_t token, const char *error, const gwBridgeDownlink *match,
                    std::string &out);
// Reads a downlink message into its PULL_RESPs, in order. A message that is
// dropped leaves the items read before the fault (the protobuf forms end at
// the first unusable item).
void gwPayloadDownlink(int fmt, const uint8_t *data, size_t len, std::vector<gwDownlinkItem> &items);

// Protobuf halves (format 2 legacy members, format 3 current ones).
bool gwProtoUplink(bool v4, const gwGateway *gw, const nsRxPacket *pkt, std::string &out);
bool gwProtoStats(bool v4, const gwGateway *gw, const gwStatsExtra &extra, std::string &out);
bool gwProtoTxAck(bool v4, const gwGateway *gw, const char *error, const gwBridgeDownlink *match, std::string &out);
void gwProtoDownlink(bool v4, const uint8_t *data, size_t len, std::vector<gwDownlinkItem> &items);

// Shared helpers.
namespace gwpl {

// The EUI most significant byte first.
void euiMsb(const gwGateway *gw, uint8_t out[8]);
std::string b64(const uint8_t *data, size_t len);
// Base64 text into at most max bytes; false when it is not base64 or longer.
bool unb64(const char *text, std::vector<uint8_t> &out, size_t max);
// A new random 16-byte UUID.
void uuid(uint8_t out[16]);
// "2026-12-12T10:00:00.000123Z" as UTC seconds and nanoseconds; false when
// the text does not scan.
bool packetTime(const char *text, int64_t *sec, int32_t *nsec);
// The spreading factor of a data-rate bit, 0 when unknown.
unsigned sfOf(uint32_t bit);
// kHz of a bandwidth code, 0 when unknown.
unsigned bwKhzOf(uint8_t code);
// Coding-rate text, "unknown" for other codes.
const char *codrText(uint8_t code);

// What a PULL_RESP's "txpk" says, in member order.
struct Txpk {
    bool imme = false;
    bool hasTmst = false;
    uint32_t tmst = 0;
    bool hasTmms = false;
    int64_t tmms = 0;
    double freqHz = 0;
    bool hasRfch = false;
    uint32_t rfch = 0;
    bool hasPowe = false;
    int32_t powe = 0;
    bool lora = true;
    std::string codr;          // LoRa
    unsigned sf = 0, bwKhz = 0;
    bool ipol = false;
    uint32_t fskDatr = 0, fdev = 0;
    std::vector<uint8_t> payload;
};
// The datagram {2, tok1, tok2, 3} + {"txpk":{...}}; false when it does not fit.
bool pullResp(const Txpk &t, uint8_t tok1, uint8_t tok2, std::vector<uint8_t> &out);

}  // namespace gwpl
