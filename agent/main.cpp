// korvo-agent: keeps the gateway under remote management by the cloud.
#include "agent.h"

int main(int argc, char **argv) { return agent_main(argc, argv); }
