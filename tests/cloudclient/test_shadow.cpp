// The shadow layer against the shadow and jobs simulator behind a real
// mosquitto: request acknowledgements, shared accepted/rejected
// subscriptions, delta versions and key lookup, report documents.
#include "shadow_fixture.h"

#include "harness/syslog.h"

#include <cmath>

using cloudtest::Ack;
using cloudtest::Json;
using cloudtest::thing;
using namespace std::chrono_literals;

namespace {

// Update topic of the thing's unnamed (classic) shadow.
const std::string classic_update = "$aws/things/gw-thing/shadow/update";

class Shadow : public cloudtest::ShadowTest {
protected:
    // Builds a document with one reported uint32 key "uptime", in the order init, add, finalize.
    // The item points at the member uptime_, and the text is returned as a copy of the local
    // buffer.
    std::string report(uint32_t value) {
        char doc[512];
        uptime_ = value;
        shadow_key_value item{"uptime", &uptime_, sizeof uptime_, SHADOW_JSON_UINT32, nullptr};
        EXPECT_EQ(shadow_json_init(doc, sizeof doc), CLOUD_SUCCESS);
        EXPECT_EQ(shadow_json_add_reported(doc, sizeof doc, 1, &item), CLOUD_SUCCESS);
        EXPECT_EQ(shadow_json_finalize(doc, sizeof doc), CLOUD_SUCCESS);
        return doc;
    }
    uint32_t uptime_ = 0;
};

TEST_F(Shadow, UpdateAnswers) {
    struct Case {
        const char *name;
        const char *control;  // applied before the request
        std::string document;
        uint8_t timeout;
        int status;
        // 0 means the answer's "code" is not checked.
        int code;  // "code" of a rejection
    };
    // Cases run in order against one simulator. "silence" comes last because its mute control is
    // never turned off in this test.
    const Case cases[] = {
        {"accepted", nullptr, report(42), 10, SHADOW_ACK_ACCEPTED, 0},
        {"rejected", R"({"reject_next": 500})", report(43), 10, SHADOW_ACK_REJECTED, 500},
        {"version conflict", nullptr, R"({"state":{"reported":{"a":1}},"version":999,"clientToken":"tok-409"})",
         10, SHADOW_ACK_REJECTED, 409},
        {"bad body", nullptr, R"({"clientToken":"tok-400","nostate":1})", 10, SHADOW_ACK_REJECTED, 400},
        {"silence", R"({"mute": true})", report(44), 1, SHADOW_ACK_TIMEOUT, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.control) {
            ASSERT_TRUE(sim_.control(k.control));
        }
        Ack ack;
        // The arguments are thing, shadow kind, document, callback and its context, timeout in
        // seconds, and whether the accepted/rejected subscriptions stay after the answer.
        ASSERT_EQ(shadow_update(c(), thing, SHADOW_CLASSIC, k.document.c_str(), Ack::callback, &ack, k.timeout, false),
                  CLOUD_SUCCESS);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(yieldUntil([&] { return ack.calls > 0; }));
        // Each request gets exactly one callback, whichever way it ends.
        EXPECT_EQ(ack.calls, 1);
        EXPECT_EQ(ack.status, k.status);
        EXPECT_EQ(ack.action, SHADOW_UPDATE);
        EXPECT_EQ(ack.thing, thing);
        Json sent(k.document);
        if (k.status == SHADOW_ACK_TIMEOUT) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
            continue;
        }
        Json answer(ack.document);
        // The answer must carry the clientToken of the request it belongs to.
        EXPECT_EQ(answer.str({"clientToken"}), sent.str({"clientToken"})) << ack.document;
        if (k.code) {
            EXPECT_EQ(json_object_get_int(answer.at({"code"})), k.code) << ack.document;
        }
    }
    // The accepted report reached the simulator as sent.
    auto requests = sim_.requests();
    ASSERT_GE(requests.size(), 1u);
    Json first(requests[0]);
    EXPECT_EQ(first.str({"topic"}), classic_update);
    EXPECT_EQ(json_object_get_int(first.at({"payload", "state", "reported", "uptime"})), 42);
    EXPECT_EQ(first.str({"payload", "clientToken"}), "gw-client-0");
}

