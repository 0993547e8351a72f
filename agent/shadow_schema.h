// Shadow schema and protected fields: recognition of a delta against the
// schema file, conformance of array elements, the merge of a delta into the
// current configuration, certificate fields (removed from deltas, reported
// as hashes, sent whole through the gateway API) and secret fields
// (encrypted both ways with AES-256-CFB8 and Base64 under the field key).
//   shadow_schema_set_path, shadow_schema_load
//   shadow_delta_is_recognized, shadow_element_conforms, shadow_schema_merge
//   shadow_field_key_set/_clear/_present, shadow_field_key, shadow_field_iv
//   aes256_cfb_encrypt_b64, aes256_cfb_decrypt_b64
//   shadow_hash_fields_remove, shadow_hash_fields_json
//   shadow_encrypt_fields_json, shadow_enc_field
//   collect_shadow_ext_fields, shadow_ext_request_send, shadow_ext_delta_callback
// Trees are cJSON trees; texts returned are heap text the caller frees.
#pragma once

#include "field_key.h"

#include <cjson/cJSON.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SHADOW_SCHEMA_MAX = 16383,
    CERT_HASH_LEN = 16,
    SHADOW_EXT_VALUE_MAX = 8191,
    CERT_FIELD_COUNT = 9,
    SECRET_FIELD_COUNT = 10,
    LORA_CERT_PATH_COUNT = 15,
};

enum { FIELD_ENCRYPT = 0, FIELD_DECRYPT = 1 };

extern const char *const shadow_cert_field_names[CERT_FIELD_COUNT];
extern const char *const shadow_secret_field_names[SECRET_FIELD_COUNT];
extern const char *const lora_cert_paths[LORA_CERT_PATH_COUNT];

// Default "/usr/share/korvo/shadow_schema.json"; NULL restores it.
void shadow_schema_set_path(const char *path);
// The schema read afresh (caller deletes), NULL when missing or bad.
cJSON *shadow_schema_load(void);

// Whether at least one member of the delta is known to the schema (or to
// its member named section) with the right type.
bool shadow_delta_is_recognized(const cJSON *delta, const char *section);
// The recognition rule against a given schema object.
bool shadow_delta_recognized_by(const cJSON *delta, const cJSON *schema);
bool shadow_element_conforms(const cJSON *element, const cJSON *model);
void shadow_schema_merge(const cJSON *delta, cJSON *current);

void shadow_field_key_set(const uint8_t key[FIELD_KEY_LEN], const uint8_t iv[FIELD_IV_LEN]);
void shadow_field_key_clear(void);
bool shadow_field_key_present(void);
const uint8_t *shadow_field_key(void);
const uint8_t *shadow_field_iv(void);

// Length of the Base64 text written to out (terminated), 0 on failure.
int aes256_cfb_encrypt_b64(const uint8_t *data, size_t length, char *out, size_t out_size, const uint8_t *key,
                           const uint8_t *iv);
// Length of the plain data written to out (terminated), 0 on failure.
int aes256_cfb_decrypt_b64(const char *text, size_t length, uint8_t *out, size_t out_size, const uint8_t *key,
                           const uint8_t *iv);

bool shadow_hash_fields_remove(cJSON *tree, const char *const *names, int count);
void shadow_hash_fields_json(cJSON *tree, const char *const *names, int count);
// mode FIELD_ENCRYPT or FIELD_DECRYPT under the field key. A value that does
// not decrypt is removed from the tree, so it never overwrites a stored one.
void shadow_encrypt_fields_json(cJSON *tree, int mode, const char *const *names, int count);
char *shadow_enc_field(const char *text, int mode, const char *const *names, int count);

// {dotted path: encrypted value} of the LoRa configuration's certificates.
cJSON *collect_shadow_ext_fields(const cJSON *lora);
// Sends them to the gateway API: 0 when handed over, -1 otherwise.
int shadow_ext_request_send(const cJSON *lora);
// Applies certificate values that came back (members named by dotted path).
void shadow_ext_delta_callback(const cJSON *data);

#ifdef __cplusplus
}
#endif
