/*
 * Handles the application ids of the API. Params are read key by key through apiCheck into an
 * nsApplication record that holds either the defaults (add) or a copy of the current record
 * (update); name and appEUI are checked against the other records not awaiting removal in this
 * request. An accepted record is applied in memory, written to the database rows and given an undo
 * step. A removal purges the rows at once and defers the in-memory removal to the COMMIT through
 * apiTxnAfterCommit. Every reply echoes applicationID, or -1 when the request had none.
 */
#include "apiapp.h"

#include "api.h"
#include "apiparam.h"
#include "dbc.h"
#include "dbg.h"
#include "nsrecords.h"

#include <json-c/json.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Defaults for maxConnections and queue, set by AddApplication and set again by every
// httpIntegration object that omits those keys.
constexpr int API_HTTP_MAX_CONNECTIONS = 16;
constexpr int API_HTTP_QUEUE = 64;
constexpr int64_t API_APP_KEEP_FROM = 60000;   // RemoveApplication -1 keeps these IDs

json_object *str(const char *s) { return json_object_new_string(s); }

// snprintf cuts the text to size - 1 characters and always terminates it.
void copyText(char *dst, size_t size, const std::string &text) { snprintf(dst, size, "%s", text.c_str()); }

nsApplication *findApp(int64_t id)
{
    // IDs outside 1..UINT32_MAX never match; an application whose removal waits for this request's
    // COMMIT counts as absent, so a second update or removal of it in the same array gives
    // API_NO_APPLICATION.
    if (id < 1 || id > int64_t(UINT32_MAX))
        return nullptr;
    nsApplication *app = nsApplicationGetById(uint32_t(id));
    return app && !apiTxnRemoved(app) ? app : nullptr;
}

// Text members of "httpIntegration" and "mqttIntegration" with their fields.
struct TextKey {
    const char *key;
    // Offset of the char array inside the integration struct, and the array's size including the
    // terminator, so a text may hold size - 1 characters.
    size_t offset;
    size_t size;
};
// Also walked by apiApplicationToJson, so the URL keys written back are the keys read.
constexpr TextKey kHttpUrls[] = {
    {"uplinkUrl", offsetof(nsAppHttpIntegration, uplinkUrl), NS_TOPIC_LEN},
    {"joinNotificationUrl", offsetof(nsAppHttpIntegration, joinUrl), NS_TOPIC_LEN},
    {"ackNotificationUrl", offsetof(nsAppHttpIntegration, ackUrl), NS_TOPIC_LEN},
    {"deviceStatusNotificationUrl", offsetof(nsAppHttpIntegration, statusUrl), NS_TOPIC_LEN},
};
// The size is taken from the member itself, so each text limit follows its field.
#define MQTT_TEXT(key, member) {key, offsetof(nsAppMqttIntegration, member), sizeof(nsAppMqttIntegration::member)}
constexpr TextKey kMqttTexts[] = {
    MQTT_TEXT("brokerIp", brokerIp),   MQTT_TEXT("protoVersion", protoVersion),
    MQTT_TEXT("clientId", clientId),   MQTT_TEXT("username", username),
    MQTT_TEXT("password", password),   MQTT_TEXT("tlsMode", tlsMode),
    MQTT_TEXT("tlsKeyPwd", tlsKeyPwd), MQTT_TEXT("tlsVersion", tlsVersion),
};
#undef MQTT_TEXT

// Each key present with valid text is copied into rec at its offset; absent keys leave the field
// as it was.
void readTexts(json_object *obj, const TextKey *keys, size_t n, void *rec, apiCheck &chk)
{
    std::string text;
    for (size_t i = 0; i < n; i++)
        if (chk.take(apiParamString(obj, keys[i].key, keys[i].size - 1, &text), keys[i].key, false))
            copyText(static_cast<char *>(rec) + keys[i].offset, keys[i].size, text);
}

void readBool(json_object *obj, const char *key, uint8_t *out, apiCheck &chk)
{
    // True is stored as 1 and false as 0; an absent key leaves *out unchanged.
    bool b;
    if (chk.take(apiParamBool(obj, key, &b), key, false))
        *out = b;
}

void readInt(json_object *obj, const char *key, int32_t *out, apiCheck &chk)
{
    int64_t v;
    if (chk.take(apiParamInt(obj, key, &v), key, false)) {
        // A value outside int32 marks the key API_INVALID, which makes every caller return before
        // the record is applied.
        if (v < INT32_MIN || v > INT32_MAX)
            chk.fail(API_INVALID, key);
        *out = int32_t(v);
    }
}

