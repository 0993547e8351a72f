/*
 * Provides buffered readers and writers on descriptors driven by the event loop. A reader fills
 * its buffer whenever its descriptor is readable and calls dataCB, which takes data through
 * bufrdConsume or bufrdReadLine. The reader stops polling while full, after EOF or after a read
 * error. A writer queues bytes, flushes them as the descriptor becomes writable and calls readyCB
 * once the queue is down to lowWater; bufwrClose lets pending data drain before destroying the
 * writer. Readers and writers on one descriptor share a use count, and only the last user to go
 * closes it.
 */
#include "bufio.h"

#include "dbg.h"
#include "safe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <unistd.h>

namespace {

dbgModule *rdDbg()
{
    // The debug module is looked up once and cached in the function-local static.
    static dbgModule *m = dbgModuleGet("bufrd");
    return m;
}

dbgModule *wrDbg()
{
    static dbgModule *m = dbgModuleGet("bufwr");
    return m;
}

// Users of a descriptor (a reader and a writer may share one); the last
// one destroyed closes it, so a reused descriptor number is never closed.
std::map<int, int> &fdUsers()
{
    static std::map<int, int> users;
    return users;
}

void fdUse(int fd)
{
    // Descriptors 0 and below are neither counted here nor closed in fdRelease.
    if (fd > 0)
        fdUsers()[fd]++;
}

void fdRelease(int fd)
{
    if (fd <= 0)
        return;
    auto it = fdUsers().find(fd);
    // A descriptor never passed to fdUse is not in the map and is closed at once.
    if (it != fdUsers().end() && --it->second > 0)
        return;
    if (it != fdUsers().end())
        fdUsers().erase(it);
    close(fd);
}

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

void bufrdReady(void *arg)
{
    bufrdReader *r = static_cast<bufrdReader *>(arg);
    int fd = r->ready.fd;
    const char *name = r->ready.name;
    // A full buffer skips the read but still runs the callback loop below.
    if (r->held < r->capacity) {
        ssize_t n;
        size_t room = r->capacity - r->held;
        if (r->datagram) {
            struct sockaddr_storage peer;
            socklen_t len = sizeof peer;
            // Each call takes one datagram and saves its sender for the callback.
            n = recvfrom(fd, r->buf + r->held, room, 0, (struct sockaddr *)&peer, &len);
            if (n >= 0) {
                r->peer = peer;
                r->peerLen = len;
            }
        } else {
            n = read(fd, r->buf + r->held, room);
        }
        if (n < 0 && (errno == EINTR || wouldBlock(errno))) {
            // Spurious wake-up: nothing to read after all.
        } else if (n < 0) {
            dbgLog(rdDbg(), dbgLevelInfo, "Read error (errno %d) on fd %d `%s'", errno, fd, name);
            r->failed = bufrdFailedError;
        } else if (n == 0 && r->datagram) {
            // An empty datagram carries nothing; the socket is still fine.
        } else if (n == 0) {
            dbgLog(rdDbg(), dbgLevelDump, "EOF on fd %d `%s'", fd, name);
            r->failed = bufrdFailedEof;
        } else {
            r->held += (size_t)n;
        }
    }
    // Stops polling while full or failed; bufrdConsume and bufrdResize register the reader again.
    if (r->held >= r->capacity || r->failed)
        evloopReadyUnregister(&r->ready);

    // The callback may destroy the reader (and free its owner).
    int destroyed = 0;
    // destroyed lives on this stack frame, and bufrdDestroy sets it through destroyedFlag. The
    // loop can then tell the reader is gone without touching r again.
    r->destroyedFlag = &destroyed;
    size_t before;
    // Calls dataCB again as long as it consumed something, so several messages that arrived in one
    // read are all handled. A callback that takes nothing ends the loop.
    do {
        before = r->held;
        r->dataCB(r->arg);
        if (destroyed)
            return;
    } while (r->held != before);
    r->destroyedFlag = nullptr;
}

bool bufwrGrow(bufwrWriter *w, size_t need)
{
    // Rounds up to a multiple of 1024; for example, a need of 1500 gives 2048.
    size_t cap = (need + 1023) / 1024 * 1024;
    uint8_t *p = (uint8_t *)realloc(w->buf, cap);
    // On failure the queued data is dropped and the writer is marked failed, so later writes
    // return 1.
    if (!p) {
        dbgLog(wrDbg(), dbgLevelErr, "Malloc failure!");
        w->flags |= bufwrFlagFailed;
        free(w->buf);
        w->buf = nullptr;
        w->capacity = 0;
        w->queued = 0;
        return false;
    }
    w->buf = p;
    w->capacity = cap;
    w->flags |= bufwrFlagOwnBuffer;
    return true;
}

// Writes what does not fit into a fixed buffer straight to the descriptor.
int bufwrForceWrite(bufwrWriter *w, const uint8_t *data, size_t len)
{
    int fd = w->ready.fd;
    while (len) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Waits up to 5 s for a blocked descriptor to become writable. A timeout becomes ETIMEDOUT
        // and takes the error path below.
        if (n < 0 && wouldBlock(errno)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) > 0)
                continue;
            errno = ETIMEDOUT;
        }
        if (n == 0) {
            dbgLog(wrDbg(), dbgLevelErr, "Forced-Write failure (nbytes 0) on fd %d for `%s'", fd,
                   w->ready.name);
            w->flags |= bufwrFlagFailed | bufwrFlagWriteError;
            return 1;
        }
        if (n < 0) {
            dbgLog(wrDbg(), dbgLevelErr, "Write failure (errno %d) on fd %d for `%s'", errno, fd,
                   w->ready.name);
            w->flags |= bufwrFlagFailed | bufwrFlagWriteError;
            return 1;
        }
        data += n;
        len -= (size_t)n;
    }
    // Registers the writer again so bufwrReady runs and can call readyCB.
    evloopReadyRegister(&w->ready);
    return 0;
}

