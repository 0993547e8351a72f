/*
 * A gateway API HTTP client built on libcurl. Settings live in one mutex-guarded struct that each
 * request copies once at its start, so a concurrent gwapi_configure does not change a transfer
 * already under way. http_gateway_api_request posts JSON with the api key header. The upload-point
 * helpers build a request body, post it and take a url from the reply; http_put_upload sends data
 * to such a url. gwapi_init performs libcurl's global initialisation once per process and applies
 * the settings.
 */
#include "gwapi.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "agent_log.h"
#include "fd_io.h"
#include "json_print.h"
#include "worker_seams.h"

namespace {

std::mutex g_mutex;
gwapi_settings g_settings;

struct CurlDeleter {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps at most kHttpReplyMax bytes but always returns the full chunk size, because libcurl aborts
// a transfer whose write callback returns less. With 10 bytes of room and a 100-byte chunk, 10 are
// kept and 100 returned.
size_t collect(char *data, size_t size, size_t count, void *user) {
  auto *reply = static_cast<std::string *>(user);
  size_t n = size * count;
  size_t room = kHttpReplyMax - std::min(reply->size(), kHttpReplyMax);
  reply->append(data, std::min(n, room));
  return n;  // the rest is read and dropped
}

struct PutSource {
  const char *data;
  size_t left;
};

// Once left reaches 0 this returns 0, which ends the upload body.
size_t feed(char *out, size_t size, size_t count, void *user) {
  auto *src = static_cast<PutSource *>(user);
  size_t n = std::min(size * count, src->left);
  std::memcpy(out, src->data, n);
  src->data += n;
  src->left -= n;
  return n;
}

// Only http and https, also behind a redirect; no signals (threads), bounded
// connect and total time.
CurlHandle newHandle(const gwapi_settings &s, const char *url, http_budget budget, std::string *reply) {
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_URL, url);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS,
                   budget == http_budget::worker ? s.worker_total_ms : s.upload_total_ms);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, reply);
  return h;
}

// The transfer's result, with a status outside 2xx as a failure.
int perform(CURL *h) {
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return rc;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A 404 or a 500 both become CURLE_HTTP_RETURNED_ERROR.
  return (status >= 200 && status < 300) ? CURLE_OK : CURLE_HTTP_RETURNED_ERROR;
}

// The last reply is kept for inspection; written aside and renamed so that
// threads answering at once never mix their replies.
void http_response_save(const std::string &path, const std::string &reply) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the XXXXXX in place and opens a unique file, so concurrent saves never share
  // a temporary.
  int fd = ::mkstemp(tmp.data());
  bool ok = fd >= 0 && devconf::writeAll(fd, reply.data(), reply.size());
  if (fd >= 0) ::close(fd);
  // rename replaces the target in one step, so readers see the old or the new reply, never a
  // partial one.
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return;
  if (fd >= 0) ::unlink(tmp.c_str());
  agent_log(6, "failed to open %s", path.c_str());
}

// Logs the outcome of a POST or GET and keeps a successful reply.
std::optional<std::string> finish(const char *caller, int rc, const gwapi_settings &s, std::string &reply) {
  if (rc != CURLE_OK) {
    agent_log(6, "%s : HTTP Request ERROR - %d", caller, rc);
    return std::nullopt;
  }
  agent_log(6, "%s : HTTP Request SUCCESS - response - %s", caller, reply.c_str());
  http_response_save(s.response_path, reply);
  // Only successful replies are saved. The reply is moved into the result, so the caller's string
  // is not used afterwards.
  return std::move(reply);
}

std::string seconds(long ms) {
  char buf[32];
  // Converts milliseconds to seconds with three decimals for curl's command line: 1500 becomes
  // 1.500 and 250 becomes 0.250.
  std::snprintf(buf, sizeof buf, "%ld.%03ld", ms / 1000, ms % 1000);
  return buf;
}

}  // namespace

