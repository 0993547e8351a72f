/*
 * Keeps the gateway's cloud credentials: the stored device certificate and key are AES-128-CBC
 * files under /tmp/korvo, keyed from the identity record, with SD-card or compiled-in bootstrap
 * credentials as the fallback. device_credentials_load first has the certificate script restore
 * the stored files, then accepts them only when they parse and form a pair. cert_delta_callback
 * takes a new pair from a shadow delta, stores both files, has the script persist them and stops
 * the worker so that the next one connects with them. The same private-file writer also serves the
 * field AES key file, and the endpoint file supplies optional host, API and port overrides.
 */
#include "credentials.h"

#include "agent.h"
#include "agent_log.h"
#include "builtin_credentials.h"
#include "fd_io.h"
#include "runner.h"
#include "worker.h"

#include <cjson/cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// Directory of every stored file; writePrivateFile recreates it and forces mode 0700 before each
// write.
constexpr const char *kStoreDir = "/tmp/korvo";

// A whole file of at most max bytes; false when it cannot be opened.
bool readLimited(const char *path, size_t max, std::string *out) {
  // Reads through readUpTo into a buffer pre-sized to max, then shrinks it to the count readUpTo
  // returns, so a longer file is cut at max and an empty file gives an empty string with true.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->assign(max, '\0');
  out->resize(devconf::readUpTo(fd, out->data(), max));
  close(fd);
  return true;
}

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// Writes via a temporary file and rename, mode 0600, so that a reader never
// sees half a credential; the directory is kept private.
bool writePrivateFile(const char *path, const void *data, size_t len, const char *open_error) {
  // mkdir fails harmlessly when the directory exists, and its mode is masked by the umask; chmod
  // then sets 0700 in either case.
  mkdir(kStoreDir, 0700);
  chmod(kStoreDir, 0700);
  // The temporary file sits beside the target, so the rename replaces the target in one step on
  // the same file system.
  std::string tmp = std::string(path) + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    agent_log(LOG_ERR, open_error, errno);
    return false;
  }
  bool ok = devconf::writeAll(fd, data, len);
  if (!ok) agent_log(LOG_ERR, "device cert file write ERROR: FD-%d %d %s", fd, errno, strerror(errno));
  // A failed close also counts as a failed write; close runs even after a failed write so the
  // descriptor is always released.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  // On any failure the temporary file is removed, and any earlier target file is left as it was.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Deciphers a compiled-in blob with AES-128-CBC under the built-in key and IV, then cuts the
// result to plain_len, which drops the padding of the last block. blob_len must be a whole number
// of 16-byte blocks for CBC mode, and the IV is copied because CBC overwrites it while chaining.
std::string decipherBuiltin(const uint8_t *blob, size_t blob_len, size_t plain_len) {
  std::vector<uint8_t> out(blob_len);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  uint8_t iv[16];
  memcpy(iv, builtin_blobs::kIv, sizeof iv);
  mbedtls_aes_setkey_dec(&aes, builtin_blobs::kKey, 128);
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, blob_len, iv, blob, out.data());
  mbedtls_aes_free(&aes);
  return std::string(reinterpret_cast<const char *>(out.data()), plain_len);
}

// A stored credential, deciphered and taken up to its first zero byte;
// empty when missing or damaged.
std::string loadStored(const char *path, const uint8_t key[16], const uint8_t iv[16]) {
  std::string raw;
  if (!readLimited(path, kCredentialMax, &raw) || raw.empty()) return {};
  // The buffer is one byte longer than the deciphered data can be and is zero-filled, so the
  // string constructor always finds a terminating zero, even when the plaintext fills every byte.
  std::vector<uint8_t> plain(kCredentialMax + 1, 0);
  if (awsiot_cert_crypt(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), plain.data(), kCredentialMax, key,
                        iv, true) < 0)
    return {};
  return std::string(reinterpret_cast<const char *>(plain.data()));
}

