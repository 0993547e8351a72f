/*
 * Runs per-application HTTP requests on libcurl's multi interface inside the event loop.
 * httpRequest gives each request to an idle connection instance (one easy handle), creates a new
 * one while the pool is below poolSize, or else appends it to the pool's FIFO queue. libcurl's
 * socket and timer callbacks register readiness records and the pool timer; each ready or timeout
 * handler drives curl_multi_socket_action and then httpEvInfoCheck. httpEvInfoCheck finishes
 * completed transfers, starts queued requests on the freed instance and hands the reply to the
 * request's callback. Instances idle past idleMs are freed, and when none is left the multi handle
 * is rebuilt so that its cached connections close.
 */
#include "httpclient.h"

#include "dbg.h"
#include "nsrecords.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

// A request owned by the pool until it is freed after completion, failure or drop; next links it
// into the pool's queue.
struct httpPostRequest {
    httpPostRequest *next;
    std::string url;
    std::string body;
    int method;
    httpReplyFn callback;
    // Copied from the caller and passed back to the callback; stays zero-filled when the caller
    // gave none.
    uint8_t devEui[NS_EUI_LEN];
};

// One reusable easy handle; it is in the multi handle exactly while req is set.
struct httpConnectInstance {
    httpConnectInstance *next;
    CURL *easy;
    httpPostRequest *req;           // in progress; none while idle
    // Reply body of the current transfer, never longer than HTTP_REPLY_MAX; replyCut makes the
    // truncation log appear once per reply.
    std::string reply;
    bool replyCut;
    evloopTimeout idle;             // "Http Connect Instance IDLE Timeout"
    httpClientPool *pool;
};

// Readiness records of one socket libcurl watches.
struct httpSockCtx {
    httpSockCtx *next;
    curl_socket_t fd;
    evloopReady rd;                 // "HttpClientReadReady"
    evloopReady wr;                 // "HttpClientWriteReady"
    httpClientPool *pool;
};

