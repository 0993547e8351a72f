/*
 * Handles the device requests of the management API. Each handler reads its keys through apiCheck,
 * finds the device with apiMoteFind so that devices removed earlier in the same request are
 * hidden, and answers through reply, which echoes the request's deviceEUI. Changes go to the
 * in-memory record first and to the device table second. When the row write fails, the memory
 * change is reverted at once; otherwise an undo is registered so a failed COMMIT reverts it.
 * Removal deletes the row now and drops the record only after the COMMIT.
 */
#include "apidev.h"

#include "api.h"
#include "apiparam.h"
#include "dbc.h"
#include "dbg.h"
#include "nsrecords.h"
#include "nwksrv.h"

#include <json-c/json.h>

#include <strings.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Update mask passed to nsMoteUpdate when a full settings snapshot is put back, both after a
// failed row write and in the rollback undo.
constexpr uint32_t NS_MOTE_UPD_ALL = 0x7FF;
// Inclusive upper bound for "count" in the batch add; the lower bound is 1.
constexpr int64_t API_BATCH_MAX = 1000;

// Maps a stored MAC version index to its text by table position. For example, 4 gives "1.1", while
// an index past the table, such as 7, is shown as "1.0.2".
const char *macVersionText(uint32_t v)
{
    constexpr const char *kNames[] = {"1.0.0", "1.0.1", "1.0.2", "1.0.3", "1.1"};
    return v < sizeof kNames / sizeof kNames[0] ? kNames[v] : "1.0.2";
}

// Wraps a std::string as a JSON string, for the text helpers that return std::string.
json_object *str(const std::string &s) { return json_object_new_string(s.c_str()); }

// Class letter: the first letter "A", "B" or "C"; -1 for any other.
int classOf(const std::string &text)
{
    // Only the first character counts, and case matters: "Bravo" gives class B, while "b" or an
    // empty string gives -1.
    switch (text.empty() ? 0 : text[0]) {
    case 'A': return NS_CLASS_A;
    case 'B': return NS_CLASS_B;
    case 'C': return NS_CLASS_C;
    default: return -1;
    }
}

// The device keys of AddDevice and UpdateDevice, read into the settings;
// `mask` tells which were given. Add requires what Add requires.
struct DeviceKeys {
    // Settings to write. On update they start as the device's current settings; on add they start
    // all zero.
    nsMoteSettings s{};
    // Bits of the NS_MOTE_UPD_* fields that the request set; an update with no bits writes
    // nothing.
    uint32_t mask = 0;
    // Application ID read on add; it stays -1 on update, where the key is not read.
    int64_t appId = -1;
};

