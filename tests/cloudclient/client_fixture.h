// A cloud client record for tests, set up against a broker or peer with the
// given certificates, and a handler that records what it receives.
#pragma once

#include "cloudsim.h"
#include "harness/process.h"
#include "mqtt_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cloudtest {

using namespace std::chrono_literals;

struct Pems {
    std::string ca, cert, key;
    // Holds the PEM texts read from the three TLS files. init passes their c_str pointers, so
    // these strings must outlive the client.
    explicit Pems(const harness::TlsFiles &t)
        : ca(harness::readFile(t.caFile)), cert(harness::readFile(t.clientCertFile)),
          key(harness::readFile(t.clientKeyFile)) {}
};

struct Message {
    std::string topic, payload;
    int qos;
};

// Handler data of a recording subscription; on_message runs inside the handler.
struct Inbox {
    std::vector<Message> messages;
    std::function<void(mqtt_client *, const Message &)> on_message;
    // data is the Inbox given to subscribe. Topic and payload are copied by their lengths, so no
    // terminator is needed. The message is stored before on_message runs, so the callback already
    // finds it in messages.
    static void handler(mqtt_client *c, const char *topic, uint16_t topic_len, mqtt_publish_params *p, void *data) {
        auto *self = static_cast<Inbox *>(data);
        Message m{std::string(topic, topic_len),
                  std::string(static_cast<const char *>(p->payload), p->payload_len), p->qos};
        self->messages.push_back(m);
        if (self->on_message) self->on_message(c, m);
    }
};

struct Client {
    // The handlers registered in init hold this. The user-declared destructor and the unique_ptr
    // member rule out copying and moving, so that pointer stays valid.
    std::unique_ptr<mqtt_client> c = std::make_unique<mqtt_client>();
    Pems pem;
    std::string host = "localhost";
    int disconnects = 0, reconnects = 0;

    explicit Client(const harness::TlsFiles &t) : pem(t) {}
    ~Client() {
        // mqtt_free is skipped while the state is MQTT_STATE_INVALID.
        if (c->state != MQTT_STATE_INVALID) mqtt_free(c.get());
    }

    int init(uint16_t port, bool auto_reconnect = true, uint32_t command_ms = 5000) {
        mqtt_init_params p{};
        p.auto_reconnect = auto_reconnect;
        // host is passed by pointer, so it must be set before init and kept unchanged afterwards.
        p.host = host.c_str();
        p.port = port;
        p.root_ca = pem.ca.c_str();
        // Each length counts the terminating NUL that c_str supplies, for example 1 + the size of
        // the CA text.
        p.root_ca_len = pem.ca.size() + 1;
        p.device_cert = pem.cert.c_str();
        p.device_cert_len = pem.cert.size() + 1;
        p.private_key = pem.key.c_str();
        p.private_key_len = pem.key.size() + 1;
        p.packet_timeout_ms = 5000;
        p.command_timeout_ms = command_ms;
        p.tls_handshake_timeout_ms = 5000;
        p.server_verification = true;
        // Captureless lambdas convert to plain function pointers and count the events on the
        // Client passed as handler data.
        p.disconnect_handler = [](mqtt_client *, void *d) { static_cast<Client *>(d)->disconnects++; };
        p.disconnect_handler_data = this;
        p.reconnected_handler = [](mqtt_client *, void *d) { static_cast<Client *>(d)->reconnects++; };
        p.reconnected_handler_data = this;
        return mqtt_init(c.get(), &p);
    }

    int connect(const char *id = "cc-test", uint16_t keep_alive = 60) {
        mqtt_connect_params p{};
        // Protocol level 4 requests MQTT 3.1.1.
        p.protocol_level = 4;
        p.client_id = id;
        p.client_id_len = uint16_t(strlen(id));
        p.keep_alive_sec = keep_alive;
        p.clean_session = 1;
        return mqtt_connect(c.get(), &p);
    }

    int subscribe(const char *topic, Inbox &inbox, uint8_t qos = 1) {
        return mqtt_subscribe(c.get(), topic, uint16_t(strlen(topic)), qos, Inbox::handler, &inbox);
    }

    int publish(const char *topic, const std::string &payload, uint8_t qos = 0, uint16_t *id = nullptr) {
        mqtt_publish_params p{};
        p.qos = qos;
        p.payload = const_cast<char *>(payload.data());
        p.payload_len = payload.size();
        int rc = mqtt_publish(c.get(), topic, uint16_t(strlen(topic)), &p);
        // The packet id is read back from the params after mqtt_publish and written to id only
        // when a pointer was given.
        if (id) *id = p.packet_id;
        return rc;
    }

    // Yields in short slices until cond holds (bounded in real time).
    bool yieldUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s,
                    std::vector<int> *codes = nullptr) {
        auto end = std::chrono::steady_clock::now() + limit;
        // The do-while yields and checks cond at least once even with a zero limit. Each slice is
        // 50 ms, and codes, when given, records every yield's return code.
        do {
            int rc = mqtt_yield(c.get(), 50);
            if (codes) codes->push_back(rc);
            if (cond()) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
};

}  // namespace cloudtest
