/*
 * Encodes MQTT 3.1.1 control packets into a caller's buffer and decodes received ones in place,
 * returning cloud_result codes. Each builder first sums its packet's remaining length. It then
 * passes that sum to packet_fits, which works out the total size and refuses packets that would
 * overrun the buffer. Only after that does it write through writer, which checks no bounds of its
 * own. Parsers run open_packet or mqtt_decode_remaining_length first, so later reads stay inside
 * both len and the packet's declared end. Decoded topics and payloads point into the received
 * buffer instead of being copied.
 */
#include "mqtt_packet.h"

#include "cloud_result.h"

#include <cstring>

namespace {

// The largest value a remaining-length field of four 7-bit groups can hold, 2^28 - 1; larger
// packets are refused before any byte is written.
constexpr size_t max_remaining_length = 268435455;
// Zero-length packets and PUBACK are written only into buffers of at least this size.
constexpr size_t min_short_packet_buffer = 4;

// Writes forward into a buffer whose room was checked beforehand.
struct writer {
    // Cursor that advances past each byte written; for every builder it ends at buf plus the total
    // that packet_fits computed.
    uint8_t *p;
    void byte(uint8_t b) { *p++ = b; }
    void u16(uint16_t v) {
        byte(uint8_t(v >> 8));
        byte(uint8_t(v & 0xff));
    }
    void bytes(const void *src, size_t n) {
        // memcpy is skipped for zero length, so a null source, allowed for an empty payload or
        // client id, is never passed to it.
        if (n) memcpy(p, src, n);
        p += n;
    }
    void string(const char *s, uint16_t n) {
        // Length-prefixed field: two-byte big-endian length, then the raw bytes with no
        // terminator.
        u16(n);
        bytes(s, n);
    }
    void remaining_length(size_t v) {
        // Low 7 bits first, high bit set on every byte but the last; 321 gives 0xC1 then 0x02 (65
        // + 2*128). The do-while makes 0 encode as one byte 0x00.
        do {
            uint8_t b = v % 128;
            v /= 128;
            if (v) b |= 0x80;
            byte(b);
        } while (v);
    }
};

// Type goes in the high nibble, then dup 0x08, QoS 0x02 and retain 0x01; only QoS 1 sets a QoS
// bit, so any other value leaves that field zero.
uint8_t header(int type, uint8_t dup, uint8_t qos, uint8_t retained) {
    return uint8_t(type << 4 | (dup ? 0x08 : 0) | (qos == 1 ? 0x02 : 0) | (retained ? 0x01 : 0));
}

// Room check shared by the builders: the whole packet must fit the buffer.
int packet_fits(size_t size, size_t remaining, size_t *total) {
    if (remaining > max_remaining_length) return CLOUD_TX_PACKET_SIZE;
    *total = 1 + mqtt_remaining_length_size(remaining) + remaining;
    // The total counts the type byte, the length field and the body; a QoS 1 PUBLISH with a 5-byte
    // topic and a 10-byte payload has remaining 2+5+10+2 = 19 and total 1+1+19 = 21.
    return *total <= size ? CLOUD_SUCCESS : CLOUD_TX_PACKET_SIZE;
}

// Builds a packet that is only a fixed header with remaining length 0, using the first byte the
// caller gives.
int short_packet(uint8_t *buf, size_t size, uint8_t first, size_t *out_len) {
    if (!buf || !out_len) return CLOUD_NULL_ARG;
    if (size < min_short_packet_buffer) return CLOUD_TX_PACKET_SIZE;
    buf[0] = first;
    buf[1] = 0;
    *out_len = 2;
    return CLOUD_SUCCESS;
}

// Checks the fixed header and remaining length of a received packet and
// gives the offset of its variable part and its end.
int open_packet(const uint8_t *buf, size_t len, size_t *body, size_t *end) {
    uint32_t remaining = 0;
    size_t field = 0;
    // Succeeds only when the whole declared packet lies inside len; bytes 0x30 0x05 give body 2
    // and end 7, so len must be at least 7.
    int rc = mqtt_decode_remaining_length(buf, len, &remaining, &field);
    if (rc != CLOUD_SUCCESS) return rc;
    *body = 1 + field;
    *end = *body + remaining;
    return *end <= len ? CLOUD_SUCCESS : CLOUD_RX_PACKET_SIZE;
}

uint16_t read_u16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// The caller must already have checked that len is at least 1.
int type_of(const uint8_t *buf) { return buf[0] >> 4; }

// Accepts types 1 through 14, so the values 0 and 15 are refused.
bool valid_type(int type) { return type >= MQTT_CONNECT && type <= MQTT_DISCONNECT; }

}  // namespace

