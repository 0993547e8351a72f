// HTTP integration pool: each application with an HTTP integration owns one
// pool, a libcurl multi handle driven by the event loop, a few reusable easy
// handles (connections kept alive across documents) and a FIFO of requests
// waiting for a free connection. A reply body is collected whole and handed
// to the request's callback once the transfer has ended.
//
//   httpClientGlobalInit          once per worker, before any pool
//   httpApplicationClientInit     pool of an application (nsRecordHooks.httpCreate)
//   httpApplicationClientFree     ... and its end (nsRecordHooks.httpFree)
//   httpRequest                   send a document now or queue it
//
// Event-loop thread only.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "evloop.h"

struct nsApplication;
struct httpConnectInstance;
struct httpPostRequest;
struct httpSockCtx;

enum : int { HTTP_METHOD_POST = 1 };

constexpr int HTTP_POOL_SIZE_DEFAULT = 16;     // pool size when none is configured
constexpr int HTTP_QUEUE_MAX = 128;            // more waiting than this: the new one is dropped
constexpr size_t HTTP_REPLY_MAX = 8192;        // reply bytes kept; the rest is dropped
constexpr int HTTP_IDLE_MS = 300000;           // an unused connection is closed after this
constexpr int HTTP_CONNECT_TIMEOUT_MS = 10000;
constexpr int HTTP_TRANSFER_TIMEOUT_MS = 30000;
constexpr long HTTP_TCP_KEEPIDLE_S = 120;
constexpr long HTTP_TCP_KEEPINTVL_S = 60;

// Called with the whole reply body (NUL-terminated) of a transfer that
// ended without transport error; the DevEUI is the one given with the
// request. It must not free the pool.
using httpReplyFn = int (*)(const char *body, size_t len, const uint8_t devEui[8]);

struct httpClientPool {
    nsApplication *app;
    CURLM *multi;
    curl_slist *headers;
    httpConnectInstance *conns;     // newest first
    int connCount;
    httpPostRequest *queueHead, *queueTail;
    int queueLen;
    httpSockCtx *socks;             // sockets libcurl asked us to watch
    evloopTimeout timer;            // libcurl's one timeout ("HttpEvTimeout")
    int poolSize;                   // most connections at once
    int queueSize;                  // configured; reported only
    // Limits, fields so that tests can shorten them.
    int idleMs;
    int connectTimeoutMs;
    int transferTimeoutMs;
};

// curl_global_init; a failure ends the process with status 1.
void httpClientGlobalInit();

// A pool for the application; poolSize <= 0 takes the default. Ends the
// process with status 1 when libcurl cannot make its multi handle.
httpClientPool *httpApplicationClientInit(nsApplication *app, int poolSize, int queueSize);
// Ends every transfer, closes every connection and frees the pool.
void httpApplicationClientFree(httpClientPool *pool);

// Copies url and body; sends them on a free (or new) connection, or queues
// them until one is free.
void httpRequest(httpClientPool *pool, const char *url, const char *body, size_t len, int method,
                 httpReplyFn callback, const uint8_t devEui[8]);
