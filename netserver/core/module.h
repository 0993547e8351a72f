// Module and event framework. A producer posts an event addressed by its
// module ID and an event number, with a block of data that the framework
// copies (into the event's own block, reused for later events); the event waits in one of two priority FIFOs and is later
// dispatched, from an event-loop timeout, to every listener registered for
// it in registration order. The copy is freed when the last listener returns.
#pragma once
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    mdModuleID_MaxNum = 7,      // module IDs 0..6
    mdEventPriority_MaxNum = 2, // 0 is served first; producers use 1
};

typedef struct mdEvent {
    struct mdEvent *next;
    uint16_t EventID;
    uint8_t ModuleID;
    uint32_t DataLen;
    void *Data;                 // framework's copy; NULL without data
} mdEvent;

// Listeners must not keep ev->Data beyond the call.
typedef void (*mdEventCB)(mdEvent *ev);
typedef void (*mdInitCB)(void);

// Dispatch statistics of one (module, event) entry.
typedef struct mdEventStat {
    uint64_t Count;
    struct timespec Total;
    struct timespec Longest;
} mdEventStat;

// (Re)starts the framework; a second call drops all tables and queued events.
void mdInit(void);
int mdEventTableRegister(int ModuleID, int EventNum);
int mdListenTableRegister(int ModuleID, int EventID, mdEventCB EventCB);
// 0 when queued; -1 when no table or no listener exists for the event.
int mdCreateEvent(int ModuleID, int Priority, int EventID, const void *Data, uint32_t DataLen);
void mdListenInitCBRegister(int ModuleID, mdInitCB CB);
void mdListenInitCBRun(void);

// Runs before every event is handed on (NULL: nothing). Whatever an event's
// listeners send out may depend on state its producer has not yet made
// durable; the guard makes it so first and answers 0, or answers nonzero to
// hold every event back until the producer calls mdDispatchResume (so that
// one write covers the changes behind many events). Kept across mdInit.
void mdDispatchGuardSet(int (*guard)(void));
void mdDispatchResume(void);

// Intake flow control. Writers report the bytes they have taken on and still
// hold (mdOutboundAdd, negative once sent, or acknowledged where the peer
// acknowledges, or dropped). While that backlog
// is above mdOutboundHighBytes, mdIntakeHold holds the intake's readiness
// record (it stays out of poll, so the backlog waits in the kernel's bounded
// socket buffer instead of the daemon's memory) and answers nonzero; held
// records are polled again once the backlog is down to mdOutboundLowBytes.
// Kept across mdInit.
enum {
    mdOutboundHighBytes = 4 * 1024 * 1024,
    mdOutboundLowBytes = mdOutboundHighBytes / 2,
};
struct evloopReady;
void mdOutboundAdd(long Bytes);
long mdOutboundBytes(void);
int mdIntakeHold(struct evloopReady *Intake);

// Statistics of an entry, or NULL when the module or event has no table.
const mdEventStat *mdEventStatGet(int ModuleID, int EventID);
// Number of events waiting at a priority.
int mdQueueLen(int Priority);

#ifdef __cplusplus
}
#endif
