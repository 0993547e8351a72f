/*
 * Runs the event framework. Modules register a table of event slots and listeners subscribe per
 * (module, event). A post copies its data into a block taken from a size-class pool and appends it
 * to the FIFO of its priority. A zero-delay evloop timer runs mdEventDispatch, which serves the
 * queues from priority 0 upward, runs each event's listeners in registration order, keeps timing
 * statistics and returns the block to the pool. mdState lives in mdS and is rebuilt by mdInit; the
 * dispatch guard and the outbound-byte flow control that holds back intakes sit outside it and
 * survive.
 */
#include "module.h"

#include "dbg.h"
#include "evloop.h"
#include "internal.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A listener node. Each entry keeps both head and tail, so a new listener is appended without
// walking the list.
struct mdListener {
    mdEventCB EventCB;
    mdListener *next;
};

struct mdEventEntry {
    mdListener *head, *tail;    // registration order
    mdEventStat stat;
};

// An EventNum of 0 with a null EventTable means the module registered no events.
struct mdModuleTable {
    int EventNum;
    mdEventEntry *EventTable;
};

// An event and its copy of the data share one block. Freed blocks wait for
// the next event of their size class: the uplink path posts and frees one
// event per datagram. Under AddressSanitizer none are kept, so that a
// listener holding on to ev->Data is caught.
constexpr size_t mdHeaderBytes =
    (sizeof(mdEvent) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
// Class c holds blocks of (c+1)*128 bytes, header included.
constexpr size_t mdPoolClassBytes = 128;
constexpr int mdPoolClasses = 32;  // blocks up to 4 KiB
#if defined(__SANITIZE_ADDRESS__)
constexpr int mdPoolKeep = 0;
#else
constexpr int mdPoolKeep = 64;     // per class
#endif

// free[c] is a stack of freed blocks linked through mdEvent::next, and count[c] caps it at
// mdPoolKeep.
struct mdPool {
    mdEvent *free[mdPoolClasses];
    int count[mdPoolClasses];
};

// Holds one FIFO of events per priority, with head, tail and a length in queueLen.
struct mdState {
    bool initialised;
    dbgModule *dbg;
    mdModuleTable modules[mdModuleID_MaxNum];
    mdInitCB initCB[mdModuleID_MaxNum];
    mdEvent *head[mdEventPriority_MaxNum], *tail[mdEventPriority_MaxNum];
    int queueLen[mdEventPriority_MaxNum];
    int threshold;              // a later queue waits until it holds this many
    int margin;                 // a run drains a queue down to threshold - margin
    // Armed with zero delay whenever an event is posted or a run leaves work behind.
    evloopTimeout dispatchTimer;
    mdPool pool;
};

// Zero at program start, so initialised is false and the first API call runs mdInit.
mdState mdS;
int (*mdGuard)(void);  // outside mdS: mdInit keeps it

// Outside mdS too: the writers' bytes outlive a restart of the framework.
constexpr int mdIntakeMax = 4;
// outbound is a running byte count kept by mdOutboundAdd. held lists the intakes paused by
// mdIntakeHold, at most mdIntakeMax of them.
struct mdFlow {
    long outbound;
    evloopReady *held[mdIntakeMax];
    int heldCount;
};
mdFlow mdF;

// Programming errors: report where and why, then end the process.
[[noreturn]] __attribute__((format(printf, 4, 5))) void
mdAssertFail(int line, const char *func, const char *cond, const char *fmt, ...)
{
    fprintf(stderr, "%s:%d: Assertion error in function '%s' for condition '%s': ", "module",
            line, func, cond);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    // All output streams are flushed before exit(1), so buffered log lines are not lost.
    fflush(nullptr);
    exit(1);
}

// The line numbers are part of the message that operators match on.
#define MD_ASSERT(line, cond, ...) \
    ((cond) ? (void)0 : mdAssertFail(line, __func__, #cond, __VA_ARGS__))

void mdEventDispatch(void *);

// Every registering or posting entry calls this first, so it works before any explicit mdInit.
void mdEnsureInit()
{
    if (!mdS.initialised)
        mdInit();
}

// Size class of a block holding `dataLen` bytes of data; mdPoolClasses and
// above are not kept.
size_t mdPoolClass(uint32_t dataLen)
{
    // Header plus data is rounded up to 128-byte units, less one. A total of 128 bytes gives class
    // 0, 129 gives class 1, 4096 gives class 31, and 4097 gives class 32, which is not pooled.
    return (mdHeaderBytes + dataLen + mdPoolClassBytes - 1) / mdPoolClassBytes - 1;
}

mdEvent *mdAllocEvent(uint32_t dataLen)
{
    size_t cls = mdPoolClass(dataLen);
    mdEvent *ev = nullptr;
    // A pooled block of the same class is reused when one waits. Otherwise a block of the full
    // class size is allocated, so any later event of that class can reuse it.
    if (cls < mdPoolClasses && (ev = mdS.pool.free[cls])) {
        mdS.pool.free[cls] = ev->next;
        mdS.pool.count[cls]--;
    } else {
        ev = static_cast<mdEvent *>(
            malloc(cls < mdPoolClasses ? (cls + 1) * mdPoolClassBytes : mdHeaderBytes + dataLen));
    }
    // A failed allocation ends the process.
    MD_ASSERT(134, ev, "Memory allocation failure");
    *ev = mdEvent{};
    // Data stays null for zero-length events. The payload starts mdHeaderBytes in, a multiple of
    // max_align_t alignment, so any payload type is aligned.
    if (dataLen) {
        ev->Data = reinterpret_cast<char *>(ev) + mdHeaderBytes;
        ev->DataLen = dataLen;
    }
    return ev;
}

void mdFreeEvent(mdEvent *ev)
{
    // The class comes from the same DataLen the allocation saw, so the block returns to the class
    // it was sized for. Blocks past 4 KiB, or beyond the keep limit of a class, are freed.
    size_t cls = mdPoolClass(ev->DataLen);
    if (cls < mdPoolClasses && mdS.pool.count[cls] < mdPoolKeep) {
        ev->next = mdS.pool.free[cls];
        mdS.pool.free[cls] = ev;
        mdS.pool.count[cls]++;
        return;
    }
    free(ev);
}

void mdReleaseAll()
{
    // Queued events go through mdFreeEvent, which may push them onto the pool. This is why the
    // pool lists are freed last.
    for (auto &m : mdS.modules) {
        for (int i = 0; i < m.EventNum; i++) {
            for (mdListener *l = m.EventTable[i].head; l;) {
                mdListener *next = l->next;
                free(l);
                l = next;
            }
        }
        free(m.EventTable);
    }
    for (mdEvent *ev : mdS.head) {
        while (ev) {
            mdEvent *next = ev->next;
            mdFreeEvent(ev);
            ev = next;
        }
    }
    for (mdEvent *ev : mdS.pool.free) {
        while (ev) {
            mdEvent *next = ev->next;
            free(ev);
            ev = next;
        }
    }
}

mdEvent *mdGetEvent(int Priority)
{
    dbgLog(mdS.dbg, dbgLevelDump, "Enter %s", "mdGetEvent");
    // Clearing tail when the queue empties keeps the append in mdCreateEvent correct. queueLen is
    // lowered by mdEventDestroy, not here.
    mdEvent *ev = mdS.head[Priority];
    if (ev) {
        mdS.head[Priority] = ev->next;
        if (!ev->next)
            mdS.tail[Priority] = nullptr;
        ev->next = nullptr;
    }
    return ev;
}

void mdRunListeners(mdEvent *ev)
{
    mdModuleTable *ModuleTable = &mdS.modules[ev->ModuleID];
    // An event id past the module's table is logged and skipped.
    if (ev->EventID >= ModuleTable->EventNum) {
        dbgLog(mdS.dbg, dbgLevelErr, "%s: Invalid event id!", "mdEventDestroy");
        return;
    }
    mdEventEntry *entry = &ModuleTable->EventTable[ev->EventID];
    if (!entry->head) {
        dbgLog(mdS.dbg, dbgLevelInfo, "%s: There is no listeners on event %d", "mdEventDestroy",
               ev->EventID);
        return;
    }
    dbgLog(mdS.dbg, dbgLevelDump, "%s: Dispatch event %d from module %d", "mdEventDestroy",
           ev->EventID, ev->ModuleID);
    struct timespec start, end, elapsed;
    tarndMonotonicNow(&start);
    // Listeners run in registration order on the same event. The time measured covers all of them
    // together and is added to Total, with Count and Longest updated.
    for (mdListener *l = entry->head; l; l = l->next)
        l->EventCB(ev);
    tarndMonotonicNow(&end);
    tarndTimeDiff(&end, &start, &elapsed);
    tarndTimeAdd(&elapsed, &entry->stat.Total);
    entry->stat.Count++;
    if (tarndIsTimeBefore(&entry->stat.Longest, &elapsed))
        entry->stat.Longest = elapsed;
}

// Dispatches the event to its listeners and releases it.
void mdEventDestroy(mdEvent **Event, int Priority)
{
    dbgLog(mdS.dbg, dbgLevelDump, "Enter %s", "mdEventDestroy");
    MD_ASSERT(191, *Event, "Event is NULL");
    // The length drops and the block is freed even when no listener ran.
    if ((*Event)->ModuleID < mdModuleID_MaxNum)
        mdRunListeners(*Event);
    mdS.queueLen[Priority]--;
    dbgLog(mdS.dbg, dbgLevelDump, "%s: Priority=%d, QueueLen=%d\n", "mdEventDestroy", Priority,
           mdS.queueLen[Priority]);
    mdFreeEvent(*Event);
    *Event = nullptr;
}

// false when the guard holds the events back.
bool mdServeOne(int Priority)
{
    // Checked before each event: a nonzero guard leaves the queue untouched and ends the run.
    if (mdGuard && mdGuard())
        return false;
    mdEvent *ev = mdGetEvent(Priority);
    if (ev)
        mdEventDestroy(&ev, Priority);
    return true;
}

// One run: priority 0 first. A later queue is served in the same run only
// when it has grown to the threshold, so a busy high priority cannot starve
// it for ever; a long queue is drained down to threshold - margin at once.
void mdEventDispatch(void *)
{
    // earlierBusy means a higher priority was served in this run. With threshold 512 and margin
    // 12, a lower queue behind a served one waits while it holds under 512. At 512 or more it
    // serves one event and then keeps going while its length exceeds 500, ending at 500. The first
    // nonempty queue serves a single event unless it holds more than 500.
    bool earlierBusy = false, workLeft = false;
    for (int p = 0; p < mdEventPriority_MaxNum; p++) {
        if (!mdS.head[p])
            continue;
        if (earlierBusy && mdS.queueLen[p] < mdS.threshold) {
            workLeft = true;
            continue;
        }
        earlierBusy = true;
        if (!mdServeOne(p))
            return;  // mdDispatchResume starts the next run
        while (mdS.head[p] && mdS.queueLen[p] > mdS.threshold - mdS.margin)
            if (!mdServeOne(p))
                return;
        if (mdS.head[p])
            workLeft = true;
    }
    // Leftover work re-arms the timer with zero delay rather than looping here.
    if (workLeft)
        evloopTimeoutRegister(&mdS.dispatchTimer, 0, 0);
}

} // namespace

extern "C" void mdInit(void)
{
    // A second call cancels the timer and frees everything before zeroing mdS. mdGuard and mdF are
    // kept.
    if (mdS.initialised) {
        evloopTimeoutCancel(&mdS.dispatchTimer);
        mdReleaseAll();
    }
    mdS = mdState{};
    // These are the threshold and margin that mdEventDispatch uses.
    mdS.threshold = 512;
    mdS.margin = 12;
    mdS.dbg = dbgModuleGet("md");
    evloopTimeoutInit(&mdS.dispatchTimer, "mdS.EventDispatchTimer", mdEventDispatch, nullptr);
    mdS.initialised = true;
    dbgLog(mdS.dbg, dbgLevelInfo, "mdInit Done.");
}

extern "C" void mdListenInitCBRegister(int ModuleID, mdInitCB CB)
{
    mdEnsureInit();
    MD_ASSERT(44, !(ModuleID >= mdModuleID_MaxNum || !CB), "Invalid parameters: ModuleID %d, CB %p",
              ModuleID, (void *)CB);
    // A negative ModuleID passes the assertion and is ignored here.
    if (ModuleID < 0)
        return;
    mdS.initCB[ModuleID] = CB;
}

extern "C" void mdListenInitCBRun(void)
{
    mdEnsureInit();
    for (mdInitCB cb : mdS.initCB)
        if (cb)
            cb();
}

extern "C" int mdEventTableRegister(int ModuleID, int EventNum)
{
    mdEnsureInit();
    dbgLog(mdS.dbg, dbgLevelDump, "Enter %s", "mdEventTableRegister");
    // EventNum must be 1..256. A negative value passes the assertion and returns -1.
    MD_ASSERT(84, !(ModuleID >= mdModuleID_MaxNum || !EventNum || EventNum > 256),
              "Invalid parameters: ModuleID %d, EventNum %d", ModuleID, EventNum);
    if (ModuleID < 0 || EventNum < 0)
        return -1;
    mdModuleTable *ModuleTable = &mdS.modules[ModuleID];
    // Registering again returns 0 with the same count and -1 with another; the table is never
    // resized.
    if (ModuleTable->EventTable) {
        dbgLog(mdS.dbg, dbgLevelInfo, "%s: Event table is already registered.",
               "mdEventTableRegister");
        return ModuleTable->EventNum == EventNum ? 0 : -1;
    }
    // calloc leaves every entry with no listeners and zeroed statistics.
    ModuleTable->EventTable = (mdEventEntry *)calloc((size_t)EventNum, sizeof(mdEventEntry));
    MD_ASSERT(96, ModuleTable->EventTable, "Memory allocation failure");
    ModuleTable->EventNum = EventNum;
    return 0;
}

extern "C" int mdListenTableRegister(int ModuleID, int EventID, mdEventCB EventCB)
{
    mdEnsureInit();
    dbgLog(mdS.dbg, dbgLevelDump, "Enter %s", "mdListenTableRegister");
    MD_ASSERT(220, !(ModuleID >= mdModuleID_MaxNum || !EventCB),
              "Invalid parameters: ModuleID %d, EventCB %p", ModuleID, (void *)EventCB);
    // With a negative ModuleID the zero table fails the next assertion, so the modules array is
    // not indexed with it.
    static mdModuleTable none{};
    mdModuleTable *ModuleTable = ModuleID >= 0 ? &mdS.modules[ModuleID] : &none;
    MD_ASSERT(225, ModuleTable->EventNum && ModuleTable->EventNum > EventID,
              "Event table is not registered yet!");
    // A negative EventID passes the assertion and returns -1.
    if (EventID < 0)
        return -1;
    mdListener *ListenNode = (mdListener *)calloc(1, sizeof(mdListener));
    MD_ASSERT(233, ListenNode, "Memory allocation failure");
    ListenNode->EventCB = EventCB;
    mdEventEntry *entry = &ModuleTable->EventTable[EventID];
    // Appending at the tail keeps registration order for dispatch.
    if (entry->tail)
        entry->tail->next = ListenNode;
    else
        entry->head = ListenNode;
    entry->tail = ListenNode;
    return 0;
}

extern "C" int mdCreateEvent(int ModuleID, int Priority, int EventID, const void *Data,
                             uint32_t DataLen)
{
    mdEnsureInit();
    dbgLog(mdS.dbg, dbgLevelDump, "Enter %s", "mdCreateEvent");
    MD_ASSERT(120, !(Priority >= mdEventPriority_MaxNum || ModuleID >= mdModuleID_MaxNum),
              "Invalid parameters: Priority %d, ModuleID %d", Priority, ModuleID);
    if (ModuleID < 0 || Priority < 0)
        return -1;
    const mdModuleTable *ModuleTable = &mdS.modules[ModuleID];
    // An event nobody listens to is not queued: it returns -1 and allocates nothing.
    if (EventID < 0 || EventID >= ModuleTable->EventNum || !ModuleTable->EventTable[EventID].head)
        return -1;

    // With null Data the length is ignored and the event carries no data.
    mdEvent *Event = mdAllocEvent(Data ? DataLen : 0);
    Event->ModuleID = (uint8_t)ModuleID;
    Event->EventID = (uint16_t)EventID;
    if (Event->Data)
        memcpy(Event->Data, Data, DataLen);

    if (mdS.tail[Priority])
        mdS.tail[Priority]->next = Event;
    else
        mdS.head[Priority] = Event;
    mdS.tail[Priority] = Event;
    mdS.queueLen[Priority]++;
    dbgLog(mdS.dbg, dbgLevelDump, "%s: Priority=%d, QueueLen=%d\n", "mdCreateEvent", Priority,
           mdS.queueLen[Priority]);
    // Each post arms the dispatch timer with zero delay.
    evloopTimeoutRegister(&mdS.dispatchTimer, 0, 0);
    return 0;
}

extern "C" void mdDispatchGuardSet(int (*guard)(void))
{
    // A null guard lets every dispatch run.
    mdGuard = guard;
}

extern "C" void mdDispatchResume(void)
{
    if (!mdS.initialised)
        return;
    // The timer is re-armed only if some queue holds events.
    for (const mdEvent *head : mdS.head)
        if (head) {
            evloopTimeoutRegister(&mdS.dispatchTimer, 0, 0);
            return;
        }
}

extern "C" void mdOutboundAdd(long Bytes)
{
    // Negative adjustments clamp at 0. Held intakes are all released once the count is at or below
    // mdOutboundLowBytes.
    mdF.outbound += Bytes;
    if (mdF.outbound < 0)
        mdF.outbound = 0;
    if (mdF.outbound > mdOutboundLowBytes)
        return;
    for (int i = 0; i < mdF.heldCount; i++)
        evloopReadyHold(mdF.held[i], false);
    mdF.heldCount = 0;
}

extern "C" long mdOutboundBytes(void)
{
    return mdF.outbound;
}

extern "C" int mdIntakeHold(struct evloopReady *Intake)
{
    // Returns 1 while the count is above mdOutboundHighBytes, telling the intake to stop. An
    // intake already held is not added again.
    if (mdF.outbound <= mdOutboundHighBytes)
        return 0;
    if (!Intake->held) {
        // More intakes than places: the surplus is refused without a hold
        // and its caller comes back on its next readiness.
        if (mdF.heldCount == mdIntakeMax)
            return 1;
        mdF.held[mdF.heldCount++] = Intake;
        evloopReadyHold(Intake, true);
    }
    return 1;
}

extern "C" const mdEventStat *mdEventStatGet(int ModuleID, int EventID)
{
    // Returns nullptr for out-of-range ids or for a module without a table.
    if (ModuleID < 0 || ModuleID >= mdModuleID_MaxNum || EventID < 0)
        return nullptr;
    const mdModuleTable *t = &mdS.modules[ModuleID];
    return EventID < t->EventNum ? &t->EventTable[EventID].stat : nullptr;
}

extern "C" int mdQueueLen(int Priority)
{
    // An out-of-range priority reports 0.
    if (Priority < 0 || Priority >= mdEventPriority_MaxNum)
        return 0;
    return mdS.queueLen[Priority];
}