void readHttp(json_object *obj, nsAppHttpIntegration &h, apiCheck &chk)
{
    readBool(obj, "enabled", &h.enable, chk);
    if (json_object *headers = apiParamGet(obj, "httpHeaders")) {
        if (!json_object_is_type(headers, json_type_array)) {
            chk.fail(API_INVALID, "httpHeaders");
        } else {
            // A given array replaces all headers: the old ones are cleared first, empty strings
            // are skipped without taking a slot, and lines past NS_HTTP_HEADERS kept are ignored;
            // e.g. ["A: 1", "", "B: 2"] fills slots 0 and 1.
            memset(h.headers, 0, sizeof h.headers);
            size_t n = json_object_array_length(headers);
            for (size_t i = 0, kept = 0; i < n && kept < NS_HTTP_HEADERS; i++) {
                json_object *line = json_object_array_get_idx(headers, i);
                // A non-string or too long line fails the key and stops reading, keeping the lines
                // copied so far.
                if (!apiTextValid(line) || size_t(json_object_get_string_len(line)) > NS_TOPIC_LEN - 1) {
                    chk.fail(API_INVALID, "httpHeaders");
                    break;
                }
                if (json_object_get_string_len(line))
                    copyText(h.headers[kept++], NS_TOPIC_LEN, json_object_get_string(line));
            }
        }
    }
    readTexts(obj, kHttpUrls, std::size(kHttpUrls), &h, chk);
    // Reset before reading, so an httpIntegration object without maxConnections or queue brings
    // them back to 16 and 64, even on an update.
    h.maxConnection = API_HTTP_MAX_CONNECTIONS;
    h.maxQueue = API_HTTP_QUEUE;
    readInt(obj, "maxConnections", &h.maxConnection, chk);
    readInt(obj, "queue", &h.maxQueue, chk);
}

void readMqtt(json_object *obj, nsAppMqttIntegration &m, apiCheck &chk)
{
    // Only the keys given change; the other MQTT settings keep their values.
    readBool(obj, "enabled", &m.enable, chk);
    readBool(obj, "cleanSession", &m.cleanSession, chk);
    readBool(obj, "retain", &m.retain, chk);
    readBool(obj, "authEnabled", &m.authEnable, chk);
    readInt(obj, "brokerPort", &m.brokerPort, chk);
    readInt(obj, "qos", &m.qos, chk);
    readInt(obj, "keepalive", &m.keepalive, chk);
    readTexts(obj, kMqttTexts, std::size(kMqttTexts), &m, chk);
}

