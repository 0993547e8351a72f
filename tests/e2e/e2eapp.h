// End-to-end helpers: the application as an MQTT client that takes what
// the server publishes, and a small reader of JSON documents by path.
#pragma once

#include "harness/process.h"
#include "lwdevice.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// The devices of the demonstration configuration (scripts/demo/tarnwick.json).
namespace demo {
constexpr const char *kOtaaEui = "70b3d57ed0001001";
constexpr const char *kAbpEui = "70b3d57ed0001002";
constexpr const char *kAppKey = "000102030405060708090A0B0C0D0E0F";
constexpr const char *kAbpNwkSKey = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr const char *kAbpAppSKey = "00112233445566778899AABBCCDDEEFF";
constexpr uint32_t kAbpDevAddr = 0x02aa0001;
}  // namespace demo

// Keys and EUIs from their text forms (EUIs most significant byte first).
inline lwtest::Key key(const char *hex)
{
    lwtest::Key k{};
    for (int i = 0; i < 16; i++)
        k[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
}

inline lwtest::Eui eui(const char *hex)
{
    lwtest::Eui e{};
    for (int i = 0; i < 8; i++)
        e[7 - i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return e;
}

// The application: subscribed to everything the server publishes.
class App {
public:
    App()
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new("e2e-app", true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *a = static_cast<App *>(self);
            std::lock_guard<std::mutex> l(a->mu_);
            if (a->watch_)
                a->watch_(m->topic);
            a->msgs_.push_back({m->topic, std::string(static_cast<const char *>(m->payload),
                                                       static_cast<size_t>(m->payloadlen))});
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<App *>(self)->subscribed_++;
        });
        EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", 1883, 30), MOSQ_ERR_SUCCESS);
        mosquitto_subscribe(mosq_, nullptr, "application/#", 1);
        mosquitto_subscribe(mosq_, nullptr, "loranet/#", 1);
        mosquitto_loop_start(mosq_);
        // What the server publishes before the broker holds both subscriptions is lost.
        EXPECT_TRUE(harness::waitUntil([&] { return subscribed_ == 2; }));
    }
    ~App()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    // The next message on the topic after the ones already taken; "" on timeout.
    std::string take(const std::string &topic, std::chrono::milliseconds timeout = 5s)
    {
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
    void publish(const std::string &topic, const std::string &doc)
    {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(doc.size()), doc.data(), 1, false);
    }

    // Called with each message's topic on the client's own thread the moment
    // it arrives (empty: none).
    void watch(std::function<void(const std::string &)> fn)
    {
        std::lock_guard<std::mutex> l(mu_);
        watch_ = std::move(fn);
    }

    // Every message so far as (topic, payload).
    std::vector<std::pair<std::string, std::string>> all()
    {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::pair<std::string, std::string>> out;
        for (auto &m : msgs_)
            out.emplace_back(m.topic, m.payload);
        return out;
    }

private:
    struct Msg {
        std::string topic, payload;
        bool taken = false;
    };
    mosquitto *mosq_;
    std::atomic<int> subscribed_{0};
    std::mutex mu_;
    std::vector<Msg> msgs_;
    std::function<void(const std::string &)> watch_;
};

struct Json {
    json_object *o;
    explicit Json(const std::string &text) : o(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(o); }
    json_object *at(const char *path) const
    {
        json_object *cur = o;
        std::string p = path;
        size_t start = 0;
        while (cur && start <= p.size()) {
            size_t dot = p.find('.', start);
            std::string k = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (json_object_is_type(cur, json_type_array))
                cur = json_object_array_get_idx(cur, std::stoul(k));
            else if (!json_object_object_get_ex(cur, k.c_str(), &cur))
                return nullptr;
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return cur;
    }
    std::string str(const char *path) const
    {
        json_object *v = at(path);
        return v ? json_object_get_string(v) : "<missing>";
    }
    double num(const char *path) const
    {
        json_object *v = at(path);
        return v ? json_object_get_double(v) : -99999;
    }
};

}  // namespace e2e
