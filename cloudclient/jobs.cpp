/*
 * Builds the topics and JSON request documents of the jobs service for one thing, and subscribes
 * or publishes through the MQTT client. Topics and documents are written into caller buffers;
 * send_request builds the topic first, then calls a document builder, then publishes the document
 * with its exact length. doc_writer wraps json_out so that each optional field adds its key only
 * when set, and its finish answers the full length even after truncation, which send_request
 * compares with the buffer size. The status and action tables are indexed directly by the enum
 * values of jobs.h.
 */
#include "jobs.h"

#include "json_out.h"

#include <cstdio>
#include <cstring>

namespace {

// Indexed by jobs_execution_status; slot 0 is empty because the statuses start at 1.
// jobs_string_to_status matches these names case-sensitively.
constexpr const char *status_names[] = {nullptr, "QUEUED", "IN_PROGRESS", "FAILED", "SUCCEEDED", "CANCELED",
                                        "REJECTED"};
// Indexed by jobs_action. JOBS_LIST and JOBS_DESCRIBE share "get" and differ only by the job id
// that jobs_topic_build places before it.
constexpr const char *action_names[] = {nullptr, "get", "start-next", "get", "update", "notify", "notify-next", "+"};
// Indexed by jobs_reply_type; JOBS_REQUEST adds nothing, so a request topic ends with the action
// name.
constexpr const char *reply_suffixes[] = {nullptr, "", "/accepted", "/rejected", "/+"};

// Keys are written only when set; the first one opens the object.
struct doc_writer {
    json_out out;
    // False until the first key, so key() knows whether to open the object with "{" or separate
    // with ",".
    bool open = false;
    void key(const char *k) {
        out.printf(open ? ",\"%s\":" : "{\"%s\":", k);
        open = true;
    }
    // With no key written, empty_is_object gives "{}" and otherwise leaves an empty string. The
    // answer counts every character, even past the buffer: {"status":"QUEUED"} answers 19 and
    // needs a buffer of at least 20.
    int finish(bool empty_is_object) {
        if (open) out.put('}');
        else if (empty_is_object) out.printf("{}");
        else if (out.size) out.buf[0] = '\0';
        return out.failed ? CLOUD_FAILURE : int(out.len);
    }
};

// Zero counts as unset, so a number of 0 is never written.
void write_number(doc_writer &w, const char *key, int64_t v) {
    if (!v) return;
    w.key(key);
    w.out.printf("%lld", static_cast<long long>(v));
}

void write_flag(doc_writer &w, const char *key, bool v) {
    if (!v) return;
    w.key(key);
    w.out.printf("true");
}

void write_string(doc_writer &w, const char *key, const char *v) {
    if (!v) return;
    w.key(key);
    w.out.string(v);
}

// Copied without quoting or escaping, so the caller's text must already be JSON, such as the
// statusDetails object.
void write_raw(doc_writer &w, const char *key, const char *v) {
    if (!v) return;
    w.key(key);
    w.out.printf("%s", v);
}

// Builds the request topic and sends the document built by build().
template <typename Build>
int send_request(mqtt_client *client, uint8_t qos, const char *thing, const char *job_id, jobs_action action,
                 char *topic, uint16_t topic_size, char *doc, size_t doc_size, Build build) {
    // The topic is built before the document, so a bad thing name or action returns before the
    // document buffer is written.
    if (!client || !thing || !topic || !doc) return CLOUD_NULL_ARG;
    int rc = jobs_topic_build(topic, topic_size, thing, job_id, action, JOBS_REQUEST);
    if (rc != CLOUD_SUCCESS) return rc;
    int len = build(doc, doc_size);
    if (len < 0) return CLOUD_FAILURE;
    // A length equal to doc_size means the terminator or more was cut off; nothing is published
    // then.
    if (size_t(len) >= doc_size) return CLOUD_JOBS_BUFFER;
    mqtt_publish_params msg{};
    msg.qos = qos;
    msg.payload = doc;
    msg.payload_len = size_t(len);
    // The cast cannot shorten the length: jobs_topic_build succeeded only if the topic is shorter
    // than topic_size, itself a uint16_t.
    return mqtt_publish(client, topic, uint16_t(strlen(topic)), &msg);
}

}  // namespace

