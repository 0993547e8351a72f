// The shadow layer connected to the cloud simulator (tests/peers/cloudsim):
// thing "gw-thing", client id "gw-client"; acknowledgements recorded; JSON
// of the simulator's records read with json-c.
#pragma once

#include "client_fixture.h"
#include "cloudsim.h"
#include "shadow.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

namespace cloudtest {

constexpr const char *thing = "gw-thing";

// Holds only the most recent acknowledgement: each call overwrites the fields and bumps calls, so
// status -1 and calls 0 together mean no callback has run yet.
struct Ack {
    int calls = 0;
    int status = -1;
    shadow_action_type action{};
    std::string thing, document;
    // The context must be the Ack that was registered with the request. The thing name and
    // document are copied into owned strings, so their pointers only need to live for the duration
    // of the call.
    static void callback(const char *thing_name, shadow_action_type action, shadow_ack_status status,
                         const char *document, void *context) {
        auto *a = static_cast<Ack *>(context);
        a->calls++;
        a->status = status;
        a->action = action;
        a->thing = thing_name;
        a->document = document;
    }
};

// A parsed JSON document that frees itself.
struct Json {
    json_object *obj;
    // obj is null when the text does not parse; at() and str() then report every path as missing.
    explicit Json(const std::string &text) : obj(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(obj); }
    // Copying is deleted because two copies would each release the same object in their
    // destructors.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    // The member at a path of keys ("state", "reported", ...), or null.
    json_object *at(std::initializer_list<const char *> path) const {
        // Each key steps one level down. A null root or an absent key yields nullptr, and an empty
        // path returns the root itself.
        json_object *o = obj;
        for (const char *k : path)
            if (!o || !json_object_object_get_ex(o, k, &o)) return nullptr;
        return o;
    }
    // Returns "<missing>" both when the path is absent and when the member is not a string, for
    // example the number 3.
    std::string str(std::initializer_list<const char *> path) const {
        json_object *o = at(path);
        return o && json_object_is_type(o, json_type_string) ? json_object_get_string(o) : "<missing>";
    }
};

class ShadowTest : public ::testing::Test {
protected:
    // The simulator must start before its TLS files and port are read. pem_ stays a member because
    // the init parameters keep raw c_str() pointers into it. Each length counts the terminating
    // NUL, hence size() + 1.
    void SetUp() override {
        ASSERT_TRUE(sim_.start());
        pem_ = std::make_unique<Pems>(sim_.tls());
        shadow_init_params p{};
        p.host = "localhost";
        p.port = uint16_t(sim_.tlsPort());
        p.root_ca = pem_->ca.c_str();
        p.root_ca_len = pem_->ca.size() + 1;
        p.device_cert = pem_->cert.c_str();
        p.device_cert_len = pem_->cert.size() + 1;
        p.private_key = pem_->key.c_str();
        p.private_key_len = pem_->key.size() + 1;
        p.auto_reconnect = true;
        ASSERT_EQ(shadow_init(c(), &p), CLOUD_SUCCESS);
        shadow_connect_params cp{};
        cp.thing_name = thing;
        cp.client_id = "gw-client";
        // 9 is the length of "gw-client" without its NUL.
        cp.client_id_len = 9;
        ASSERT_EQ(shadow_connect(c(), &cp), CLOUD_SUCCESS);
    }
    void TearDown() override {
        shadow_disconnect(c());
        shadow_free(c());
    }

    mqtt_client *c() { return client_.get(); }

    // Yields at least once, for 50 ms at a time, and checks cond after every yield. Every yield
    // must return CLOUD_SUCCESS, otherwise the test is marked failed. Returns false once limit has
    // passed.
    bool yieldUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit = 15s) {
        auto end = std::chrono::steady_clock::now() + limit;
        do {
            EXPECT_EQ(shadow_yield(c(), 50), CLOUD_SUCCESS);
            if (cond()) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // Yields for a while in which nothing must happen.
    void yieldFor(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) shadow_yield(c(), 50);
    }
    // Compares exactly topic_len bytes of each slot; slots with a null topic are skipped.
    bool subscribed(const std::string &topic) const {
        for (const auto &s : client_->subscriptions)
            if (s.topic && std::string(s.topic, s.topic_len) == topic) return true;
        return false;
    }

    cloudsim::CloudSim sim_;
    std::unique_ptr<Pems> pem_;
    // Created at construction, so c() is already valid inside SetUp.
    std::unique_ptr<mqtt_client> client_ = std::make_unique<mqtt_client>();
};

}  // namespace cloudtest
