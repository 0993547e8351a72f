#include "apidev.h"

#include "api.h"
#include "internal.h"
#include "nsrecords.h"

#include <json-c/json.h>

#include <cstdio>

namespace {

json_object *hexKey(const uint8_t key[NS_KEY_LEN])
{
    char text[2 * NS_KEY_LEN + 1];
    tarndBytesToHex(key, int(NS_KEY_LEN), text, sizeof text);
    return json_object_new_string(text);
}

json_object *devAddrText(uint32_t addr)
{
    char text[9];
    snprintf(text, sizeof text, "%08x", addr);
    return json_object_new_string(text);
}

const char *macVersionText(uint32_t v)
{
    constexpr const char *kNames[] = {"1.0.0", "1.0.1", "1.0.2", "1.0.3", "1.1"};
    return v < sizeof kNames / sizeof kNames[0] ? kNames[v] : "1.0.2";
}

}  // namespace

json_object *apiDeviceToJson(const nsMote *mote)
{
    const nsMoteSettings &c = mote->cfg;
    json_object *o = json_object_new_object();
    char eui[2 * NS_EUI_LEN + 1];
    tarndEuiToStr(c.devEui, eui, sizeof eui);
    json_object_object_add(o, "deviceEUI", json_object_new_string(eui));
    json_object_object_add(o, "applicationID", json_object_new_int64(mote->app ? mote->app->id : 0));
    json_object_object_add(o, "name", json_object_new_string(c.name));
    const char cls[2] = {c.moteClass == NS_CLASS_B ? 'B' : c.moteClass == NS_CLASS_C ? 'C' : 'A', 0};
    json_object_object_add(o, "class", json_object_new_string(cls));
    bool abp = c.joinMode == NS_JOIN_ABP;
    json_object_object_add(o, "joinMode", json_object_new_string(abp ? "ABP" : "OTAA"));
    if (abp) {
        json_object_object_add(o, "devAddr", devAddrText(c.abpDevAddr));
        json_object_object_add(o, "appsKey", hexKey(c.abpAppSKey));
        json_object_object_add(o, "nwksKey", hexKey(c.abpNwkSKey));
    } else {
        json_object_object_add(o, "appKey", hexKey(c.appKey));
    }
    json_object_object_add(o, "fcntWidth", json_object_new_int(c.fcntWidth == NS_FCNT_16 ? 16 : 32));
    json_object_object_add(o, "loRaMacVersion", json_object_new_string(macVersionText(c.macVersion)));
    json_object_object_add(o, "loRaRegionalParamsReversion",
                           json_object_new_string(c.regParamsRev == 1 ? "B" : "A"));

    json_object *s = json_object_new_object();
    json_object_object_add(s, "lastSeen", json_object_new_int64(mote->lastSeen));
    json_object_object_add(s, "fCntUp", json_object_new_int64(mote->fCntUp));
    json_object_object_add(s, "fCntDown", json_object_new_int64(mote->fCntDown));
    json_object_object_add(s, "devAddr", nsDevAddrIsNone(mote->devAddr) ? json_object_new_string("")
                                                                        : devAddrText(mote->devAddr));
    json_object_object_add(s, "appsKey", hexKey(mote->appSKey));
    json_object_object_add(s, "nwksKey", hexKey(mote->nwkSKey));
    json_object_object_add(s, "batteryLevel", json_object_new_int(mote->devStatusBattery));
    json_object_object_add(s, "margin", json_object_new_int(mote->devStatusMargin));
    json_object_object_add(o, "session", s);

    json_object *st = json_object_new_object();
    json_object_object_add(st, "uplinkTotal", json_object_new_int64(mote->statUplink));
    json_object_object_add(st, "uplinkLoss", json_object_new_int64(mote->statLost));
    json_object_object_add(o, "statistics", st);
    return o;
}