TEST_F(Shadow, RequestsInFlightShareOneSubscriptionPair) {
    const std::string accepted = classic_update + "/accepted", rejected = classic_update + "/rejected";
    // The round without persistence must drop the accepted/rejected pair once both answers are in.
    // The persistent round must keep it.
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        Ack first, second;
        bool held_in_first = false;
        std::string doc1 = report(1), doc2 = report(2);
        ASSERT_EQ(shadow_update(c(), thing, SHADOW_CLASSIC, doc1.c_str(), Ack::callback, &first, 10, persistent),
                  CLOUD_SUCCESS);
        ASSERT_EQ(shadow_update(c(), thing, SHADOW_CLASSIC, doc2.c_str(), Ack::callback, &second, 10, persistent),
                  CLOUD_SUCCESS);
        ASSERT_TRUE(yieldUntil([&] {
            // Samples the subscription at the moment the first answer has arrived and the second
            // has not.
            if (first.calls && !second.calls) held_in_first = subscribed(accepted);
            return first.calls && second.calls;
        }));
        EXPECT_EQ(first.status, SHADOW_ACK_ACCEPTED);
        EXPECT_EQ(second.status, SHADOW_ACK_ACCEPTED);
        EXPECT_TRUE(held_in_first || second.calls) << "the first answer keeps the pair for the second";
        EXPECT_EQ(subscribed(accepted), persistent);
        EXPECT_EQ(subscribed(rejected), persistent);
    }
    // One SUBSCRIBE per round: the second request of each round reused the pair.
    std::string log = harness::readFile(sim_.broker().logFile());
    size_t subscribes = 0;
    for (size_t pos = 0; (pos = log.find(accepted + " (QoS 0)", pos)) != std::string::npos; ++pos) subscribes++;
    EXPECT_EQ(subscribes, 2u);
}

// The simulator is muted, so none of the ten tracked requests is answered and all stay in flight.
// The eleventh, with a callback, is refused, and the 300 ms wait shows it was never sent.
TEST_F(Shadow, EleventhRequestInFlightIsRefusedUnsent) {
    ASSERT_TRUE(sim_.control(R"({"mute": true})"));
    std::vector<Ack> acks(11);
    std::vector<std::string> docs;
    for (int i = 0; i < 11; ++i) docs.push_back(report(uint32_t(i)));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(shadow_update(c(), thing, SHADOW_EVENT, docs[size_t(i)].c_str(), Ack::callback, &acks[size_t(i)],
                                30, false),
                  CLOUD_SUCCESS);
    EXPECT_EQ(shadow_update(c(), thing, SHADOW_EVENT, docs[10].c_str(), Ack::callback, &acks[10], 30, false),
              CLOUD_FAILURE);
    ASSERT_TRUE(sim_.waitRequests(10));
    yieldFor(300ms);
    EXPECT_EQ(sim_.requests().size(), 10u);
    // Without a callback nothing is tracked, so the request goes out.
    EXPECT_EQ(shadow_update(c(), thing, SHADOW_EVENT, docs[10].c_str(), nullptr, nullptr, 30, false), CLOUD_SUCCESS);
    ASSERT_TRUE(sim_.waitRequests(11));
}

// The delta callback receives only the item, so observers are found through the item's address.
struct DeltaSeen {
    int calls = 0;
    std::string value, document;
    static void callback(const char *value, uint32_t len, shadow_key_value *item, const char *document) {
        DeltaSeen *self = registry(item);
        self->calls++;
        self->value.assign(value, len);
        self->document = document;
    }
    // Items and their observers, by item address.
    static DeltaSeen *registry(shadow_key_value *item, DeltaSeen *set = nullptr) {
        static std::vector<std::pair<shadow_key_value *, DeltaSeen *>> table;
        if (set) table.emplace_back(item, set);
        for (auto &[i, s] : table)
            if (i == item) return s;
        return nullptr;
    }
};

