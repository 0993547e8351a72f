// The agent binary against the TLS broker and the shadow simulator, time
// scaled: bootstrap, the cert delta, the device certificate, the first
// reports, the ack rules, signals and a damaged field key file.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "agent_fixture.h"
#include "cloudsim.h"
#include "harness/fakes.h"

namespace {

using namespace agenttest;
using cloudsim::CloudSim;

constexpr int kTlsPort = 8883;

// Builds the command line every cloud test shares; with withPort false the -p pair is left out, so
// the agent has to take its port from the endpoint file, as the wrong-magic test does.
std::vector<std::string> baseArgs(bool withPort = true) {
    std::vector<std::string> args = {"-f", "-h", "localhost", "-c", kCompany};
    if (withPort) args.insert(args.end(), {"-p", std::to_string(kTlsPort)});
    return args;
}

// Shadow update documents the agent sent, as {topic, payload} pairs.
struct Request {
    std::string topic;
    json_object *payload;
};

// Keeps only recorded lines whose topic value ends in "/update" followed by the closing quote, so
// "/update/delta" lines drop out; recording order is kept, so index 0 is the first update the
// agent published.
std::vector<std::string> updates(const CloudSim &sim) {
    std::vector<std::string> out;
    for (const auto &line : sim.requests())
        if (line.find("/update\"") != std::string::npos) out.push_back(line);
    return out;
}

// The reported member key of a recorded request line, as a string.
std::string reportedText(const std::string &line, const char *key) {
    // Walks payload.state.reported.key and returns "<missing>" if the line is not JSON or any step
    // is absent; strings come back raw and other values in json-c's own form, e.g. an array as "[
    // \"lora\", \"gps\" ]" and the number 1 as "1"; a JSON null is found with a NULL value, which
    // gives "null".
    json_object *doc = json_tokener_parse(line.c_str());
    json_object *payload, *state, *reported, *value;
    std::string out = "<missing>";
    if (doc && json_object_object_get_ex(doc, "payload", &payload) &&
        json_object_object_get_ex(payload, "state", &state) &&
        json_object_object_get_ex(state, "reported", &reported) &&
        json_object_object_get_ex(reported, key, &value))
        out = value ? (json_object_is_type(value, json_type_string) ? json_object_get_string(value)
                                                                     : json_object_to_json_string(value))
                    : "null";
    // Freeing the parsed tree releases every node taken from it; out already holds its own
    // std::string copy by then.
    json_object_put(doc);
    return out;
}

// Reads the whole broker log again on every call, so it can sit inside a waitUntil poll and see
// lines written after the test started.
bool brokerLogHas(CloudSim &sim, const std::string &text) {
    return harness::readFile(sim.broker().logFile()).find(text) != std::string::npos;
}

// Sends the control message until the device pair is stored (a delta sent
// while no bootstrap worker listens is lost).
bool storedWhileRepeating(CloudSim &sim, const std::string &control) {
    // Each poll first checks for both stored files and only resends the control message when
    // either is missing; with 40s and 300ms that is about 133 sends at most.
    return harness::waitUntil(
        [&] {
            if (access(kCertPath, F_OK) == 0 && access(kKeyPath, F_OK) == 0) return true;
            sim.control(control);
            return false;
        },
        40s, 300ms);
}

// SetUp writes the identity before the simulator starts; an ASSERT failure there ends the test
// before any agent is launched.
class AgentCloud : public ::testing::Test {
protected:
    void SetUp() override {
        writeIdentity();
        ASSERT_TRUE(sim.startWith(pkiFiles()));
    }
    // The first port is the TLS listener the agent connects to; the second is the simulator's
    // plain listener.
    CloudSim sim{kTlsPort, 1883};
};

TEST_F(AgentCloud, BootstrapStoresTheCertificateAndTheNextWorkerUsesIt) {
    SKIP_WITHOUT_TIME_SCALE();
    // A valid field key file, so the first report carries encrypt_ver "1"; the wrong-magic test
    // passes false instead.
    writeKeyFile(true);
    Agent agent(10);
    agent.start(baseArgs());
    // No device pair is stored in this test, so the agent has to start in bootstrap mode and
    // connect with the bootstrap identity.
    ASSERT_TRUE(agent.waitLog("Bootstrap mode")) << agent.log();
    EXPECT_TRUE(harness::waitUntil([&] { return brokerLogHas(sim, "u'korvo bootstrap'"); }));

    // Builds the control
    // {"desire":{"thing":serial,"state":{"cert":{"certificatePem":...,"PrivateKey":...}}}} from
    // the PKI device pair.
    std::string cert = harness::readFile(pki("device.crt")), key = harness::readFile(pki("device.key"));
    json_object *desire = json_object_new_object(), *d = json_object_new_object(), *state = json_object_new_object(),
                *c = json_object_new_object();
    json_object_object_add(c, "certificatePem", json_object_new_string(cert.c_str()));
    json_object_object_add(c, "PrivateKey", json_object_new_string(key.c_str()));
    json_object_object_add(state, "cert", c);
    json_object_object_add(d, "thing", json_object_new_string(kSerial));
    json_object_object_add(d, "state", state);
    json_object_object_add(desire, "desire", d);
    ASSERT_TRUE(sim.control(json_object_to_json_string(desire)));
    // Putting the root frees c, state and d too, because each was added as a child.
    json_object_put(desire);
    // Replaying the desired state resends the delta until a bootstrap worker is listening for it.
    std::string replay = std::string("{\"replay\": {\"thing\": \"") + kSerial + "\"}}";
    ASSERT_TRUE(storedWhileRepeating(sim, replay)) << agent.log();

    std::string stored = harness::readFile(kCertPath);
    // The stored certificate is encrypted: its length is a multiple of the 16-byte block and the
    // PEM header no longer appears in it.
    EXPECT_EQ(stored.size() % 16, 0u);
    EXPECT_EQ(stored.find("BEGIN CERTIFICATE"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(kCertPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The stored pair must also be handed to the helper script as a write of both paths.
    ASSERT_TRUE(harness::waitUntil([] {
        for (const auto &call : harness::fakeCalls("korvo-certs.sh"))
            if (call == harness::FakeCall{"/usr/sbin/korvo-certs.sh", "write", kCertPath, kKeyPath}) return true;
        return false;
    }));

    // A second connection, this time as the device identity, shows the next worker loaded the
    // stored pair.
    ASSERT_TRUE(harness::waitUntil([&] { return brokerLogHas(sim, "u'korvo device'"); }, 30s)) << agent.log();
    ASSERT_TRUE(harness::waitUntil([&] { return updates(sim).size() >= 2; }, 30s)) << agent.log();
    auto sent = updates(sim);
    // Basic info first, devconfig basic once it was accepted; nothing else.
    EXPECT_NE(sent[0].find("/shadow/update\""), std::string::npos) << sent[0];
    // These expected values come from the identity that writeIdentity laid down in SetUp.
    EXPECT_EQ(reportedText(sent[0], "company"), kCompany);
    EXPECT_EQ(reportedText(sent[0], "sn"), kSerial);
    EXPECT_EQ(reportedText(sent[0], "mac"), "02:1A:2B:3C:4D:5E");
    EXPECT_EQ(reportedText(sent[0], "model"), "Korvo GW8");
    EXPECT_EQ(reportedText(sent[0], "version"), "2.1.0");
    EXPECT_EQ(reportedText(sent[0], "sw_sku"), "EU868");
    EXPECT_EQ(reportedText(sent[0], "build_no"), "r4711");
    EXPECT_EQ(reportedText(sent[0], "dev_core"), "MBX-7");
    EXPECT_EQ(reportedText(sent[0], "capabilities"), "[ \"lora\", \"gps\" ]");
    EXPECT_EQ(reportedText(sent[0], "encrypt_ver"), "1");
    EXPECT_NE(sent[1].find("/shadow/name/gateway_config/update\""), std::string::npos) << sent[1];
    EXPECT_EQ(reportedText(sent[1], "report"), "device");
    // Both delta topics must show up in the broker log once the device worker runs.
    for (const char *topic : {"/shadow/update/delta", "/shadow/name/gateway_config/update/delta"})
        EXPECT_TRUE(brokerLogHas(sim, std::string("$aws/things/") + kSerial + topic)) << topic;

    // A plain terminate after a successful bootstrap must end with exit status 0.
    int status = agent.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The certificate in the desired form, published as it is on the delta
// topic, ends bootstrap mode just the same.
TEST_F(AgentCloud, CertificateUnderStateDesiredOnTheDeltaTopicEndsBootstrap) {
    SKIP_WITHOUT_TIME_SCALE();
    writeKeyFile(true);
    Agent agent(10);
    agent.start(baseArgs());
    ASSERT_TRUE(agent.waitLog("Bootstrap mode")) << agent.log();
    json_object *cert = json_object_new_object();
    json_object_object_add(cert, "certificatePem", json_object_new_string(harness::readFile(pki("device.crt")).c_str()));
    json_object_object_add(cert, "PrivateKey", json_object_new_string(harness::readFile(pki("device.key")).c_str()));
    // Nests the certificate as {"state":{"desired":{"cert":...}}}, the form a real delta uses,
    // rather than directly under state.
    json_object *desired = json_object_new_object(), *state = json_object_new_object(),
                *payload = json_object_new_object();
    json_object_object_add(desired, "cert", cert);
    json_object_object_add(state, "desired", desired);
    json_object_object_add(payload, "state", state);
    // The control message is {"publish":{"topic":...,"payload":"<string>"}}; the payload is
    // serialized into a string so the simulator publishes it unchanged.
    json_object *ctl = json_object_new_object(), *pub = json_object_new_object();
    json_object_object_add(pub, "topic",
                           json_object_new_string((std::string("$aws/things/") + kSerial + "/shadow/update/delta").c_str()));
    json_object_object_add(pub, "payload", json_object_new_string(json_object_to_json_string(payload)));
    json_object_object_add(ctl, "publish", pub);
    std::string publish = json_object_to_json_string(ctl);
    // payload and ctl are separate trees because payload went in as text, so both need freeing;
    // cert is freed with payload.
    json_object_put(payload);
    json_object_put(ctl);
    ASSERT_TRUE(storedWhileRepeating(sim, publish)) << agent.log();
    // The next worker connects with the stored device pair.
    EXPECT_TRUE(harness::waitUntil([&] { return brokerLogHas(sim, "u'korvo device'"); }, 30s)) << agent.log();
}

TEST_F(AgentCloud, SilentAcknowledgementsEndTheProcessWithStatusOne) {
    SKIP_WITHOUT_TIME_SCALE();
    // A stored device pair skips bootstrap, so the first connection already uses the device
    // identity.
    ASSERT_TRUE(storeDeviceCredentials());
    // The simulator is told never to answer updates on the classic shadow, so basic info is never
    // acknowledged.
    ASSERT_TRUE(sim.control("{\"answer\": {\"shadow\": \"classic\", \"mode\": \"silent\"}}"));
    Agent agent(100);
    agent.start(baseArgs());
    int status = agent.waitExit(90s);
    ASSERT_TRUE(WIFEXITED(status)) << status << agent.log();
    // Missing acknowledgements must make the agent exit with status 1 rather than 0.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(agent.log().find("restarting Korvo Agent."), std::string::npos) << agent.log();
    EXPECT_NE(agent.log().find("basic_update Timeout--"), std::string::npos);
    EXPECT_TRUE(brokerLogHas(sim, "u'korvo device'"));
}

TEST_F(AgentCloud, WrongKeyMagicGivesNullEncryptionAndNoConfigurationDeltas) {
    ASSERT_TRUE(storeDeviceCredentials());
    // A key file whose magic is wrong; the agent has to go on without encryption.
    writeKeyFile(false);
    // The port comes from the endpoint file this time.
    harness::writeFile(kTmpEndpointPath, "{\"port\": " + std::to_string(kTlsPort) + "}");
    Agent agent(10);
    agent.start(baseArgs(false));
    ASSERT_TRUE(harness::waitUntil([&] { return updates(sim).size() >= 2; }, 30s)) << agent.log();
    auto sent = updates(sim);
    // Without a usable key, both encryption members are reported as JSON null.
    EXPECT_EQ(reportedText(sent[0], "encrypt_ver"), "null");
    EXPECT_EQ(reportedText(sent[0], "encrypt_en"), "null");
    EXPECT_EQ(reportedText(sent[1], "encrypt_en"), "null");
    EXPECT_NE(agent.log().find("device aes read ERROR"), std::string::npos);
    EXPECT_TRUE(brokerLogHas(sim, std::string("$aws/things/") + kSerial + "/shadow/update/delta"));
    // The configuration delta topic is not subscribed when no field key could be read.
    EXPECT_FALSE(brokerLogHas(sim, "gateway_config/update/delta"));

    // Termination is timed: the agent has to exit within 8s of the signal.
    auto t0 = std::chrono::steady_clock::now();
    int status = agent.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Signal 15 is SIGTERM, which the agent logs and turns into exit status 0.
    EXPECT_NE(agent.log().find("Quit due to signal 15"), std::string::npos);
}

}  // namespace
