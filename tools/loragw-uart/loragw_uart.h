// Our stand-in for the radio vendor's UART and YMODEM entry points, written
// from what radio-mcu-tool expects of them:
//   lgw_uart_init  fills the UART record (line handle first, then the
//                  open, close, write and read operations)
//   crc_check      CRC-16/XMODEM of a byte range
//   htoles         a 16-bit value in little-endian byte order
//   YmodemInit, YmodemTransmit (ymodem.h) the YMODEM sender
#pragma once

#include <cstdint>

extern "C" {

// Baud-rate codes taken by the open operation.
enum lgw_uart_baud { UB115200 = 0, UB230400 = 1, UB460800 = 2, UB921600 = 3 };

struct lgw_uart_s;
typedef int (*lgw_uart_open_t)(const char *device, struct lgw_uart_s *uart, int baudCode);
typedef int (*lgw_uart_close_t)(int handle);
typedef int (*lgw_uart_write_t)(int handle, const uint8_t *data, int count);
typedef int (*lgw_uart_read_t)(int handle, uint8_t *buffer, int size);

typedef struct lgw_uart_s {
    int handle;  // the line's descriptor, -1 while closed
    // 0 on success; raw 8N1 at the code's speed, no controlling terminal.
    lgw_uart_open_t open;
    lgw_uart_close_t close;  // 0 on success
    // Returns the count written (all of it unless the line failed).
    lgw_uart_write_t write;
    // Waits up to 1 s for the first byte, then gathers until size bytes or
    // about 20 ms of quiet. Returns the count, below 1 on failure or silence.
    lgw_uart_read_t read;
} lgw_uart_t;

// 0 on success.
int lgw_uart_init(lgw_uart_t *uart);

// Drops input that arrived but was not read yet.
void lgw_uart_discard_input(int handle);

uint16_t crc_check(const uint8_t *data, int count);
uint16_t htoles(uint16_t value);

}  // extern "C"
