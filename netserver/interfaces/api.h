// Management API: one JSON request in, one JSON reply out. The control port
// and the application broker's API topic both hand their requests to
// apiRequestHandle, which dispatches them by "id" through one table of
// handlers and reports each outcome as "status" and "message".
//
// Ids that change records run their calls inside one transaction of the
// configuration database. Handlers record how to undo their memory changes
// (apiTxnUndo) and defer removals to the COMMIT (apiTxnAfterCommit), so that
// memory and the database file never disagree after a reply.
//
// Event-loop thread only; requests are handled one at a time.
#pragma once

#include <cstddef>
#include <functional>

struct json_object;

// ---------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------
enum apiStatus : int {
    API_SUCCESS = 200,
    API_FAILURE = 201,
    API_DUPLICATE = 202,
    API_INVALID = 203,
    API_NO_STORAGE = 204,
    API_NO_APPLICATION = 205,
    API_NO_DEVICE = 206,
    API_NO_GATEWAY = 207,
    API_REQUIRED = 208,
    API_NO_MCAST_GROUP = 209,
};

// Text of a status ("General operation failure" for codes outside the table).
const char *apiStatusText(int status);
// Sets "message" of reply: the status text, or text " : " detail (detail may
// be NULL); at most 255 characters.
void apiReplyMessageSet(int status, const char *detail, json_object *reply);
// New reply object {"status", "message"} with the detail as above.
json_object *apiReplyNew(int status, const char *detail = nullptr);

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
// One request of len bytes (no terminator needed). The reply text (heap,
// the caller frees it), or NULL when there is nothing to answer: the text is
// not one JSON value or has no "id" string.
char *apiRequestHandle(const char *text, size_t len);

// The JSON value that the len bytes hold completely (white space may follow
// it), or NULL. Bytes holding a NUL never parse.
json_object *apiJsonParse(const char *text, size_t len);

// Handlers build the whole reply object of one call (status, message,
// echoed keys, data) into *reply and return its status. List handlers take
// no params.
using apiHandlerFn = int (*)(json_object *params, json_object **reply);
using apiListFn = int (*)(json_object **reply);

// ---------------------------------------------------------------------------
// Transactions (used by the handlers of ids that change records)
// ---------------------------------------------------------------------------
// Whether the current call runs inside a request's transaction.
bool apiTxnActive();
// Runs, newest first, when the COMMIT fails. Outside a transaction it is
// dropped.
void apiTxnUndo(std::function<void()> undo);
// Runs after a successful COMMIT, in order; outside a transaction at once.
// `record` (may be NULL) counts as gone for the later calls of the request.
void apiTxnAfterCommit(const void *record, std::function<void()> apply);
// Whether a removal of the record waits for this request's COMMIT.
bool apiTxnRemoved(const void *record);
