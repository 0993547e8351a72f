// Single-threaded event loop: named timeouts kept in a pairing heap ordered
// by expiry (equal expiry: first armed, first run) and named descriptor
// readiness records polled with poll(). The caller owns every record; the
// loop only links them, so arming never allocates. Time is taken from
// CLOCK_MONOTONIC and advances for the timeouts only at the corrections at
// the start of a pass and after poll() reported ready descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*evloopCallback)(void *arg);

struct evloopTimeout {
    evloopTimeout *child;        // first of its subheaps
    evloopTimeout *sibling;      // next subheap under the same parent
    evloopTimeout *prev;         // parent (first child) or left sibling; NULL for the root
    const char *name;            // not copied
    evloopCallback callback;
    void *arg;
    uint64_t expiry;             // loop clock, microseconds
    uint64_t seq;                // arming order: breaks ties of expiry
    unsigned armed;              // loop generation it was armed in; 0 while not armed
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
    uint8_t held;                // stays registered but is not polled
};

void evloopInit(void);

void evloopTimeoutInit(evloopTimeout *t, const char *name, evloopCallback cb, void *arg);
void evloopTimeoutRegister(evloopTimeout *t, unsigned sec, unsigned usec);
void evloopTimeoutCancel(evloopTimeout *t);
// 0 and the time left as of the last correction while armed (constant time,
// cheap enough to ask whether a timeout runs); 1 and zeros otherwise.
int evloopTimeoutRemaining(const evloopTimeout *t, unsigned *sec, unsigned *usec);

void evloopReadReadyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb,
                           void *arg);
void evloopWriteReadyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb,
                            void *arg);
void evloopReadyRegister(evloopReady *r);
void evloopReadyUnregister(evloopReady *r);
// A held record keeps its place and registration but is left out of poll()
// until released; creating the record again releases it.
void evloopReadyHold(evloopReady *r, bool held);

void evloopRun(void);
void evloopStop(void);  // async-signal-safe
void evloopOnce(void);

// Test seam: replaces the allocator that grows the poll array (NULL restores
// realloc), so tests can make the growth fail.
void evloopPollAllocatorSet(void *(*grow)(void *ptr, size_t size));
