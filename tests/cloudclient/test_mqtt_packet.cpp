// MQTT packet codec against byte layouts of the MQTT 3.1.1 standard: every
// builder's output byte for byte, every parser on good, truncated and
// malformed input (inputs live in exactly-sized heap copies, so a read past
// the end shows under ASan).
#include "cloud_result.h"
#include "mqtt_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Takes the string's characters only, with no terminating NUL, so the lengths of topics and
// identifiers in the expected packets match their length prefixes.
bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }
// Joins the parts in the order given. Expected packets are written as header bytes, length
// prefixes and strings put together this way.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A remaining-length value and its variable-length field. Each byte carries 7 bits, the lowest
// group first, and every byte except the last has its high bit set.
struct RemainingCase {
    size_t value;
    bytes field;
};

// The values sit at each boundary where the field grows. 127 fits in one byte. 128 needs two: 0x80
// is low group 0 with the continuation bit set, and 0x01 is 1 × 128. 16383 is 0x7f + 0x7f × 128,
// the largest two-byte value. 268435455 is the largest four-byte value.
const RemainingCase remaining_cases[] = {
    {0, {0x00}},
    {127, {0x7f}},
    {128, {0x80, 0x01}},
    {16383, {0xff, 0x7f}},
    {16384, {0x80, 0x80, 0x01}},
    {2097151, {0xff, 0xff, 0x7f}},
    {2097152, {0x80, 0x80, 0x80, 0x01}},
    {268435455, {0xff, 0xff, 0xff, 0x7f}},
};

// For each value the test decodes the field, checks the size function, decodes a truncated field,
// and, where a PUBLISH can carry that length, encodes it, checks the buffer limit and parses the
// packet back.
TEST(MqttRemainingLength, EncodedByPublishAndDecoded) {
    for (const auto &c : remaining_cases) {
        SCOPED_TRACE(c.value);
        // Decoding: the field after a header byte, nothing more.
        bytes packet = cat({{0x30}, c.field});
        uint32_t value = 0;
        size_t field_len = 0;
        // The decoder starts at the header byte. field_len counts only the length bytes: 1 for
        // 127, 2 for 128.
        ASSERT_EQ(mqtt_decode_remaining_length(packet.data(), packet.size(), &value, &field_len), CLOUD_SUCCESS);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(field_len, c.field.size());
        EXPECT_EQ(mqtt_remaining_length_size(c.value), c.field.size());
        // One byte of the field missing.
        EXPECT_EQ(mqtt_decode_remaining_length(packet.data(), packet.size() - 1, &value, &field_len),
                  CLOUD_RX_PACKET_SIZE);
        // The lowest values are skipped because the empty topic's length prefix alone takes 2
        // bytes. Values above 2097152 are not encoded, so the 268435455 case never allocates a
        // packet.
        if (c.value < 2 || c.value > 2097152) continue;
        // Encoding: a QoS 0 PUBLISH with an empty topic has remaining length 2 + payload.
        bytes payload(c.value - 2, 0x5a);
        // The buffer is exactly header + field + remaining length. For 128 that is 1 + 2 + 128 =
        // 131 bytes.
        bytes buf(1 + c.field.size() + c.value);
        size_t len = 0;
        // The arguments after the buffer are dup, QoS, retain and packet id (unused at QoS 0),
        // then topic and payload.
        ASSERT_EQ(mqtt_serialize_publish(buf.data(), buf.size(), 0, 0, 0, 0, "", 0, payload.data(),
                                         payload.size(), &len),
                  CLOUD_SUCCESS);
        EXPECT_EQ(len, buf.size());
        // The encoded length field must follow the single header byte, with the same bytes the
        // decoder accepted.
        EXPECT_TRUE(std::equal(c.field.begin(), c.field.end(), buf.begin() + 1));
        // One byte short of the whole packet.
        EXPECT_EQ(mqtt_serialize_publish(buf.data(), buf.size() - 1, 0, 0, 0, 0, "", 0, payload.data(),
                                         payload.size(), &len),
                  CLOUD_TX_PACKET_SIZE);
        // And read back.
        uint8_t dup, qos, retained;
        uint16_t id = 0;
        const char *topic;
        uint16_t topic_len;
        const uint8_t *pl;
        size_t pl_len;
        // The round trip only checks that lengths survive: the whole payload, and a topic of
        // length 0.
        ASSERT_EQ(mqtt_deserialize_publish(&dup, &qos, &retained, &id, &topic, &topic_len, &pl, &pl_len,
                                           buf.data(), buf.size()),
                  CLOUD_SUCCESS);
        EXPECT_EQ(pl_len, payload.size());
        EXPECT_EQ(topic_len, 0);
    }
    // Four bytes with the continuation bit set followed by a fifth byte. MQTT allows at most four
    // length bytes, so this fails as a bad length, not as a short read, even though the bytes are
    // all present.
    bytes five = {0x30, 0xff, 0xff, 0xff, 0xff, 0x01};
    uint32_t value;
    size_t field_len;
    EXPECT_EQ(mqtt_decode_remaining_length(five.data(), five.size(), &value, &field_len), CLOUD_REMAINING_LENGTH);
}

