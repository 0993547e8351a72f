// The HTTP fixture (http_fixture.py) from a GoogleTest: start it on a
// loopback port, steer its answers, read the requests it recorded.
#pragma once

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "harness/process.h"

namespace httpfix {

// body holds the contents of the file named in the record, not an inline value.
struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
};

class Fixture {
 public:
  // requests.jsonl and config.json from a previous run are removed before the spawn, so requests()
  // sees only this fixture's traffic and the default answers apply. The results of mkdir and of
  // the wait are not checked.
  explicit Fixture(int port = 18080, std::string dir = "/run/suite/httpfix") : port_(port), dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    ::unlink((dir_ + "/requests.jsonl").c_str());
    ::unlink((dir_ + "/config.json").c_str());
    pid_ = harness::spawn({"python3", harness::sourcePath("tests/peers/httpfix/http_fixture.py"), "--port",
                           std::to_string(port_), "--dir", dir_});
    harness::waitUntil([&] { return harness::tcpAccepts(port_); });
  }
  ~Fixture() {
    if (pid_ > 0) harness::stopProcess(pid_);
  }
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;

  bool up() const { return harness::tcpAccepts(port_); }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Each call replaces the whole config.json. serveFile writes under files/ in the same directory.
  void configure(const std::string &json) const { harness::writeFile(dir_ + "/config.json", json); }
  void serveFile(const std::string &name, const std::string &content) const {
    harness::writeFile(dir_ + "/files/" + name, content);
  }

  // Rereads the record on every call. A last line without a newline is left for a later call, and
  // a line cJSON cannot parse is skipped. The body field names a file relative to dir_, whose
  // contents are read into body.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::string all = harness::readFile(dir_ + "/requests.jsonl");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) break;
      cJSON *line = cJSON_ParseWithLength(all.data() + pos, end - pos);
      pos = end + 1;
      if (!line) continue;
      Request r;
      r.method = cJSON_GetStringValue(cJSON_GetObjectItem(line, "method"));
      r.path = cJSON_GetStringValue(cJSON_GetObjectItem(line, "path"));
      r.body = harness::readFile(dir_ + "/" + cJSON_GetStringValue(cJSON_GetObjectItem(line, "body")));
      const cJSON *h = nullptr;
      // Only string-valued headers are kept; when a name repeats, the last value wins.
      cJSON_ArrayForEach(h, cJSON_GetObjectItem(line, "headers")) {
        if (cJSON_IsString(h)) r.headers[h->string] = h->valuestring;
      }
      out.push_back(std::move(r));
      cJSON_Delete(line);
    }
    return out;
  }
  // Keeps only requests whose method matches exactly, reparsing the whole file each time.
  std::vector<Request> requests(const std::string &method) const {
    std::vector<Request> out;
    for (auto &r : requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  // Polls the filtered list until it holds at least count entries or the timeout (20 s by default)
  // passes.
  bool waitRequests(const std::string &method, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return harness::waitUntil([&] { return requests(method).size() >= count; }, timeout);
  }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace httpfix
