// Jobs topics and requests of the cloud connection for one thing, sent over
// the MQTT client. Nothing in the agent uses them; they complete the client.
//   jobs_topic_build                       - a jobs topic into the caller's buffer
//   jobs_build_*_document                  - request documents (full length, like snprintf)
//   jobs_subscribe, jobs_subscribe_to_all, jobs_unsubscribe
//   jobs_send_query, _start_next, _describe, _update
//   jobs_string_to_status, jobs_status_to_string
// Answers are cloud_result codes: -1 for a topic or document that cannot be
// built, -51 when one does not fit its buffer.
#pragma once

#include "mqtt_client.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum jobs_execution_status {
    JOB_EXECUTION_STATUS_NOT_SET = 0,
    JOB_EXECUTION_QUEUED = 1,
    JOB_EXECUTION_IN_PROGRESS = 2,
    JOB_EXECUTION_FAILED = 3,
    JOB_EXECUTION_SUCCEEDED = 4,
    JOB_EXECUTION_CANCELED = 5,
    JOB_EXECUTION_REJECTED = 6,
    JOB_EXECUTION_UNKNOWN_STATUS = 99,
} jobs_execution_status;

typedef enum jobs_action {
    JOBS_LIST = 1,         // "get"
    JOBS_START_NEXT = 2,   // "start-next"
    JOBS_DESCRIBE = 3,     // "get" under the job id
    JOBS_UPDATE = 4,       // "update"
    JOBS_NOTIFY = 5,       // "notify"
    JOBS_NOTIFY_NEXT = 6,  // "notify-next"
    JOBS_ALL = 7,          // "+"
} jobs_action;

typedef enum jobs_reply_type {
    JOBS_REQUEST = 1,   // no suffix
    JOBS_ACCEPTED = 2,  // "/accepted"
    JOBS_REJECTED = 3,  // "/rejected"
    JOBS_WILDCARD = 4,  // "/+"
} jobs_reply_type;

// Numbers of 0 and false flags are unset: their keys are left out.
typedef struct jobs_update_request {
    jobs_execution_status status;  // required
    const char *status_details;    // raw JSON object text
    int64_t execution_number;
    int64_t expected_version;
    bool include_job_execution_state;
    bool include_job_document;
    const char *client_token;
} jobs_update_request;

typedef struct jobs_start_next_request {
    const char *status_details;  // raw JSON object text
    const char *client_token;
} jobs_start_next_request;

typedef struct jobs_describe_request {
    int64_t execution_number;
    bool include_job_document;
    const char *client_token;
} jobs_describe_request;

jobs_execution_status jobs_string_to_status(const char *text);
const char *jobs_status_to_string(jobs_execution_status status);

int jobs_topic_build(char *buffer, size_t size, const char *thing_name, const char *job_id, jobs_action action,
                     jobs_reply_type reply_type);

// Each answers the length of the whole document (also when it did not fit) or -1.
int jobs_build_update_document(char *buffer, size_t size, const jobs_update_request *request);
int jobs_build_start_next_document(char *buffer, size_t size, const jobs_start_next_request *request);
int jobs_build_describe_document(char *buffer, size_t size, const jobs_describe_request *request);
int jobs_build_query_document(char *buffer, size_t size, const char *client_token);

// The topic is built into topic_buffer, which must stay alive while subscribed.
int jobs_subscribe(mqtt_client *client, uint8_t qos, const char *thing_name, const char *job_id, jobs_action action,
                   jobs_reply_type reply_type, mqtt_message_handler handler, void *handler_data, char *topic_buffer,
                   uint16_t topic_size);
int jobs_subscribe_to_all(mqtt_client *client, uint8_t qos, const char *thing_name, mqtt_message_handler handler,
                          void *handler_data, char *topic_buffer, uint16_t topic_size);
int jobs_unsubscribe(mqtt_client *client, const char *topic);

// Query: the job list without a job id, one job's description with it.
int jobs_send_query(mqtt_client *client, uint8_t qos, const char *thing_name, const char *job_id,
                    const char *client_token, char *topic_buffer, uint16_t topic_size, char *document_buffer,
                    size_t document_size);
int jobs_send_start_next(mqtt_client *client, uint8_t qos, const char *thing_name,
                         const jobs_start_next_request *request, char *topic_buffer, uint16_t topic_size,
                         char *document_buffer, size_t document_size);
int jobs_send_describe(mqtt_client *client, uint8_t qos, const char *thing_name, const char *job_id,
                       const jobs_describe_request *request, char *topic_buffer, uint16_t topic_size,
                       char *document_buffer, size_t document_size);
int jobs_send_update(mqtt_client *client, uint8_t qos, const char *thing_name, const char *job_id,
                     const jobs_update_request *request, char *topic_buffer, uint16_t topic_size,
                     char *document_buffer, size_t document_size);

#ifdef __cplusplus
}
#endif
