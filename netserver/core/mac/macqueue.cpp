#include "mac/macqueue.h"

#include <cstring>

static uint8_t nextSlot(uint8_t i)
{
    return uint8_t((i + 1) % LW_MAC_QUEUE_SLOTS);
}

bool lwMacQueueEmpty(const lwMacCmdQueue *q)
{
    return q->read == q->write;
}

bool lwMacQueueFull(const lwMacCmdQueue *q)
{
    return nextSlot(q->write) == q->read;
}

int lwMacQueuePush(lwMacCmdQueue *q, size_t len, const uint8_t *cmd)
{
    if (len == 0 || len > LW_MAC_CMD_MAX || lwMacQueueFull(q))
        return 0;
    uint8_t *s = q->slot[q->write];
    s[0] = uint8_t(len);
    memcpy(s + 1, cmd, len);
    q->write = nextSlot(q->write);
    q->bytes = uint16_t(q->bytes + len);
    return int(len);
}

void lwMacQueueDrain(lwMacCmdQueue *q, size_t max, uint8_t *buf, size_t *size,
                     lwMacQueueTrace trace, void *arg)
{
    while (!lwMacQueueEmpty(q)) {
        const uint8_t *s = q->slot[q->read];
        size_t len = s[0];
        bool fits = *size + len <= max;
        if (trace)
            trace(s + 1, len, fits, *size, max, arg);
        if (fits) {
            memcpy(buf + *size, s + 1, len);
            *size += len;
        }
        q->bytes = uint16_t(q->bytes - len);
        q->read = nextSlot(q->read);
    }
}