extern "C" {

// The thresholds match where writer::remaining_length needs another byte: 127 takes one byte, 128
// two, 16384 three, 2097152 four.
size_t mqtt_remaining_length_size(size_t remaining) {
    if (remaining < 128) return 1;
    if (remaining < 16384) return 2;
    if (remaining < 2097152) return 3;
    return 4;
}

int mqtt_decode_remaining_length(const uint8_t *buf, size_t len, uint32_t *remaining, size_t *field_len) {
    uint32_t value = 0, multiplier = 1;
    // Starts at index 1 because byte 0 is the fixed header; each byte adds its low 7 bits times
    // 128^(i-1), so 0x80 0x01 gives 128 with field length 2. The i > 4 test comes before the
    // length test, so a fifth continuation byte is reported even where the buffer ends.
    for (size_t i = 1;; ++i) {
        if (i > 4) return CLOUD_REMAINING_LENGTH;
        if (i >= len) return CLOUD_RX_PACKET_SIZE;
        value += (buf[i] & 0x7f) * multiplier;
        multiplier *= 128;
        if (!(buf[i] & 0x80)) {
            *remaining = value;
            *field_len = i;
            return CLOUD_SUCCESS;
        }
    }
}

int mqtt_serialize_connect(uint8_t *buf, size_t size, const mqtt_connect_params *p, size_t *out_len) {
    if (!buf || !p || !out_len) return CLOUD_NULL_ARG;
    // Any level other than 4 is refused with the protocol code before the buffer is touched.
    if (p->protocol_level != 4) return CLOUD_CONNACK_PROTOCOL;
    // The client id pointer and length must be both set or both empty; an empty id is sent as a
    // zero length.
    if ((p->client_id == nullptr) != (p->client_id_len == 0)) return CLOUD_NULL_ARG;
    // 12 is the 10 bytes of protocol name with its prefix, level, flags and keep-alive, plus the
    // client id's two-byte prefix; each will string and credential adds its own prefix.
    size_t remaining = 12 + size_t(p->client_id_len);
    if (p->will_flag) remaining += 4 + size_t(p->will_topic_len) + p->will_msg_len;
    if (p->username) remaining += 2 + size_t(p->username_len);
    if (p->password) remaining += 2 + size_t(p->password_len);
    size_t total = 0;
    if (int rc = packet_fits(size, remaining, &total); rc != CLOUD_SUCCESS) return rc;

    // Flag bits: 1 clean session, 2 will, 3-4 will QoS, 5 will retain, 6 password, 7 user name;
    // the last two follow whether the pointer is set, as the writes below do.
    uint8_t flags = p->clean_session ? 0x02 : 0;
    if (p->will_flag) flags |= uint8_t(0x04 | (p->will_qos & 3) << 3 | (p->will_retained ? 0x20 : 0));
    if (p->password) flags |= 0x40;
    if (p->username) flags |= 0x80;

    writer w{buf};
    w.byte(header(MQTT_CONNECT, 0, 0, 0));
    w.remaining_length(remaining);
    w.string("MQTT", 4);
    w.byte(4);
    w.byte(flags);
    w.u16(p->keep_alive_sec);
    w.string(p->client_id, p->client_id_len);
    if (p->will_flag) {
        w.string(p->will_topic, p->will_topic_len);
        w.string(p->will_msg, p->will_msg_len);
    }
    if (p->username) w.string(p->username, p->username_len);
    if (p->password) w.string(p->password, p->password_len);
    *out_len = total;
    return CLOUD_SUCCESS;
}

int mqtt_serialize_publish(uint8_t *buf, size_t size, uint8_t dup, uint8_t qos, uint8_t retained,
                           uint16_t packet_id, const char *topic, uint16_t topic_len,
                           const uint8_t *payload, size_t payload_len, size_t *out_len) {
    if (!buf || !topic || !out_len || (payload_len && !payload)) return CLOUD_NULL_ARG;
    if (qos > 1) return CLOUD_FAILURE;
    // Only QoS 1 carries a two-byte packet id after the topic; QoS 0 has none.
    size_t remaining = 2 + size_t(topic_len) + payload_len + (qos ? 2 : 0);
    size_t total = 0;
    if (int rc = packet_fits(size, remaining, &total); rc != CLOUD_SUCCESS) return rc;
    writer w{buf};
    w.byte(header(MQTT_PUBLISH, dup, qos, retained));
    w.remaining_length(remaining);
    w.string(topic, topic_len);
    if (qos) w.u16(packet_id);
    w.bytes(payload, payload_len);
    *out_len = total;
    return CLOUD_SUCCESS;
}

int mqtt_serialize_puback(uint8_t *buf, size_t size, uint16_t packet_id, size_t *out_len) {
    if (!buf || !out_len) return CLOUD_NULL_ARG;
    // PUBACK always has remaining length 2 holding only the packet id, so it is a fixed 4 bytes.
    if (size < min_short_packet_buffer) return CLOUD_TX_PACKET_SIZE;
    writer w{buf};
    w.byte(header(MQTT_PUBACK, 0, 0, 0));
    w.byte(2);
    w.u16(packet_id);
    *out_len = 4;
    return CLOUD_SUCCESS;
}

int mqtt_serialize_subscribe(uint8_t *buf, size_t size, uint16_t packet_id, uint32_t count,
                             const char *const *topics, const uint16_t *topic_lens,
                             const uint8_t *qos, size_t *out_len) {
    if (!buf || !topics || !topic_lens || !qos || !out_len) return CLOUD_NULL_ARG;
    // Each filter costs its two-byte prefix, its text and one requested-QoS byte, on top of the
    // two-byte packet id; count 0 yields a packet holding only the id.
    size_t remaining = 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (!topics[i]) return CLOUD_NULL_ARG;
        remaining += size_t(topic_lens[i]) + 3;
    }
    size_t total = 0;
    if (int rc = packet_fits(size, remaining, &total); rc != CLOUD_SUCCESS) return rc;
    writer w{buf};
    // SUBSCRIBE and UNSUBSCRIBE carry the flag value 0x02 in their first byte, set here through
    // the QoS argument.
    w.byte(header(MQTT_SUBSCRIBE, 0, 1, 0));
    w.remaining_length(remaining);
    w.u16(packet_id);
    for (uint32_t i = 0; i < count; ++i) {
        w.string(topics[i], topic_lens[i]);
        w.byte(qos[i]);
    }
    *out_len = total;
    return CLOUD_SUCCESS;
}

