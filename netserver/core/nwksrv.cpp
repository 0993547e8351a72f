/*
 * Holds the network server's process-wide state and turns its configuration document into the band
 * plan, applications, devices and multicast groups. nwkSrvInit clears the records, installs the
 * device-init hook and calls nsConfigInit. nsConfigInit reads the LoRaWAN parameters first, then
 * each application with its devices between nsMotesLoadBegin and nsMotesLoadEnd, then the
 * multicast groups. Only when the document enables the server are the stores dumped, the LoRaMAC
 * parameters logged and the gateway and application event listeners registered. The file also
 * keeps per-device statistics rings and the live-frame queue that a collector drains under a 60 s
 * timer.
 */
#include "nwksrv.h"
#include "mdevents.h"

#include "config.h"
#include "dbg.h"
#include "downlink.h"
#include "evloop.h"
#include "internal.h"
#include "module.h"
#include "motedb.h"
#include "region/region.h"
#include "safe.h"
#include "tarnd.h"
#include "uplink.h"

#include <json-c/json.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// Width of a statistics slot in seconds, used when stat_interval is absent or not positive.
constexpr uint32_t NS_STAT_INTERVAL_DEFAULT = 600;
// A collection stays on this many seconds after the last nsLiveFrameCollect call, because each
// call re-registers the timer.
constexpr unsigned NS_LIVEFRAME_COLLECT_SEC = 60;

// Shared by every function here through g_ns. started keeps nwkSrvInit to one run, enabled is set
// only once configuration is read, and deviceRows, when set, supplies device entries in place of
// the document's "devices" arrays.
struct nwkSrvState {
    bool started;
    bool enabled;
    bool fcntCheckDisabled;
    dbgModule *dbg;
    uint32_t statInterval = NS_STAT_INTERVAL_DEFAULT;
    nsGlobalStats stats;
    nsDeviceRows deviceRows;
};
nwkSrvState g_ns;

// Fetched lazily, so the configuration readers can log even when nwkSrvInit has not yet made its
// own call.
dbgModule *nsDbg()
{
    if (!g_ns.dbg)
        g_ns.dbg = dbgModuleGet("nwkSrv");
    return g_ns.dbg;
}

// The device pointer given at timer init comes back as arg; on expiry the collection ends and its
// pending frames are dropped.
void nsLiveFrameTimerCB(void *arg) { nsLiveFrameStop(static_cast<nsMote *>(arg)); }

} // namespace

nsGlobalStats *nsStatsGet() { return &g_ns.stats; }

// Read by nsApplicationCfgInit, so it must be set before nsConfigInit runs to have any effect.
void nsConfigDeviceRowsSet(nsDeviceRows rows) { g_ns.deviceRows = rows; }

// Rings take this width only when they first start; a ring already running keeps its width.
void nsStatIntervalSet(int seconds)
{
    g_ns.statInterval = seconds > 0 ? static_cast<uint32_t>(seconds) : NS_STAT_INTERVAL_DEFAULT;
}

uint32_t nsStatIntervalGet() { return g_ns.statInterval; }

