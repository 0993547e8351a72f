/*
 * Implements the event loop declared in evloop.h with one file-wide state record, S, which the
 * first call into the API sets up. Timeouts are linked into a pairing heap rooted at S.root, and
 * readiness records into a circular list around the sentinel S.readies. Each evloopOnce pass
 * corrects the loop clock and runs every due timeout in heap order. It then sizes the poll() wait
 * from the earliest remaining timeout, polls every registered record, corrects the clock again and
 * calls back each ready record in turn. evloopInit bumps a generation number, so records armed
 * before it read as unarmed without the forgotten heap being touched.
 */
#include "evloop.h"

#include "dbg.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <utility>
#include <time.h>
#include <unistd.h>

namespace {

// Longest poll() wait in milliseconds. It is also used when no timeout is armed, so evloopRun
// still checks S.stop and the clock is still corrected at least every 20 s.
constexpr int kMaxWaitMs = 20000;
// Spare pollfd entries added beyond the registered count whenever the array must grow, so that
// registering a few more records does not reallocate in every pass.
constexpr int kPollGrowStep = 200;

struct EvloopState {
    bool initialised = false;
    dbgModule *dbg = nullptr;
    evloopTimeout *root = nullptr;  // earliest armed timeout
    uint64_t now = 0;            // loop clock: advanced only by the corrections
    uint64_t seq = 0;            // arming counter
    // Never 0 once initialised, because 0 in evloopTimeout::armed means not armed.
    unsigned generation = 0;     // bumped by evloopInit, which forgets armed records
    evloopReady readies{};       // sentinel of the circular readiness list
    // Number of records linked in the readiness list; the poll array must hold at least this many
    // entries.
    int readyCount = 0;
    // Grows through grow() and never shrinks; its entries are rebuilt from the list in each pass.
    pollfd *pollArray = nullptr;
    int pollCapacity = 0;
    // Written by evloopStop, which may run in a signal handler, hence volatile sig_atomic_t.
    volatile sig_atomic_t stop = 0;
    // False until the first correction of a run, which then counts no elapsed time.
    bool haveLastFix = false;
    uint64_t lastFix = 0;        // monotonic microseconds
    void *(*grow)(void *, size_t) = realloc;
};
EvloopState S;

// Every public entry point calls this, so the loop works without an explicit evloopInit; only the
// first call initialises.
void ensureInit() {
    if (!S.initialised) evloopInit();
}

// Microseconds of CLOCK_MONOTONIC, e.g. 3 s and 250000 ns give 3000250.
uint64_t monotonicUsec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// A stamp from before the last evloopInit points into a heap that no longer exists, so such a
// record must be treated as unarmed and never unlinked.
bool timeoutArmed(const evloopTimeout *t) {
    return t->armed && t->armed == S.generation;
}

// Equal expiry keeps arming order.
bool runsBefore(const evloopTimeout *a, const evloopTimeout *b) {
    return a->expiry != b->expiry ? a->expiry < b->expiry : a->seq < b->seq;
}

// Links two detached heaps (either may be NULL); the later root becomes the
// first child of the earlier.
evloopTimeout *heapMeld(evloopTimeout *a, evloopTimeout *b) {
    if (!a) return b;
    if (!b) return a;
    if (runsBefore(b, a)) std::swap(a, b);
    // The later root becomes the first child, so its prev names the parent, and the old first
    // child now has b as its left sibling.
    b->prev = a;
    b->sibling = a->child;
    if (a->child) a->child->prev = b;
    a->child = b;
    return a;
}

// Two-pass pairing of a sibling list into one heap, without recursion.
evloopTimeout *heapMergePairs(evloopTimeout *first) {
    evloopTimeout *pairs = nullptr;  // melded pairs, last pair first
    // First pass melds neighbours left to right. For children c1..c5 it gives (c1 c2), (c3 c4) and
    // c5, pushed so that c5 comes out first.
    while (first) {
        evloopTimeout *a = first, *b = a->sibling;
        first = b ? b->sibling : nullptr;
        // heapMeld expects detached roots, so the links are cleared before each meld.
        a->sibling = a->prev = nullptr;
        if (b) b->sibling = b->prev = nullptr;
        evloopTimeout *m = heapMeld(a, b);
        m->sibling = pairs;
        pairs = m;
    }
    evloopTimeout *root = nullptr;
    // Second pass melds the pairs into one heap, in the example c5, then (c3 c4), then (c1 c2).
    while (pairs) {
        evloopTimeout *next = pairs->sibling;
        pairs->sibling = nullptr;
        root = heapMeld(root, pairs);
        pairs = next;
    }
    return root;
}

// Removes an armed timeout. Its children are paired into one heap, which becomes the root when t
// was the root, or is otherwise melded into the root after t is cut out. t must be armed in the
// current generation.
void timeoutUnlink(evloopTimeout *t) {
    evloopTimeout *kids = heapMergePairs(t->child);
    if (t == S.root) {
        S.root = kids;
    } else {
        // prev is the parent when t is its first child, otherwise the left sibling.
        if (t->prev->child == t)
            t->prev->child = t->sibling;
        else
            t->prev->sibling = t->sibling;
        if (t->sibling) t->sibling->prev = t->prev;
        S.root = heapMeld(S.root, kids);
    }
    t->child = t->sibling = t->prev = nullptr;
    // With armed cleared, a callback can re-arm or cancel the timeout it is running for.
    t->armed = 0;
}

// Zero once the expiry is at or before the loop clock.
uint64_t timeoutLeft(const evloopTimeout *t) {
    return t->expiry > S.now ? t->expiry - S.now : 0;
}

void readyUnlink(evloopReady *r) {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    // next set to NULL is how the rest of the file tells an unregistered record.
    r->next = r->prev = nullptr;
}

// Thanks to the sentinel, inserting before &S.readies appends at the back, and inserting before
// S.readies.next puts r at the front.
void readyInsertBefore(evloopReady *r, evloopReady *at) {
    r->next = at;
    r->prev = at->prev;
    at->prev->next = r;
    at->prev = r;
}

// Advances the loop clock by the time elapsed since the previous correction.
void timeoutFix(int where) {
    uint64_t now = monotonicUsec();
    uint64_t elapsed = 0;
    if (!S.haveLastFix) {
        dbgLog(S.dbg, dbgLevelDebug, "evloopOnce: initial time; assume 0 elapsed time");
    } else if (now < S.lastFix) {
        dbgLog(S.dbg, dbgLevelInfo, "evloopOnce: bad elapsed time (%lld usec) ignored!",
               (long long)(now - S.lastFix));
    } else {
        elapsed = now - S.lastFix;
        dbgLog(S.dbg, dbgLevelDump, "evloopTimeoutFix(%d): elapsed time is %u.%06u sec", where,
               unsigned(elapsed / 1000000u), unsigned(elapsed % 1000000u));
    }
    S.haveLastFix = true;
    S.lastFix = now;
    S.now += elapsed;
}

// Checked after each callback, so an evloopStop from a callback ends the pass before any further
// callback runs.
bool stopSeen() {
    if (S.stop) dbgLog(S.dbg, dbgLevelDebug, "LEAVE evloopOnce -- abort");
    return S.stop;
}

const char *nameOf(const char *name) {
    return name ? name : "?";
}

// Grows only when there are fewer entries than registered records; e.g. 5 records with capacity 0
// ask for 205 entries. On failure the old array and capacity stay as they were.
bool growPollArray() {
    if (S.pollCapacity >= S.readyCount) return true;
    size_t want = size_t(S.readyCount) + kPollGrowStep;
    void *p = S.grow(S.pollArray, want * sizeof(pollfd));
    if (!p) return false;
    S.pollArray = static_cast<pollfd *>(p);
    S.pollCapacity = int(want);
    return true;
}

// Overwrites the whole record, so held is cleared and next and prev read as unregistered; the
// record is polled only after evloopReadyRegister.
void readyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb, void *arg,
                 int direction) {
    *r = evloopReady{};
    r->name = name;
    r->fd = fd;
    r->direction = direction;
    r->callback = cb;
    r->arg = arg;
}

}  // namespace

