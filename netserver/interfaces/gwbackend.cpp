/*
 * Implements the MQTT side of the gateway bridge as a table of callbacks that gwBackendInit hands
 * to the bridge. In bridge mode, the forwarder's uplinks, statistics and TX_ACKs are encoded in
 * the configured protocol and published on their topics. In the same mode, messages on the
 * downlink topic are decoded into datagrams, and tracked ones go through the acknowledgement list.
 * In network-server mode, rx messages of MQTT gateways are parsed from JSON into an nsRxPacket
 * posted as MD_GW_RXPK, and stats messages update the gateway record. Downlinks in that mode are
 * written as legacy JSON on the gateway's tx topic. Every path reads the shared bridge state
 * through gwBridgeStateGet.
 */
#include "gwbackend.h"
#include "gwrxpk.h"
#include "mdevents.h"

#include "boundedtext.h"

#include <json-c/json.h>
#include <mosquitto.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "dbg.h"
#include "gwack.h"
#include "gwbridge.h"
#include "gwpayload.h"
#include "gwudp.h"
#include "internal.h"
#include "module.h"
#include "motedb.h"
#include "mqttev.h"
#include "nsrecords.h"
#include "safe.h"
#include "tarnduci.h"

namespace {

#define GWLOG(lvl, ...) dbgLog(gwBridgeStateGet()->dbg, lvl, __VA_ARGS__)

// Deleter for parsed documents, so each early return in the readers releases the whole tree.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

json_object *member(json_object *obj, const char *key) { return gwBridgeJsonGet(obj, key); }
// u32 members ("timestamp", "frequency", counters) use all 32 bits.
uint32_t u32Of(json_object *v) { return uint32_t(json_object_get_int64(v)); }

// The copy adds the terminator that MQTT payloads lack. Valid JSON that is not an object, such as
// an array, is discarded, so callers see an object or null only.
JsonPtr parse(const char *text, size_t len) {
    std::string s(text, len);
    JsonPtr doc(json_tokener_parse(s.c_str()));
    if (doc && !json_object_is_type(doc.get(), json_type_object)) doc.reset();
    return doc;
}

// Uses the bridge's own client with the configured QoS and retain flag, and returns the mosquitto
// status code.
int publish(const char *topic, const void *data, size_t len) {
    gwBridgeState *st = gwBridgeStateGet();
    return mqttEvPublish(&st->mqtt, nullptr, topic, int(len), data, st->cfg.qos, st->cfg.retain != 0);
}

// ---------------------------------------------------------------------------
// Bridge mode: the packet forwarder's traffic toward the backend
// ---------------------------------------------------------------------------
void bridgeUplink(gwGateway *gw, const nsRxPacket *pkt) {
    // When encoding fails nothing is published and the uplink is not forwarded.
    gwBridgeState *st = gwBridgeStateGet();
    std::string out;
    if (gwPayloadUplink(st->cfg.proto, gw, pkt, out)) publish(st->cfg.uplinkTopic, out.data(), out.size());
}

void bridgeStats(gwGateway *gw, json_object *) {
    gwBridgeState *st = gwBridgeStateGet();
    char ip[64];
    // The result is an allocated string or null, and it is released at the end with safe_free.
    char *version = tarndUciGet("lora_pkt_fwd.gateway_conf.config_version");
    gwStatsExtra extra{};
    // The encoder gets null for the address when the client cannot report a local one.
    extra.ip = mqttEvLocalAddrGet(&st->mqtt, ip, sizeof ip) == 0 ? ip : nullptr;
    extra.configVersion = version ? version : "unknown";
    extra.metadata = st->metadata;
    std::string out;
    if (gwPayloadStats(st->cfg.proto, gw, extra, out)) publish(st->cfg.statsTopic, out.data(), out.size());
    if (version) safe_free(version);
}

void bridgeTxAck(gwGateway *gw, uint8_t tok1, uint8_t tok2, const char *error) {
    gwBridgeState *st = gwBridgeStateGet();
    uint16_t token = gwBridgeTxAckToken(tok1, tok2);
    // The plain JSON format never looks for a pending downlink, so its acknowledgement carries no
    // downlink ID. The other formats take the oldest pending downlink with the same low 16 bits.
    gwBridgeDownlink *match = st->cfg.proto == GW_PROTO_JSON ? nullptr : gwBridgeDownlinkMatch(gw, token);
    std::string out;
    if (gwPayloadTxAck(st->cfg.proto, gw, token, error, match, out)) publish(st->cfg.ackTopic, out.data(), out.size());
    // The record is freed only after publishing, because the encoder may read its ID. Freeing also
    // cancels its ack timer, so the timeout handler never fires for an acknowledged downlink.
    if (match) gwBridgeDownlinkFree(match);
}

// ---------------------------------------------------------------------------
// Network-server mode: downlinks toward MQTT gateways
// ---------------------------------------------------------------------------
void nsDownlink(gwGateway *gw, const nsGwDownlink *dl) {
    // The extra byte holds the terminator after a payload of up to GW_PAYLOAD_MAX characters.
    char buf[GW_PAYLOAD_MAX + 1];
    // The generator logs the drop itself.
    if (!gwBridgeDownlinkPlGenJSON(dl, gw, buf, sizeof buf)) return;
    char topic[GW_TOPIC_LEN];
    snprintf(topic, sizeof topic, "gateway/%s/tx", gw->euiStr);
    if (publish(topic, buf, strlen(buf)) != MOSQ_ERR_SUCCESS) GWLOG(dbgLevelErr, "%s: publish failed", __func__);
}

bool topicMatches(const char *sub, const char *topic) {
    bool result = false;
    return mosquitto_topic_matches_sub(sub, topic, &result) == MOSQ_ERR_SUCCESS && result;
}

void message(const mosquitto_message *msg) {
    gwBridgeState *st = gwBridgeStateGet();
    const char *text = static_cast<const char *>(msg->payload);
    // A negative payloadlen is treated as an empty payload.
    size_t len = msg->payloadlen > 0 ? size_t(msg->payloadlen) : 0;
    // Bridge mode accepts only the configured downlink topic, which may hold wildcards.
    // Network-server mode has branches for rx and stats only, so messages on the subscribed
    // "gateway/+/ack" topic are ignored here.
    if (!st->nsMode) {
        if (!topicMatches(st->cfg.downlinkTopic, msg->topic)) return;
        GWLOG(dbgLevelDebug, "%s mqtt downlink packet - size %d", __func__, msg->payloadlen);
        // The raw bytes are passed on, because the protobuf formats are binary.
        gwBridgeParseMosqDownlink(msg->payload, len);
    } else if (topicMatches("gateway/+/rx", msg->topic)) {
        gwBridgeParseMosqUplink(text, len);
    } else if (topicMatches("gateway/+/stats", msg->topic)) {
        gwBridgeParseMosqStats(text, len);
    }
}

}  // namespace