// Reads each key into k.s and sets its mask bit. With `add`, the keys a new device needs are
// required; with `self`, the current device decides defaults and is excluded from duplicate
// checks. A value that fails a check is still stored (an fcntWidth of 24 becomes 32), so callers
// test chk.status before using k.
void readDeviceKeys(json_object *p, bool add, const nsMote *self, apiCheck &chk, DeviceKeys &k)
{
    int64_t appId = 0;
    // The application must exist and must not have been removed earlier in this request; a
    // negative ID or one wider than 32 bits fails before any lookup.
    if (add && chk.take(apiParamInt(p, "applicationID", &appId), "applicationID", true)) {
        k.appId = appId;
        if (appId < 0 || appId > int64_t(UINT32_MAX) || !nsApplicationGetById(uint32_t(appId)) ||
            apiTxnRemoved(nsApplicationGetById(uint32_t(appId))))
            chk.fail(API_NO_APPLICATION, nullptr);
    }
    std::string text;
    if (chk.take(apiParamString(p, "name", NS_NAME_LEN - 1, &text), "name", false)) {
        snprintf(k.s.name, sizeof k.s.name, "%s", text.c_str());
        k.mask |= NS_MOTE_UPD_NAME;
    }
    if (chk.take(apiParamString(p, "description", NS_MOTE_DESC_LEN - 1, &text), "description", false)) {
        snprintf(k.s.desc, sizeof k.s.desc, "%s", text.c_str());
        k.mask |= NS_MOTE_UPD_DESC;
    }
    if (chk.take(apiParamString(p, "class", 64, &text), "class", false)) {
        int c = classOf(text);
        // An unrecognized class letter is stored as class A rather than rejected, and the mask bit
        // is still set.
        k.s.moteClass = c < 0 ? NS_CLASS_A : uint32_t(c);
        k.mask |= NS_MOTE_UPD_CLASS;
    }
    // The join mode defaults to the device's current mode on update and to ABP on add; the key
    // requirements below depend on this final mode.
    k.s.joinMode = self ? self->cfg.joinMode : NS_JOIN_ABP;
    if (chk.take(apiParamString(p, "joinMode", 64, &text), "joinMode", false)) {
        k.s.joinMode = strcasecmp(text.c_str(), "otaa") == 0 ? NS_JOIN_OTAA : NS_JOIN_ABP;
        k.mask |= NS_MOTE_UPD_JOINMODE;
    } else if (add) {
        // On add the join mode is always written, so a new device without "joinMode" is stored as
        // ABP.
        k.mask |= NS_MOTE_UPD_JOINMODE;
    }
    // The application is looked up only for a positive ID read on add, so on update app stays
    // null.
    const nsApplication *app = add && k.appId > 0 ? nsApplicationGetById(uint32_t(k.appId)) : nullptr;
    bool otaa = k.s.joinMode == NS_JOIN_OTAA;
    // appKey is required only when adding an OTAA device to an application whose authMode is 1.
    bool needAppKey = add && otaa && app && app->authMode == 1;
    if (chk.take(apiParamHexBytes(p, "appKey", 32, k.s.appKey), "appKey", needAppKey))
        k.mask |= NS_MOTE_UPD_APPKEY;
    // ABP keys: all three for a new ABP device or one that becomes ABP.
    bool needAbp = !otaa && (add || (self && self->cfg.joinMode != NS_JOIN_ABP));
    // For example, updating an OTAA device with joinMode "abp" requires appsKey, nwksKey and
    // devAddr, while updating a device that stays ABP requires none of them.
    if (chk.take(apiParamHexBytes(p, "appsKey", 32, k.s.abpAppSKey), "appsKey", needAbp))
        k.mask |= NS_MOTE_UPD_APPSKEY;
    if (chk.take(apiParamHexBytes(p, "nwksKey", 32, k.s.abpNwkSKey), "nwksKey", needAbp))
        k.mask |= NS_MOTE_UPD_NWKSKEY;
    uint8_t addr[4];
    if (chk.take(apiParamHexBytes(p, "devAddr", 8, addr), "devAddr", needAbp)) {
        // Eight hex digits give four bytes, read most significant first: bytes 26 01 1B 2C become
        // 0x26011B2C.
        k.s.abpDevAddr = uint32_t(addr[0]) << 24 | addr[1] << 16 | addr[2] << 8 | addr[3];
        // A none address always fails. The duplicate check runs only when the device ends up ABP,
        // and self is excluded so a device may keep its own address.
        if (nsDevAddrIsNone(k.s.abpDevAddr))
            chk.fail(API_INVALID, "devAddr");
        else if (!otaa && apiDevAddrTaken(k.s.abpDevAddr, self))
            chk.fail(API_DUPLICATE, "devAddr");
        k.mask |= NS_MOTE_UPD_DEVADDR;
    }
    int64_t width = 0;
    // fcntWidth is required on add, and 16 and 32 are the only accepted values.
    if (chk.take(apiParamInt(p, "fcntWidth", &width), "fcntWidth", add)) {
        if (width != 16 && width != 32)
            chk.fail(API_INVALID, "fcntWidth");
        k.s.fcntWidth = width == 16 ? NS_FCNT_16 : NS_FCNT_32;
        k.mask |= NS_MOTE_UPD_FCNTWIDTH;
    }
    bool v102 = false;
    // Only "1.0.2" and "1.0.3" are accepted, compared exactly; the key is required on add.
    if (chk.take(apiParamString(p, "loRaMacVersion", 16, &text), "loRaMacVersion", add)) {
        if (text != "1.0.2" && text != "1.0.3")
            chk.fail(API_INVALID, "loRaMacVersion");
        v102 = text == "1.0.2";
        k.s.macVersion = v102 ? NS_MAC_1_0_2 : NS_MAC_1_0_3;
        k.mask |= NS_MOTE_UPD_MACVER;
    }
    // Required only when adding a 1.0.2 device; v102 stays false on update, so it is never
    // required there. "B" in any case stores 1, and any other text stores 0.
    if (chk.take(apiParamString(p, "loRaRegionalParamsReversion", 16, &text), "loRaRegionalParamsReversion",
                 add && v102)) {
        k.s.regParamsRev = strcasecmp(text.c_str(), "B") == 0 ? 1 : 0;
        k.mask |= NS_MOTE_UPD_REGREV;
    }
}