// Adds n to the current slot after rotating past every slot whose time window has ended, and
// returns that slot's new count. Example: width 600, start 1200, now 2500 gives k = 1300 / 600 =
// 2, so the index advances twice, each new slot is zeroed, and start becomes 2400. The count is
// 16-bit and wraps past 65535.
uint16_t nsStatCounterAdd(nsStatRing *ring, uint16_t n)
{
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // start 0 marks a ring never used, as in a zeroed record. Its start is aligned down to a
    // multiple of the width: now 1000 with width 600 gives start 600.
    if (ring->start == 0) {
        ring->index = 0;
        ring->width = g_ns.statInterval ? g_ns.statInterval : NS_STAT_INTERVAL_DEFAULT;
        ring->start = now - now % ring->width;
    }
    // Keeps the division below from seeing zero when a ring has a start but no width.
    if (ring->width == 0)
        ring->width = NS_STAT_INTERVAL_DEFAULT;
    if (now >= ring->start + ring->width) {
        uint32_t k = (now - ring->start) / ring->width;
        // Past 63 elapsed slots every slot is stale, so clearing the whole ring gives the same
        // result as rotating a full cycle.
        if (k > NS_STAT_SLOTS - 1) {
            memset(ring->slot, 0, sizeof ring->slot);
            ring->index = 0;
        } else {
            for (uint32_t i = 0; i < k; i++) {
                ring->index = static_cast<uint16_t>((ring->index + 1) % NS_STAT_SLOTS);
                ring->slot[ring->index] = 0;
            }
        }
        // start moves by whole widths, so slot boundaries stay on the original grid.
        ring->start += k * ring->width;
    }
    ring->slot[ring->index] = static_cast<uint16_t>(ring->slot[ring->index] + n);
    return ring->slot[ring->index];
}

// Records a frame only while a collection is on. It never creates the rare part. Frames are
// appended at the tail so the collector gets them in arrival order.
void nsLiveFrameAdd(nsMote *mote, const char *text, uint32_t type)
{
    if (!mote || !mote->rare || !mote->rare->liveFrameOn || !text)
        return;
    nsMoteRare *r = mote->rare;
    auto *lf = new nsLiveFrame{};
    lf->text = safe_strdup(text);
    lf->type = type;
    if (r->liveTail)
        r->liveTail->next = lf;
    else
        r->liveHead = lf;
    r->liveTail = lf;
    r->liveCount++;
}

// Turns collection on, making the rare part if needed, and pushes the 60 s stop timer forward. It
// then hands every queued frame, oldest first, to cb and frees each one.
void nsLiveFrameCollect(nsMote *mote, nsLiveFrameCb cb, void *arg)
{
    if (!mote)
        return;
    nsMoteRare *r = nsMoteRareGet(mote);
    r->liveFrameOn = 1;
    evloopTimeout *t = &r->liveFrameTimer;
    // The rare part starts zeroed, so a callback other than nsLiveFrameTimerCB means the timer was
    // never initialised.
    if (t->callback != nsLiveFrameTimerCB)
        evloopTimeoutInit(t, "mote liveframe collect timer", nsLiveFrameTimerCB, mote);
    evloopTimeoutRegister(t, NS_LIVEFRAME_COLLECT_SEC, 0);
    // The list is detached before any callback runs, so frames a callback adds land in a fresh
    // list and are not freed in this pass.
    nsLiveFrame *lf = r->liveHead;
    r->liveHead = r->liveTail = nullptr;
    r->liveCount = 0;
    while (lf) {
        nsLiveFrame *next = lf->next;
        if (cb)
            cb(lf->text, lf->type, arg);
        // The text came from safe_strdup and the node from new in nsLiveFrameAdd, hence free and
        // delete.
        free(lf->text);
        delete lf;
        lf = next;
    }
}

// Drops the frames still queued and stops nsLiveFrameAdd from recording until the next collect.
void nsLiveFrameStop(nsMote *mote)
{
    if (!mote)
        return;
    nsMoteLiveFramesFree(mote);
    if (mote->rare)
        mote->rare->liveFrameOn = 0;
}


int nsEnabled() { return g_ns.enabled ? 1 : 0; }
bool nsFcntCheckDisabled() { return g_ns.fcntCheckDisabled; }

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

namespace {

constexpr int kDlPwrDefault = 20;  // dBm

// The document comes as strings (built from UCI and the configuration
// database) or as numbers and booleans (a -C file); the readers take both.
// Texts that are numbers in one form are read through cfgText.
json_object *cfgGet(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!o || !json_object_object_get_ex(o, key, &v))
        return nullptr;
    return v;
}

bool cfgHas(json_object *o, const char *key) { return cfgGet(o, key) != nullptr; }

