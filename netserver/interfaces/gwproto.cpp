// Protobuf halves of the gateway-backend payloads: format 2 fills the
// *_legacy members, format 3 the current ones.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common.pb-c.h"
#include "dbg.h"
#include "google/protobuf/duration.pb-c.h"
#include "google/protobuf/timestamp.pb-c.h"
#include "gw.pb-c.h"
#include "gwpayload.h"
#include "internal.h"
#include "metadata.h"
#include "nsrecords.h"

// Every log line goes to the debug handle held in the bridge's shared state, so the bridge state
// must exist before any function here logs.
#define GWLOG(lvl, ...) dbgLog(gwBridgeStateGet()->dbg, lvl, __VA_ARGS__)

namespace {

// Sizes the string to the packed length first, then packs straight into its buffer. It returns
// true in every case, so callers that return its result can never report a failure from packing.
template <class M>
bool packed(const M *msg, std::string &out) {
    const auto *base = reinterpret_cast<const ProtobufCMessage *>(msg);
    out.resize(protobuf_c_message_get_packed_size(base));
    protobuf_c_message_pack(base, reinterpret_cast<uint8_t *>(out.data()));
    return true;
}

// Wraps a caller's buffer without copying it, so the buffer must outlive the pack call. The cast
// only satisfies the field type, which is not const.
ProtobufCBinaryData bin(const uint8_t *data, size_t len) { return {len, const_cast<uint8_t *>(data)}; }

// The sub-messages of one message being built live in one frame.
struct Parts {
    Gw__LoraModulationInfo lora;
    Gw__FskModulationInfo fsk;
    Gw__Modulation modulation;
    Google__Protobuf__Timestamp time;
    Google__Protobuf__Duration gps;
    Common__Location location;
    Parts() {
        gw__lora_modulation_info__init(&lora);
        gw__fsk_modulation_info__init(&fsk);
        gw__modulation__init(&modulation);
        google__protobuf__timestamp__init(&time);
        google__protobuf__duration__init(&gps);
        common__location__init(&location);
    }
};

// The source is marked as GPS whatever the gateway's position came from.
void locationOf(const gwGateway *gw, Common__Location *loc) {
    loc->latitude = gw->latitude;
    loc->longitude = gw->longitude;
    loc->altitude = gw->altitude;
    loc->source = COMMON__LOCATION_SOURCE__GPS;
}

// Codes 0 to 4 index the table directly. For example, code 2 gives CR_4_6. Any code above 4 gives
// CR_UNDEFINED.
Gw__CodeRate codeRateOf(uint8_t code) {
    static const Gw__CodeRate rates[] = {GW__CODE_RATE__CR_UNDEFINED, GW__CODE_RATE__CR_4_5, GW__CODE_RATE__CR_4_6,
                                         GW__CODE_RATE__CR_4_7, GW__CODE_RATE__CR_4_8};
    return code <= 4 ? rates[code] : GW__CODE_RATE__CR_UNDEFINED;
}

// Mapped by the error's name; no error, "NONE" and unknown names are OK.
Gw__TxAckStatus ackStatusOf(const char *error) {
    static const struct {
        const char *name;
        Gw__TxAckStatus status;
    } table[] = {
        {"TOO_LATE", GW__TX_ACK_STATUS__TOO_LATE},
        {"TOO_EARLY", GW__TX_ACK_STATUS__TOO_EARLY},
        {"COLLISION_PACKET", GW__TX_ACK_STATUS__COLLISION_PACKET},
        {"COLLISION_BEACON", GW__TX_ACK_STATUS__COLLISION_BEACON},
        {"TX_FREQ", GW__TX_ACK_STATUS__TX_FREQ},
        {"TX_POWER", GW__TX_ACK_STATUS__TX_POWER},
        {"GPS_UNLOCKED", GW__TX_ACK_STATUS__GPS_UNLOCKED},
    };
    // The table is scanned in order and the first exact name match wins. A null error skips every
    // comparison.
    for (auto &e : table)
        if (error && !strcmp(error, e.name)) return e.status;
    return GW__TX_ACK_STATUS__OK;
}

// Deleter for the unique_ptr in gwProtoDownlink. It passes the same default (null) allocator that
// the unpack call used.
struct FrameFree {
    void operator()(Gw__DownlinkFrame *f) const { gw__downlink_frame__free_unpacked(f, nullptr); }
};

// The unpacker stores whatever number the wire holds in an enum member, and
// a value outside the enum's range may not even be loaded as the enum type.
template <class E>
int rawEnum(const E &e) {
    // memcpy reads the stored bits as a plain int, without going through a load of the enum type.
    static_assert(sizeof(E) == sizeof(int));
    int v;
    memcpy(&v, &e, sizeof v);
    return v;
}

// A Duration in units of 1/perSecond s, refused (logged) when it is negative,
// malformed or not below limit units. No Duration counts as zero.
bool durationIn(const Google__Protobuf__Duration *d, int64_t perSecond, int64_t limit, int64_t *out) {
    *out = 0;
    // A missing Duration leaves *out at zero and is accepted. DELAY and GPS_EPOCH items without
    // timing info therefore go out at the bare counter or at GPS time 0.
    if (!d) return true;
    // For microseconds this is 1000 ns per unit. Any nanoseconds below one unit are truncated.
    const int64_t nsPerUnit = 1000000000 / perSecond;
    // The last condition checks seconds*perSecond + nanos/nsPerUnit < limit without forming a sum
    // that could overflow. For example, in microseconds with a limit of 2^32, 4294 s and 967296000
    // ns is refused, because 967296 is not below 2^32 - 4294000000 = 967296.
    if (d->seconds < 0 || d->nanos < 0 || d->nanos > 999999999 || d->seconds > limit / perSecond ||
        d->nanos / nsPerUnit >= limit - d->seconds * perSecond) {
        GWLOG(dbgLevelErr, "downlink timing of %lld s %d ns out of range, item dropped", (long long)d->seconds,
              int(d->nanos));
        return false;
    }
    *out = d->seconds * perSecond + d->nanos / nsPerUnit;
    return true;
}

// DELAY: the forwarder's counter is 32 bits of microseconds.
bool delayTmst(uint32_t counter, const Google__Protobuf__Duration *d, uint32_t *tmst) {
    int64_t us;
    // The delay must be below 2^32 µs so that it fits in one wrap of the counter.
    if (!durationIn(d, 1000000, int64_t(1) << 32, &us)) return false;
    *tmst = counter + uint32_t(us);
    return true;
}

// GPS_EPOCH: milliseconds in the forwarder's signed 64 bits.
bool gpsTmms(const Google__Protobuf__Duration *d, int64_t *tmms) {
    // The upper limit is INT64_MAX milliseconds, so the seconds are capped at INT64_MAX/1000
    // before any multiplication is done.
    return durationIn(d, 1000, INT64_MAX, tmms);
}

// The uplink's concentrator counter a DELAY downlink counts from: the
// context's 4 bytes, least significant first.
bool counterOf(const ProtobufCBinaryData &ctx, uint32_t *counter) {
    // Only the 4-byte form that gwProtoUplink writes for the uplink's tmst is accepted.
    if (ctx.len != 4) {
        GWLOG(dbgLevelErr, "DELAY downlink with a context of %zu bytes, dropped", ctx.len);
        return false;
    }
    const uint8_t *c = ctx.data;
    *counter = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    return true;
}

// One item into a PULL_RESP description; false (logged) when it cannot be sent.
bool legacyItem(const Gw__DownlinkFrameItem *item, gwpl::Txpk &t) {
    const Gw__DownlinkTxInfoLegacy *tx = item->tx_info_legacy;
    // The raw int is read so that wire values outside the enum reach the default case and can be
    // logged.
    const int timing = rawEnum(tx->timing);
    switch (timing) {
    case GW__DOWNLINK_TIMING__IMMEDIATELY:
        t.imme = true;
        break;
    case GW__DOWNLINK_TIMING__DELAY: {
        uint32_t counter;
        if (!counterOf(tx->context, &counter)) return false;
        // Timing info of another kind, or none at all, counts as no delay.
        const Google__Protobuf__Duration *d = tx->timing_info_case == GW__DOWNLINK_TX_INFO_LEGACY__TIMING_INFO_DELAY_TIMING_INFO
                                                  ? tx->delay_timing_info->delay
                                                  : nullptr;
        if (!delayTmst(counter, d, &t.tmst)) return false;
        t.hasTmst = true;
        break;
    }
    case GW__DOWNLINK_TIMING__GPS_EPOCH: {
        const Google__Protobuf__Duration *d =
            tx->timing_info_case == GW__DOWNLINK_TX_INFO_LEGACY__TIMING_INFO_GPS_EPOCH_TIMING_INFO
                ? tx->gps_epoch_timing_info->time_since_gps_epoch
                : nullptr;
        if (!gpsTmms(d, &t.tmms)) return false;
        t.hasTmms = true;
        break;
    }
    default:
        GWLOG(dbgLevelErr, "%s: unknown timing %d, dropped", __func__, timing);
        return false;
    }
    // Frequency, antenna and power are copied without any checks. rfch and powe are always
    // emitted.
    t.freqHz = tx->frequency;
    t.hasRfch = t.hasPowe = true;
    t.rfch = tx->antenna;
    t.powe = tx->power;
    const int modulation = rawEnum(tx->modulation);
    if (modulation != COMMON__MODULATION__LORA && modulation != COMMON__MODULATION__FSK) {
        GWLOG(dbgLevelErr, "%s: unknown modulation %d, dropped", __func__, modulation);
        return false;
    }
    // An FSK item without FSK info still goes out, with a data rate and deviation of 0.
    if (modulation == COMMON__MODULATION__FSK) {
        t.lora = false;
        const Gw__FskModulationInfo *f =
            tx->modulation_info_case == GW__DOWNLINK_TX_INFO_LEGACY__MODULATION_INFO_FSK_MODULATION_INFO
                ? tx->fsk_modulation_info
                : nullptr;
        t.fskDatr = f ? f->datarate : 0;
        // The deviation is derived as half the data rate. For example, 50000 gives fdev 25000.
        t.fdev = t.fskDatr / 2;
    } else {
        const Gw__LoraModulationInfo *l =
            tx->modulation_info_case == GW__DOWNLINK_TX_INFO_LEGACY__MODULATION_INFO_LORA_MODULATION_INFO
                ? tx->lora_modulation_info
                : nullptr;
        if (!l) {
            GWLOG(dbgLevelErr, "%s: LoRa downlink without modulation info, dropped", __func__);
            return false;
        }
        // The legacy members already hold kHz and the code rate as text, so they are copied as
        // they are. The text is copied into a std::string before the frame is freed.
        t.codr = l->code_rate_legacy;
        t.sf = l->spreading_factor;
        t.bwKhz = l->bandwidth;
        t.ipol = l->polarization_inversion;
    }
    return true;
}

bool v4Item(const Gw__DownlinkFrameItem *item, gwpl::Txpk &t) {
    const Gw__DownlinkTxInfo *tx = item->tx_info;
    const Gw__Timing *tm = tx->timing;
    // A missing Timing message is treated like one with no parameters, which drops the item.
    switch (tm ? tm->parameters_case : GW__TIMING__PARAMETERS__NOT_SET) {
    case GW__TIMING__PARAMETERS_IMMEDIATELY:
        t.imme = true;
        break;
    case GW__TIMING__PARAMETERS_DELAY: {
        uint32_t counter;
        if (!counterOf(tx->context, &counter)) return false;
        if (!delayTmst(counter, tm->delay->delay, &t.tmst)) return false;
        t.hasTmst = true;
        break;
    }
    case GW__TIMING__PARAMETERS_GPS_EPOCH:
        if (!gpsTmms(tm->gps_epoch->time_since_gps_epoch, &t.tmms)) return false;
        t.hasTmms = true;
        break;
    default:
        GWLOG(dbgLevelErr, "%s: downlink without timing, dropped", __func__);
        return false;
    }
    t.freqHz = tx->frequency;
    t.hasRfch = t.hasPowe = true;
    t.rfch = tx->antenna;
    t.powe = tx->power;
    const Gw__Modulation *m = tx->modulation;
    if (m && m->parameters_case == GW__MODULATION__PARAMETERS_FSK) {
        t.lora = false;
        t.fskDatr = m->fsk->datarate;
        // Unlike the legacy form, the frequency deviation comes from the message itself.
        t.fdev = m->fsk->frequency_deviation;
    } else if (m && m->parameters_case == GW__MODULATION__PARAMETERS_LORA) {
        static const char *names[] = {"unknown", "4/5", "4/6", "4/7", "4/8"};
        // The enum's value indexes names directly, so 0 (undefined) is written as "unknown".
        // Values outside 0 to 4 are refused before the lookup.
        const int cr = rawEnum(m->lora->code_rate);
        if (cr < 0 || cr > 4) {
            GWLOG(dbgLevelErr, "%s: unknown code rate %d, dropped", __func__, cr);
            return false;
        }
        t.codr = names[cr];
        t.sf = m->lora->spreading_factor;
        // The current form carries Hz. For example, 125000 becomes bwKhz 125.
        t.bwKhz = m->lora->bandwidth / 1000;
        t.ipol = m->lora->polarization_inversion;
    } else {
        GWLOG(dbgLevelErr, "%s: downlink without modulation, dropped", __func__);
        return false;
    }
    return true;
}

}  // namespace