// Reads "deviceEUI" and finds the device; 0 when found.
int findDevice(json_object *p, uint8_t eui[8], nsMote **mote)
{
    // A non-zero result is the apiCheck status when the EUI is absent or unreadable, or
    // API_NO_DEVICE when apiMoteFind returns null.
    apiCheck chk;
    if (!chk.take(apiParamEui(p, "deviceEUI", eui), "deviceEUI", true))
        return chk.status;
    *mote = apiMoteFind(eui);
    return *mote ? 0 : API_NO_DEVICE;
}

// Builds the reply, echoing deviceEUI only when the request gave it as a JSON string, and attaches
// data when given. It returns status so each handler can return it directly.
int reply(json_object **out, int status, const char *detail, json_object *p, json_object *data = nullptr)
{
    json_object *echo = apiParamGet(p, "deviceEUI");
    *out = apiReplyEcho(status, detail, "deviceEUI", json_object_is_type(echo, json_type_string) ? echo : nullptr);
    if (data)
        json_object_object_add(*out, "data", data);
    return status;
}

// A new device in memory and in its row; the memory change is undone when
// the row cannot be written or the request's COMMIT fails.
nsMote *addDevice(const nsMoteSettings &s, uint32_t appId)
{
    // Returns null with nothing kept when either the record or the row cannot be added: a failed
    // row insert removes the new record again.
    nsMote *mote = nsMoteAdd(&s, appId);
    if (!mote)
        return nullptr;
    if (__sql_dev_add(&s, appId) != 0) {
        nsMoteRemove(mote);
        return nullptr;
    }
    // The undo keeps a copy of the EUI and finds the device again when it runs, rather than
    // holding the record pointer.
    uint8_t eui[NS_EUI_LEN];
    memcpy(eui, s.devEui, sizeof eui);
    apiTxnUndo([eui] { nsMoteRemove(nsMoteGetByDevEui(eui)); });
    return mote;
}

}  // namespace

nsMote *apiMoteFind(const unsigned char devEui[8])
{
    nsMote *mote = nsMoteGetByDevEui(devEui);
    // A device is also hidden when its application was removed earlier in this request.
    if (!mote || apiTxnRemoved(mote) || (mote->app && apiTxnRemoved(mote->app)))
        return nullptr;
    return mote;
}

bool apiDevAddrTaken(unsigned int devAddr, const nsMote *self)
{
    return apiDevAddrHeldByDevice(devAddr, self) || nsMcastGroupGetByDevAddr(devAddr);
}

bool apiDevAddrHeldByDevice(unsigned int devAddr, const nsMote *self)
{
    // First the session lookup: a device other than self currently using the address.
    nsMote *other = nsMoteGetByDevAddr(devAddr);
    if (other && other != self)
        return true;
    // ABP devices hold their configured address even while offline.
    struct Probe {
        const nsMote *self;
        uint32_t addr;
        bool taken;
    } probe{self, devAddr, false};
    // The callback is a lambda without captures so that it converts to a plain function pointer,
    // which is why self, the address and the result travel through the void pointer. Any ABP
    // device other than self whose configured address matches sets taken.
    nsMoteForEach([](nsMote *m, void *arg) {
        auto *pr = static_cast<Probe *>(arg);
        if (m != pr->self && m->cfg.joinMode == NS_JOIN_ABP && m->cfg.abpDevAddr == pr->addr)
            pr->taken = true;
    }, &probe);
    return probe.taken;
}