namespace {

dbgModule *g_dbg;

// Looks the debug module up on first use and keeps it.
dbgModule *dbg()
{
    if (!g_dbg)
        g_dbg = dbgModuleGet("httpClient");
    return g_dbg;
}

// An empty name when the pool has no application.
const char *appName(const httpClientPool *pool) { return pool->app ? pool->app->name : ""; }

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us; negative
// values fire at once.
void armMs(evloopTimeout *t, long ms)
{
    if (ms < 0)
        ms = 0;
    evloopTimeoutRegister(t, static_cast<unsigned>(ms / 1000), static_cast<unsigned>(ms % 1000) * 1000);
}

// Both readiness records are unregistered before the record is unlinked and deleted, so no
// callback can reach it afterwards.
void sockFree(httpClientPool *pool, httpSockCtx *ctx)
{
    evloopReadyUnregister(&ctx->rd);
    evloopReadyUnregister(&ctx->wr);
    for (httpSockCtx **p = &pool->socks; *p; p = &(*p)->next)
        if (*p == ctx) {
            *p = ctx->next;
            break;
        }
    delete ctx;
}

void httpEvInfoCheck(httpClientPool *pool);

// The running count is not used; finished transfers are found through libcurl's message queue
// instead.
void socketAction(httpClientPool *pool, curl_socket_t fd, int mask)
{
    int running = 0;
    curl_multi_socket_action(pool->multi, fd, mask, &running);
    httpEvInfoCheck(pool);
}

void httpEvReadCB(void *arg)
{
    auto *ctx = static_cast<httpSockCtx *>(arg);
    socketAction(ctx->pool, ctx->fd, CURL_CSELECT_IN);
}

void httpEvWriteCB(void *arg)
{
    auto *ctx = static_cast<httpSockCtx *>(arg);
    socketAction(ctx->pool, ctx->fd, CURL_CSELECT_OUT);
}

void httpEvTimeoutCB(void *arg)
{
    auto *pool = static_cast<httpClientPool *>(arg);
    // CURL_SOCKET_TIMEOUT with no mask lets libcurl run its own expired timeouts.
    socketAction(pool, CURL_SOCKET_TIMEOUT, 0);
}

// libcurl reports only changes of what a socket waits for: register exactly
// what it asks, and never let a ready callback drop its own record.
int evFunc_cb(CURL *, curl_socket_t fd, int action, void *userp, void *socketp)
{
    auto *pool = static_cast<httpClientPool *>(userp);
    auto *ctx = static_cast<httpSockCtx *>(socketp);
    dbgLog(dbg(), dbgLevelDump, "%s : http client socket ev callback - Action : %d", "evFunc_cb", action);
    if (action == CURL_POLL_REMOVE) {
        if (ctx) {
            // Clearing the assignment makes a later callback for the same descriptor arrive with
            // no record, so a fresh one is created.
            curl_multi_assign(pool->multi, fd, nullptr);
            sockFree(pool, ctx);
        }
        return 0;
    }
    if (!ctx) {
        ctx = new httpSockCtx{};
        ctx->fd = fd;
        ctx->pool = pool;
        evloopReadReadyCreate(&ctx->rd, "HttpClientReadReady", fd, httpEvReadCB, ctx);
        evloopWriteReadyCreate(&ctx->wr, "HttpClientWriteReady", fd, httpEvWriteCB, ctx);
        ctx->next = pool->socks;
        pool->socks = ctx;
        // From now on libcurl passes this record back as socketp for this socket.
        curl_multi_assign(pool->multi, fd, ctx);
    }
    if (action & CURL_POLL_IN)
        evloopReadyRegister(&ctx->rd);
    else
        evloopReadyUnregister(&ctx->rd);
    if (action & CURL_POLL_OUT)
        evloopReadyRegister(&ctx->wr);
    else
        evloopReadyUnregister(&ctx->wr);
    return 0;
}

// One timeout per pool: -1 cancels it, anything else re-arms it. libcurl
// must not be called from here; the timeout's handler does the work.
int evFunc_tmo(CURLM *, long ms, void *userp)
{
    auto *pool = static_cast<httpClientPool *>(userp);
    if (ms < 0)
        evloopTimeoutCancel(&pool->timer);
    else
        armMs(&pool->timer, ms);
    return 0;
}

size_t httpWriteCallback(char *data, size_t size, size_t nmemb, void *userp)
{
    auto *conn = static_cast<httpConnectInstance *>(userp);
    size_t n = size * nmemb;
    dbgLog(dbg(), dbgLevelDump, "%s : Application %s http res data size[%d] nmemb[%d]: %.*s",
           "httpWriteCallback", appName(conn->pool), static_cast<int>(size),
           static_cast<int>(nmemb), static_cast<int>(n), data);
    // Cannot underflow, since the reply never grows past HTTP_REPLY_MAX: with 10 bytes of room and
    // 25 arriving, 10 are kept.
    size_t room = HTTP_REPLY_MAX - conn->reply.size();
    if (n > room && !conn->replyCut) {
        conn->replyCut = true;
        dbgLog(dbg(), dbgLevelErr, "%s : Application %s http reply longer than %zu bytes, rest dropped",
               "httpWriteCallback", appName(conn->pool), HTTP_REPLY_MAX);
    }
    conn->reply.append(data, n < room ? n : room);
    // Reporting every byte as taken keeps libcurl from aborting the transfer when the rest is
    // dropped.
    return n;
}

void requestFree(httpPostRequest *req) { delete req; }

bool httpConnectInstanceDoRequest(httpConnectInstance *conn, httpPostRequest *req)
{
    httpClientPool *pool = conn->pool;
    dbgLog(dbg(), dbgLevelDebug, "%s : http Request %s-%s", "httpConnectInstanceDoRequest",
           req->url.c_str(), req->body.c_str());
    CURL *e = conn->easy;
    curl_easy_setopt(e, CURLOPT_URL, req->url.c_str());
    // The body buffer is not copied by libcurl, so req must outlive the transfer; it is freed only
    // after completion.
    if (req->method == HTTP_METHOD_POST) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req->body.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(req->body.size()));
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pool->connectTimeoutMs));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(pool->transferTimeoutMs));
    // libcurl keeps the connections in the multi handle and would otherwise
    // reuse none idle longer than its own default.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(pool->idleMs / 1000));
    conn->reply.clear();
    conn->replyCut = false;
    CURLMcode rc = curl_multi_add_handle(pool->multi, e);
    if (rc != CURLM_OK) {
        dbgLog(dbg(), dbgLevelErr, "%s : http push ERR code : %d", "httpConnectInstanceDoRequest",
               static_cast<int>(rc));
        // The request is not attached on failure; the caller must free it.
        return false;
    }
    conn->req = req;
    // A busy instance must not be reaped by its idle timeout.
    evloopTimeoutCancel(&conn->idle);
    return true;
}