// Protocol level 4, a 60-second keep-alive and clean session. Value-initialisation leaves every
// other field zero or null: no client id, will or credentials.
mqtt_connect_params base_connect() {
    mqtt_connect_params p{};
    p.protocol_level = 4;
    p.keep_alive_sec = 60;
    p.clean_session = 1;
    return p;
}

TEST(MqttConnect, LayoutOfTheStandard) {
    struct Case {
        const char *name;
        mqtt_connect_params params;
        bytes expected;
    };
    // With clean session off and nothing else set, the connect flags byte is 0x00.
    mqtt_connect_params none = base_connect();
    none.clean_session = 0;
    mqtt_connect_params id = base_connect();
    id.client_id = "dev1";
    id.client_id_len = 4;
    // The standard's example flags 0xCE: user name, password, will QoS 1, will, clean session.
    mqtt_connect_params full = id;
    full.keep_alive_sec = 10;
    full.will_flag = 1;
    full.will_qos = 1;
    full.will_topic = "w/t";
    full.will_topic_len = 3;
    full.will_msg = "bye";
    full.will_msg_len = 3;
    full.username = "user";
    full.username_len = 4;
    full.password = "pw";
    full.password_len = 2;
    // Flags 0x26 are will retain 0x20, will 0x04 and clean session 0x02, with will QoS 0. The
    // empty will message is still written, as the zero-length field 0x00 0x00.
    mqtt_connect_params retained_will = id;
    retained_will.will_flag = 1;
    retained_will.will_retained = 1;
    retained_will.will_topic = "w";
    retained_will.will_topic_len = 1;
    retained_will.will_msg = "";
    retained_will.will_msg_len = 0;
    // Flags 0x82 are user name plus clean session. No password field follows the user name.
    mqtt_connect_params user_only = id;
    user_only.username = "?SDK=C&Version=3.0.1";
    user_only.username_len = 20;

    // The first 7 bytes of every CONNECT variable header: the protocol name "MQTT" with its 2-byte
    // length, then level 4.
    const bytes head = cat({{0x00, 0x04}, str("MQTT"), {0x04}});
    // Remaining lengths are 7 head bytes, 1 flags byte and 2 keep-alive bytes, plus the client id
    // with its 2-byte prefix. An empty id gives 12, and "dev1" gives 16. Every further field adds
    // 2 plus its length. For the full case that is 16 + 5 + 5 + 6 + 4 = 36.
    const Case cases[] = {
        {"no client id", none, cat({{0x10, 12}, head, {0x00, 0x00, 60, 0x00, 0x00}})},
        {"client id", id, cat({{0x10, 16}, head, {0x02, 0x00, 60, 0x00, 0x04}, str("dev1")})},
        {"will, user, password", full,
         cat({{0x10, 16 + 4 + 3 + 3 + 2 + 4 + 2 + 2}, head, {0xce, 0x00, 10, 0x00, 0x04}, str("dev1"),
              {0x00, 0x03}, str("w/t"), {0x00, 0x03}, str("bye"), {0x00, 0x04}, str("user"), {0x00, 0x02},
              str("pw")})},
        {"retained will", retained_will,
         cat({{0x10, 16 + 4 + 1}, head, {0x26, 0x00, 60, 0x00, 0x04}, str("dev1"), {0x00, 0x01}, str("w"),
              {0x00, 0x00}})},
        {"user name only", user_only,
         cat({{0x10, 16 + 22}, head, {0x82, 0x00, 60, 0x00, 0x04}, str("dev1"), {0x00, 20},
              str("?SDK=C&Version=3.0.1")})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is sized to the expected packet, so a builder that writes even one extra byte
        // fails under ASan.
        bytes buf(c.expected.size());
        size_t len = 0;
        ASSERT_EQ(mqtt_serialize_connect(buf.data(), buf.size(), &c.params, &len), CLOUD_SUCCESS);
        EXPECT_EQ(len, c.expected.size());
        EXPECT_EQ(buf, c.expected);
        // One byte less than the packet must fail, so the builder checks room for the whole
        // packet, not only for its fixed header.
        bytes shorter(c.expected.size() - 1);
        EXPECT_EQ(mqtt_serialize_connect(shorter.data(), shorter.size(), &c.params, &len), CLOUD_TX_PACKET_SIZE);
    }
}

TEST(MqttConnect, RefusedBeforeWriting) {
    // The buffer is pre-filled with 0xee and compared at the end, so each refused call must return
    // before writing any byte.
    bytes buf(64, 0xee);
    size_t len = 0;
    mqtt_connect_params level3 = base_connect();
    level3.protocol_level = 3;
    // Only level 4 is built. Level 3 is refused with the same result code as a CONNACK protocol
    // refusal.
    EXPECT_EQ(mqtt_serialize_connect(buf.data(), buf.size(), &level3, &len), CLOUD_CONNACK_PROTOCOL);
    // The client id's pointer and length must agree. A pointer with length 0, and a length with a
    // null pointer, are both NULL_ARG.
    mqtt_connect_params id_without_len = base_connect();
    id_without_len.client_id = "x";
    EXPECT_EQ(mqtt_serialize_connect(buf.data(), buf.size(), &id_without_len, &len), CLOUD_NULL_ARG);
    mqtt_connect_params len_without_id = base_connect();
    len_without_id.client_id_len = 3;
    EXPECT_EQ(mqtt_serialize_connect(buf.data(), buf.size(), &len_without_id, &len), CLOUD_NULL_ARG);
    EXPECT_EQ(buf, bytes(64, 0xee));
}

TEST(MqttBuilders, ShortPackets) {
    struct Case {
        const char *name;
        // Builders share this signature. PUBACK's extra packet id is bound by a capture-less
        // lambda, which converts to this function pointer.
        int (*build)(uint8_t *, size_t, size_t *);
        bytes expected;
    };
    const Case cases[] = {
        {"PINGREQ", mqtt_serialize_pingreq, {0xc0, 0x00}},
        {"DISCONNECT", mqtt_serialize_disconnect, {0xe0, 0x00}},
        {"PUBACK", [](uint8_t *b, size_t s, size_t *l) { return mqtt_serialize_puback(b, s, 0x1234, l); },
         {0x40, 0x02, 0x12, 0x34}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes buf(4);
        size_t len = 0;
        ASSERT_EQ(c.build(buf.data(), buf.size(), &len), CLOUD_SUCCESS);
        // Only the first len bytes are compared, because the 4-byte buffer is larger than the
        // 2-byte packets.
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + long(len)), c.expected);
        // Every short builder is expected to refuse a 3-byte buffer, the 2-byte PINGREQ and
        // DISCONNECT included.
        EXPECT_EQ(c.build(buf.data(), 3, &len), CLOUD_TX_PACKET_SIZE);
    }
}