bool gwProtoUplink(bool v4, const gwGateway *gw, const nsRxPacket *p, std::string &out) {
    Parts parts;
    Gw__UplinkFrame frame;
    gw__uplink_frame__init(&frame);
    frame.phy_payload = bin(p->payload, p->size);
    // Only a modulation value of 0x10 takes the LoRa path. Every other value is packed as FSK.
    bool lora = p->modulation == 0x10;
    unsigned sf = gwpl::sfOf(p->datarate), bwKhz = gwpl::bwKhzOf(p->bandwidth);
    if (lora) {
        // These faults are only logged. The frame is still built, with 0 for an unknown spreading
        // factor or bandwidth.
        if (!bwKhz) GWLOG(dbgLevelErr, "LoRa Bandwidth %02X ERROR", p->bandwidth);
        if (!sf) GWLOG(dbgLevelErr, "LoRa SF %02X ERROR", p->datarate);
        if (p->coderate < 1 || p->coderate > 4) GWLOG(dbgLevelErr, "LoRa coderate %02X ERROR", p->coderate);
        parts.lora.spreading_factor = sf;
        parts.lora.polarization_inversion = false;
    } else {
        parts.fsk.datarate = p->datarate;
    }
    bool hasTime = false;
    int64_t sec = 0;
    int32_t nsec = 0;
    // An empty time text, or one that does not scan, leaves the time member unset rather than
    // sending zeros.
    if (p->time[0] && gwpl::packetTime(p->time, &sec, &nsec)) {
        hasTime = true;
        parts.time.seconds = sec;
        parts.time.nanos = nsec;
    }
    if (p->gpsTimeMs) {
        // The millisecond count is split into seconds and nanoseconds. For example, 1234567 ms
        // gives 1234 s and 567000000 ns.
        parts.gps.seconds = int64_t(p->gpsTimeMs / 1000);
        parts.gps.nanos = int32_t(p->gpsTimeMs % 1000 * 1000000);
    }
    locationOf(gw, &parts.location);
    // The tmst counter is stored least significant byte first. counterOf reads it back this way
    // when a DELAY downlink returns this context.
    uint8_t context[4] = {uint8_t(p->tmst), uint8_t(p->tmst >> 8), uint8_t(p->tmst >> 16), uint8_t(p->tmst >> 24)};
    uint8_t eui[8], uuid[16];
    gwpl::euiMsb(gw, eui);

    // These are declared outside the branches because frame keeps pointers to them until packed()
    // runs below.
    Gw__UplinkTxInfoLegacy txl;
    Gw__UplinkRxInfoLegacy rxl;
    Gw__UplinkTxInfo tx;
    Gw__UplinkRxInfo rx;
    char euiText[GW_EUI_STR_LEN];
    if (!v4) {
        gw__uplink_tx_info_legacy__init(&txl);
        txl.frequency = p->freq;
        if (lora) {
            txl.modulation = COMMON__MODULATION__LORA;
            // The legacy form carries kHz and a code-rate string. An "unknown" code rate is sent
            // as an empty string.
            parts.lora.bandwidth = bwKhz;
            const char *cr = gwpl::codrText(p->coderate);
            parts.lora.code_rate_legacy = const_cast<char *>(strcmp(cr, "unknown") ? cr : "");
            txl.modulation_info_case = GW__UPLINK_TX_INFO_LEGACY__MODULATION_INFO_LORA_MODULATION_INFO;
            txl.lora_modulation_info = &parts.lora;
        } else {
            txl.modulation = COMMON__MODULATION__FSK;
            txl.modulation_info_case = GW__UPLINK_TX_INFO_LEGACY__MODULATION_INFO_FSK_MODULATION_INFO;
            txl.fsk_modulation_info = &parts.fsk;
        }
        gw__uplink_rx_info_legacy__init(&rxl);
        rxl.gateway_id = bin(eui, 8);
        rxl.channel = p->ifChain;
        rxl.rf_chain = p->rfChain;
        rxl.lora_snr = p->snr;
        rxl.rssi = int32_t(p->rssi);
        rxl.context = bin(context, 4);
        rxl.location = &parts.location;
        gwpl::uuid(uuid);
        rxl.uplink_id = bin(uuid, 16);
        if (p->gpsTimeMs) rxl.time_since_gps_epoch = &parts.gps;
        if (hasTime) rxl.time = &parts.time;
        frame.tx_info_legacy = &txl;
        frame.rx_info_legacy = &rxl;
    } else {
        gw__uplink_tx_info__init(&tx);
        tx.frequency = p->freq;
        if (lora) {
            // The current form carries bandwidth in Hz and the code rate as an enum, where
            // out-of-range codes map to CR_UNDEFINED.
            parts.lora.bandwidth = bwKhz * 1000;
            parts.lora.code_rate = codeRateOf(p->coderate);
            parts.modulation.parameters_case = GW__MODULATION__PARAMETERS_LORA;
            parts.modulation.lora = &parts.lora;
        } else {
            parts.modulation.parameters_case = GW__MODULATION__PARAMETERS_FSK;
            parts.modulation.fsk = &parts.fsk;
        }
        tx.modulation = &parts.modulation;
        gw__uplink_rx_info__init(&rx);
        // The text is copied into a local buffer because gateway_id takes a non-const char
        // pointer.
        snprintf(euiText, sizeof euiText, "%s", gw->euiStr);
        rx.gateway_id = euiText;
        // The uplink ID is a fresh value from random() for each uplink. It is not derived from the
        // packet.
        rx.uplink_id = uint32_t(random()) * uint32_t(random());
        rx.channel = p->ifChain;
        rx.rf_chain = p->rfChain;
        rx.snr = p->snr;
        rx.rssi = int32_t(p->rssi);
        rx.context = bin(context, 4);
        rx.location = &parts.location;
        if (p->gpsTimeMs) rx.time_since_gps_epoch = &parts.gps;
        if (hasTime) rx.time = &parts.time;
        frame.tx_info = &tx;
        frame.rx_info = &rx;
    }
    packed(&frame, out);
    GWLOG(dbgLevelInfo, "[Uplink] - Protobuf size %d", int(out.size()));
    return true;
}