void evloopInit(void) {
    S.initialised = true;
    S.dbg = dbgModuleGet("evloop");
    S.root = nullptr;
    // Skipping 0 keeps armed == 0 meaning not armed after the counter wraps.
    if (++S.generation == 0) S.generation = 1;
    S.readies.next = S.readies.prev = &S.readies;
    S.readyCount = 0;
    // Ignoring SIGPIPE makes a write to a closed socket fail with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    dbgLog(S.dbg, dbgLevelInfo, "evloopInit Done.");
}

void evloopTimeoutInit(evloopTimeout *t, const char *name, evloopCallback cb, void *arg) {
    ensureInit();
    *t = evloopTimeout{};
    t->name = name;
    t->callback = cb;
    t->arg = arg;
    dbgLog(S.dbg, dbgLevelDump, "ENTER evloopTimeoutInit `%s'", nameOf(name));
}

void evloopTimeoutRegister(evloopTimeout *t, unsigned sec, unsigned usec) {
    ensureInit();
    dbgLog(S.dbg, dbgLevelDump, "ENTER evloopTimeoutRegister `%s' %d.%06d",
           nameOf(t->name), int(sec), int(usec));
    // Re-arming an armed record first removes it, so each record is in the heap at most once.
    if (timeoutArmed(t)) timeoutUnlink(t);
    // Expiry counts from the last correction, not from the current clock: S.now 5000000 with sec 2
    // and usec 500000 gives 7500000. usec is not reduced below one second; any excess simply adds.
    t->expiry = S.now + uint64_t(sec) * 1000000u + usec;
    // A fresh sequence number places it after every timeout already armed for the same expiry.
    t->seq = ++S.seq;
    t->child = t->sibling = t->prev = nullptr;
    t->armed = S.generation;
    S.root = heapMeld(S.root, t);
}

