#include "agent_links.h"

namespace {
agent_links g_links{};
}

extern "C" {

void agent_links_set(const agent_links *links) { g_links = links ? *links : agent_links{}; }

const agent_links *agent_links_get(void) { return &g_links; }

void agent_report_mark(report_id report) {
    if (g_links.mark_report && report >= 0 && report < REPORT_COUNT) g_links.mark_report(report);
}

}  // extern "C"