// Starts waiting requests on the connection, oldest first, until one starts.
void queueServe(httpConnectInstance *conn)
{
    httpClientPool *pool = conn->pool;
    // Failed starts are freed and the next queued request is tried, so one bad request does not
    // stall the queue.
    while (!conn->req && pool->queueHead) {
        httpPostRequest *req = pool->queueHead;
        pool->queueHead = req->next;
        if (!pool->queueHead)
            pool->queueTail = nullptr;
        pool->queueLen--;
        req->next = nullptr;
        if (!httpConnectInstanceDoRequest(conn, req)) {
            dbgLog(dbg(), dbgLevelErr, "%s : Application [%s] http request ERROR", "httpEvInfoCheck",
                   appName(pool));
            requestFree(req);
        }
    }
}

void httpPoolIdleTimeoutClear(void *arg);

httpConnectInstance *httpPoolInitInstance(httpClientPool *pool)
{
    CURL *e = curl_easy_init();
    if (!e) {
        dbgLog(dbg(), dbgLevelErr, "%s - CURL Easy Init ERR", "httpPoolInitInstance");
        return nullptr;
    }
    auto *conn = new httpConnectInstance{};
    conn->easy = e;
    conn->pool = pool;
    // httpEvInfoCheck reads this back to find the instance of a finished transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, conn);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, HTTP_TCP_KEEPIDLE_S);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, HTTP_TCP_KEEPINTVL_S);
    // The header list is shared by all instances, so it is freed only after every easy handle.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, pool->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, httpWriteCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, conn);
    evloopTimeoutInit(&conn->idle, "Http Connect Instance IDLE Timeout", httpPoolIdleTimeoutClear, conn);
    // Armed at creation, so an instance whose first request fails to start still expires.
    armMs(&conn->idle, pool->idleMs);
    conn->next = pool->conns;
    pool->conns = conn;
    pool->connCount++;
    dbgLog(dbg(), dbgLevelInfo, "%s - Application [%s] HTTP Connect Pool Size %d",
           "httpPoolInitInstance", appName(pool), pool->connCount);
    return conn;
}

// The caller must remove a busy easy handle from the multi handle first; any attached request is
// dropped without its callback.
void instanceFree(httpConnectInstance *conn)
{
    evloopTimeoutCancel(&conn->idle);
    curl_easy_cleanup(conn->easy);
    requestFree(conn->req);
    delete conn;
}

CURLM *multiMake(httpClientPool *pool)
{
    CURLM *m = curl_multi_init();
    if (!m) {
        dbgLog(dbg(), dbgLevelErr, "CURL multi init ERR");
        // Without a multi handle no request could ever run, so the process ends.
        _exit(1);
    }
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, evFunc_cb);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, pool);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, evFunc_tmo);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, pool);
    return m;
}

// Closes every connection libcurl keeps; the pool stays valid meanwhile,
// since libcurl may still call the socket callback.
void multiEnd(httpClientPool *pool)
{
    // Cleanup may still invoke evFunc_cb with CURL_POLL_REMOVE, which uses pool->multi, so it is
    // cleared only afterwards.
    curl_multi_cleanup(pool->multi);
    pool->multi = nullptr;
    while (pool->socks)
        sockFree(pool, pool->socks);
    // The timer may still be armed from the old handle; cancelling keeps httpEvTimeoutCB from
    // acting on it.
    evloopTimeoutCancel(&pool->timer);
}

