// The HTTP integration pool on the real event loop against nginx: what
// arrives, on which connection, how many at once, what waits and what is
// dropped, replies, idle and transfer limits, and pools freed mid-transfer.
#include "evloop.h"
#include "httpclient.h"
#include "nsrecords.h"
#include "peers/nginx/nginx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One call of onReply: the body copied out of the callback's buffer, plus the 8-byte EUI that came
// with it.
struct Reply {
    std::string body;
    std::vector<uint8_t> eui;
};
// onReply gets no context argument, so replies collect in this global; SetUp clears it, which
// keeps each test counting only its own replies.
std::vector<Reply> g_replies;

// Checks that the buffer is NUL-terminated just past len, then copies the body and the 8 EUI
// bytes; it always returns 0.
int onReply(const char *body, size_t len, const uint8_t devEui[8])
{
    EXPECT_EQ(body[len], '\0');
    g_replies.push_back({std::string(body, len), std::vector<uint8_t>(devEui, devEui + 8)});
    return 0;
}

// Passed with every request, and expected back unchanged in each reply (checked in the first
// test).
const uint8_t kEui[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class HttpPool : public ::testing::Test {
protected:
    // httpClientGlobalInit runs once per process through the static flag, however many tests run.
    // headers[1] stays empty, and the first test still expects headers[2] (X-Extra) to arrive.
    void SetUp() override
    {
        static bool once;
        if (!once) {
            httpClientGlobalInit();
            once = true;
        }
        ASSERT_TRUE(nginx_.start());
        g_replies.clear();
        app_ = std::make_unique<nsApplication>();
        snprintf(app_->name, sizeof app_->name, "pooltest");
        snprintf(app_->intgr.http.headers[0], NS_TOPIC_LEN, "Authorization: Bearer abc def");
        snprintf(app_->intgr.http.headers[2], NS_TOPIC_LEN, "X-Extra: one, two");
        // A tick that re-arms itself keeps poll from sleeping while a
        // condition looks at something outside the loop.
        evloopTimeoutInit(&tick_, "test tick", [](void *t) {
            // Re-registers the same timeout with the arguments of the first registration, so the
            // tick fires again and again until TearDown cancels it.
            evloopTimeoutRegister(static_cast<evloopTimeout *>(t), 0, 10000);
        }, &tick_);
        evloopTimeoutRegister(&tick_, 0, 10000);
    }
    void TearDown() override
    {
        // pool_ is set only by makePool; the test that goes through the records hooks leaves it
        // null, and its pools are freed through the records instead.
        if (pool_)
            httpApplicationClientFree(pool_);
        evloopTimeoutCancel(&tick_);
    }
    httpClientPool *makePool(int size)
    {
        // size is the connection count that the tests check against, e.g. two distinct connections
        // for makePool(2).
        pool_ = httpApplicationClientInit(app_.get(), size, 5);
        return pool_;
    }
    void post(const std::string &path, const std::string &body)
    {
        // Every request uses the same callback and the same EUI, so replies are told apart only by
        // their order.
        httpRequest(pool_, nginx_.url(path).c_str(), body.c_str(), body.size(), HTTP_METHOD_POST, onReply, kEui);
    }
    // Runs the loop until cond holds.
    bool pump(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            evloopOnce();
        }
        return true;
    }
    bool arrived(const std::string &prefix, size_t n)
    {
        return pump([&] { return nginx_.requests(prefix).size() >= n; });
    }
    // The limit is d plus one second, so pump's own limit can never end the wait before d has
    // passed.
    void settle(std::chrono::milliseconds d)
    {
        auto end = std::chrono::steady_clock::now() + d;
        pump([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
    }

    peers::Nginx nginx_;
    std::unique_ptr<nsApplication> app_;
    httpClientPool *pool_ = nullptr;
    evloopTimeout tick_;
};

TEST_F(HttpPool, OneConnectionCarriesEveryDocumentWithItsHeaders)
{
    makePool(1);
    // An escaped JSON string, an 8000-byte body and a small document, all through a single
    // connection.
    std::vector<std::string> bodies = {R"({"n":1,"text":"caf\u00e9 \"q\""})", std::string(8000, 'x'),
                                       R"({"n":3})"};
    for (size_t i = 0; i < bodies.size(); i++)
        post("/now/doc" + std::to_string(i), bodies[i]);
    ASSERT_TRUE(arrived("/now/", 3)) << nginx_.errorLog();
    auto got = nginx_.requests("/now/");
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].uri, "/now/doc" + std::to_string(i));
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].body, bodies[i]);
        EXPECT_EQ(got[i].contentType, "application/json;charset=UTF-8");
        EXPECT_EQ(got[i].connectionHeader, "keep-alive");
        EXPECT_EQ(got[i].authorization, "Bearer abc def");
        EXPECT_EQ(got[i].xExtra, "one, two");
        EXPECT_EQ(got[i].expect, "");
        EXPECT_EQ(got[i].connection, got[0].connection);
        // requests is nginx's count on that connection: 1, 2, 3 shows one kept-alive connection
        // carrying all three in order.
        EXPECT_EQ(got[i].requests, static_cast<long>(i + 1));
    }
    ASSERT_TRUE(pump([] { return g_replies.size() == 3; }));
    EXPECT_EQ(g_replies[0].body, "{}");
    EXPECT_EQ(g_replies[0].eui, std::vector<uint8_t>(kEui, kEui + 8));

    // Sent while a slow reply runs: waits and follows on the same connection.
    post("/slow/a?t=0.4", "{\"slow\":1}");
    // Lets the 0.4 s request start before the next one is posted.
    settle(100ms);
    post("/now/after-slow", "{\"next\":1}");
    ASSERT_TRUE(arrived("/now/after-slow", 1));
    auto slow = nginx_.requests("/slow/").at(0);
    auto next = nginx_.requests("/now/after-slow").at(0);
    EXPECT_EQ(slow.connection, got[0].connection);
    EXPECT_EQ(next.connection, got[0].connection);
    EXPECT_EQ(next.requests, slow.requests + 1);
    // The follower may start at most 10 ms before the slow reply ended, i.e. not before it in
    // practice.
    EXPECT_GE(next.start(), slow.end - 0.01);
}

