/*
 * Handles the gateway and multicast group requests of the management API, plus the GPS epoch
 * query. Each change validates keys through apiCheck, changes the in-memory record (the gateway
 * bridge's or the group table's), then writes the database row. If the row write fails, memory is
 * put back at once; otherwise an undo is registered so a failed COMMIT reverts it. Removals delete
 * the row now and drop the record after the COMMIT, lookups skip records removed earlier in the
 * same request, and replies echo the request's gatewayEUI or id.
 */
#include "apigw.h"

#include "api.h"
#include "apidev.h"
#include "apiparam.h"
#include "dbc.h"
#include "dbg.h"
#include "downlink.h"
#include "gwbridge.h"
#include "nsrecords.h"

#include <json-c/json.h>

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Group IDs are accepted only in 1..API_MCAST_ID_MAX by findGroup and readGroupId.
constexpr int64_t API_MCAST_ID_MAX = 65535;
// The mcClass values stored for class B and class C.
constexpr uint32_t NS_MCAST_CLASS_B = 1, NS_MCAST_CLASS_C = 2;
// Inclusive upper bounds for a group's periodicity and data rate; both ranges start at 0.
constexpr int64_t API_PERIODICITY_MAX = 7;
constexpr int64_t API_DR_MAX = 15;

using Eui = std::array<uint8_t, 8>;

// ---------------------------------------------------------------------------
// Gateways
// ---------------------------------------------------------------------------

gwGateway *findGateway(const uint8_t eui[8])
{
    // Gateways removed earlier in this request are hidden.
    gwGateway *gw = gwBridgeGetGateway(eui);
    return gw && !apiTxnRemoved(gw) ? gw : nullptr;
}

// Echoes gatewayEUI only when the request gave it as a JSON string, and returns status so handlers
// can return it directly.
int gwReply(json_object **out, int status, const char *detail, json_object *p, json_object *data = nullptr)
{
    json_object *echo = apiParamGet(p, "gatewayEUI");
    *out = apiReplyEcho(status, detail, "gatewayEUI", json_object_is_type(echo, json_type_string) ? echo : nullptr);
    if (data)
        json_object_object_add(*out, "data", data);
    return status;
}

// Reads "gatewayEUI" and finds the gateway; 0 when found.
int gwFind(json_object *p, uint8_t eui[8], gwGateway **gw)
{
    // A non-zero result is the apiCheck status when the EUI is absent or unreadable, or
    // API_NO_GATEWAY when findGateway returns null.
    apiCheck chk;
    if (!chk.take(apiParamEui(p, "gatewayEUI", eui), "gatewayEUI", true))
        return chk.status;
    *gw = findGateway(eui);
    return *gw ? 0 : API_NO_GATEWAY;
}

json_object *gatewayToJson(const gwGateway *gw)
{
    // Only the EUI and the name are shown.
    json_object *o = json_object_new_object();
    json_object_object_add(o, "gatewayEUI", json_object_new_string(apiEuiText(gw->eui).c_str()));
    json_object_object_add(o, "name", json_object_new_string(gw->name));
    return o;
}

// Deletes the gateway's row now and its record after the COMMIT.
bool gwRemove(gwGateway *gw)
{
    // When the row cannot be deleted, the gateway stays as it was. Otherwise its record lasts
    // until the COMMIT and is then found again by a copy of its EUI.
    if (__sql_gw_remove(gw->eui) != 0)
        return false;
    Eui eui;
    memcpy(eui.data(), gw->eui, 8);
    apiTxnAfterCommit(gw, [eui] { gwBridgeRemoveGateway(eui.data()); });
    return true;
}

// ---------------------------------------------------------------------------
// Multicast groups
// ---------------------------------------------------------------------------