TEST(MqttBuilders, PublishSubscribeUnsubscribe) {
    size_t len = 0;
    const uint8_t payload[] = {'h', 'i'};
    // QoS 0: no packet id; QoS 1: packet id after the topic; dup and retain bits.
    bytes q0(11);
    ASSERT_EQ(mqtt_serialize_publish(q0.data(), q0.size(), 0, 0, 1, 7, "a/b", 3, payload, 2, &len), CLOUD_SUCCESS);
    EXPECT_EQ(bytes(q0.begin(), q0.begin() + long(len)), cat({{0x31, 7, 0x00, 0x03}, str("a/b"), str("hi")}));
    // 0x3a is PUBLISH with dup (0x08) and QoS 1 (0x02). Remaining length 9 adds the 2-byte id
    // 0x0102 between topic and payload, and the 11-byte buffer is filled exactly.
    bytes q1(11);
    ASSERT_EQ(mqtt_serialize_publish(q1.data(), q1.size(), 1, 1, 0, 0x0102, "a/b", 3, payload, 2, &len),
              CLOUD_SUCCESS);
    EXPECT_EQ(q1, cat({{0x3a, 9, 0x00, 0x03}, str("a/b"), {0x01, 0x02}, str("hi")}));
    // QoS 2 is refused with CLOUD_FAILURE, and the untouched buffer shows it is refused before any
    // write.
    bytes untouched(16, 0xee);
    EXPECT_EQ(mqtt_serialize_publish(untouched.data(), untouched.size(), 0, 2, 0, 1, "a", 1, payload, 2, &len),
              CLOUD_FAILURE);
    EXPECT_EQ(untouched, bytes(16, 0xee));

    const char *topics[] = {"a/+", "b/#"};
    const uint16_t lens[] = {3, 3};
    const uint8_t qos[] = {1, 0};
    // 2 header bytes, a 2-byte packet id, and per filter a 2-byte prefix, 3 characters and a QoS
    // byte: 16 bytes. 0x82 is SUBSCRIBE with its required flag bits 0010.
    bytes sub(2 + 2 + 2 * 6);
    ASSERT_EQ(mqtt_serialize_subscribe(sub.data(), sub.size(), 10, 2, topics, lens, qos, &len), CLOUD_SUCCESS);
    EXPECT_EQ(sub, cat({{0x82, 14, 0x00, 10, 0x00, 0x03}, str("a/+"), {0x01, 0x00, 0x03}, str("b/#"), {0x00}}));
    EXPECT_EQ(mqtt_serialize_subscribe(sub.data(), sub.size() - 1, 10, 2, topics, lens, qos, &len),
              CLOUD_TX_PACKET_SIZE);
    // UNSUBSCRIBE (0xa2) carries no QoS byte, so each filter takes 5 bytes and the remaining
    // length is 12.
    bytes unsub(2 + 2 + 2 * 5);
    ASSERT_EQ(mqtt_serialize_unsubscribe(unsub.data(), unsub.size(), 11, 2, topics, lens, &len), CLOUD_SUCCESS);
    EXPECT_EQ(unsub, cat({{0xa2, 12, 0x00, 11, 0x00, 0x03}, str("a/+"), {0x00, 0x03}, str("b/#")}));
    EXPECT_EQ(mqtt_serialize_unsubscribe(unsub.data(), unsub.size() - 1, 11, 2, topics, lens, &len),
              CLOUD_TX_PACKET_SIZE);
}