json_object *apiDeviceToJson(const nsMote *mote)
{
    const nsMoteConfig &c = mote->cfg;
    json_object *o = json_object_new_object();
    json_object_object_add(o, "deviceEUI", str(apiEuiText(c.devEui)));
    // applicationID is 0 for a device with no application.
    json_object_object_add(o, "applicationID", json_object_new_int64(mote->app ? mote->app->id : 0));
    json_object_object_add(o, "name", json_object_new_string(c.name));
    // Any class value other than B or C is shown as A.
    const char cls[2] = {c.moteClass == NS_CLASS_B ? 'B' : c.moteClass == NS_CLASS_C ? 'C' : 'A', 0};
    json_object_object_add(o, "class", json_object_new_string(cls));
    bool abp = c.joinMode == NS_JOIN_ABP;
    json_object_object_add(o, "joinMode", json_object_new_string(abp ? "ABP" : "OTAA"));
    // An ABP device shows its configured devAddr and ABP keys; an OTAA device shows only its
    // appKey. The session block below shows the keys in use in both cases.
    if (abp) {
        json_object_object_add(o, "devAddr", str(apiDevAddrText(c.abpDevAddr)));
        json_object_object_add(o, "appsKey", str(apiKeyText(c.abpAppSKey)));
        json_object_object_add(o, "nwksKey", str(apiKeyText(c.abpNwkSKey)));
    } else {
        json_object_object_add(o, "appKey", str(apiKeyText(c.appKey)));
    }
    json_object_object_add(o, "fcntWidth", json_object_new_int(c.fcntWidth == NS_FCNT_16 ? 16 : 32));
    json_object_object_add(o, "loRaMacVersion", json_object_new_string(macVersionText(c.macVersion)));
    // "B" for a stored revision of 1, "A" for any other value.
    json_object_object_add(o, "loRaRegionalParamsReversion",
                           json_object_new_string(c.regParamsRev == 1 ? "B" : "A"));

    json_object *s = json_object_new_object();
    json_object_object_add(s, "lastSeen", json_object_new_int64(mote->lastSeen));
    json_object_object_add(s, "fCntUp", json_object_new_int64(mote->fCntUp));
    json_object_object_add(s, "fCntDown", json_object_new_int64(mote->fCntDown));
    // The session address is an empty string while nsDevAddrIsNone holds for it.
    json_object_object_add(s, "devAddr", str(nsDevAddrIsNone(mote->devAddr) ? "" : apiDevAddrText(mote->devAddr)));
    json_object_object_add(s, "appsKey", str(apiKeyText(mote->appSKey)));
    json_object_object_add(s, "nwksKey", str(apiKeyText(mote->nwkSKey)));
    json_object_object_add(s, "batteryLevel", json_object_new_int(mote->devStatusBattery));
    json_object_object_add(s, "margin", json_object_new_int(mote->devStatusMargin));
    json_object_object_add(o, "session", s);

    json_object *st = json_object_new_object();
    json_object_object_add(st, "uplinkTotal", json_object_new_int64(mote->statUplink));
    json_object_object_add(st, "uplinkLoss", json_object_new_int64(mote->statLost));
    json_object_object_add(o, "statistics", st);
    return o;
}

int apiGetDevice(json_object *p, json_object **out)
{
    uint8_t eui[8];
    nsMote *mote = nullptr;
    // Parse failures name deviceEUI in the detail; a missing device gives API_NO_DEVICE without a
    // detail. The other single-device handlers answer the same way.
    if (int st = findDevice(p, eui, &mote))
        return reply(out, st, st == API_NO_DEVICE ? nullptr : "deviceEUI", p);
    return reply(out, API_SUCCESS, nullptr, p, apiDeviceToJson(mote));
}

int apiAddDevice(json_object *p, json_object **out)
{
    apiCheck chk;
    DeviceKeys k;
    // The duplicate check uses nsMoteGetByDevEui rather than apiMoteFind. A device removed earlier
    // in this request therefore still blocks its EUI, because its record lasts until the COMMIT.
    if (chk.take(apiParamEui(p, "deviceEUI", k.s.devEui), "deviceEUI", true) && nsMoteGetByDevEui(k.s.devEui)) {
        const uint8_t *e = k.s.devEui;
        // Prints the EUI from byte 7 down to 0, which matches the batch add's storage of an EUI
        // least significant byte first.
        dbgLog(apiDbg(), dbgLevelErr, "mote %02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x already exist", e[7], e[6], e[5],
               e[4], e[3], e[2], e[1], e[0]);
        chk.fail(API_DUPLICATE, "deviceEUI");
    }
    // The other keys are read only when the EUI passed.
    if (!chk.status)
        readDeviceKeys(p, true, nullptr, chk, k);
    if (chk.status)
        return reply(out, chk.status, chk.detail, p);
    // Each new device gets validFcnt 1 and ktrp 0, whatever the request holds.
    k.s.validFcnt = 1;
    k.s.ktrp = 0;
    if (!addDevice(k.s, uint32_t(k.appId)))
        return reply(out, API_FAILURE, nullptr, p);
    return reply(out, API_SUCCESS, nullptr, p);
}

