#include "agent_links.h"

#include "cloud_result.h"

#include <string>

namespace {
agent_links g_links{};
mqtt_client *g_client = nullptr;
std::string g_thing;
}

extern "C" {

void agent_links_set(const agent_links *links) { g_links = links ? *links : agent_links{}; }

const agent_links *agent_links_get(void) { return &g_links; }

void agent_report_mark(report_id report) {
    if (g_links.mark_report && report >= 0 && report < REPORT_COUNT) g_links.mark_report(report);
}

void agent_links_bind_client(mqtt_client *client, const char *thing_name) {
    g_client = client;
    g_thing = thing_name ? thing_name : "";
}

int agent_shadow_publish(shadow_index index, const char *document, shadow_ack_callback callback, void *context) {
    if (!g_client) return CLOUD_NULL_ARG;
    return shadow_update(g_client, g_thing.c_str(), index, document, callback, context, 10, true);
}

}  // extern "C"
