// radio-mcu-tool's routines: the radio module MCU's command frames over the
// UART layer, the verbs, and the data source of the YMODEM firmware update.
//
// Frame (little-endian): 0x52, command, u16 total length (CRC included),
// data, u16 CRC-16/XMODEM of everything before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loragw_uart.h"

extern "C" {

inline constexpr uint8_t MCU_START = 0x52;
inline constexpr int MCU_FRAME_OVERHEAD = 6;
enum mcu_command {
    MCU_CMD_VERSION = 0x01,
    MCU_CMD_BOOT = 0x02,
    MCU_CMD_REBOOT = 0x05,
    MCU_CMD_TIMER = 0x06,
    MCU_CMD_STATE = 0x07,
    MCU_CMD_PUBLIC_NETWORK = 0x08,
};
inline constexpr size_t DEV_NAME_MAX = 39;
inline constexpr size_t BIN_FILE_MAX = 63;

// Program data.
extern int bin_data_source;  // 1: the built-in image, 0: bin_file
extern const char *bin_file_default;
extern const char *boot_version_header;
extern char bin_file[BIN_FILE_MAX + 1];
extern int bin_fd;  // -1 when no file is open
extern int fileSize, fileCount;

// Builds a frame; returns its length.
int mcu_frame(uint8_t command, const uint8_t *data, int dataLen, uint8_t *out);

// 0 when a reply with a sound length and CRC arrived, -1 otherwise.
int test_rw_cmd(lgw_uart_t uart, const uint8_t *request, uint8_t *reply, int dumpLen,
                int replySize, int requestLen);

int test_lgw_read_version(lgw_uart_t uart);
int test_lgw_read_timer(lgw_uart_t uart);
int test_lgw_set_reboot(lgw_uart_t uart);
int test_lgw_write_public_network(lgw_uart_t uart);
int test_lgw_read_state(lgw_uart_t uart);
int test_lgw_update_version(lgw_uart_t uart);

// Data source of the update (see ymodem.h for events and results).
int transmit_callback_by_ymodem(int event, uint8_t *buffer, int *size);

void sleep_ms(int ms);
void show_help(const char *name);
void sighandler(int sig);

}  // extern "C"