nsMcastGroup *findGroup(int64_t id)
{
    // IDs outside the range give null without a lookup, so callers report them as
    // API_NO_MCAST_GROUP.
    if (id < 1 || id > API_MCAST_ID_MAX)
        return nullptr;
    nsMcastGroup *g = nsMcastGroupGetById(uint32_t(id));
    // Groups removed earlier in this request are hidden.
    return g && !apiTxnRemoved(g) ? g : nullptr;
}

// Echoes the request's id whatever its JSON type, unlike gwReply, which echoes only strings.
int mcReply(json_object **out, int status, const char *detail, json_object *p, json_object *data = nullptr)
{
    *out = apiReplyEcho(status, detail, "id", apiParamGet(p, "id"));
    if (data)
        json_object_object_add(*out, "data", data);
    return status;
}

json_object *groupToJson(const nsMcastGroup *g)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "id", json_object_new_int64(g->id));
    json_object_object_add(o, "dev_addr", json_object_new_string(apiDevAddrText(g->devAddr).c_str()));
    json_object_object_add(o, "name", json_object_new_string(g->name));
    // Any class other than C is shown as B, together with the class B fields periodicity,
    // frequency and data_rate.
    bool classB = g->mcClass != NS_MCAST_CLASS_C;
    json_object_object_add(o, "class", json_object_new_string(classB ? "B" : "C"));
    json_object_object_add(o, "apps_key", json_object_new_string(apiKeyText(g->appSKey).c_str()));
    json_object_object_add(o, "nwks_key", json_object_new_string(apiKeyText(g->nwkSKey).c_str()));
    if (classB) {
        json_object_object_add(o, "periodicity", json_object_new_int(g->periodicity));
        json_object_object_add(o, "frequency", json_object_new_int64(g->freq));
        json_object_object_add(o, "data_rate", json_object_new_int(g->dr));
    }
    json_object_object_add(o, "description", json_object_new_string(g->desc));
    json_object *session = json_object_new_object();
    json_object_object_add(session, "fCntDown", json_object_new_int64(g->fCntDown));
    json_object *queue = json_object_new_array();
    // The downlink queue is walked from head along next; each entry shows time, port, payload as
    // hex, and size.
    for (const nsAppDownlinkReq *r = g->dlQueue.head; r; r = r->next) {
        json_object *d = json_object_new_object();
        json_object_object_add(d, "timestamp", json_object_new_int64(r->rxTime));
        json_object_object_add(d, "fPort", json_object_new_int(r->fPort));
        // Two hex digits per byte plus room for the terminator: each snprintf writes two digits
        // and a NUL, so the last byte still fits. A payload of 0x0A 0xFF gives "0AFF", and an
        // empty payload gives "".
        std::string hex(2 * size_t(r->length) + 1, '\0');
        for (uint16_t i = 0; i < r->length; i++)
            snprintf(&hex[2 * i], 3, "%02X", r->payload[i]);
        json_object_object_add(d, "data", json_object_new_string(hex.c_str()));
        json_object_object_add(d, "size", json_object_new_int(r->length));
        json_object_array_add(queue, d);
    }
    json_object_object_add(session, "dlQueue", queue);
    json_object_object_add(o, "session", session);
    return o;
}

