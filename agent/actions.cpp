/*
 * Routes each cloud action delta to its handler and answers it with an echo document on the
 * cmdresp shadow. action_callback parses the delta document, takes the cid and data from its state
 * object, and calls the handler for the action name, which usually queues one echo. Slow work (a
 * nearby-AP scan, a large configuration) runs on detached threads that queue their own echo later.
 * action_echo_send publishes the queued echoes one at a time, and action_echo_ack_cb frees the
 * slot for the next. Two mutexes in one shared record guard the hooks and the echo queue, and
 * actions_init must install the hooks before actions have any effect.
 */
#include "actions.h"

#include "agent_log.h"
#include "api_cmd.h"
#include "devconf.h"
#include "ssh_tunnel.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>

namespace {

// Each reply is a complete JSON object that goes verbatim into an echo's data member; status 200
// marks success and 201 marks every kind of failure.
constexpr const char *kSuccess = "{\"status\":200,\"message\":\"success\"}";
constexpr const char *kPasswordMismatch = "{\"status\":201,\"message\":\"current password doesn't match\"}";
constexpr const char *kGeneralFailure = "{\"status\":201,\"message\":\"General operation failure\"}";
constexpr const char *kNearbyApFailure = "{\"status\":201,\"message\":\"Problem getting nearby APs\"}";
constexpr const char *kScanFailure = "{\"status\":201,\"message\":\"Problem occured while getting scan results\"}";

// Large-config bounds: the decoded compressed bytes may be at most 1 MiB (checked from the Base64
// length before decoding), the inflated text at most 8 MiB, and a compressed reply at most 1 MiB;
// larger inputs fail and the buffers are not grown.
constexpr size_t kLargeConfigDecodedMax = 1 << 20;
constexpr size_t kLargeConfigTextMax = 8 << 20;
constexpr size_t kLargeConfigCompressedMax = 1 << 20;

// secret_member matches these names without regard to case, at any depth of a logged document.
constexpr const char *kSecretMembers[] = {"key", "iv", "password", "token", "certificate"};

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using TextPtr = std::unique_ptr<char, decltype(&free)>;

// State shared by the delta handler, the worker threads and the publisher. hooks and thing_name
// are guarded by hooks_mutex, and echoes and in_flight by echo_mutex; callers copy what they need
// out so that no lock is held while a hook runs.
struct Actions {
    std::mutex hooks_mutex;
    action_hooks hooks{};
    std::string thing_name;