TEST_F(HttpPool, AtMostPoolSizeTransfersAtOnce)
{
    makePool(2);
    for (int i = 0; i < 6; i++)
        post("/slow/p" + std::to_string(i) + "?t=0.3", "{\"i\":" + std::to_string(i) + "}");
    ASSERT_TRUE(arrived("/slow/", 6));
    auto got = nginx_.requests("/slow/");
    std::set<long> conns;
    int most = 0;
    for (auto &r : got) {
        conns.insert(r.connection);
        // For each request, counts the requests running at its start (started by then, not yet
        // ended), with 1 ms of slack; the peak over all of them must be 2.
        int running = 0;
        for (auto &o : got)
            if (o.start() <= r.start() + 0.001 && o.end > r.start() + 0.001)
                running++;
        most = std::max(most, running);
    }
    EXPECT_EQ(conns.size(), 2u);
    EXPECT_EQ(most, 2);
}

TEST_F(HttpPool, FullQueueDropsTheNewest)
{
    makePool(1);
    post("/slow/busy?t=1", "{}");
    settle(100ms);
    // With the pool busy for 1 s, HTTP_QUEUE_MAX + 2 are posted; HTTP_QUEUE_MAX + 1 must arrive as
    // q1 upward, so only the last one posted is lost.
    for (int i = 1; i <= HTTP_QUEUE_MAX + 2; i++)
        post("/now/q" + std::to_string(i), "{\"q\":" + std::to_string(i) + "}");
    ASSERT_TRUE(arrived("/now/q", HTTP_QUEUE_MAX + 1));
    // Gives a dropped request time to show up, were it sent after all.
    settle(300ms);
    auto got = nginx_.requests("/now/q");
    ASSERT_EQ(got.size(), static_cast<size_t>(HTTP_QUEUE_MAX + 1));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].uri, "/now/q" + std::to_string(i + 1));
}

TEST_F(HttpPool, ChunkedReplyReachesTheCallbackOnceAndWhole)
{
    makePool(1);
    post("/chunked/r", "{}");
    ASSERT_TRUE(pump([] { return !g_replies.empty(); }));
    // Waits on so that a second callback for the same reply would be caught.
    settle(200ms);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].body, R"({"confirmed":false,"fPort":7,"data":"3q2+7w=="})");
}

