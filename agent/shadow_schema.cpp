/*
 * Checks shadow deltas against a JSON schema file, merges accepted deltas into the current
 * configuration and protects named fields. Certificate fields are stripped from deltas or reported
 * as a short tail of their ciphertext, and secret fields are encrypted or decrypted with
 * AES-256-CFB8 and Base64. The field key and IV sit in one process-wide slot, and its presence
 * flag gates every encryption and decryption done here. LoRa certificate values travel separately:
 * collect_shadow_ext_fields flattens them by dotted path for shadow_ext_request_send, and
 * shadow_ext_delta_callback rebuilds the nested tree, decrypts it and hands it to the LoRa
 * configuration link.
 */
#include "shadow_schema.h"

#include "agent_links.h"
#include "agent_log.h"
#include "devconf.h"
#include "json_print.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
// Matched by leaf member name at any depth, so one name covers the same field in several sections.
const char *const shadow_cert_field_names[CERT_FIELD_COUNT] = {
    "trustCACertificate", "clientCertificate", "clientKey", "caCertificate", "clientCertificate",
    "clientKey",          "aws_root_ca",       "aws_cert",  "aws_key",
};
const char *const shadow_secret_field_names[SECRET_FIELD_COUNT] = {
    "keyPassphrase", "password", "token", "pincode", "key", "apn", "encryption", "ssid", "password", "user",
};
// Dotted paths from the LoRa configuration root; they also serve as the flat member names in the
// gateway API exchange.
const char *const lora_cert_paths[LORA_CERT_PATH_COUNT] = {
    "packet_forwarder.caCertificate",
    "packet_forwarder.clientCertificate",
    "packet_forwarder.clientKey",
    "basic_station.trustCACertificate",
    "basic_station.clientCertificate",
    "basic_station.clientKey",
    "network_server.globalIntegration.aws_root_ca",
    "network_server.globalIntegration.aws_cert",
    "network_server.globalIntegration.aws_key",
    "network_server.globalIntegration.caCertificate",
    "network_server.globalIntegration.clientCertificate",
    "network_server.globalIntegration.clientKey",
    "network_server.gatewayBackend.caCertificate",
    "network_server.gatewayBackend.clientCertificate",
    "network_server.gatewayBackend.clientKey",
};
}

