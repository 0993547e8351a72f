// Shadow schema recognition, conformance and merge; certificate hashing and
// removal; secret fields under AES-256-CFB8 with Base64 (checked against
// openssl enc); the certificate values to and from the gateway API.
#include "agent_links.h"
#include "shadow_schema.h"

#include "harness/process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One deleter for both owners: cJSON trees go through cJSON_Delete, malloc'd strings through free.
struct Del {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
    void operator()(char *p) const { free(p); }
};
using Tree = std::unique_ptr<cJSON, Del>;
using Text = std::unique_ptr<char, Del>;

// A failed parse is reported with its input and returns an empty Tree.
Tree parse(const std::string &s) {
    Tree t(cJSON_Parse(s.c_str()));
    EXPECT_TRUE(t) << s;
    return t;
}

// Returns compact JSON text, or "" when printing yields null.
std::string print(const cJSON *t) {
    Text p(cJSON_PrintUnformatted(t));
    return p ? p.get() : "";
}

const uint8_t kKey[33] = "0123456789abcdef0123456789ABCDEF";
const uint8_t kIv[17] = "fedcba9876543210";

// Lowercase hex, high nibble first, the form openssl enc takes for -K and -iv.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reference ciphertext from the openssl command line: AES-256-CFB8 with the same key and IV, -a -A
// for one-line Base64, and the plain text fed on stdin with a 10 s limit.
std::string opensslEnc(const std::string &plain) {
    auto r = harness::run({"openssl", "enc", "-aes-256-cfb8", "-K", hex(kKey, 32), "-iv", hex(kIv, 16), "-a", "-A"},
                          {}, 10s, plain);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    return r.out;
}

// Same call as the agent's encoder; a negative return yields "".
std::string encrypt(const std::string &plain) {
    char out[4096];
    int n = aes256_cfb_encrypt_b64(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), out, sizeof out,
                                   kKey, kIv);
    return std::string(out, size_t(n > 0 ? n : 0));
}

class Schema : public ::testing::Test {
protected:
    // Every test starts with the field key set. TearDown also clears any schema path or links a
    // test installed.
    void SetUp() override { shadow_field_key_set(kKey, kIv); }
    void TearDown() override {
        shadow_field_key_clear();
        shadow_schema_set_path(nullptr);
        agent_links_set(nullptr);
    }
};

TEST_F(Schema, Recognition) {
    // A schema covering each kind of value: numbers, strings, booleans, nested objects, an array
    // of objects, an array of numbers and an empty array.
    Tree schema = parse(R"({"n":1,"s":"x","b":false,"o":{"k":1,"in":{"d":true}},
        "a":[{"x":1,"y":"t","l":[1]}],"na":[1],"ea":[]})");
    struct Case {
        const char *delta;
        bool recognized;
    } cases[] = {
        {R"({"n":5})", true},
        {R"({"n":"5"})", false},              // wrong type
        {R"({"b":true})", true},              // either boolean
        {R"({"s":null})", false},             // null is skipped
        {R"({"o":{"zz":1}})", false},         // unknown nested key only
        {R"({"o":{"in":{"d":false}}})", true},
        {R"({"o":{"k":"1"}})", false},
        {R"({"u":1,"v":2,"s":"y"})", true},   // one known among unknown ones
        {R"({"u":1})", false},
        {R"({"a":[]})", true},                // empty array
        {R"({"a":[{"x":2}]})", true},
        {R"({"a":[{"x":"2"}]})", false},      // element does not conform
        {R"({"a":[{"q":2}]})", false},        // key unknown to the model
        {R"({"a":[5,{"x":2}]})", true},       // one fitting element is enough
        {R"({"a":[{"l":[[1]]}]})", false},    // nested array fails
        {R"({"a":[{"l":["x"]}]})", false},
        {R"({"a":[{"l":[2,null]}]})", true},
        {R"({"na":[2]})", true},
        {R"({"na":["2"]})", false},
        {R"({"na":5})", false},               // array expected
        {R"({"ea":[]})", true},               // empty schema array: only []
        {R"({"ea":[1]})", false},
        {R"({})", false},
    };
    // A delta is recognized when at least one key the schema knows carries a value of the right
    // type. Unknown keys are ignored, nulls count for nothing, and an empty delta is not
    // recognized.
    for (const Case &c : cases) {
        Tree d = parse(c.delta);
        EXPECT_EQ(shadow_delta_recognized_by(d.get(), schema.get()), c.recognized) << c.delta;
    }
}

