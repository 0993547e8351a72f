// Device handlers of the management API: read, add, change, remove and list
// devices, read their live frames, empty their downlink queues and add a
// numbered series of devices. Memory and the device table change together.
#pragma once

struct json_object;
struct nsMote;

// The device form: identity, settings, session and statistics.
json_object *apiDeviceToJson(const nsMote *mote);

int apiGetDevice(json_object *params, json_object **reply);
int apiAddDevice(json_object *params, json_object **reply);
int apiUpdateDevice(json_object *params, json_object **reply);
int apiRemoveDevice(json_object *params, json_object **reply);
int apiDeviceLiveFrame(json_object *params, json_object **reply);
int apiCleanDevQueue(json_object *params, json_object **reply);
int apiNsBatchAddDevice(json_object *params, json_object **reply);

// A device that this request has not removed; NULL otherwise.
nsMote *apiMoteFind(const unsigned char devEui[8]);
// Whether a device other than `self` holds the DevAddr (its session or its
// ABP setting).
bool apiDevAddrHeldByDevice(unsigned int devAddr, const nsMote *self);
// The same, or a multicast group holds it.
bool apiDevAddrTaken(unsigned int devAddr, const nsMote *self);