// Falls back to dflt when the key is absent or tarndCfgReadInt cannot read it as an integer.
int64_t cfgNum(json_object *o, const char *key, int64_t dflt)
{
    long long v;
    return tarndCfgReadInt(o, key, &v) ? v : dflt;
}

bool cfgFlag(json_object *o, const char *key, bool dflt) { return tarndCfgBool(o, key, dflt); }

// Text of a member (numbers are printed); "" when absent.
const char *cfgText(json_object *o, const char *key)
{
    json_object *v = cfgGet(o, key);
    return v ? json_object_get_string(v) : "";
}

// Copies at most size - 1 bytes and always NUL-terminates; an absent key gives an empty text.
void cfgCopy(json_object *o, const char *key, char *out, size_t size)
{
    snprintf(out, size, "%s", cfgText(o, key));
}

void cfgKey(json_object *o, const char *key, uint8_t out[NS_KEY_LEN])
{
    tarndHexToBytes(out, cfgText(o, key), NS_KEY_LEN);
}

// Reads hex with or without a "0x" prefix: "1A2B" gives 0x1A2B. Text after the digits is ignored,
// and dflt is used when there are no digits.
uint32_t cfgHex32(json_object *o, const char *key, uint32_t dflt)
{
    const char *s = cfgText(o, key);
    if (!s[0])
        return dflt;
    char *end;
    unsigned long v = strtoul(s, &end, 16);
    return end == s ? dflt : static_cast<uint32_t>(v);
}

// "A"/"B"/"C" or 0/1/2.
uint32_t cfgClass(json_object *o, const char *key, uint32_t dflt)
{
    // A single character only: "B" gives 1, "c" gives 2, "2" gives 2. Longer or other text gives
    // dflt.
    const char *s = cfgText(o, key);
    if (s[0] >= 'A' && s[0] <= 'C' && !s[1])
        return static_cast<uint32_t>(s[0] - 'A');
    if (s[0] >= 'a' && s[0] <= 'c' && !s[1])
        return static_cast<uint32_t>(s[0] - 'a');
    if (s[0] >= '0' && s[0] <= '2' && !s[1])
        return static_cast<uint32_t>(s[0] - '0');
    return dflt;
}

// Frequencies in Hz, or in MHz with a fraction ("869.525").
uint32_t cfgFreq(json_object *o, const char *key, uint32_t dflt)
{
    const char *s = cfgText(o, key);
    char *end;
    double v = strtod(s, &end);
    if (end == s || !(v > 0))
        return dflt;
    // Values below 1e6 are taken as MHz and rounded: "869.525" gives 869525000. Larger values are
    // taken as Hz, and 2^32 or more falls back to dflt.
    double hz = v < 1e6 ? v * 1e6 + 0.5 : v;
    return hz < 4294967296.0 ? static_cast<uint32_t>(hz) : dflt;
}

// RECEIVE_DELAY1 in seconds (1..15), milliseconds or microseconds.
uint32_t cfgDelayUs(json_object *o, const char *key, uint32_t dflt)
{
    // The range picks the unit. 1 gives 1000000 us (seconds), 16 gives 16000 us (milliseconds),
    // and 20000 is kept as microseconds. Zero, negative or absent gives dflt.
    int64_t v = cfgNum(o, key, -1);
    if (v <= 0)
        return dflt;
    if (v <= 15)
        return static_cast<uint32_t>(v * 1000000);
    if (v <= 15000)
        return static_cast<uint32_t>(v * 1000);
    return static_cast<uint32_t>(v);
}

// Accepts Hz or kHz. Every other value, 125000 included, maps to 125 kHz.
uint8_t bandwidthCode(int64_t hz)
{
    switch (hz) {
    case 500000: case 500: return LW_BW_500;
    case 250000: case 250: return LW_BW_250;
    default: return LW_BW_125;
    }
}