namespace {

constexpr char kDefaultSchemaPath[] = "/usr/share/korvo/shadow_schema.json";
std::string g_schema_path = kDefaultSchemaPath;

struct FieldKey {
    uint8_t key[FIELD_KEY_LEN];
    uint8_t iv[FIELD_IV_LEN];
};
FieldKey g_key{};
// Set only after the key and IV bytes are copied, so a reader that sees true finds a complete key.
std::atomic<bool> g_key_present{false};

struct CJsonDel {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Tree = std::unique_ptr<cJSON, CJsonDel>;

// Masks off cJSON's flag bits above the low byte; mapping true to false lets a boolean delta match
// a boolean schema entry whatever its value.
int kind(const cJSON *item) {
    int t = item->type & 0xff;
    return t == cJSON_True ? cJSON_False : t;  // both booleans are one kind
}

bool is_named(const char *key, const char *const *names, int count) {
    if (!key) return false;
    for (int i = 0; i < count; ++i)
        if (strcmp(key, names[i]) == 0) return true;
    return false;
}

// AES-256-CFB8 from the field IV, every value starting afresh.
bool cfb8(int mode, const uint8_t *in, size_t len, uint8_t *out, const uint8_t *key, const uint8_t *iv) {
    // CFB runs the block cipher forward in both directions, so the encryption key schedule also
    // serves for decryption.
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    uint8_t ivc[16];
    // CFB8 advances the IV it is given; working on a copy makes each value start again from the
    // field IV.
    memcpy(ivc, iv, sizeof ivc);
    int rc = mbedtls_aes_setkey_enc(&ctx, key, 256);
    if (rc == 0) rc = mbedtls_aes_crypt_cfb8(&ctx, mode, len, ivc, in, out);
    mbedtls_aes_free(&ctx);
    if (rc != 0)
        agent_log(4, "%s : aes encrypt error - %d", mode == MBEDTLS_AES_ENCRYPT ? "aes256_cfb_encrypt_b64"
                                                                               : "aes256_cfb_decrypt_b64",
                  rc);
    return rc == 0;
}

// Encrypted Base64 form of a text under the field key, or false.
bool encrypt_text(const char *text, std::string &out) {
    if (!g_key_present) return false;
    size_t len = strlen(text);
    // Room for the Base64 text and its terminator: 5 bytes give 4*(1+1)+1 = 9, which fits the 8
    // characters plus NUL.
    std::vector<char> buf(4 * (len / 3 + 1) + 1);
    int n = aes256_cfb_encrypt_b64(reinterpret_cast<const uint8_t *>(text), len, buf.data(), buf.size(), g_key.key,
                                   g_key.iv);
    if (n <= 0) return false;
    out.assign(buf.data(), size_t(n));
    return true;
}

bool decrypt_text(const char *text, std::string &out) {
    if (!g_key_present) return false;
    size_t len = strlen(text);
    // Decoded Base64 is shorter than its text, so len+1 leaves room for the plain data and the
    // terminator that aes256_cfb_decrypt_b64 writes.
    std::vector<uint8_t> buf(len + 1);
    int n = aes256_cfb_decrypt_b64(text, len, buf.data(), buf.size(), g_key.key, g_key.iv);
    if (n <= 0) return false;
    out.assign(reinterpret_cast<char *>(buf.data()), size_t(n));
    // A text with a NUL inside is no secret that was encrypted here.
    return out.find('\0') == std::string::npos;
}

void set_string(cJSON *item, const std::string &text) { cJSON_SetValuestring(item, text.c_str()); }

}  // namespace

extern "C" {

void shadow_schema_set_path(const char *path) { g_schema_path = path ? path : kDefaultSchemaPath; }

cJSON *shadow_schema_load(void) {
    FILE *f = fopen(g_schema_path.c_str(), "rb");
    if (!f) {
        agent_log(3, "Unable to open shadow schema file");
        return nullptr;
    }
    // Reading one byte past the limit detects an oversized file: a 16384-byte file gives n =
    // 16384, which is rejected, and the second extra byte holds the terminator.
    std::vector<char> buf(SHADOW_SCHEMA_MAX + 2);
    size_t n = fread(buf.data(), 1, SHADOW_SCHEMA_MAX + 1, f);
    bool bad = ferror(f) || n == 0 || n > SHADOW_SCHEMA_MAX;
    fclose(f);
    if (bad) {
        agent_log(3, "Unable to read shadow schema file");
        return nullptr;
    }
    buf[n] = '\0';
    cJSON *schema = cJSON_Parse(buf.data());
    if (!schema) agent_log(3, "Unable to parse shadow schema file");
    return schema;
}

// Every member of the element must appear in the model with the same kind. Arrays are checked item
// by item against the model array's first item, and nested arrays are refused. A model array that
// has no first item rejects any number, string or object item.
bool shadow_element_conforms(const cJSON *element, const cJSON *model) {
    if (!cJSON_IsObject(element)) return false;
    for (const cJSON *m = element->child; m; m = m->next) {
        const cJSON *sm = cJSON_IsObject(model) ? cJSON_GetObjectItemCaseSensitive(model, m->string) : nullptr;
        if (!sm) return false;
        switch (kind(m)) {
        case cJSON_False:
        case cJSON_Number:
        case cJSON_String:
            if (kind(sm) != kind(m)) return false;
            break;
        case cJSON_Array: {
            // An empty element array, or a model member that is not an array, is accepted without
            // further checks.
            if (!cJSON_IsArray(sm) || !m->child) break;
            const cJSON *first = sm->child;
            for (const cJSON *e = m->child; e; e = e->next) {
                switch (kind(e)) {
                case cJSON_Number:
                case cJSON_String:
                    if (!first || kind(first) != kind(e)) return false;
                    break;
                case cJSON_Object:
                    if (!first || !shadow_element_conforms(e, first)) return false;
                    break;
                case cJSON_Array: return false;
                default: break;
                }
            }
            break;
        }
        case cJSON_Object:
            // A nested object is checked only when the model member is itself an object.
            if (cJSON_IsObject(sm) && !shadow_element_conforms(m, sm)) return false;
            break;
        default: break;
        }
    }
    return true;
}

// Unknown members are skipped, and the first known member of the right type makes the whole delta
// recognized, so a delta with one good member among bad ones passes.
bool shadow_delta_recognized_by(const cJSON *delta, const cJSON *schema) {
    if (!delta || !schema) return false;
    for (const cJSON *m = delta->child; m; m = m->next) {
        const cJSON *sm = cJSON_GetObjectItemCaseSensitive(schema, m->string);
        if (!sm) continue;
        switch (kind(m)) {
        case cJSON_False:
        case cJSON_Number:
        case cJSON_String:
            if (kind(sm) == kind(m)) return true;
            break;
        case cJSON_Object:
            if (cJSON_IsObject(sm) && shadow_delta_recognized_by(m, sm)) return true;
            break;
        case cJSON_Array: {
            if (!cJSON_IsArray(sm)) break;
            if (!m->child) return true;
            // An empty schema array has no model: only an empty delta array
            // matches it.
            const cJSON *first = sm->child;
            if (!first) break;
            for (const cJSON *e = m->child; e; e = e->next) {
                if (kind(e) != kind(first)) continue;
                // Number and string items need only match the model's kind; object items must also
                // conform to the model's first item.
                if (kind(e) != cJSON_Object || shadow_element_conforms(e, first)) return true;
            }
            break;
        }
        default: break;
        }
    }
    return false;
}

bool shadow_delta_is_recognized(const cJSON *delta, const char *section) {
    // The file is read and parsed again on every call and freed on return, so edits to it take
    // effect without a restart.
    Tree schema(shadow_schema_load());
    if (!schema) return false;
    const cJSON *scope = schema.get();
    if (section) {
        scope = cJSON_GetObjectItemCaseSensitive(scope, section);
        if (!scope) return false;
    }
    return shadow_delta_recognized_by(delta, scope);
}

// Members missing from current are added as deep copies, and a null current value is replaced. A
// number or string is written only over the same type, so a type mismatch leaves current
// unchanged. Arrays replace the current value whole, and a null in the delta changes nothing.
void shadow_schema_merge(const cJSON *delta, cJSON *current) {
    if (!delta || !current) return;
    for (const cJSON *m = delta->child; m; m = m->next) {
        // Array items have no member name and cannot be looked up, so they are skipped.
        if (!m->string) continue;
        cJSON *cur = cJSON_GetObjectItemCaseSensitive(current, m->string);
        if (!cur) {
            cJSON_AddItemToObject(current, m->string, cJSON_Duplicate(m, 1));
            continue;
        }
        if (cJSON_IsNull(cur) && !cJSON_IsNull(m)) {
            cJSON_ReplaceItemViaPointer(current, cur, cJSON_Duplicate(m, 1));
            continue;
        }
        switch (kind(m)) {
        case cJSON_False:
            // Copies only the boolean bits, keeping any flag bits of the current item.
            if (kind(cur) == cJSON_False) cur->type = (cur->type & ~0xff) | (m->type & 0xff);
            break;
        case cJSON_Number:
            if (cJSON_IsNumber(cur)) cJSON_SetNumberValue(cur, m->valuedouble);
            break;
        case cJSON_String:
            if (cJSON_IsString(cur)) cJSON_SetValuestring(cur, m->valuestring);
            break;
        case cJSON_Object:
            if (cJSON_IsObject(cur)) shadow_schema_merge(m, cur);
            break;
        case cJSON_Array:
            cJSON_ReplaceItemViaPointer(current, cur, cJSON_Duplicate(m, 1));
            break;
        default: break;
        }
    }
}

void shadow_field_key_set(const uint8_t key[FIELD_KEY_LEN], const uint8_t iv[FIELD_IV_LEN]) {
    memcpy(g_key.key, key, FIELD_KEY_LEN);
    memcpy(g_key.iv, iv, FIELD_IV_LEN);
    g_key_present = true;
}

void shadow_field_key_clear(void) { g_key_present = false; }
bool shadow_field_key_present(void) { return g_key_present; }
const uint8_t *shadow_field_key(void) { return g_key.key; }
const uint8_t *shadow_field_iv(void) { return g_key.iv; }

int aes256_cfb_encrypt_b64(const uint8_t *data, size_t length, char *out, size_t out_size, const uint8_t *key,
                           const uint8_t *iv) {
    if (!data || !out || !key || !iv || out_size == 0) return 0;
    // At least one byte, so data() is valid when length is zero.
    std::vector<uint8_t> cipher(length ? length : 1);
    if (!cfb8(MBEDTLS_AES_ENCRYPT, data, length, cipher.data(), key, iv)) return 0;
    size_t olen = 0;
    // Only length bytes are encoded, so the padding byte of an empty input is never used; an out
    // buffer too small for the Base64 text plus NUL makes this fail.
    int rc = mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), out_size, &olen, cipher.data(), length);
    if (rc != 0) {
        agent_log(4, "%s : base64 encode error - %d", __func__, rc);
        out[0] = '\0';
        return 0;
    }
    return int(olen);
}