void bufwrReady(void *arg)
{
    bufwrWriter *w = static_cast<bufwrWriter *>(arg);
    if (w->flags & bufwrFlagFailed) {
        evloopReadyUnregister(&w->ready);
        if (w->flags & bufwrFlagClosing) {
            bufwrDestroy(w);
            return;
        }
    } else {
        dbgLog(wrDbg(), dbgLevelDump, "ENTER bufwrReady fd=%d `%s'", w->ready.fd, w->ready.name);
        // bufwrFlush returns 1 on a write error, after which the writer stops polling.
        if (w->queued && bufwrFlush(w, 0))
            evloopReadyUnregister(&w->ready);
        // Once the queue is drained or the writer has failed, a closing writer is destroyed here;
        // otherwise polling stops until bufwrWrite queues more.
        if (!w->queued || (w->flags & bufwrFlagFailed)) {
            if (w->flags & bufwrFlagClosing) {
                bufwrDestroy(w);
                return;
            }
            evloopReadyUnregister(&w->ready);
        }
    }
    // A closing writer that still holds data never calls readyCB.
    if (w->flags & bufwrFlagClosing)
        return;
    // readyCB runs when the queue is at or below lowWater, or when the writer has failed, so its
    // owner also learns of the failure.
    if (w->queued > w->lowWater && !(w->flags & bufwrFlagFailed))
        return;
    if (w->readyCB)
        w->readyCB(w->arg);
}

} // namespace

extern "C" void bufrdCreate(bufrdReader *r, const char *name, int fd, size_t capacity,
                            evloopCallback dataCB, void *arg, int datagram)
{
    dbgLog(rdDbg(), dbgLevelDump, "ENTER bufrdCreate `%s'", name);
    *r = bufrdReader{};
    // The reader owns buf, and its capacity stays fixed until bufrdResize.
    r->buf = (uint8_t *)safe_malloc(capacity);
    r->capacity = capacity;
    r->dataCB = dataCB;
    r->arg = arg;
    r->datagram = datagram;
    // The descriptor is counted before the reader starts polling it.
    fdUse(fd);
    evloopReadReadyCreate(&r->ready, name, fd, bufrdReady, r);
    evloopReadyRegister(&r->ready);
}

