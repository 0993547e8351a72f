// brennic: one watchdog cycle and one BMS cycle over Modbus RTU on the RS485
// port, each published as a retained document on the local broker.
#include "bms.h"
#include "log.h"
#include "wdt.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void usage() {
    fprintf(stderr,
            "Usage: brennic [<options> ...]\n\nbrennic recognizes these options:\n"
            "-i        path to serial interface, default path is /dev/ttyRS485\n"
            "-r        baudrate, default baudrate is 9600\n"
            "-e        enable BMS register, default is 0 (off)\n"
            "-E        enable WDT setting\n"
            "-F        force off WDT, use it when don't want watchdot function\n"
            "-D        debug level, default is 3, max is 7 and also prints to stderr\n"
            "-R        raw data mode, default is off\n"
            "-h        this usage\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string device = "/dev/ttyRS485";
    int baud = 9600, bms = 0, wdt = 0, level = kBrennicDefaultLevel;
    bool forceOff = false, raw = false;
    int opt;
    // Option letters followed by a colon take a value. -e and -E go through atoi, so any nonzero
    // number enables that cycle; unknown options and -h print the usage and exit with 0.
    while ((opt = getopt(argc, argv, "i:r:D:E:e:FRh")) != -1) {
        switch (opt) {
        case 'i': device = optarg; break;
        case 'r': baud = atoi(optarg); break;
        case 'e': bms = atoi(optarg); break;
        case 'E': wdt = atoi(optarg); break;
        case 'F': forceOff = true; break;
        case 'D':
            level = atoi(optarg);
            // -1 is taken as 0, where brennic_err and brennic_trace both stay silent.
            if (level == -1) level = 0;
            break;
        case 'R': raw = true; break;
        default:
            usage();
            return 0;
        }
    }
    brennic_set_level(level);

    // Framing is fixed at no parity, 8 data bits and 1 stop bit; only the port and baud rate come
    // from the options.
    modbus_t *ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    if (!ctx) {
        fprintf(stderr, "Unable to create the libmodbus context\n");
        return 255;
    }
    // On a connect failure the context is freed and 255 is returned, as when it cannot be created.
    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "Connection failed:%s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 255;
    }
    // The watchdog cycle runs before the BMS cycle; each sets its own slave id, and neither result
    // changes the exit status of 0.
    if (wdt) wdt_cycle(ctx, forceOff);
    if (bms) bms_cycle(ctx, raw);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