// Ops left unset stay null, and the bridge copies the table by value.
void gwBackendInit() {
    gwBridgeBackendOps ops{};
    ops.uplink = bridgeUplink;
    ops.stats = bridgeStats;
    ops.txAck = bridgeTxAck;
    ops.downlink = nsDownlink;
    ops.message = message;
    gwBridgeBackendSet(&ops);
}

void gwBridgeParseMosqDownlink(const void *payload, size_t len) {
    // The decoder fills items. A message it cannot decode leaves the vector empty, so nothing is
    // sent.
    std::vector<gwDownlinkItem> items;
    gwPayloadDownlink(gwBridgeStateGet()->cfg.proto, static_cast<const uint8_t *>(payload), len, items);
    for (auto &it : items) {
        // A tracked item gets a pending record and an ack timer. If the record cannot be made, its
        // datagram is dropped.
        if (it.tracked)
            gwBridgeDownlinkEnqueue(it.gw, it.dgram.data(), it.dgram.size(), it.token, it.id);
        else
            gwBridgeMessageSend(it.gw, it.dgram.data(), it.dgram.size(), 1);
    }
}

void gwBridgeParseMosqUplink(const char *text, size_t len) {
    JsonPtr doc = parse(text, len);
    if (!doc) {
        GWLOG(dbgLevelErr, "%s: Failed to get json data obj", __func__);
        return;
    }
    // A message without rxInfo is ignored without logging.
    json_object *rx = member(doc.get(), "rxInfo");
    if (!rx) return;
    json_object *mac = member(rx, "mac");
    if (!mac) {
        GWLOG(dbgLevelErr, "%s: Failed to get gatewayEUI", __func__);
        return;
    }
    nsRxPacket p{};
    tarndStrToEui(json_object_get_string(mac), p.gwEui);
    // Only gateways already in the list are accepted; an unknown EUI is logged and the packet
    // dropped.
    gwGateway *gw = gwBridgeGetGateway(p.gwEui);
    if (!gw) {
        const uint8_t *u = p.gwEui;
        GWLOG(dbgLevelInfo, "%s: gateway %02x%02x%02x%02x%02x%02x%02x%02x NOT FOUND", __func__, u[7], u[6], u[5], u[4],
              u[3], u[2], u[1], u[0]);
        return;
    }
    // The first traffic from a gateway of unknown kind classifies it as MQTT. A kind that came
    // from configuration is kept.
    if (gw->kind == GW_KIND_UNKNOWN) gw->kind = GW_KIND_MQTT;
    gw->lastSeen = time(nullptr);
    if (json_object *v = member(rx, "frequency")) p.freq = u32Of(v);
    if (json_object *v = member(rx, "channel")) p.ifChain = uint8_t(u32Of(v));
    if (json_object *v = member(rx, "rfChain")) p.rfChain = uint8_t(u32Of(v));
    if (json_object *v = member(rx, "timestamp")) p.tmst = u32Of(v);
    // A gpsTimestamp of any type other than an integer leaves the field at 0.
    if (json_object *v = member(rx, "gpsTimestamp"); v && json_object_is_type(v, json_type_int))
        p.gpsTimeMs = json_object_get_uint64(v);
    if (json_object *v = member(rx, "time")) snprintf(p.time, sizeof p.time, "%s", json_object_get_string(v));
    if (json_object *v = member(rx, "crcStatus")) p.crcStatus = uint8_t(u32Of(v));
    // A text like "codr": read as an integer "4/5" would be code 4 (4/8).
    if (json_object *v = member(rx, "codeRate")) p.coderate = gwBridgeGetCodr(json_object_get_string(v));
    // A missing rssi or loRaSNR counts as 0. The check is written as a negated range, so a NaN
    // also fails and the packet is dropped.
    double rssi = 0, snr = 0;
    if (json_object *v = member(rx, "rssi")) rssi = json_object_get_double(v);
    if (json_object *v = member(rx, "loRaSNR")) snr = json_object_get_double(v);
    if (!(rssi >= GW_RSSI_MIN && rssi <= GW_RSSI_MAX) || !(snr >= GW_SNR_MIN && snr <= GW_SNR_MAX)) {
        GWLOG(dbgLevelErr, "%s: rssi or loRaSNR out of range, dropped", __func__);
        return;
    }
    p.rssi = float(rssi);
    p.snr = float(snr);
    json_object *dr = member(rx, "dataRate");
    if (!dr) {
        GWLOG(dbgLevelErr, "%s : Failed to get datarate obj from rxInfo", __func__);
        return;
    }
    json_object *modu = member(dr, "modulation");
    const char *mtext = modu ? json_object_get_string(modu) : "";
    // When a bandwidth is present the rate is read as LoRa: modulation becomes 0x10 only for the
    // text "LORA", and the spread factor maps to the datarate. Without a bandwidth, only "FSK"
    // sets 0x20 and the bit rate, and any other text leaves the modulation at 0.
    if (json_object *bw = member(dr, "bandwidth")) {
        if (!strcmp(mtext, "LORA")) p.modulation = 0x10;
        if (json_object *sf = member(dr, "spreadFactor")) p.datarate = gwBridgeGetDr(u32Of(sf));
        p.bandwidth = gwBridgeGetBw(u32Of(bw));
    } else if (!strcmp(mtext, "FSK")) {
        p.modulation = 0x20;
        if (json_object *br = member(dr, "bitRate")) p.datarate = u32Of(br);
    }
    json_object *pl = member(doc.get(), "phyPayload");
    const char *b64 = pl ? json_object_get_string(pl) : nullptr;
    // Decoding is bounded by the payload buffer. A missing phyPayload gives -1, so the packet is
    // dropped.
    int n = b64 ? b64Decode(b64, strlen(b64), p.payload, sizeof p.payload) : -1;
    if (n < 0) {
        GWLOG(dbgLevelErr, "%s : Failed to get payload from json", __func__);
        return;
    }
    // The length is what the payload decodes to; "size" is not trusted.
    p.size = uint16_t(n);
    // The packet enters the network server as an MD_GW_RXPK event, just like one from a UDP
    // gateway.
    mdPost(MD_GW_RXPK, &p);
}

