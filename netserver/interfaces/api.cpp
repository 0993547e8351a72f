/*
 * Turns one JSON request into one JSON reply. apiRequestHandle parses the text and reads "id",
 * "token" and "params", then finds the id's row in kIdTable. apiDispatch runs that row's handler
 * once for an object or once per array element, or runs its list function with no params. For rows
 * marked txn, apiDispatch opens a database transaction and keeps its state in g_txn, which the
 * apiTxn functions let handlers fill with undo steps and after-commit steps during the calls.
 * After a COMMIT the after-commit steps run; after a failed one the undo steps run and every
 * success reply becomes a failure.
 */
#include "api.h"

#include "apiapp.h"
#include "apidev.h"
#include "apigw.h"
#include "apiparam.h"
#include "dbc.h"
#include "dbg.h"
#include "nsrecords.h"
#include "safe.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Longest "message" text; the buffer in apiReplyMessageSet holds one byte more for the terminator,
// and snprintf cuts longer texts at this length.
constexpr size_t API_MESSAGE_MAX = 255;

struct apiStatusRow {
    int status;
    const char *text;
};
// Searched linearly by apiStatusText; a code not listed here falls back to the text of
// API_FAILURE.
constexpr apiStatusRow kStatusTexts[] = {
    {API_SUCCESS, "success"},
    {API_FAILURE, "General operation failure"},
    {API_DUPLICATE, "Duplicate value"},
    {API_INVALID, "Invalid parameters"},
    {API_NO_STORAGE, "Out of storage"},
    {API_NO_APPLICATION, "Application not found"},
    {API_NO_DEVICE, "Endpoint not found"},
    {API_NO_GATEWAY, "Slave gateway not found"},
    {API_REQUIRED, "Required parameters"},
    {API_NO_MCAST_GROUP, "Multicast Group not found"},
};

// How "params" is taken.
enum apiParamsKind : uint8_t {
    API_PARAMS_EACH,    // an object is one call, an array one call per element
    API_PARAMS_OBJECT,  // one object, one call
    API_PARAMS_NONE,    // not read
};

// Declared ahead because kIdTable names it as a handler before its definition below.
int apiListDevice(json_object *params, json_object **reply);

// One row per request id: both names lead to the same handling, and params decides whether
// apiDispatch calls handler or list.
struct apiIdRow {
    const char *ids[2];        // second may be NULL
    apiParamsKind params;
    bool txn;                  // calls run inside one database transaction
    apiHandlerFn handler;      // NULL: answers 201
    apiListFn list;            // API_PARAMS_NONE
    const char *logText;       // logged before the call, may be NULL
};

