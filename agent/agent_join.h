// Joins the agent's modules to the worker: fills the records through which
// each module reaches the worker and its neighbours, at every worker start
// before the modules run.
//   agent_modules_join  - report links, worker seams, local-status and action
//                         hooks, gateway-API settings, the field key
//   agent_client_bind   - the reports publish on the worker's client (after
//                         shadow_connect; NULL before shadow_free)
#pragma once

#include "shadow.h"

void agent_modules_join();
void agent_client_bind(mqtt_client *client);