// Applies newHandle's limits to the curl program. --fail turns HTTP error statuses into a failing
// exit, --globoff keeps brackets and braces in URLs literal, and the = prefix allows only the
// listed protocols. No total timeout is set.
std::vector<std::string> curl_base_argv() {
  gwapi_settings s = gwapi_settings_get();
  return {"curl", "--fail", "--silent", "--globoff", "--proto", "=http,https", "--proto-redir", "=http,https",
          "--connect-timeout", seconds(s.connect_timeout_ms)};
}

void gwapi_init(const gwapi_settings &settings) {
  static std::once_flag once;
  // call_once runs the global initialisation once even when several threads call this; later calls
  // only replace the settings.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  gwapi_configure(settings);
}

// libcurl's global state stays for the process: detached request and upload
// threads may still be running.
void gwapi_deinit() { gwapi_configure(gwapi_settings{}); }

void gwapi_configure(const gwapi_settings &settings) {
  std::lock_guard lock(g_mutex);
  g_settings = settings;
  if (g_settings.serial.size() > 128) g_settings.serial.resize(128);
}

gwapi_settings gwapi_settings_get() {
  std::lock_guard lock(g_mutex);
  // Returns a copy, so a request uses its settings without holding the lock during the transfer.
  return g_settings;
}

std::optional<std::string> http_gateway_api_request(const char *body, size_t length, http_budget budget) {
  gwapi_settings s = gwapi_settings_get();
  std::string reply;
  CurlHandle h = newHandle(s, s.api_url.c_str(), budget, &reply);
  std::string key = "x-api-key:" + s.api_key;
  Slist headers(curl_slist_append(nullptr, "content-type:application/json"));
  if (!h || !headers) {
    agent_log(6, "%s : HTTP Request ERROR - %d", __func__, CURLE_OUT_OF_MEMORY);
    return std::nullopt;
  }
  curl_slist *tail = curl_slist_append(headers.get(), key.c_str());
  // If adding the key header fails, the request is abandoned; the first header stays owned by
  // headers and is freed with it.
  if (!tail) return std::nullopt;
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so body must stay valid until perform returns. The explicit
  // size means body need not be NUL-terminated.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  return finish(__func__, perform(h.get()), s, reply);
}

int http_gateway_api_request_async(const char *body, size_t length) {
  // The body is copied into the lambda, so the caller may free its buffer at once. The request's
  // reply and result are discarded; only start_detached's result is returned.
  return start_detached([copy = std::string(body, length)] {
    http_gateway_api_request(copy.data(), copy.size(), http_budget::upload);
  });
}

std::optional<std::string> http_get_text(const char *url, http_budget budget) {
  gwapi_settings s = gwapi_settings_get();
  std::string reply;
  CurlHandle h = newHandle(s, url, budget, &reply);
  return finish(__func__, h ? perform(h.get()) : CURLE_OUT_OF_MEMORY, s, reply);
}

int http_put_upload(const char *url, const char *data, size_t length, http_budget budget) {
  agent_log(6, "Uploading Log");
  gwapi_settings s = gwapi_settings_get();
  std::string reply;
  CurlHandle h = newHandle(s, url, budget, &reply);
  PutSource src{data, length};
  // Returns a CURLcode, or CURLE_OUT_OF_MEMORY when no handle could be made. Unlike POST and GET,
  // the reply is neither logged nor saved.
  int rc = CURLE_OUT_OF_MEMORY;
  if (h) {
    curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(h.get(), CURLOPT_READDATA, &src);
    curl_easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    rc = perform(h.get());
  }
  if (rc != CURLE_OK) agent_log(6, "Http Upload Log ERROR: %d", rc);
  else agent_log(6, "Http Upload Log Request Success");
  return rc;
}