// Updates the gateway record from a stats message, then stores its position and last-seen time.
void gwBridgeParseMosqStats(const char *text, size_t len) {
    JsonPtr doc = parse(text, len);
    if (!doc) {
        GWLOG(dbgLevelErr, "%s: Failed to get json data obj", __func__);
        return;
    }
    json_object *mac = member(doc.get(), "mac");
    if (!mac) {
        GWLOG(dbgLevelErr, "%s: Failed to get mac obj", __func__);
        return;
    }
    uint8_t eui[8];
    tarndStrToEui(json_object_get_string(mac), eui);
    gwGateway *gw = gwBridgeGetGateway(eui);
    if (!gw) {
        GWLOG(dbgLevelErr, "%s: Gateway %02x%02x%02x%02x%02x%02x%02x%02x not found", __func__, eui[7], eui[6], eui[5],
              eui[4], eui[3], eui[2], eui[1], eui[0]);
        return;
    }
    if (gw->kind == GW_KIND_UNKNOWN) gw->kind = GW_KIND_MQTT;
    gw->lastSeen = time(nullptr);
    GWLOG(dbgLevelDebug, "%s : gateway stats - %s", __func__, json_object_to_json_string(doc.get()));
    if (json_object *v = member(doc.get(), "latitude")) gw->latitude = json_object_get_double(v);
    if (json_object *v = member(doc.get(), "longitude")) gw->longitude = json_object_get_double(v);
    // The altitude is cut to 16 bits.
    if (json_object *v = member(doc.get(), "altitude")) gw->altitude = int16_t(json_object_get_int64(v));
    if (json_object *v = member(doc.get(), "rxPacketsReceived")) gw->rxnb = u32Of(v);
    if (json_object *v = member(doc.get(), "rxPacketsReceivedOK")) gw->rxok = u32Of(v);
    if (json_object *v = member(doc.get(), "txPacketsReceived")) gw->dwnb = u32Of(v);
    if (json_object *v = member(doc.get(), "txPacketsEmitted")) gw->txnb = u32Of(v);
    GWLOG(dbgLevelDebug, "gateway %s stats update : lat %f long %f alt %d", gw->euiStr, gw->latitude, gw->longitude,
          gw->altitude);
    // Local gateways are never written to the external-gateway table; only their in-memory record
    // changes.
    if (gw->kind == GW_KIND_LOCAL) return;
    dbEgwEntry row{};
    memcpy(row.eui, gw->eui, 8);
    row.lastSeen = uint32_t(gw->lastSeen);
    row.latitude = gw->latitude;
    row.longitude = gw->longitude;
    row.altitude = gw->altitude;
    db_update_egw_entry(&row);
}

