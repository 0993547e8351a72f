// Per-device queue of MAC commands waiting to go down in FOpts or on FPort 0.
#pragma once

#include <cstddef>
#include <cstdint>

#define LW_MAC_QUEUE_SLOTS 8
#define LW_MAC_CMD_MAX 7

// 8 slots of {length, up to 7 command bytes}; one slot stays free so that
// rd == wr means empty: 7 commands fit.
struct lwMacCmdQueue {
    uint8_t slot[LW_MAC_QUEUE_SLOTS][1 + LW_MAC_CMD_MAX];
    uint8_t wr;
    uint8_t rd;
    uint16_t bytes;  // command bytes queued
};

// Appends one command; returns its length, or 0 when the queue is full or
// the command does not fit a slot.
int lwMacQueuePush(lwMacCmdQueue *q, size_t len, const uint8_t *cmd);

// Called for each command dequeued; `taken` is false for a command dropped
// because it did not fit.
typedef void (*lwMacQueueTrace)(const uint8_t *cmd, size_t len, bool taken, size_t size,
                                size_t max, void *arg);

// Drains the queue in order: commands that fit into `max` bytes (counting
// what `*size` already holds) are appended to `buf`, the others are dropped.
void lwMacQueueDrain(lwMacCmdQueue *q, size_t max, uint8_t *buf, size_t *size,
                     lwMacQueueTrace trace, void *arg);

bool lwMacQueueEmpty(const lwMacCmdQueue *q);
bool lwMacQueueFull(const lwMacCmdQueue *q);