void httpPoolIdleTimeoutClear(void *arg)
{
    auto *conn = static_cast<httpConnectInstance *>(arg);
    httpClientPool *pool = conn->pool;
    for (httpConnectInstance **p = &pool->conns; *p; p = &(*p)->next)
        if (*p == conn) {
            *p = conn->next;
            break;
        }
    pool->connCount--;
    dbgLog(dbg(), dbgLevelInfo, "%s - Application [%s] HTTP Connect Pool Size %d",
           "httpPoolIdleTimeoutClear", appName(pool), pool->connCount);
    // A transfer still running is abandoned; its request is freed without the callback.
    if (conn->req) {
        dbgLog(dbg(), dbgLevelErr, "%s : Idle timeout but request is NOT NULL", "httpPoolIdleTimeoutClear");
        curl_multi_remove_handle(pool->multi, conn->easy);
    }
    instanceFree(conn);
    // The connections themselves live in the multi handle's cache: with no
    // handle left, end it so that they are closed too.
    if (pool->connCount == 0) {
        multiEnd(pool);
        pool->multi = multiMake(pool);
    }
}

void httpEvInfoCheck(httpClientPool *pool)
{
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(pool->multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CURL *e = msg->easy_handle;
        CURLcode result = msg->data.result;
        char *url = nullptr;
        long status = 0;
        httpConnectInstance *conn = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &conn);
        dbgLog(dbg(), dbgLevelDebug, "%s : HTTP POST - [%s] Done", "httpEvInfoCheck", url ? url : "");
        // Removing the handle first lets queueServe add the same easy handle again for the next
        // request.
        curl_multi_remove_handle(pool->multi, e);
        if (!conn)
            continue;
        httpPostRequest *req = conn->req;
        conn->req = nullptr;
        std::string reply;
        // Swapped out before queueServe, because starting a new request clears conn->reply.
        reply.swap(conn->reply);
        if (result != CURLE_OK || status >= 400)
            dbgLog(dbg(), dbgLevelErr, "%s : Application [%s] HTTP POST [%s] failed - curl %d (%s), status %ld",
                   "httpEvInfoCheck", appName(pool), req ? req->url.c_str() : "",
                   static_cast<int>(result), curl_easy_strerror(result), status);
        // Re-armed before queueServe, which cancels it again if a queued request starts.
        armMs(&conn->idle, pool->idleMs);
        queueServe(conn);
        // Only libcurl's result and a non-empty reply decide the callback, so a reply with status
        // 400 or above still reaches it.
        if (req && result == CURLE_OK && !reply.empty() && req->callback)
            req->callback(reply.c_str(), reply.size(), req->devEui);
        requestFree(req);
    }
}

void enqueue(httpClientPool *pool, httpPostRequest *req)
{
    // The limit is HTTP_QUEUE_MAX; a dropped request gets no callback.
    if (pool->queueLen > HTTP_QUEUE_MAX) {
        dbgLog(dbg(), dbgLevelErr, "%s: Enqueue Http post request - Queue FULL, drop it", "httpRequest");
        requestFree(req);
        return;
    }
    if (pool->queueTail)
        pool->queueTail->next = req;
    else
        pool->queueHead = req;
    pool->queueTail = req;
    pool->queueLen++;
    dbgLog(dbg(), dbgLevelDebug, "%s: Enqueue Http post request - Queue size %d", "httpRequest",
           pool->queueLen);
}

} // namespace

void httpClientGlobalInit()
{
    // Fetches the debug module before any failure needs to be logged.
    dbg();
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        dbgLog(dbg(), dbgLevelErr, "CURL Global init ERR");
        _exit(1);
    }
}