int aes256_cfb_decrypt_b64(const char *text, size_t length, uint8_t *out, size_t out_size, const uint8_t *key,
                           const uint8_t *iv) {
    if (!text || !out || !key || !iv || out_size == 0) return 0;
    std::vector<uint8_t> cipher(length + 1);
    size_t clen = 0;
    int rc = mbedtls_base64_decode(cipher.data(), cipher.size(), &clen, reinterpret_cast<const unsigned char *>(text),
                                   length);
    if (rc != 0 || clen == 0) {
        agent_log(3, "%s: base64 decode ERROR %d - %s", __func__, rc, rc ? "invalid input" : "empty");
        return 0;
    }
    // The plain data needs clen bytes plus a terminator; for example, 12 decoded bytes need an
    // out_size of at least 13.
    if (clen >= out_size) return 0;
    if (!cfb8(MBEDTLS_AES_DECRYPT, cipher.data(), clen, out, key, iv)) return 0;
    out[clen] = '\0';
    return int(clen);
}

// Recurses into objects only. Named non-object members are removed unless they are empty strings,
// and any object left empty is removed as well, even one that was empty already. For example,
// {"lora":{"clientKey":"abc"}} becomes {}, and the result is true.
bool shadow_hash_fields_remove(cJSON *tree, const char *const *names, int count) {
    if (!tree) return false;
    bool removed = false;
    for (cJSON *m = tree->child; m;) {
        // Saved before the member may be detached and deleted.
        cJSON *next = m->next;
        if (cJSON_IsObject(m)) {
            removed |= shadow_hash_fields_remove(m, names, count);
            if (!m->child) {
                cJSON_Delete(cJSON_DetachItemViaPointer(tree, m));
                removed = true;
            }
        } else if (is_named(m->string, names, count) && !(cJSON_IsString(m) && m->valuestring[0] == '\0')) {
            cJSON_Delete(cJSON_DetachItemViaPointer(tree, m));
            removed = true;
        }
        m = next;
    }
    return removed;
}