void evloopTimeoutCancel(evloopTimeout *t) {
    ensureInit();
    if (timeoutArmed(t)) timeoutUnlink(t);
}

int evloopTimeoutRemaining(const evloopTimeout *t, unsigned *sec, unsigned *usec) {
    ensureInit();
    if (sec) *sec = 0;
    if (usec) *usec = 0;
    // Never armed, or already fired or cancelled.
    if (!t->armed) return 1;
    if (!timeoutArmed(t)) {
        // Armed before the last evloopInit, which dropped it.
        dbgLog(S.dbg, dbgLevelErr, "evloopTimeoutRemaining: BAD TIMEOUT LINK FOUND");
        return 1;
    }
    uint64_t left = timeoutLeft(t);
    if (sec) *sec = unsigned(left / 1000000u);
    if (usec) *usec = unsigned(left % 1000000u);
    return 0;
}

void evloopReadReadyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb,
                           void *arg) {
    ensureInit();
    readyCreate(r, name, fd, cb, arg, evloopDirRead);
    dbgLog(S.dbg, dbgLevelDump, "ENTER evloopReadReadyCreate '%s'", nameOf(name));
}

void evloopWriteReadyCreate(evloopReady *r, const char *name, int fd, evloopCallback cb,
                            void *arg) {
    ensureInit();
    readyCreate(r, name, fd, cb, arg, evloopDirWrite);
    dbgLog(S.dbg, dbgLevelDump, "ENTER evloopWriteReadyCreate '%s'", nameOf(name));
}

void evloopReadyRegister(evloopReady *r) {
    ensureInit();
    dbgLog(S.dbg, dbgLevelDump, "register ready '%s'", nameOf(r->name));
    // Registering a registered record moves it to the back without counting it twice.
    if (r->next)
        readyUnlink(r);
    else
        ++S.readyCount;
    readyInsertBefore(r, &S.readies);
    r->revents = 0;
}

void evloopReadyUnregister(evloopReady *r) {
    ensureInit();
    // Unregistering a record that is not registered changes nothing.
    if (!r->next) return;
    dbgLog(S.dbg, dbgLevelDump, "Unregister '%s' fd=%d", nameOf(r->name), r->fd);
    readyUnlink(r);
    --S.readyCount;
}

void evloopReadyHold(evloopReady *r, bool held) {
    // Only sets the flag; it takes effect when the next pass builds the poll array.
    r->held = held ? 1 : 0;
}

void evloopRun(void) {
    ensureInit();
    // Clears a stop request left over from an earlier run.
    S.stop = 0;
    // The first pass of this run then counts no elapsed time, so time spent outside evloopRun does
    // not expire timeouts.
    S.haveLastFix = false;
    dbgLog(S.dbg, dbgLevelInfo, "ENTER evloopRun");
    while (!S.stop) evloopOnce();
    dbgLog(S.dbg, dbgLevelInfo, "LEAVE evloopRun");
}

void evloopStop(void) {
    S.stop = 1;
}

