// The action dispatcher fed with delta documents, and the echoes it queues.
#include "action_support.h"
#include "runner.h"

#include "harness/process.h"
#include "harness/syslog.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace agenttest;
using namespace std::chrono_literals;

namespace {

// Shared state of the action hooks below. Actions::SetUp returns each field to the initial value
// given here.
struct World {
    std::mutex mutex;
    int registered = 1, ota_allowed = 1;
    std::string key = std::string(32, 'k'), iv = std::string(16, 'i');
    // Each successful field_key_store call, as "key/iv".
    std::vector<std::string> stored;  // "key/iv"
    int basic_marks = 0, registrations = 0, register_rc = 0, stops = 0;
    std::vector<std::string> calls;  // hooks called, with arguments
    // An empty reply makes network_server_request return nullptr.
    std::string ns_reply;            // "" : none
    std::vector<std::string> ns_requests;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> command_inputs;
    bool password_correct = false;
    // The next client-token number; each successful fill_client_token call uses it and then
    // increments it.
    int token = 0;
    // When true, fill_client_token fails with -1.
    bool no_token = false;
};

World &world() {
    static World w;
    return w;
}

void call(const std::string &what) {
    std::lock_guard lock(world().mutex);
    world().calls.push_back(what);
}

action_hooks worldHooks() {
    action_hooks h{};
    h.registered = [] { return world().registered; };
    h.ota_allowed = [] { return world().ota_allowed; };
    // Contains double quotes, so echo documents must escape the company name.
    h.company = [] { return "Acme \"Gate\""; };
    h.fill_client_token = [](char *buf, size_t size) {
        if (world().no_token) return -1;
        // The number is printed before the increment, so the first token after SetUp is "gw-0".
        std::snprintf(buf, size, "gw-%d", world().token++);
        return 0;
    };
    h.field_key_get = [](char key[FIELD_KEY_LEN + 1], char iv[FIELD_IV_LEN + 1]) {
        std::strcpy(key, world().key.c_str());
        std::strcpy(iv, world().iv.c_str());
    };
    // Replaces the current pair, which field_key_get then returns, and logs the pair in stored.
    h.field_key_store = [](const char *key, const char *iv) {
        world().key = key;
        world().iv = iv;
        world().stored.push_back(std::string(key) + "/" + iv);
        return 0;
    };
    h.mark_basic_info = [] { ++world().basic_marks; };
    h.register_config_deltas = [] {
        ++world().registrations;
        return world().register_rc;
    };
    h.worker_stop = [] { ++world().stops; };
    h.shadow_ext_delta = [](const char *data) { call(std::string("shadow_ext ") + data); };
    h.ota_handle = [](const char *version, const char *model, const char *url, const char *file, const char *md5,
                      time_t) {
        call(std::string("ota ") + version + " " + model + " " + url + " " + file + " " + md5);
        return 0;
    };
    h.gateway_live_frame_start = [](const char *eui, int period, int duration, const char *token) {
        call("gw-live start " + std::string(eui) + " " + std::to_string(period) + " " + std::to_string(duration) +
             " " + (token ? token : "-"));
        return 0;
    };
    h.gateway_live_frame_stop = [] {
        call("gw-live stop");
        return 0;
    };
    h.gateway_live_frame_extend = [](int period, int duration) {
        call("gw-live extend " + std::to_string(period) + " " + std::to_string(duration));
        // Returns 1 instead of the 0 that the other live-frame hooks return.
        return 1;  // no session
    };
    h.ns_remove_all_applications = [] { call("ns remove applications"); };
    h.ns_remove_all_gateways = [] { call("ns remove gateways"); };
    h.network_server_reset = [] { call("ns reset"); };
    h.network_server_request = [](const char *request) -> char * {
        std::lock_guard lock(world().mutex);
        world().ns_requests.push_back(request);
        // Returns a fresh strdup copy each time.
        return world().ns_reply.empty() ? nullptr : strdup(world().ns_reply.c_str());
    };
    h.factory_reset = [] {
        call("factory reset");
        return 0;
    };
    h.echo_publish = recordingPublish;
    return h;
}

int worldRunner(const std::vector<std::string> &argv, const devconf::CommandIo &io) {
    std::lock_guard lock(world().mutex);
    world().commands.push_back(argv);
    world().command_inputs.push_back(io.input ? *io.input : "");
    if (argv[0] == "/usr/bin/check_password.lua" && io.output)
        *io.output = world().password_correct ? "correct\n" : "wrong\n";
    return 0;
}

struct Actions : ::testing::Test {
    void SetUp() override {
        World &w = world();
        // Every World field goes back to its initial value before the hooks are installed, so no
        // test sees another's state.
        w.registered = w.ota_allowed = 1;
        w.key = std::string(32, 'k');
        w.iv = std::string(16, 'i');
        w.stored.clear();
        w.basic_marks = w.registrations = w.register_rc = w.stops = 0;
        w.calls.clear();
        w.ns_reply.clear();
        w.ns_requests.clear();
        resetPublished();
        w.commands.clear();
        w.command_inputs.clear();
        w.password_correct = false;
        w.token = 0;
        w.no_token = false;
        action_hooks h = worldHooks();
        actions_init(&h, "gw-thing");
        // Empties the echo queue after actions_init, so no echo from an earlier test is sent.
        action_echo_clear();
        // The previous runner is kept so TearDown can restore it.
        previous = devconf::setCommandRunner(worldRunner);
    }
    void TearDown() override {
        devconf::setCommandRunner(previous);
        action_echo_clear();
        actions_init(nullptr, nullptr);
    }
    devconf::CommandRunner previous = nullptr;
};

TEST_F(Actions, EchoDocumentsHaveTheirExactLayoutWithEscapedTexts) {
    char buf[ACTION_ECHO_BUF];
    // The data argument is inserted as raw JSON, while the company and the cid are escaped. Each
    // build takes a new client token: gw-0 here, gw-1 below.
    ASSERT_EQ(0, action_echo_build(buf, sizeof buf, "config", "c\"1", "{\"a\":1}"));
    EXPECT_STREQ("{\"state\":{\"reported\":{\"report\":\"config\", \"company\":\"Acme \\\"Gate\\\"\", "
                 "\"cid\":\"c\\\"1\",\"data\":{\"a\":1}}}, \"clientToken\":\"gw-0\"}",
                 buf);
    ASSERT_EQ(0, action_echo_build(buf, sizeof buf, "ssh", "c-2", nullptr));
    EXPECT_STREQ("{\"state\":{\"reported\":{\"report\":\"ssh\", \"company\":\"Acme \\\"Gate\\\"\", "
                 "\"cid\":\"c-2\"}}, \"clientToken\":\"gw-1\"}",
                 buf);
    // A 64-byte buffer cannot hold the ssh document, so the build fails with -1.
    EXPECT_EQ(-1, action_echo_build(buf, 64, "ssh", "c-2", nullptr));
}

TEST_F(Actions, BeforeRegistrationOnlyTheKeyActionRuns) {
    world().registered = 0;
    std::string key(32, 'N');
    dispatch("key", "{\"key\":\"" + key + "\"}");
    dispatch("config", "{\"id\":\"GetStatus\"}");
    dispatch("remove_device", "");
    dispatch("shadow_ext_delta", "{\"a\":1}");
    // Only the key changes, so the stored pair keeps the default IV of sixteen 'i'.
    EXPECT_EQ(std::vector<std::string>{key + "/" + std::string(16, 'i')}, world().stored);
    EXPECT_TRUE(world().calls.empty());
    EXPECT_EQ(0u, action_echo_queued());
}

// Keys must be exactly 32 characters and IVs exactly 16. A pair equal to the current one is not
// stored. Lengths 31, 33 and 15 are all rejected.
TEST_F(Actions, KeyAndIvAreReplacedOnlyByExactLengthsThatDiffer) {
    struct Case {
        std::string data;
        bool stored;
    } cases[] = {
        {"{\"key\":\"" + std::string(31, 'A') + "\"}", false},
        {"{\"key\":\"" + std::string(33, 'A') + "\"}", false},
        {"{\"key\":\"" + std::string(32, 'k') + "\",\"iv\":\"" + std::string(16, 'i') + "\"}", false},
        {"{\"iv\":\"" + std::string(15, 'B') + "\"}", false},
        {"{\"iv\":\"" + std::string(16, 'B') + "\"}", true},
        {"{\"key\":\"" + std::string(32, 'A') + "\"}", true},
    };
    for (const Case &c : cases) {
        size_t before = world().stored.size();
        dispatch("key", c.data);
        EXPECT_EQ(c.stored, world().stored.size() == before + 1) << c.data;
    }
    // The IV was stored first with the old key, then the key, so the last pair combines both.
    EXPECT_EQ(std::string(32, 'A') + "/" + std::string(16, 'B'), world().stored.back());
    // Each stored pair marks basic info and registers the config deltas once: two stores give two
    // of each.
    EXPECT_EQ(2, world().basic_marks);
    EXPECT_EQ(2, world().registrations);
    EXPECT_EQ(0, world().stops);
    EXPECT_EQ(0u, action_echo_queued());

    // When registration fails after a key change, the worker is stopped.
    world().register_rc = -1;
    dispatch("key", "{\"key\":\"" + std::string(32, 'C') + "\"}");
    EXPECT_EQ(1, world().stops);
}

TEST_F(Actions, OtaNeedsPermissionAndEveryMember) {
    const std::string full =
        R"({"model_db":"GW8","version_db":"2.0.1","url":"https://ota.example/fw.bin","file_db":"fw.bin","md5_db":"0123"})";
    world().ota_allowed = 0;
    dispatch("ota", full);
    EXPECT_TRUE(world().calls.empty());
    EXPECT_EQ(0u, action_echo_queued());

    world().ota_allowed = 1;
    // md5_db is missing here, and the next dispatch has no data at all; neither reaches ota_handle
    // nor queues an echo.
    dispatch("ota", R"({"model_db":"GW8","version_db":"2.0.1","url":"https://x/y","file_db":"fw.bin"})");
    dispatch("ota", "");
    EXPECT_TRUE(world().calls.empty());
    EXPECT_EQ(0u, action_echo_queued());

    dispatch("ota", full);
    // ota_handle receives version, model, url, file and md5 in that order.
    EXPECT_EQ(std::vector<std::string>{"ota 2.0.1 GW8 https://ota.example/fw.bin fw.bin 0123"}, world().calls);
    auto echoes = drainEchoes();
    ASSERT_EQ(1u, echoes.size());
    EXPECT_NE(std::string::npos, echoes[0].find("\"report\":\"ota\""));
    EXPECT_EQ("", echoData(echoes[0]));
}

TEST_F(Actions, SetPassword) {
    struct Case {
        std::string params;
        bool correct;
        std::string data;         // echo data
        std::string passwdInput;  // "" : passwd not run
    } cases[] = {
        {R"({"reset":false,"old":"wrong","new":"n3w"})", false,
         R"({"status":201,"message":"current password doesn't match"})", ""},
        {R"({"reset":false,"old":"right","new":"n3w"})", true, R"({"status":200,"message":"success"})",
         "n3w\nn3w\n"},
        {R"({"reset":true,"new":"fresh"})", false, R"({"status":200,"message":"success"})", "fresh\nfresh\n"},
        {R"({"reset":true,"new":"two\nlines"})", false, R"({"status":201,"message":"General operation failure"})",
         ""},
        {"", false, "", ""},
    };
    // Each case expects exactly one echo. passwd runs only when the old password checks out or
    // reset is true, and a new password containing a newline is refused. The last case sends a
    // lower-case id with no params and expects an echo without data.
    for (const Case &c : cases) {
        world().commands.clear();
        world().command_inputs.clear();
        world().password_correct = c.correct;
        std::string data = c.params.empty() ? R"({"id":"setpassword"})"
                                            : R"({"id":"SetPassword","params":)" + c.params + "}";
        dispatch("config", data);
        auto echoes = drainEchoes();
        ASSERT_EQ(1u, echoes.size()) << c.params;
        EXPECT_EQ(c.data, echoData(echoes[0])) << c.params;
        std::string passwdInput;
        // Finds the standard input given to passwd, which is the new password twice, each followed
        // by a newline.
        for (size_t i = 0; i < world().commands.size(); ++i)
            if (world().commands[i][0] == "passwd") passwdInput = world().command_inputs[i];
        EXPECT_EQ(c.passwdInput, passwdInput) << c.params;
        // The password must travel only on standard input, never in argv.
        for (const auto &argv : world().commands)
            for (const auto &arg : argv) EXPECT_EQ(std::string::npos, arg.find("n3w")) << "password in argv";
    }
}

TEST_F(Actions, ConfigIdsOfTheNetworkServerArePassedThroughAndTheirRepliesEchoed) {
    struct Case {
        std::string reply, data;
    } cases[] = {
        {R"({"status":200,"message":"OK","gateways":[]})", R"({"status":200,"message":"OK","gateways":[]})"},
        {"not json", R"({"status":201,"message":"General operation failure"})"},
        {"", R"({"status":201,"message":"General operation failure"})"},
        {"{\"big\":\"" + std::string(ACTION_ECHO_BUF, 'x') + "\"}",
         R"({"status":201,"message":"General operation failure"})"},
    };
    // The request is passed through verbatim. A reply is echoed as is only if it is JSON and fits;
    // non-JSON, no reply, or a reply larger than ACTION_ECHO_BUF all give the generic failure.
    for (const Case &c : cases) {
        world().ns_requests.clear();
        world().ns_reply = c.reply;
        dispatch("config", R"({"id":"ListGateways","params":{"offset":0}})");
        ASSERT_EQ(std::vector<std::string>{R"({"id":"ListGateways","params":{"offset":0}})"}, world().ns_requests);
        auto echoes = drainEchoes();
        ASSERT_EQ(1u, echoes.size());
        EXPECT_EQ(c.data, echoData(echoes[0]));
    }

    dispatch("config", R"({"id":"GetStatus"})");
    dispatch("config", R"({"id":"clearappdevice"})");
    // Only clearappdevice calls hooks: it removes applications, then gateways, then resets the
    // network server.
    EXPECT_EQ((std::vector<std::string>{"ns remove applications", "ns remove gateways", "ns reset"}), world().calls);
    auto echoes = drainEchoes();
    ASSERT_EQ(2u, echoes.size());
    EXPECT_EQ("", echoData(echoes[0]));
    EXPECT_EQ("", echoData(echoes[1]));

    // Without a cid, an id or a client token nothing is done.
    dispatch("config", R"({"id":"GetStatus"})", "");
    dispatch("config", R"({"params":{}})");
    world().no_token = true;
    dispatch("config", R"({"id":"clearAppDevice"})");
    EXPECT_EQ(0u, action_echo_queued());
    // The three calls are still those of the earlier clearappdevice; clearAppDevice without a
    // token ran nothing.
    EXPECT_EQ(3u, world().calls.size());
}

TEST_F(Actions, NearbyAccessPointsAreEchoedFromTheirThread) {
    action_hooks h = worldHooks();
    h.wifi_scan = []() -> char * { return strdup(R"({"aps":[{"ssid":"x"}]})"); };
    actions_init(&h, "gw-thing");
    dispatch("config", R"({"id":"GetNearbyAp"})");
    // The scan runs on its own thread, so the echo is awaited instead of read at once.
    ASSERT_TRUE(harness::waitUntil([] { return action_echo_queued() == 1; }));
    EXPECT_EQ(R"({"aps":[{"ssid":"x"}]})", echoData(drainEchoes().at(0)));

    // A scan that returns nullptr is answered with a fixed error status.
    h.wifi_scan = []() -> char * { return nullptr; };
    actions_init(&h, "gw-thing");
    dispatch("config", R"({"id":"GetNearbyAp"})");
    ASSERT_TRUE(harness::waitUntil([] { return action_echo_queued() == 1; }));
    EXPECT_EQ(R"({"status":201,"message":"Problem occured while getting scan results"})",
              echoData(drainEchoes().at(0)));
}

TEST_F(Actions, LiveFrameAndOtherActions) {
    dispatch("log", R"({"id":"gatewayLiveFrame","gatewayEUI":"00AA","action":"start","period":5,"duration":60,"token":"t"})");
    dispatch("log", R"({"id":"gatewayLiveFrame","gatewayEUI":"00AA","action":"start","period":5})");
    dispatch("log", R"({"id":"other"})");
    dispatch("logextend", R"({"id":"gatewayLiveFrame","gatewayEUI":"00AA","period":5,"duration":60})");
    dispatch("remove_device", "");
    dispatch("shadow_ext_delta", R"({"a":1})");
    dispatch("unknown", R"({"a":1})");
    // The start without duration, the "other" id and the unknown action call no hook. logextend
    // calls extend, and remove_device performs the factory reset.
    EXPECT_EQ((std::vector<std::string>{"gw-live start 00AA 5 60 t", "gw-live extend 5 60", "factory reset",
                                        "shadow_ext {\"a\":1}"}),
              world().calls);
    auto echoes = drainEchoes();
    // The extend hook returned 1 and produced no echo.
    ASSERT_EQ(3u, echoes.size());  // the start, the start without duration (nothing to do), remove_device
    EXPECT_NE(std::string::npos, echoes[2].find("\"report\":\"remove_device\""));
}

TEST_F(Actions, EchoesGoOutOneAtATimeInQueueOrderAndAreNeverRetried) {
    for (const char *cid : {"a", "b", "c"}) ASSERT_EQ(0, action_echo_queue("config", cid, nullptr));
    // Sends "a". The next send returns -1 because "a" is still unacknowledged.
    ASSERT_EQ(0, action_echo_send(nullptr));
    EXPECT_EQ(-1, action_echo_send(nullptr));  // "a" in flight
    // A rejected acknowledgement ends the flight without a retry, so "b" goes out next.
    action_echo_ack_cb("gw", SHADOW_UPDATE, SHADOW_ACK_REJECTED, "", nullptr);
    ASSERT_EQ(0, action_echo_send(nullptr));
    action_echo_ack_cb("gw", SHADOW_UPDATE, SHADOW_ACK_TIMEOUT, "", nullptr);
    published().rc = -5;
    // A failing publish returns its own code and drops "c", leaving the queue empty for the next
    // send, which returns -1.
    EXPECT_EQ(-5, action_echo_send(nullptr));  // "c" dropped
    published().rc = 0;
    EXPECT_EQ(-1, action_echo_send(nullptr));
    // All three documents reached the publisher, including the failed one for "c". The expression
    // "abc"[i] picks each cid letter in turn.
    ASSERT_EQ(3u, publishedDocuments().size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(std::string::npos, publishedDocuments()[i].find(std::string("\"cid\":\"") + "abc"[i] + "\""));

    // A worker that ends with an echo in flight does not block the next one.
    ASSERT_EQ(0, action_echo_queue("config", "d", nullptr));
    ASSERT_EQ(0, action_echo_send(nullptr));
    // Clearing while "d" is in flight lets "e" be sent without any acknowledgement.
    action_echo_clear();
    ASSERT_EQ(0, action_echo_queue("config", "e", nullptr));
    EXPECT_EQ(0, action_echo_send(nullptr));
    EXPECT_EQ(1, action_echo_enqueue(nullptr));
}

TEST_F(Actions, SecretsNeverReachTheLog) {
    harness::SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    std::string key(32, 'S');
    // The key, the IV, both passwords and the lconfig token, certificate and nested password must
    // never appear in syslog text.
    dispatch("key", "{\"key\":\"" + key + "\",\"iv\":\"IVIVIVIVIVIVIVIV\"}");
    dispatch("config", R"({"id":"SetPassword","params":{"reset":false,"old":"oldsecret","new":"newsecret"}})");
    dispatch("lconfig", R"({"token":"tok3n","certificate":"-----BEGIN","nested":[{"Password":"pw"}]})");
    ASSERT_TRUE(rx.waitFor("Action lconfig called"));
    std::string logs = rx.texts();
    for (const std::string &secret : {key, std::string("IVIVIVIVIVIVIVIV"), std::string("oldsecret"),
                                     std::string("newsecret"), std::string("tok3n"), std::string("BEGIN"),
                                     std::string("\"pw\"")})
        EXPECT_EQ(std::string::npos, logs.find(secret)) << secret;
    // Secret values are logged masked as "***", with their member names kept.
    EXPECT_NE(std::string::npos, logs.find("\"key\":\"***\""));
    EXPECT_NE(std::string::npos, logs.find("\"Password\":\"***\""));
    // The lconfig thread echoes too; let it finish within the test.
    EXPECT_TRUE(harness::waitUntil([] { return action_echo_queued() == 2; }));
}

}  // namespace

namespace {

// What the large-configuration HTTP hooks saw, guarded by the mutex because those hooks run on the
// action thread.
struct Transfers {
    std::mutex mutex;
    std::string fetched;  // what every GET answers
    // Each GET URL, and each PUT as "url text".
    std::vector<std::string> gets, puts;
};
Transfers &transfers() {
    static Transfers t;
    return t;
}

std::string packBase64(const std::string &text) {
    // compressBound gives the largest zlib output for this input. len is shrunk to the real size.
    std::string packed(compressBound(uLong(text.size())), '\0');
    uLongf len = packed.size();
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef *>(packed.data()), &len,
                             reinterpret_cast<const Bytef *>(text.data()), uLong(text.size())));
    // Base64 of len bytes takes 4 characters per started 3 bytes; the +1 is room for the NUL that
    // EVP_EncodeBlock writes.
    std::string b64((len + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                            reinterpret_cast<const unsigned char *>(packed.data()), int(len));
    b64.resize(size_t(n));
    return b64;
}

std::string unpackBase64(std::string b64) {
    // The text is taken by value, so removing the surrounding quotes leaves the caller's string
    // unchanged. A leading quote is assumed to have a closing one.
    if (b64.size() >= 2 && b64.front() == '"') b64 = b64.substr(1, b64.size() - 2);
    std::string raw(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                            reinterpret_cast<const unsigned char *>(b64.data()), int(b64.size()));
    // Each trailing '=' was decoded as a zero byte and is removed. For example, "QQ==" gives n=3,
    // minus 2, leaving 1 byte.
    raw.resize(size_t(n) - (b64.size() > 1 && b64.back() == '=') - (b64.size() > 2 && b64[b64.size() - 2] == '='));
    // Inflates into 64 KiB. A larger result makes uncompress fail the EXPECT.
    std::string out(1 << 16, '\0');
    uLongf len = out.size();
    EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef *>(out.data()), &len,
                               reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size())));
    out.resize(len);
    return out;
}