void shadow_hash_fields_json(cJSON *tree, const char *const *names, int count) {
    if (!tree) return;
    for (cJSON *m = tree->child; m; m = m->next) {
        if (cJSON_IsObject(m) || cJSON_IsArray(m)) {
            shadow_hash_fields_json(m, names, count);
        } else if (cJSON_IsString(m) && is_named(m->string, names, count) &&
                   strlen(m->valuestring) >= CERT_HASH_LEN) {
            std::string enc;
            // A value that cannot be hashed is never reported in the clear.
            if (encrypt_text(m->valuestring, enc) && enc.size() >= CERT_HASH_LEN)
                set_string(m, enc.substr(enc.size() - CERT_HASH_LEN));
            else
                set_string(m, "");
        }
    }
}

void shadow_encrypt_fields_json(cJSON *tree, int mode, const char *const *names, int count) {
    if (!tree) return;
    for (cJSON *m = tree->child; m;) {
        cJSON *next = m->next;
        if (cJSON_IsObject(m) || cJSON_IsArray(m)) {
            shadow_encrypt_fields_json(m, mode, names, count);
        } else if (cJSON_IsString(m) && m->valuestring[0] && is_named(m->string, names, count)) {
            std::string out;
            if (mode == FIELD_ENCRYPT) {
                // Without the field key the value is reported as an empty string rather than in
                // clear.
                set_string(m, encrypt_text(m->valuestring, out) ? out : std::string());
            } else if (decrypt_text(m->valuestring, out)) {
                set_string(m, out);
            } else {
                // Dropped: an empty text would overwrite the stored secret.
                cJSON_Delete(cJSON_DetachItemViaPointer(tree, m));
            }
        }
        m = next;
    }
}

char *shadow_enc_field(const char *text, int mode, const char *const *names, int count) {
    if (!text) {
        agent_log(3, "%s - INPUT data NULL", __func__);
        return nullptr;
    }
    Tree tree(cJSON_Parse(text));
    if (!tree) {
        agent_log(3, "%s - JSON parse ERR: %s", __func__, text);
        return nullptr;
    }
    shadow_encrypt_fields_json(tree.get(), mode, names, count);
    // Heap text the caller frees; NULL comes back for NULL or unparsable input.
    return devconf::jsonPrint(tree.get());
}