extern "C" void bufrdConsume(bufrdReader *r, size_t n)
{
    dbgLog(rdDbg(), dbgLevelDump, "ENTER bufrdConsume `%s' %d bytes", r->ready.name, (int)n);
    // Consuming more than is held is refused and logged, leaving the buffer unchanged.
    if (n > r->held) {
        dbgLog(rdDbg(), dbgLevelErr, "Redundant bufrdConsume call!");
        return;
    }
    // Moves the unconsumed remainder to the front of the buffer.
    memmove(r->buf, r->buf + n, r->held - n);
    r->held -= n;
    // A failed reader stays quiet: polling it again would report EOF again.
    if (r->held < r->capacity && !r->failed && r->buf)
        evloopReadyRegister(&r->ready);
}

extern "C" void bufrdResize(bufrdReader *r, size_t capacity)
{
    // Shrinking below the held data, a capacity of 0, and a destroyed reader (buf null) are all
    // ignored.
    if (capacity < r->held || capacity == 0 || !r->buf)
        return;
    uint8_t *buf = (uint8_t *)safe_malloc(capacity);
    memcpy(buf, r->buf, r->held);
    free(r->buf);
    r->buf = buf;
    r->capacity = capacity;
    if (r->held < r->capacity && !r->failed)
        evloopReadyRegister(&r->ready);
}

extern "C" void bufrdDestroy(bufrdReader *r)
{
    dbgLog(rdDbg(), dbgLevelDump, "ENTER bufrdDestroy `%s'", r->ready.name);
    evloopReadyUnregister(&r->ready);
    // Tells a bufrdReady call that is still running that its reader is gone.
    if (r->destroyedFlag)
        *r->destroyedFlag = 1;
    fdRelease(r->ready.fd);
    free(r->buf);
    *r = bufrdReader{};
}

extern "C" char *bufrdReadLine(bufrdReader *r)
{
    // Lines end at '\n'. The newline is consumed but not copied, and a '\r' before it stays in the
    // line. Returns nullptr until a full line is held; otherwise the line is a fresh heap copy.
    const uint8_t *nl = (const uint8_t *)memchr(r->buf, '\n', r->held);
    if (!nl)
        return nullptr;
    size_t len = (size_t)(nl - r->buf);
    char *line = (char *)safe_malloc(len + 1);
    memcpy(line, r->buf, len);
    line[len] = '\0';
    // bufrdConsume may register the reader again for more input.
    bufrdConsume(r, len + 1);
    return line;
}

extern "C" void bufwrCreate(bufwrWriter *w, const char *name, int fd, size_t lowWater,
                            evloopCallback readyCB, void *arg)
{
    dbgLog(wrDbg(), dbgLevelDump, "ENTER bufwrCreate `%s'", name);
    *w = bufwrWriter{};
    w->readyCB = readyCB;
    w->arg = arg;
    // readyCB fires once the queue falls to this many bytes or fewer.
    w->lowWater = lowWater;
    fdUse(fd);
    evloopWriteReadyCreate(&w->ready, name, fd, bufwrReady, w);
    evloopReadyRegister(&w->ready);
}

// Switches to a fixed buffer of len bytes: either the caller's buffer, which is not freed here, or
// one allocated here and owned. The switch is refused while data is queued.
extern "C" int bufwrBufferSet(bufwrWriter *w, uint8_t *buf, size_t len)
{
    if (w->queued) {
        dbgLog(wrDbg(), dbgLevelErr, "bufwrBufferSet on not empty!");
        return 1;
    }
    // Only a buffer this writer allocated is freed.
    if (w->flags & bufwrFlagOwnBuffer)
        free(w->buf);
    w->flags &= ~(unsigned)bufwrFlagOwnBuffer;
    if (buf) {
        w->buf = buf;
    } else {
        w->buf = (uint8_t *)safe_malloc(len);
        w->flags |= bufwrFlagOwnBuffer;
    }
    w->capacity = len;
    // With the fixed flag, bufwrWrite flushes or writes directly instead of growing the buffer.
    w->flags |= bufwrFlagFixed;
    return 0;
}

