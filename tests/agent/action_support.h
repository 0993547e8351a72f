// Feeding the action dispatcher with delta documents and collecting the
// echoes it publishes.
#pragma once

#include "actions.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace agenttest {

struct Published {
    std::mutex mutex;
    std::vector<std::string> documents;
    int rc = 0;  // what the next publish answers
};

inline Published &published() {
    static Published p;
    return p;
}

inline int recordingPublish(mqtt_client *, const char *doc, shadow_ack_callback) {
    std::lock_guard lock(published().mutex);
    published().documents.push_back(doc);
    return published().rc;
}

inline std::vector<std::string> publishedDocuments() {
    std::lock_guard lock(published().mutex);
    return published().documents;
}

inline void resetPublished() {
    std::lock_guard lock(published().mutex);
    published().documents.clear();
    published().rc = 0;
}

inline std::string delta(const std::string &action, const std::string &data, const std::string &cid = "c-1") {
    std::string state = "\"action\":\"" + action + "\"";
    if (!cid.empty()) state += ",\"cid\":\"" + cid + "\"";
    if (!data.empty()) state += ",\"data\":" + data;
    return "{\"state\":{" + state + "},\"version\":7}";
}

inline void dispatch(const std::string &action, const std::string &data, const std::string &cid = "c-1") {
    std::string doc = delta(action, data, cid);
    action_callback(action.c_str(), uint32_t(action.size()), nullptr, doc.c_str());
}

// Publishes and acknowledges every queued echo; their documents in order.
inline std::vector<std::string> drainEchoes() {
    size_t before = publishedDocuments().size();
    while (action_echo_send(nullptr) == 0) action_echo_ack_cb("gw", SHADOW_UPDATE, SHADOW_ACK_ACCEPTED, "", nullptr);
    auto all = publishedDocuments();
    return std::vector<std::string>(all.begin() + long(before), all.end());
}

// The "data" member of an echo, printed; "" when it has none.
inline std::string echoData(const std::string &echo) {
    cJSON *doc = cJSON_Parse(echo.c_str());
    EXPECT_NE(nullptr, doc) << echo;
    cJSON *data = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "state"), "reported"), "data");
    char *text = data ? cJSON_PrintUnformatted(data) : nullptr;
    std::string out = text ? text : "";
    free(text);
    cJSON_Delete(doc);
    return out;
}

// A registered worker whose echoes are recorded; the rest left out.
inline action_hooks minimalHooks() {
    action_hooks h{};
    h.registered = [] { return 1; };
    h.ota_allowed = [] { return 1; };
    h.company = [] { return "acme"; };
    h.fill_client_token = [](char *buf, size_t size) {
        std::snprintf(buf, size, "gw-token");
        return 0;
    };
    h.echo_publish = recordingPublish;
    return h;
}

}  // namespace agenttest