// strlen leaves out the terminating zero, and the output is that length rounded up to 16: a
// 1,230-byte PEM gives 1,232 bytes on disk. Returns 1 when the rounded length exceeds
// kCredentialMax or the write fails.
int storeCredential(const char *path, const char *pem) {
  uint8_t key[16], iv[16];
  credential_file_key(g_identity, key, iv);
  std::vector<uint8_t> out(kCredentialMax);
  int n = awsiot_cert_crypt(reinterpret_cast<const uint8_t *>(pem), strlen(pem), out.data(), out.size(), key, iv,
                            false);
  if (n < 0) return 1;
  return writePrivateFile(path, out.data(), size_t(n), "Create cert file ERROR: %d") ? 0 : 1;
}

std::string sdFile(const char *relative) { return sd_card_path() + relative; }

// argv is taken by value so the script path can be put in front without touching the caller's
// list; runCommand's result is not looked at.
void runScript(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kCertScript);
  devconf::runCommand(argv);
}

}  // namespace

// Each loader returns the text cut to its plaintext length, so no padding bytes reach the client.
std::string builtin_root_ca_load() {
  return decipherBuiltin(builtin_blobs::rootCa, sizeof builtin_blobs::rootCa, builtin_blobs::rootCaPlain);
}
std::string builtin_bootstrap_cert_load() {
  return decipherBuiltin(builtin_blobs::bootstrapCert, sizeof builtin_blobs::bootstrapCert,
                         builtin_blobs::bootstrapCertPlain);
}
std::string builtin_bootstrap_key_load() {
  return decipherBuiltin(builtin_blobs::bootstrapKey, sizeof builtin_blobs::bootstrapKey,
                         builtin_blobs::bootstrapKeyPlain);
}

// The stored files' key and IV come from the identity record, so a copy of
// the files is of no use on another gateway. Both are the same 16 bytes in
// two orders:
//   S = the serial number's first 10 bytes (zero-filled),
//   M = MAC bytes 2..5, a = MAC byte 0, b = MAC byte 1;
//   key = S M a b,  IV = b M a S.
void credential_file_key(const devman_system_info &id, uint8_t key[16], uint8_t iv[16]) {
  // Copies at most 10 serial bytes, stopping at the first zero: serial "AB12" gives 'A', 'B', '1',
  // '2' and six zero bytes. The MAC must hold at least 6 bytes.
  uint8_t serial[10] = {};
  memcpy(serial, id.serial, strnlen(id.serial, sizeof serial));
  memcpy(key, serial, 10);
  memcpy(key + 10, id.mac + 2, 4);
  key[14] = id.mac[0];
  key[15] = id.mac[1];
  iv[0] = id.mac[1];
  memcpy(iv + 1, id.mac + 2, 4);
  iv[5] = id.mac[0];
  memcpy(iv + 6, serial, 10);
}

int awsiot_cert_crypt(const uint8_t *input, size_t length, uint8_t *output, size_t output_size, const uint8_t key[16],
                      const uint8_t iv[16], bool decrypt) {
  // Rounds up to whole blocks: 0 gives 0, 1 gives 16, 2,048 stays 2,048, and 2,049 gives 2,064,
  // which the kCredentialMax check refuses.
  size_t rounded = (length + 15) / 16 * 16;
  if (rounded > output_size || rounded > kCredentialMax) {
    agent_log(LOG_ERR, "%s : out buff size too small", "awsiot_cert_crypt");
    return -1;
  }
  // The input is copied into a zero-filled buffer, so the last block is padded with zeros. No
  // padding length is recorded, and a deciphered text therefore ends at its first zero byte.
  std::vector<uint8_t> padded(rounded, 0);
  if (length) memcpy(padded.data(), input, length);
  // The IV is copied because CBC mode overwrites the chaining value; the caller's IV is left
  // unchanged.
  uint8_t chain[16];
  memcpy(chain, iv, sizeof chain);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int rc = decrypt ? mbedtls_aes_setkey_dec(&aes, key, 128) : mbedtls_aes_setkey_enc(&aes, key, 128);
  if (rc == 0)
    rc = mbedtls_aes_crypt_cbc(&aes, decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT, rounded, chain,
                               padded.data(), output);
  mbedtls_aes_free(&aes);
  // Returns the rounded length on success, so the caller writes or reads whole blocks.
  return rc == 0 ? int(rounded) : -1;
}

