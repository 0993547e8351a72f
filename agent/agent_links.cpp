/*
 * Holds the one links record the worker installs and the client binding that agent_shadow_publish
 * uses, both in file-local state. agent_links_set copies the whole record, and NULL clears it to
 * all-empty entries. agent_report_mark forwards only ids from 0 to REPORT_COUNT - 1 to a present
 * mark_report. agent_shadow_publish returns CLOUD_NULL_ARG until a client is bound.
 */
#include "agent_links.h"

#include "cloud_result.h"
#include "devconf.h"

#include <string>

namespace {
agent_links g_links{};
mqtt_client *g_client = nullptr;
std::string g_thing;
uint8_t g_ack_timeout = 10;
}

extern "C" {

void agent_links_library_defaults(agent_links *links) {
    links->network_config = dev_get_network_config;
    links->multiwan_config = dev_get_multiwan_config;
    links->network_status = dev_get_network_status;
    links->multiwan_status = dev_get_multiwan_status;
    links->network_stat = dev_get_network_stat;
}

void agent_links_set(const agent_links *links) { g_links = links ? *links : agent_links{}; }

const agent_links *agent_links_get(void) { return &g_links; }

void agent_report_mark(report_id report) {
    if (g_links.mark_report && report >= 0 && report < REPORT_COUNT) g_links.mark_report(report);
}

void agent_links_bind_client(mqtt_client *client, const char *thing_name, uint8_t ack_timeout_s) {
    g_client = client;
    g_thing = thing_name ? thing_name : "";
    // A zero timeout becomes 1 s, so shadow_update is never handed a zero wait.
    g_ack_timeout = ack_timeout_s ? ack_timeout_s : 1;
}

int agent_shadow_publish(shadow_index index, const char *document, shadow_ack_callback callback, void *context) {
    if (!g_client) return CLOUD_NULL_ARG;
    return shadow_update(g_client, g_thing.c_str(), index, document, callback, context, g_ack_timeout, true);
}

}  // extern "C"
