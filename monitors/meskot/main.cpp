// meskot: checks the SD card at a fixed period and publishes its health.
#include "sdcheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void usage() {
    fprintf(stderr,
            "Usage: meskot [<options> ...]\n\nmeskot recognizes these options:\n"
            "-t        how often to check sd card health (second)\n"
            "-i        the dev path of sd card, default path is /dev/mmcblk0p1\n"
            "-p        mqtt topic, default is sd_health_info\n"
            "-D        debug mode(0:off, 1:on), default is off\n"
            "-h        this usage\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string device = kMeskotDefaultDevice;
    std::string topic = kMeskotDefaultTopic;
    int period = kMeskotDefaultPeriod;
    bool debug = false;
    int opt;
    // -D is a plain flag; -t goes through atoi, so text that is not a number gives a period of 0.
    // Unknown options and -h print the usage and exit with 0.
    while ((opt = getopt(argc, argv, "i:p:t:Dh")) != -1) {
        switch (opt) {
        case 'i': device = optarg; break;
        case 'p': topic = optarg; break;
        case 't': period = atoi(optarg); break;
        case 'D': debug = true; break;
        default:
            usage();
            return 0;
        }
    }
    // Sets sdcheck's debug switch before any check traces.
    meskot_set_debug(debug);
    if (debug) {
        printf("device: %s topic: %s sleep time:%d\n", device.c_str(), topic.c_str(), period);
        fflush(stdout);
    }
    // Never returns: the loop checks, publishes and sleeps until the process is killed.
    meskot_thread(device, topic, period);
}