// Adds each entry to the band plan by its model; entries with any other model are skipped.
// LORA_MULTI ignores the entry's bandwidth and datarate. For LORA_STD the datarate is an SF number
// turned into its bit by lwSfBit; for FSK_STD it is bit/s.
void nsChannelsCfgInit(json_object *channels)
{
    if (!channels || !json_object_is_type(channels, json_type_array))
        return;
    size_t n = json_object_array_length(channels);
    for (size_t i = 0; i < n; i++) {
        json_object *ch = json_object_array_get_idx(channels, i);
        const char *model = cfgText(ch, "model");
        uint32_t freq = static_cast<uint32_t>(cfgNum(ch, "frequency", 0));
        uint8_t bw = bandwidthCode(cfgNum(ch, "bandwidth", 125000));
        int64_t dr = cfgNum(ch, "datarate", 0);
        if (!strcmp(model, "LORA_MULTI"))
            lwBandAddChannel(LORA_MULTI, freq, LW_BW_125, 0);
        else if (!strcmp(model, "LORA_STD"))
            lwBandAddChannel(LORA_STD, freq, bw, lwSfBit(static_cast<int>(dr)));
        else if (!strcmp(model, "FSK_STD"))
            lwBandAddChannel(FSK_STD, freq, bw, static_cast<uint32_t>(dr));
    }
}

// Turns the region name and variation ("1" when absent) into a band id and initialises the band.
// It then overrides the lwParams members the document names; an absent key keeps the value
// lwParams holds after lwBandInit, except dl_pwr (20), DisableFcntCheck (false) and stat_interval
// (600). On an early return neither lwParams nor the record module is updated.
void nsLorawanCfgInit(json_object *lw)
{
    if (!lw) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get lw json obj", "nsLorawanCfgInit");
        return;
    }
    if (!cfgHas(lw, "region")) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get Region obj", "nsLorawanCfgInit");
        return;
    }
    const char *region = cfgText(lw, "region");
    const char *variation = cfgHas(lw, "region_variation") ? cfgText(lw, "region_variation") : "1";
    uint8_t subPlan = 0;
    int id = lwRegionIdByName(region, variation, &subPlan);
    if (id < 0) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Unsupported OR Unknown Region code - %s-%s",
               "nsLorawanCfgInit", region, variation);
        return;
    }
    lwBandInit(id, subPlan);
    lwMacParams &p = lwParams;
    p.macCmdDisable = cfgFlag(lw, "mac_cmd_disable", p.macCmdDisable);
    p.adrEnable = cfgFlag(lw, "adr_enable", p.adrEnable);
    p.adrMarginDb = static_cast<int>(cfgNum(lw, "adr_margin_db", p.adrMarginDb));
    p.drMax = static_cast<int>(cfgNum(lw, "dr_max", p.drMax));
    p.drMin = static_cast<int>(cfgNum(lw, "dr_min", p.drMin));
    // Only 7 bits are kept: 200 becomes 72.
    p.networkId = static_cast<uint8_t>(cfgNum(lw, "network_id", p.networkId) & 0x7F);
    // A -C document without "dl_pwr" gets what the UCI route writes, not 0 dBm.
    p.dlPwr = static_cast<int>(cfgNum(lw, "dl_pwr", kDlPwrDefault));
    p.rx1DrOffset = static_cast<uint8_t>(cfgNum(lw, "Rx1DrOffset", p.rx1DrOffset));
    p.receiveDelay1 = cfgDelayUs(lw, "RECEIVE_DELAY1", p.receiveDelay1);
    p.upDwell = static_cast<uint8_t>(cfgNum(lw, "UpDwellTime", p.upDwell));
    p.downDwell = static_cast<uint8_t>(cfgNum(lw, "DownDwellTime", p.downDwell));
    p.rx2Dr = static_cast<uint8_t>(cfgNum(lw, "Rx2Datarate", p.rx2Dr));
    p.rx2Freq = cfgFreq(lw, "Rx2Frequency", p.rx2Freq);
    p.maxEirp = static_cast<uint8_t>(cfgNum(lw, "MaxEIRP", p.maxEirp));
    g_ns.fcntCheckDisabled = cfgFlag(lw, "DisableFcntCheck", false);
    dbgLog(nsDbg(), dbgLevelInfo, "Disable Frame-counter Validate : %s",
           g_ns.fcntCheckDisabled ? "true" : "false");
    p.statusInterval = static_cast<uint32_t>(cfgNum(lw, "status_interval", p.statusInterval));
    nsStatIntervalSet(static_cast<int>(cfgNum(lw, "stat_interval", NS_STAT_INTERVAL_DEFAULT)));
    p.beaconFreq = cfgFreq(lw, "beacon_channel", p.beaconFreq);
    p.pingSlotFreq = cfgFreq(lw, "pingslot_channel", p.pingSlotFreq);
    p.pingSlotDr = static_cast<uint8_t>(cfgNum(lw, "pingslot_dr", p.pingSlotDr));
    nsChannelsCfgInit(cfgGet(lw, "channels"));
    // Comes after every read, so new DevAddrs and new devices see the configured network id and
    // parameters.
    nsRecordsNetworkIdSet(p.networkId);
    nsRecordsMacParamsSet(&lwParams);
}