// Tested in this order; the first matching id wins.
const apiIdRow kIdTable[] = {
    {.ids = {"AddSlaveGateway", "AddGateway"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiAddGateway, .list = nullptr, .logText = "API Create Gateway"},
    {.ids = {"GetSlaveGateway", "GetGateway"}, .params = API_PARAMS_EACH, .txn = false,
     .handler = apiGetGateway, .list = nullptr, .logText = "API Get Gateway"},
    {.ids = {"RemoveSlaveGateway", "RemoveGateway"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiRemoveGateway, .list = nullptr, .logText = "API Rm Gateway"},
    {.ids = {"UpdateSlaveGateway", "UpdateGateway"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiUpdateGateway, .list = nullptr, .logText = "API Update Gateway"},
    {.ids = {"GetEndpoint", "GetDevice"}, .params = API_PARAMS_EACH, .txn = false,
     .handler = apiGetDevice, .list = nullptr, .logText = nullptr},
    {.ids = {"AddEndpoint", "AddDevice"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiAddDevice, .list = nullptr, .logText = nullptr},
    {.ids = {"RemoveEndpoint", "RemoveDevice"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiRemoveDevice, .list = nullptr, .logText = nullptr},
    {.ids = {"ListEndpoint", "ListDevice"}, .params = API_PARAMS_OBJECT, .txn = false,
     .handler = apiListDevice, .list = nullptr, .logText = nullptr},
    {.ids = {"UpdateEndpoint", "UpdateDevice"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiUpdateDevice, .list = nullptr, .logText = nullptr},
    {.ids = {"EndpointLiveFrame", "DeviceLiveFrame"}, .params = API_PARAMS_EACH, .txn = false,
     .handler = apiDeviceLiveFrame, .list = nullptr, .logText = nullptr},
    {.ids = {"GetApplication", "GetApp"}, .params = API_PARAMS_EACH, .txn = false,
     .handler = apiGetApplication, .list = nullptr, .logText = nullptr},
    {.ids = {"AddApplication", "AddApp"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiAddApplication, .list = nullptr, .logText = nullptr},
    {.ids = {"RemoveApplication", "RmApp"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiRemoveApplication, .list = nullptr, .logText = nullptr},
    {.ids = {"UpdateApplication", "UpdateApp"}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiUpdateApplication, .list = nullptr, .logText = nullptr},
    {.ids = {"ListApplication", "ListApp"}, .params = API_PARAMS_NONE, .txn = false,
     .handler = nullptr, .list = apiListApplication, .logText = nullptr},
    {.ids = {"ListGateway", "ListSlaveGateway"}, .params = API_PARAMS_NONE, .txn = false,
     .handler = nullptr, .list = apiListGateway, .logText = nullptr},
    {.ids = {"ListMcastGroup", nullptr}, .params = API_PARAMS_NONE, .txn = false,
     .handler = nullptr, .list = apiListMcastGroup, .logText = nullptr},
    {.ids = {"GetMcastGroup", nullptr}, .params = API_PARAMS_EACH, .txn = false,
     .handler = apiGetMcastGroup, .list = nullptr, .logText = nullptr},
    {.ids = {"AddMcastGroup", nullptr}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiAddMcastGroup, .list = nullptr, .logText = nullptr},
    {.ids = {"UpdateMcastGroup", nullptr}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiUpdateMcastGroup, .list = nullptr, .logText = nullptr},
    {.ids = {"RemoveMcastGroup", nullptr}, .params = API_PARAMS_EACH, .txn = true,
     .handler = apiRemoveMcastGroup, .list = nullptr, .logText = nullptr},
    {.ids = {"NsBatchAddDevice", nullptr}, .params = API_PARAMS_OBJECT, .txn = true,
     .handler = apiNsBatchAddDevice, .list = nullptr, .logText = nullptr},
    {.ids = {"CleanDevQueue", nullptr}, .params = API_PARAMS_EACH, .txn = false,
     .handler = apiCleanDevQueue, .list = nullptr, .logText = nullptr},
    {.ids = {"GetGpsEpoch", nullptr}, .params = API_PARAMS_NONE, .txn = false,
     .handler = nullptr, .list = apiGetGpsEpoch, .logText = nullptr},
};

// Exact, case-sensitive match on either name of a row; a NULL second name is skipped, and an
// unknown id yields NULL, which apiRequestHandle answers with API_FAILURE.
const apiIdRow *apiIdFind(const char *id)
{
    for (const apiIdRow &row : kIdTable)
        for (const char *name : row.ids)
            if (name && strcmp(name, id) == 0)
                return &row;
    return nullptr;
}

// The transaction of the request being handled.
struct apiTxnState {
    // True only between a successful __sql_begin and the COMMIT of a txn row; while false,
    // apiTxnUndo drops steps and apiTxnAfterCommit runs them at once.
    bool active;
    // Replayed from the back when the COMMIT fails, so the newest change is undone first.
    std::vector<std::function<void()>> undo;
    // Each step is paired with the record it concerns, which apiTxnRemoved matches by pointer.
    std::vector<std::pair<const void *, std::function<void()>>> afterCommit;
};
apiTxnState g_txn;

// ListDevice is answered here: it takes one object and no transaction.
int apiListDevice(json_object *params, json_object **reply)
{
    json_object *v;
    // applicationID is required; when absent the reply is API_REQUIRED with the key as detail,
    // e.g. "Required parameters : applicationID".
    if (!json_object_object_get_ex(params, "applicationID", &v)) {
        *reply = apiReplyNew(API_REQUIRED, "applicationID");
        return API_REQUIRED;
    }
    // Only a JSON integer is looked up; any other type counts as no application.
    nsApplication *app = json_object_is_type(v, json_type_int)
                             ? nsApplicationGetById(uint32_t(json_object_get_int64(v)))
                             : nullptr;
    // A negative ID is refused even when its uint32 conversion (-1 becomes 4294967295) matched a
    // record.
    if (!app || json_object_get_int64(v) < 0) {
        *reply = apiReplyNew(API_NO_APPLICATION);
        return API_NO_APPLICATION;
    }
    *reply = apiReplyNew(API_SUCCESS);
    json_object *data = json_object_new_array();
    // Each device of the application is serialized into the data array passed through the
    // callback's arg pointer.
    nsAppMoteForEach(app->id, [](nsMote *mote, void *arg) {
        json_object_array_add(static_cast<json_object *>(arg), apiDeviceToJson(mote));
    }, data);
    json_object_object_add(*reply, "data", data);
    return API_SUCCESS;
}

// One call: the handler's reply, or a bare failure when there is none.
json_object *apiCall(const apiIdRow &row, json_object *params, bool dbReady)
{
    json_object *reply = nullptr;
    int status = API_FAILURE;
    // Without a database transaction, or when the params or the array element is not an object,
    // the handler never runs and the reply is a bare 201.
    if (!dbReady || !json_object_is_type(params, json_type_object))
        return apiReplyNew(API_FAILURE);
    if (row.handler)
        status = row.handler(params, &reply);
    // A handler that returned without building a reply still yields an object carrying its status;
    // a row with no handler gets 201.
    if (!reply)
        reply = apiReplyNew(status);
    return reply;
}

// A request whose COMMIT failed: nothing of it holds.
void apiReplyRollback(json_object *reply)
{
    json_object *v;
    // Only replies that reported success are rewritten; failures keep their own status and
    // message.
    if (!json_object_object_get_ex(reply, "status", &v) || json_object_get_int(v) != API_SUCCESS)
        return;
    // The status becomes 201, the message the plain failure text, and any "data" is dropped
    // because none of it was kept.
    json_object_object_add(reply, "status", json_object_new_int(API_FAILURE));
    apiReplyMessageSet(API_FAILURE, nullptr, reply);
    json_object_object_del(reply, "data");
}

// Runs the calls of an id; the answer, or NULL when none was built.
json_object *apiDispatch(const apiIdRow &row, json_object *params)
{
    // List ids ignore params entirely; a list function that builds nothing leaves NULL, which is
    // answered later with 201.
    if (row.params == API_PARAMS_NONE) {
        json_object *reply = nullptr;
        if (row.list)
            row.list(&reply);
        return reply;
    }
    // Only API_PARAMS_EACH rows accept an array; an OBJECT row given an array, or any row given a
    // missing or scalar params, builds no answer.
    bool isArray = row.params == API_PARAMS_EACH && json_object_is_type(params, json_type_array);
    if (!isArray && !json_object_is_type(params, json_type_object))
        return nullptr;

    bool dbReady = true;
    if (row.txn) {
        // A failed BEGIN does not stop the request: every call then fails in apiCall, and active
        // stays false so no steps are recorded.
        dbReady = __sql_begin() == 0;
        if (!dbReady)
            dbgLog(apiDbg(), dbgLevelErr, "Cannot begin a database transaction");
        // Cleared before the first call, so g_txn only ever holds the steps of this request.
        g_txn = apiTxnState{};
        g_txn.active = dbReady;
    }
    json_object *answer;
    // An array gives an array of replies in element order, empty for an empty array; an object
    // gives a single reply.
    if (isArray) {
        answer = json_object_new_array();
        size_t n = json_object_array_length(params);
        for (size_t i = 0; i < n; i++)
            json_object_array_add(answer, apiCall(row, json_object_array_get_idx(params, i), dbReady));
    } else {
        answer = apiCall(row, params, dbReady);
    }
    if (row.txn && dbReady) {
        // The state is moved out and g_txn cleared before the COMMIT, so the steps run below see
        // no active transaction: apiTxnAfterCommit called from them runs at once and apiTxnUndo is
        // dropped.
        apiTxnState txn = std::move(g_txn);
        g_txn = apiTxnState{};
        // After-commit steps run in the order the handlers registered them, e.g. the removals of
        // several applications in array order.
        if (__sql_commit() == 0) {
            for (auto &step : txn.afterCommit)
                step.second();
        } else {
            dbgLog(apiDbg(), dbgLevelErr, "Database COMMIT failed, the request is undone");
            // Undo steps run newest first, so two changes to the same record end at the state
            // before both.
            for (auto it = txn.undo.rbegin(); it != txn.undo.rend(); ++it)
                (*it)();
            // Array answers are rolled back element by element; each element that had succeeded
            // becomes a failure.
            if (isArray) {
                for (size_t i = 0; i < json_object_array_length(answer); i++)
                    apiReplyRollback(json_object_array_get_idx(answer, i));
            } else {
                apiReplyRollback(answer);
            }
        }
    }
    return answer;
}

}  // namespace

const char *apiStatusText(int status)
{
    for (const apiStatusRow &row : kStatusTexts)
        if (row.status == status)
            return row.text;
    return "General operation failure";
}

void apiReplyMessageSet(int status, const char *detail, json_object *reply)
{
    // Example: status 208 with detail "name" gives "Required parameters : name".
    char text[API_MESSAGE_MAX + 1];
    if (detail)
        snprintf(text, sizeof text, "%s : %s", apiStatusText(status), detail);
    else
        snprintf(text, sizeof text, "%s", apiStatusText(status));
    json_object_object_add(reply, "message", json_object_new_string(text));
}

json_object *apiReplyNew(int status, const char *detail)
{
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "status", json_object_new_int(status));
    apiReplyMessageSet(status, detail, reply);
    return reply;
}

json_object *apiJsonParse(const char *text, size_t len)
{
    // Refuses NULL or empty text, text holding a NUL byte, and lengths that would overflow the int
    // passed to the tokener once the terminator is counted.
    if (!text || !len || memchr(text, '\0', len) || len > size_t(INT32_MAX) - 1)
        return nullptr;
    // The copy supplies the terminator that the caller's bytes need not have.
    std::string copy(text, len);
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    // The terminator ends a number that closes the text.
    json_object *obj = json_tokener_parse_ex(tok, copy.c_str(), int(len) + 1);
    // Everything after the point where the tokener stopped must be white space; for "{} x" the
    // loop below finds 'x' and the whole text is rejected.
    size_t end = json_tokener_get_parse_end(tok);
    bool complete = obj && json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    for (size_t i = end; complete && i < len; i++)
        if (!strchr(" \t\r\n", copy[i]))
            complete = false;
    if (!complete) {
        // json_object_put of NULL does nothing, so a failed parse and a value followed by extra
        // text share this path.
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

char *apiRequestHandle(const char *text, size_t len)
{
    json_object *req = apiJsonParse(text, len);
    if (!req) {
        // At most 1024 bytes of the rejected text are logged; a parse failure gets no reply at
        // all.
        dbgLog(apiDbg(), dbgLevelErr, "Cannot parse API request from MQTT:%.*s", int(len > 1024 ? 1024 : len),
               text ? text : "");
        return nullptr;
    }
    dbgLog(apiDbg(), dbgLevelDebug, "API call - %s", json_object_to_json_string(req));
    json_object *id, *token = nullptr, *params = nullptr;
    // A request without a string id is dropped without an answer.
    if (!json_object_object_get_ex(req, "id", &id) || !json_object_is_type(id, json_type_string)) {
        dbgLog(apiDbg(), dbgLevelErr, "API ID is null");
        json_object_put(req);
        return nullptr;
    }
    // token and params stay NULL when absent.
    json_object_object_get_ex(req, "token", &token);
    json_object_object_get_ex(req, "params", &params);
    const char *idText = json_object_get_string(id);
    dbgLog(apiDbg(), dbgLevelDebug, "API ID = [%s]", idText);

    json_object *answer = nullptr;
    if (const apiIdRow *row = apiIdFind(idText)) {
        if (row->logText)
            dbgLog(apiDbg(), dbgLevelDebug, "%s", row->logText);
        answer = apiDispatch(*row, params);
    }
    // Unknown ids and dispatches that built nothing are answered with a plain 201.
    if (!answer)
        answer = apiReplyNew(API_FAILURE);
    // The token is echoed as an integer and only into object answers; an array answer carries
    // none.
    if (token && json_object_is_type(answer, json_type_object))
        json_object_object_add(answer, "token", json_object_new_int64(json_object_get_int64(token)));
    // The text is duplicated before answer is released, because json-c keeps the serialized string
    // inside the object.
    char *out = safe_strdup(json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(answer);
    json_object_put(req);
    return out;
}

bool apiTxnActive() { return g_txn.active; }

void apiTxnUndo(std::function<void()> undo)
{
    if (g_txn.active)
        g_txn.undo.push_back(std::move(undo));
}

void apiTxnAfterCommit(const void *record, std::function<void()> apply)
{
    if (!g_txn.active) {
        apply();
        return;
    }
    g_txn.afterCommit.emplace_back(record, std::move(apply));
}

bool apiTxnRemoved(const void *record)
{
    // Linear scan of pending after-commit steps; any step registered with this record counts, and
    // a NULL record never matches.
    if (!g_txn.active || !record)
        return false;
    for (auto &step : g_txn.afterCommit)
        if (step.first == record)
            return true;
    return false;
}
