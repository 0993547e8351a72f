/*
 * Publishes one retained message through mosquitto_pub and returns how it ended.
 */
#include "publish.h"

monCmdResult monitor_publish(const std::string &topic, const std::string &doc) {
    return monitor_run({"mosquitto_pub", "-r", "-h", "127.0.0.1", "-t", topic, "-p", "1883", "-m", doc});
}