void evloopOnce(void) {
    ensureInit();
    timeoutFix(1);

    // Each due timeout is unlinked before its callback runs, so the callback may re-arm it. S.now
    // does not advance inside this loop, so a timeout re-armed with zero delay is due again in
    // this same pass.
    for (evloopTimeout *t; (t = S.root) && t->expiry <= S.now;) {
        timeoutUnlink(t);
        dbgLog(S.dbg, dbgLevelDump, "evloopOnce call t.o. c.b. for %s", nameOf(t->name));
        t->callback(t->arg);
        dbgLog(S.dbg, dbgLevelDump, "evloopOnce return from c.b.");
        if (stopSeen()) return;
    }

    int waitMs = kMaxWaitMs;
    if (S.root) {
        // One millisecond is added so poll() does not wake before the timeout is due: 2500 usec
        // left give 3 ms.
        uint64_t ms = timeoutLeft(S.root) / 1000u + 1u;
        if (ms < uint64_t(kMaxWaitMs)) waitMs = int(ms);
    } else {
        dbgLog(S.dbg, dbgLevelDump, "evloopOnce: no timeout");
    }
    dbgLog(S.dbg, dbgLevelDump, "evloopOnce: using timeout == %d msec", waitMs);

    // Without an entry for every registered record the pass cannot poll them all, so the process
    // exits.
    if (!growPollArray()) {
        dbgLog(S.dbg, dbgLevelErr, "realloc failure! ABORT!");
        exit(13);
    }
    int n = 0;
    for (evloopReady *r = S.readies.next; r != &S.readies; r = r->next, ++n) {
        // poll() skips negative descriptors.
        S.pollArray[n].fd = r->held ? -1 : r->fd;
        S.pollArray[n].events = r->direction == evloopDirWrite ? POLLOUT : POLLIN;
        S.pollArray[n].revents = 0;
    }

    int status = poll(S.pollArray, nfds_t(n), waitMs);
    dbgLog(S.dbg, dbgLevelDump, "Awake w/ poll status %d", status);
    // A signal interrupting poll() ends the pass; the next pass corrects the clock and runs the
    // due timeouts.
    if (status < 0) {
        if (errno == EINTR)
            dbgLog(S.dbg, dbgLevelDump, "LEAVE evloopOnce -- EINTR");
        else
            dbgLog(S.dbg, dbgLevelErr, "poll error %d", errno);
        return;
    }
    // poll() timed out; the due timeouts run at the start of the next pass.
    if (status == 0) {
        dbgLog(S.dbg, dbgLevelDump, "LEAVE evloopOnce -- nothing to do");
        return;
    }

    // Ready records move to the front; they are served from there, each going
    // to the back when its turn comes, so busy descriptors take turns.
    int found = 0;
    evloopReady *r = S.readies.next;
    // Array entry i belongs to the i-th record of the list as built above. next is saved first
    // because moving r changes r->next. The walk stops once it has seen as many reporting entries
    // as poll() counted.
    for (int i = 0; i < n && r != &S.readies && found < status; ++i) {
        evloopReady *next = r->next;
        r->revents = uint16_t(S.pollArray[i].revents);
        if (r->revents) {
            ++found;
            readyUnlink(r);
            // Each record found goes before the current front, which reverses their order: records
            // found as A then B are served B first.
            readyInsertBefore(r, S.readies.next);
        }
        r = next;
    }
    // Counts the poll() wait before the callbacks run, so timeouts they arm start from after the
    // wait.
    timeoutFix(2);

    // Serves the front while it has a pending revents. Each record is cleared and moved to the
    // back before its callback, so the loop ends at the first record without a report and busy
    // descriptors take turns.
    while (S.readies.next != &S.readies && S.readies.next->revents) {
        evloopReady *ready = S.readies.next;
        ready->revents = 0;
        readyUnlink(ready);
        readyInsertBefore(ready, &S.readies);
        dbgLog(S.dbg, dbgLevelDump, "Calling Ready handler for `%s'", nameOf(ready->name));
        dbgLog(S.dbg, dbgLevelDump, "evloopOnce call ready c.b. for %s", nameOf(ready->name));
        ready->callback(ready->arg);
        dbgLog(S.dbg, dbgLevelDump, "evloopOnce return from ready c.b.");
        if (stopSeen()) return;
    }
    dbgLog(S.dbg, dbgLevelDump, "LEAVE evloopOnce");
}

void evloopPollAllocatorSet(void *(*grow)(void *ptr, size_t size)) {
    S.grow = grow ? grow : realloc;
}