bool credentials_belong_together(const std::string &cert, const std::string &key) {
  if (cert.empty() || key.empty()) return false;
  mbedtls_x509_crt crt;
  mbedtls_pk_context pk;
  mbedtls_x509_crt_init(&crt);
  mbedtls_pk_init(&pk);
  // The lengths include the terminating zero, which mbedTLS needs in order to parse PEM text, and
  // the key is parsed without a password. mbedtls_pk_check_pair compares the certificate's public
  // key with the private key.
  bool ok = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(cert.c_str()), cert.size() + 1) == 0 &&
            mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(key.c_str()), key.size() + 1, nullptr,
                                 0) == 0 &&
            mbedtls_pk_check_pair(&crt.pk, &pk) == 0;
  mbedtls_pk_free(&pk);
  mbedtls_x509_crt_free(&crt);
  return ok;
}

std::string sd_card_path() {
  const DEV_ELBL_INFO *e = dev_get_elabel_info();
  // The e-label field may fill its whole array without a terminator, so strnlen bounds the copy by
  // the array's size.
  if (e && e->sd_card_path[0] != '\0') return std::string(e->sd_card_path, strnlen(e->sd_card_path, sizeof e->sd_card_path));
  return kDefaultSdPath;
}

// Returns 1 only when both stored files decipher into a matching pair. Otherwise cert and key are
// refilled from the SD card or the compiled-in credentials, and 0 is returned; root_ca is always
// the compiled-in one.
int device_credentials_load(device_credentials *out) {
  // The script runs before the readable checks, so the files it restores are found.
  runScript({"read", kCertPath, kKeyPath});
  uint8_t key[16], iv[16];
  credential_file_key(g_identity, key, iv);
  out->root_ca = builtin_root_ca_load();
  if (readable(kCertPath) && readable(kKeyPath)) {
    out->cert = loadStored(kCertPath, key, iv);
    out->key = loadStored(kKeyPath, key, iv);
    // A damaged pair must not lock the gateway out: it counts as missing.
    if (credentials_belong_together(out->cert, out->key)) return 1;
    agent_log(LOG_ERR, "Stored device credentials are unusable, using bootstrap credentials");
  }
  // Certificate and key fall back separately, so one read from the SD card and one compiled in may
  // be returned together.
  std::string sdCert = sdFile("/korvo/awsiot-certificate.pem.crt"), sdKey = sdFile("/korvo/awsiot-private.pem.key");
  if (!readable(sdCert) || !readLimited(sdCert.c_str(), kCredentialMax, &out->cert))
    out->cert = builtin_bootstrap_cert_load();
  if (!readable(sdKey) || !readLimited(sdKey.c_str(), kCredentialMax, &out->key))
    out->key = builtin_bootstrap_key_load();
  return 0;
}

int device_cert_store(const char *pem) { return storeCredential(kCertPath, pem); }
int device_key_store(const char *pem) { return storeCredential(kKeyPath, pem); }

// Has the script persist both stored files; cert_delta_callback calls it only after both stores
// succeeded.
void device_credentials_persist() {
  agent_log(LOG_INFO, "Storage aws-iot certificates");
  runScript({"write", kCertPath, kKeyPath});
}

// File layout: a four-byte magic stored least significant byte first, then key_len key bytes, then
// iv_len IV bytes; with 32 and 16 the file is 52 bytes. Returns 0 only when all three reads are
// complete and the magic matches.
int aes_key_file_read(uint8_t *key, size_t key_len, uint8_t *iv, size_t iv_len) {
  // The script restores the key file before it is opened.
  runScript({"read_aes", kAesKeyPath});
  int fd = open(kAesKeyPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    agent_log(LOG_ERR, "Create aes file ERROR: %d", errno);
    return 1;
  }
  uint8_t magic[4];
  int rc = 0;
  // The magic is put together byte by byte, so the check does not depend on the host's byte order.
  if (devconf::readUpTo(fd, magic, sizeof magic) != sizeof magic ||
      (uint32_t(magic[0]) | uint32_t(magic[1]) << 8 | uint32_t(magic[2]) << 16 | uint32_t(magic[3]) << 24) !=
          kAesKeyMagic) {
    agent_log(LOG_ERR, "device aes read ERROR");
    rc = 1;
  } else if (devconf::readUpTo(fd, key, key_len) != key_len || devconf::readUpTo(fd, iv, iv_len) != iv_len) {
    agent_log(LOG_ERR, "device aes file read ERROR: FD-%d %d %s", fd, errno, strerror(errno));
    rc = 1;
  }
  close(fd);
  return rc;
}