int apiUpdateDevice(json_object *p, json_object **out)
{
    uint8_t eui[8];
    nsMote *mote = nullptr;
    if (int st = findDevice(p, eui, &mote))
        return reply(out, st, st == API_NO_DEVICE ? nullptr : "deviceEUI", p);
    apiCheck chk;
    DeviceKeys k;
    nsMoteSettingsGet(mote, &k.s);
    readDeviceKeys(p, false, mote, chk, k);
    if (chk.status)
        return reply(out, chk.status, chk.detail, p);
    // A request naming no device key writes nothing and still succeeds.
    if (!k.mask)
        return reply(out, API_SUCCESS, nullptr, p);
    // k.s started as the current settings: the keys read overwrote only theirs.
    nsMoteSettings old;
    // The snapshot is taken before nsMoteUpdate, so it can restore every field when the row write
    // fails or the request rolls back.
    nsMoteSettingsGet(mote, &old);
    const nsMoteSettings next = k.s;
    // A failed memory update is reported as API_NO_DEVICE and leaves the row untouched.
    if (nsMoteUpdate(k.mask, &next) != 0)
        return reply(out, API_NO_DEVICE, nullptr, p);
    if (__sql_dev_update(&next, k.mask) != 0) {
        nsMoteUpdate(NS_MOTE_UPD_ALL, &old);
        return reply(out, API_FAILURE, nullptr, p);
    }
    // Registered only after both writes succeed; the undo captures the snapshot by value.
    apiTxnUndo([old] { nsMoteUpdate(NS_MOTE_UPD_ALL, &old); });
    return reply(out, API_SUCCESS, nullptr, p);
}

int apiRemoveDevice(json_object *p, json_object **out)
{
    uint8_t eui[8];
    nsMote *mote = nullptr;
    if (int st = findDevice(p, eui, &mote))
        return reply(out, st, st == API_NO_DEVICE ? nullptr : "deviceEUI", p);
    // The row goes first; when its deletion fails, the device stays in memory untouched.
    if (__sql_dev_remove(eui) != 0)
        return reply(out, API_FAILURE, nullptr, p);
    std::array<uint8_t, 8> key;
    memcpy(key.data(), eui, 8);
    // The record is dropped only after the COMMIT, so a rollback keeps it; the lambda finds it
    // again by a copy of the EUI.
    apiTxnAfterCommit(mote, [key] { nsMoteRemove(nsMoteGetByDevEui(key.data())); });
    return reply(out, API_SUCCESS, nullptr, p);
}

int apiDeviceLiveFrame(json_object *p, json_object **out)
{
    uint8_t eui[8];
    nsMote *mote = nullptr;
    // Created before the lookup, so an error reply also carries an empty data array.
    json_object *data = json_object_new_array();
    if (int st = findDevice(p, eui, &mote))
        return reply(out, st, st == API_NO_DEVICE ? nullptr : "deviceEUI", p, data);
    nsLiveFrameCollect(
        mote,
        [](const char *text, uint32_t type, void *arg) {
            // Frame text that does not parse as JSON is skipped, not reported.
            json_object *payload = apiJsonParse(text, strlen(text));
            if (!payload)
                return;
            json_object *f = json_object_new_object();
            json_object_object_add(f, "type", json_object_new_string(apiLiveFrameTypeText(type)));
            json_object_object_add(f, "payload", payload);
            json_object_array_add(static_cast<json_object *>(arg), f);
        },
        data);
    return reply(out, API_SUCCESS, nullptr, p, data);
}

int apiCleanDevQueue(json_object *p, json_object **out)
{
    uint8_t eui[8];
    nsMote *mote = nullptr;
    if (int st = findDevice(p, eui, &mote))
        return reply(out, st, st == API_NO_DEVICE ? nullptr : "deviceEUI", p);
    // Changes only memory: there is no table row to write and no undo to register.
    nsMoteDlQueuePop(mote);
    return reply(out, API_SUCCESS, nullptr, p);
}

