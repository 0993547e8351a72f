/*
 * Runs an MQTT client over a TLS network object: connecting, publishing, subscribing, keep-alive
 * pings, and reconnecting with a doubling back-off. All operations share one client state that is
 * changed only by compare-and-set under the state mutex, so an operation starts only from the
 * state it expects. Reads and writes go through single read and write buffers, each guarded by its
 * own mutex. Incoming packets are read in cycle_read; publishes are copied to a delivery buffer
 * and handed to every matching subscription handler. The expected order is mqtt_init,
 * mqtt_connect, then repeated mqtt_yield calls to process traffic, with mqtt_free at the end.
 */
#include "mqtt_client.h"

#include "agent_log.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <syslog.h>

namespace {

// SUBACK return code that marks a refused subscription.
constexpr uint8_t suback_failure = 0x80;
// Capacity of the granted-codes array read from a SUBACK; each SUBSCRIBE here carries one topic.
constexpr uint32_t max_granted = 2;

// Connected means any state whose value lies in the range from idle through in-handler, so this
// depends on the enum's ordering.
bool connected_state(int32_t s) {
    return s >= MQTT_STATE_CONNECTED_IDLE && s <= MQTT_STATE_CONNECTED_IN_HANDLER;
}

// The user name sent instead of the caller's: the client's metrics text.
const char *metrics_text() {
    // Built once on the first call; later calls return the same static buffer.
    static const char *text = [] {
        static char buf[32];
        snprintf(buf, sizeof buf, "?SDK=C&Version=%d.%d.%d", 3, 0, 1);
        return buf;
    }();
    return text;
}

// With block_on_lock off, a held mutex makes the caller fail with the trylock's code instead of
// waiting.
int lock(mqtt_client *c, platform_mutex *m) {
    return c->block_on_lock ? platform_mutex_lock(m) : platform_mutex_trylock(m);
}

// Ids run 1 to 65535 and wrap back to 1, never giving 0: after 65535 the next id is 1.
uint16_t next_packet_id(mqtt_client *c) {
    c->next_packet_id = c->next_packet_id == 65535 ? 1 : uint16_t(c->next_packet_id + 1);
    return c->next_packet_id;
}

// Lengths equal to or above the buffer size are refused, not only larger ones.
int send_packet(mqtt_client *c, size_t length, platform_timer *timer) {
    if (length >= c->write_buf_size) return CLOUD_TX_PACKET_SIZE;
    if (int rc = lock(c, &c->tls_write_mutex); rc != CLOUD_SUCCESS) return rc;
    size_t sent = 0;
    int rc = CLOUD_SUCCESS;
    // The network may write fewer bytes than asked, so the loop resumes at the first unsent byte
    // until everything is written, a write fails, or the timer runs out.
    while (sent < length && !platform_timer_expired(timer)) {
        size_t n = 0;
        rc = c->network.write(&c->network, c->write_buf + sent, length - sent, timer, &n);
        sent += n;
        if (rc != CLOUD_SUCCESS) break;
    }
    // Time running out after a partial write is reported as a write timeout.
    if (rc == CLOUD_SUCCESS && sent < length) rc = CLOUD_TLS_WRITE_TIMEOUT;
    int unlock_rc = platform_mutex_unlock(&c->tls_write_mutex);
    // A failed write is reported ahead of a failed unlock.
    return rc != CLOUD_SUCCESS ? rc : unlock_rc;
}

// Partial network reads keep their bytes (the read index advances) and the
// packet completes in a later cycle; 2 = nothing complete yet.
int read_more(mqtt_client *c, uint8_t *dst, size_t len, platform_timer *timer, uint32_t *index) {
    // n counts the bytes actually read even when the call reports a partial or empty read, so the
    // caller's index never loses bytes.
    size_t n = 0;
    int rc = c->network.read(&c->network, dst, len, timer, &n);
    *index += uint32_t(n);
    if (rc == CLOUD_NOTHING_RECEIVED || rc == CLOUD_TLS_READ_PARTIAL) return CLOUD_NOTHING_TO_READ;
    return rc;
}

// Reads what is left of an oversized packet and throws it away.
int discard(mqtt_client *c, platform_timer *timer) {
    // Reads at most one buffer's worth at a time. An interrupted discard keeps discard_left, and
    // read_packet resumes discarding on its next call.
    while (c->discard_left > 0) {
        uint32_t chunk = c->discard_left < c->read_buf_size ? c->discard_left : c->read_buf_size;
        uint32_t got = 0;
        int rc = read_more(c, c->read_buf, chunk, timer, &got);
        c->discard_left -= got;
        if (rc != CLOUD_SUCCESS) return rc;
    }
    // The packet-size code is returned only once the whole packet has been drained.
    return CLOUD_RX_PACKET_SIZE;
}

// One packet into the read buffer: 0 with its type and length, 2 when none
// is complete, -32 for an oversized packet dropped, or the network's failure.
int read_packet(mqtt_client *c, platform_timer *timer, uint8_t *type, size_t *packet_len) {
    // A pending discard is finished before any new packet is read.
    if (c->discard_left > 0) return discard(c, timer);
    // read_index 0 means no byte of the current packet has been read yet, so the fixed-header byte
    // comes first.
    if (c->read_index == 0) {
        int rc = read_more(c, c->read_buf, 1, timer, &c->read_index);
        if (rc != CLOUD_SUCCESS) return rc;
    }
    uint32_t remaining = 0;
    size_t field = 0;
    // The remaining-length field is read one byte at a time until it decodes. A malformed field
    // resets the index so the next call starts a new packet.
    for (;;) {
        int rc = mqtt_decode_remaining_length(c->read_buf, c->read_index, &remaining, &field);
        if (rc == CLOUD_SUCCESS) break;
        if (rc == CLOUD_REMAINING_LENGTH) {
            c->read_index = 0;
            return rc;
        }
        rc = read_more(c, c->read_buf + c->read_index, 1, timer, &c->read_index);
        if (rc != CLOUD_SUCCESS) return rc;
    }
    // Example: remaining length 200 takes a two-byte field, so total = 1 + 2 + 200 = 203.
    size_t total = 1 + field + remaining;
    if (total >= c->read_buf_size) {
        // Only the bytes not yet read are discarded: with three header bytes read of a 203-byte
        // packet, 200 are left.
        c->discard_left = uint32_t(total - c->read_index);
        c->read_index = 0;
        return discard(c, timer);
    }
    // A partial body read leaves read_index mid-packet, and a later call reads the rest.
    if (c->read_index < total) {
        int rc = read_more(c, c->read_buf + c->read_index, total - c->read_index, timer, &c->read_index);
        if (rc != CLOUD_SUCCESS) return rc;
    }
    // The index is reset before returning, so the packet bytes stay in read_buf only until the
    // next read.
    c->read_index = 0;
    *type = c->read_buf[0] >> 4;
    *packet_len = total;
    return CLOUD_SUCCESS;
}

// The handler state lets a handler call publish and the other operations. If the state is no
// longer the one saved, the set fails and is ignored.
void deliver_message(mqtt_client *c, const char *topic, uint16_t topic_len, mqtt_publish_params *params) {
    auto saved = mqtt_client_state(c->state);
    mqtt_set_client_state(c, saved, MQTT_STATE_CONNECTED_IN_HANDLER);
    for (auto &slot : c->subscriptions) {
        if (!slot.topic) continue;
        // A slot matches on an exact topic or through the wildcard matcher. Every matching slot
        // with a handler is called, so overlapping filters each receive the message.
        bool same = slot.topic_len == topic_len && memcmp(slot.topic, topic, topic_len) == 0;
        if ((same || mqtt_topic_matches(slot.topic, topic, topic_len)) && slot.handler)
            slot.handler(c, topic, topic_len, params, slot.handler_data);
    }
    mqtt_set_client_state(c, MQTT_STATE_CONNECTED_IN_HANDLER, saved);
}

// The acknowledgement gets its own command timeout, separate from any caller's timer.
int send_puback(mqtt_client *c, uint16_t id) {
    platform_timer t;
    platform_timer_countdown_ms(&t, c->command_timeout_ms);
    size_t len = 0;
    int rc = mqtt_serialize_puback(c->write_buf, c->write_buf_size, id, &len);
    return rc == CLOUD_SUCCESS ? send_packet(c, len, &t) : rc;
}

// Delivers every message kept in the delivery buffer, including those that
// arrive while their predecessors' handlers run.
void deliver_kept(mqtt_client *c) {
    // The delivering flag makes nested handle_publish calls only queue their message. deliver_len
    // is re-read on each pass, so packets appended during a handler are delivered in the same
    // loop.
    c->delivering = 1;
    for (uint32_t offset = 0; offset < c->deliver_len;) {
        const uint8_t *packet = c->deliver_buf + offset;
        uint32_t remaining = 0;
        size_t field = 0;
        // Each kept packet was already validated in handle_publish, so its header decodes to the
        // same length used to store it.
        mqtt_decode_remaining_length(packet, c->deliver_len - offset, &remaining, &field);
        size_t len = 1 + field + remaining;
        mqtt_publish_params msg{};
        const char *topic = nullptr;
        uint16_t topic_len = 0;
        const uint8_t *payload = nullptr;
        if (mqtt_deserialize_publish(&msg.dup, &msg.qos, &msg.retained, &msg.packet_id, &topic, &topic_len,
                                     &payload, &msg.payload_len, packet, len) == CLOUD_SUCCESS) {
            msg.payload = const_cast<uint8_t *>(payload);
            deliver_message(c, topic, topic_len, &msg);
        }
        // Packets sit back to back, so the next one starts at offset plus this packet's full
        // length.
        offset += uint32_t(len);
    }
    // The buffer empties only after the last packet, including any nested ones, has been handed
    // out.
    c->deliver_len = 0;
    c->delivering = 0;
}

int handle_publish(mqtt_client *c, size_t len) {
    mqtt_publish_params msg{};
    const char *topic = nullptr;
    uint16_t topic_len = 0;
    const uint8_t *payload = nullptr;
    // The packet is parsed here first so that only valid publishes enter the delivery buffer, and
    // so its QoS and id are known for the acknowledgement.
    int rc = mqtt_deserialize_publish(&msg.dup, &msg.qos, &msg.retained, &msg.packet_id, &topic, &topic_len,
                                      &payload, &msg.payload_len, c->read_buf, len);
    if (rc != CLOUD_SUCCESS) return rc;
    // Kept out of the read buffer, which a handler's own calls read into.
    bool fits = c->deliver_len + len <= sizeof c->deliver_buf;
    if (fits) {
        memcpy(c->deliver_buf + c->deliver_len, c->read_buf, len);
        c->deliver_len += uint32_t(len);
    } else {
        agent_log(LOG_WARNING, "MQTT message on %.*s dropped: no room while a handler runs", int(topic_len), topic);
    }
    // delivering is set only by the outermost call, so a publish read during a handler's own wait
    // lands here.
    if (c->delivering) {
        // Delivered once the running handler returns; acknowledged now.
        return msg.qos ? send_puback(c, msg.packet_id) : CLOUD_SUCCESS;
    }
    deliver_kept(c);
    // For the outermost publish, the PUBACK goes out after every handler has returned.
    return msg.qos ? send_puback(c, msg.packet_id) : CLOUD_SUCCESS;
}

// type is cleared up front so that any early return leaves 0, which matches no awaited type.
int cycle_read(mqtt_client *c, platform_timer *timer, uint8_t *type, size_t *len) {
    *type = 0;
    if (int rc = lock(c, &c->tls_read_mutex); rc != CLOUD_SUCCESS) return rc;
    int rc = read_packet(c, timer, type, len);
    // The read mutex is released before dispatch, so a handler's own publish, whose wait reads
    // through this function again, can take it.
    int unlock_rc = platform_mutex_unlock(&c->tls_read_mutex);
    // Nothing complete and an oversized packet dropped both count as a quiet cycle.
    if (rc == CLOUD_NOTHING_TO_READ || rc == CLOUD_RX_PACKET_SIZE) {
        *type = 0;
        return unlock_rc;
    }
    if (rc != CLOUD_SUCCESS) return rc;
    if (unlock_rc != CLOUD_SUCCESS) return unlock_rc;
    switch (*type) {
    // Acknowledgements are left in read_buf for wait_for_packet to check their ids.
    case MQTT_CONNACK:
    case MQTT_PUBACK:
    case MQTT_PUBREC:
    case MQTT_PUBCOMP:
    case MQTT_SUBACK:
    case MQTT_UNSUBACK:
        return CLOUD_SUCCESS;
    case MQTT_PUBLISH:
        return handle_publish(c, *len);
    case MQTT_PINGRESP:
        c->ping_outstanding = 0;
        // A PINGRESP clears the outstanding ping and restarts the keep-alive countdown.
        platform_timer_countdown_sec(&c->ping_timer, c->keep_alive_interval);
        return CLOUD_SUCCESS;
    default:
        // Any other packet type ends the caller's wait or yield loop with this code.
        return CLOUD_UNEXPECTED_PACKET;
    }
}

// Waits for a packet of the type; acknowledgements count only with the
// awaited packet id, so a late one never answers a newer request. The packet
// stays in the read buffer for the caller; its length is returned in *len.
int wait_for_packet(mqtt_client *c, uint8_t type, uint16_t packet_id, platform_timer *timer, size_t *len) {
    // Packets of other types are still processed by cycle_read while waiting, so publishes are
    // delivered and ping replies handled during the wait.
    for (;;) {
        if (platform_timer_expired(timer)) return CLOUD_ACK_TIMEOUT;
        uint8_t got = 0;
        int rc = cycle_read(c, timer, &got, len);
        if (rc != CLOUD_SUCCESS) return rc;
        if (got != type) continue;
        // CONNACK carries no packet id, so its first arrival ends the wait; mqtt_connect passes 0
        // as the id.
        if (type == MQTT_CONNACK) return CLOUD_SUCCESS;
        uint8_t t = 0, dup = 0;
        uint16_t id = 0;
        if (mqtt_deserialize_ack(&t, &dup, &id, c->read_buf, *len) == CLOUD_SUCCESS && id == packet_id)
            return CLOUD_SUCCESS;
    }
}

// Disconnects first, then frees the network object's resources.
void close_network(mqtt_client *c) {
    c->network.disconnect(&c->network);
    c->network.destroy(&c->network);
}

// A clean DISCONNECT is tried first. If it fails, the link is closed directly. Either way the
// state ends as a disconnect error, and CLOUD_NOT_CONNECTED tells yield_loop to count the drop and
// maybe reconnect.
int handle_disconnect(mqtt_client *c) {
    if (mqtt_disconnect(c) != CLOUD_SUCCESS) {
        c->state = MQTT_STATE_DISCONNECTED_ERROR;
        close_network(c);
    }
    if (c->disconnect_handler) c->disconnect_handler(c, c->disconnect_handler_data);
    c->state = MQTT_STATE_DISCONNECTED_ERROR;
    return CLOUD_NOT_CONNECTED;
}

int keepalive(mqtt_client *c) {
    // A keep-alive of 0 turns pinging off. Otherwise a ping is due only once the countdown has
    // expired.
    if (c->keep_alive_interval == 0 || !platform_timer_expired(&c->ping_timer)) return CLOUD_SUCCESS;
    // A ping still unanswered one full interval after it was sent means the link is dead. With a
    // 60 s keep-alive, a ping sent at 60 s without a reply by 120 s disconnects.
    if (c->ping_outstanding) return handle_disconnect(c);
    platform_timer t;
    platform_timer_countdown_ms(&t, c->command_timeout_ms);
    size_t len = 0;
    int rc = mqtt_serialize_pingreq(c->write_buf, c->write_buf_size, &len);
    if (rc == CLOUD_SUCCESS) rc = send_packet(c, len, &t);
    if (rc != CLOUD_SUCCESS) return handle_disconnect(c);
    c->ping_outstanding = 1;
    platform_timer_countdown_sec(&c->ping_timer, c->keep_alive_interval);
    return CLOUD_SUCCESS;
}

int handle_reconnect(mqtt_client *c) {
    // Until the back-off delay expires, the call only reports that a reconnect is in progress.
    if (!platform_timer_expired(&c->reconnect_delay_timer)) return CLOUD_RECONNECT_IN_PROGRESS;
    // A network object without a link check counts as link down.
    int rc = c->network.is_connected ? c->network.is_connected(&c->network) : CLOUD_LINK_DOWN;
    if (rc == CLOUD_NETWORK_LINK_UP) {
        rc = mqtt_attempt_reconnect(c);
        if (rc == CLOUD_RECONNECTED) {
            // After a reconnect the client is idle, but yield_loop runs in the yield state that
            // mqtt_yield later returns to idle, so the state is moved back to yield here.
            rc = mqtt_set_client_state(c, MQTT_STATE_CONNECTED_IDLE, MQTT_STATE_CONNECTED_YIELD);
            if (rc != CLOUD_SUCCESS) return rc;
            if (c->reconnected_handler) c->reconnected_handler(c, c->reconnected_handler_data);
            return CLOUD_RECONNECTED;
        }
    }
    // Each failed attempt doubles the wait, starting from MQTT_MIN_RECONNECT_WAIT_MS: after k
    // failures it is MIN times 2 to the k. Once it exceeds MQTT_MAX_RECONNECT_WAIT_MS the client
    // gives up.
    c->current_reconnect_wait_ms *= 2;
    if (c->current_reconnect_wait_ms > MQTT_MAX_RECONNECT_WAIT_MS) return CLOUD_RECONNECT_GIVEN_UP;
    platform_timer_countdown_ms(&c->reconnect_delay_timer, c->current_reconnect_wait_ms);
    return rc;
}

int yield_loop(mqtt_client *c, uint32_t timeout_ms) {
    platform_timer yield_timer;
    platform_timer_countdown_ms(&yield_timer, timeout_ms);
    int rc = CLOUD_SUCCESS;
    do {
        if (c->state == MQTT_STATE_PENDING_RECONNECT) {
            // Checked again here because a give-up reported by handle_reconnect is overwritten if
            // the loop continues.
            if (c->current_reconnect_wait_ms > MQTT_MAX_RECONNECT_WAIT_MS) return CLOUD_RECONNECT_GIVEN_UP;
            rc = handle_reconnect(c);
            // In this do-while, continue jumps to the timer check, so reconnect attempts repeat
            // until the yield time runs out.
            continue;
        }
        uint8_t type = 0;
        size_t len = 0;
        rc = cycle_read(c, &yield_timer, &type, &len);
        // Keep-alive runs only after a clean read cycle, including a cycle with nothing to read.
        if (rc == CLOUD_SUCCESS) rc = keepalive(c);
        else if (rc == CLOUD_TLS_READ || rc == CLOUD_TLS_WRITE || rc == CLOUD_TLS_WRITE_TIMEOUT)
            rc = handle_disconnect(c);
        // A lost link is counted even when auto-reconnect is off. With it on, the back-off
        // restarts at the minimum wait and the loop goes on reconnecting.
        if (rc == CLOUD_NOT_CONNECTED) {
            c->disconnect_count++;
            if (!c->auto_reconnect) return CLOUD_NOT_CONNECTED;
            rc = mqtt_set_client_state(c, MQTT_STATE_DISCONNECTED_ERROR, MQTT_STATE_PENDING_RECONNECT);
            if (rc != CLOUD_SUCCESS) return rc;
            c->current_reconnect_wait_ms = MQTT_MIN_RECONNECT_WAIT_MS;
            platform_timer_countdown_ms(&c->reconnect_delay_timer, MQTT_MIN_RECONNECT_WAIT_MS);
            rc = CLOUD_RECONNECT_IN_PROGRESS;
        } else if (rc != CLOUD_SUCCESS) {
            return rc;
        }
    } while (!platform_timer_expired(&yield_timer));
    return rc;
}

// Guard shared by publish, subscribe and unsubscribe: connected, idle or
// inside a handler; moves to the operation's state and remembers the old one.
int enter_operation(mqtt_client *c, mqtt_client_state op, mqtt_client_state *found) {
    // Yield, connecting and other in-operation states are connected but not idle, so they get
    // CLOUD_NOT_IDLE rather than CLOUD_NOT_CONNECTED.
    auto s = mqtt_client_state(c->state);
    if (!connected_state(s)) return CLOUD_NOT_CONNECTED;
    if (s != MQTT_STATE_CONNECTED_IDLE && s != MQTT_STATE_CONNECTED_IN_HANDLER) return CLOUD_NOT_IDLE;
    *found = s;
    // The state moves through compare-and-set, so a concurrent change between the check and the
    // set returns CLOUD_STATE_CHANGE.
    return mqtt_set_client_state(c, s, op);
}

// The state is restored even when the operation failed, but the operation's error takes precedence
// over a failed restore.
int leave_operation(mqtt_client *c, mqtt_client_state op, mqtt_client_state found, int rc) {
    int back = mqtt_set_client_state(c, op, found);
    return rc == CLOUD_SUCCESS ? back : rc;
}

// SUBSCRIBE for one topic and its SUBACK; a granted 0x80 is a refusal.
int subscribe_one(mqtt_client *c, const char *topic, uint16_t topic_len, uint8_t qos, int *free_slot) {
    platform_timer t;
    platform_timer_countdown_ms(&t, c->command_timeout_ms);
    uint16_t id = next_packet_id(c);
    size_t len = 0;
    // The packet is serialized before a slot is sought, so a full table is found only after the id
    // has been consumed.
    int rc = mqtt_serialize_subscribe(c->write_buf, c->write_buf_size, id, 1, &topic, &topic_len, &qos, &len);
    if (rc != CLOUD_SUCCESS) return rc;
    // Only new subscriptions ask for a slot. mqtt_resubscribe passes null because its topics
    // already hold one.
    if (free_slot) {
        *free_slot = -1;
        for (int i = 0; i < MQTT_NUM_SUBSCRIBE_HANDLERS; ++i) {
            if (!c->subscriptions[i].topic) {
                *free_slot = i;
                break;
            }
        }
        if (*free_slot < 0) return CLOUD_NO_SUBSCRIPTION_SLOT;
    }
    if ((rc = send_packet(c, len, &t)) != CLOUD_SUCCESS) return rc;
    size_t ack_len = 0;
    if ((rc = wait_for_packet(c, MQTT_SUBACK, id, &t, &ack_len)) != CLOUD_SUCCESS) return rc;
    uint16_t ack_id = 0;
    uint32_t count = 0;
    uint8_t granted[max_granted] = {};
    rc = mqtt_deserialize_suback(&ack_id, max_granted, &count, granted, c->read_buf, ack_len);
    if (rc != CLOUD_SUCCESS) return rc;
    for (uint32_t i = 0; i < count; ++i)
        if (granted[i] == suback_failure) return CLOUD_FAILURE;
    return CLOUD_SUCCESS;
}

}  // namespace