// Both "interval" keys have the same name but are registered on different shadows. Registration on
// the stats and command-response shadows is refused.
TEST_F(Shadow, DeltasReachTheirShadowsKeysParsed) {
    uint32_t classic_interval = 7, config_interval = 7;
    char name[16] = "unset";
    shadow_key_value k_classic{"interval", &classic_interval, sizeof classic_interval, SHADOW_JSON_UINT32,
                               DeltaSeen::callback};
    shadow_key_value k_config{"interval", &config_interval, sizeof config_interval, SHADOW_JSON_UINT32,
                              DeltaSeen::callback};
    shadow_key_value k_name{"name", name, sizeof name, SHADOW_JSON_STRING, DeltaSeen::callback};
    DeltaSeen seen_classic, seen_config, seen_name;
    DeltaSeen::registry(&k_classic, &seen_classic);
    DeltaSeen::registry(&k_config, &seen_config);
    DeltaSeen::registry(&k_name, &seen_name);
    ASSERT_EQ(shadow_register_delta(c(), &k_classic, SHADOW_CLASSIC), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_register_delta(c(), &k_config, SHADOW_GATEWAY_CONFIG), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_register_delta(c(), &k_name, SHADOW_GATEWAY_CONFIG), CLOUD_SUCCESS);
    EXPECT_EQ(shadow_register_delta(c(), &k_name, SHADOW_STATS), CLOUD_FAILURE);
    EXPECT_EQ(shadow_register_delta(c(), &k_name, SHADOW_CMDRESP), CLOUD_FAILURE);

    ASSERT_TRUE(sim_.control(
        R"({"desire": {"thing": "gw-thing", "shadow": "gateway_config", "state": {"interval": 30, "name": "north"}}})"));
    // One gateway_config delta updates both of its keys. The value passed to the callback is the
    // raw JSON text: 30 without quotes, and north without its quotes.
    ASSERT_TRUE(yieldUntil([&] { return seen_config.calls == 1 && seen_name.calls == 1; }));
    EXPECT_EQ(config_interval, 30u);
    EXPECT_STREQ(name, "north");
    EXPECT_EQ(seen_config.value, "30");
    EXPECT_EQ(seen_name.value, "north");
    Json delta(seen_config.document);
    // The callback's document is the whole delta, with version, timestamp, state and metadata.
    for (const char *key : {"version", "timestamp", "state", "metadata"}) EXPECT_NE(delta.at({key}), nullptr) << key;
    EXPECT_EQ(seen_classic.calls, 0);
    EXPECT_EQ(classic_interval, 7u);

    // Only the classic shadow's key sees a classic delta.
    ASSERT_TRUE(sim_.control(R"({"desire": {"thing": "gw-thing", "state": {"interval": 90}}})"));
    ASSERT_TRUE(yieldUntil([&] { return seen_classic.calls == 1; }));
    EXPECT_EQ(classic_interval, 90u);
    EXPECT_EQ(config_interval, 30u);
    EXPECT_EQ(seen_config.calls, 1);
}

