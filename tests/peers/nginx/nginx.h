// nginx as an HTTP peer of a test, inside the sandbox: its own prefix and
// port from the template beside this file, started as a child, waited for
// until it accepts connections, stopped by pid. requests() reads back the
// access log: one JSON object per request that has ended.
#pragma once

#include "harness/process.h"

#include <json-c/json.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace peers {

using namespace std::chrono_literals;

// One request as nginx logged it.
struct HttpRequest {
    long connection = 0;      // nginx's connection serial
    long requests = 0;        // requests on that connection so far
    std::string method, uri, contentType, connectionHeader, authorization, xExtra, expect, body;
    int status = 0;
    double end = 0, duration = 0;  // seconds
    // End 100.50 with duration 0.25 gives a start of 100.25.
    double start() const { return end - duration; }
};

// Each instance uses its own per-port directory, so instances on different ports share no
// configuration or logs.
class Nginx {
public:
    explicit Nginx(int port = 8080) : port_(port) {}
    ~Nginx() { stop(); }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    bool start()
    {
        // Stops any child already running, so one instance runs at most one nginx.
        stop();
        const char *scratch = getenv("SUITE_SCRATCH");
        // An unset or empty SUITE_SCRATCH falls back to /tmp; mkdir failing on an existing
        // directory is ignored.
        dir_ = std::string(scratch && *scratch ? scratch : "/tmp") + "/nginx-" + std::to_string(port_);
        mkdir(dir_.c_str(), 0700);
        std::string conf = harness::readFile(harness::sourcePath("tests/peers/nginx/nginx.conf.in"));
        replaceAll(conf, "@DIR@", dir_);
        replaceAll(conf, "@PORT@", std::to_string(port_));
        harness::writeFile(dir_ + "/nginx.conf", conf);
        // The access log is emptied so requests() reports only this run.
        harness::writeFile(accessLog(), "");
        pid_ = harness::spawn({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                               dir_ + "/error.log"},
                              {}, "", dir_ + "/stderr.log");
        if (pid_ <= 0)
            return false;
        // The predicate also holds once the child has exited, so a failed start does not wait the
        // full 10 s; the processAlive check after it tells the two cases apart.
        bool up = harness::waitUntil(
                      [&] { return harness::tcpAccepts(port_) || !harness::processAlive(pid_); }, 10s,
                      10ms) &&
                  harness::processAlive(pid_);
        if (!up)
            stop();
        return up;
    }
    void stop()
    {
        // pid_ is reset either way, so calling stop again, as the destructor does, does nothing.
        if (pid_ > 0)
            harness::stopProcess(pid_, SIGTERM, 5s);
        pid_ = -1;
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string accessLog() const { return dir_ + "/access.log"; }
    std::string errorLog() const { return harness::readFile(dir_ + "/error.log"); }

    std::vector<HttpRequest> requests() const
    {
        std::vector<HttpRequest> out;
        std::istringstream in(harness::readFile(accessLog()));
        for (std::string line; std::getline(in, line);) {
            // Lines that do not parse as JSON are skipped.
            json_object *o = json_tokener_parse(line.c_str());
            if (!o)
                continue;
            HttpRequest r;
            r.connection = json_object_get_int64(member(o, "connection"));
            r.requests = json_object_get_int64(member(o, "requests"));
            r.status = json_object_get_int(member(o, "status"));
            r.end = json_object_get_double(member(o, "end"));
            r.duration = json_object_get_double(member(o, "duration"));
            r.method = text(o, "method");
            r.uri = text(o, "uri");
            r.contentType = text(o, "content_type");
            r.connectionHeader = text(o, "connection_header");
            r.authorization = text(o, "authorization");
            r.xExtra = text(o, "x_extra");
            r.expect = text(o, "expect");
            r.body = text(o, "body");
            out.push_back(r);
            // Releases the parsed object once its values are copied into r.
            json_object_put(o);
        }
        return out;
    }
    // Requests whose URI starts with the prefix.
    std::vector<HttpRequest> requests(const std::string &uriPrefix) const
    {
        std::vector<HttpRequest> out;
        for (auto &r : requests())
            if (r.uri.rfind(uriPrefix, 0) == 0)
                out.push_back(r);
        return out;
    }

private:
    static json_object *member(json_object *o, const char *key)
    {
        json_object *v = nullptr;
        json_object_object_get_ex(o, key, &v);
        return v;
    }
    static std::string text(json_object *o, const char *key)
    {
        json_object *v = member(o, key);
        return v ? json_object_get_string(v) : "";
    }
    static void replaceAll(std::string &s, const std::string &from, const std::string &to)
    {
        // The search resumes after the inserted text, so a replacement containing the pattern is
        // not replaced again.
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
            s.replace(p, from.size(), to);
    }

    int port_;
    pid_t pid_ = -1;
    std::string dir_;
};

}  // namespace peers