TEST(MqttParsers, Connack) {
    struct Case {
        bytes packet;
        int expected;
    };
    // Byte 2 is the session-present flag and byte 3 the return code. Codes 1 to 5 map to their own
    // results, and 6 falls to UNKNOWN. Malformed packets fail in their own ways: the wrong type
    // gives FAILURE, a remaining length of 3 gives REMAINING_LENGTH, and missing bytes give
    // RX_PACKET_SIZE.
    const Case cases[] = {
        {{0x20, 0x02, 0x00, 0x00}, CLOUD_CONNACK_ACCEPTED},
        {{0x20, 0x02, 0x01, 0x00}, CLOUD_CONNACK_ACCEPTED},
        {{0x20, 0x02, 0x00, 0x01}, CLOUD_CONNACK_PROTOCOL},
        {{0x20, 0x02, 0x00, 0x02}, CLOUD_CONNACK_IDENTIFIER},
        {{0x20, 0x02, 0x00, 0x03}, CLOUD_CONNACK_UNAVAILABLE},
        {{0x20, 0x02, 0x00, 0x04}, CLOUD_CONNACK_CREDENTIALS},
        {{0x20, 0x02, 0x00, 0x05}, CLOUD_CONNACK_NOT_AUTHORIZED},
        {{0x20, 0x02, 0x00, 0x06}, CLOUD_CONNACK_UNKNOWN},
        {{0x30, 0x02, 0x00, 0x00}, CLOUD_FAILURE},
        {{0x20, 0x03, 0x00, 0x00, 0x00}, CLOUD_REMAINING_LENGTH},
        {{0x20, 0x02, 0x00}, CLOUD_RX_PACKET_SIZE},
        {{0x20}, CLOUD_RX_PACKET_SIZE},
    };
    for (const auto &c : cases) {
        auto *copy = new uint8_t[c.packet.size()];
        memcpy(copy, c.packet.data(), c.packet.size());
        // Both outputs start at 9, so an accepted parse that skips writing the session flag is
        // caught.
        uint8_t session = 9, code = 9;
        EXPECT_EQ(mqtt_deserialize_connack(&session, &code, copy, c.packet.size()), c.expected)
            << testing::PrintToString(c.packet);
        if (c.expected == CLOUD_CONNACK_ACCEPTED) {
            EXPECT_EQ(session, c.packet[2]);
        }
        delete[] copy;
    }
}

