// Single-threaded event loop: named timeouts in one list sorted by expiry
// (each holding its delay after its predecessor) and named descriptor
// readiness records polled with poll(). The caller owns every record; the
// loop only links them. Time is taken from CLOCK_MONOTONIC.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*evloopCallback)(void *arg);

struct evloopTimeout {
    evloopTimeout *next, *prev;  // both NULL while not armed
    const char *name;            // not copied
    evloopCallback callback;
    void *arg;
    uint64_t delta;              // microseconds after the predecessor's expiry
};

enum { evloopDirRead = 1, evloopDirWrite = 2 };

struct evloopReady {
    evloopReady *next, *prev;    // both NULL while not registered
    const char *name;            // not copied
    int fd;
    int direction;               // evloopDirRead (POLLIN) or evloopDirWrite (POLLOUT)
    evloopCallback callback;
    void *arg;
    uint16_t revents;            // non-zero: callback pending in this pass
};

void evloopInit(void);

void evloopTimeoutInit(evloopTimeout *t, const char *name, evloopCallback cb, void *arg);
void evloopTimeoutRegister(evloopTimeout *t, unsigned sec, unsigned usec);
void evloopTimeoutCancel(evloopTimeout *t);
int evloopTimeoutRemaining(const evloopTimeout *t, unsigned *sec, unsigned *usec);

void evloopReadReadyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb,
                           void *arg);
void evloopWriteReadyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb,
                            void *arg);
void evloopReadyRegister(evloopReady *r);
void evloopReadyUnregister(evloopReady *r);

void evloopRun(void);
void evloopStop(void);  // async-signal-safe
void evloopOnce(void);

// Test seam: replaces the allocator that grows the poll array (NULL restores
// realloc), so tests can make the growth fail.
void evloopPollAllocatorSet(void *(*grow)(void *ptr, size_t size));