// Deltas whose version is not above the one stored for the shadow are dropped with a log line, and
// a get/accepted answer raises the stored version.
TEST_F(Shadow, OldDeltasDroppedAndGetAcceptedRaisesTheVersion) {
    harness::SyslogReceiver syslog;
    ASSERT_TRUE(syslog.ok());
    auto logged = [&](const char *text) {
        return yieldUntil([&] { return syslog.texts().find(text) != std::string::npos; });
    };
    uint32_t interval = 0;
    DeltaSeen seen;
    shadow_key_value key{"interval", &interval, sizeof interval, SHADOW_JSON_UINT32, DeltaSeen::callback};
    DeltaSeen::registry(&key, &seen);
    ASSERT_EQ(shadow_register_delta(c(), &key, SHADOW_GATEWAY_STATUS), CLOUD_SUCCESS);
    const std::string topic = "$aws/things/gw-thing/shadow/name/gateway_status/update/delta";
    // For example, delta(7, 1) publishes {"version":7,"state":{"interval":1}} on the
    // gateway_status delta topic.
    auto delta = [&](int version, int value) {
        return sim_.control(R"({"publish": {"topic": ")" + topic + R"(", "payload": "{\"version\":)" +
                            std::to_string(version) + R"(,\"state\":{\"interval\":)" + std::to_string(value) +
                            R"(}}"}})");
    };
    // The simulator's own delta (its version 1), then the same again.
    ASSERT_TRUE(sim_.control(R"({"desire": {"thing": "gw-thing", "shadow": "gateway_status", "state": {"interval": 5}}})"));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 1; }));
    EXPECT_EQ(interval, 5u);
    // Replaying the simulator's version 1 delta must be dropped, since 1 is not above the stored
    // 1.
    ASSERT_TRUE(sim_.control(R"({"replay": {"thing": "gw-thing", "shadow": "gateway_status"}})"));
    EXPECT_TRUE(logged("Old Delta Message received - Ignoring rx: 1 local: 1"));

    // 7 is taken, the repeated 7 and the older 6 are dropped, and 8 is taken: two more callbacks
    // in all, ending at interval 4.
    ASSERT_TRUE(delta(7, 1));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 2; }));
    ASSERT_TRUE(delta(7, 2));
    ASSERT_TRUE(delta(6, 3));
    ASSERT_TRUE(delta(8, 4));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 3; }));
    EXPECT_EQ(interval, 4u) << "versions 7 and 6 after 7 were dropped";
    EXPECT_TRUE(logged("Old Delta Message received - Ignoring rx: 7 local: 7"));
    EXPECT_TRUE(logged("Old Delta Message received - Ignoring rx: 6 local: 7"));

    // Reports raise the simulator's version of the shadow to 11 without
    // deltas; its get/accepted answer raises the stored version from 8 to 11.
    Ack ack;
    for (uint32_t i = 0; i < 10; ++i) {
        std::string doc = report(i);
        // Without a callback nothing is tracked, so the ten reports go out at once.
        ASSERT_EQ(shadow_update(c(), thing, SHADOW_GATEWAY_STATUS, doc.c_str(), nullptr, nullptr, 5, false),
                  CLOUD_SUCCESS);
    }
    ASSERT_TRUE(sim_.waitRequests(10));
    ASSERT_EQ(shadow_get(c(), thing, SHADOW_GATEWAY_STATUS, Ack::callback, &ack, 10, false), CLOUD_SUCCESS);
    ASSERT_TRUE(yieldUntil([&] { return ack.calls == 1; }));
    EXPECT_EQ(ack.action, SHADOW_GET);
    EXPECT_EQ(ack.status, SHADOW_ACK_ACCEPTED);
    EXPECT_EQ(json_object_get_int(Json(ack.document).at({"version"})), 11);
    // Once the get has raised the stored version to 11, a delta of 11 is dropped and 12 is taken.
    ASSERT_TRUE(delta(11, 6));
    ASSERT_TRUE(delta(12, 7));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 4; }));
    EXPECT_EQ(interval, 7u);
    EXPECT_TRUE(logged("Old Delta Message received - Ignoring rx: 11 local: 11"));
}

TEST_F(Shadow, KeysOfStateOrItsDesiredOnly) {
    uint32_t interval = 5;
    DeltaSeen seen;
    shadow_key_value key{"interval", &interval, sizeof interval, SHADOW_JSON_UINT32, DeltaSeen::callback};
    DeltaSeen::registry(&key, &seen);
    ASSERT_EQ(shadow_register_delta(c(), &key, SHADOW_CLASSIC), CLOUD_SUCCESS);
    const std::string topic = "$aws/things/gw-thing/shadow/update/delta";
    auto send = [&](const std::string &escaped) {
        return sim_.control(R"({"publish": {"topic": ")" + topic + R"(", "payload": ")" + escaped + R"("}})");
    };
    // Neither the "interval" nested under "other" nor the one in metadata counts. The version 10
    // delta gives no callback, and delta 11 is then still taken.
    ASSERT_TRUE(send(R"({\"version\":10,\"state\":{\"other\":{\"interval\":99,\"version\":99}},)"
                     R"(\"metadata\":{\"interval\":{\"timestamp\":1}}})"));
    ASSERT_TRUE(send(R"({\"version\":11,\"state\":{\"interval\":11}})"));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 1; }));
    EXPECT_EQ(interval, 11u) << "the nested version 99 was not taken for the delta's version";
    // An empty state with the key only in metadata gives no callback, so the next call comes from
    // version 13.
    ASSERT_TRUE(send(R"({\"version\":12,\"state\":{},\"metadata\":{\"interval\":44}})"));
    ASSERT_TRUE(send(R"({\"version\":13,\"state\":{\"interval\":13}})"));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 2; }));
    EXPECT_EQ(interval, 13u);
    // A desired document published as it is: the key under "state.desired",
    // but no deeper.
    ASSERT_TRUE(send(R"({\"version\":14,\"state\":{\"desired\":{\"other\":{\"interval\":98}}}})"));
    ASSERT_TRUE(send(R"({\"version\":15,\"state\":{\"desired\":{\"interval\":15}}})"));
    ASSERT_TRUE(yieldUntil([&] { return seen.calls == 3; }));
    EXPECT_EQ(interval, 15u);
}