// The group keys into rec (holding the current group on update).
void readGroupKeys(json_object *p, bool add, nsMcastGroup &rec, apiCheck &chk)
{
    // On add, dev_addr, name and class are required; nwks_key and apps_key are required on add and
    // update alike. A value that fails a check is still written into rec, so callers test
    // chk.status before using it.
    uint64_t addr = 0;
    if (chk.take(apiParamHexNumber(p, "dev_addr", 8, &addr), "dev_addr", add)) {
        // The address must not belong to another live group or to any device; self is null, so
        // every device counts.
        nsMcastGroup *other = nsMcastGroupGetByDevAddr(uint32_t(addr));
        bool byGroup = other && other->id != rec.id && !apiTxnRemoved(other);
        if (byGroup || apiDevAddrHeldByDevice(uint32_t(addr), nullptr))
            chk.fail(API_DUPLICATE, "dev_addr");
        rec.devAddr = uint32_t(addr);
    }
    std::string text;
    if (chk.take(apiParamString(p, "name", NS_NAME_LEN - 1, &text), "name", add)) {
        // Names are unique among live groups; the group itself is excluded by id.
        nsMcastGroup *other = nsMcastGroupGetByName(text.c_str());
        if (other && other->id != rec.id && !apiTxnRemoved(other))
            chk.fail(API_DUPLICATE, "name");
        snprintf(rec.name, sizeof rec.name, "%s", text.c_str());
    }
    if (chk.take(apiParamString(p, "class", 16, &text), "class", add)) {
        // Class is B or C in any case; any other text fails and leaves the class as it was.
        if (strcasecmp(text.c_str(), "B") == 0)
            rec.mcClass = NS_MCAST_CLASS_B;
        else if (strcasecmp(text.c_str(), "C") == 0)
            rec.mcClass = NS_MCAST_CLASS_C;
        else
            chk.fail(API_INVALID, "class");
    }
    chk.take(apiParamHexBytes(p, "nwks_key", 32, rec.nwkSKey), "nwks_key", true);
    chk.take(apiParamHexBytes(p, "apps_key", 32, rec.appSKey), "apps_key", true);
    int64_t v = 0;
    // periodicity is required whenever the resulting class is B, so on update a class B group must
    // send it each time. Class is read first, so a change to B counts.
    if (chk.take(apiParamInt(p, "periodicity", &v), "periodicity", rec.mcClass == NS_MCAST_CLASS_B)) {
        if (v < 0 || v > API_PERIODICITY_MAX)
            chk.fail(API_INVALID, "periodicity");
        rec.periodicity = uint8_t(v);
    }
    if (chk.take(apiParamInt(p, "frequency", &v), "frequency", false)) {
        // frequency must fit 32 bits; data_rate below must be in 0..API_DR_MAX.
        if (v < 0 || v > int64_t(UINT32_MAX))
            chk.fail(API_INVALID, "frequency");
        rec.freq = uint32_t(v);
    }
    if (chk.take(apiParamInt(p, "data_rate", &v), "data_rate", false)) {
        if (v < 0 || v > API_DR_MAX)
            chk.fail(API_INVALID, "data_rate");
        rec.dr = uint8_t(v);
    }
    if (chk.take(apiParamString(p, "description", NS_MCAST_DESC_LEN - 1, &text), "description", false))
        snprintf(rec.desc, sizeof rec.desc, "%s", text.c_str());
}

// Reads "id": 208 absent, 203 not an integer or outside 1..65535.
bool readGroupId(json_object *p, int64_t *id, apiCheck &chk)
{
    if (!chk.take(apiParamInt(p, "id", id), "id", true))
        return false;
    if (*id < 1 || *id > API_MCAST_ID_MAX) {
        chk.fail(API_INVALID, "id");
        return false;
    }
    return true;
}

// The settings of a group (what an update changes), without its links,
// queue, counter and timer.
void groupSettingsCopy(nsMcastGroup &dst, const nsMcastGroup &src)
{
    // The id is not copied, so callers set it themselves. The same copy builds the edited group
    // and also saves and restores the old settings, so a restore touches only these fields.
    memcpy(dst.name, src.name, sizeof dst.name);
    memcpy(dst.desc, src.desc, sizeof dst.desc);
    dst.devAddr = src.devAddr;
    memcpy(dst.nwkSKey, src.nwkSKey, NS_KEY_LEN);
    memcpy(dst.appSKey, src.appSKey, NS_KEY_LEN);
    dst.dr = src.dr;
    dst.freq = src.freq;
    dst.periodicity = src.periodicity;
    dst.mcClass = src.mcClass;
}

