// Application handlers of the management API: read, list, add, change and
// remove applications with their HTTP and MQTT integration settings. Memory
// (with the application's HTTP pool) and the application, integration and
// device tables change together.
#pragma once

struct json_object;
struct nsApplication;

// The application form.
json_object *apiApplicationToJson(const nsApplication *app);

int apiGetApplication(json_object *params, json_object **reply);
int apiListApplication(json_object **reply);
int apiAddApplication(json_object *params, json_object **reply);
int apiUpdateApplication(json_object *params, json_object **reply);
int apiRemoveApplication(json_object *params, json_object **reply);