TEST_F(Schema, Conformance) {
    // An element fails on unknown keys and mismatched scalars, and object values recurse. Object
    // elements of an array are checked against the model's element. Nulls pass, and so does any
    // object or array where the model holds a scalar.
    Tree model = parse(R"({"i":1,"s":"a","b":true,"o":{"x":1},"l":[{"x":1}],"any":1,"free":5})");
    struct Case {
        const char *element;
        bool conforms;
    } cases[] = {
        {R"({"i":2,"s":"b","b":false})", true},
        {R"({"i":"2"})", false},
        {R"({"nope":1})", false},
        {R"({"o":{"x":3}})", true},
        {R"({"o":{"y":3}})", false},
        {R"({"free":{"y":3}})", true},  // a non-object model passes any object
        {R"({"l":[{"x":2},{"x":3}]})", true},
        {R"({"l":[{"x":"2"}]})", false},
        {R"({"l":[true,null]})", true},
        {R"({"i":[1,2]})", true},       // the model is not an array
        {R"({"i":null})", true},
        {R"({})", true},
    };
    for (const Case &c : cases) {
        Tree e = parse(c.element);
        EXPECT_EQ(shadow_element_conforms(e.get(), model.get()), c.conforms) << c.element;
    }
}

TEST_F(Schema, Merge) {
    struct Case {
        const char *delta, *current, *merged;
    } cases[] = {
        {R"({"a":1})", R"({})", R"({"a":1})"},
        {R"({"a":2})", R"({"a":1,"b":2})", R"({"a":2,"b":2})"},
        {R"({"a":"2"})", R"({"a":1})", R"({"a":1})"},               // type mismatch: unchanged
        {R"({"a":null})", R"({"a":1})", R"({"a":1})"},
        {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":{"x":1}})"},   // null current replaced
        {R"({"a":true})", R"({"a":false})", R"({"a":true})"},
        {R"({"a":false})", R"({"a":true})", R"({"a":false})"},
        {R"({"a":"new"})", R"({"a":"old"})", R"({"a":"new"})"},
        {R"({"o":{"x":2,"y":{"z":1}}})", R"({"o":{"x":1,"k":3}})", R"({"o":{"x":2,"k":3,"y":{"z":1}}})"},
        {R"({"l":[3]})", R"({"l":[1,2]})", R"({"l":[3]})"},
        {R"({"l":[3]})", R"({"l":"x"})", R"({"l":[3]})"},
    };
    // Merge writes into current. Objects recurse; a null or a value of another type leaves the
    // current value alone. A null current is replaced, and an array replaces the current value
    // whole, even a string.
    for (const Case &c : cases) {
        Tree d = parse(c.delta), cur = parse(c.current);
        shadow_schema_merge(d.get(), cur.get());
        EXPECT_EQ(print(cur.get()), c.merged) << c.delta << " into " << c.current;
    }
}

TEST_F(Schema, CipherMatchesOpensslAndRoundTrips) {
    // Includes a 300-byte input and one with quotes, a backslash and a non-ASCII UTF-8 character.
    // Each is compared with openssl and decrypted back.
    for (std::string plain : {std::string("a"), std::string("secret password"), std::string(300, 'z'),
                              std::string("with \"quote\" and \\ and é")}) {
        std::string enc = encrypt(plain);
        EXPECT_EQ(enc, opensslEnc(plain)) << plain;
        uint8_t back[4096];
        int n = aes256_cfb_decrypt_b64(enc.c_str(), enc.size(), back, sizeof back, kKey, kIv);
        ASSERT_EQ(n, int(plain.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), size_t(n)), plain);
    }
    uint8_t out[16];
    // Input that is not Base64 decrypts to 0 bytes.
    EXPECT_EQ(aes256_cfb_decrypt_b64("%%%", 3, out, sizeof out, kKey, kIv), 0);
    char small[4];
    // Six bytes need 8 Base64 characters, which do not fit in 4 bytes, so encryption returns 0.
    EXPECT_EQ(aes256_cfb_encrypt_b64(reinterpret_cast<const uint8_t *>("abcdef"), 6, small, sizeof small, kKey, kIv), 0);
}