int apiNsBatchAddDevice(json_object *p, json_object **out)
{
    // Keys here are capitalized, unlike AddDevice. Class is required, and an unknown letter is
    // rejected rather than turned into class A. JoinMode defaults to OTAA, and any text other than
    // "abp" (in any case) gives OTAA.
    apiCheck chk;
    int64_t appId = 0, count = 0, step = 0;
    uint64_t startEui = 0, startAddr = 0;
    std::string text;
    nsMoteSettings s{};
    chk.take(apiParamInt(p, "ApplicationID", &appId), "ApplicationID", true);
    chk.take(apiParamHexNumber(p, "StartDevEUI", 16, &startEui), "StartDevEUI", true);
    if (chk.take(apiParamString(p, "Class", 64, &text), "Class", true)) {
        int c = classOf(text);
        if (c < 0)
            chk.fail(API_INVALID, "Class");
        s.moteClass = uint32_t(c < 0 ? 0 : c);
    }
    s.joinMode = NS_JOIN_OTAA;
    if (chk.take(apiParamString(p, "JoinMode", 64, &text), "JoinMode", false))
        s.joinMode = strcasecmp(text.c_str(), "abp") == 0 ? NS_JOIN_ABP : NS_JOIN_OTAA;
    // count must be in 1..API_BATCH_MAX.
    if (chk.take(apiParamInt(p, "count", &count), "count", true) && (count < 1 || count > API_BATCH_MAX))
        chk.fail(API_INVALID, "count");
    chk.take(apiParamInt(p, "step", &step), "step", true);
    // StartDevAddr is required only for ABP; the three keys are optional and stay zero when
    // absent.
    chk.take(apiParamHexNumber(p, "StartDevAddr", 8, &startAddr), "StartDevAddr", s.joinMode == NS_JOIN_ABP);
    chk.take(apiParamHexBytes(p, "AppKey", 32, s.appKey), "AppKey", false);
    chk.take(apiParamHexBytes(p, "AppsKey", 32, s.abpAppSKey), "AppsKey", false);
    chk.take(apiParamHexBytes(p, "NwksKey", 32, s.abpNwkSKey), "NwksKey", false);
    if (chk.status) {
        *out = apiReplyNew(chk.status, chk.detail);
        return chk.status;
    }
    // Every device in the series gets a 32-bit counter, MAC 1.0.2, regional revision 1 and
    // validFcnt 1.
    s.fcntWidth = NS_FCNT_32;
    s.macVersion = NS_MAC_1_0_2;
    s.regParamsRev = 1;
    s.validFcnt = 1;
    json_object *data = json_object_new_array();
    for (int64_t i = 0; i < count; i++) {
        // The i-th EUI is startEui + i*step in unsigned 64-bit arithmetic, so a negative step
        // counts down: step -1 from 0x0100 gives 0x0100, 0x00FF, 0x00FE. A step of 0 repeats the
        // first EUI, so only that one is added and the rest are skipped.
        uint64_t eui = startEui + uint64_t(i) * uint64_t(step);
        // Stored least significant byte first: 0x0102 puts 0x02 in devEui[0] and 0x01 in
        // devEui[1].
        for (int b = 0; b < 8; b++)
            s.devEui[b] = uint8_t(eui >> (8 * b));
        // ABP addresses step the same way and are cut to 32 bits; OTAA devices get 0.
        s.abpDevAddr = s.joinMode == NS_JOIN_ABP ? uint32_t(startAddr + uint64_t(i) * uint64_t(step)) : 0;
        // A device that cannot be added is skipped without failing the request. The causes are an
        // existing EUI, an ABP address that is none or already held, an application ID outside the
        // 32-bit range, or a failed add.
        if (nsMoteGetByDevEui(s.devEui) ||
            (s.joinMode == NS_JOIN_ABP && (nsDevAddrIsNone(s.abpDevAddr) || apiDevAddrTaken(s.abpDevAddr, nullptr))))
            continue;
        if (appId < 0 || appId > int64_t(UINT32_MAX) || !addDevice(s, uint32_t(appId)))
            continue;
        // The reply lists only the EUIs actually added; the status is API_SUCCESS even when none
        // were.
        json_object_array_add(data, str(apiEuiText(s.devEui)));
    }
    *out = apiReplyNew(API_SUCCESS);
    json_object_object_add(*out, "data", data);
    return API_SUCCESS;
}