cJSON *collect_shadow_ext_fields(const cJSON *lora) {
    cJSON *flat = cJSON_CreateObject();
    for (int i = 0; i < LORA_CERT_PATH_COUNT; ++i) {
        std::string path = lora_cert_paths[i];
        const cJSON *node = lora;
        // Walks the path one segment at a time: for "basic_station.clientKey" it looks up
        // "basic_station", then "clientKey", and pos = 24 ends the loop. A missing segment leaves
        // node null.
        for (size_t pos = 0; node && pos <= path.size();) {
            size_t dot = path.find('.', pos);
            if (dot == std::string::npos) dot = path.size();
            node = cJSON_GetObjectItemCaseSensitive(node, path.substr(pos, dot - pos).c_str());
            pos = dot + 1;
        }
        if (!cJSON_IsString(node) || !node->valuestring[0]) continue;
        std::string enc;
        // Values that do not encrypt, or whose encrypted form is longer than SHADOW_EXT_VALUE_MAX,
        // are left out, so the request still carries the other certificates.
        if (!encrypt_text(node->valuestring, enc) || enc.size() > SHADOW_EXT_VALUE_MAX) {
            agent_log(3, "%s %d: ENCRYPT ERROR", __func__, __LINE__);
            continue;
        }
        // The member name is the whole dotted path, not a nested object.
        cJSON_AddStringToObject(flat, lora_cert_paths[i], enc.c_str());
    }
    return flat;
}

int shadow_ext_request_send(const cJSON *lora) {
    const agent_links *links = agent_links_get();
    // Nothing is sent without the request link or without a field key, since the values could not
    // be encrypted.
    if (!links->gateway_api_request_async || !g_key_present) return -1;
    devman_system_info info{};
    devman_get_system_info(&info);
    Tree body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "sn", info.serial);
    cJSON_AddStringToObject(body.get(), "method", "set");
    cJSON_AddStringToObject(body.get(), "id", "shadow_ext_delta");
    // The token carries the field key bytes followed by the IV bytes.
    std::string token(reinterpret_cast<const char *>(g_key.key), FIELD_KEY_LEN);
    token.append(reinterpret_cast<const char *>(g_key.iv), FIELD_IV_LEN);
    cJSON_AddStringToObject(body.get(), "token", token.c_str());
    cJSON_AddItemToObject(body.get(), "data", collect_shadow_ext_fields(lora));
    std::unique_ptr<char, decltype(&free)> text(devconf::jsonPrint(body.get()), &free);
    if (!text) return -1;
    // Only a zero from the request link counts as handed over; no reply is awaited here.
    return links->gateway_api_request_async(text.get()) == 0 ? 0 : -1;
}

void shadow_ext_delta_callback(const cJSON *data) {
    Tree tree(cJSON_CreateObject());
    for (int i = 0; i < LORA_CERT_PATH_COUNT; ++i) {
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(data, lora_cert_paths[i]);
        if (!cJSON_IsString(value)) continue;
        std::string path = lora_cert_paths[i];
        cJSON *node = tree.get();
        size_t pos = 0;
        // Every segment before the last names an object, which is reused when present or added;
        // "network_server.globalIntegration.aws_key" becomes
        // {"network_server":{"globalIntegration":{"aws_key":v}}}.
        for (size_t dot; (dot = path.find('.', pos)) != std::string::npos; pos = dot + 1) {
            std::string part = path.substr(pos, dot - pos);
            cJSON *child = cJSON_GetObjectItemCaseSensitive(node, part.c_str());
            if (!cJSON_IsObject(child)) child = cJSON_AddObjectToObject(node, part.c_str());
            node = child;
        }
        cJSON_AddStringToObject(node, path.substr(pos).c_str(), value->valuestring);
    }
    // Certificate values that fail to decrypt are removed, so they never overwrite the stored
    // ones.
    shadow_encrypt_fields_json(tree.get(), FIELD_DECRYPT, shadow_cert_field_names, CERT_FIELD_COUNT);
    std::unique_ptr<char, decltype(&free)> text(devconf::jsonPrint(tree.get()), &free);
    if (!text) return;
    agent_log(6, "%s : %s", __func__, text.get());
    const agent_links *links = agent_links_get();
    // The rebuilt certificate tree is passed on only when the link exists, and the LoRa
    // configuration report is flagged afterwards even when that link is missing.
    if (links->lora_config_set) links->lora_config_set(text.get(), 1);
    agent_report_mark(REPORT_LORA_CONFIG);
}

}  // extern "C"