int mqtt_serialize_unsubscribe(uint8_t *buf, size_t size, uint16_t packet_id, uint32_t count,
                               const char *const *topics, const uint16_t *topic_lens, size_t *out_len) {
    if (!buf || !topics || !topic_lens || !out_len) return CLOUD_NULL_ARG;
    size_t remaining = 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (!topics[i]) return CLOUD_NULL_ARG;
        // Unsubscribe entries have no QoS byte, hence 2 per entry where subscribe uses 3.
        remaining += size_t(topic_lens[i]) + 2;
    }
    size_t total = 0;
    if (int rc = packet_fits(size, remaining, &total); rc != CLOUD_SUCCESS) return rc;
    writer w{buf};
    w.byte(header(MQTT_UNSUBSCRIBE, 0, 1, 0));
    w.remaining_length(remaining);
    w.u16(packet_id);
    for (uint32_t i = 0; i < count; ++i) w.string(topics[i], topic_lens[i]);
    *out_len = total;
    return CLOUD_SUCCESS;
}

int mqtt_serialize_pingreq(uint8_t *buf, size_t size, size_t *out_len) {
    return short_packet(buf, size, header(MQTT_PINGREQ, 0, 0, 0), out_len);
}

int mqtt_serialize_disconnect(uint8_t *buf, size_t size, size_t *out_len) {
    return short_packet(buf, size, header(MQTT_DISCONNECT, 0, 0, 0), out_len);
}

int mqtt_deserialize_connack(uint8_t *session_present, uint8_t *return_code, const uint8_t *buf, size_t len) {
    if (!session_present || !return_code || !buf) return CLOUD_NULL_ARG;
    if (len < 2) return CLOUD_RX_PACKET_SIZE;
    if (type_of(buf) != MQTT_CONNACK) return CLOUD_FAILURE;
    uint32_t remaining = 0;
    size_t field = 0;
    if (int rc = mqtt_decode_remaining_length(buf, len, &remaining, &field); rc != CLOUD_SUCCESS) return rc;
    // A CONNACK body is exactly the acknowledge flags and the return code.
    if (remaining != 2) return CLOUD_REMAINING_LENGTH;
    if (len < 1 + field + 2) return CLOUD_RX_PACKET_SIZE;
    *session_present = buf[1 + field] & 0x01;
    *return_code = buf[2 + field];
    // Broker codes 0 to 5 map to distinct results and any other code to the unknown one;
    // *return_code still holds the raw byte.
    switch (*return_code) {
    case 0: return CLOUD_CONNACK_ACCEPTED;
    case 1: return CLOUD_CONNACK_PROTOCOL;
    case 2: return CLOUD_CONNACK_IDENTIFIER;
    case 3: return CLOUD_CONNACK_UNAVAILABLE;
    case 4: return CLOUD_CONNACK_CREDENTIALS;
    case 5: return CLOUD_CONNACK_NOT_AUTHORIZED;
    default: return CLOUD_CONNACK_UNKNOWN;
    }
}