// Builds the settings of one device entry and adds it to app. Entries that are not objects or lack
// dev_eui are skipped. Defaults: OTAA unless activation is "abp" in any case, class A, 32-bit FCnt
// unless fcntwidth is 16, MAC 1.0.2 unless exactly "1.0.3", regional revision B unless "A", and no
// ABP DevAddr.
void nsMoteCfgInit(json_object *dev, const nsApplication *app)
{
    if (!dev || !json_object_is_type(dev, json_type_object)) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get dev json obj", "nsMoteCfgInit");
        return;
    }
    if (!cfgHas(dev, "dev_eui")) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: miss dev_eui", "nsMoteCfgInit");
        return;
    }
    nsMoteSettings s{};
    tarndStrToEui(cfgText(dev, "dev_eui"), s.devEui);
    cfgCopy(dev, "name", s.name, sizeof s.name);
    cfgCopy(dev, "description", s.desc, sizeof s.desc);
    s.abpDevAddr = cfgHex32(dev, "dev_addr", NS_DEVADDR_NONE);
    cfgKey(dev, "app_key", s.appKey);
    cfgKey(dev, "network_session_key", s.abpNwkSKey);
    cfgKey(dev, "app_session_key", s.abpAppSKey);
    s.joinMode = !strcasecmp(cfgText(dev, "activation"), "abp") ? NS_JOIN_ABP : NS_JOIN_OTAA;
    s.moteClass = cfgClass(dev, "Class", NS_CLASS_A);
    s.fcntWidth = NS_FCNT_32;
    if (cfgHas(dev, "fcntwidth")) {
        int width = static_cast<int>(cfgNum(dev, "fcntwidth", 32));
        s.fcntWidth = width == 16 ? NS_FCNT_16 : NS_FCNT_32;
        const uint8_t *e = s.devEui;
        // The EUI is stored least significant byte first, so it is printed in reverse to read in
        // the usual order.
        dbgLog(nsDbg(), dbgLevelInfo, "mote %02x%02x%02x%02x%02x%02x%02x%02x fcnt width %d", e[7],
               e[6], e[5], e[4], e[3], e[2], e[1], e[0], width);
    }
    s.validFcnt = cfgFlag(dev, "valid_fcnt", false);
    s.ktrp = cfgFlag(dev, "ktrp", false);
    s.macVersion = !strcmp(cfgText(dev, "loRaMacVersion"), "1.0.3") ? NS_MAC_1_0_3 : NS_MAC_1_0_2;
    s.regParamsRev = !strcasecmp(cfgText(dev, "loRaRegionalParamsReversion"), "A") ? 0 : 1;
    NsAddMote(&s, app->id);
}