TEST_F(Schema, CertificateHashesFromSixteenCharacters) {
    std::string c15(15, 'c'), c16(16, 'c'), pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    Tree t = parse(R"({"packet_forwarder":{"caCertificate":")" + c15 + R"(","clientCertificate":")" + c16 +
                   R"(","clientKey":""},"basic_station":{"trustCACertificate":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","serverURL":")" +
                   c16 + R"("}})");
    // Certificate fields of 16 characters or more are replaced by the last 16 characters of their
    // encrypted form. Shorter and empty values stay, and fields outside the list, such as
    // serverURL, are untouched.
    shadow_hash_fields_json(t.get(), shadow_cert_field_names, CERT_FIELD_COUNT);
    const cJSON *pf = cJSON_GetObjectItem(t.get(), "packet_forwarder");
    const cJSON *bs = cJSON_GetObjectItem(t.get(), "basic_station");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(pf, "caCertificate")->valuestring), c15);
    std::string e16 = encrypt(c16), epem = encrypt(pem);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(pf, "clientCertificate")->valuestring), e16.substr(e16.size() - 16));
    EXPECT_STREQ(cJSON_GetObjectItem(pf, "clientKey")->valuestring, "");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(bs, "trustCACertificate")->valuestring), epem.substr(epem.size() - 16));
    EXPECT_EQ(std::string(cJSON_GetObjectItem(bs, "serverURL")->valuestring), c16);

    // Without the field key a hash cannot be made: never the clear text.
    shadow_field_key_clear();
    Tree u = parse(R"({"aws_cert":")" + c16 + R"("})");
    shadow_hash_fields_json(u.get(), shadow_cert_field_names, CERT_FIELD_COUNT);
    // With no key the certificate value becomes "".
    EXPECT_EQ(print(u.get()), R"({"aws_cert":""})");
}

TEST_F(Schema, CertificateRemovalFromDeltas) {
    struct Case {
        const char *delta, *after;
        bool removed;
    } cases[] = {
        {R"({"workMode":"x"})", R"({"workMode":"x"})", false},
        {R"({"basic_station":{"clientKey":"k","serverPort":1}})", R"({"basic_station":{"serverPort":1}})", true},
        {R"({"basic_station":{"clientKey":"k"}})", R"({})", true},
        {R"({"basic_station":{"clientKey":""}})", R"({"basic_station":{"clientKey":""}})", false},
        {R"({"a":{}})", R"({})", true},
        {R"({"network_server":{"globalIntegration":{"aws_key":"k"},"general":{"networkId":1}}})",
         R"({"network_server":{"general":{"networkId":1}}})", true},
    };
    // Removal deletes listed certificate fields with non-empty values, and any object left empty,
    // and returns whether anything was removed. An empty value stays and counts as no removal. The
    // {"a":{}} case shows that an empty object goes even without a certificate field.
    for (const Case &c : cases) {
        Tree t = parse(c.delta);
        EXPECT_EQ(shadow_hash_fields_remove(t.get(), shadow_cert_field_names, CERT_FIELD_COUNT), c.removed)
            << c.delta;
        EXPECT_EQ(print(t.get()), c.after) << c.delta;
    }
}

