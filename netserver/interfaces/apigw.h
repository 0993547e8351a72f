// Gateway, multicast-group and time handlers of the management API. The
// gateway the server runs on is kept out of lists and bulk removal. Memory
// and the gateway and multicast-group tables change together.
#pragma once

struct json_object;

int apiAddGateway(json_object *params, json_object **reply);
int apiGetGateway(json_object *params, json_object **reply);
int apiUpdateGateway(json_object *params, json_object **reply);
int apiRemoveGateway(json_object *params, json_object **reply);
int apiListGateway(json_object **reply);

int apiAddMcastGroup(json_object *params, json_object **reply);
int apiGetMcastGroup(json_object *params, json_object **reply);
int apiUpdateMcastGroup(json_object *params, json_object **reply);
int apiRemoveMcastGroup(json_object *params, json_object **reply);
int apiListMcastGroup(json_object **reply);

int apiGetGpsEpoch(json_object **reply);