extern "C" {

// Null or empty text gives NOT_SET; text matching none of the six names exactly, such as "queued",
// gives UNKNOWN_STATUS.
jobs_execution_status jobs_string_to_status(const char *text) {
    if (!text || !*text) return JOB_EXECUTION_STATUS_NOT_SET;
    for (int s = JOB_EXECUTION_QUEUED; s <= JOB_EXECUTION_REJECTED; ++s)
        if (strcmp(text, status_names[s]) == 0) return jobs_execution_status(s);
    return JOB_EXECUTION_UNKNOWN_STATUS;
}

// NOT_SET, UNKNOWN_STATUS and any other value outside 1..6 give nullptr, which
// jobs_build_update_document turns into CLOUD_FAILURE.
const char *jobs_status_to_string(jobs_execution_status status) {
    return status >= JOB_EXECUTION_QUEUED && status <= JOB_EXECUTION_REJECTED ? status_names[status] : nullptr;
}

int jobs_topic_build(char *buf, size_t size, const char *thing, const char *job_id, jobs_action action,
                     jobs_reply_type reply) {
    if (!buf || !thing || !*thing) return CLOUD_FAILURE;
    if (action < JOBS_LIST || action > JOBS_ALL || reply < JOBS_REQUEST || reply > JOBS_WILDCARD) return CLOUD_FAILURE;
    // Notify topics exist only without a reply suffix.
    if ((action == JOBS_NOTIFY || action == JOBS_NOTIFY_NEXT) && reply != JOBS_REQUEST) return CLOUD_FAILURE;
    bool has_id = job_id && *job_id;
    // JOBS_ALL takes the job id only when one is given; DESCRIBE and UPDATE always need it and
    // fail without it on the next line.
    bool needs_id = action == JOBS_DESCRIBE || action == JOBS_UPDATE || (action == JOBS_ALL && has_id);
    if ((action == JOBS_DESCRIBE || action == JOBS_UPDATE) && !has_id) return CLOUD_FAILURE;
    int n;
    // For thing "t1" and job "j": UPDATE with ACCEPTED gives
    // "$aws/things/t1/jobs/j/update/accepted", ALL with WILDCARD gives
    // "$aws/things/t1/jobs/j/+/+"; ALL without an id gives "$aws/things/t1/jobs/#" whatever the
    // reply; LIST gives "$aws/things/t1/jobs/get".
    if (needs_id)
        n = snprintf(buf, size, "$aws/things/%s/jobs/%s/%s%s", thing, job_id, action_names[action],
                     reply_suffixes[reply]);
    else if (action == JOBS_ALL)
        n = snprintf(buf, size, "$aws/things/%s/jobs/#", thing);
    else
        n = snprintf(buf, size, "$aws/things/%s/jobs/%s%s", thing, action_names[action], reply_suffixes[reply]);
    if (n < 0) return CLOUD_FAILURE;
    // n is the full length snprintf wanted; n equal to size means the terminator did not fit, so
    // that too answers CLOUD_JOBS_BUFFER.
    return size_t(n) < size ? CLOUD_SUCCESS : CLOUD_JOBS_BUFFER;
}

// Keys come in this fixed order, each left out when unset; only status is mandatory.
int jobs_build_update_document(char *buf, size_t size, const jobs_update_request *r) {
    if (!r) return CLOUD_FAILURE;
    const char *status = jobs_status_to_string(r->status);
    if (!status) return CLOUD_FAILURE;
    doc_writer w{json_out(buf, size)};
    write_string(w, "status", status);
    write_raw(w, "statusDetails", r->status_details);
    write_number(w, "executionNumber", r->execution_number);
    write_number(w, "expectedVersion", r->expected_version);
    write_flag(w, "includeJobExecutionState", r->include_job_execution_state);
    write_flag(w, "includeJobDocument", r->include_job_document);
    write_string(w, "clientToken", r->client_token);
    return w.finish(true);
}

// A null request still gives the document "{}".
int jobs_build_start_next_document(char *buf, size_t size, const jobs_start_next_request *r) {
    doc_writer w{json_out(buf, size)};
    if (r) {
        write_raw(w, "statusDetails", r->status_details);
        write_string(w, "clientToken", r->client_token);
    }
    return w.finish(true);
}

int jobs_build_describe_document(char *buf, size_t size, const jobs_describe_request *r) {
    doc_writer w{json_out(buf, size)};
    if (r) {
        write_string(w, "clientToken", r->client_token);
        write_number(w, "executionNumber", r->execution_number);
        write_flag(w, "includeJobDocument", r->include_job_document);
    }
    return w.finish(true);
}

// finish(false): without a client token the document is the empty string of length 0, so
// jobs_send_query then publishes an empty payload.
int jobs_build_query_document(char *buf, size_t size, const char *client_token) {
    doc_writer w{json_out(buf, size)};
    write_string(w, "clientToken", client_token);
    return w.finish(false);
}

int jobs_subscribe(mqtt_client *client, uint8_t qos, const char *thing, const char *job_id, jobs_action action,
                   jobs_reply_type reply, mqtt_message_handler handler, void *data, char *topic, uint16_t size) {
    // The thing name is checked by jobs_topic_build, which answers CLOUD_FAILURE for a null or
    // empty one.
    if (!client || !topic) return CLOUD_NULL_ARG;
    int rc = jobs_topic_build(topic, size, thing, job_id, action, reply);
    if (rc != CLOUD_SUCCESS) return rc;
    return mqtt_subscribe(client, topic, uint16_t(strlen(topic)), qos, handler, data);
}

int jobs_subscribe_to_all(mqtt_client *client, uint8_t qos, const char *thing, mqtt_message_handler handler,
                          void *data, char *topic, uint16_t size) {
    return jobs_subscribe(client, qos, thing, nullptr, JOBS_ALL, JOBS_WILDCARD, handler, data, topic, size);
}

int jobs_unsubscribe(mqtt_client *client, const char *topic) {
    if (!topic) return CLOUD_NULL_ARG;
    return mqtt_unsubscribe(client, topic, uint16_t(strlen(topic)));
}

int jobs_send_query(mqtt_client *client, uint8_t qos, const char *thing, const char *job_id,
                    const char *client_token, char *topic, uint16_t topic_size, char *doc, size_t doc_size) {
    // A non-empty job id asks for that job's description under ".../jobs/<id>/get", otherwise the
    // list under ".../jobs/get".
    jobs_action action = job_id && *job_id ? JOBS_DESCRIBE : JOBS_LIST;
    return send_request(client, qos, thing, job_id, action, topic, topic_size, doc, doc_size,
                        [&](char *b, size_t s) { return jobs_build_query_document(b, s, client_token); });
}

int jobs_send_start_next(mqtt_client *client, uint8_t qos, const char *thing, const jobs_start_next_request *r,
                         char *topic, uint16_t topic_size, char *doc, size_t doc_size) {
    return send_request(client, qos, thing, nullptr, JOBS_START_NEXT, topic, topic_size, doc, doc_size,
                        [&](char *b, size_t s) { return jobs_build_start_next_document(b, s, r); });
}

int jobs_send_describe(mqtt_client *client, uint8_t qos, const char *thing, const char *job_id,
                       const jobs_describe_request *r, char *topic, uint16_t topic_size, char *doc, size_t doc_size) {
    // A null job id is refused here; an empty one reaches jobs_topic_build and answers
    // CLOUD_FAILURE.
    if (!job_id) return CLOUD_NULL_ARG;
    return send_request(client, qos, thing, job_id, JOBS_DESCRIBE, topic, topic_size, doc, doc_size,
                        [&](char *b, size_t s) { return jobs_build_describe_document(b, s, r); });
}

int jobs_send_update(mqtt_client *client, uint8_t qos, const char *thing, const char *job_id,
                     const jobs_update_request *r, char *topic, uint16_t topic_size, char *doc, size_t doc_size) {
    // An update with an unset or unknown status is refused only after the topic is built, by the
    // document builder's CLOUD_FAILURE.
    if (!job_id || !r) return CLOUD_NULL_ARG;
    return send_request(client, qos, thing, job_id, JOBS_UPDATE, topic, topic_size, doc, doc_size,
                        [&](char *b, size_t s) { return jobs_build_update_document(b, s, r); });
}

}  // extern "C"