bool groupRemove(nsMcastGroup *g)
{
    // The row is deleted first; when that fails, the group is left as it was. The id is copied so
    // that the removal after the COMMIT finds the group by id.
    if (__sql_mcg_remove(int(g->id)) != 0)
        return false;
    uint32_t id = g->id;
    apiTxnAfterCommit(g, [id] { nsMcastGroupRemove(id); });
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Gateways
// ---------------------------------------------------------------------------

int apiAddGateway(json_object *p, json_object **out)
{
    apiCheck chk;
    gwGatewayCreateReq req{};
    std::string name;
    if (chk.take(apiParamEui(p, "gatewayEUI", req.eui), "gatewayEUI", true)) {
        const uint8_t *e = req.eui;
        dbgLog(apiDbg(), dbgLevelDebug, "Create Gateway %02x%02x%02x%02x%02x%02x%02x%02x", e[7], e[6], e[5], e[4],
               e[3], e[2], e[1], e[0]);
        // The duplicate check asks the bridge directly, so a gateway removed earlier in this
        // request still blocks its EUI until the COMMIT.
        if (gwBridgeGetGateway(req.eui))
            chk.fail(API_DUPLICATE, "gatewayEUI");
    }
    // The name has no length limit here; snprintf cuts it to fit req.name.
    if (chk.take(apiParamString(p, "name", SIZE_MAX, &name), "name", false))
        snprintf(req.name, sizeof req.name, "%s", name.c_str());
    if (chk.status)
        return gwReply(out, chk.status, chk.detail, p);
    // New gateways are created with kind unknown; remove-all and the list skip only local ones.
    req.kind = GW_KIND_UNKNOWN;
    gwGateway *gw = gwBridgeCreateGateway(&req);
    if (!gw)
        return gwReply(out, API_FAILURE, nullptr, p);
    // The bridge record is made first; when the row insert fails, it is removed again.
    if (__sql_gw_add(gw->eui, gw->name, gw->desc) != 0) {
        gwBridgeRemoveGateway(req.eui);
        return gwReply(out, API_FAILURE, nullptr, p);
    }
    Eui eui;
    memcpy(eui.data(), req.eui, 8);
    // The undo finds the gateway by a copy of its EUI when it runs.
    apiTxnUndo([eui] { gwBridgeRemoveGateway(eui.data()); });
    return gwReply(out, API_SUCCESS, nullptr, p);
}

int apiGetGateway(json_object *p, json_object **out)
{
    uint8_t eui[8];
    gwGateway *gw = nullptr;
    if (int st = gwFind(p, eui, &gw))
        return gwReply(out, st, st == API_NO_GATEWAY ? nullptr : "gatewayEUI", p);
    return gwReply(out, API_SUCCESS, nullptr, p, gatewayToJson(gw));
}

int apiUpdateGateway(json_object *p, json_object **out)
{
    uint8_t eui[8];
    gwGateway *gw = nullptr;
    if (int st = gwFind(p, eui, &gw))
        return gwReply(out, st, st == API_NO_GATEWAY ? nullptr : "gatewayEUI", p);
    apiCheck chk;
    std::string name;
    // Without a name, the current one is kept and the row is still rewritten.
    if (!chk.take(apiParamString(p, "name", SIZE_MAX, &name), "name", false)) {
        if (chk.status)
            return gwReply(out, chk.status, chk.detail, p);
        name = gw->name;
    }
    // The old name is kept as a std::string for both the immediate restore and the undo.
    std::string old = gw->name;
    snprintf(gw->name, sizeof gw->name, "%s", name.c_str());
    if (__sql_gw_update(gw->eui, gw->name, gw->desc) != 0) {
        snprintf(gw->name, sizeof gw->name, "%s", old.c_str());
        return gwReply(out, API_FAILURE, nullptr, p);
    }
    Eui key;
    memcpy(key.data(), eui, 8);
    // The undo looks the gateway up again by EUI and does nothing if it is gone.
    apiTxnUndo([key, old] {
        if (gwGateway *g = gwBridgeGetGateway(key.data()))
            snprintf(g->name, sizeof g->name, "%s", old.c_str());
    });
    return gwReply(out, API_SUCCESS, nullptr, p);
}

int apiRemoveGateway(json_object *p, json_object **out)
{
    json_object *v = apiParamGet(p, "gatewayEUI");
    // "all" removes every gateway except local ones and those removed earlier in this request.
    if (json_object_is_type(v, json_type_string) && strcmp(json_object_get_string(v), "all") == 0) {
        // Gateways are collected during the walk and removed only after it ends.
        std::vector<gwGateway *> doomed;
        gwBridgeForEachGateway([](gwGateway *gw, void *arg) {
            if (gw->kind != GW_KIND_LOCAL && !apiTxnRemoved(gw))
                static_cast<std::vector<gwGateway *> *>(arg)->push_back(gw);
        }, &doomed);
        bool ok = true;
        for (gwGateway *gw : doomed)
            ok = gwRemove(gw) && ok;
        return gwReply(out, ok ? API_SUCCESS : API_FAILURE, nullptr, p);
    }
    uint8_t eui[8];
    gwGateway *gw = nullptr;
    if (int st = gwFind(p, eui, &gw))
        return gwReply(out, st, st == API_NO_GATEWAY ? nullptr : "gatewayEUI", p);
    return gwReply(out, gwRemove(gw) ? API_SUCCESS : API_FAILURE, nullptr, p);
}

int apiListGateway(json_object **out)
{
    *out = apiReplyNew(API_SUCCESS);
    json_object *data = json_object_new_array();
    gwBridgeForEachGateway([](gwGateway *gw, void *arg) {
        // Local gateways are left out of the list.
        if (gw->kind != GW_KIND_LOCAL)
            json_object_array_add(static_cast<json_object *>(arg), gatewayToJson(gw));
    }, data);
    json_object_object_add(*out, "data", data);
    return API_SUCCESS;
}

// ---------------------------------------------------------------------------
// Multicast groups
// ---------------------------------------------------------------------------

int apiAddMcastGroup(json_object *p, json_object **out)
{
    apiCheck chk;
    int64_t id = 0;
    // make_unique value-initializes the group, so fields the request does not name start at zero.
    auto rec = std::make_unique<nsMcastGroup>();
    // The duplicate check uses nsMcastGroupGetById directly, so a group removed earlier in this
    // request still holds its id.
    if (readGroupId(p, &id, chk) && nsMcastGroupGetById(uint32_t(id)))
        chk.fail(API_DUPLICATE, "id");
    rec->id = uint32_t(id);
    if (!chk.status)
        readGroupKeys(p, true, *rec, chk);
    if (chk.status)
        return mcReply(out, chk.status, chk.detail, p);
    // Memory first, row second; a failed insert removes the group by id again.
    nsMcastGroup *g = nsMcastGroupAdd(rec.get());
    if (!g)
        return mcReply(out, API_FAILURE, nullptr, p);
    if (__sql_mcg_add(g) != 0) {
        nsMcastGroupRemove(rec->id);
        return mcReply(out, API_FAILURE, nullptr, p);
    }
    uint32_t gid = rec->id;
    apiTxnUndo([gid] { nsMcastGroupRemove(gid); });
    return mcReply(out, API_SUCCESS, nullptr, p);
}

int apiGetMcastGroup(json_object *p, json_object **out)
{
    apiCheck chk;
    int64_t id = 0;
    apiParam r = apiParamInt(p, "id", &id);
    // Without an id, the reply is success with no data.
    if (r == API_PARAM_ABSENT)
        return mcReply(out, API_SUCCESS, nullptr, p);
    if (!chk.take(r, "id", true))
        return mcReply(out, chk.status, chk.detail, p);
    nsMcastGroup *g = findGroup(id);
    if (!g)
        return mcReply(out, API_NO_MCAST_GROUP, nullptr, p);
    return mcReply(out, API_SUCCESS, nullptr, p, groupToJson(g));
}

int apiUpdateMcastGroup(json_object *p, json_object **out)
{
    apiCheck chk;
    int64_t id = 0;
    if (!readGroupId(p, &id, chk))
        return mcReply(out, chk.status, chk.detail, p);
    nsMcastGroup *g = findGroup(id);
    if (!g)
        return mcReply(out, API_NO_MCAST_GROUP, nullptr, p);
    // The edit goes into a copy of the current settings, so a rejected request leaves the group
    // untouched.
    auto next = std::make_unique<nsMcastGroup>();
    next->id = g->id;
    groupSettingsCopy(*next, *g);
    readGroupKeys(p, false, *next, chk);
    if (chk.status)
        return mcReply(out, chk.status, chk.detail, p);
    // The old settings go into a shared_ptr that the undo captures, keeping the snapshot alive
    // until the undo runs or is dropped.
    auto old = std::make_shared<nsMcastGroup>();
    groupSettingsCopy(*old, *g);
    // The new settings are copied into the live group before the row write, and copied back if
    // that write fails.
    groupSettingsCopy(*g, *next);
    if (__sql_mcg_update(g) != 0) {
        groupSettingsCopy(*g, *old);
        return mcReply(out, API_FAILURE, nullptr, p);
    }
    uint32_t gid = g->id;
    apiTxnUndo([gid, old] {
        if (nsMcastGroup *grp = nsMcastGroupGetById(gid))
            groupSettingsCopy(*grp, *old);
    });
    return mcReply(out, API_SUCCESS, nullptr, p);
}

int apiRemoveMcastGroup(json_object *p, json_object **out)
{
    int64_t id = 0;
    apiCheck chk;
    // Reading the id without readGroupId lets -1 through to select all groups. Any other id
    // outside 1..65535, such as 0, then gives API_NO_MCAST_GROUP rather than API_INVALID.
    if (!chk.take(apiParamInt(p, "id", &id), "id", true))
        return mcReply(out, chk.status, chk.detail, p);
    if (id == -1) {
        std::vector<nsMcastGroup *> doomed;
        nsMcastGroupForEach([](nsMcastGroup *g, void *arg) {
            if (!apiTxnRemoved(g))
                static_cast<std::vector<nsMcastGroup *> *>(arg)->push_back(g);
        }, &doomed);
        bool ok = true;
        // As with gateways, groupRemove is placed before &&, so it runs for every collected group,
        // and one failure makes the reply API_FAILURE.
        for (nsMcastGroup *g : doomed)
            ok = groupRemove(g) && ok;
        return mcReply(out, ok ? API_SUCCESS : API_FAILURE, nullptr, p);
    }
    nsMcastGroup *g = findGroup(id);
    if (!g)
        return mcReply(out, API_NO_MCAST_GROUP, nullptr, p);
    return mcReply(out, groupRemove(g) ? API_SUCCESS : API_FAILURE, nullptr, p);
}

int apiListMcastGroup(json_object **out)
{
    *out = apiReplyNew(API_SUCCESS);
    json_object *data = json_object_new_array();
    // Each group the table iterates is listed in the full form, queue included.
    nsMcastGroupForEach([](nsMcastGroup *g, void *arg) {
        json_object_array_add(static_cast<json_object *>(arg), groupToJson(g));
    }, data);
    json_object_object_add(*out, "data", data);
    return API_SUCCESS;
}

int apiGetGpsEpoch(json_object **out)
{
    *out = apiReplyNew(API_SUCCESS);
    // The value of lwGpsTimeGet is returned as a 64-bit integer under "gpsEpoch".
    json_object_object_add(*out, "gpsEpoch", json_object_new_int64(lwGpsTimeGet()));
    return API_SUCCESS;
}