struct LargeConfig : Actions {
    void SetUp() override {
        Actions::SetUp();
        {
            // Cleared under the lock, as the hooks that fill these lists may run on another
            // thread.
            std::lock_guard lock(transfers().mutex);
            transfers().fetched.clear();
            transfers().gets.clear();
            transfers().puts.clear();
        }
        action_hooks h = worldHooks();
        // Every GET answers a strdup copy of fetched, whatever the URL.
        h.http_get_text = [](const char *url) -> char * {
            std::lock_guard lock(transfers().mutex);
            transfers().gets.push_back(url);
            return strdup(transfers().fetched.c_str());
        };
        // Every PUT succeeds and is recorded with its URL and body.
        h.http_put_upload = [](const char *url, const char *text) {
            std::lock_guard lock(transfers().mutex);
            transfers().puts.push_back(std::string(url) + " " + text);
            return 0;
        };
        // GetNearbyAp inside a large configuration is answered by this empty scan.
        h.wifi_scan = []() -> char * { return strdup(R"({"aps":[]})"); };
        actions_init(&h, "gw-thing");
    }
    // Runs one large configuration and waits for its echo.
    std::string run(const std::string &action, const std::string &data) {
        // The configuration runs on a thread: its single echo is awaited, must carry no data, and
        // the last PUT body is returned, or "" when nothing was stored.
        dispatch(action, data);
        EXPECT_TRUE(harness::waitUntil([] { return action_echo_queued() == 1; }));
        auto echoes = drainEchoes();
        EXPECT_EQ("", echoData(echoes.at(0)));
        std::lock_guard lock(transfers().mutex);
        return transfers().puts.empty() ? "" : transfers().puts.back();
    }
};