// The keys of AddApplication (add) and UpdateApplication into rec, which
// holds the defaults or the current record.
void readAppKeys(json_object *p, bool add, nsApplication &rec, apiCheck &chk)
{
    std::string text;
    // name is required on add; it clashes only with a record of another ID that is not pending
    // removal, so a name freed by a removal earlier in the same request can be reused.
    if (chk.take(apiParamString(p, "name", NS_NAME_LEN - 1, &text), "name", add)) {
        nsApplication *other = nsApplicationGetByName(text.c_str());
        if (other && other->id != rec.id && !apiTxnRemoved(other))
            chk.fail(API_DUPLICATE, "name");
        copyText(rec.name, sizeof rec.name, text);
    }
    int64_t type = 0;
    // type is required on add and stored as the uint32 authMode; it must be read before appKey,
    // whose requirement depends on it.
    if (chk.take(apiParamInt(p, "type", &type), "type", add)) {
        if (type < INT32_MIN || type > INT32_MAX)
            chk.fail(API_INVALID, "type");
        rec.authMode = uint32_t(type);
    }
    readBool(p, "autoAdd", &rec.autoAdd, chk);
    // appEUI is required only when adding with autoAdd true, which is why autoAdd is read first; a
    // clash with another live application gives API_DUPLICATE.
    if (chk.take(apiParamEui(p, "appEUI", rec.eui), "appEUI", add && rec.autoAdd)) {
        nsApplication *other = nsApplicationGetByEui(rec.eui);
        if (other && other->id != rec.id && !apiTxnRemoved(other))
            chk.fail(API_DUPLICATE, "appEUI");
    }
    // appKey is required only on add when type is 0.
    chk.take(apiParamHexBytes(p, "appKey", 32, rec.key), "appKey", add && rec.authMode == 0);
    if (chk.take(apiParamString(p, "description", NS_APP_DESC_LEN - 1, &text), "description", false))
        copyText(rec.desc, sizeof rec.desc, text);
    nsAppIntegration &in = rec.intgr;
    readBool(p, "reportRadioInfo", &in.reportRadioInfo, chk);
    // On add an unknown encoding fails the call; on update it is ignored and the current encoding
    // stays.
    if (chk.take(apiParamString(p, "dataEncode", 64, &text), "dataEncode", false)) {
        if (strcasecmp(text.c_str(), "base64") == 0)
            in.dataEncode = NS_ENCODE_BASE64;
        else if (strcasecmp(text.c_str(), "hexstring") == 0)
            in.dataEncode = NS_ENCODE_HEXSTR;
        else if (add)  // an update keeps the encoding it has
            chk.fail(API_INVALID, "dataEncode");
    }
    // Any payloadFormat other than cayennelpp, in any case, selects no format.
    if (chk.take(apiParamString(p, "payloadFormat", 64, &text), "payloadFormat", false))
        in.payloadFormat = strcasecmp(text.c_str(), "cayennelpp") == 0 ? NS_PAYLOAD_CAYENNE : NS_PAYLOAD_NONE;
    readBool(p, "dataObjOnly", &in.dataObjOnly, chk);
    // A present integration that is not an object fails the call; an absent one leaves the current
    // settings.
    if (json_object *http = apiParamGet(p, "httpIntegration")) {
        if (json_object_is_type(http, json_type_object))
            readHttp(http, in.http, chk);
        else
            chk.fail(API_INVALID, "httpIntegration");
    }
    if (json_object *mqtt = apiParamGet(p, "mqttIntegration")) {
        if (json_object_is_type(mqtt, json_type_object))
            readMqtt(mqtt, in.mqtt, chk);
        else
            chk.fail(API_INVALID, "mqttIntegration");
    }
}

// Used both in replies and as the JSON text stored with the MQTT integration row.
json_object *mqttToJson(const nsAppMqttIntegration &m)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "enabled", json_object_new_boolean(m.enable));
    json_object_object_add(o, "brokerIp", str(m.brokerIp));
    json_object_object_add(o, "brokerPort", json_object_new_int(m.brokerPort));
    json_object_object_add(o, "protoVersion", str(m.protoVersion));
    json_object_object_add(o, "clientId", str(m.clientId));
    json_object_object_add(o, "cleanSession", json_object_new_boolean(m.cleanSession));
    json_object_object_add(o, "retain", json_object_new_boolean(m.retain));
    json_object_object_add(o, "qos", json_object_new_int(m.qos));
    json_object_object_add(o, "keepalive", json_object_new_int(m.keepalive));
    json_object_object_add(o, "username", str(m.username));
    json_object_object_add(o, "password", str(m.password));
    json_object_object_add(o, "tlsMode", str(m.tlsMode));
    json_object_object_add(o, "tlsKeyPwd", str(m.tlsKeyPwd));
    json_object_object_add(o, "tlsVersion", str(m.tlsVersion));
    return o;
}

// The application's rows: the application, its HTTP and its MQTT integration.
int storeRows(const nsApplication *app, bool add)
{
    // -1 when the application row fails; otherwise the result of the MQTT row.
    if ((add ? __sql_app_add(app) : __sql_app_update(app)) != 0)
        return -1;
    json_object *mqtt = mqttToJson(app->intgr.mqtt);
    // The MQTT settings are stored as one plain JSON text next to the enable flag.
    int rc = __sql_app_intgr_mqtt_set(int(app->id), app->intgr.mqtt.enable,
                                      json_object_to_json_string_ext(mqtt, JSON_C_TO_STRING_PLAIN));
    json_object_put(mqtt);
    return rc;
}

int reply(json_object **out, int status, const char *detail, json_object *p)
{
    // The request's applicationID is echoed as given, or -1 when absent.
    json_object *echo = apiParamGet(p, "applicationID");
    json_object *fallback = echo ? nullptr : json_object_new_int(-1);
    *out = apiReplyEcho(status, detail, "applicationID", echo ? echo : fallback);
    // json_object_put of NULL does nothing, so only a -1 made here is released.
    json_object_put(fallback);
    return status;
}

