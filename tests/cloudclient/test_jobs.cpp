// Jobs topics and request documents, and one request answered by the
// simulator behind mosquitto.
#include "shadow_fixture.h"

#include "jobs.h"

#include <gtest/gtest.h>

using cloudtest::Json;
using cloudtest::thing;

namespace {

// Each case uses an 80-byte buffer but passes c.size to the builder, so it can test a buffer limit
// without a separate array.
TEST(JobsTopics, Table) {
    struct Case {
        const char *thing, *job;
        jobs_action action;
        jobs_reply_type reply;
        size_t size;
        int rc;
        const char *topic;
    };
    // "$aws/things/t/jobs/j1/update/accepted" is 37 characters, so size 37 leaves no room for the
    // NUL and is refused with CLOUD_JOBS_BUFFER, while 38 fits. The notify actions accept only
    // JOBS_REQUEST, and update and describe need a job id.
    const Case cases[] = {
        {"t", "j1", JOBS_UPDATE, JOBS_ACCEPTED, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/j1/update/accepted"},
        {"t", "j1", JOBS_DESCRIBE, JOBS_REQUEST, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/j1/get"},
        {"t", nullptr, JOBS_LIST, JOBS_REJECTED, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/get/rejected"},
        {"t", nullptr, JOBS_START_NEXT, JOBS_WILDCARD, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/start-next/+"},
        {"t", nullptr, JOBS_NOTIFY, JOBS_REQUEST, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/notify"},
        {"t", nullptr, JOBS_NOTIFY_NEXT, JOBS_REQUEST, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/notify-next"},
        {"t", nullptr, JOBS_ALL, JOBS_WILDCARD, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/#"},
        {"t", "j1", JOBS_ALL, JOBS_ACCEPTED, 80, CLOUD_SUCCESS, "$aws/things/t/jobs/j1/+/accepted"},
        {"t", nullptr, JOBS_NOTIFY_NEXT, JOBS_ACCEPTED, 80, CLOUD_FAILURE, nullptr},
        {"t", nullptr, JOBS_NOTIFY, JOBS_REJECTED, 80, CLOUD_FAILURE, nullptr},
        {"t", nullptr, JOBS_UPDATE, JOBS_REQUEST, 80, CLOUD_FAILURE, nullptr},
        {"t", nullptr, JOBS_DESCRIBE, JOBS_REQUEST, 80, CLOUD_FAILURE, nullptr},
        {nullptr, "j1", JOBS_UPDATE, JOBS_REQUEST, 80, CLOUD_FAILURE, nullptr},
        {"t", "j1", jobs_action(0), JOBS_REQUEST, 80, CLOUD_FAILURE, nullptr},
        {"t", "j1", JOBS_UPDATE, jobs_reply_type(0), 80, CLOUD_FAILURE, nullptr},
        {"t", "j1", JOBS_UPDATE, jobs_reply_type(5), 80, CLOUD_FAILURE, nullptr},
        {"t", "j1", JOBS_UPDATE, JOBS_ACCEPTED, 37, CLOUD_JOBS_BUFFER, nullptr},
        {"t", "j1", JOBS_UPDATE, JOBS_ACCEPTED, 38, CLOUD_SUCCESS, "$aws/things/t/jobs/j1/update/accepted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic ? c.topic : "refused");
        char buf[80];
        ASSERT_LE(c.size, sizeof buf);
        EXPECT_EQ(jobs_topic_build(buf, c.size, c.thing, c.job, c.action, c.reply), c.rc);
        // The buffer is only checked on success; after a refusal its contents are not specified by
        // these cases.
        if (c.topic) {
            EXPECT_STREQ(buf, c.topic);
        }
    }
}

TEST(JobsDocuments, RequestsAndStatuses) {
    char buf[256];
    jobs_update_request only_status{};
    only_status.status = JOB_EXECUTION_SUCCEEDED;
    // 22 is the character count of {"status":"SUCCEEDED"} (1 + 8 + 1 + 11 + 1), without the NUL.
    EXPECT_EQ(jobs_build_update_document(buf, sizeof buf, &only_status), 22);
    EXPECT_STREQ(buf, R"({"status":"SUCCEEDED"})");
    // Fields in declaration order: status, statusDetails (inserted as raw JSON), executionNumber,
    // expectedVersion, the two include flags, and clientToken, whose quotes come out escaped.
    jobs_update_request full{JOB_EXECUTION_FAILED, R"({"why":"disk"})", 3, 5, true, true, "tok \"1\""};
    jobs_build_update_document(buf, sizeof buf, &full);
    EXPECT_STREQ(buf, R"({"status":"FAILED","statusDetails":{"why":"disk"},"executionNumber":3,)"
                      R"("expectedVersion":5,"includeJobExecutionState":true,"includeJobDocument":true,)"
                      R"("clientToken":"tok \"1\""})");
    jobs_update_request unknown{};
    unknown.status = jobs_execution_status(7);
    EXPECT_EQ(jobs_build_update_document(buf, sizeof buf, &unknown), CLOUD_FAILURE);
    // The full length is counted also when the buffer is too small.
    char small[8];
    // As with snprintf, the required length 22 exceeds the buffer size 8, which is how a caller
    // detects truncation.
    EXPECT_EQ(jobs_build_update_document(small, sizeof small, &only_status), 22);

    jobs_start_next_request none{};
    jobs_build_start_next_document(buf, sizeof buf, &none);
    EXPECT_STREQ(buf, "{}");
    // statusDetails is copied verbatim, while the backslash in the token is escaped to \\.
    jobs_start_next_request next{R"({"step":1})", "t\\2"};
    jobs_build_start_next_document(buf, sizeof buf, &next);
    EXPECT_STREQ(buf, R"({"statusDetails":{"step":1},"clientToken":"t\\2"})");
    jobs_describe_request describe{4, false, "t3"};
    jobs_build_describe_document(buf, sizeof buf, &describe);
    // The false flag produces no member, and clientToken comes before executionNumber.
    EXPECT_STREQ(buf, R"({"clientToken":"t3","executionNumber":4})");
    // 20 is the length of {"clientToken":"t4"}; with a null token the document is empty and its
    // length 0.
    EXPECT_EQ(jobs_build_query_document(buf, sizeof buf, "t4"), 20);
    EXPECT_STREQ(buf, R"({"clientToken":"t4"})");
    EXPECT_EQ(jobs_build_query_document(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");

    const char *names[] = {"QUEUED", "IN_PROGRESS", "FAILED", "SUCCEEDED", "CANCELED", "REJECTED"};
    // Statuses 1 to 6 map to names in this order in both directions. 0 and 7 have no name, the
    // empty string gives NOT_SET, and an unknown word gives UNKNOWN_STATUS.
    for (int s = 1; s <= 6; ++s) {
        EXPECT_STREQ(jobs_status_to_string(jobs_execution_status(s)), names[s - 1]);
        EXPECT_EQ(jobs_string_to_status(names[s - 1]), s);
    }
    EXPECT_EQ(jobs_status_to_string(jobs_execution_status(0)), nullptr);
    EXPECT_EQ(jobs_status_to_string(jobs_execution_status(7)), nullptr);
    EXPECT_EQ(jobs_string_to_status(""), JOB_EXECUTION_STATUS_NOT_SET);
    EXPECT_EQ(jobs_string_to_status("DONE"), JOB_EXECUTION_UNKNOWN_STATUS);
}

using Jobs = cloudtest::ShadowTest;

// A full round trip: subscribe to the accepted reply, send an update, and read both the
// simulator's answer and the request it recorded.
TEST_F(Jobs, UpdateAnsweredOnUpdateAccepted) {
    char sub_topic[80];
    cloudtest::Inbox inbox;
    // The topic that was built is returned in sub_topic and reused below for the unsubscribe.
    ASSERT_EQ(jobs_subscribe(c(), 1, thing, "job-7", JOBS_UPDATE, JOBS_ACCEPTED, cloudtest::Inbox::handler, &inbox,
                             sub_topic, sizeof sub_topic),
              CLOUD_SUCCESS);
    EXPECT_STREQ(sub_topic, "$aws/things/gw-thing/jobs/job-7/update/accepted");
    jobs_update_request r{};
    r.status = JOB_EXECUTION_SUCCEEDED;
    r.client_token = "job-token-1";
    char topic[80], doc[256];
    ASSERT_EQ(jobs_send_update(c(), 1, thing, "job-7", &r, topic, sizeof topic, doc, sizeof doc), CLOUD_SUCCESS);
    EXPECT_STREQ(topic, "$aws/things/gw-thing/jobs/job-7/update");
    ASSERT_TRUE(yieldUntil([&] { return !inbox.messages.empty(); }));
    Json answer(inbox.messages[0].payload);
    EXPECT_EQ(answer.str({"clientToken"}), "job-token-1");
    EXPECT_EQ(answer.str({"executionState", "status"}), "SUCCEEDED");
    // Each recorded request is JSON whose payload member holds the document that was sent.
    Json request(sim_.requests().at(0));
    EXPECT_EQ(request.str({"payload", "status"}), "SUCCEEDED");

    // Documents and topics that do not fit are not sent.
    char tiny[10];
    // A 10-byte document buffer and a 20-byte topic buffer are each too small, so both sends are
    // refused before anything is published.
    EXPECT_EQ(jobs_send_update(c(), 0, thing, "job-7", &r, topic, sizeof topic, tiny, sizeof tiny), CLOUD_JOBS_BUFFER);
    EXPECT_EQ(jobs_send_update(c(), 0, thing, "job-7", &r, topic, 20, doc, sizeof doc), CLOUD_JOBS_BUFFER);
    // With a null job id the query goes to the thing-wide "jobs/get" topic.
    EXPECT_EQ(jobs_send_query(c(), 0, thing, nullptr, "q-1", topic, sizeof topic, doc, sizeof doc), CLOUD_SUCCESS);
    EXPECT_STREQ(topic, "$aws/things/gw-thing/jobs/get");
    // The update and this query are the two requests the simulator should have recorded.
    ASSERT_TRUE(sim_.waitRequests(2));
    EXPECT_EQ(jobs_unsubscribe(c(), sub_topic), CLOUD_SUCCESS);
}

}  // namespace
