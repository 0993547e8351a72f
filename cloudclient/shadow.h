// Device-shadow layer of the cloud connection: the shadow protocol for one
// thing and six shadows over the MQTT client. Requests carry a client token
// and are tracked until their accepted/rejected answer or a timeout; the
// accepted/rejected subscriptions are reference-counted; deltas older than
// the last version seen for their shadow are dropped, and every registered
// key found in a delta's "state" (or in "state.desired") goes to its
// callback.
//   shadow_init, shadow_connect, shadow_yield, shadow_disconnect, shadow_free
//   shadow_register_delta          - a key of a shadow's delta document
//   shadow_update, shadow_get, shadow_delete
//   shadow_set_autoreconnect, shadow_fill_client_token
//   shadow_json_init, _add_reported, _add_desired, _finalize - report documents
// Everything runs on one thread (the agent's worker); handlers and callbacks
// run inside shadow_yield. Answers are cloud_result codes.
#pragma once

#include "mqtt_client.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum shadow_index {
    SHADOW_CLASSIC = 0,
    SHADOW_STATS = 1,
    SHADOW_CMDRESP = 2,
    SHADOW_GATEWAY_CONFIG = 3,
    SHADOW_GATEWAY_STATUS = 4,
    SHADOW_EVENT = 5,
    SHADOW_COUNT = 6,
} shadow_index;

typedef enum shadow_action_type {
    SHADOW_GET = 0,
    SHADOW_UPDATE = 1,
    SHADOW_DELETE = 2,
} shadow_action_type;

typedef enum shadow_ack_status {
    SHADOW_ACK_TIMEOUT = 0,
    SHADOW_ACK_REJECTED = 1,
    SHADOW_ACK_ACCEPTED = 2,
} shadow_ack_status;

typedef enum json_primitive_type {
    SHADOW_JSON_INT32 = 0,
    SHADOW_JSON_INT16 = 1,
    SHADOW_JSON_INT8 = 2,
    SHADOW_JSON_UINT32 = 3,
    SHADOW_JSON_UINT16 = 4,
    SHADOW_JSON_UINT8 = 5,
    SHADOW_JSON_FLOAT = 6,
    SHADOW_JSON_DOUBLE = 7,
    SHADOW_JSON_BOOL = 8,
    SHADOW_JSON_STRING = 9,
    SHADOW_JSON_OBJECT = 10,  // raw JSON text
} json_primitive_type;

enum {
    SHADOW_MAX_THING_NAME = 19,
    SHADOW_MAX_CLIENT_ID = 79,
    SHADOW_TOPIC_LEN = 80,
    SHADOW_MAX_ACKS = 10,
    SHADOW_MAX_SUBSCRIPTIONS = 20,
    SHADOW_MAX_DELTA_TOKENS = 10240,
    SHADOW_JSON_TOKENS = 10240,
    SHADOW_RX_BUF_LEN = 131073,
};

typedef struct shadow_key_value shadow_key_value;
// value and value_len: the key's value in the received document (not
// terminated); document: the whole delta, terminated.
typedef void (*shadow_delta_callback)(const char *value, uint32_t value_len, shadow_key_value *item,
                                      const char *document);

// Caller-owned item of a report or a delta registration.
struct shadow_key_value {
    const char *key;
    void *data;
    size_t data_len;  // bytes available at data
    json_primitive_type type;
    shadow_delta_callback delta_callback;
};

typedef void (*shadow_ack_callback)(const char *thing_name, shadow_action_type action, shadow_ack_status status,
                                    const char *document, void *context);

typedef struct shadow_init_params {
    const char *host;
    uint16_t port;
    const char *root_ca;
    size_t root_ca_len;
    const char *device_cert;
    size_t device_cert_len;
    const char *private_key;
    size_t private_key_len;
    bool auto_reconnect;
    mqtt_disconnect_handler disconnect_handler;
    mqtt_disconnect_handler reconnected_handler;
} shadow_init_params;

typedef struct shadow_connect_params {
    const char *thing_name;  // at most 19 characters
    const char *client_id;
    uint16_t client_id_len;
    mqtt_message_handler delete_accepted_handler;  // may be null
} shadow_connect_params;

int shadow_init(mqtt_client *client, const shadow_init_params *params);
int shadow_connect(mqtt_client *client, const shadow_connect_params *params);
int shadow_register_delta(mqtt_client *client, shadow_key_value *item, shadow_index index);
int shadow_update(mqtt_client *client, const char *thing_name, shadow_index index, const char *document,
                  shadow_ack_callback callback, void *context, uint8_t timeout_sec, bool persistent);
int shadow_get(mqtt_client *client, const char *thing_name, shadow_index index, shadow_ack_callback callback,
               void *context, uint8_t timeout_sec, bool persistent);
int shadow_delete(mqtt_client *client, const char *thing_name, shadow_index index, shadow_ack_callback callback,
                  void *context, uint8_t timeout_sec, bool persistent);
int shadow_yield(mqtt_client *client, uint32_t timeout_ms);
int shadow_disconnect(mqtt_client *client);
int shadow_free(mqtt_client *client);
int shadow_set_autoreconnect(mqtt_client *client, bool on);
// The next client token; unlike the rest of the layer, any thread may ask.
int shadow_fill_client_token(char *buffer, size_t size);

int shadow_json_init(char *buffer, size_t size);
int shadow_json_add_reported(char *buffer, size_t size, uint8_t count, ...);  // shadow_key_value *...
int shadow_json_add_desired(char *buffer, size_t size, uint8_t count, ...);   // shadow_key_value *...
int shadow_json_finalize(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