// The id starts at 0xeeee, so a parser that writes an id for a QoS 0 PUBLISH is caught.
struct Parsed {
    int rc;
    uint8_t dup = 0, qos = 0, retained = 0;
    uint16_t id = 0xeeee;
    std::string topic, payload;
};

// At least one byte is allocated so an empty input still has a valid buffer, while the parser is
// still told the true size, 0.
Parsed parse_publish(const bytes &packet) {
    auto *copy = new uint8_t[packet.size() ? packet.size() : 1];
    if (!packet.empty()) memcpy(copy, packet.data(), packet.size());
    Parsed r;
    const char *topic = nullptr;
    uint16_t topic_len = 0;
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
    r.rc = mqtt_deserialize_publish(&r.dup, &r.qos, &r.retained, &r.id, &topic, &topic_len, &payload,
                                    &payload_len, copy, packet.size());
    // Topic and payload point into the heap copy, so they are copied into strings before the copy
    // is deleted.
    if (r.rc == CLOUD_SUCCESS) {
        r.topic.assign(topic, topic_len);
        r.payload.assign(reinterpret_cast<const char *>(payload), payload_len);
    }
    delete[] copy;
    return r;
}

TEST(MqttParsers, Publish) {
    Parsed q0 = parse_publish(cat({{0x31, 7, 0x00, 0x03}, str("a/b"), str("hi")}));
    ASSERT_EQ(q0.rc, CLOUD_SUCCESS);
    EXPECT_EQ(q0.retained, 1);
    EXPECT_EQ(q0.qos, 0);
    EXPECT_EQ(q0.id, 0xeeee) << "a QoS 0 PUBLISH has no packet id";
    EXPECT_EQ(q0.topic, "a/b");
    EXPECT_EQ(q0.payload, "hi");
    Parsed q1 = parse_publish(cat({{0x3a, 9, 0x00, 0x03}, str("a/b"), {0x01, 0x02}, str("hi")}));
    ASSERT_EQ(q1.rc, CLOUD_SUCCESS);
    EXPECT_EQ(q1.dup, 1);
    EXPECT_EQ(q1.qos, 1);
    EXPECT_EQ(q1.id, 0x0102);
    EXPECT_EQ(q1.payload, "hi");
    // The payload ends with the packet, not with the bytes given.
    Parsed trailing = parse_publish(cat({{0x30, 5, 0x00, 0x01}, str("a"), str("xy"), str("NEXT")}));
    ASSERT_EQ(trailing.rc, CLOUD_SUCCESS);
    EXPECT_EQ(trailing.payload, "xy");

    struct Bad {
        const char *name;
        bytes packet;
        int expected;
    };
    // Bytes missing from the input give RX_PACKET_SIZE. Contents that do not fit the packet's own
    // remaining length give FAILURE. In the QoS 3 case, 0x36 sets both QoS bits. In the packet id
    // case, 0x32 is QoS 1, whose 2-byte id does not fit in the 1 byte left after the topic.
    const Bad bad[] = {
        {"fewer than 4 bytes", {0x30, 0x02, 0x00}, CLOUD_RX_PACKET_SIZE},
        {"not a PUBLISH", cat({{0x40, 0x02, 0x00, 0x01}}), CLOUD_FAILURE},
        {"QoS 3", cat({{0x36, 5, 0x00, 0x01}, str("a"), {0x00, 0x01}}), CLOUD_FAILURE},
        {"topic past the packet", cat({{0x30, 4, 0x00, 0x09}, str("ab")}), CLOUD_FAILURE},
        {"packet id past the packet", cat({{0x32, 4, 0x00, 0x01}, str("a"), {0x00}}), CLOUD_FAILURE},
        {"remaining length past the bytes", cat({{0x30, 20, 0x00, 0x01}, str("a")}), CLOUD_RX_PACKET_SIZE},
        {"five length bytes", {0x30, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}, CLOUD_REMAINING_LENGTH},
    };
    for (const auto &b : bad) EXPECT_EQ(parse_publish(b.packet).rc, b.expected) << b.name;
}