int mqtt_deserialize_publish(uint8_t *dup, uint8_t *qos, uint8_t *retained, uint16_t *packet_id,
                             const char **topic, uint16_t *topic_len, const uint8_t **payload,
                             size_t *payload_len, const uint8_t *buf, size_t len) {
    if (!dup || !qos || !retained || !packet_id || !topic || !topic_len || !payload || !payload_len || !buf)
        return CLOUD_NULL_ARG;
    // Four bytes is the smallest PUBLISH: header, one length byte and an empty topic's two-byte
    // length.
    if (len < 4) return CLOUD_RX_PACKET_SIZE;
    if (type_of(buf) != MQTT_PUBLISH) return CLOUD_FAILURE;
    // QoS sits in bits 1-2; the value 3 is refused.
    uint8_t q = (buf[0] >> 1) & 3;
    if (q == 3) return CLOUD_FAILURE;
    size_t pos = 0, end = 0;
    if (int rc = open_packet(buf, len, &pos, &end); rc != CLOUD_SUCCESS) return rc;
    if (pos + 2 > end) return CLOUD_FAILURE;
    uint16_t tlen = read_u16(buf + pos);
    pos += 2;
    // Fields are checked against the packet's declared end, not only len, so a topic length
    // running past the packet fails instead of taking bytes of the next one.
    if (pos + tlen > end) return CLOUD_FAILURE;
    const char *t = reinterpret_cast<const char *>(buf + pos);
    pos += tlen;
    uint16_t id = 0;
    if (q) {
        if (pos + 2 > end) return CLOUD_FAILURE;
        id = read_u16(buf + pos);
        pos += 2;
    }
    *dup = (buf[0] >> 3) & 1;
    *qos = q;
    *retained = buf[0] & 1;
    // Outputs are written only after every check passes; for QoS 0, *packet_id keeps the caller's
    // value. The topic is not null-terminated, and topic and payload point into buf, so they are
    // valid only while buf is unchanged.
    if (q) *packet_id = id;
    *topic = t;
    *topic_len = tlen;
    *payload = buf + pos;
    *payload_len = end - pos;
    return CLOUD_SUCCESS;
}

int mqtt_deserialize_ack(uint8_t *type, uint8_t *dup, uint16_t *packet_id, const uint8_t *buf, size_t len) {
    if (!type || !dup || !packet_id || !buf) return CLOUD_NULL_ARG;
    if (len < 4) return CLOUD_RX_PACKET_SIZE;
    // Any type from 1 to 14 passes here; the caller compares *type with the ack it expects, as
    // mqtt_deserialize_unsuback does.
    if (!valid_type(type_of(buf))) return CLOUD_FAILURE;
    size_t pos = 0, end = 0;
    if (int rc = open_packet(buf, len, &pos, &end); rc != CLOUD_SUCCESS) return rc;
    // Only the first two body bytes, the packet id, are read; any further bytes are ignored.
    if (end - pos < 2) return CLOUD_FAILURE;
    *type = uint8_t(type_of(buf));
    *dup = (buf[0] >> 3) & 1;
    *packet_id = read_u16(buf + pos);
    return CLOUD_SUCCESS;
}

int mqtt_deserialize_unsuback(uint16_t *packet_id, const uint8_t *buf, size_t len) {
    if (!packet_id || !buf) return CLOUD_NULL_ARG;
    uint8_t type = 0, dup = 0;
    uint16_t id = 0;
    int rc = mqtt_deserialize_ack(&type, &dup, &id, buf, len);
    if (rc != CLOUD_SUCCESS) return rc;
    // UNSUBACK shares the ack layout, so only its type is checked afterwards; *packet_id is
    // written only on success.
    if (type != MQTT_UNSUBACK) return CLOUD_FAILURE;
    *packet_id = id;
    return CLOUD_SUCCESS;
}

int mqtt_deserialize_suback(uint16_t *packet_id, uint32_t max_count, uint32_t *count,
                            uint8_t *granted_qos, const uint8_t *buf, size_t len) {
    if (!packet_id || !count || (max_count && !granted_qos) || !buf) return CLOUD_NULL_ARG;
    if (len < 5) return CLOUD_RX_PACKET_SIZE;
    if (type_of(buf) != MQTT_SUBACK) return CLOUD_FAILURE;
    size_t pos = 0, end = 0;
    if (int rc = open_packet(buf, len, &pos, &end); rc != CLOUD_SUCCESS) return rc;
    if (end - pos < 2) return CLOUD_FAILURE;
    // Each byte after the packet id is one granted QoS; remaining length 4 gives 2 codes. More
    // codes than max_count fail with no output written.
    size_t granted = end - pos - 2;
    if (granted > max_count) return CLOUD_FAILURE;
    *packet_id = read_u16(buf + pos);
    pos += 2;
    for (size_t i = 0; i < granted; ++i) granted_qos[i] = buf[pos + i];
    *count = uint32_t(granted);
    return CLOUD_SUCCESS;
}

}  // extern "C"