extern "C" {

bool mqtt_topic_matches(const char *filter, const char *topic, uint16_t topic_len) {
    // A null filter or topic matches nothing.
    if (!filter || !topic) return false;
    const char *f = filter;
    uint16_t i = 0;
    while (*f && i < topic_len) {
        // A topic level separator can only be matched by a '/' in the filter, so a wildcard never
        // spans levels here.
        if (topic[i] == '/' && *f != '/') break;
        if (*f != '+' && *f != '#' && *f != topic[i]) break;
        if (*f == '+') {
            while (i + 1 < topic_len && topic[i + 1] != '/') i++;
        } else if (*f == '#') {
            // '#' consumes the rest of the topic; the increment below makes i equal topic_len.
            i = uint16_t(topic_len - 1);
        }
        f++;
        i++;
    }
    // The topic must be used up exactly and the filter must end too, so a filter with extra
    // characters never matches.
    return i == topic_len && *f == '\0';
}

// Compare-and-set: the state changes only if it still equals expected, otherwise
// CLOUD_STATE_CHANGE is returned and nothing changes.
int mqtt_set_client_state(mqtt_client *c, mqtt_client_state expected, mqtt_client_state state) {
    if (!c) return CLOUD_NULL_ARG;
    if (int rc = lock(c, &c->state_mutex); rc != CLOUD_SUCCESS) return rc;
    int rc = CLOUD_STATE_CHANGE;
    if (c->state == expected) {
        c->state = state;
        rc = CLOUD_SUCCESS;
    }
    int unlock_rc = platform_mutex_unlock(&c->state_mutex);
    return rc == CLOUD_SUCCESS ? unlock_rc : rc;
}

mqtt_client_state mqtt_get_client_state(const mqtt_client *c) {
    return c ? mqtt_client_state(c->state) : MQTT_STATE_INVALID;
}

// The caller's params are copied whole, but the user name is always replaced by the metrics text.
int mqtt_set_connect_params(mqtt_client *c, const mqtt_connect_params *p) {
    if (!c || !p) return CLOUD_NULL_ARG;
    c->connect_params = *p;
    c->connect_params.username = metrics_text();
    c->connect_params.username_len = uint16_t(strlen(metrics_text()));
    return CLOUD_SUCCESS;
}

int mqtt_init(mqtt_client *c, const mqtt_init_params *p) {
    if (!c || !p) return CLOUD_NULL_ARG;
    // The state is set to invalid first, so any failed init leaves the client unusable by every
    // state check.
    c->state = MQTT_STATE_INVALID;
    if (!p->host || !p->port || !p->root_ca || !p->device_cert || !p->private_key) return CLOUD_NULL_ARG;
    for (auto &slot : c->subscriptions) slot = mqtt_subscription{};
    c->write_buf_size = MQTT_TX_BUF_LEN;
    c->read_buf_size = MQTT_RX_BUF_LEN;
    c->read_index = 0;
    c->discard_left = 0;
    c->delivering = 0;
    c->deliver_len = 0;
    c->packet_timeout_ms = p->packet_timeout_ms;
    c->command_timeout_ms = p->command_timeout_ms;
    c->disconnect_handler = p->disconnect_handler;
    c->disconnect_handler_data = p->disconnect_handler_data;
    c->reconnected_handler = p->reconnected_handler;
    c->reconnected_handler_data = p->reconnected_handler_data;
    c->auto_reconnect = p->auto_reconnect;
    c->block_on_lock = p->block_on_lock;
    c->next_packet_id = 1;
    c->disconnect_count = 0;
    c->ping_outstanding = 0;
    c->keep_alive_interval = 0;
    c->current_reconnect_wait_ms = 0;
    // Defaults apply until mqtt_connect receives other params: protocol level 4, a 60 s keep-alive
    // and a clean session.
    mqtt_connect_params defaults{};
    defaults.protocol_level = 4;
    defaults.keep_alive_sec = 60;
    defaults.clean_session = 1;
    mqtt_set_connect_params(c, &defaults);

    platform_mutex *mutexes[] = {&c->state_mutex, &c->tls_read_mutex, &c->tls_write_mutex};
    for (size_t i = 0; i < 3; ++i) {
        if (platform_mutex_init(mutexes[i]) != CLOUD_SUCCESS) {
            while (i-- > 0) platform_mutex_destroy(mutexes[i]);
            return CLOUD_MUTEX_INIT;
        }
    }
    // The network object gets the credentials and host here; it is connected only in mqtt_connect.
    tls_network_init(&c->network, p->root_ca, p->root_ca_len, p->device_cert, p->device_cert_len,
                     p->private_key, p->private_key_len, p->host, p->port, p->tls_handshake_timeout_ms,
                     p->server_verification);
    platform_timer_init(&c->ping_timer);
    platform_timer_init(&c->reconnect_delay_timer);
    c->state = MQTT_STATE_INITIALIZED;
    return CLOUD_SUCCESS;
}

int mqtt_free(mqtt_client *c) {
    if (!c) return CLOUD_NULL_ARG;
    // A client freed while connected leaves no TLS contexts behind.
    c->network.destroy(&c->network);
    int rc = CLOUD_SUCCESS;
    // All three mutexes are destroyed even after one fails; the first failure is returned.
    for (platform_mutex *m : {&c->state_mutex, &c->tls_read_mutex, &c->tls_write_mutex}) {
        int r = platform_mutex_destroy(m);
        if (rc == CLOUD_SUCCESS) rc = r;
    }
    c->state = MQTT_STATE_INVALID;
    return rc;
}

int mqtt_connect(mqtt_client *c, const mqtt_connect_params *p) {
    if (!c) return CLOUD_NULL_ARG;
    // Leftover partial-packet state from a dropped link is cleared, so the new session starts on a
    // packet boundary.
    c->read_index = 0;
    c->discard_left = 0;
    auto s = mqtt_client_state(c->state);
    if (s != MQTT_STATE_INITIALIZED && s != MQTT_STATE_DISCONNECTED_ERROR && s != MQTT_STATE_DISCONNECTED_MANUALLY &&
        s != MQTT_STATE_PENDING_RECONNECT)
        return CLOUD_CONNECT_BUSY;
    if (int rc = mqtt_set_client_state(c, s, MQTT_STATE_CONNECTING); rc != CLOUD_SUCCESS) return rc;

    int rc = CLOUD_SUCCESS;
    // New params replace the stored ones. With null, the stored params, defaults or from an
    // earlier call, are used.
    if (p && mqtt_set_connect_params(c, p) != CLOUD_SUCCESS) rc = CLOUD_SHADOW_NOT_CONNECTED;
    if (rc == CLOUD_SUCCESS) rc = c->network.connect(&c->network, nullptr);
    if (rc == CLOUD_SUCCESS) {
        platform_timer t;
        platform_timer_countdown_ms(&t, c->command_timeout_ms);
        // The keep-alive interval in force is taken from the params actually sent.
        c->keep_alive_interval = c->connect_params.keep_alive_sec;
        size_t len = 0;
        rc = mqtt_serialize_connect(c->write_buf, c->write_buf_size, &c->connect_params, &len);
        if (rc == CLOUD_SUCCESS) rc = send_packet(c, len, &t);
        if (rc == CLOUD_SUCCESS) rc = wait_for_packet(c, MQTT_CONNACK, 0, &t, &len);
        if (rc == CLOUD_SUCCESS) {
            uint8_t session = 0, code = 0;
            rc = mqtt_deserialize_connack(&session, &code, c->read_buf, len);
            // An accepted CONNACK becomes success. Any refusal code from the deserializer is
            // returned as the failure.
            if (rc == CLOUD_CONNACK_ACCEPTED) rc = CLOUD_SUCCESS;
        }
    }
    if (rc == CLOUD_SUCCESS) {
        c->ping_outstanding = 0;
        // The first ping comes due one keep-alive interval after the connection is made.
        platform_timer_countdown_sec(&c->ping_timer, c->keep_alive_interval);
        return mqtt_set_client_state(c, MQTT_STATE_CONNECTING, MQTT_STATE_CONNECTED_IDLE);
    }
    // Whatever step failed, the network is closed and freed.
    c->network.disconnect(&c->network);
    // A failed destroy returns before the state is changed, leaving the connecting state.
    if (c->network.destroy(&c->network) != CLOUD_SUCCESS) return CLOUD_NOT_CONNECTED;
    mqtt_set_client_state(c, MQTT_STATE_CONNECTING, MQTT_STATE_DISCONNECTED_ERROR);
    return rc;
}

// The client moves to a disconnecting state first, so no other operation starts while the link
// closes.
int mqtt_disconnect(mqtt_client *c) {
    if (!c) return CLOUD_NULL_ARG;
    auto s = mqtt_client_state(c->state);
    if (!connected_state(s)) return CLOUD_NOT_CONNECTED;
    if (int rc = mqtt_set_client_state(c, s, MQTT_STATE_DISCONNECTING); rc != CLOUD_SUCCESS) return rc;
    platform_timer t;
    platform_timer_countdown_ms(&t, c->command_timeout_ms);
    size_t len = 0;
    // Whether DISCONNECT reaches the server does not matter; the link is closed either way.
    if (mqtt_serialize_disconnect(c->write_buf, c->write_buf_size, &len) == CLOUD_SUCCESS) send_packet(c, len, &t);
    c->network.disconnect(&c->network);
    // Only a failed destroy restores the previous state and reports failure.
    if (c->network.destroy(&c->network) != CLOUD_SUCCESS) {
        c->state = s;
        return CLOUD_FAILURE;
    }
    c->state = MQTT_STATE_DISCONNECTED_MANUALLY;
    return CLOUD_SUCCESS;
}

int mqtt_yield(mqtt_client *c, uint32_t timeout_ms) {
    // A zero timeout is rejected with the same code as a null client.
    if (!c || timeout_ms == 0) return CLOUD_NULL_ARG;
    auto s = mqtt_client_state(c->state);
    if (s == MQTT_STATE_DISCONNECTED_MANUALLY) return CLOUD_DISCONNECTED_MANUALLY;
    // A client waiting to reconnect enters the loop without a state change. Otherwise only an idle
    // client can yield, and it is held in the yield state throughout.
    if (s != MQTT_STATE_PENDING_RECONNECT) {
        if (!connected_state(s)) return CLOUD_NOT_CONNECTED;
        if (s != MQTT_STATE_CONNECTED_IDLE) return CLOUD_NOT_IDLE;
        if (int rc = mqtt_set_client_state(c, s, MQTT_STATE_CONNECTED_YIELD); rc != CLOUD_SUCCESS) return rc;
    }
    int rc = yield_loop(c, timeout_ms);
    // After a lost link or an unfinished reconnect, the state is not yield, so it is left alone. A
    // failed return to idle is reported only when the loop succeeded.
    if (rc != CLOUD_NOT_CONNECTED && rc != CLOUD_RECONNECT_IN_PROGRESS) {
        int back = mqtt_set_client_state(c, MQTT_STATE_CONNECTED_YIELD, MQTT_STATE_CONNECTED_IDLE);
        if (rc == CLOUD_SUCCESS) rc = back;
    }
    return rc;
}

int mqtt_publish(mqtt_client *c, const char *topic, uint16_t topic_len, mqtt_publish_params *p) {
    if (!c || !topic || !topic_len || !p) return CLOUD_NULL_ARG;
    mqtt_client_state found;
    if (int rc = enter_operation(c, MQTT_STATE_CONNECTED_PUBLISH, &found); rc != CLOUD_SUCCESS) return rc;
    platform_timer t;
    platform_timer_countdown_ms(&t, c->command_timeout_ms);
    // Only QoS 1 gets a fresh id, written back into the caller's params. Other QoS levels send
    // whatever id the caller left there.
    if (p->qos == 1) p->packet_id = next_packet_id(c);
    size_t len = 0;
    int rc = mqtt_serialize_publish(c->write_buf, c->write_buf_size, 0, p->qos, p->retained, p->packet_id, topic,
                                    topic_len, static_cast<const uint8_t *>(p->payload), p->payload_len, &len);
    if (rc == CLOUD_SUCCESS) rc = send_packet(c, len, &t);
    // Only QoS 1 waits for a PUBACK carrying the same id. QoS 0 ends once the packet is written.
    if (rc == CLOUD_SUCCESS && p->qos == 1) rc = wait_for_packet(c, MQTT_PUBACK, p->packet_id, &t, &len);
    return leave_operation(c, MQTT_STATE_CONNECTED_PUBLISH, found, rc);
}

int mqtt_subscribe(mqtt_client *c, const char *topic, uint16_t topic_len, uint8_t qos,
                   mqtt_message_handler handler, void *handler_data) {
    if (!c || !topic || !handler) return CLOUD_NULL_ARG;
    mqtt_client_state found;
    if (int rc = enter_operation(c, MQTT_STATE_CONNECTED_SUBSCRIBE, &found); rc != CLOUD_SUCCESS) return rc;
    int slot = -1;
    int rc = subscribe_one(c, topic, topic_len, qos, &slot);
    // The slot is filled only after a successful SUBACK, so a refused or timed-out subscribe
    // leaves the table unchanged.
    if (rc == CLOUD_SUCCESS)
        c->subscriptions[slot] = mqtt_subscription{topic, topic_len, qos, handler, handler_data};
    return leave_operation(c, MQTT_STATE_CONNECTED_SUBSCRIBE, found, rc);
}

int mqtt_unsubscribe(mqtt_client *c, const char *topic, uint16_t topic_len) {
    if (!c || !topic) return CLOUD_NULL_ARG;
    auto same = [&](const mqtt_subscription &s) {
        return s.topic && s.topic_len == topic_len && memcmp(s.topic, topic, topic_len) == 0;
    };
    bool held = false;
    // A topic not present in the table fails before any state change or network traffic.
    for (auto &s : c->subscriptions) held = held || same(s);
    if (!held) return CLOUD_FAILURE;
    mqtt_client_state found;
    if (int rc = enter_operation(c, MQTT_STATE_CONNECTED_UNSUBSCRIBE, &found); rc != CLOUD_SUCCESS) return rc;
    platform_timer t;
    platform_timer_countdown_ms(&t, c->command_timeout_ms);
    uint16_t id = next_packet_id(c);
    size_t len = 0;
    int rc = mqtt_serialize_unsubscribe(c->write_buf, c->write_buf_size, id, 1, &topic, &topic_len, &len);
    if (rc == CLOUD_SUCCESS) rc = send_packet(c, len, &t);
    if (rc == CLOUD_SUCCESS) rc = wait_for_packet(c, MQTT_UNSUBACK, id, &t, &len);
    if (rc == CLOUD_SUCCESS) {
        uint16_t ack_id = 0;
        rc = mqtt_deserialize_unsuback(&ack_id, c->read_buf, len);
    }
    if (rc == CLOUD_SUCCESS) {
        // Every slot holding exactly this topic is cleared, including duplicates.
        for (auto &s : c->subscriptions)
            if (same(s)) s = mqtt_subscription{};
    }
    return leave_operation(c, MQTT_STATE_CONNECTED_UNSUBSCRIBE, found, rc);
}

int mqtt_resubscribe(mqtt_client *c) {
    if (!c) return CLOUD_NULL_ARG;
    auto s = mqtt_client_state(c->state);
    if (!connected_state(s)) return CLOUD_NOT_CONNECTED;
    if (s != MQTT_STATE_CONNECTED_IDLE) return CLOUD_NOT_IDLE;
    if (int rc = mqtt_set_client_state(c, s, MQTT_STATE_CONNECTED_RESUBSCRIBE); rc != CLOUD_SUCCESS) return rc;
    int rc = CLOUD_SUCCESS;
    // Every stored topic is sent again in table order; the first failure stops the rest.
    for (auto &slot : c->subscriptions) {
        if (!slot.topic) continue;
        rc = subscribe_one(c, slot.topic, slot.topic_len, slot.qos, nullptr);
        if (rc != CLOUD_SUCCESS) break;
    }
    return leave_operation(c, MQTT_STATE_CONNECTED_RESUBSCRIBE, MQTT_STATE_CONNECTED_IDLE, rc);
}

int mqtt_attempt_reconnect(mqtt_client *c) {
    if (!c) return CLOUD_NULL_ARG;
    if (connected_state(c->state)) return CLOUD_CONNECT_BUSY;
    // mqtt_connect's code is ignored; the state it leaves decides the outcome.
    mqtt_connect(c, nullptr);
    if (c->state == MQTT_STATE_CONNECTED_IDLE) {
        if (mqtt_resubscribe(c) == CLOUD_SUCCESS) return CLOUD_RECONNECTED;
        // A session without its subscriptions is no session: a dead link,
        // retried at the next back-off step.
        close_network(c);
        // The network is closed before the state is set, so the next back-off attempt connects
        // from scratch.
        c->state = MQTT_STATE_PENDING_RECONNECT;
        return CLOUD_RECONNECT_IN_PROGRESS;
    }
    // After a failed connect the state is a disconnect error, which moves to pending reconnect. If
    // connect left another state, the state-change error is returned.
    int rc = mqtt_set_client_state(c, MQTT_STATE_DISCONNECTED_ERROR, MQTT_STATE_PENDING_RECONNECT);
    return rc == CLOUD_SUCCESS ? CLOUD_RECONNECT_IN_PROGRESS : rc;
}

int mqtt_set_autoreconnect(mqtt_client *c, bool on) {
    if (!c) return CLOUD_NULL_ARG;
    // The setting is read by yield_loop the next time the link drops.
    c->auto_reconnect = on;
    return CLOUD_SUCCESS;
}

bool mqtt_is_autoreconnect_enabled(const mqtt_client *c) {
    if (!c) {
        agent_log(LOG_WARNING, " Client is null! ");
        return false;
    }
    return c->auto_reconnect;
}

bool mqtt_is_connected(const mqtt_client *c) {
    if (!c) {
        agent_log(LOG_WARNING, " Client is null! ");
        return false;
    }
    return connected_state(c->state);
}

// A null client gives 0. The count grows on each lost link seen by yield_loop.
uint32_t mqtt_get_network_disconnected_count(const mqtt_client *c) { return c ? c->disconnect_count : 0; }

void mqtt_reset_network_disconnected_count(mqtt_client *c) {
    if (c) c->disconnect_count = 0;
}

int mqtt_set_disconnect_handler(mqtt_client *c, mqtt_disconnect_handler handler, void *data) {
    // A null handler is refused, so this call cannot clear the disconnect callback.
    if (!c || !handler) return CLOUD_NULL_ARG;
    c->disconnect_handler = handler;
    c->disconnect_handler_data = data;
    return CLOUD_SUCCESS;
}

}  // extern "C"