std::string json_escape(const char *text) {
  cJSON *item = cJSON_CreateString(text ? text : "");
  char *printed = item ? devconf::jsonPrint(item) : nullptr;
  cJSON_Delete(item);
  std::string out;
  // Printing a JSON string adds the surrounding quotes, and dropping them leaves only the escaped
  // text: a"b becomes a\"b. A failed print gives an empty string.
  if (printed && std::strlen(printed) >= 2) out.assign(printed + 1, std::strlen(printed) - 2);
  std::free(printed);
  return out;
}

std::string gwapi_upload_request(const char *id, const char *token, const char *file) {
  gwapi_settings s = gwapi_settings_get();
  // Every value passes through json_escape, so a quote in a serial or file name cannot end the
  // string early.
  return "{\"sn\": \"" + json_escape(s.serial.c_str()) + "\",\"method\": \"upload\",\"id\": \"" +
         json_escape(id) + "\",\"token\": \"" + json_escape(token) + "\",\"file\": \"" + json_escape(file) +
         "\"}";
}

std::optional<std::string> gwapi_upload_url(const char *caller, const std::string &body, http_budget budget) {
  auto reply = http_gateway_api_request(body.data(), body.size(), budget);
  if (!reply) return std::nullopt;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(reply->c_str()), cJSON_Delete);
  if (!root) {
    agent_log(3, "%s : Cannot parse Reply into JSON", caller);
    agent_log(3, "%s Cannot parse reply: %s", caller, reply->c_str());
    return std::nullopt;
  }
  const cJSON *status = cJSON_GetObjectItemCaseSensitive(root.get(), "status");
  // A missing or non-numeric status counts as an error and is logged as -1.
  if (!cJSON_IsNumber(status) || status->valuedouble != 0) {
    agent_log(3, "%s : STATUS error", caller);
    agent_log(3, "%s: HTTP reply status = %i ERROR", caller, cJSON_IsNumber(status) ? status->valueint : -1);
    return std::nullopt;
  }
  const cJSON *url = cJSON_GetObjectItemCaseSensitive(root.get(), "url");
  if (!cJSON_IsString(url)) {
    agent_log(3, "%s : URL not found", caller);
    agent_log(3, "%s: Unable to read URL from reply: %s", caller, reply->c_str());
    return std::nullopt;
  }
  return std::string(url->valuestring);
}

std::optional<std::string> get_log_upload_point() {
  // The file name is the current Unix time in seconds, so at time 1000 it is 1000.log.gz.
  std::string file = std::to_string(static_cast<unsigned>(::time(nullptr))) + ".log.gz";
  std::string token = gwapi_settings_get().token;
  return gwapi_upload_url(__func__, gwapi_upload_request("log", token.c_str(), file.c_str()), http_budget::upload);
}

std::optional<std::string> get_cert_upload_point(const char *name) {
  std::string token = gwapi_settings_get().token;
  return gwapi_upload_url(__func__, gwapi_upload_request("cert", token.c_str(), name), http_budget::upload);
}

std::optional<std::string> get_api_cmd_upload_point(const char *cid) {
  std::string token = gwapi_settings_get().token;
  return gwapi_upload_url(__func__, gwapi_upload_request("api_cmd", token.c_str(), cid), http_budget::upload);
}

int shadow_ext_request_send_data(const cJSON *data) {
  gwapi_settings s = gwapi_settings_get();
  cJSON *root = cJSON_CreateObject();
  if (!root) return -1;
  cJSON_AddStringToObject(root, "sn", s.serial.c_str());
  cJSON_AddStringToObject(root, "method", "set");
  cJSON_AddStringToObject(root, "id", "shadow_ext_delta");
  cJSON_AddStringToObject(root, "token", s.token.c_str());
  // data is deep-copied, so the caller keeps ownership; a null data sends an empty object.
  cJSON_AddItemToObject(root, "data", data ? cJSON_Duplicate(data, 1) : cJSON_CreateObject());
  char *text = devconf::jsonPrint(root);
  cJSON_Delete(root);
  if (!text) return -1;
  // The async request copies the text, so it can be freed right away.
  int rc = http_gateway_api_request_async(text, std::strlen(text));
  std::free(text);
  return rc;
}