TEST_F(HttpPool, LongReplyIsCutAt8KiB)
{
    makePool(1);
    post("/big/r", "{}");
    ASSERT_TRUE(pump([] { return !g_replies.empty(); }));
    EXPECT_EQ(g_replies[0].body, std::string(HTTP_REPLY_MAX, 'a'));
}

TEST_F(HttpPool, IdleConnectionIsClosedAndTheNextDocumentOpensANewOne)
{
    // With a 1000 ms idle limit, connCount must reach 0, and the third document must then open a
    // connection whose request count starts again at 1.
    makePool(1)->idleMs = 1000;
    post("/now/i1", "{}");
    ASSERT_TRUE(arrived("/now/i1", 1));
    post("/now/i2", "{}");
    ASSERT_TRUE(arrived("/now/i2", 1));
    ASSERT_TRUE(pump([&] { return pool_->connCount == 0; }, 5s));
    settle(1100ms);
    post("/now/i3", "{}");
    ASSERT_TRUE(arrived("/now/i3", 1));
    auto got = nginx_.requests("/now/");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].connection, got[0].connection);
    EXPECT_NE(got[2].connection, got[0].connection);
    EXPECT_EQ(got[2].requests, 1);
}

TEST_F(HttpPool, EndpointThatNeverAnswersIsAbandoned)
{
    // /never/ holds the only connection until the 500 ms transfer limit abandons it; only then can
    // /now/later go out.
    makePool(1)->transferTimeoutMs = 500;
    post("/never/x", "{}");
    post("/now/later", "{\"later\":1}");
    ASSERT_TRUE(arrived("/now/later", 1));
    EXPECT_EQ(nginx_.requests("/now/later")[0].body, "{\"later\":1}");
    // Only the answered one reaches the callback.
    ASSERT_TRUE(pump([] { return !g_replies.empty(); }));
    settle(100ms);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].body, "{}");
}

TEST_F(HttpPool, UnreachableEndpointFailsAndTheConnectionIsReused)
{
    makePool(1);
    // Port 1 on loopback refuses the connection; afterwards the pool still counts one connection,
    // the one that carried /now/ok.
    httpRequest(pool_, "http://127.0.0.1:1/x", "{}", 2, HTTP_METHOD_POST, onReply, kEui);
    post("/now/ok", "{}");
    ASSERT_TRUE(arrived("/now/ok", 1));
    EXPECT_EQ(pool_->connCount, 1);
}

TEST_F(HttpPool, ApplicationUpdatedOrRemovedMidTransfer)
{
    nsRecordsInit();
    nsRecordHooks hooks{};
    hooks.httpCreate = httpApplicationClientInit;
    hooks.httpFree = httpApplicationClientFree;
    nsRecordHooksSet(&hooks);
    app_->id = 77;
    app_->intgr.http.enable = 1;
    app_->intgr.http.maxConnection = 2;
    // nsApplicationAdd returns the stored record, whose http pool the httpCreate hook made; that
    // pool, not pool_, carries these requests.
    nsApplication *app = nsApplicationAdd(app_.get());
    ASSERT_TRUE(app && app->http);

    auto send = [&](const std::string &path) {
        // app->http is read at each call, so after the update send uses the replacement pool.
        httpRequest(app->http, nginx_.url(path).c_str(), "{}", 2, HTTP_METHOD_POST, onReply, kEui);
    };
    // Two running, one waiting, then the pool is replaced.
    send("/slow/u1?t=1");
    send("/slow/u2?t=1");
    send("/now/u3");
    settle(200ms);
    // Updating with the same application replaces its pool while u1 and u2 run and u3 waits.
    ASSERT_EQ(nsApplicationUpdate(app_.get()), 0);
    ASSERT_TRUE(app->http);
    send("/now/after-update");
    ASSERT_TRUE(arrived("/now/after-update", 1));

    // And removed while a transfer runs and another waits.
    send("/slow/r1?t=1");
    send("/slow/r2?t=1");
    send("/now/r3");
    settle(200ms);
    ASSERT_EQ(nsApplicationRemove(app), 0);
    // Runs past the 1 s replies, so u3 or r3 would have reached nginx by now had they been sent.
    settle(1500ms);
    EXPECT_TRUE(nginx_.requests("/now/u3").empty());
    EXPECT_TRUE(nginx_.requests("/now/r3").empty());
    // Resets the records, so the application added here does not carry over to later tests.
    nsRecordsInit();
}

} // namespace