extern "C" int bufwrWrite(bufwrWriter *w, const void *data, size_t len)
{
    if (w->flags & bufwrFlagFailed)
        return 1;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // When the data does not fit, a growable buffer grows to queued + len + 1 bytes rounded up to
    // 1024, while a fixed buffer is flushed first.
    if (len > w->capacity - w->queued) {
        if (w->flags & bufwrFlagFixed) {
            bool wasQueued = w->queued != 0;
            if (bufwrFlush(w, 1))
                return 1;
            // If the data still does not fit, or the buffer was empty before the flush, the queue
            // and then the new data are written directly through bufwrForceWrite.
            if (len > w->capacity - w->queued || !wasQueued) {
                // Keep the order: what is still queued goes first.
                if (w->queued && bufwrForceWrite(w, w->buf, w->queued))
                    return 1;
                w->queued = 0;
                return bufwrForceWrite(w, bytes, len);
            }
        } else if (!bufwrGrow(w, w->queued + len + 1)) {
            return 1;
        }
    }
    if (len)
        memcpy(w->buf + w->queued, bytes, len);
    w->queued += len;
    // Registers the writer so the next writable event flushes the queue.
    evloopReadyRegister(&w->ready);
    return 0;
}

extern "C" int bufwrWriteStr(bufwrWriter *w, const char *text)
{
    return bufwrWrite(w, text, strlen(text));
}

// With all = 0 at most one write succeeds; with all = 1 the loop runs until the queue is empty or
// the descriptor would block. Returns 1 on a write error or a zero-byte write.
extern "C" int bufwrFlush(bufwrWriter *w, int all)
{
    int fd = w->ready.fd;
    dbgLog(wrDbg(), dbgLevelDump, "ENTER bufwrFlush fd=%d `%s'", fd, w->ready.name);
    if (!w->queued)
        return 0;
    while (w->queued) {
        ssize_t n = write(fd, w->buf, w->queued);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            break;  // the next writable event goes on
        if (n < 0) {
            dbgLog(wrDbg(), errno == 127 ? dbgLevelInfo : dbgLevelErr,
                   "Write failure (errno %d) on fd %d for `%s'", errno, fd, w->ready.name);
            w->flags |= bufwrFlagFailed | bufwrFlagWriteError;
            return 1;
        }
        if (n == 0) {
            dbgLog(wrDbg(), dbgLevelErr, "Write 0 bytes on fd %d for `%s'", fd, w->ready.name);
            return 1;
        }
        // Moves the unwritten remainder to the front of the buffer.
        memmove(w->buf, w->buf + n, w->queued - (size_t)n);
        w->queued -= (size_t)n;
        if (!all)
            break;
    }
    // A burst does not pin a large buffer for the writer's whole life.
    if (!w->queued && (w->flags & bufwrFlagOwnBuffer) && !(w->flags & bufwrFlagFixed) &&
        w->capacity >= 1025) {
        free(w->buf);
        w->buf = nullptr;
        w->capacity = 0;
    }
    return 0;
}

extern "C" void bufwrClose(bufwrWriter *w)
{
    // A failed or empty writer is destroyed at once; otherwise bufwrReady destroys it once the
    // queue drains or a write fails.
    if ((w->flags & bufwrFlagFailed) || !w->queued) {
        bufwrDestroy(w);
        return;
    }
    w->flags |= bufwrFlagClosing;
    evloopReadyRegister(&w->ready);
}

extern "C" void bufwrDestroy(bufwrWriter *w)
{
    evloopReadyUnregister(&w->ready);
    // Only an owned buffer is freed; a caller-supplied fixed buffer is left alone.
    if (w->flags & bufwrFlagOwnBuffer)
        free(w->buf);
    fdRelease(w->ready.fd);
    *w = bufwrWriter{};
}