TEST_F(Schema, SecretsBothWaysAndUndecryptableOnesDropped) {
    std::string pw = encrypt("hunter2"), tok = encrypt("tok");
    // Listed secret fields are encrypted wherever they sit, inside arrays too. An empty username
    // stays empty and in clear text.
    Text enc(shadow_enc_field(R"({"wan":{"ipv4":{"password":"hunter2","proto":"pppoe","username":""}},"list":[{"token":"tok"}]})",
                              FIELD_ENCRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT));
    ASSERT_TRUE(enc);
    EXPECT_EQ(std::string(enc.get()), R"({"wan":{"ipv4":{"password":")" + pw + R"(","proto":"pppoe","username":""}},"list":[{"token":")" +
                                          tok + R"("}]})");
    Text dec(shadow_enc_field(enc.get(), FIELD_DECRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT));
    EXPECT_STREQ(dec.get(), R"({"wan":{"ipv4":{"password":"hunter2","proto":"pppoe","username":""}},"list":[{"token":"tok"}]})");

    // A value that is no Base64 never becomes an empty password.
    Tree t = parse(R"({"wan0":{"dev":{"key":"not base64 !","ssid":"Office"}}})");
    std::string ssid = encrypt("Office");
    cJSON_SetValuestring(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(t.get(), "wan0"), "dev"), "ssid"),
                         ssid.c_str());
    // key is not Base64, so the field is dropped, while the valid ssid is decrypted in place.
    shadow_encrypt_fields_json(t.get(), FIELD_DECRYPT, shadow_secret_field_names, SECRET_FIELD_COUNT);
    EXPECT_EQ(print(t.get()), R"({"wan0":{"dev":{"ssid":"Office"}}})");

    // Null input and unparsable text both yield null.
    EXPECT_EQ(shadow_enc_field(nullptr, 0, shadow_secret_field_names, SECRET_FIELD_COUNT), nullptr);
    EXPECT_EQ(shadow_enc_field("{bad", 0, shadow_secret_field_names, SECRET_FIELD_COUNT), nullptr);
}

TEST_F(Schema, ShippedSchemaFile) {
    shadow_schema_set_path(harness::sourcePath("agent/shadow_schema.json").c_str());
    // The shipped file must fit within SHADOW_SCHEMA_MAX bytes; an oversized file recognizes
    // nothing, as checked below.
    EXPECT_LE(harness::readFile(harness::sourcePath("agent/shadow_schema.json")).size(), size_t(SHADOW_SCHEMA_MAX));
    Tree schema(shadow_schema_load());
    ASSERT_TRUE(schema);
    for (const char *key : {"workMode", "radioParameters", "packet_forwarder", "multiplexer", "basic_station",
                            "network_server", "packetFilter", "system", "interface", "multiwan"})
        EXPECT_TRUE(cJSON_HasObjectItem(schema.get(), key)) << key;
    struct Case {
        const char *delta, *section;
        bool recognized;
    } cases[] = {
        {R"({"workMode":"basic_station"})", nullptr, true},
        {R"({"packet_forwarder":{"serverPortUp":1680}})", nullptr, true},
        {R"({"packet_forwarder":{"serverPortUp":"1680"}})", nullptr, false},
        {R"({"multiplexer":{"uplink_server":[{"proto":"mqtt","qos":0}]}})", nullptr, true},
        {R"({"radioParameters":{"standardLoRaChannel":[{"frequency":868.3,"sf":9,"bandwidth":125000}]}})", nullptr, true},
        {R"({"system":{"hostname":"gw"},"ntp":{"servers":["a"]}})", "system", true},
        {R"({"syslog":{"log_level":3}})", "system", false},
        {R"({"wan":{"ipv4":{"dns":["1.1.1.1"]}}})", "interface", true},
        {R"({"wwan":{"dev":{"apn":"internet"}}})", "interface", true},
        {R"({"wan0":{"trackingIP":["9.9.9.9"],"enable":true}})", "multiwan", true},
        {R"({"wan0":{"bogus":1}})", "multiwan", false},
        {R"({"x":1})", "nosuch", false},
    };
    // With a section name only that part of the schema is used, and an unknown section recognizes
    // nothing.
    for (const Case &c : cases) {
        Tree d = parse(c.delta);
        EXPECT_EQ(shadow_delta_is_recognized(d.get(), c.section), c.recognized) << c.delta;
    }
    // Missing, oversized and broken schema files recognize nothing.
    Tree d = parse(R"({"workMode":"x"})");
    std::string dir = std::string(getenv("SUITE_SCRATCH"));
    // The filler alone is SHADOW_SCHEMA_MAX bytes, so the whole file exceeds the limit.
    harness::writeFile(dir + "/big.json", "{\"workMode\":\"" + std::string(SHADOW_SCHEMA_MAX, 'a') + "\"}");
    harness::writeFile(dir + "/bad.json", "{\"workMode\":");
    for (std::string p : {dir + "/none.json", dir + "/big.json", dir + "/bad.json"}) {
        shadow_schema_set_path(p.c_str());
        EXPECT_FALSE(shadow_delta_is_recognized(d.get(), nullptr)) << p;
    }
}