// Only the first 16 header lines are kept; an absent connection or queue limit reads as 0.
void nsAppHttpCfgInit(json_object *http, nsAppHttpIntegration *h)
{
    if (!http)
        return;
    h->enable = cfgFlag(http, "enable", false);
    cfgCopy(http, "JoinUrl", h->joinUrl, sizeof h->joinUrl);
    cfgCopy(http, "UplinkUrl", h->uplinkUrl, sizeof h->uplinkUrl);
    cfgCopy(http, "AckUrl", h->ackUrl, sizeof h->ackUrl);
    cfgCopy(http, "StatusUrl", h->statusUrl, sizeof h->statusUrl);
    h->maxConnection = static_cast<int32_t>(cfgNum(http, "http_max_connection", 0));
    h->maxQueue = static_cast<int32_t>(cfgNum(http, "http_max_queue", 0));
    json_object *headers = cfgGet(http, "http_headers");
    if (headers && json_object_is_type(headers, json_type_array)) {
        size_t n = json_object_array_length(headers);
        for (size_t i = 0; i < n && i < NS_HTTP_HEADERS; i++)
            snprintf(h->headers[i], sizeof h->headers[i], "%s",
                     json_object_get_string(json_object_array_get_idx(headers, i)));
    }
}

// Builds a zeroed temporary record, passes it to nsApplicationAdd, which returns the application's
// own record, and frees the temporary. data_encode "hexstr", "hexstring" or "1" selects hex and
// anything else leaves base64. data_encode "cayenneLPP" instead sets the Cayenne payload format,
// as PayloadFormat "cayenneLPP" or "1" does.
void nsApplicationCfgInit(json_object *entry)
{
    if (!entry || !json_object_is_type(entry, json_type_object)) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get app json obj", "nsApplicationCfgInit");
        return;
    }
    // nsApplication carries over 30 KB of fixed text buffers, so the temporary is made on the
    // heap.
    auto *rec = static_cast<nsApplication *>(safe_malloc(sizeof(nsApplication)));
    memset(rec, 0, sizeof *rec);
    rec->id = static_cast<uint32_t>(cfgNum(entry, "id", 0));
    cfgCopy(entry, "name", rec->name, sizeof rec->name);
    cfgCopy(entry, "description", rec->desc, sizeof rec->desc);
    rec->authMode = static_cast<uint32_t>(cfgNum(entry, "auth_mode", 0));
    tarndStrToEui(cfgText(entry, "app_eui"), rec->eui);
    cfgKey(entry, "app_key", rec->key);
    rec->autoAdd = cfgFlag(entry, "auto_add", false);
    nsAppIntegration &in = rec->intgr;
    const char *encode = cfgText(entry, "data_encode");
    if (!strcmp(encode, "hexstr") || !strcmp(encode, "hexstring") || !strcmp(encode, "1"))
        in.dataEncode = NS_ENCODE_HEXSTR;
    else if (!strcmp(encode, "cayenneLPP"))
        in.payloadFormat = NS_PAYLOAD_CAYENNE;
    if (!strcmp(cfgText(entry, "PayloadFormat"), "cayenneLPP") ||
        !strcmp(cfgText(entry, "PayloadFormat"), "1"))
        in.payloadFormat = NS_PAYLOAD_CAYENNE;
    in.dataObjOnly = cfgFlag(entry, "OnlyDataObject", false);
    in.reportRadioInfo = cfgFlag(entry, "ReportRadioInfo", false);
    nsAppHttpCfgInit(cfgGet(entry, "http"), &in.http);
    struct {
        const char *key;
        char *buf;
    } topics[] = {
        {"topic_join", in.topicJoin},     {"topic_uplink", in.topicUplink},
        {"topic_downlink", in.topicDownlink}, {"topic_ack", in.topicAck},
        {"topic_status", in.topicStatus}, {"topic_api", in.topicApi},
    };
    for (auto &t : topics)
        cfgCopy(entry, t.key, t.buf, NS_TOPIC_LEN);

    nsApplication *app = nsApplicationAdd(rec);
    safe_free(rec);
    if (!app) {
        dbgLog(nsDbg(), dbgLevelErr, "Add application failed");
        return;
    }
    nsAppIntegration &own = app->intgr;
    // Expansion runs on the added record, because its id, which may be generated, is only known
    // after nsApplicationAdd.
    for (char *t : {own.topicJoin, own.topicUplink, own.topicDownlink, own.topicAck,
                    own.topicStatus, own.topicApi})
        nsApplicationTopicExpand(t, app);
    // A lambda without captures converts to the plain function pointer the row source takes; each
    // row goes to nsMoteCfgInit with this application.
    if (g_ns.deviceRows) {
        g_ns.deviceRows(
            app->id,
            [](json_object *dev, void *a) { nsMoteCfgInit(dev, static_cast<const nsApplication *>(a)); },
            app);
        return;
    }
    // Nothing after the network server reads the device entries, so each is
    // released once its record is made: the records then reuse the entries'
    // memory instead of adding to it (the start-up peak with many devices).
    json_object *devs = cfgGet(entry, "devices");
    if (devs && json_object_is_type(devs, json_type_array)) {
        size_t n = json_object_array_length(devs);
        for (size_t i = 0; i < n; i++) {
            nsMoteCfgInit(json_object_array_get_idx(devs, i), app);
            // Replacing the slot with null makes json-c release the entry that has just been read.
            json_object_array_put_idx(devs, i, nullptr);
        }
    }
}

