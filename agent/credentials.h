// Credentials of the cloud connection, the field key file and the endpoint
// file.
//   device_credentials_load  - 1 normal mode (stored device credentials),
//                              0 bootstrap (SD-card or compiled-in ones)
//   builtin_*_load           - the compiled-in trust anchor and bootstrap pair
//   credential_file_key      - key and IV of the stored files, from the identity
//   awsiot_cert_crypt        - AES-128-CBC, zero-padded: output length or -1
//   device_cert_store, device_key_store, device_credentials_persist
//   credentials_belong_together - certificate and key parse and pair
//   aes_key_file_read, aes_key_file_write - the field key file (0 or 1)
//   endpoint_file_read       - host, gateway-API URL and port overrides
//   cert_delta_callback      - the bootstrap cert delta
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devconf.h"
#include "shadow.h"

inline constexpr const char *kCertPath = "/tmp/korvo/.certificate";
inline constexpr const char *kKeyPath = "/tmp/korvo/.key";
inline constexpr const char *kAesKeyPath = "/tmp/korvo/.aes";
inline constexpr const char *kTmpEndpointPath = "/tmp/korvo/endpoint.json";
inline constexpr const char *kDefaultSdPath = "/mnt/mmcblk0p1";
inline constexpr const char *kCertScript = "/usr/sbin/korvo-certs.sh";
inline constexpr size_t kCredentialMax = 2048;
inline constexpr uint32_t kAesKeyMagic = 0xA0872C0B;
inline constexpr size_t kFieldKeyLen = 32;
inline constexpr size_t kFieldIvLen = 16;

// PEM texts; each is handed to the client with its terminating zero counted.
struct device_credentials {
  std::string root_ca, cert, key;
};

int device_credentials_load(device_credentials *out);
std::string builtin_root_ca_load();
std::string builtin_bootstrap_cert_load();
std::string builtin_bootstrap_key_load();

void credential_file_key(const devman_system_info &identity, uint8_t key[16], uint8_t iv[16]);
int awsiot_cert_crypt(const uint8_t *input, size_t length, uint8_t *output, size_t output_size, const uint8_t key[16],
                      const uint8_t iv[16], bool decrypt);

int device_cert_store(const char *pem);
int device_key_store(const char *pem);
void device_credentials_persist();
bool credentials_belong_together(const std::string &cert, const std::string &key);

int aes_key_file_read(uint8_t *key, size_t key_len, uint8_t *iv, size_t iv_len);
int aes_key_file_write(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len);

void endpoint_file_read(char *host, int host_len, char *api, int api_len, int *port);

// The SD card's mount path: the e-label's, else /mnt/mmcblk0p1.
std::string sd_card_path();

void cert_delta_callback(const char *value, uint32_t value_len, shadow_key_value *item, const char *document);
