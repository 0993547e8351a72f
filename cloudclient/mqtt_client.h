// MQTT 3.1.1 client of the cloud connection, over the TLS network layer.
// One record holds everything (buffers, 32 subscription slots, mutexes, the
// network): no allocation after init. All work runs on the caller's thread;
// packets are read only inside mqtt_yield or while a call waits for its
// acknowledgement, and handlers run there with the state at 9.
//   mqtt_init, mqtt_free                  - set up / release the record
//   mqtt_connect, mqtt_disconnect         - session (null params: reuse the stored ones)
//   mqtt_yield                            - read, deliver, keep alive, reconnect with back-off
//   mqtt_publish, mqtt_subscribe, mqtt_unsubscribe, mqtt_resubscribe
//   mqtt_attempt_reconnect                - one reconnect now
//   auto-reconnect, state, disconnect counter, handler setters
//   mqtt_topic_matches                    - filter with + and # against a topic
// Answers are cloud_result codes (cloud_result.h).
#pragma once

#include "cloud_result.h"
#include "mqtt_packet.h"
#include "platform_mutex.h"
#include "platform_timer.h"
#include "tls_network.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MQTT_TX_BUF_LEN = 131072,
    MQTT_RX_BUF_LEN = 131072,
    MQTT_NUM_SUBSCRIBE_HANDLERS = 32,
    MQTT_MAX_RECONNECT_WAIT_MS = 128000,
    MQTT_MIN_RECONNECT_WAIT_MS = 1000,
};

typedef enum mqtt_client_state {
    MQTT_STATE_INVALID = 0,
    MQTT_STATE_INITIALIZED = 1,
    MQTT_STATE_CONNECTING = 2,
    MQTT_STATE_CONNECTED_IDLE = 3,
    MQTT_STATE_CONNECTED_YIELD = 4,
    MQTT_STATE_CONNECTED_PUBLISH = 5,
    MQTT_STATE_CONNECTED_SUBSCRIBE = 6,
    MQTT_STATE_CONNECTED_UNSUBSCRIBE = 7,
    MQTT_STATE_CONNECTED_RESUBSCRIBE = 8,
    MQTT_STATE_CONNECTED_IN_HANDLER = 9,
    MQTT_STATE_DISCONNECTING = 10,
    MQTT_STATE_DISCONNECTED_ERROR = 11,
    MQTT_STATE_DISCONNECTED_MANUALLY = 12,
    MQTT_STATE_PENDING_RECONNECT = 13,
} mqtt_client_state;

typedef struct mqtt_client mqtt_client;

// What publish takes and what a message handler receives.
typedef struct mqtt_publish_params {
    uint8_t qos;  // 0 or 1
    uint8_t retained;
    uint8_t dup;
    uint16_t packet_id;  // written by publish for QoS 1
    void *payload;
    size_t payload_len;
} mqtt_publish_params;

// Topic and payload are valid only during the call.
typedef void (*mqtt_message_handler)(mqtt_client *client, const char *topic, uint16_t topic_len,
                                     mqtt_publish_params *params, void *data);
typedef void (*mqtt_disconnect_handler)(mqtt_client *client, void *data);

typedef struct mqtt_init_params {
    bool auto_reconnect;
    const char *host;
    uint16_t port;
    const char *root_ca;
    size_t root_ca_len;
    const char *device_cert;
    size_t device_cert_len;
    const char *private_key;
    size_t private_key_len;
    uint32_t packet_timeout_ms;
    uint32_t command_timeout_ms;
    uint32_t tls_handshake_timeout_ms;
    bool server_verification;
    mqtt_disconnect_handler disconnect_handler;
    void *disconnect_handler_data;
    mqtt_disconnect_handler reconnected_handler;
    void *reconnected_handler_data;
    bool block_on_lock;
} mqtt_init_params;

// A slot is free when its topic is null; the topic text is the caller's and
// must live until it is unsubscribed.
typedef struct mqtt_subscription {
    const char *topic;
    uint16_t topic_len;
    uint8_t qos;
    mqtt_message_handler handler;
    void *handler_data;
} mqtt_subscription;

struct mqtt_client {
    platform_timer ping_timer;
    platform_timer reconnect_delay_timer;
    int32_t state;  // mqtt_client_state
    uint8_t ping_outstanding;
    uint8_t auto_reconnect;
    uint16_t next_packet_id;
    uint32_t packet_timeout_ms;
    uint32_t command_timeout_ms;
    uint32_t keep_alive_interval;
    uint32_t current_reconnect_wait_ms;
    uint32_t disconnect_count;
    uint32_t write_buf_size;
    uint32_t read_buf_size;
    uint32_t read_index;
    uint8_t write_buf[MQTT_TX_BUF_LEN];
    uint8_t read_buf[MQTT_RX_BUF_LEN];
    uint8_t block_on_lock;
    platform_mutex state_mutex;
    platform_mutex tls_read_mutex;
    platform_mutex tls_write_mutex;
    mqtt_connect_params connect_params;
    mqtt_subscription subscriptions[MQTT_NUM_SUBSCRIBE_HANDLERS];
    mqtt_disconnect_handler disconnect_handler;
    void *disconnect_handler_data;
    mqtt_disconnect_handler reconnected_handler;
    void *reconnected_handler_data;
    tls_network network;
    // Bytes of a dropped oversized packet still to be read off the link.
    uint32_t discard_left;
    // Delivery is never re-entered: messages are delivered from here, and a
    // PUBLISH read while a handler runs is appended and delivered after it.
    uint8_t delivering;
    uint32_t deliver_len;
    uint8_t deliver_buf[MQTT_RX_BUF_LEN];
};

int mqtt_init(mqtt_client *client, const mqtt_init_params *params);
int mqtt_free(mqtt_client *client);
int mqtt_connect(mqtt_client *client, const mqtt_connect_params *params);
int mqtt_disconnect(mqtt_client *client);
int mqtt_yield(mqtt_client *client, uint32_t timeout_ms);
int mqtt_publish(mqtt_client *client, const char *topic, uint16_t topic_len, mqtt_publish_params *params);
int mqtt_subscribe(mqtt_client *client, const char *topic, uint16_t topic_len, uint8_t qos,
                   mqtt_message_handler handler, void *handler_data);
int mqtt_unsubscribe(mqtt_client *client, const char *topic, uint16_t topic_len);
int mqtt_resubscribe(mqtt_client *client);
int mqtt_attempt_reconnect(mqtt_client *client);

int mqtt_set_connect_params(mqtt_client *client, const mqtt_connect_params *params);
int mqtt_set_client_state(mqtt_client *client, mqtt_client_state expected, mqtt_client_state state);
mqtt_client_state mqtt_get_client_state(const mqtt_client *client);
int mqtt_set_autoreconnect(mqtt_client *client, bool on);
bool mqtt_is_autoreconnect_enabled(const mqtt_client *client);
bool mqtt_is_connected(const mqtt_client *client);
uint32_t mqtt_get_network_disconnected_count(const mqtt_client *client);
void mqtt_reset_network_disconnected_count(mqtt_client *client);
int mqtt_set_disconnect_handler(mqtt_client *client, mqtt_disconnect_handler handler, void *data);

bool mqtt_topic_matches(const char *filter, const char *topic, uint16_t topic_len);

#ifdef __cplusplus
}
#endif
