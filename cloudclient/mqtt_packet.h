// MQTT 3.1.1 packet codec of the cloud connection client: pure functions that
// write control packets into a caller's buffer and read received ones in
// place, without allocation. Builders take (buffer, size, ..., out length);
// parsers take (out fields..., buffer, length) and never read past length.
// Answers are cloud_result codes (cloud_result.h).
//   builders: CONNECT, PUBLISH (QoS 0/1), PUBACK, SUBSCRIBE, UNSUBSCRIBE,
//             PINGREQ, DISCONNECT
//   parsers:  CONNACK (1 = accepted), PUBLISH, PUBACK, UNSUBACK, SUBACK
//   remaining-length helpers shared with the client's packet reader
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum mqtt_packet_type {
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
};

// Connect options; user name and password are sent when their pointer is set.
typedef struct mqtt_connect_params {
    uint8_t protocol_level;  // must be 4
    const char *client_id;
    uint16_t client_id_len;
    uint16_t keep_alive_sec;
    uint8_t clean_session;
    uint8_t will_flag;
    const char *will_topic;
    uint16_t will_topic_len;
    const char *will_msg;
    uint16_t will_msg_len;
    uint8_t will_retained;
    uint8_t will_qos;
    const char *username;
    uint16_t username_len;
    const char *password;
    uint16_t password_len;
} mqtt_connect_params;

// Bytes that the remaining-length field of a packet with this remaining length takes.
size_t mqtt_remaining_length_size(size_t remaining);
// Decodes a remaining length from bytes 1.. of buf; *field_len is its byte
// count. -35 for a fifth continuation byte, -32 when buf ends inside it.
int mqtt_decode_remaining_length(const uint8_t *buf, size_t len, uint32_t *remaining, size_t *field_len);

int mqtt_serialize_connect(uint8_t *buf, size_t size, const mqtt_connect_params *p, size_t *out_len);
int mqtt_serialize_publish(uint8_t *buf, size_t size, uint8_t dup, uint8_t qos, uint8_t retained,
                           uint16_t packet_id, const char *topic, uint16_t topic_len,
                           const uint8_t *payload, size_t payload_len, size_t *out_len);
int mqtt_serialize_puback(uint8_t *buf, size_t size, uint16_t packet_id, size_t *out_len);
int mqtt_serialize_subscribe(uint8_t *buf, size_t size, uint16_t packet_id, uint32_t count,
                             const char *const *topics, const uint16_t *topic_lens,
                             const uint8_t *qos, size_t *out_len);
int mqtt_serialize_unsubscribe(uint8_t *buf, size_t size, uint16_t packet_id, uint32_t count,
                               const char *const *topics, const uint16_t *topic_lens, size_t *out_len);
int mqtt_serialize_pingreq(uint8_t *buf, size_t size, size_t *out_len);
int mqtt_serialize_disconnect(uint8_t *buf, size_t size, size_t *out_len);

int mqtt_deserialize_connack(uint8_t *session_present, uint8_t *return_code, const uint8_t *buf, size_t len);
int mqtt_deserialize_publish(uint8_t *dup, uint8_t *qos, uint8_t *retained, uint16_t *packet_id,
                             const char **topic, uint16_t *topic_len, const uint8_t **payload,
                             size_t *payload_len, const uint8_t *buf, size_t len);
int mqtt_deserialize_ack(uint8_t *type, uint8_t *dup, uint16_t *packet_id, const uint8_t *buf, size_t len);
int mqtt_deserialize_unsuback(uint16_t *packet_id, const uint8_t *buf, size_t len);
int mqtt_deserialize_suback(uint16_t *packet_id, uint32_t max_count, uint32_t *count,
                            uint8_t *granted_qos, const uint8_t *buf, size_t len);

#ifdef __cplusplus
}
#endif