// Adds each group object from "mcast_group" through a zeroed temporary record, as applications are
// added. The class defaults to C. For each group that is added, its stored entry is restored.
void nsMcastGroupCfgInit(json_object *tarnd)
{
    json_object *groups = cfgGet(tarnd, "mcast_group");
    if (!groups || !json_object_is_type(groups, json_type_array))
        return;
    size_t n = json_object_array_length(groups);
    for (size_t i = 0; i < n; i++) {
        json_object *g = json_object_array_get_idx(groups, i);
        if (!g || !json_object_is_type(g, json_type_object)) {
            dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get mcast group json obj",
                   "nsMcastGroupCfgInit");
            continue;
        }
        auto *rec = static_cast<nsMcastGroup *>(safe_malloc(sizeof(nsMcastGroup)));
        memset(rec, 0, sizeof *rec);
        rec->id = static_cast<uint32_t>(cfgNum(g, "id", 0));
        cfgCopy(g, "name", rec->name, sizeof rec->name);
        cfgCopy(g, "description", rec->desc, sizeof rec->desc);
        rec->devAddr = cfgHex32(g, "dev_addr", NS_DEVADDR_NONE);
        cfgKey(g, "nwks_key", rec->nwkSKey);
        cfgKey(g, "apps_key", rec->appSKey);
        rec->dr = static_cast<uint8_t>(cfgNum(g, "data_rate", 0));
        rec->freq = static_cast<uint32_t>(cfgNum(g, "frequency", 0));
        rec->periodicity = static_cast<uint8_t>(cfgNum(g, "periodicity", 0));
        rec->mcClass = cfgClass(g, "class", NS_CLASS_C);
        nsMcastGroup *group = nsAddMulticastGroup(rec);
        safe_free(rec);
        if (group)
            dbRestoreMcastEntry(group);
    }
}

} // namespace