TEST(MqttParsers, Acks) {
    struct Case {
        const char *name;
        bytes packet;
        int ack_rc, unsuback_rc;
        uint16_t id;
    };
    // The general ack parser takes both PUBACK and UNSUBACK and returns the type. The UNSUBACK
    // parser takes only type 11 (0xb0). Both need a remaining length of exactly 2, and the
    // reserved types 0 and 15 are refused.
    const Case cases[] = {
        {"PUBACK", {0x40, 0x02, 0x12, 0x34}, CLOUD_SUCCESS, CLOUD_FAILURE, 0x1234},
        {"UNSUBACK", {0xb0, 0x02, 0x00, 0x07}, CLOUD_SUCCESS, CLOUD_SUCCESS, 7},
        {"too short", {0x40, 0x02, 0x12}, CLOUD_RX_PACKET_SIZE, CLOUD_RX_PACKET_SIZE, 0},
        {"remaining length 1", {0x40, 0x01, 0x12, 0x00}, CLOUD_FAILURE, CLOUD_FAILURE, 0},
        {"type 0", {0x00, 0x02, 0x12, 0x34}, CLOUD_FAILURE, CLOUD_FAILURE, 0},
        {"type 15", {0xf0, 0x02, 0x12, 0x34}, CLOUD_FAILURE, CLOUD_FAILURE, 0},
        {"length past the bytes", {0x40, 0x05, 0x12, 0x34}, CLOUD_RX_PACKET_SIZE, CLOUD_RX_PACKET_SIZE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto *copy = new uint8_t[c.packet.size()];
        memcpy(copy, c.packet.data(), c.packet.size());
        uint8_t type = 0, dup = 0;
        uint16_t id = 0;
        EXPECT_EQ(mqtt_deserialize_ack(&type, &dup, &id, copy, c.packet.size()), c.ack_rc);
        if (c.ack_rc == CLOUD_SUCCESS) {
            // The returned type is the high nibble of the header byte: 4 for PUBACK, 11 for
            // UNSUBACK.
            EXPECT_EQ(type, c.packet[0] >> 4);
            EXPECT_EQ(id, c.id);
        }
        // The id is reset so the UNSUBACK parser's own write is checked, not the value left by the
        // first parser.
        id = 0;
        EXPECT_EQ(mqtt_deserialize_unsuback(&id, copy, c.packet.size()), c.unsuback_rc);
        if (c.unsuback_rc == CLOUD_SUCCESS) {
            EXPECT_EQ(id, c.id);
        }
        delete[] copy;
    }
}

TEST(MqttParsers, Suback) {
    struct Case {
        const char *name;
        bytes packet;
        int rc;
        std::vector<uint8_t> granted;
    };
    // The granted codes are the bytes after the 2-byte packet id. A failure code 0x80 is passed
    // through as a grant, not as an error. Three codes overflow the 2-slot array given, so the
    // parse fails.
    const Case cases[] = {
        {"one granted", {0x90, 0x03, 0x00, 0x05, 0x01}, CLOUD_SUCCESS, {0x01}},
        {"failure code passes", {0x90, 0x03, 0x00, 0x05, 0x80}, CLOUD_SUCCESS, {0x80}},
        {"two granted", {0x90, 0x04, 0x00, 0x05, 0x00, 0x01}, CLOUD_SUCCESS, {0x00, 0x01}},
        {"three granted", {0x90, 0x05, 0x00, 0x05, 0x00, 0x01, 0x02}, CLOUD_FAILURE, {}},
        {"fewer than 5 bytes", {0x90, 0x02, 0x00, 0x05}, CLOUD_RX_PACKET_SIZE, {}},
        {"not a SUBACK", {0xb0, 0x03, 0x00, 0x05, 0x00}, CLOUD_FAILURE, {}},
        {"remaining length 1", {0x90, 0x01, 0x00, 0x05, 0x00}, CLOUD_FAILURE, {}},
        {"length past the bytes", {0x90, 0x09, 0x00, 0x05, 0x00}, CLOUD_RX_PACKET_SIZE, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto *copy = new uint8_t[c.packet.size()];
        memcpy(copy, c.packet.data(), c.packet.size());
        uint16_t id = 0;
        uint32_t count = 0;
        // Filled with 0xee so the failure cases can show that no code was copied out.
        uint8_t granted[2] = {0xee, 0xee};
        // 2 is the number of granted slots the caller provides, and count receives the number
        // written.
        EXPECT_EQ(mqtt_deserialize_suback(&id, 2, &count, granted, copy, c.packet.size()), c.rc);
        if (c.rc == CLOUD_SUCCESS) {
            EXPECT_EQ(id, 5);
            EXPECT_EQ(std::vector<uint8_t>(granted, granted + count), c.granted);
        } else {
            EXPECT_EQ(granted[0], 0xee);
        }
        delete[] copy;
    }
}

}  // namespace