TEST_F(LargeConfig, PlainAndBase64RequestsReachTheNetworkServerAndTheirRepliesAreStored) {
    const std::string urls = R"({"s3get":"https://store.example/get","s3put":"http://store.example/put"})";
    world().ns_reply = R"({"status":200,"devices":[]})";
    transfers().fetched = R"({"id":"ListDevices","params":{}})";
    // The fetched document is the request sent to the network server, and its reply is PUT to the
    // s3put URL.
    EXPECT_EQ(R"(http://store.example/put {"status":200,"devices":[]})", run("lconfig", urls));
    EXPECT_EQ(std::vector<std::string>{R"({"id":"ListDevices","params":{}})"}, world().ns_requests);

    // base64lconfig fetches a quoted, zlib-compressed base64 request and stores the reply in the
    // same packed, quoted form.
    transfers().fetched = "\"" + packBase64(R"({"id":"ListApps"})") + "\"";
    std::string put = run("base64lconfig", urls);
    ASSERT_EQ(0u, put.find("http://store.example/put \""));
    EXPECT_EQ(R"({"status":200,"devices":[]})", unpackBase64(put.substr(put.find(' ') + 1)));
    EXPECT_EQ(R"({"id":"ListApps"})", world().ns_requests.back());

    // Nearby access points are answered here, not by the network server.
    transfers().fetched = R"({"id":"getnearbyap"})";
    EXPECT_EQ(R"(http://store.example/put {"aps":[]})", run("lconfig", urls));
    // Still two: the getnearbyap request never reached the network server.
    EXPECT_EQ(2u, world().ns_requests.size());

    world().ns_reply.clear();
    transfers().fetched = R"({"id":"ListApps"})";
    // With no network-server reply, the generic failure is what gets stored.
    EXPECT_EQ(R"(http://store.example/put {"status":201,"message":"General operation failure"})",
              run("lconfig", urls));
}