bool gwProtoStats(bool v4, const gwGateway *gw, const gwStatsExtra &x, std::string &out) {
    Parts parts;
    Gw__GatewayStats st;
    gw__gateway_stats__init(&st);
    uint8_t eui[8];
    char euiText[GW_EUI_STR_LEN];
    // The current form identifies the gateway by its EUI text. The legacy form uses the 8 EUI
    // bytes, most significant first.
    if (v4) {
        snprintf(euiText, sizeof euiText, "%s", gw->euiStr);
        st.gateway_id = euiText;
    } else {
        gwpl::euiMsb(gw, eui);
        st.gateway_id_legacy = bin(eui, 8);
    }
    // Only whole seconds are sent. The nanos keep their initial value.
    parts.time.seconds = int64_t(time(nullptr));
    st.time = &parts.time;
    if (gw->posKnown) {
        locationOf(gw, &parts.location);
        st.location = &parts.location;
    }
    st.rx_packets_received = gw->rxnb;
    st.rx_packets_received_ok = gw->rxok;
    st.tx_packets_received = gw->dwnb;
    st.tx_packets_emitted = gw->txnb;
    std::vector<Gw__GatewayStats__MetadataEntry> entries;
    std::vector<std::string> texts;
    // All key and value texts are collected first, interleaved, so the pointers taken below refer
    // to a vector that no longer grows.
    metadataForEachPair(x.metadata, [&](const std::string &k, const std::string &v) {
        texts.push_back(k);
        texts.push_back(v);
    });
    // entries is sized once, before any pointer to an element is stored, so ptrs stays valid until
    // packing.
    entries.resize(texts.size() / 2);
    std::vector<Gw__GatewayStats__MetadataEntry *> ptrs;
    for (size_t i = 0; i < entries.size(); i++) {
        gw__gateway_stats__metadata_entry__init(&entries[i]);
        entries[i].key = texts[2 * i].data();
        entries[i].value = texts[2 * i + 1].data();
        ptrs.push_back(&entries[i]);
    }
    st.n_metadata = ptrs.size();
    st.metadata = ptrs.data();
    // A local copy keeps the text alive until packing and supplies "unknown" when none is given.
    std::string version = x.configVersion ? x.configVersion : "unknown";
    st.config_version = version.data();
    packed(&st, out);
    GWLOG(dbgLevelInfo, "Stats : Protobuf size %d", int(out.size()));
    return true;
}

