// The gateway-backend side of a test: an MQTT client that records every
// message of a broker and publishes, JSON documents read by path, and the
// protobuf codec of tests/peers/gwbackend (an independent schema) run as a
// program.
#pragma once

#include "../e2e/e2eapp.h"
#include "harness/process.h"

#include <json-c/json.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace backendpeer {

using namespace std::chrono_literals;

// Subscribed to "#" on 127.0.0.1:port before the constructor returns.
class Tap {
public:
    explicit Tap(int port = 1883, const char *id = "backend-tap") {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id, true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *t = static_cast<Tap *>(self);
            std::lock_guard<std::mutex> l(t->mu_);
            t->msgs_.push_back({m->topic, std::string(static_cast<const char *>(m->payload), size_t(m->payloadlen))});
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Tap *>(self)->subscribed_ = true;
        });
        ok_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
        mosquitto_subscribe(mosq_, nullptr, "#", 1);
        mosquitto_loop_start(mosq_);
        ok_ = ok_ && harness::waitUntil([&] { return subscribed_.load(); });
    }
    ~Tap() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    bool ok() const { return ok_; }
    // The next message on the topic not taken yet; "" on timeout.
    std::string take(const std::string &topic, std::chrono::milliseconds timeout = 5s) {
        std::string found;
        harness::waitUntil(
            [&] {
                std::lock_guard<std::mutex> l(mu_);
                for (auto &m : msgs_)
                    if (!m.taken && m.topic == topic) {
                        m.taken = true;
                        found = m.payload;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    // Messages on topics other than those we published ourselves.
    size_t count(const std::string &topic) {
        std::lock_guard<std::mutex> l(mu_);
        size_t n = 0;
        for (auto &m : msgs_) n += m.topic == topic;
        return n;
    }
    void publish(const std::string &topic, const std::string &payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, false);
    }

private:
    struct Msg {
        std::string topic, payload;
        bool taken = false;
    };
    mosquitto *mosq_;
    bool ok_ = false;
    std::atomic<bool> subscribed_{false};
    std::mutex mu_;
    std::vector<Msg> msgs_;
};

// A parsed document read by path (e2e::Json), with presence and 64-bit reads.
struct Json : e2e::Json {
    using e2e::Json::Json;
    bool has(const char *path) const { return at(path) != nullptr; }
    int64_t i64(const char *path) const {
        json_object *v = at(path);
        return v ? json_object_get_int64(v) : -99999;
    }
};

inline std::string peerProgram() { return harness::binaryPath("tests/peers/gwbackend/gwbackend-peer"); }

// Protobuf message (binary) to JSON with the peer's own schema; "" on failure.
inline std::string pbDecode(const std::string &type, const std::string &bin) {
    auto r = harness::run({"/usr/bin/python3", peerProgram(), "decode", type}, {}, 20s, bin);
    return r.exitCode() == 0 ? r.out : "";
}
inline std::string pbEncode(const std::string &type, const std::string &json) {
    auto r = harness::run({"/usr/bin/python3", peerProgram(), "encode", type}, {}, 20s, json);
    return r.exitCode() == 0 ? r.out : "";
}
// protoc's schema-free view, which pins field numbers.
inline std::string pbRaw(const std::string &bin) {
    return harness::run({"protoc", "--decode_raw"}, {}, 20s, bin).out;
}

}  // namespace backendpeer
