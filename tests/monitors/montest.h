// What the monitors' tests share: the programs' paths, the retained
// documents on the sandbox's broker, the fake init scripts and their calls.
#pragma once

#include "harness/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace montest {

inline std::string program(const std::string &name) { return harness::binaryPath("monitors/" + name); }

// The retained document on topic, read by mosquitto_sub ("" when none).
inline std::string retained(const std::string &topic) {
    harness::RunResult r = harness::run(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", topic, "-C", "1", "-W", "3", "--retained-only"},
        {}, std::chrono::seconds(10));
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Calls of fake commands and init scripts so far, one per line.
inline std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::string text = harness::readFile("/run/suite/calls.log");
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// A fake init script; extra: {"--exit", "3"} or {"--signal", "9"}.
inline void fakeInit(const std::string &name, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {harness::harnessPath("make-fake-init"), name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_EQ(harness::run(argv).exitCode(), 0) << name;
}

}  // namespace montest

#include <json-c/json.h>

namespace montest {

// The member names of a JSON object in document order (empty when the text
// is no object).
inline std::vector<std::string> keysOf(const std::string &doc) {
    std::vector<std::string> keys;
    json_object *o = json_tokener_parse(doc.c_str());
    if (o && json_object_is_type(o, json_type_object)) {
        json_object_object_foreach(o, key, val) {
            (void)val;
            keys.emplace_back(key);
        }
    }
    json_object_put(o);
    return keys;
}

// A parsed document that frees itself; member() is null when missing.
class Doc {
public:
    explicit Doc(const std::string &text) : o_(json_tokener_parse(text.c_str())) {}
    ~Doc() { json_object_put(o_); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    bool ok() const { return o_ && json_object_is_type(o_, json_type_object); }
    json_object *member(const char *key) const {
        json_object *v = nullptr;
        return ok() && json_object_object_get_ex(o_, key, &v) ? v : nullptr;
    }
    long long integer(const char *key) const { return json_object_get_int64(member(key)); }
    double real(const char *key) const { return json_object_get_double(member(key)); }
    std::string text(const char *key) const {
        json_object *v = member(key);
        return v ? json_object_get_string(v) : "";
    }
    json_type type(const char *key) const { return json_object_get_type(member(key)); }

private:
    json_object *o_;
};

}  // namespace montest