    std::mutex echo_mutex;
    std::deque<std::string> echoes;
    // Non-null while an echo waits for its acknowledgement. action_echo_send publishes nothing
    // more until the ack callback, a failed publish or action_echo_clear resets it.
    std::unique_ptr<std::string> in_flight;
};

// A function-local static exists before its first use from any thread, and C++11 makes its
// construction thread-safe.
Actions &actions() {
    static Actions a;
    return a;
}

// Returns a copy so callers can call hooks without holding the mutex; a later actions_init does
// not change a copy already taken.
action_hooks hooks() {
    std::lock_guard lock(actions().hooks_mutex);
    return actions().hooks;
}

// Gives null when the member is missing or is not a string, so a numeric "id" is treated the same
// as an absent one.
const char *string_member(const cJSON *obj, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Gives 0 when the member is missing or is not a number; the live-frame start checks treat a zero
// period or duration as not given.
int int_member(const cJSON *obj, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

// The text of a JSON string without its quotes.
std::string escaped(const char *text) {
    // cJSON's printer does the escaping: for a"b it prints "a\"b", and the substr below drops the
    // outer quotes to leave a\"b, ready to sit inside the quotes of the echo format. A null text
    // becomes "".
    cJSON *ref = cJSON_CreateStringReference(text ? text : "");
    TextPtr printed(cJSON_PrintUnformatted(ref), free);
    cJSON_Delete(ref);
    // If printing fails for lack of memory, the result is an empty string.
    if (!printed) return {};
    std::string s = printed.get();
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
}

bool secret_member(const char *name) {
    if (!name) return false;
    for (const char *secret : kSecretMembers)
        if (strcasecmp(name, secret) == 0) return true;
    return false;
}

// SetPassword's old and new passwords are secrets too.
void mask_secrets(cJSON *node) {
    // Only objects and arrays have children; any other node ends the recursion.
    if (!cJSON_IsObject(node) && !cJSON_IsArray(node)) return;
    const char *id = cJSON_IsObject(node) ? string_member(node, "id") : nullptr;
    // SetPassword is recognised by the "id" of the same object whose "params" holds the passwords.
    bool set_password = id && strcasecmp(id, "SetPassword") == 0;
    for (cJSON *child = node->child; child; child = child->next) {
        // Array elements have no member name, so masking by name applies only to object members.
        if (cJSON_IsObject(node) && secret_member(child->string)) {
            // Replace the value in place, keeping the member where it is.
            cJSON *masked = cJSON_CreateString("***");
            if (!masked) continue;
            // The new string has no name of its own. The copied name keeps the member under the
            // same key, because the replace call frees the old child together with its name.
            masked->string = strdup(child->string);
            // child must move to the replacement: the old child is freed, and the loop continues
            // from masked->next.
            if (cJSON_ReplaceItemViaPointer(node, child, masked)) child = masked;
            else cJSON_Delete(masked);
            continue;
        }
        // For {"id":"SetPassword","params":{"old":"a","new":"b"}} both values become "***". The
        // recursion below still walks params for any other secret names.
        if (set_password && child->string && std::strcmp(child->string, "params") == 0 && cJSON_IsObject(child))
            for (const char *name : {"old", "new"})
                if (cJSON_GetObjectItemCaseSensitive(child, name))
                    cJSON_ReplaceItemInObjectCaseSensitive(child, name, cJSON_CreateString("***"));
        // Recursing into a masked replacement returns at once, because it is a string.
        mask_secrets(child);
    }
}

// Queues an echo whose data is a reply of another part of the system: only
// a JSON text that fits the echo is passed on.
void queue_reply_echo(const char *action, const char *cid, const char *reply) {
    // The reply goes raw into the echo's data member, so it has to parse as JSON. A null reply, a
    // non-JSON reply, or one too large for the echo buffer (a non-zero queue result) is replaced
    // by kGeneralFailure.
    if (reply) {
        JsonPtr parsed(cJSON_Parse(reply), cJSON_Delete);
        if (parsed && action_echo_queue(action, cid, reply) == 0) return;
    }
    action_echo_queue(action, cid, kGeneralFailure);
}

// Owned copies of everything a detached thread needs, because the delta handler's name and
// document are freed when it returns; data holds a deep duplicate.
struct ThreadArgs {
    std::string action, cid;
    JsonPtr data{nullptr, cJSON_Delete};
    int base64 = 0;
};

// std::thread throws std::system_error when no thread can be started, and that becomes false so
// the caller can echo a failure. args is moved into the thread, which then owns it.
bool start_detached(void (*body)(ThreadArgs), ThreadArgs args) {
    try {
        std::thread(body, std::move(args)).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

// The library's scan unless the worker gave its own.
char *wifi_scan(const action_hooks &h) { return h.wifi_scan ? h.wifi_scan() : dev_get_wifi_scan(); }

// Queues exactly one echo: the scan text when it parses and fits, kScanFailure otherwise. The
// hooks are read when the thread runs, not when it is started.
void nearby_ap_thread(ThreadArgs args) {
    TextPtr scan(wifi_scan(hooks()), free);
    if (scan) {
        JsonPtr parsed(cJSON_Parse(scan.get()), cJSON_Delete);
        if (parsed && action_echo_queue(args.action.c_str(), args.cid.c_str(), scan.get()) == 0) return;
    }
    action_echo_queue(args.action.c_str(), args.cid.c_str(), kScanFailure);
}

// Non-zero means no token was available; the hook, when present, replaces the shadow module's
// token source.
int next_client_token(const action_hooks &h, char *buf, size_t size) {
    return h.fill_client_token ? h.fill_client_token(buf, size) : shadow_fill_client_token(buf, size);
}

bool web_url(const char *url) {
    return url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

bool base64_large_config_decode(const std::string &in, std::string *out) {
    std::string text = in;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The length must be a whole number of 4-character groups, and the decoded size is bounded
    // before any buffer is allocated.
    if (text.size() % 4 != 0 || text.size() / 4 * 3 > kLargeConfigDecodedMax) {
        agent_log(3, "large config: Base64 decode error");
        return false;
    }
    std::string raw(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0) {
        agent_log(3, "large config: Base64 decode error");
        return false;
    }
    // EVP_DecodeBlock counts padding as output bytes: 12 characters ending in "==" give n = 9, and
    // pad = 2 leaves the 7 real bytes that uncompress receives.
    size_t pad = text.size() >= 2 ? (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=') : 0;
    raw.resize(size_t(n) - pad);
    // uncompress needs the capacity up front: plain_len goes in as 8 MiB and comes back as the
    // inflated length, and a larger text fails with Z_BUF_ERROR.
    std::string plain(kLargeConfigTextMax, '\0');
    uLongf plain_len = plain.size();
    int rc = uncompress(reinterpret_cast<Bytef *>(plain.data()), &plain_len,
                        reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()));
    if (rc != Z_OK) {
        agent_log(3, "large config: uncompress error %d", rc);
        return false;
    }
    plain.resize(plain_len);
    *out = std::move(plain);
    return true;
}

// The reverse of the decoder: zlib compress into a 1 MiB buffer, Base64-encode the result, and
// wrap it in double quotes so the upload body is a JSON string.
bool gzip_base64_encode(const std::string &in, std::string *out) {
    std::string packed(kLargeConfigCompressedMax, '\0');
    uLongf packed_len = packed.size();
    int rc = compress(reinterpret_cast<Bytef *>(packed.data()), &packed_len,
                      reinterpret_cast<const Bytef *>(in.data()), uLong(in.size()));
    if (rc == Z_BUF_ERROR) {
        agent_log(3, "%s %d : dst buffer size too small [%d]:[%d]", "gzip_compress", __LINE__,
                  int(kLargeConfigCompressedMax), int(in.size()));
    } else if (rc != Z_OK) {
        agent_log(3, "%s %d : compress failed %d", "gzip_compress", __LINE__, rc);
    }
    if (rc != Z_OK) {
        agent_log(3, "Gzip Compres ERROR");
        return false;
    }
    // Base64 takes 4 characters for every 3 bytes or part of 3, plus one for the NUL that
    // EVP_EncodeBlock writes; 10 bytes need 16 + 1 = 17.
    std::string b64((packed_len + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                            reinterpret_cast<const unsigned char *>(packed.data()), int(packed_len));
    if (n < 0) {
        agent_log(3, "Base64 encode ERROR");
        return false;
    }
    // n does not count the NUL, so resizing to n drops it before the quotes are added.
    b64.resize(size_t(n));
    *out = "\"" + b64 + "\"";
    return true;
}

// Fetches a request document from s3get, runs it, and uploads the result to s3put; each failure
// just returns. Both URLs have to be present and use http or https before anything is fetched.
void large_config_run(const ThreadArgs &args, const action_hooks &h) {
    const char *get_url = string_member(args.data.get(), "s3get");
    const char *put_url = string_member(args.data.get(), "s3put");
    if (!get_url || !put_url) return;
    if (!web_url(get_url) || !web_url(put_url)) {
        agent_log(3, "large config: only http and https URLs are used");
        return;
    }
    TextPtr fetched(h.http_get_text ? h.http_get_text(get_url) : nullptr, free);
    if (!fetched) return;
    std::string text = fetched.get();
    // For base64lconfig the fetched text is Base64 of compressed JSON; for lconfig it is the JSON
    // itself.
    if (args.base64 && !base64_large_config_decode(fetched.get(), &text)) return;
    JsonPtr request(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!request) {
        agent_log(3, "Unrecognized large config: %s", text.c_str());
        return;
    }
    std::string result;
    const char *id = string_member(request.get(), "id");
    // GetNearbyAp is answered locally from the scan; every other id goes to the network server
    // with the fetched text.
    if (id && strcasecmp(id, "GetNearbyAp") == 0) {
        TextPtr scan(wifi_scan(h), free);
        result = scan ? scan.get() : kScanFailure;
    } else {
        TextPtr reply(h.network_server_request ? h.network_server_request(text.c_str()) : nullptr, free);
        result = reply ? reply.get() : kGeneralFailure;
    }
    std::string body = result;
    // In base64 mode the result goes back compressed and encoded the same way the request came.
    if (args.base64 && !gzip_base64_encode(result, &body)) return;
    if (h.http_put_upload) h.http_put_upload(put_url, body.c_str());
}

// The echo carries no data and is queued after the run whatever its outcome.
void large_config_result_thread(ThreadArgs args) {
    large_config_run(args, hooks());
    action_echo_queue(args.action.c_str(), args.cid.c_str(), nullptr);
}

int config_action_handle(const cJSON *data, const char *action, const char *cid) {
    const char *id = string_member(data, "id");
    action_hooks h = hooks();
    // id is non-null here because action_callback calls this only when "id" is a string.
    if (strcasecmp(id, "GetStatus") == 0) return action_echo_queue(action, cid, nullptr);
    // Runs whichever of the three hooks are present, in this order, then echoes with no data.
    if (strcasecmp(id, "clearAppDevice") == 0) {
        if (h.ns_remove_all_applications) h.ns_remove_all_applications();
        if (h.ns_remove_all_gateways) h.ns_remove_all_gateways();
        if (h.network_server_reset) h.network_server_reset();
        return action_echo_queue(action, cid, nullptr);
    }
    if (strcasecmp(id, "SetPassword") == 0) {
        const cJSON *params = cJSON_GetObjectItemCaseSensitive(data, "params");
        // A SetPassword without a params object is echoed with no data and changes nothing.
        if (!cJSON_IsObject(params)) return action_echo_queue(action, cid, nullptr);
        const cJSON *reset = cJSON_GetObjectItemCaseSensitive(params, "reset");
        const char *old_pw = string_member(params, "old");
        const char *new_pw = string_member(params, "new");
        // Either params.reset is true or dev_check_password accepts the old password with 1;
        // otherwise the mismatch reply is echoed and the password stays as it was.
        if (!cJSON_IsTrue(reset) && !(old_pw && dev_check_password(old_pw) == 1))
            return action_echo_queue(action, cid, kPasswordMismatch);
        // A password that was not set is not reported as set.
        bool set = new_pw && dev_set_new_password(new_pw) == 0;
        return action_echo_queue(action, cid, set ? kSuccess : kGeneralFailure);
    }
    if (strcasecmp(id, "GetNearbyAp") == 0) {
        // ThreadArgs copies the action and cid strings and leaves data null; if the thread cannot
        // start, kNearbyApFailure is echoed at once.
        if (!start_detached(nearby_ap_thread, ThreadArgs{action, cid}))
            return action_echo_queue(action, cid, kNearbyApFailure);
        return 0;
    }
    // For any other id the whole data object is printed again and passed to the network server. A
    // print failure or a missing hook gives a null reply, which becomes kGeneralFailure.
    TextPtr request(cJSON_PrintUnformatted(data), free);
    TextPtr reply(h.network_server_request && request ? h.network_server_request(request.get()) : nullptr, free);
    queue_reply_echo(action, cid, reply.get());
    return 0;
}

// port may be a string or a number (22 becomes "22"); any other type returns -1 before a tunnel is
// tried. The other members may be null.
int ssh_action_handle(const cJSON *data) {
    const cJSON *port = cJSON_GetObjectItemCaseSensitive(data, "port");
    std::string port_text;
    if (cJSON_IsString(port)) port_text = port->valuestring;
    else if (cJSON_IsNumber(port)) port_text = std::to_string(port->valueint);
    else return -1;
    return ssh_tunnel_start(string_member(data, "ip"), port_text.c_str(), string_member(data, "username"),
                            string_member(data, "password"), string_member(data, "src_ip"));
}

}  // namespace

extern "C" {

// A null h clears every hook, after which action_callback acts on nothing: "key" needs
// field_key_get and every other action needs registered.
void actions_init(const action_hooks *h, const char *thing_name) {
    Actions &a = actions();
    std::lock_guard lock(a.hooks_mutex);
    a.hooks = h ? *h : action_hooks{};
    a.thing_name = thing_name ? thing_name : "";
}

// Masks a deep copy, so the caller's document is untouched; returns heap text for free(), or null
// when the copy fails.
char *action_log_masked(const cJSON *doc) {
    JsonPtr copy(cJSON_Duplicate(doc, 1), cJSON_Delete);
    if (!copy) return nullptr;
    mask_secrets(copy.get());
    return cJSON_PrintUnformatted(copy.get());
}

// Writes a reported-state update holding report, company and cid, the optional data, and a new
// client token. The three names are JSON-escaped; data is inserted unescaped, so it must already
// be JSON. On -1 the buffer may hold a truncated text.
int action_echo_build(char *buf, size_t size, const char *action, const char *cid, const char *data) {
    if (!buf || size == 0) return -1;
    action_hooks h = hooks();
    char token[ACTION_CLIENT_TOKEN_MAX + 1];
    if (next_client_token(h, token, sizeof token) != 0) return -1;
    const char *company = h.company ? h.company() : "";
    std::string a = escaped(action), c = escaped(company), id = escaped(cid);
    int n;
    if (data)
        n = std::snprintf(buf, size,
                          "{\"state\":{\"reported\":{\"report\":\"%s\", \"company\":\"%s\", \"cid\":\"%s\",\"data\":%s}}, "
                          "\"clientToken\":\"%s\"}",
                          a.c_str(), c.c_str(), id.c_str(), data, token);
    else
        n = std::snprintf(buf, size,
                          "{\"state\":{\"reported\":{\"report\":\"%s\", \"company\":\"%s\", \"cid\":\"%s\"}}, "
                          "\"clientToken\":\"%s\"}",
                          a.c_str(), c.c_str(), id.c_str(), token);
    // snprintf returns the full length: with size 100 and a 100-character document, n = 100 is not
    // below 100, so the result is -1.
    return n < 0 || size_t(n) >= size ? -1 : 0;
}

int action_echo_queue(const char *action, const char *cid, const char *data) {
    // The buffer is large, so it is heap-allocated without throwing; a failed allocation logs and
    // returns -1.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[ACTION_ECHO_BUF]);
    if (!buf) {
        agent_log(3, "Failed when executing the action.");
        return -1;
    }
    if (action_echo_build(buf.get(), ACTION_ECHO_BUF, action, cid, data) != 0) return -1;
    // Returns whatever action_echo_enqueue returns.
    return action_echo_enqueue(buf.get());
}

// Copies the text into the FIFO: 1 for null text or a failed allocation, 0 otherwise. The queue
// has no length bound.
int action_echo_enqueue(const char *text) {
    if (!text) {
        agent_log(3, "%s: Malloc error", "action_echo_enqueue");
        return 1;
    }
    Actions &a = actions();
    std::lock_guard lock(a.echo_mutex);
    try {
        a.echoes.emplace_back(text);
    } catch (const std::bad_alloc &) {
        agent_log(3, "%s: Malloc error", "action_echo_enqueue");
        return 1;
    }
    return 0;
}

size_t action_echo_queued(void) {
    Actions &a = actions();
    std::lock_guard lock(a.echo_mutex);
    return a.echoes.size();
}

void action_echo_clear(void) {
    Actions &a = actions();
    std::lock_guard lock(a.echo_mutex);
    a.echoes.clear();
    // Dropping in_flight lets the next send go without waiting; the ack callback resets in_flight
    // whichever echo it then holds.
    a.in_flight.reset();
}

// Publishes at most one echo per call and returns -1 while one waits for its ack or the queue is
// empty. The front echo moves into in_flight under the lock, and publishing happens with
// echo_mutex released because the ack callback takes it.
int action_echo_send(mqtt_client *client) {
    Actions &a = actions();
    std::string text;
    {
        std::lock_guard lock(a.echo_mutex);
        if (a.in_flight || a.echoes.empty()) return -1;
        a.in_flight = std::make_unique<std::string>(std::move(a.echoes.front()));
        a.echoes.pop_front();
        // A local copy, because the ack callback may reset in_flight on another thread while the
        // publish is running.
        text = *a.in_flight;
    }
    agent_log(6, "Action echo back: %s\n", text.c_str());
    action_hooks h = hooks();
    int rc;
    if (h.echo_publish) {
        rc = h.echo_publish(client, text.c_str(), action_echo_ack_cb);
    } else {
        std::string thing;
        {
            // actions_init can rewrite thing_name, so it is read under hooks_mutex.
            std::lock_guard lock(a.hooks_mutex);
            thing = a.thing_name;
        }
        rc = shadow_update(client, thing.c_str(), SHADOW_CMDRESP, text.c_str(), action_echo_ack_cb, nullptr,
                           ACTION_ECHO_ACK_TIMEOUT_S, false);
    }
    // A failed publish discards the echo rather than requeueing it.
    if (rc != 0) {
        agent_log(3, "Action echo back failed: %d", rc);
        std::lock_guard lock(a.echo_mutex);
        a.in_flight.reset();
    }
    return rc;
}

// All three outcomes log and then clear in_flight, which lets the next send proceed; logging under
// echo_mutex keeps the in_flight text alive while it is read.
void action_echo_ack_cb(const char *, shadow_action_type, shadow_ack_status status, const char *, void *) {
    Actions &a = actions();
    std::lock_guard lock(a.echo_mutex);
    const char *text = a.in_flight ? a.in_flight->c_str() : "null";
    if (status == SHADOW_ACK_TIMEOUT) agent_log(3, "Action echo Timeout-- %s", text);
    else if (status == SHADOW_ACK_REJECTED) agent_log(3, "Action echo Rejected-- %s", text);
    else agent_log(6, "Action echo Accepted !! %s", text);
    a.in_flight.reset();
}

// Compares the incoming key and iv with the current pair. Each is taken only if it has exactly
// FIELD_KEY_LEN or FIELD_IV_LEN characters and differs, so a new key with an unchanged iv is
// stored beside the current iv. Nothing is stored when neither changes, and the result is always
// 0.
int key_action_handle(const cJSON *data) {
    action_hooks h = hooks();
    if (!h.field_key_get) return 0;
    char key[FIELD_KEY_LEN + 1] = "", iv[FIELD_IV_LEN + 1] = "";
    h.field_key_get(key, iv);
    const char *new_key = string_member(data, "key");
    const char *new_iv = string_member(data, "iv");
    bool changed = false;
    if (new_key && std::strlen(new_key) == FIELD_KEY_LEN && std::strcmp(new_key, key) != 0) {
        // strlen matched the length, so copying one more byte brings the NUL along.
        std::memcpy(key, new_key, FIELD_KEY_LEN + 1);
        changed = true;
    }
    if (new_iv && std::strlen(new_iv) == FIELD_IV_LEN && std::strcmp(new_iv, iv) != 0) {
        std::memcpy(iv, new_iv, FIELD_IV_LEN + 1);
        changed = true;
    }
    if (!changed) return 0;
    if (h.field_key_store) h.field_key_store(key, iv);
    if (h.mark_basic_info) h.mark_basic_info();
    // Storing and marking happen first; a failed delta registration then stops the worker when a
    // stop hook exists.
    if (h.register_config_deltas && h.register_config_deltas() != 0 && h.worker_stop) h.worker_stop();
    return 0;
}

int ota_action_handle(const cJSON *data) {
    static constexpr struct {
        const char *member, *missing;
    } kRequired[] = {
        {"model_db", "%s: unable to get model"},       {"version_db", "%s: unable to get version"},
        {"url", "%s: unable to get url"},              {"file_db", "%s: unable to get image name"},
        {"md5_db", "%s: unable to get md5 checksum"},
    };
    const char *v[5];
    // Checked in table order; the first missing member is logged and 1 is returned.
    for (size_t i = 0; i < 5; ++i) {
        v[i] = string_member(data, kRequired[i].member);
        if (!v[i]) {
            agent_log(3, kRequired[i].missing, "action_ota");
            return 1;
        }
    }
    action_hooks h = hooks();
    if (!h.ota_handle) return 1;
    // The table's order (model, version, url, file, md5) is rearranged into the hook's
    // version-first order, with the current time added.
    return h.ota_handle(v[1], v[0], v[2], v[3], v[4], time(nullptr));
}

int log_action_handle(const cJSON *data) {
    const char *id = string_member(data, "id");
    const char *act = string_member(data, "action");
    const char *token = string_member(data, "token");
    int period = int_member(data, "period"), duration = int_member(data, "duration");
    action_hooks h = hooks();
    if (!id || !act) return 1;
    // The action is compared case-sensitively, the id without regard to case.
    bool start = std::strcmp(act, "start") == 0, stop = std::strcmp(act, "stop") == 0;
    if (strcasecmp(id, "gatewayLiveFrame") == 0) {
        const char *eui = string_member(data, "gatewayEUI");
        if (!eui) return 1;
        // A start reaches the hook only with a non-zero period and duration; the hook's result is
        // returned.
        if (start && period && duration && h.gateway_live_frame_start)
            return h.gateway_live_frame_start(eui, period, duration, token);
        if (stop && h.gateway_live_frame_stop) return h.gateway_live_frame_stop();
        return start || stop ? 0 : 1;
    }
    if (strcasecmp(id, "endpointLiveFrame") == 0) {
        const char *eui = string_member(data, "deviceEUI");
        if (!eui) return 1;
        if (start && period && duration && h.end_device_timer_create) {
            agent_log(6, "%s Start LiveFrame Period %d - Duration %d", eui, period, duration);
            return h.end_device_timer_create(eui, period, duration, token);
        }
        if (stop && h.end_device_timer_stop) return h.end_device_timer_stop(eui);
        return start || stop ? 0 : 1;
    }
    // An unknown id gives 1, and the caller then queues no echo.
    return 1;
}

int logextend_action_handle(const cJSON *data) {
    const char *id = string_member(data, "id");
    int period = int_member(data, "period"), duration = int_member(data, "duration");
    action_hooks h = hooks();
    if (!id) return 1;
    // The EUI must be present, but the gateway extend hook receives only period and duration,
    // which are 0 when absent.
    if (strcasecmp(id, "gatewayLiveFrame") == 0 && string_member(data, "gatewayEUI"))
        return h.gateway_live_frame_extend ? h.gateway_live_frame_extend(period, duration) : 1;
    if (strcasecmp(id, "endpointLiveFrame") == 0 && string_member(data, "deviceEUI"))
        return h.end_device_timer_extend ? h.end_device_timer_extend(string_member(data, "deviceEUI"), period, duration)
                                         : 1;
    return 1;
}

int large_config_apply(const cJSON *data, const char *action, const char *cid, int base64) {
    // Deep-copies data because the thread outlives the caller's document; a failed copy or thread
    // start gives -1.
    ThreadArgs args{action, cid, JsonPtr(cJSON_Duplicate(data, 1), cJSON_Delete), base64};
    if (!args.data) return -1;
    return start_detached(large_config_result_thread, std::move(args)) ? 0 : -1;
}

void action_callback(const char *value, uint32_t value_len, shadow_key_value *, const char *document) {
    static const char *const kFn = "action_callback";
    // value is a slice of value_len bytes, possibly quoted: "\"ota\"" with length 5 becomes ota,
    // and names are cut to ACTION_NAME_MAX characters.
    std::string name(value ? value : "", value ? value_len : 0);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.size() > ACTION_NAME_MAX) name.resize(ACTION_NAME_MAX);

    JsonPtr doc(document ? cJSON_Parse(document) : nullptr, cJSON_Delete);
    if (!doc) {
        agent_log(3, "Action %s called: %s\n", name.c_str(), "(unreadable document)");
        agent_log(3, "%s: Invalid JsonDocument", kFn);
        return;
    }
    // The document is logged through the masking copy so that keys and passwords stay out of the
    // log.
    TextPtr masked(action_log_masked(doc.get()), free);
    agent_log(6, "Action %s called: %s\n", name.c_str(), masked ? masked.get() : "");
    const cJSON *state = cJSON_GetObjectItemCaseSensitive(doc.get(), "state");
    if (!cJSON_IsObject(state)) {
        agent_log(3, "%s: state Not Found", kFn);
        return;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(state, "data");
    bool object = cJSON_IsObject(data);
    action_hooks h = hooks();

    // "key" is handled before the registration check and needs no cid.
    if (name == "key") {
        if (object) key_action_handle(data);
        return;
    }
    // Every other action is dropped silently, with no echo, unless registered() returns 1.
    if (!h.registered || h.registered() != 1) return;
    // shadow_ext_delta needs no cid and queues no echo.
    if (name == "shadow_ext_delta") {
        agent_log(6, "%s: shadow_ext_delta action called", kFn);
        if (object && h.shadow_ext_delta) {
            TextPtr text(cJSON_PrintUnformatted(data), free);
            if (text) h.shadow_ext_delta(text.get());
        }
        return;
    }
    const char *cid = string_member(state, "cid");
    if (!cid) {
        agent_log(3, "%s: CID Not Found", kFn);
        return;
    }
    // Without a client token no echo could answer the action.
    char token[ACTION_CLIENT_TOKEN_MAX + 1];
    // This token is discarded; action_echo_build takes its own for each echo.
    if (next_client_token(h, token, sizeof token) != 0) return;
    const char *action = name.c_str();
    if (name == "ota") {
        if (!h.ota_allowed || h.ota_allowed() != 1) return;
        if (!object) {
            agent_log(3, "%s : data Not found", kFn);
            return;
        }
        // The echo is queued only when the OTA handler returns 0.
        if (ota_action_handle(data) == 0) action_echo_queue(action, cid, nullptr);
    } else if (name == "ssh") {
        if (!object) {
            agent_log(3, "%s : data Not found", kFn);
            return;
        }
        if (ssh_action_handle(data) == 0) action_echo_queue(action, cid, nullptr);
    } else if (name == "config") {
        if (object && string_member(data, "id")) config_action_handle(data, action, cid);
    } else if (name == "lconfig" || name == "base64lconfig") {
        // Any present data item starts the thread, which queues the echo.
        if (data) large_config_apply(data, action, cid, name == "base64lconfig");
    } else if (name == "log") {
        if (object && log_action_handle(data) == 0) action_echo_queue(action, cid, nullptr);
    } else if (name == "logextend") {
        if (object && logextend_action_handle(data) == 0) action_echo_queue(action, cid, nullptr);
    } else if (name == "remove_device") {
        if (h.factory_reset) h.factory_reset();
        else dev_factory_reset();
        // The echo is queued whatever the reset did.
        action_echo_queue(action, cid, nullptr);
    } else if (name == "api_cmd") {
        if (object && api_cmd_action_handle(data, cid, h.api_cmd_upload) == 0) action_echo_queue(action, cid, nullptr);
    }
}

}  // extern "C"