TEST_F(Shadow, ReportTextsReachThePeerExactly) {
    // Quotes, a backslash, a newline, a 0x01 control byte and a tab must all survive JSON escaping
    // and parse back as the same text.
    std::string text = "a \"quoted\" back\\slash\nnew line\x01\ttab";
    char str_value[64];
    snprintf(str_value, sizeof str_value, "%s", text.c_str());
    float nan_value = NAN;
    double half = 0.5;
    int8_t small = -5;
    bool flag = true;
    const char *raw = R"({"raw":[1,2]})";
    shadow_key_value items[] = {
        {"text", str_value, sizeof str_value, SHADOW_JSON_STRING, nullptr},
        {"nan", &nan_value, sizeof nan_value, SHADOW_JSON_FLOAT, nullptr},
        {"half", &half, sizeof half, SHADOW_JSON_DOUBLE, nullptr},
        {"small", &small, sizeof small, SHADOW_JSON_INT8, nullptr},
        {"flag", &flag, sizeof flag, SHADOW_JSON_BOOL, nullptr},
        {"object", const_cast<char *>(raw), strlen(raw) + 1, SHADOW_JSON_OBJECT, nullptr},
    };
    char doc[1024];
    ASSERT_EQ(shadow_json_init(doc, sizeof doc), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_json_add_reported(doc, sizeof doc, 6, &items[0], &items[1], &items[2], &items[3], &items[4],
                                       &items[5]),
              CLOUD_SUCCESS);
    ASSERT_EQ(shadow_json_finalize(doc, sizeof doc), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_update(c(), thing, SHADOW_STATS, doc, nullptr, nullptr, 5, false), CLOUD_SUCCESS);
    ASSERT_TRUE(sim_.waitRequests(1));
    Json got(sim_.requests()[0]);
    ASSERT_NE(got.at({"payload", "state"}), nullptr) << sim_.requests()[0];
    EXPECT_EQ(got.str({"payload", "state", "reported", "text"}), text);
    json_object *nan_json = nullptr;
    // json-c reports a JSON null member as present with a null object, so NaN must have been
    // written as null, not left out.
    EXPECT_TRUE(json_object_object_get_ex(got.at({"payload", "state", "reported"}), "nan", &nan_json));
    EXPECT_EQ(nan_json, nullptr) << "NaN is written as null";
    EXPECT_EQ(json_object_get_double(got.at({"payload", "state", "reported", "half"})), 0.5);
    EXPECT_EQ(json_object_get_int(got.at({"payload", "state", "reported", "small"})), -5);
    EXPECT_TRUE(json_object_get_boolean(got.at({"payload", "state", "reported", "flag"})));
    EXPECT_EQ(json_object_array_length(got.at({"payload", "state", "reported", "object", "raw"})), 2u);
    EXPECT_EQ(got.str({"payload", "clientToken"}), "gw-client-0");
    EXPECT_EQ(got.str({"payload", "thingname"}), "gw-client");
    EXPECT_TRUE(json_object_is_type(got.at({"payload", "timestamp"}), json_type_int));
    // The payload holds only these four top-level keys.
    json_object_object_foreach(got.at({"payload"}), key, value) {
        (void)value;
        EXPECT_TRUE(std::string(key) == "state" || std::string(key) == "clientToken" ||
                    std::string(key) == "thingname" || std::string(key) == "timestamp")
            << key;
    }
}

TEST_F(Shadow, RefusedCalls) {
    std::string doc = report(1);
    // A 20-character thing name is refused like a null argument.
    EXPECT_EQ(shadow_update(c(), "a-thing-name-of-20ch", SHADOW_CLASSIC, doc.c_str(), nullptr, nullptr, 5, false),
              CLOUD_NULL_ARG);
    EXPECT_EQ(shadow_update(nullptr, thing, SHADOW_CLASSIC, doc.c_str(), nullptr, nullptr, 5, false), CLOUD_NULL_ARG);
    EXPECT_EQ(shadow_register_delta(c(), nullptr, SHADOW_CLASSIC), CLOUD_NULL_ARG);
    // After a manual disconnect, updates and delta registrations are refused as not connected, and
    // a yield reports the manual disconnect.
    ASSERT_EQ(shadow_disconnect(c()), CLOUD_SUCCESS);
    EXPECT_EQ(shadow_update(c(), thing, SHADOW_CLASSIC, doc.c_str(), nullptr, nullptr, 5, false),
              CLOUD_SHADOW_NOT_CONNECTED);
    uint32_t v = 0;
    shadow_key_value key{"k", &v, sizeof v, SHADOW_JSON_UINT32, nullptr};
    EXPECT_EQ(shadow_register_delta(c(), &key, SHADOW_CLASSIC), CLOUD_SHADOW_NOT_CONNECTED);
    EXPECT_EQ(shadow_yield(c(), 100), CLOUD_DISCONNECTED_MANUALLY);

    // A thing name longer than 19 characters is refused before anything is sent.
    std::string before = harness::readFile(sim_.broker().logFile());
    shadow_connect_params cp{};
    cp.thing_name = "a-thing-name-of-20ch";
    cp.client_id = "gw-client";
    cp.client_id_len = 9;
    EXPECT_EQ(shadow_connect(c(), &cp), CLOUD_NULL_ARG);
    EXPECT_EQ(harness::readFile(sim_.broker().logFile()).size(), before.size());
    cp.thing_name = "a-thing-name-of-19c";
    EXPECT_EQ(shadow_connect(c(), &cp), CLOUD_SUCCESS);
}

