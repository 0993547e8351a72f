// Cloud actions: the dispatcher of the classic shadow's "action" key, its
// handlers, and the echo queue that answers each action on the cmdresp
// shadow, one echo in flight at a time and never retried.
//   action_hooks, actions_init     - what the worker and its modules provide
//   action_callback                - the action delta handler
//   key_action_handle, ota_action_handle, log_action_handle,
//   logextend_action_handle, config_action_handle, large_config_apply
//   action_echo_build              - an echo document
//   action_echo_enqueue, action_echo_send, action_echo_ack_cb, action_echo_clear
//   action_log_masked              - a document with its secrets shown as "***"
// ssh (ssh_tunnel.h) and api_cmd (api_cmd.h) have their own modules.
#pragma once

#include "field_key.h"
#include "shadow.h"

#include <cjson/cJSON.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ACTION_ECHO_BUF = 131073,
    ACTION_NAME_MAX = 127,
    ACTION_CLIENT_TOKEN_MAX = 110,
    ACTION_ECHO_ACK_TIMEOUT_S = 10,
};

// Any hook may be NULL: the action that needs it then fails (and echoes as
// a failure does). Hooks returning text return heap text the caller frees.
typedef struct action_hooks {
    // Worker state.
    int (*registered)(void);
    int (*ota_allowed)(void);
    const char *(*company)(void);
    int (*fill_client_token)(char *buf, size_t size);  // NULL: shadow_fill_client_token
    // Field key: the current pair, storing a new one (key file and the
    // present flag), then marks and delta registration; worker_stop when
    // the registration failed.
    void (*field_key_get)(char key[FIELD_KEY_LEN + 1], char iv[FIELD_IV_LEN + 1]);
    int (*field_key_store)(const char *key, const char *iv);
    void (*mark_basic_info)(void);
    int (*register_config_deltas)(void);
    void (*worker_stop)(void);
    // Other modules.
    void (*shadow_ext_delta)(const char *data_json);
    int (*ota_handle)(const char *version, const char *model, const char *url, const char *file,
                      const char *md5, time_t now);
    int (*gateway_live_frame_start)(const char *eui, int period, int duration, const char *token);
    int (*gateway_live_frame_stop)(void);
    int (*gateway_live_frame_extend)(int period, int duration);
    int (*end_device_timer_create)(const char *eui, int period, int duration, const char *token);
    int (*end_device_timer_stop)(const char *eui);
    int (*end_device_timer_extend)(const char *eui, int period, int duration);
    void (*ns_remove_all_applications)(void);
    void (*ns_remove_all_gateways)(void);
    void (*network_server_reset)(void);
    char *(*network_server_request)(const char *request);
    char *(*wifi_scan)(void);  // NULL: dev_get_wifi_scan
    int (*api_cmd_upload)(const char *cid);
    char *(*http_get_text)(const char *url);
    int (*http_put_upload)(const char *url, const char *text);
    int (*factory_reset)(void);  // NULL: dev_factory_reset
    // Publishes an echo on the cmdresp shadow; NULL: shadow_update with the
    // thing name given to actions_init.
    int (*echo_publish)(mqtt_client *client, const char *document, shadow_ack_callback ack);
} action_hooks;

// Hooks are copied; thing_name is copied (the cmdresp shadow's thing).
void actions_init(const action_hooks *hooks, const char *thing_name);

// The action delta handler (shadow_delta_callback).
void action_callback(const char *value, uint32_t value_len, shadow_key_value *item, const char *document);

int key_action_handle(const cJSON *data);
int ota_action_handle(const cJSON *data);
int log_action_handle(const cJSON *data);
int logextend_action_handle(const cJSON *data);
// Starts the large configuration on a detached thread (base64: 0 for
// "lconfig", 1 for "base64lconfig"); the thread echoes. 0 or -1.
int large_config_apply(const cJSON *data, const char *action, const char *cid, int base64);

// The echo document into buf (ACTION_ECHO_BUF bytes): 0, or -1 when it does
// not fit or no client token could be had. data may be NULL.
int action_echo_build(char *buf, size_t size, const char *action, const char *cid, const char *data);
// Builds and queues an echo: 0 or -1.
int action_echo_queue(const char *action, const char *cid, const char *data);

int action_echo_enqueue(const char *text);
int action_echo_send(mqtt_client *client);
void action_echo_ack_cb(const char *thing_name, shadow_action_type action, shadow_ack_status status,
                        const char *document, void *context);
// Drops every queued echo and the one in flight (a new action registration,
// the end of a worker).
void action_echo_clear(void);
size_t action_echo_queued(void);

// Heap text of the document with key, iv, password, token and certificate
// members as "***" (free()).
char *action_log_masked(const cJSON *doc);

#ifdef __cplusplus
}
#endif
