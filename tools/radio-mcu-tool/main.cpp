// radio-mcu-tool: reads the radio module MCU's version, timer and state,
// sets its public-network flag, reboots it, or updates its firmware.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "radio_mcu.h"

int main(int argc, char **argv)
{
    // Line-buffered even into a file, so nothing is lost when SIGINT ends us.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, sighandler);
    if (argc < 3 || argc > 5) {
        show_help(argv[0]);
        return 0;
    }
    const char *option = argv[1];
    const char *devName = argv[2];
    // A cut name would open another device or file: refuse instead.
    if (strlen(devName) > DEV_NAME_MAX) {
        printf("DevName too long: at most %zu characters.\n", DEV_NAME_MAX);
        return 0;
    }
    if (argc == 5 && strlen(argv[4]) > BIN_FILE_MAX) {
        printf("BinFile too long: at most %zu characters.\n", BIN_FILE_MAX);
        return 0;
    }
    printf("DevName: %s\n", devName);
    int baudCode = argc >= 4 ? atoi(argv[3]) : 0;
    lgw_uart_t uart;
    if (lgw_uart_init(&uart) != 0) {
        puts("Uart init failed.");
        return 0;
    }
    if (uart.open(devName, &uart, baudCode) != 0) {
        puts("Uart open failed.");
        return 0;
    }
    if (strcmp(option, "-u") == 0 && argc == 5) {
        strcpy(bin_file, argv[4]);
        bin_data_source = 0;
    }
    struct Verb {
        const char *option;
        int (*run)(lgw_uart_t);
    };
    static const Verb verbs[] = {
        {.option = "-v", .run = test_lgw_read_version},
        {.option = "-t", .run = test_lgw_read_timer},
        {.option = "-r", .run = test_lgw_set_reboot},
        {.option = "-p", .run = test_lgw_write_public_network},
        {.option = "-s", .run = test_lgw_read_state},
        {.option = "-u", .run = test_lgw_update_version},
    };
    const Verb *verb = nullptr;
    for (const Verb &v : verbs)
        if (strcmp(option, v.option) == 0)
            verb = &v;
    if (verb)
        verb->run(uart);
    else
        show_help(argv[0]);
    if (uart.close(uart.handle) != 0)
        puts("Uart close failed.");
    return 0;
}