// What the capturing links received: API request bodies, applied LoRa texts with their restart
// flags, and marked reports.
struct Captured {
    std::vector<std::string> api, applied;
    std::vector<int> marks, restarts;
} g_cap;

agent_links capturingLinks() {
    agent_links l{};
    l.gateway_api_request_async = [](const char *body) {
        g_cap.api.push_back(body);
        return 0;
    };
    l.lora_config_set = [](const char *text, int restart) {
        g_cap.applied.push_back(text);
        g_cap.restarts.push_back(restart);
        return 0;
    };
    l.mark_report = [](report_id r) { g_cap.marks.push_back(int(r)); };
    return l;
}

TEST_F(Schema, CertificateValuesToAndFromTheGatewayApi) {
    g_cap = {};
    agent_links links = capturingLinks();
    agent_links_set(&links);
    Tree lora = parse(R"({"workMode":"network_server","basic_station":{"clientKey":"KEY"},
        "network_server":{"globalIntegration":{"aws_cert":"CERT","aws_key":""},"gatewayBackend":{"caCertificate":"CA"}}})");
    // Flattens non-empty certificate fields into dotted paths with encrypted values. The empty
    // aws_key and non-certificate keys like workMode are left out.
    Tree flat(collect_shadow_ext_fields(lora.get()));
    EXPECT_EQ(print(flat.get()), "{\"basic_station.clientKey\":\"" + encrypt("KEY") +
                                     "\",\"network_server.globalIntegration.aws_cert\":\"" + encrypt("CERT") +
                                     "\",\"network_server.gatewayBackend.caCertificate\":\"" + encrypt("CA") + "\"}");

    ASSERT_EQ(shadow_ext_request_send(lora.get()), 0);
    ASSERT_EQ(g_cap.api.size(), 1u);
    Tree body = parse(g_cap.api[0]);
    EXPECT_STREQ(cJSON_GetObjectItem(body.get(), "method")->valuestring, "set");
    EXPECT_STREQ(cJSON_GetObjectItem(body.get(), "id")->valuestring, "shadow_ext_delta");
    // The request token is the key text followed by the IV text, built here from the same arrays.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(body.get(), "token")->valuestring),
              std::string(reinterpret_cast<const char *>(kKey)) + reinterpret_cast<const char *>(kIv));
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(body.get(), "sn")));
    EXPECT_EQ(print(cJSON_GetObjectItem(body.get(), "data")), print(flat.get()));

    // The values come back under their dotted paths and are applied whole.
    shadow_ext_delta_callback(flat.get());
    ASSERT_EQ(g_cap.applied.size(), 1u);
    // Dotted paths are decrypted and rebuilt into nested objects. The result is applied with
    // restart 1, and the LoRa configuration report is marked.
    EXPECT_EQ(g_cap.applied[0], R"({"basic_station":{"clientKey":"KEY"},"network_server":{"globalIntegration":{"aws_cert":"CERT"},"gatewayBackend":{"caCertificate":"CA"}}})");
    EXPECT_EQ(g_cap.restarts[0], 1);
    EXPECT_EQ(g_cap.marks, std::vector<int>{REPORT_LORA_CONFIG});

    // A value that does not decrypt is left out, never applied as "".
    Tree back = parse("{\"basic_station.clientKey\":\"@@not base64@@\",\"basic_station.clientCertificate\":\"" +
                      encrypt("CRT") + "\",\"workMode\":\"x\"}");
    // workMode has no dot and is not applied, and the undecryptable clientKey is dropped.
    shadow_ext_delta_callback(back.get());
    ASSERT_EQ(g_cap.applied.size(), 2u);
    EXPECT_EQ(g_cap.applied[1], R"({"basic_station":{"clientCertificate":"CRT"}})");
}

}  // namespace