httpClientPool *httpApplicationClientInit(nsApplication *app, int poolSize, int queueSize)
{
    auto *pool = new (std::nothrow) httpClientPool{};
    if (!pool) {
        dbgLog(dbg(), dbgLevelErr, "%s: http client context alloc ERR", "httpApplicationClientInit");
        _exit(1);
    }
    pool->app = app;
    // No configured size must not mean "never send".
    pool->poolSize = poolSize > 0 ? poolSize : HTTP_POOL_SIZE_DEFAULT;
    pool->queueSize = queueSize;
    pool->idleMs = HTTP_IDLE_MS;
    pool->connectTimeoutMs = HTTP_CONNECT_TIMEOUT_MS;
    pool->transferTimeoutMs = HTTP_TRANSFER_TIMEOUT_MS;
    evloopTimeoutInit(&pool->timer, "HttpEvTimeout", httpEvTimeoutCB, pool);
    pool->multi = multiMake(pool);
    pool->headers = curl_slist_append(nullptr, "Connection: keep-alive");
    pool->headers = curl_slist_append(pool->headers, "Content-Type: application/json;charset=UTF-8");
    if (app) {
        // Configured headers follow the two defaults; empty entries are skipped.
        for (const char *h : app->intgr.http.headers) {
            if (!h[0])
                continue;
            // Bounded by NS_TOPIC_LEN, since an entry may fill its field without a terminating
            // zero.
            std::string line(h, strnlen(h, NS_TOPIC_LEN));
            dbgLog(dbg(), dbgLevelInfo, "%s : HTTP Client Add header - %s", "httpApplicationClientInit",
                   line.c_str());
            pool->headers = curl_slist_append(pool->headers, line.c_str());
        }
    }
    dbgLog(dbg(), dbgLevelInfo, "%s : HTTP Client Init SUCCESS", "httpApplicationClientInit");
    dbgLog(dbg(), dbgLevelInfo, "%s: Application %s Http Client Init SUCCESS - Pool size %d - Queue size %d",
           "httpApplicationClientInit", appName(pool), pool->poolSize, pool->queueSize);
    return pool;
}

void httpApplicationClientFree(httpClientPool *pool)
{
    if (!pool)
        return;
    // Queued requests are freed without callbacks.
    while (httpPostRequest *req = pool->queueHead) {
        pool->queueHead = req->next;
        requestFree(req);
    }
    pool->queueTail = nullptr;
    pool->queueLen = 0;
    while (httpConnectInstance *conn = pool->conns) {
        pool->conns = conn->next;
        if (conn->req)
            curl_multi_remove_handle(pool->multi, conn->easy);
        instanceFree(conn);
    }
    pool->connCount = 0;
    // Runs after every easy handle is gone, so libcurl has no transfer left when the multi handle
    // closes.
    multiEnd(pool);
    // Freed last, since every easy handle referenced this list.
    curl_slist_free_all(pool->headers);
    delete pool;
}

void httpRequest(httpClientPool *pool, const char *url, const char *body, size_t len, int method,
                 httpReplyFn callback, const uint8_t devEui[8])
{
    // Rejected silently: no request is made and no callback is invoked.
    if (!pool || !url || !body)
        return;
    auto *req = new httpPostRequest{};
    req->url = url;
    // Copied with its length, so the body may contain zero bytes and need not be terminated.
    req->body.assign(body, len);
    req->method = method;
    req->callback = callback;
    if (devEui)
        memcpy(req->devEui, devEui, NS_EUI_LEN);

    httpConnectInstance *conn = pool->conns;
    // Takes the first idle instance; new instances go to the list's head, so the most recently
    // created idle one is used.
    while (conn && conn->req)
        conn = conn->next;
    if (!conn && pool->connCount < pool->poolSize)
        conn = httpPoolInitInstance(pool);
    // Reached both at the pool limit and when a new easy handle could not be created; either way
    // the request waits in the queue.
    if (!conn) {
        dbgLog(dbg(), dbgLevelDebug, "%s : %s HTTP Instance ERROR : MAX connection %d", "httpPoolGetInstance",
               appName(pool), pool->poolSize);
        enqueue(pool, req);
        return;
    }
    if (!httpConnectInstanceDoRequest(conn, req)) {
        dbgLog(dbg(), dbgLevelErr, "%s : Application [%s] http request ERROR", "httpRequest", appName(pool));
        requestFree(req);
    }
}