// Returns 1 only when tarnd.enable is true, yet the records are built either way. The LoRaWAN part
// is read first so the band plan and network id are set before any device is added, and multicast
// groups come last.
int nsConfigInit(json_object *config)
{
    // Cleared at the start, so nsEnabled reports 0 while parsing and after any failure.
    g_ns.enabled = false;
    if (!config) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: can't open tarnwick config", "nsConfigInit");
        return 0;
    }
    json_object *tarnd = cfgGet(config, "tarnd");
    if (!tarnd) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get tarnd json obj", "nsConfigInit");
        return 0;
    }
    bool enable = cfgFlag(tarnd, "enable", false);
    if (!enable)
        dbgLog(nsDbg(), dbgLevelInfo, "%s: tarnd Disable", "nsConfigInit");

    nsLorawanCfgInit(cfgGet(tarnd, "lorawan"));

    json_object *apps = cfgGet(tarnd, "application");
    if (!apps || !json_object_is_type(apps, json_type_array)) {
        dbgLog(nsDbg(), dbgLevelErr, "%s: Failed to get appsrv json obj", "nsConfigInit");
    } else {
        // The stored sessions are read in one pass once every device is known.
        size_t n = json_object_array_length(apps);
        // Devices added in between are made without their stored sessions; nsMotesLoadEnd restores
        // them all in one pass and writes their rows together.
        nsMotesLoadBegin();
        for (size_t i = 0; i < n; i++)
            nsApplicationCfgInit(json_object_array_get_idx(apps, i));
        nsMotesLoadEnd();
    }
    nsMcastGroupCfgInit(tarnd);
    g_ns.enabled = enable;
    return enable ? 1 : 0;
}


// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

void lorawanInit()
{
    // Logs the resulting LoRaMAC parameters once per process, however often it is called.
    static bool done;
    if (done)
        return;
    done = true;
    dbgModule *m = dbgModuleGet("lorawan");
    const lwMacParams &p = lwParams;
    dbgLog(m, dbgLevelInfo, "LoRaMAC Params - RECEIVE_DELAY1 %d us", static_cast<int>(p.receiveDelay1));
    dbgLog(m, dbgLevelInfo, "LoRaMAC Params - RX1DrOffset %d", p.rx1DrOffset);
    dbgLog(m, dbgLevelInfo, "LoRaMAC Params - RX2 Window Channel %d DR %d",
           static_cast<int>(p.rx2Freq), p.rx2Dr);
    dbgLog(m, dbgLevelInfo, "LoRaMac Params - UplinkDwellTime %d", p.upDwell);
    dbgLog(m, dbgLevelInfo, "LoRaMac Params - DownlinkDwellTime %d", p.downDwell);
    dbgLog(m, dbgLevelInfo, "LoRaMac Params - Max EIRP %d", p.maxEirp);
}

void nwkSrvInit()
{
    // started is set before configuration is read, so a failed or disabled start is not retried by
    // a later call.
    if (g_ns.started)
        return;
    g_ns.started = true;
    nsDbg();
    // Frees any earlier records and empties the indexes before the document is read.
    nsRecordsInit();
    nsRecordHooks hooks{};
    hooks.moteInit = nsMoteLorawanInit;
    // Installed before configuration, so every device NsAddMote makes gets its band-plan channels
    // and timers. The other hooks stay unset, since nsRecordHooksSet copies only the members that
    // are set.
    nsRecordHooksSet(&hooks);
    if (!nsConfigInit(tarndConfigGet()))
        return;
    dbDumpMoteEntry();
    dbDumpMcastEntry();
    // Recorded only when the server is enabled.
    g_ns.stats.startTime = static_cast<uint64_t>(time(nullptr));
    dbgLog(nsDbg(), dbgLevelInfo, "Enter %s", "nwkSrvInit");
    lorawanInit();
    // The listeners are registered last, after every record exists, and only for an enabled
    // server.
    mdListen(MD_GW_RXPK, nsEventUplinkRcvCB);
    mdListen(MD_GW_TXACK_ERR, nsEventTxAckErrRcvCB);
    mdListen(MD_GW_TIMEREF, nsEventTimeRefRcvCB);
    mdListen(MD_APP_DOWNLINK, nsEventAppDownlinkRcvCB);
}

void nwkSrvClose() {}
