// Publishes a document retained on the local broker (127.0.0.1:1883) by
// running mosquitto_pub, as the status topics' readers expect.
#pragma once

#include "runcmd.h"

#include <string>

// Waits for mosquitto_pub; topic and document travel as arguments, whole.
monCmdResult monitor_publish(const std::string &topic, const std::string &doc);
