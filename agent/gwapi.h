// Gateway-API client on libcurl's easy interface: the JSON POST with the API
// key, the GET of a text, the PUT of a buffer, and the upload-URL requests
// built on the POST.
//   gwapi_init / gwapi_deinit ...... libcurl's global state (once), the settings
//   gwapi_configure ................ URL, key, serial, token, time-outs
//   http_gateway_api_request ....... POST, reply text
//   http_gateway_api_request_async . POST on a detached thread
//   http_get_text .................. GET, reply text
//   http_put_upload ................ PUT of a buffer
//   gwapi_upload_request ........... the upload-request bodies
//   gwapi_upload_url ............... POST an upload request, take "url"
//   get_log_upload_point, get_cert_upload_point, get_api_cmd_upload_point
//   shadow_ext_request_send_data ... the certificate values to the API
//   json_escape .................... text as the inside of a JSON string
//   curl_base_argv ................. how the curl program is always run
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The agent's API key (letters and digits).
inline constexpr char kGatewayApiKey[] = "Kv7Qm2Xw9Rt4Ln8Bz3Hd6Jf1Sg5Pc0Ya2Ue7Wo4N";
static_assert(sizeof kGatewayApiKey == 41, "the API key has 40 characters");
inline constexpr size_t kHttpReplyMax = 8 * 1024 * 1024 - 1;

struct gwapi_settings {
  std::string api_url;                 // gateway-API URL
  std::string api_key = kGatewayApiKey;
  std::string serial;                  // device serial, at most 128 characters
  std::string token;                   // field key then field IV (48 characters)
  std::string response_path = "/tmp/korvo/http.rsp";
  long connect_timeout_ms = 10000;
  long worker_total_ms = 10000;        // requests made on the worker thread
  long upload_total_ms = 300000;       // requests made on upload threads
};

// Which total time-out a request gets.
enum class http_budget { worker, upload };

void gwapi_init(const gwapi_settings &settings);
void gwapi_deinit();
// Replaces the settings (any thread); requests already running keep theirs.
void gwapi_configure(const gwapi_settings &settings);
gwapi_settings gwapi_settings_get();

std::optional<std::string> http_gateway_api_request(const char *body, size_t length,
                                                    http_budget budget = http_budget::worker);
// Copies the body; the reply is dropped. 0 when the thread started.
int http_gateway_api_request_async(const char *body, size_t length);
std::optional<std::string> http_get_text(const char *url, http_budget budget = http_budget::upload);
// 0, or the libcurl error (CURLE_HTTP_RETURNED_ERROR for a status outside 2xx).
int http_put_upload(const char *url, const char *data, size_t length,
                    http_budget budget = http_budget::worker);

// {"sn","method":"upload","id","token","file"} with every text escaped;
// token as given (the session's for live frames, the field token otherwise).
std::string gwapi_upload_request(const char *id, const char *token, const char *file);
// POSTs an upload request and returns the reply's "url" when "status" is 0.
std::optional<std::string> gwapi_upload_url(const char *caller, const std::string &body,
                                            http_budget budget);
std::optional<std::string> get_log_upload_point();
std::optional<std::string> get_cert_upload_point(const char *name);
std::optional<std::string> get_api_cmd_upload_point(const char *cid);

// {"sn","method":"set","id":"shadow_ext_delta","token","data"} sent with
// http_gateway_api_request_async; data is the flat object of encrypted
// certificate values. 0 when sent off.
int shadow_ext_request_send_data(const cJSON *data);

std::string json_escape(const char *text);

// curl with --fail, http and https only (also behind redirects), no URL
// globbing and the connect time-out; the caller adds its options.
std::vector<std::string> curl_base_argv();
