// The agent binary changing the gateway from cloud deltas: a gateway with
// the shadow schema, real UCI files and fake init scripts, the simulator
// that writes desired state, and readers of what came out (UCI, recorded
// calls, the reports the simulator received).
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "agent/module_fixture.h"
#include "cloudclient/shadow_fixture.h"
#include "cloudsim.h"
#include "devconf.h"
#include "harness/process.h"

namespace agente2e {

using namespace agenttest;
using namespace std::chrono_literals;

inline constexpr int kTlsPort = 8883;

// The field key writeKeyFile(true) stores: 32 key bytes, then 16 IV bytes.
inline std::string fieldKeyBytes(size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count; ++i) out += char(0x40 + i);
    return out;
}

// The cloud's side of the field cipher: Base64 of AES-256-CFB8 under the
// stored field key.
inline std::string fieldCipher(const std::string &in, bool encrypt) {
    std::string key = fieldKeyBytes(0, 32), iv = fieldKeyBytes(32, 16);
    std::string data = encrypt ? in : unb64(in);
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cfb8(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                      reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                     reinterpret_cast<const unsigned char *>(data.data()), int(data.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return encrypt ? b64(out) : out;
}

// Lines of the fakes' call log holding the text, in order.
inline std::vector<std::string> callLines(const std::string &text) {
    std::vector<std::string> out;
    std::string all = harness::readFile("/run/suite/calls.log");
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(pos, end - pos);
        if (line.find(text) != std::string::npos) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

inline bool makeFakeInit(const std::string &name) {
    return harness::run({harness::harnessPath("make-fake-init"), name}).exitCode() == 0;
}

using cloudtest::Json;

// A member of a recorded document at a path of keys: a string's text, the
// JSON text of anything else, "<missing>".
inline std::string text(const Json &doc, std::initializer_list<const char *> path) {
    json_object *v = doc.at(path);
    if (!v) return "<missing>";
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                    : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

// The agent's updates the simulator received on one shadow's update topic
// ("" for the classic shadow).
inline std::vector<std::string> shadowUpdates(const cloudsim::CloudSim &sim, const std::string &shadow) {
    std::string topic = shadow.empty() ? std::string("/shadow/update\"") : "/shadow/name/" + shadow + "/update\"";
    std::vector<std::string> out;
    for (const auto &line : sim.requests())
        if (line.find(topic) != std::string::npos) out.push_back(line);
    return out;
}

// The gateway the deltas change, the simulator and the agent (time scaled).
class DeltaGateway : public ::testing::Test {
protected:
    explicit DeltaGateway(int scale = 10) : agent(scale) {}
    void SetUp() override {
        writeIdentity(registered_);
        writeKeyFile(true);
        harness::writeFile("/usr/share/korvo/shadow_schema.json",
                           harness::readFile(harness::sourcePath("agent/shadow_schema.json")));
        ASSERT_TRUE(sim.startWith(pkiFiles()));
        ASSERT_TRUE(storeDeviceCredentials());
    }
    void startAgent(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-f", "-h", "localhost", "-c", kCompany, "-p", std::to_string(kTlsPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        agent.start(args);
    }
    bool brokerLogHas(const std::string &text) {
        return harness::readFile(sim.broker().logFile()).find(text) != std::string::npos;
    }
    // The agent listens for deltas of that shadow ("" classic) and has sent
    // its basic info (the delta keys are registered before).
    bool waitListening(const std::string &shadow) {
        std::string topic = std::string("$aws/things/") + kSerial + "/shadow/" +
                            (shadow.empty() ? "" : "name/" + shadow + "/") + "update/delta";
        return harness::waitUntil([&] { return brokerLogHas(topic) && !shadowUpdates(sim, "").empty(); }, 30s);
    }
    // The cloud writes desired state (a JSON object text) into a shadow.
    bool desire(const std::string &shadow, const std::string &state) {
        std::string doc = std::string("{\"desire\": {\"thing\": \"") + kSerial + "\", " +
                          (shadow.empty() ? "" : "\"shadow\": \"" + shadow + "\", ") + "\"state\": " + state + "}}";
        return sim.control(doc);
    }
    // The first update on the shadow after skip updates whose reported
    // member at path satisfies pred; "" when none came in time.
    std::string waitUpdate(const std::string &shadow, size_t skip, const std::function<bool(const Json &)> &pred,
                           std::chrono::milliseconds timeout = 30s) {
        std::string found;
        harness::waitUntil(
            [&] {
                auto all = shadowUpdates(sim, shadow);
                for (size_t i = skip; i < all.size(); ++i) {
                    Json j(all[i]);
                    if (pred(j)) {
                        found = all[i];
                        return true;
                    }
                }
                return false;
            },
            timeout, 50ms);
        return found;
    }

    bool registered_ = true;
    cloudsim::CloudSim sim{kTlsPort, 1883};
    Agent agent;
};

}  // namespace agente2e