int aes_key_file_write(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len) {
  std::vector<uint8_t> file(4 + key_len + iv_len);
  // The magic is written least significant byte first, matching the check in aes_key_file_read.
  for (int i = 0; i < 4; ++i) file[size_t(i)] = uint8_t(kAesKeyMagic >> (8 * i));
  memcpy(file.data() + 4, key, key_len);
  memcpy(file.data() + 4 + key_len, iv, iv_len);
  // The persistence script copies the file away: only a complete one.
  if (!writePrivateFile(kAesKeyPath, file.data(), file.size(), "Create aes file ERROR: %d")) {
    agent_log(LOG_ERR, "device aes file write ERROR: FD-%d %d %s", -1, errno, strerror(errno));
    return 1;
  }
  agent_log(LOG_INFO, "Storage aws-iot aes key");
  // The script is called only after the complete file is in place.
  runScript({"write_aes", kAesKeyPath});
  return 0;
}

// The SD card's file takes precedence over the one in /tmp. Each of host, api and port changes
// only when present with the right type, so the caller's values stand otherwise. host_len and
// api_len are text lengths: the buffers need one more byte for snprintf's zero, and longer values
// are cut.
void endpoint_file_read(char *host, int host_len, char *api, int api_len, int *port) {
  std::string path = sdFile("/korvo/endpoint.json");
  if (!readable(path)) path = kTmpEndpointPath;
  std::string text;
  if (!readable(path) || !readLimited(path.c_str(), kCredentialMax, &text)) return;
  cJSON *doc = cJSON_Parse(text.c_str());
  if (!doc) {
    agent_log(LOG_WARNING, "%s format error", path.c_str());
    return;
  }
  const cJSON *h = cJSON_GetObjectItemCaseSensitive(doc, "host");
  if (cJSON_IsString(h)) snprintf(host, size_t(host_len) + 1, "%s", h->valuestring);
  const cJSON *a = cJSON_GetObjectItemCaseSensitive(doc, "api");
  if (cJSON_IsString(a)) snprintf(api, size_t(api_len) + 1, "%s", a->valuestring);
  const cJSON *p = cJSON_GetObjectItemCaseSensitive(doc, "port");
  // Ports outside 1..65535 are ignored; the int conversion truncates a fraction, so 8883.7 gives
  // 8883.
  if (cJSON_IsNumber(p) && p->valuedouble >= 1 && p->valuedouble <= 65535) *port = int(p->valuedouble);
  cJSON_Delete(doc);
}

void cert_delta_callback(const char *, uint32_t, shadow_key_value *, const char *document) {
  // cJSON's lookups return null for a null object, so a document that fails to parse falls through
  // to the refusal below.
  cJSON *doc = cJSON_Parse(document);
  const cJSON *state = cJSON_GetObjectItemCaseSensitive(doc, "state");
  const cJSON *cert = cJSON_GetObjectItemCaseSensitive(state, "cert");
  // The cert object is looked for under state, then under state.desired.
  if (!cJSON_IsObject(cert))
    cert = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(state, "desired"), "cert");
  const cJSON *pem = cJSON_GetObjectItemCaseSensitive(cert, "certificatePem");
  const cJSON *key = cJSON_GetObjectItemCaseSensitive(cert, "PrivateKey");
  // The pair is checked before either file is written, so a mismatched delta leaves the stored
  // pair in place.
  if (!cJSON_IsString(pem) || !cJSON_IsString(key) || !credentials_belong_together(pem->valuestring, key->valuestring)) {
    agent_log(LOG_ERR, "Certificate delta without a matching certificate and key; stored credentials kept");
    cJSON_Delete(doc);
    return;
  }
  if (device_cert_store(pem->valuestring) != 0 || device_key_store(key->valuestring) != 0) {
    agent_log(LOG_ERR, "Storing the device credentials failed");
  } else {
    // Persisting and stopping happen only after both files are written; the stop makes the next
    // worker load the new pair.
    device_credentials_persist();
    worker_request_stop();
  }
  cJSON_Delete(doc);
}