// Every put goes through BoundedText, which clears out.ok once a piece no longer fits. The caller
// must discard buf when the result is false.
bool gwBridgeDownlinkPlGenJSON(const nsGwDownlink *dl, const gwGateway *gw, char *buf, size_t size) {
    BoundedText out{buf, size};
    auto put = [&](const char *fmt, auto... args) { out.put(fmt, args...); };
    // The token is random in 0..65535, and this downlink is not tracked for a TX_ACK.
    put("{\"token\":%ld,\"txInfo\":{\"mac\":\"%s\",\"immediately\":%s", random() % 65536, gw->euiStr,
        dl->txMode == NS_TX_IMMEDIATE ? "true" : "false");
    // Immediate sends carry neither timing field.
    if (dl->txMode == NS_TX_TIMESTAMP)
        put(",\"timestamp\":%u", dl->tmst);
    else if (dl->txMode == NS_TX_GPS)
        put(",\"gpsTimestamp\":%llu", (unsigned long long)dl->gpsTimeMs);
    put(",\"frequency\":%u,\"power\":%u", dl->freq, dl->power);
    // The frequencyDeviation is fdev times 1000; for example, fdev 25 is written as 25000.
    if (dl->modulation == 0x20)
        put(",\"dataRate\":{\"modulation\":\"FSK\",\"bitRate\":%u,\"frequencyDeviation\":%u}", dl->datarate,
            unsigned(dl->fdev) * 1000u);
    else
        put(",\"dataRate\":{\"modulation\":\"LORA\",\"spreadFactor\":%u,\"bandwidth\":%u},\"codeRate\":\"%s\"",
            gwpl::sfOf(dl->datarate), gwpl::bwKhzOf(dl->bandwidth), gwpl::codrText(dl->coderate));
    put(",\"iPol\":true,\"board\":0,\"antenna\":%u}", dl->rfChain);
    // A size larger than the payload buffer encodes an empty phyPayload.
    size_t n = dl->size <= sizeof dl->payload ? dl->size : 0;
    put(",\"phyPayload\":\"%s\"}", gwpl::b64(dl->payload, n).c_str());
    if (!out.ok) GWLOG(dbgLevelErr, "%s: downlink for gateway %s does not fit, dropped", __func__, gw->euiStr);
    return out.ok;
}