bool gwProtoTxAck(bool v4, const gwGateway *gw, const char *error, const gwBridgeDownlink *match, std::string &out) {
    Gw__DownlinkTxAck ack;
    gw__downlink_tx_ack__init(&ack);
    Gw__DownlinkTxAckItem item;
    gw__downlink_tx_ack_item__init(&item);
    item.status = ackStatusOf(error);
    // Each acknowledgement carries exactly one item, whose status comes from the error name.
    Gw__DownlinkTxAckItem *items[] = {&item};
    ack.n_items = 1;
    ack.items = items;
    uint8_t eui[8];
    char euiText[GW_EUI_STR_LEN];
    if (v4) {
        snprintf(euiText, sizeof euiText, "%s", gw->euiStr);
        ack.gateway_id = euiText;
        // With no match the downlink ID is left at its default, so the backend gets an
        // acknowledgement that names no downlink.
        if (match) ack.downlink_id = match->token;
    } else {
        gwpl::euiMsb(gw, eui);
        ack.gateway_id_legacy = bin(eui, 8);
        if (match) ack.downlink_id_legacy = bin(match->downlinkId, 16);
    }
    packed(&ack, out);
    GWLOG(dbgLevelInfo, "[TxAck] - Protobuf size %d", int(out.size()));
    return true;
}

