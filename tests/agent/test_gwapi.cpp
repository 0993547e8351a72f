// The gateway-API client against the HTTP fixture: request bodies and
// headers, reply handling, status codes, time-outs and protocols.
#include <cjson/cJSON.h>

#include "module_fixture.h"
#include "gwapi.h"

using namespace agenttest;

namespace {

// Runs against the AgentTest fixture, which supplies the HTTP test server (http_) and the syslog
// reader (syslog_).
class GwApiTest : public AgentTest {};

// One POST to /upload-api, and the returned URL comes from the reply. The x-api-key header must be
// exactly 40 alphanumeric characters. The body is compared as text, so its spacing (": " after
// each key, none after commas) is part of the contract. The token is kFieldKey followed directly
// by kFieldIv.
TEST_F(GwApiTest, LogUploadRequestIsExactAndCarriesTheKey) {
  auto url = get_log_upload_point();
  ASSERT_TRUE(url);
  auto posts = http_.requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(*url, http_.url("/put/1"));
  EXPECT_EQ(posts[0].path, "/upload-api");
  EXPECT_EQ(posts[0].headers["content-type"], "application/json");
  const std::string key = posts[0].headers["x-api-key"];
  EXPECT_EQ(key.size(), 40u);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum((unsigned char)c); }));
  // The file name is the time of the request.
  const std::string &body = posts[0].body;
  std::string head = "{\"sn\": \"GW-0001\",\"method\": \"upload\",\"id\": \"log\",\"token\": \"" + kFieldKey +
                     kFieldIv + "\",\"file\": \"";
  // rfind with position 0 is a starts-with test.
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  std::string file = body.substr(head.size());
  // The remainder is the file name plus the closing quote and brace, hence the 9-character suffix
  // ".log.gz\"}".
  EXPECT_TRUE(file.size() > 10 && file.substr(file.size() - 9) == ".log.gz\"}") << file;
  EXPECT_TRUE(syslog_.waitFor("HTTP Request SUCCESS"));
  // The raw reply is also kept in /tmp/korvo/http.rsp.
  EXPECT_NE(harness::readFile("/tmp/korvo/http.rsp").find("\"status\": 0"), std::string::npos);
}

// A serial holding a quote and a backslash, and file names holding a quote and a newline, must
// still give bodies that parse as JSON and read back unchanged.
TEST_F(GwApiTest, InsertedTextsAreEscaped) {
  auto s = gwapi_settings_get();
  s.serial = "GW\"1\\x";
  gwapi_configure(s);
  ASSERT_TRUE(get_cert_upload_point("client\".crt"));
  ASSERT_TRUE(get_api_cmd_upload_point("c\nid"));
  auto posts = http_.requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  for (auto &p : posts) {
    cJSON *doc = cJSON_Parse(p.body.c_str());
    ASSERT_TRUE(doc) << p.body;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc, "sn")), "GW\"1\\x");
    cJSON_Delete(doc);
  }
  EXPECT_NE(posts[0].body.find("\"id\": \"cert\""), std::string::npos);
  EXPECT_NE(posts[0].body.find("\"file\": \"client\\\".crt\""), std::string::npos);
  EXPECT_NE(posts[1].body.find("\"id\": \"api_cmd\""), std::string::npos);
  EXPECT_NE(posts[1].body.find("\"file\": \"c\\nid\""), std::string::npos);
}

// Each bad reply returns no URL and logs its own line. HTTP 500 and 403 log the same message.
TEST_F(GwApiTest, BadRepliesGiveNoUrl) {
  struct Case {
    const char *config, *message;
  } cases[] = {
      {R"({"api":{"reply":{"status":1,"url":"http://x/"}}})", "get_log_upload_point : STATUS error"},
      {R"({"api":{"reply":"not json"}})", "get_log_upload_point : Cannot parse Reply into JSON"},
      {R"({"api":{"reply":{"status":0}}})", "get_log_upload_point : URL not found"},
      {R"({"api":{"http":500}})", "HTTP Request ERROR - 22"},
      {R"({"api":{"http":403}})", "HTTP Request ERROR - 22"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    syslog_.clear();
    http_.configure(c.config);
    EXPECT_FALSE(get_log_upload_point());
    EXPECT_TRUE(syslog_.waitFor(c.message));
  }
  // A status-1 reply without a url member logs a different line from the status-1 case with a url.
  http_.configure(R"({"api":{"reply":{"status":1}}})");
  EXPECT_FALSE(get_log_upload_point());
  EXPECT_TRUE(syslog_.waitFor("HTTP reply status = 1 ERROR"));
}

// A body of 100003 bytes must arrive byte for byte. A 403 answer makes the PUT return nonzero.
TEST_F(GwApiTest, PutSendsTheBufferAndFailsOutside2xx) {
  std::string data(100000, 'x');
  data += "end";
  EXPECT_EQ(http_put_upload(http_.url("/put/a").c_str(), data.data(), data.size()), 0);
  auto puts = http_.requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, data);
  EXPECT_TRUE(syslog_.waitFor("Http Upload Log Request Success"));

  http_.configure(R"({"put":{"http":403}})");
  EXPECT_NE(http_put_upload(http_.url("/put/b").c_str(), "abc", 3), 0);
  EXPECT_TRUE(syslog_.waitFor("Http Upload Log ERROR"));
}

// The peer stalls for 30 s. With the worker budget the call gives up, and the test expects that to
// take between 2.5 s and 10 s.
TEST_F(GwApiTest, AHangingPeerCostsTheBudgetOnly) {
  http_.configure(R"({"put":{"hang":30}})");
  auto start = Clock::now();
  EXPECT_NE(http_put_upload(http_.url("/put/h").c_str(), "abc", 3, http_budget::worker), 0);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(GwApiTest, GetTakesOnlyHttpAndHttps) {
  http_.serveFile("big.json", "{\"id\":\"x\"}");
  auto text = http_get_text(http_.url("/files/big.json").c_str());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"id\":\"x\"}");
  EXPECT_FALSE(http_get_text(http_.url("/files/missing").c_str()));
  harness::writeFile("/tmp/local.txt", "secret");
  EXPECT_FALSE(http_get_text("file:///tmp/local.txt"));
}

// The call returns 0 before the request arrives, so the test waits for the POST. The body carries
// method "set", id "shadow_ext_delta", the same token as the upload requests, and the caller's
// data object.
TEST_F(GwApiTest, ShadowExtRequestGoesOutOnItsOwnThread) {
  cJSON *data = cJSON_CreateObject();
  cJSON_AddStringToObject(data, "basic_station.clientKey", "ZW5j");
  ASSERT_EQ(shadow_ext_request_send_data(data), 0);
  cJSON_Delete(data);
  ASSERT_TRUE(http_.waitRequests("POST", 1));
  auto posts = http_.requests("POST");
  cJSON *doc = cJSON_Parse(posts[0].body.c_str());
  ASSERT_TRUE(doc);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc, "method")), "set");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc, "id")), "shadow_ext_delta");
  EXPECT_EQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc, "token")), kFieldKey + kFieldIv);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "data"), "basic_station.clientKey")),
               "ZW5j");
  cJSON_Delete(doc);
}

}  // namespace
