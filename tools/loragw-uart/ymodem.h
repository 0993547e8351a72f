// YMODEM sender of the radio-module layer, one protocol step per
// YmodemTransmit call, fed by a data source:
//   YmodemInit      binds the line and the retry and wait budgets
//   YmodemTransmit  sends the next packet and takes the receiver's answer
#pragma once

#include <cstdint>

extern "C" {

// Control codes: the data source's results and YmodemTransmit's.
enum ymodem_code {
    YMODEM_EOT = 4,       // source: no more data
    YMODEM_COMPLETE = 5,  // transmit: the batch has been received
    YMODEM_BLOCK = 6,     // source: a block is ready (ACK in protocol terms)
    YMODEM_CANCEL = 24,   // source: stop; transmit: the transfer was cancelled
};

// Events passed to the data source.
enum ymodem_event {
    YMODEM_EV_HEADER = 0,  // block 0: name, NUL, size in decimal, NUL
    YMODEM_EV_DATA = 1,    // the next data block
    YMODEM_EV_END = 2,     // the transfer is complete
    YMODEM_EV_ABORT = 3,   // the transfer was cancelled
};

// Fills buffer (at least 1024 bytes) and sets size to 128 or 1024.
typedef int (*ymodem_source_t)(int event, uint8_t *buffer, int *size);
typedef int (*ymodem_read_t)(int handle, uint8_t *buffer, int size);
typedef int (*ymodem_write_t)(int handle, const uint8_t *data, int count);

typedef struct ymodem_s {
    int handle;
    ymodem_read_t read;
    ymodem_write_t write;
    ymodem_source_t source;
    // Budgets from YmodemInit.
    int answer_wait_ms;  // how long one step waits for the receiver's answer
    int max_retries;     // steps one packet may take with NAK or silence
    int start_wait_ms;   // how long one step waits for the receiver's 'C'
    // Progress.
    int state;
    int retries;
    uint8_t block_number;
    int block_size;  // data bytes of the packet
    int packet_len;  // bytes of the pending packet, 0 when none is pending
    int sent;        // the pending packet has been sent and awaits its answer
    uint8_t packet[3 + 1024 + 2];
} ymodem_t;

// answerWaitMs: how long one step waits for the answer to a packet (ACK, NAK
// or CAN); maxRetries: how many steps one packet may take with NAK or
// silence before the transfer is cancelled; startWaitMs: how long one step
// waits for the receiver's 'C'. The radio MCU update uses 499, 10, 999. The
// caller sets read, write and source afterwards.
void YmodemInit(ymodem_t *ctx, int handle, int answerWaitMs, int maxRetries, int startWaitMs);

// Returns YMODEM_COMPLETE when the batch has ended, YMODEM_CANCEL when the
// transfer was cancelled (the receiver has been sent CAN), 0 while going on.
int YmodemTransmit(ymodem_t *ctx);

}  // extern "C"
