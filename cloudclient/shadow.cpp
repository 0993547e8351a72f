/*
 * Runs the device-shadow protocol over the MQTT client, with all state held in the single
 * file-wide record S. Each request goes through shadow_action. It tokenizes the outgoing document
 * to find a clientToken, shares or subscribes the accepted/rejected topic pair, publishes, and
 * parks an ack slot. ack_handler matches answers to that slot by token, and expire_acks fires
 * timeouts from shadow_yield; both then drop one reference to the pair. delta_handler filters
 * deltas by a per-shadow version and feeds each matching registration. shadow_init comes before
 * shadow_connect, and the shadow_json_* calls build a report in the order init, sections,
 * finalize.
 */
#include "shadow.h"

#include "agent_log.h"
#include "json_out.h"
#include "json_tok.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <syslog.h>
#include <unistd.h>

namespace {

// Topic formats for one shadow, indexed by shadow_index; each %s is filled in the order the field
// comments give.
struct shadow_topics {
    const char *action;  // thing, action
    const char *ack;     // thing, action, "accepted" or "rejected"
    const char *delta;   // thing; null: no delta topic
};

// One row per shadow_index value, in enum order. With a 19-character thing name the longest ack
// topic (gateway_status or gateway_config, "update"/"delete", "accepted"/"rejected") is 74
// characters, inside SHADOW_TOPIC_LEN.
constexpr shadow_topics topics[SHADOW_COUNT] = {
    {.action = "$aws/things/%s/shadow/%s",
     .ack = "$aws/things/%s/shadow/%s/%s",
     .delta = "$aws/things/%s/shadow/update/delta"},
    {.action = "$aws/things/%s/shadow/name/stats/%s", .ack = "$aws/things/%s/shadow/name/stats/%s/%s", .delta = nullptr},
    {.action = "$aws/things/%s/shadow/name/cmdresp/%s",
     .ack = "$aws/things/%s/shadow/name/cmdresp/%s/%s",
     .delta = nullptr},
    {.action = "$aws/things/%s/shadow/name/gateway_config/%s",
     .ack = "$aws/things/%s/shadow/name/gateway_config/%s/%s",
     .delta = "$aws/things/%s/shadow/name/gateway_config/update/delta"},
    {.action = "$aws/things/%s/shadow/name/gateway_status/%s",
     .ack = "$aws/things/%s/shadow/name/gateway_status/%s/%s",
     .delta = "$aws/things/%s/shadow/name/gateway_status/update/delta"},
    {.action = "$aws/things/%s/shadow/name/event/%s",
     .ack = "$aws/things/%s/shadow/name/event/%s/%s",
     .delta = "$aws/things/%s/shadow/name/event/update/delta"},
};

// Indexed by shadow_action_type, so the enum values 0..2 must stay in this order.
constexpr const char *action_names[] = {"get", "update", "delete"};
constexpr const char *accepted = "accepted";
constexpr const char *rejected = "rejected";
// Slots keep a client token of at most 89 characters. Answers are read with the longer
// rx_token_len, so a longer token in an answer is read in full but can match no slot.
constexpr size_t ack_token_len = 90;
constexpr size_t rx_token_len = 110;
constexpr size_t empty_doc_len = 110;
// How long subscribe_pair blocks after subscribing a new pair before the request is published.
constexpr uint32_t pair_settle_ms = 2000;

// A delta registration: the caller's item and its key, bound to one shadow. Entries are only
// appended, never removed.
struct delta_entry {
    bool used;
    const char *key;
    shadow_delta_callback callback;
    shadow_key_value *item;
    shadow_index index;
};

// A request waiting for its answer, matched by client_token. The thing name, action and index
// rebuild its ack topics when the slot is released.
struct ack_slot {
    bool used;
    platform_timer timeout;
    char client_token[ack_token_len];
    char thing_name[SHADOW_MAX_THING_NAME + 1];
    shadow_action_type action;
    shadow_index index;
    shadow_ack_callback callback;
    void *context;
};

// A reference-counted subscription to one ack topic. free marks an unused record; a persistent
// record keeps its subscription when its count would fall to zero.
struct sub_record {
    uint8_t count;
    uint8_t free;
    uint8_t persistent;
    char topic[SHADOW_TOPIC_LEN];
};

// The layer's one set of state.
struct shadow_state {
    char thing_name[SHADOW_MAX_THING_NAME + 1];
    char client_id[SHADOW_MAX_CLIENT_ID + 1];
    // Action threads take echo tokens while the worker sends its reports.
    std::atomic<uint32_t> token_counter;
    uint32_t versions[SHADOW_COUNT];
    delta_entry deltas[SHADOW_MAX_DELTA_TOKENS];
    uint32_t delta_count;
    uint32_t delta_subscribed;  // bit per shadow index
    char delta_topics[SHADOW_COUNT][SHADOW_TOPIC_LEN];
    char delete_accepted_topic[SHADOW_TOPIC_LEN];
    ack_slot acks[SHADOW_MAX_ACKS];
    sub_record subs[SHADOW_MAX_SUBSCRIPTIONS];
    char rx_buf[SHADOW_RX_BUF_LEN];
    json_token rx_tokens[SHADOW_JSON_TOKENS];
    json_token tx_tokens[SHADOW_JSON_TOKENS];  // requests: never the tokens a handler is walking
    mqtt_client *client;
};

// Shared by every function here and by the MQTT handlers, which run inside shadow_yield.
shadow_state S;

// Packs a shadow index into the void* user data of an MQTT subscription, and data_index unpacks it
// in the handlers.
void *index_data(shadow_index i) { return reinterpret_cast<void *>(intptr_t(i)); }
shadow_index data_index(void *d) { return shadow_index(reinterpret_cast<intptr_t>(d)); }

// Builds an ack topic, for example thing "dev1", SHADOW_STATS, update, accepted gives
// "$aws/things/dev1/shadow/name/stats/update/accepted".
void ack_topic(char (&out)[SHADOW_TOPIC_LEN], const char *thing, shadow_action_type a, shadow_index i,
               const char *suffix) {
    snprintf(out, sizeof out, topics[i].ack, thing, action_names[a], suffix);
}

// Tokenizes text into tokens; 0 tokens on failure (logged).
int tokenize(const char *text, size_t len, json_token *tokens) {
    // A fresh parser on each call, so no state carries over between documents.
    json_tok_parser p;
    json_tok_init(&p);
    int n = json_tok_parse(&p, text, len, tokens, SHADOW_JSON_TOKENS);
    if (n < 0) {
        agent_log(LOG_WARNING, "Failed to parse JSON: %d\n", n);
        return 0;
    }
    // A document that parses but is not an object, such as a bare number, is treated like a parse
    // failure.
    if (n < 1 || tokens[0].type != JSON_OBJECT) {
        agent_log(LOG_WARNING, "Top Level is not an object\n");
        return 0;
    }
    return n;
}

// Copies a received message into the receive buffer and tokenizes it.
bool receive(const mqtt_publish_params *msg) {
    // One byte is kept for the terminator, so at most SHADOW_RX_BUF_LEN - 1 payload bytes are
    // accepted. Both handlers share rx_buf and rx_tokens, which the next received message
    // overwrites.
    if (msg->payload_len > SHADOW_RX_BUF_LEN - 1) {
        agent_log(LOG_WARNING, "Payload larger than RX Buffer");
        return false;
    }
    memcpy(S.rx_buf, msg->payload, msg->payload_len);
    S.rx_buf[msg->payload_len] = '\0';
    if (tokenize(S.rx_buf, msg->payload_len, S.rx_tokens) == 0) {
        agent_log(LOG_WARNING, "Received JSON is not valid");
        return false;
    }
    return true;
}

// Top-level "version" of a tokenized document.
bool top_version(const char *text, const json_token *root, uint32_t *version) {
    const json_token *t = json_object_get(text, root, "version");
    // A leading '-' is rejected here, so a negative version counts as no version rather than being
    // read as unsigned.
    return t && t->type == JSON_PRIMITIVE && text[t->start] != '-' && json_read_uint32(version, text, t) == 0;
}

// Top-level "clientToken" copied into out; false when missing or too long.
bool top_client_token(const char *text, const json_token *root, char *out, size_t size) {
    const json_token *t = json_object_get(text, root, "clientToken");
    if (!t || t->type != JSON_STRING) return false;
    // Token text excludes the quotes, so n is the string's length without a terminator.
    size_t n = size_t(t->end - t->start);
    if (n + 1 > size) {
        agent_log(LOG_WARNING, "Token size %zu too small for string %zu \n", size, n);
        return false;
    }
    memcpy(out, text + t->start, n);
    out[n] = '\0';
    return true;
}

// Parses a delta value into the item's storage when it has room for the type.
void parse_into_item(shadow_key_value *item, const char *text, const json_token *t) {
    // Item storage must be at least as wide as the type. Otherwise nothing is written, but the
    // caller still gets its callback.
    if (!item->data) return;
    size_t need = 0;
    switch (item->type) {
    case SHADOW_JSON_INT32: case SHADOW_JSON_UINT32: case SHADOW_JSON_FLOAT: need = 4; break;
    case SHADOW_JSON_INT16: case SHADOW_JSON_UINT16: need = 2; break;
    case SHADOW_JSON_INT8: case SHADOW_JSON_UINT8: case SHADOW_JSON_BOOL: need = 1; break;
    case SHADOW_JSON_DOUBLE: need = 8; break;
    case SHADOW_JSON_STRING:
        json_read_string(static_cast<char *>(item->data), item->data_len, text, t);
        return;
    // SHADOW_JSON_OBJECT and unknown types are not parsed; their callback only sees the raw value
    // text.
    default: return;
    }
    if (item->data_len < need) return;
    void *d = item->data;
    switch (item->type) {
    case SHADOW_JSON_INT32: json_read_int32(static_cast<int32_t *>(d), text, t); break;
    case SHADOW_JSON_INT16: json_read_int16(static_cast<int16_t *>(d), text, t); break;
    case SHADOW_JSON_INT8: json_read_int8(static_cast<int8_t *>(d), text, t); break;
    case SHADOW_JSON_UINT32: json_read_uint32(static_cast<uint32_t *>(d), text, t); break;
    case SHADOW_JSON_UINT16: json_read_uint16(static_cast<uint16_t *>(d), text, t); break;
    case SHADOW_JSON_UINT8: json_read_uint8(static_cast<uint8_t *>(d), text, t); break;
    case SHADOW_JSON_FLOAT: json_read_float(static_cast<float *>(d), text, t); break;
    case SHADOW_JSON_DOUBLE: json_read_double(static_cast<double *>(d), text, t); break;
    case SHADOW_JSON_BOOL: json_read_bool(static_cast<bool *>(d), text, t); break;
    default: break;
    }
}

// Applies one delta to every registration of the shadow it was subscribed for. A delta with no
// version is never filtered by version.
void delta_handler(mqtt_client *, const char *, uint16_t, mqtt_publish_params *msg, void *data) {
    shadow_index index = data_index(data);
    if (!receive(msg)) return;
    const json_token *root = &S.rx_tokens[0];
    uint32_t version = 0;
    if (top_version(S.rx_buf, root, &version)) {
        // Equal versions are dropped too. With local version 7, a delta with version 7 is ignored
        // and one with version 8 is applied and stored.
        if (S.versions[index] >= version) {
            agent_log(LOG_WARNING, "Old Delta Message received - Ignoring rx: %d local: %d", int(version),
                      int(S.versions[index]));
            return;
        }
        S.versions[index] = version;
    }
    // A registered key is a direct member of "state" or of "state.desired"
    // (the form a desired document published as it is takes).
    const json_token *state = json_object_get(S.rx_buf, root, "state");
    // A delta without an object "state" reaches no callback, but its version has already been
    // stored.
    if (!state || state->type != JSON_OBJECT) return;
    const json_token *desired = json_object_get(S.rx_buf, state, "desired");
    if (desired && desired->type != JSON_OBJECT) desired = nullptr;
    // Entries registered by a callback count from the next delta on.
    uint32_t count = S.delta_count;
    for (uint32_t i = 0; i < count; ++i) {
        delta_entry &e = S.deltas[i];
        if (!e.used || e.index != index || !e.callback) continue;
        const json_token *value = json_object_get(S.rx_buf, state, e.key);
        // A key directly under "state" wins over the same key under "state.desired".
        if (!value && desired) value = json_object_get(S.rx_buf, desired, e.key);
        if (!value) continue;
        parse_into_item(e.item, S.rx_buf, value);
        // The value span points into rx_buf and is not terminated. Strings keep their quotes out,
        // since the token spans only the text between them.
        e.callback(S.rx_buf + value->start, uint32_t(value->end - value->start), e.item, S.rx_buf);
    }
}

// Linear search over records in use; the first record with an exactly equal topic wins.
sub_record *find_sub(const char *topic) {
    for (auto &r : S.subs)
        if (!r.free && strcmp(r.topic, topic) == 0) return &r;
    return nullptr;
}

// Drops one reference of the slot's accepted/rejected topics; the last
// reference of a record that is not persistent unsubscribes it.
void release_subscriptions(const ack_slot &slot) {
    for (const char *suffix : {accepted, rejected}) {
        char topic[SHADOW_TOPIC_LEN];
        ack_topic(topic, slot.thing_name, slot.action, slot.index, suffix);
        sub_record *r = find_sub(topic);
        if (!r) continue;
        // A persistent record at count 1 stays subscribed with count 1. A failed unsubscribe also
        // leaves the record in use with count 1.
        if (r->persistent || r->count != 1) {
            if (r->count > 1) r->count--;
        } else if (mqtt_unsubscribe(S.client, r->topic, uint16_t(strlen(r->topic))) == CLOUD_SUCCESS) {
            *r = sub_record{.count = 0, .free = 1, .persistent = 0, .topic = {}};
        }
    }
}

// Compares only the last strlen(suffix) bytes, so "/accepted" matches any action's accepted topic.
bool ends_with(const char *topic, uint16_t len, const char *suffix) {
    size_t n = strlen(suffix);
    return len >= n && memcmp(topic + len - n, suffix, n) == 0;
}

void ack_handler(mqtt_client *, const char *topic, uint16_t topic_len, mqtt_publish_params *msg, void *data) {
    shadow_index index = data_index(data);
    if (!receive(msg)) return;
    const json_token *root = &S.rx_tokens[0];
    char get_accepted[SHADOW_TOPIC_LEN];
    // Only a get/accepted answer on the exact topic may raise the stored version, and only upward.
    // Other answers leave it alone.
    ack_topic(get_accepted, S.thing_name, SHADOW_GET, index, accepted);
    uint32_t version = 0;
    if (strlen(get_accepted) == topic_len && memcmp(get_accepted, topic, topic_len) == 0 &&
        top_version(S.rx_buf, root, &version) && version > S.versions[index])
        S.versions[index] = version;

    char token[rx_token_len];
    // Answers without a clientToken end here, after the version update above.
    if (!top_client_token(S.rx_buf, root, token, sizeof token)) return;
    shadow_ack_status status;
    if (ends_with(topic, topic_len, "/accepted")) status = SHADOW_ACK_ACCEPTED;
    else if (ends_with(topic, topic_len, "/rejected")) status = SHADOW_ACK_REJECTED;
    else return;
    for (auto &slot : S.acks) {
        if (!slot.used || strcmp(slot.client_token, token) != 0) continue;
        // The slot is copied and freed before the callback, so the callback may start a new
        // request that reuses this slot. The copy then rebuilds the topics to release.
        ack_slot done = slot;
        slot.used = false;
        if (done.callback) done.callback(done.thing_name, done.action, status, S.rx_buf, done.context);
        release_subscriptions(done);
        return;
    }
}

// Called from shadow_yield before MQTT is polled. The document handed to a timeout callback is
// whatever rx_buf last held, not an answer.
void expire_acks() {
    for (auto &slot : S.acks) {
        if (!slot.used || !platform_timer_expired(&slot.timeout)) continue;
        ack_slot done = slot;
        slot.used = false;
        if (done.callback) done.callback(done.thing_name, done.action, SHADOW_ACK_TIMEOUT, S.rx_buf, done.context);
        release_subscriptions(done);
    }
}

int subscribe_record(sub_record *r, const char *thing, shadow_action_type a, shadow_index i, const char *suffix,
                     bool persistent) {
    // The topic is built straight into the record, so find_sub can match it later. ack_handler
    // gets the shadow index as its user data.
    ack_topic(r->topic, thing, a, i, suffix);
    int rc = mqtt_subscribe(S.client, r->topic, uint16_t(strlen(r->topic)), 0, ack_handler, index_data(i));
    if (rc == CLOUD_SUCCESS) {
        r->count = 1;
        r->persistent = persistent;
    }
    return rc;
}

// Subscribes the accepted/rejected pair of a request into two free records.
int subscribe_pair(const char *thing, shadow_action_type a, shadow_index i, bool persistent) {
    sub_record *pair[2] = {};
    int claimed = 0;
    // Claims the first two free records at once, so both topics are held before any subscribe is
    // sent.
    for (auto &r : S.subs) {
        if (claimed < 2 && r.free) {
            pair[claimed++] = &r;
            r.free = 0;
        }
    }
    int rc = CLOUD_SUCCESS;
    if (claimed == 2) {
        rc = subscribe_record(pair[0], thing, a, i, accepted, persistent);
        if (rc == CLOUD_SUCCESS) rc = subscribe_record(pair[1], thing, a, i, rejected, persistent);
        if (rc == CLOUD_SUCCESS) {
            // Give the service time to set the subscriptions up before the request.
            platform_timer settle;
            platform_timer_countdown_ms(&settle, pair_settle_ms);
            while (!platform_timer_expired(&settle)) usleep(platform_timer_left_ms(&settle) * 1000);
            return CLOUD_SUCCESS;
        }
    }
    // pair[0]->count is 1 only when its subscribe succeeded. That one is undone, and both claimed
    // records are then freed.
    if (claimed > 0 && pair[0]->count == 1)
        mqtt_unsubscribe(S.client, pair[0]->topic, uint16_t(strlen(pair[0]->topic)));
    for (int k = 0; k < claimed; ++k) *pair[k] = sub_record{.count = 0, .free = 1, .persistent = 0, .topic = {}};
    return rc;
}

int shadow_action(const char *thing, shadow_action_type action, shadow_index index, const char *doc, size_t len,
                  shadow_ack_callback cb, void *ctx, uint8_t timeout_sec, bool persistent) {
    // Rejects a thing name that would be cut in the slot or in a topic, and an index outside the
    // topic table.
    if (strlen(thing) > SHADOW_MAX_THING_NAME || unsigned(index) >= SHADOW_COUNT) return CLOUD_NULL_ARG;
    char token[ack_token_len];
    bool has_token = false;
    // Uses tx_tokens rather than rx_tokens, because this can run from a callback inside a handler
    // that is still walking rx_tokens.
    if (int n = tokenize(doc, len, S.tx_tokens); n > 0)
        has_token = top_client_token(doc, &S.tx_tokens[0], token, sizeof token);

    ack_slot *slot = nullptr;
    int rc = CLOUD_SUCCESS;
    // A request is tracked only when the document carries a clientToken and a callback is given.
    // Otherwise it is published with no subscriptions and no slot.
    if (has_token && cb) {
        for (auto &s : S.acks) {
            if (!s.used) {
                slot = &s;
                break;
            }
        }
        // With all SHADOW_MAX_ACKS slots waiting, the request is refused before anything is
        // subscribed or published.
        if (!slot) return CLOUD_FAILURE;
        char acc[SHADOW_TOPIC_LEN], rej[SHADOW_TOPIC_LEN];
        ack_topic(acc, thing, action, index, accepted);
        ack_topic(rej, thing, action, index, rejected);
        sub_record *a = find_sub(acc), *r = find_sub(rej);
        if (a && r) {
            a->count++;
            r->count++;
            // A reused pair takes the persistence flag of the latest request, for both topics.
            a->persistent = r->persistent = persistent;
        } else {
            rc = subscribe_pair(thing, action, index, persistent);
        }
    }
    if (rc != CLOUD_SUCCESS) return rc;
    char topic[SHADOW_TOPIC_LEN];
    snprintf(topic, sizeof topic, topics[index].action, thing, action_names[action]);
    mqtt_publish_params msg{};
    msg.qos = 0;
    msg.payload = const_cast<char *>(doc);
    msg.payload_len = len;
    rc = mqtt_publish(S.client, topic, uint16_t(strlen(topic)), &msg);
    // The slot is filled only after a successful publish, and its timeout starts counting from
    // here.
    if (rc == CLOUD_SUCCESS && slot) {
        slot->used = true;
        memcpy(slot->client_token, token, sizeof token);
        snprintf(slot->thing_name, sizeof slot->thing_name, "%s", thing);
        slot->action = action;
        slot->index = index;
        slot->callback = cb;
        slot->context = ctx;
        platform_timer_countdown_sec(&slot->timeout, timeout_sec);
    }
    return rc;
}

// Tokens read "<client id>-<counter>", for example "dev-3" and then "dev-4". The atomic
// post-increment gives each caller its own number.
void next_client_token(json_out &out) {
    char token[SHADOW_MAX_CLIENT_ID + 16];
    snprintf(token, sizeof token, "%s-%d", S.client_id, int(S.token_counter++));
    out.string(token);
}

// A formatting error is reported ahead of running out of room.
int step_result(const json_out &out) {
    if (out.failed) return CLOUD_JSON_ERROR;
    return out.fits() ? CLOUD_SUCCESS : CLOUD_JSON_TRUNCATED;
}

// Writes one value followed by a comma. add_section removes the last comma of a section.
void print_value(json_out &out, const shadow_key_value *item) {
    const void *d = item->data;
    switch (item->type) {
    case SHADOW_JSON_INT32: out.printf("%i,", *static_cast<const int32_t *>(d)); break;
    case SHADOW_JSON_INT16: out.printf("%hi,", *static_cast<const int16_t *>(d)); break;
    case SHADOW_JSON_INT8: out.printf("%hhi,", *static_cast<const int8_t *>(d)); break;
    case SHADOW_JSON_UINT32: out.printf("%u,", *static_cast<const uint32_t *>(d)); break;
    case SHADOW_JSON_UINT16: out.printf("%hu,", *static_cast<const uint16_t *>(d)); break;
    case SHADOW_JSON_UINT8: out.printf("%hhu,", *static_cast<const uint8_t *>(d)); break;
    case SHADOW_JSON_FLOAT:
    case SHADOW_JSON_DOUBLE: {
        double v = item->type == SHADOW_JSON_FLOAT ? *static_cast<const float *>(d) : *static_cast<const double *>(d);
        // JSON has no NaN or infinity.
        if (std::isfinite(v)) out.printf("%f,", v);
        else out.printf("null,");
        break;
    }
    case SHADOW_JSON_BOOL: out.printf("%s,", *static_cast<const bool *>(d) ? "true" : "false"); break;
    // out.string writes a quoted JSON string, while SHADOW_JSON_OBJECT inserts the text as it is.
    case SHADOW_JSON_STRING:
        out.string(static_cast<const char *>(d));
        out.put(',');
        break;
    case SHADOW_JSON_OBJECT: out.printf("%s,", static_cast<const char *>(d)); break;
    default: break;
    }
}

// Appends "name":{...}, at the current end of buf, which is the first NUL within size. The
// trailing comma is there for the next section or for shadow_json_finalize.
int add_section(char *buf, size_t size, const char *name, bool null_item_is_error, uint8_t count, va_list ap) {
    if (!buf) return CLOUD_NULL_ARG;
    size_t used = strnlen(buf, size);
    // Needs at least two free bytes past the text before it starts writing.
    if (size - used < 2) return CLOUD_JSON_ERROR;
    json_out out(buf, size, used);
    out.printf("\"%s\":{", name);
    if (int rc = step_result(out); rc != CLOUD_SUCCESS) return rc;
    bool any = false;
    for (uint8_t i = 0; i < count; ++i) {
        auto *item = va_arg(ap, shadow_key_value *);
        if (!item) {
            // The desired section rejects a null item; the reported section skips it. Both skip
            // items lacking a key or data.
            if (null_item_is_error) return CLOUD_NULL_ARG;
            continue;
        }
        if (!item->key || !item->data) continue;
        out.printf("\"%s\":", item->key);
        print_value(out, item);
        if (int rc = step_result(out); rc != CLOUD_SUCCESS) return rc;
        any = true;
    }
    // The last item's comma becomes the section's end; an empty section is {}.
    if (any) out.len--;
    out.printf("},");
    return step_result(out);
}

}  // namespace

