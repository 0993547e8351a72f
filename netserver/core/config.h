// Configuration document of the network server: one json-c tree with the
// objects "gwbridge" and "tarnd", built from the UCI packages "tarnd" and
// "lora_pkt_fwd" and the rows of the configuration database, or loaded from
// a file. Documents built from UCI hold their scalars as strings; files may
// hold numbers. The readers below accept both.
#pragma once
#include <json-c/json.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new document; an empty object when the packages or the "gwbridge"
// section are missing; NULL only when no object can be made.
json_object *tarndConfigFromUci(void);
// Appends the enabled channels of the radio sections of "lora_pkt_fwd".
void tarndRadioConfigFromUci(json_object *channels);

// The worker's load step: the file when given and parseable (otherwise
// logged and built from UCI), else built from UCI. NULL on failure.
json_object *tarndConfigLoad(const char *path);
// The same, but a document built from UCI leaves the applications' devices
// out (*devicesApart = 1): the worker reads them one at a time
// (dbc_dev_each), so that they never all stand in memory at once.
json_object *tarndConfigLoadApart(const char *path, int *devicesApart);

#ifdef __cplusplus
}

// Readers of document members. A number and a numeric string ("10", " -3")
// are read alike; members of another type count as missing.
// Whole-number value; false when missing or not numeric.
bool tarndCfgReadInt(json_object *obj, const char *key, long long *out);
bool tarndCfgReadDouble(json_object *obj, const char *key, double *out);
int tarndCfgInt(json_object *obj, const char *key, int def);
double tarndCfgDouble(json_object *obj, const char *key, double def);
// Flags by value: JSON booleans, numbers and numeric strings ("0" is false).
bool tarndCfgBool(json_object *obj, const char *key, bool def);
// String member or def.
const char *tarndCfgStr(json_object *obj, const char *key, const char *def);
// Object or array member, or NULL.
json_object *tarndCfgObj(json_object *obj, const char *key);
json_object *tarndCfgArr(json_object *obj, const char *key);
#endif
