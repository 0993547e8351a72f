// Buffered reader and writer on the event loop.
//
// A reader fills a fixed buffer from a stream (read) or datagram (recvfrom)
// socket and calls its data callback, which takes what it used with
// bufrdConsume; a full buffer pauses polling until bytes are consumed. End
// of file and read errors set `failed` and the user then destroys the reader.
//
// A writer queues bytes and writes them when the descriptor is writable; its
// ready callback runs once no more than the low-water mark is queued.
// bufwrClose lets the queue drain before the descriptor is closed.
//
// A reader and a writer on the same descriptor share it: the descriptor is
// closed when the last of them is destroyed.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "evloop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bufrdReader {
    evloopReady ready;           // read record on the descriptor
    evloopCallback dataCB;
    void *arg;
    uint8_t *buf;
    size_t capacity;
    size_t held;                 // valid bytes at the front of buf
    int failed;                  // bufrdFailedEof or bufrdFailedError
    int datagram;                // 1: recvfrom, keeping the sender; 0: read
    struct sockaddr_storage peer; // sender of the last datagram
    socklen_t peerLen;
    int *destroyedFlag;          // set by bufrdDestroy while callbacks run
} bufrdReader;

enum {
    bufrdFailedEof = 1,
    bufrdFailedError = 2,
};

void bufrdCreate(bufrdReader *r, const char *name, int fd, size_t capacity,
                 evloopCallback dataCB, void *arg, int datagram);
void bufrdConsume(bufrdReader *r, size_t n);
// Gives the reader a buffer of capacity bytes, kept when that is less than
// it holds; a reader paused by a full buffer reads again once there is room.
void bufrdResize(bufrdReader *r, size_t capacity);
void bufrdDestroy(bufrdReader *r);
// The first complete line without its newline (heap copy, consumed with the
// newline), or NULL when no complete line is held.
char *bufrdReadLine(bufrdReader *r);

enum {
    bufwrFlagFailed = 0x01,
    bufwrFlagWriteError = 0x02,  // set together with bufwrFlagFailed
    bufwrFlagClosing = 0x04,     // close when drained
    bufwrFlagOwnBuffer = 0x08,
    bufwrFlagFixed = 0x10,       // never grown
};

typedef struct bufwrWriter {
    evloopReady ready;           // write record on the descriptor
    evloopCallback readyCB;
    void *arg;
    size_t lowWater;             // readyCB runs when no more is queued
    uint8_t *buf;
    size_t capacity;
    size_t queued;               // bytes waiting at the front of buf
    unsigned flags;
} bufwrWriter;

void bufwrCreate(bufwrWriter *w, const char *name, int fd, size_t lowWater,
                 evloopCallback readyCB, void *arg);
// Only on an empty queue: use the caller's buffer (or a new one of len bytes)
// as a fixed-size buffer.
int bufwrBufferSet(bufwrWriter *w, uint8_t *buf, size_t len);
// 0 when queued or written, 1 when the writer has failed or fails now.
int bufwrWrite(bufwrWriter *w, const void *data, size_t len);
int bufwrWriteStr(bufwrWriter *w, const char *text);
// Writes queued bytes (all: until the queue is empty or the descriptor is
// not writable). 0, or 1 on a write failure.
int bufwrFlush(bufwrWriter *w, int all);
void bufwrClose(bufwrWriter *w);
void bufwrDestroy(bufwrWriter *w);

#ifdef __cplusplus
}
#endif
