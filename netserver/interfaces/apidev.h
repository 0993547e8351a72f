// Device handlers of the management API: the device form that GetDevice and
// ListDevice report.
#pragma once

struct json_object;
struct nsMote;

// The device form: identity, settings, session and statistics.
json_object *apiDeviceToJson(const nsMote *mote);