// Deletes the rows of one application now and removes it from memory after
// the COMMIT; false when the rows stay.
bool removeApp(nsApplication *app)
{
    // Rows are purged now, inside the request's transaction; the memory record stays until the
    // COMMIT succeeds.
    if (__sql_app_purge(int(app->id)) != 0)
        return false;
    uint32_t id = app->id;
    // The step is keyed by the record pointer so that apiTxnRemoved hides the application from the
    // rest of the request, and it looks the record up again by ID when it runs.
    apiTxnAfterCommit(app, [id] { nsApplicationRemove(nsApplicationGetById(id)); });
    return true;
}

}  // namespace

json_object *apiApplicationToJson(const nsApplication *app)
{
    const nsAppIntegration &in = app->intgr;
    json_object *o = json_object_new_object();
    json_object_object_add(o, "applicationID", json_object_new_int64(app->id));
    json_object_object_add(o, "name", str(app->name));
    // authMode is written as a signed 32-bit value, so a type of -1 stored by readAppKeys comes
    // back as -1.
    json_object_object_add(o, "type", json_object_new_int64(int32_t(app->authMode)));
    json_object_object_add(o, "autoAdd", json_object_new_boolean(app->autoAdd));
    json_object_object_add(o, "appEUI", str(apiEuiText(app->eui).c_str()));
    json_object_object_add(o, "appKey", str(apiKeyText(app->key).c_str()));
    json_object_object_add(o, "description", str(app->desc));
    json_object_object_add(o, "reportRadioInfo", json_object_new_boolean(in.reportRadioInfo));
    // Any encoding other than hexstring is shown as base64.
    json_object_object_add(o, "dataEncode", str(in.dataEncode == NS_ENCODE_HEXSTR ? "hexstring" : "base64"));
    json_object_object_add(o, "payloadFormat", str(in.payloadFormat == NS_PAYLOAD_CAYENNE ? "cayennelpp" : "none"));
    json_object_object_add(o, "dataObjOnly", json_object_new_boolean(in.dataObjOnly));
    json_object *http = json_object_new_object();
    json_object_object_add(http, "enabled", json_object_new_boolean(in.http.enable));
    json_object *headers = json_object_new_array();
    // Empty header slots are left out.
    for (const auto &line : in.http.headers)
        if (line[0])
            json_object_array_add(headers, str(line));
    json_object_object_add(http, "httpHeaders", headers);
    for (const TextKey &k : kHttpUrls)
        json_object_object_add(http, k.key, str(reinterpret_cast<const char *>(&in.http) + k.offset));
    json_object_object_add(http, "maxConnections", json_object_new_int(in.http.maxConnection));
    json_object_object_add(http, "queue", json_object_new_int(in.http.maxQueue));
    json_object_object_add(o, "httpIntegration", http);
    json_object_object_add(o, "mqttIntegration", mqttToJson(in.mqtt));
    return o;
}

int apiGetApplication(json_object *p, json_object **out)
{
    int64_t id = -1;
    apiCheck chk;
    apiParam r = apiParamInt(p, "applicationID", &id);
    chk.take(r, "applicationID", false);
    if (chk.status)
        return reply(out, chk.status, chk.detail, p);
    // An absent or negative applicationID answers success without data; a present value that
    // cannot be read fails earlier through chk.
    if (r == API_PARAM_ABSENT || id < 0)
        return reply(out, API_SUCCESS, nullptr, p);
    nsApplication *app = findApp(id);
    if (!app)
        return reply(out, API_NO_APPLICATION, nullptr, p);
    reply(out, API_SUCCESS, nullptr, p);
    json_object_object_add(*out, "data", apiApplicationToJson(app));
    return API_SUCCESS;
}

int apiListApplication(json_object **out)
{
    *out = apiReplyNew(API_SUCCESS);
    json_object *data = json_object_new_array();
    nsApplicationForEach([](nsApplication *app, void *arg) {
        json_object_array_add(static_cast<json_object *>(arg), apiApplicationToJson(app));
    }, data);
    json_object_object_add(*out, "data", data);
    return API_SUCCESS;
}