// Bad URL schemes (file for s3get, ftp for s3put) and a missing s3put fail before any GET.
// Non-JSON text, invalid base64, and compressed data cut by four characters fail after the GET.
// Every case still echoes, and no PUT is made.
TEST_F(LargeConfig, FailuresStillEchoAndStoreNothing) {
    struct Case {
        std::string action, data, fetched;
    } cases[] = {
        {"lconfig", R"({"s3get":"file:///etc/shadow","s3put":"http://store.example/put"})", "{}"},
        {"lconfig", R"({"s3get":"http://store.example/get","s3put":"ftp://store.example/put"})", "{}"},
        {"lconfig", R"({"s3get":"http://store.example/get"})", "{}"},
        {"lconfig", R"({"s3get":"http://store.example/get","s3put":"http://store.example/put"})", "not json"},
        {"base64lconfig", R"({"s3get":"http://store.example/get","s3put":"http://store.example/put"})",
         "\"!!not base64!!\""},
        {"base64lconfig", R"({"s3get":"http://store.example/get","s3put":"http://store.example/put"})",
         "\"" + packBase64("{}").substr(4) + "\""},
    };
    for (const Case &c : cases) {
        transfers().fetched = c.fetched;
        EXPECT_EQ("", run(c.action, c.data)) << c.data << " " << c.fetched;
    }
    EXPECT_TRUE(world().ns_requests.empty());
    std::lock_guard lock(transfers().mutex);
    // Only the last three cases fetched anything, and none of them reached the network server.
    EXPECT_EQ(3u, transfers().gets.size());
}

}  // namespace