void gwProtoDownlink(bool v4, const uint8_t *data, size_t len, std::vector<gwDownlinkItem> &items) {
    // A frame that fails to unpack yields a null pointer. The deleter frees a frame that was
    // unpacked on every return path.
    std::unique_ptr<Gw__DownlinkFrame, FrameFree> f(gw__downlink_frame__unpack(nullptr, len, data));
    if (!f) {
        GWLOG(dbgLevelInfo, "Pb unpack ERROR");
        return;
    }
    // A frame with no items is ignored without logging.
    if (!f->n_items) return;
    uint8_t eui[8] = {};
    gwGateway *gw = nullptr;
    if (v4) {
        // The gateway is looked up only when the text is 16 characters long and tarndStrToEui
        // returns 8.
        if (strlen(f->gateway_id) == 16 && tarndStrToEui(f->gateway_id, eui) == 8) gw = gwBridgeGetGateway(eui);
    } else if (f->gateway_id_legacy.len == 8) {
        // The legacy ID arrives most significant byte first. It is stored reversed, so eui[7]
        // holds the first byte, matching the order the log below prints.
        for (int i = 0; i < 8; i++) eui[7 - i] = f->gateway_id_legacy.data[i];
        gw = gwBridgeGetGateway(eui);
    }
    if (!gw) {
        // When the ID had the wrong length, the EUI logged here is all zeros.
        GWLOG(dbgLevelErr, "gateway %02x%02x%02x%02x%02x%02x%02x%02x not found", eui[7], eui[6], eui[5], eui[4],
              eui[3], eui[2], eui[1], eui[0]);
        return;
    }
    // The legacy ID is never read past its decoded length: missing bytes are 0.
    uint8_t id[16] = {};
    // IDs longer than 16 bytes are cut to 16, and shorter ones are padded with zeros.
    if (f->downlink_id_legacy.len)
        memcpy(id, f->downlink_id_legacy.data, std::min(f->downlink_id_legacy.len, sizeof id));
    // Both forms send the same two token bytes that a TX_ACK's low 16 bits are matched against.
    // For example, v4 downlink_id 0x12345678 gives tok1 0x78 and tok2 0x56.
    uint8_t tok1 = v4 ? uint8_t(f->downlink_id) : id[0];
    uint8_t tok2 = v4 ? uint8_t(f->downlink_id >> 8) : id[1];
    for (size_t i = 0; i < f->n_items; i++) {
        const Gw__DownlinkFrameItem *item = f->items[i];
        // An item that cannot be sent is dropped alone; the others still go.
        if (v4 ? !item->tx_info : !item->tx_info_legacy) {
            GWLOG(dbgLevelInfo, "Pb txinfo is NULL");
            continue;
        }
        gwpl::Txpk t;
        // An empty payload, or one over GW_PHY_MAX bytes, is refused before any timing or
        // modulation is read.
        if (item->phy_payload.len == 0 || item->phy_payload.len > GW_PHY_MAX) {
            GWLOG(dbgLevelErr, "%s: payload of %zu bytes, dropped", __func__, item->phy_payload.len);
            continue;
        }
        t.payload.assign(item->phy_payload.data, item->phy_payload.data + item->phy_payload.len);
        if (!(v4 ? v4Item(item, t) : legacyItem(item, t))) continue;
        gwDownlinkItem it{};
        it.gw = gw;
        it.tracked = true;
        if (v4) {
            it.token = f->downlink_id;
        } else {
            // The legacy token holds only the ID's first two bytes, least significant first, so it
            // equals tok1 | tok2 << 8.
            it.token = uint32_t(id[0]) | uint32_t(id[1]) << 8;
            memcpy(it.id, id, sizeof it.id);
        }
        // An item whose datagram does not fit is skipped, and the remaining items are still read.
        if (!gwpl::pullResp(t, tok1, tok2, it.dgram)) continue;
        items.push_back(std::move(it));
    }
}