int apiAddApplication(json_object *p, json_object **out)
{
    apiCheck chk;
    int64_t id = 0;
    auto rec = std::make_unique<nsApplication>();
    // applicationID is required; 0 skips the duplicate check, and the check uses
    // nsApplicationGetById directly, so an ID whose removal waits in this request still counts as
    // taken.
    if (chk.take(apiParamInt(p, "applicationID", &id), "applicationID", true)) {
        if (id < 0 || id > int64_t(UINT32_MAX))
            chk.fail(API_INVALID, "applicationID");
        else if (id > 0 && nsApplicationGetById(uint32_t(id)))
            chk.fail(API_DUPLICATE, "applicationID");
        rec->id = uint32_t(id);
    }
    // Defaults for keys that AddApplication may omit.
    rec->intgr.reportRadioInfo = 1;
    rec->intgr.http.maxConnection = API_HTTP_MAX_CONNECTIONS;
    rec->intgr.http.maxQueue = API_HTTP_QUEUE;
    // The other keys are not read when the ID has already failed.
    if (!chk.status)
        readAppKeys(p, true, *rec, chk);
    if (chk.status)
        return reply(out, chk.status, chk.detail, p);
    // The record enters memory first; if its rows cannot be written it is removed again at once,
    // so memory matches the database.
    nsApplication *app = nsApplicationAdd(rec.get());
    if (!app)
        return reply(out, API_FAILURE, nullptr, p);
    if (storeRows(app, true) != 0) {
        dbgLog(apiDbg(), dbgLevelErr, "application %u not stored", app->id);
        nsApplicationRemove(app);
        return reply(out, API_FAILURE, nullptr, p);
    }
    uint32_t newId = app->id;
    // A failed COMMIT removes the new record by ID; data reports the ID of the record in memory.
    apiTxnUndo([newId] { nsApplicationRemove(nsApplicationGetById(newId)); });
    reply(out, API_SUCCESS, nullptr, p);
    json_object *data = json_object_new_object();
    json_object_object_add(data, "applicationID", json_object_new_int64(newId));
    json_object_object_add(*out, "data", data);
    return API_SUCCESS;
}

int apiUpdateApplication(json_object *p, json_object **out)
{
    apiCheck chk;
    int64_t id = 0;
    if (!chk.take(apiParamInt(p, "applicationID", &id), "applicationID", true))
        return reply(out, chk.status, chk.detail, p);
    nsApplication *app = findApp(id);
    if (!app)
        return reply(out, API_NO_APPLICATION, nullptr, p);
    // Two copies: next receives the params and is applied, and old is kept to restore the record
    // if the rows or later the COMMIT fail.
    auto old = std::make_unique<nsApplication>(*app);
    auto next = std::make_unique<nsApplication>(*app);
    readAppKeys(p, false, *next, chk);
    if (chk.status)
        return reply(out, chk.status, chk.detail, p);
    if (nsApplicationUpdate(next.get()) != 0)
        return reply(out, API_FAILURE, nullptr, p);
    if (storeRows(app, false) != 0) {
        nsApplicationUpdate(old.get());
        return reply(out, API_FAILURE, nullptr, p);
    }
    // Moved into a shared_ptr because the undo is stored as a std::function, which needs a
    // copyable callable.
    std::shared_ptr<nsApplication> keep(old.release());
    apiTxnUndo([keep] { nsApplicationUpdate(keep.get()); });
    return reply(out, API_SUCCESS, nullptr, p);
}

int apiRemoveApplication(json_object *p, json_object **out)
{
    apiCheck chk;
    int64_t id = 0;
    if (!chk.take(apiParamInt(p, "applicationID", &id), "applicationID", true))
        return reply(out, chk.status, chk.detail, p);
    // -1 removes every application with an ID below API_APP_KEEP_FROM that is not already pending
    // removal; e.g. with IDs 5, 60000 and 70000 only 5 goes.
    if (id == -1) {
        // Targets are collected first, so no rows are purged while nsApplicationForEach walks the
        // records.
        std::vector<nsApplication *> doomed;
        nsApplicationForEach([](nsApplication *app, void *arg) {
            if (app->id < API_APP_KEEP_FROM && !apiTxnRemoved(app))
                static_cast<std::vector<nsApplication *> *>(arg)->push_back(app);
        }, &doomed);
        bool ok = true;
        for (nsApplication *app : doomed)
            ok = removeApp(app) && ok;
        return reply(out, ok ? API_SUCCESS : API_FAILURE, nullptr, p);
    }
    // Other IDs, including 0 and negatives other than -1, go through findApp and give
    // API_NO_APPLICATION when absent or already removed in this request.
    nsApplication *app = findApp(id);
    if (!app)
        return reply(out, API_NO_APPLICATION, nullptr, p);
    return reply(out, removeApp(app) ? API_SUCCESS : API_FAILURE, nullptr, p);
}