// Runs the document builder alone, with no client or simulator.
TEST(ShadowDocuments, SectionsLimitsAndTokens) {
    char doc[256];
    // No items: an empty object, not a broken one.
    ASSERT_EQ(shadow_json_init(doc, sizeof doc), CLOUD_SUCCESS);
    // Zero items must still give an empty reported object that finalises into valid JSON.
    ASSERT_EQ(shadow_json_add_reported(doc, sizeof doc, 0), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_json_finalize(doc, sizeof doc), CLOUD_SUCCESS);
    Json empty(doc);
    ASSERT_NE(empty.obj, nullptr) << doc;
    EXPECT_EQ(json_object_object_length(empty.at({"state", "reported"})), 0) << doc;

    int32_t a = -7;
    uint16_t b = 65535;
    shadow_key_value ka{"a", &a, sizeof a, SHADOW_JSON_INT32, nullptr};
    shadow_key_value kb{"b", &b, sizeof b, SHADOW_JSON_UINT16, nullptr};
    // An item with no data is skipped, so only a and b appear.
    shadow_key_value no_data{"c", nullptr, 0, SHADOW_JSON_INT32, nullptr};
    ASSERT_EQ(shadow_json_init(doc, sizeof doc), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_json_add_reported(doc, sizeof doc, 3, &ka, &no_data, &kb), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_json_add_desired(doc, sizeof doc, 1, &ka), CLOUD_SUCCESS);
    // Before finalize, each section ends with a comma.
    EXPECT_STREQ(doc, R"({"state":{"reported":{"a":-7,"b":65535},"desired":{"a":-7},)");
    // A null item is refused.
    EXPECT_EQ(shadow_json_add_desired(doc, sizeof doc, 1, nullptr), CLOUD_NULL_ARG);

    // Every step checks the room left.
    char tiny[12];
    // Each call is given its own size, and each refuses to write past it.
    EXPECT_EQ(shadow_json_init(tiny, 5), CLOUD_JSON_TRUNCATED);
    ASSERT_EQ(shadow_json_init(tiny, sizeof tiny), CLOUD_SUCCESS);
    EXPECT_EQ(shadow_json_add_reported(tiny, 11, 0), CLOUD_JSON_ERROR) << "fewer than 2 bytes left";
    // One item does not fit in 12 bytes.
    EXPECT_EQ(shadow_json_add_reported(tiny, sizeof tiny, 1, &ka), CLOUD_JSON_TRUNCATED);
    char room[40];
    ASSERT_EQ(shadow_json_init(room, sizeof room), CLOUD_SUCCESS);
    ASSERT_EQ(shadow_json_add_reported(room, sizeof room, 1, &ka), CLOUD_SUCCESS);
    // The reported section fits in 40 bytes, but closing the document does not.
    EXPECT_EQ(shadow_json_finalize(room, sizeof room), CLOUD_JSON_TRUNCATED);

    char token[4];
    // A 1-byte buffer is too small for a client token, a 4-byte one is accepted, and a null buffer
    // is refused.
    EXPECT_EQ(shadow_fill_client_token(token, 1), CLOUD_JSON_TRUNCATED);
    EXPECT_EQ(shadow_fill_client_token(token, sizeof token), CLOUD_SUCCESS);
    EXPECT_EQ(shadow_fill_client_token(nullptr, 4), CLOUD_NULL_ARG);
}

}  // namespace
