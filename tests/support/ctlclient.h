// Talking to tarnwick's control port from tests: requests the way the agent
// sends them (socat writes, half-closes and reads until the close), and a
// small reader of the JSON answers.
#pragma once

#include "harness/process.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace ctltest {

using namespace std::chrono_literals;

inline std::string request(const std::string &text)
{
    auto r = harness::run({"socat", "-t10", "-", "TCP:127.0.0.1:57000"}, {}, 20s, text);
    EXPECT_TRUE(r.exited()) << r.err;
    return r.out;
}

// The sqlite3 CLI's output of a query on the configuration database.
inline std::string sql(const std::string &query, const std::string &db = "/etc/dbm/tarnd.db")
{
    auto r = harness::run({"sqlite3", db}, {}, 30s, query);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    return r.out;
}

// Publishes each request on the application broker's "api/request" and
// returns the first `count` answers published on "api/ack" (mosquitto_pub
// and mosquitto_sub on 127.0.0.1:1883).
inline std::vector<std::string> apiTopicExchange(const std::vector<std::string> &requests, size_t count)
{
    std::string out = std::string(getenv("SUITE_SCRATCH")) + "/api-ack.txt";
    pid_t sub = harness::spawn({"stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-t", "api/ack", "-C",
                                std::to_string(count), "-W", "20"},
                               {}, out);
    // What is published before the subscription holds is lost.
    EXPECT_TRUE(harness::waitUntil([&] { return harness::readFile(out).find("SUBACK") != std::string::npos; }));
    for (const std::string &req : requests) {
        auto r = harness::run({"mosquitto_pub", "-h", "127.0.0.1", "-t", "api/request", "-m", req});
        EXPECT_EQ(r.exitCode(), 0) << r.err;
    }
    EXPECT_EQ(harness::waitExit(sub, 20s), 0);
    std::vector<std::string> replies;
    std::string text = harness::readFile(out);
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        if (text[pos] == '{' || text[pos] == '[')
            replies.push_back(text.substr(pos, nl - pos));
    return replies;
}

struct Json {
    json_object *o;
    explicit Json(const std::string &text) : o(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(o); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    // Path of object keys and array indexes.
    json_object *at(std::initializer_list<const char *> path) const
    {
        json_object *cur = o;
        for (const char *k : path) {
            if (!cur)
                return nullptr;
            if (json_object_is_type(cur, json_type_array))
                cur = json_object_array_get_idx(cur, size_t(atoi(k)));
            else if (!json_object_object_get_ex(cur, k, &cur))
                return nullptr;
        }
        return cur;
    }
    std::string str(std::initializer_list<const char *> path) const
    {
        json_object *v = at(path);
        return v ? json_object_get_string(v) : "<missing>";
    }
    int64_t num(std::initializer_list<const char *> path) const
    {
        json_object *v = at(path);
        return v ? json_object_get_int64(v) : -99999;
    }
    size_t len(std::initializer_list<const char *> path) const
    {
        json_object *v = at(path);
        return json_object_is_type(v, json_type_array) ? json_object_array_length(v) : 0;
    }
};

// Keys of an object in their order.
inline std::vector<std::string> keys(json_object *o)
{
    std::vector<std::string> out;
    if (json_object_is_type(o, json_type_object)) {
        json_object_object_foreach(o, k, v) {
            (void)v;
            out.push_back(k);
        }
    }
    return out;
}

}  // namespace ctltest