extern "C" {

// Timeouts and server verification are fixed here, not taken from params. On success, versions,
// delta registrations and the token counter start over; ack slots and subscription records are
// reset by shadow_connect.
int shadow_init(mqtt_client *client, const shadow_init_params *p) {
    if (!client || !p) return CLOUD_NULL_ARG;
    mqtt_init_params m{};
    m.auto_reconnect = p->auto_reconnect;
    m.host = p->host;
    m.port = p->port;
    m.root_ca = p->root_ca;
    m.root_ca_len = p->root_ca_len;
    m.device_cert = p->device_cert;
    m.device_cert_len = p->device_cert_len;
    m.private_key = p->private_key;
    m.private_key_len = p->private_key_len;
    m.packet_timeout_ms = 5000;
    m.command_timeout_ms = 20000;
    m.tls_handshake_timeout_ms = 5000;
    m.server_verification = true;
    m.disconnect_handler = p->disconnect_handler;
    m.reconnected_handler = p->reconnected_handler;
    m.block_on_lock = false;
    int rc = mqtt_init(client, &m);
    if (rc != CLOUD_SUCCESS) return rc;
    S.token_counter = 0;
    for (auto &v : S.versions) v = 0;
    for (auto &e : S.deltas) e = delta_entry{};
    S.delta_count = 0;
    S.delta_subscribed = 0;
    return CLOUD_SUCCESS;
}

int shadow_connect(mqtt_client *client, const shadow_connect_params *p) {
    if (!client || !p || !p->client_id || !p->thing_name) return CLOUD_NULL_ARG;
    // A topic is never built from a cut thing name.
    if (strlen(p->thing_name) > SHADOW_MAX_THING_NAME) return CLOUD_NULL_ARG;
    snprintf(S.thing_name, sizeof S.thing_name, "%s", p->thing_name);
    // The client id is copied with its given length, so it need not be terminated. Past
    // SHADOW_MAX_CLIENT_ID characters it is cut here, but it is sent to the broker whole.
    snprintf(S.client_id, sizeof S.client_id, "%.*s", int(p->client_id_len), p->client_id);
    mqtt_connect_params cp{};
    cp.protocol_level = 4;
    cp.keep_alive_sec = 60;
    cp.clean_session = 1;
    cp.client_id = p->client_id;
    cp.client_id_len = p->client_id_len;
    int rc = mqtt_connect(client, &cp);
    if (rc != CLOUD_SUCCESS) return rc;
    // Ack slots and subscription records are reset only after a successful connect, so a failed
    // connect leaves them as they were.
    for (auto &a : S.acks) a.used = false;
    for (auto &r : S.subs) r = sub_record{.count = 0, .free = 1, .persistent = 0, .topic = {}};
    S.client = client;
    // Subscribes at QoS 1 to the classic shadow's delete/accepted topic only. The handler's user
    // data is the stored thing name.
    if (p->delete_accepted_handler) {
        snprintf(S.delete_accepted_topic, sizeof S.delete_accepted_topic, "$aws/things/%s/shadow/delete/accepted",
                 S.thing_name);
        rc = mqtt_subscribe(client, S.delete_accepted_topic, uint16_t(strlen(S.delete_accepted_topic)), 1,
                            p->delete_accepted_handler, S.thing_name);
    }
    return rc;
}

// The first registration for a shadow subscribes its delta topic; later ones only add an entry.
// Stats and cmdresp have no delta topic and fail here.
int shadow_register_delta(mqtt_client *client, shadow_key_value *item, shadow_index index) {
    if (!client || !item) return CLOUD_NULL_ARG;
    if (!mqtt_is_connected(client)) return CLOUD_SHADOW_NOT_CONNECTED;
    if (unsigned(index) >= SHADOW_COUNT) return CLOUD_FAILURE;
    int rc = CLOUD_SUCCESS;
    uint32_t bit = 1u << index;
    if (!(S.delta_subscribed & bit)) {
        if (!topics[index].delta) return CLOUD_FAILURE;
        snprintf(S.delta_topics[index], SHADOW_TOPIC_LEN, topics[index].delta, S.thing_name);
        rc = mqtt_subscribe(client, S.delta_topics[index], uint16_t(strlen(S.delta_topics[index])), 0, delta_handler,
                            index_data(index));
        S.delta_subscribed |= bit;
    }
    // The capacity check comes after the subscription, so a full table still leaves the shadow
    // subscribed.
    if (S.delta_count >= SHADOW_MAX_DELTA_TOKENS) return CLOUD_FAILURE;
    S.deltas[S.delta_count++] = delta_entry{true, item->key, item->delta_callback, item, index};
    return rc;
}

int shadow_update(mqtt_client *client, const char *thing, shadow_index index, const char *doc,
                  shadow_ack_callback cb, void *ctx, uint8_t timeout_sec, bool persistent) {
    if (!client || !thing || !doc) return CLOUD_NULL_ARG;
    if (!mqtt_is_connected(client)) return CLOUD_SHADOW_NOT_CONNECTED;
    // The document's length is taken with strlen, so it must be terminated.
    return shadow_action(thing, SHADOW_UPDATE, index, doc, strlen(doc), cb, ctx, timeout_sec, persistent);
}

static int request_with_token(mqtt_client *client, const char *thing, shadow_action_type action, shadow_index index,
                              shadow_ack_callback cb, void *ctx, uint8_t timeout_sec, bool persistent) {
    if (!client || !thing) return CLOUD_NULL_ARG;
    if (!mqtt_is_connected(client)) return CLOUD_SHADOW_NOT_CONNECTED;
    // Builds {"clientToken":"<client id>-<n>"}, which gives every get and delete a token. With a
    // callback, these requests are therefore always tracked.
    char doc[empty_doc_len];
    json_out out(doc, sizeof doc);
    out.printf("{\"clientToken\":");
    next_client_token(out);
    out.put('}');
    if (!out.fits()) {
        agent_log(LOG_ERR, "Supplied buffer too small to create JSON file\n");
        return CLOUD_FAILURE;
    }
    return shadow_action(thing, action, index, doc, out.len, cb, ctx, timeout_sec, persistent);
}

int shadow_get(mqtt_client *client, const char *thing, shadow_index index, shadow_ack_callback cb, void *ctx,
               uint8_t timeout_sec, bool persistent) {
    return request_with_token(client, thing, SHADOW_GET, index, cb, ctx, timeout_sec, persistent);
}

int shadow_delete(mqtt_client *client, const char *thing, shadow_index index, shadow_ack_callback cb, void *ctx,
                  uint8_t timeout_sec, bool persistent) {
    return request_with_token(client, thing, SHADOW_DELETE, index, cb, ctx, timeout_sec, persistent);
}

int shadow_yield(mqtt_client *client, uint32_t timeout_ms) {
    if (!client) return CLOUD_NULL_ARG;
    // Timeouts fire before this poll delivers any answers, so an answer arriving in the same yield
    // as its deadline finds no slot.
    expire_acks();
    return mqtt_yield(client, timeout_ms);
}

int shadow_disconnect(mqtt_client *client) { return mqtt_disconnect(client); }

int shadow_free(mqtt_client *client) {
    if (!client) return CLOUD_NULL_ARG;
    return mqtt_free(client);
}

int shadow_set_autoreconnect(mqtt_client *client, bool on) { return mqtt_set_autoreconnect(client, on); }

// Takes the next number from the same counter as the built-in tokens, so no number is handed out
// twice.
int shadow_fill_client_token(char *buf, size_t size) {
    if (!buf) return CLOUD_NULL_ARG;
    char token[SHADOW_MAX_CLIENT_ID + 16];
    int n = snprintf(token, sizeof token, "%s-%d", S.client_id, int(S.token_counter++));
    if (n < 0) return CLOUD_JSON_ERROR;
    // Truncation is reported before anything is written, so buf is left untouched.
    if (size_t(n) >= size) return CLOUD_JSON_TRUNCATED;
    memcpy(buf, token, size_t(n) + 1);
    return CLOUD_SUCCESS;
}

// Writes from offset 0, so any earlier text in buf is discarded and the document starts over.
int shadow_json_init(char *buf, size_t size) {
    if (!buf) return CLOUD_NULL_ARG;
    json_out out(buf, size);
    out.printf("{\"state\":{");
    return step_result(out);
}

int shadow_json_add_reported(char *buf, size_t size, uint8_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = add_section(buf, size, "reported", false, count, ap);
    va_end(ap);
    return rc;
}

int shadow_json_add_desired(char *buf, size_t size, uint8_t count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = add_section(buf, size, "desired", true, count, ap);
    va_end(ap);
    return rc;
}

int shadow_json_finalize(char *buf, size_t size) {
    if (!buf) return CLOUD_NULL_ARG;
    size_t used = strnlen(buf, size);
    if (used == 0 || size - used <= 1) return CLOUD_JSON_ERROR;
    // The comma after the last section closes "state".
    json_out out(buf, size, used - 1);
    out.printf("},\"clientToken\":");
    next_client_token(out);
    if (int rc = step_result(out); rc != CLOUD_SUCCESS) return rc;
    // The "thingname" field carries the client id, not the thing name.
    out.printf(",\"thingname\":");
    out.string(S.client_id);
    if (int rc = step_result(out); rc != CLOUD_SUCCESS) return rc;
    out.printf(",\"timestamp\":%lld}", static_cast<long long>(time(nullptr)));
    return step_result(out);
}

}  // extern "C"
