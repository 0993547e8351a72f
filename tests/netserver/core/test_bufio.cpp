/*
 * Exercises the buffered reader (bufrd) and writer (bufwr) on AF_UNIX socket pairs, loopback UDP
 * and a socat TCP echo, driving the event loop by hand through runUntil. runUntil keeps a short
 * self-renewing timeout registered so each evloopOnce pass returns quickly, and it stops when a
 * predicate holds or a deadline passes. Small callback structs (Sink, Feeder, FailWatch) record
 * what the reader or writer reported so the test body can check calls, data and flags afterwards.
 * Tests set a descriptor slot to -1 once a bufio object has closed it, so TearDown closes only
 * what is still open.
 */
#include "bufio.h"
#include "evloop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void nonBlocking(int fd)
{
    // Without O_NONBLOCK, a read or write with no data or no room would wait instead of returning,
    // and a single loop pass could hang.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool isOpen(int fd)
{
    // F_GETFD fails on a closed descriptor. A number reused by a later open still reports as open.
    return fcntl(fd, F_GETFD) != -1;
}

// The same seed always gives the same bytes.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(rng() & 0xff);
    return s;
}

// Keeps every loop pass short: poll never waits longer than the tick.
evloopTimeout tick;
// Re-registers itself on every expiry, so there is always a pending timeout and no evloopOnce pass
// waits long.
void tickCB(void *) { evloopTimeoutRegister(&tick, 0, 20000); }

// The predicate is checked before every pass, and its last result is returned, so hitting the
// deadline yields false. The tick is cancelled at the end so it does not stay registered into the
// next test.
bool runUntil(const std::function<bool()> &done, int ms = 10000)
{
    evloopTimeoutInit(&tick, "test tick", tickCB, nullptr);
    evloopTimeoutRegister(&tick, 0, 20000);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool ok;
    while (!(ok = done()) && std::chrono::steady_clock::now() < end)
        evloopOnce();
    evloopTimeoutCancel(&tick);
    return ok;
}

void runPasses(int n)
{
    // n is decremented at each check, so evloopOnce runs exactly n times: with n = 2 the checks
    // see 2, 1 and 0.
    runUntil([&] { return n-- <= 0; });
}

// A reader user that takes everything and counts its calls.
struct Sink {
    bufrdReader rd;
    std::string got;
    int calls = 0;
    int failedCalls = 0;
    bool consume = true;
    bool destroyOnFail = false;

    // Takes everything held when consume is set, and counts calls that arrive with failed set.
    // With destroyOnFail it destroys the reader from inside its own callback.
    static void cb(void *arg)
    {
        Sink *s = static_cast<Sink *>(arg);
        s->calls++;
        if (s->consume && s->rd.held) {
            s->got.append((const char *)s->rd.buf, s->rd.held);
            bufrdConsume(&s->rd, s->rd.held);
        }
        if (s->rd.failed) {
            s->failedCalls++;
            if (s->destroyOnFail)
                bufrdDestroy(&s->rd);
        }
    }
};

class StreamPair : public testing::Test {
protected:
    // fds[0] is used as the writing end and fds[1] as the reading end.
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        nonBlocking(fds[0]);
        nonBlocking(fds[1]);
    }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0 && isOpen(fd))
                close(fd);
    }
    int fds[2];
};

TEST_F(StreamPair, MegabytesArriveIntactAndCloseWaitsForTheLastByte)
{
    // Six MiB is far more than a socket pair buffers, so the writer must queue most of it.
    // bufwrClose then has to leave fds[0] open until the queue drains.
    const std::string data = randomBytes(6 << 20, 1);
    Sink sink;
    bufrdCreate(&sink.rd, "test-rd", fds[1], 4096, Sink::cb, &sink, 0);
    bufwrWriter wr;
    bufwrCreate(&wr, "test-wr", fds[0], 0, nullptr, nullptr);

    ASSERT_EQ(bufwrWrite(&wr, data.data(), data.size()), 0);
    bufwrClose(&wr);
    EXPECT_TRUE(isOpen(fds[0])) << "closed before the queue drained";
    ASSERT_TRUE(runUntil([&] { return sink.failedCalls > 0; }));
    // The reader's end-of-file shows the writer closed fds[0] after its last byte.
    fds[0] = -1; // closed by the writer once drained
    EXPECT_EQ(sink.got.size(), data.size());
    EXPECT_TRUE(sink.got == data);
    EXPECT_EQ(sink.failedCalls, 1);

    // End of file was reported once even though the user consumed in that call.
    runPasses(5);
    EXPECT_EQ(sink.failedCalls, 1);
    bufrdDestroy(&sink.rd);
    EXPECT_FALSE(isOpen(fds[1]));
    fds[1] = -1;
}

// Feeds a stream in chunks from the ready callback at the low-water mark.
struct Feeder {
    bufwrWriter wr;
    const std::string *data;
    size_t sent = 0;
    int calls = 0;
    // Registered with a low-water mark of 1024, so each call expects at most 1024 bytes queued.
    // Each call adds up to 32 KiB. Once everything is sent, n is 0 and nothing more is written.
    static void cb(void *arg)
    {
        Feeder *f = static_cast<Feeder *>(arg);
        f->calls++;
        EXPECT_LE(f->wr.queued, 1024u);
        size_t n = std::min<size_t>(32768, f->data->size() - f->sent);
        if (n) {
            EXPECT_EQ(bufwrWrite(&f->wr, f->data->data() + f->sent, n), 0);
            f->sent += n;
        }
    }
};

TEST_F(StreamPair, ReadyCallbackRefillsAtTheLowWaterMark)
{
    const std::string data = randomBytes(1 << 20, 2);
    Sink sink;
    bufrdCreate(&sink.rd, "test-rd", fds[1], 1500, Sink::cb, &sink, 0);
    Feeder f;
    f.data = &data;
    bufwrCreate(&f.wr, "test-wr", fds[0], 1024, Feeder::cb, &f);
    ASSERT_TRUE(runUntil([&] { return sink.got.size() == data.size(); }));
    EXPECT_TRUE(sink.got == data);
    // One MiB in 32 KiB steps needs at least 32 refills.
    EXPECT_GE(f.calls, 32);
    // Drained and unregistered: no more ready calls without new writes.
    runPasses(3);
    int calls = f.calls;
    runPasses(3);
    EXPECT_EQ(f.calls, calls);
    bufwrDestroy(&f.wr);
    bufrdDestroy(&sink.rd);
    fds[0] = fds[1] = -1;
}

TEST_F(StreamPair, FullReaderPausesUntilConsumed)
{
    Sink sink;
    sink.consume = false;
    // The reader holds at most 16 bytes and never consumes, so it stops after 16 of the 36 bytes
    // written.
    bufrdCreate(&sink.rd, "test-rd", fds[1], 16, Sink::cb, &sink, 0);
    ASSERT_EQ(write(fds[0], "0123456789abcdefghijklmnopqrstuvwxyz", 36), 36);
    ASSERT_TRUE(runUntil([&] { return sink.rd.held == 16; }));
    int calls = sink.calls;
    runPasses(5);
    EXPECT_EQ(sink.calls, calls) << "a full reader is still polled";
    EXPECT_EQ(std::string((char *)sink.rd.buf, 16), "0123456789abcdef");

    // A count larger than what is held is ignored entirely rather than clamped, so all 16 bytes
    // stay.
    bufrdConsume(&sink.rd, 100); // more than held: ignored
    EXPECT_EQ(sink.rd.held, 16u);
    // Consuming 10 moves the remaining 6 bytes to the front of buf. The reader then refills to 16
    // from the socket.
    bufrdConsume(&sink.rd, 10);
    EXPECT_EQ(std::string((char *)sink.rd.buf, 6), "abcdef");
    ASSERT_TRUE(runUntil([&] { return sink.rd.held == 16; }));
    EXPECT_EQ(std::string((char *)sink.rd.buf, 16), "abcdefghijklmnop");
    bufrdDestroy(&sink.rd);
    fds[1] = -1;
}

TEST_F(StreamPair, ReadLineTakesCompleteLinesOnly)
{
    Sink sink;
    sink.consume = false;
    bufrdCreate(&sink.rd, "test-rd", fds[1], 64, Sink::cb, &sink, 0);
    ASSERT_EQ(write(fds[0], "first\nsecond\npart", 17), 17);
    ASSERT_TRUE(runUntil([&] { return sink.rd.held == 17; }));
    // Each call returns a malloc'd NUL-terminated copy of one line without its newline, which the
    // caller frees. It also removes that line from the buffer. With no newline left it returns
    // null and keeps the partial "part".
    char *line = bufrdReadLine(&sink.rd);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "first");
    free(line);
    line = bufrdReadLine(&sink.rd);
    EXPECT_STREQ(line, "second");
    free(line);
    EXPECT_EQ(bufrdReadLine(&sink.rd), nullptr);
    EXPECT_EQ(std::string((char *)sink.rd.buf, sink.rd.held), "part");
    bufrdDestroy(&sink.rd);
    fds[1] = -1;
}

TEST_F(StreamPair, ReaderMayDestroyItselfOnEndOfFile)
{
    // Heap-allocated so the Sink outlives any loop pass that still holds it after the reader
    // destroys itself inside the callback.
    Sink *sink = new Sink;
    sink->destroyOnFail = true;
    bufrdCreate(&sink->rd, "test-rd", fds[1], 64, Sink::cb, sink, 0);
    ASSERT_EQ(write(fds[0], "bye", 3), 3);
    close(fds[0]);
    fds[0] = -1;
    ASSERT_TRUE(runUntil([&] { return sink->failedCalls == 1; }));
    EXPECT_EQ(sink->got, "bye");
    // A null buf shows bufrdDestroy ran from within the callback, which also closed fds[1].
    EXPECT_EQ(sink->rd.buf, nullptr);
    EXPECT_FALSE(isOpen(fds[1]));
    fds[1] = -1;
    runPasses(3);
    EXPECT_EQ(sink->failedCalls, 1);
    delete sink;
}

TEST_F(StreamPair, GrowsInKilobyteStepsAndReleasesBigBufferWhenDrained)
{
    bufwrWriter wr;
    bufwrCreate(&wr, "test-wr", fds[0], 0, nullptr, nullptr);
    const std::string data = randomBytes(3000, 3);
    // Three thousand bytes into an empty writer give a capacity of 3072, the next multiple of
    // 1024. After draining, the buffer is freed and the capacity drops to 0.
    ASSERT_EQ(bufwrWrite(&wr, data.data(), data.size()), 0);
    EXPECT_EQ(wr.capacity, 3072u);
    EXPECT_EQ(wr.queued, 3000u);
    ASSERT_TRUE(runUntil([&] { return wr.queued == 0; }));
    EXPECT_EQ(wr.capacity, 0u);
    EXPECT_EQ(wr.buf, nullptr);
    char buf[4096];
    EXPECT_EQ(read(fds[1], buf, sizeof buf), 3000);
    EXPECT_EQ(std::string(buf, 3000), data);
    bufwrDestroy(&wr);
    fds[0] = -1;
}

TEST_F(StreamPair, FixedBufferWritesOverflowDirectlyInOrder)
{
    bufwrWriter wr;
    bufwrCreate(&wr, "test-wr", fds[0], 0, nullptr, nullptr);
    uint8_t fixed[8];
    // Installs an 8-byte caller-owned buffer. A second bufwrBufferSet is refused with 1 while
    // "abc" is still queued.
    ASSERT_EQ(bufwrBufferSet(&wr, fixed, sizeof fixed), 0);
    ASSERT_EQ(bufwrWriteStr(&wr, "abc"), 0);
    EXPECT_EQ(bufwrBufferSet(&wr, nullptr, 16), 1) << "queue not empty";
    // Ten bytes do not fit the 8-byte buffer behind "abc". The check below requires only that all
    // bytes reach the peer in call order.
    ASSERT_EQ(bufwrWriteStr(&wr, "0123456789"), 0);
    ASSERT_EQ(bufwrWriteStr(&wr, "xyz"), 0);
    ASSERT_TRUE(runUntil([&] { return wr.queued == 0; }));
    char buf[64];
    ssize_t n = read(fds[1], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "abc0123456789xyz");
    bufwrDestroy(&wr);
    fds[0] = -1;
}

struct FailWatch {
    bufwrWriter wr;
    int calls = 0;
    unsigned flagsSeen = 0;
    static void cb(void *arg)
    {
        FailWatch *f = static_cast<FailWatch *>(arg);
        f->calls++;
        // Records the flags at each callback so the test can see the failure state the writer
        // reported.
        f->flagsSeen = f->wr.flags;
    }
};

TEST_F(StreamPair, WriteErrorFailsTheWriterAndTellsItsUser)
{
    FailWatch f;
    bufwrCreate(&f.wr, "test-wr", fds[0], 0, FailWatch::cb, &f);
    // The peer end is closed before any write, so the queued "lost" cannot be sent and the writer
    // must fail.
    close(fds[1]);
    fds[1] = -1;
    ASSERT_EQ(bufwrWrite(&f.wr, "lost", 4), 0);
    ASSERT_TRUE(runUntil([&] { return (f.flagsSeen & bufwrFlagFailed) != 0; }));
    EXPECT_TRUE(f.flagsSeen & bufwrFlagWriteError);
    // Once failed, bufwrWrite refuses with 1 instead of queuing.
    EXPECT_EQ(bufwrWrite(&f.wr, "more", 4), 1);
    int calls = f.calls;
    runPasses(3);
    EXPECT_EQ(f.calls, calls) << "a failed writer keeps being polled";
    bufwrClose(&f.wr); // failed: destroyed at once
    EXPECT_FALSE(isOpen(fds[0]));
    fds[0] = -1;
}

// A reader and a writer share sv[0], destroyed in both orders. The descriptor must stay open after
// the first destroy and be closed after the second.
TEST_F(StreamPair, SharedDescriptorIsClosedOnceByTheLastUser)
{
    for (bool readerFirst : {true, false}) {
        SCOPED_TRACE(readerFirst ? "reader destroyed first" : "writer destroyed first");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Sink sink;
        bufrdCreate(&sink.rd, "test-rd", sv[0], 64, Sink::cb, &sink, 0);
        bufwrWriter wr;
        bufwrCreate(&wr, "test-wr", sv[0], 0, nullptr, nullptr);
        if (readerFirst) {
            bufrdDestroy(&sink.rd);
            EXPECT_TRUE(isOpen(sv[0]));
            ASSERT_EQ(bufwrWrite(&wr, "still", 5), 0);
            ASSERT_TRUE(runUntil([&] { return wr.queued == 0; }));
            bufwrDestroy(&wr);
        } else {
            bufwrDestroy(&wr);
            EXPECT_TRUE(isOpen(sv[0]));
            bufrdDestroy(&sink.rd);
        }
        EXPECT_FALSE(isOpen(sv[0]));
        // A descriptor that reuses the number stays open.
        int again = dup(sv[1]);
        EXPECT_EQ(again, sv[0]);
        EXPECT_TRUE(isOpen(again));
        close(again);
        close(sv[1]);
    }
}

TEST(Datagram, EachDatagramWithItsSenderAndEmptyOnesAreHarmless)
{
    // Both sockets are bound to an ephemeral loopback port, and getsockname reads back the chosen
    // ports. tx is bound so its port is known for the sender check.
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, (sockaddr *)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(rx, (sockaddr *)&addr, &len), 0);
    sockaddr_in txAddr{};
    txAddr.sin_family = AF_INET;
    txAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tx, (sockaddr *)&txAddr, sizeof txAddr), 0);
    len = sizeof txAddr;
    ASSERT_EQ(getsockname(tx, (sockaddr *)&txAddr, &len), 0);

    struct Frames {
        bufrdReader rd;
        std::vector<std::string> got;
        std::vector<uint16_t> ports;
        static void cb(void *arg)
        {
            Frames *f = static_cast<Frames *>(arg);
            EXPECT_FALSE(f->rd.failed);
            // Empty datagrams leave nothing held; returning here keeps them out of got. The failed
            // expectation above checks they do not fail the reader.
            if (!f->rd.held)
                return;
            f->got.emplace_back((const char *)f->rd.buf, f->rd.held);
            // rd.peer holds the address of the datagram just read.
            f->ports.push_back(ntohs(((sockaddr_in *)&f->rd.peer)->sin_port));
            bufrdConsume(&f->rd, f->rd.held);
        }
    } frames;
    // The final argument 1 gives the datagram reader used here. The 4550-byte capacity fits the
    // 4000-byte datagram whole.
    bufrdCreate(&frames.rd, "test-udp", rx, 4550, Frames::cb, &frames, 1);

    auto send = [&](const std::string &d) {
        ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, (sockaddr *)&addr, sizeof addr),
                  (ssize_t)d.size());
    };
    send("one");
    send("");
    send(std::string(4000, 'x'));
    send("");
    send("four");
    ASSERT_TRUE(runUntil([&] { return frames.got.size() == 3; }));
    EXPECT_EQ(frames.got[0], "one");
    EXPECT_EQ(frames.got[1], std::string(4000, 'x'));
    EXPECT_EQ(frames.got[2], "four");
    for (uint16_t port : frames.ports)
        EXPECT_EQ(port, ntohs(txAddr.sin_port));
    EXPECT_FALSE(frames.rd.failed);
    EXPECT_TRUE(isOpen(rx));
    bufrdDestroy(&frames.rd);
    EXPECT_FALSE(isOpen(rx));
    close(tx);
}

// socat echoes whatever it gets back over TCP.
TEST(StreamPeer, MegabytesEchoedBySocatArriveIntact)
{
    // Fixed port for the child's socat listener. If exec fails, the child exits with 127 and the
    // connect loop below gives up.
    const int port = 47813;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
        // Small blocks: socat writes its own pipe only as far as it is writable.
        execlp("socat", "socat", "-b4096", listen.c_str(), "PIPE", (char *)nullptr);
        _exit(127);
    }
    int fd = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Retries up to 200 times, 25 ms apart, with a new socket each time, since a socket whose
    // connect failed is closed rather than reused.
    for (int i = 0; i < 200 && fd < 0; i++) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
            close(fd);
            fd = -1;
            usleep(25000);
        }
    }
    ASSERT_GE(fd, 0) << "socat did not come up";
    nonBlocking(fd);

    const std::string data = randomBytes(4 << 20, 4);
    Sink sink;
    bufrdCreate(&sink.rd, "test-tcp-rd", fd, 65536, Sink::cb, &sink, 0);
    bufwrWriter wr;
    bufwrCreate(&wr, "test-tcp-wr", fd, 0, nullptr, nullptr);
    ASSERT_EQ(bufwrWrite(&wr, data.data(), data.size()), 0);
    // Four MiB through an external echo gets a longer deadline of 30 seconds.
    EXPECT_TRUE(runUntil([&] { return sink.got.size() >= data.size(); }, 30000));
    EXPECT_EQ(sink.got.size(), data.size());
    EXPECT_TRUE(sink.got == data);
    // Writer closes first; the descriptor stays for the reader, which then
    // sees socat's end of stream after the shutdown.
    bufwrClose(&wr);
    EXPECT_TRUE(isOpen(fd));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(runUntil([&] { return sink.failedCalls == 1; }));
    bufrdDestroy(&sink.rd);
    EXPECT_FALSE(isOpen(fd));
    int status = 0;
    // Reaps socat if it has already exited; otherwise sends SIGTERM and waits for it.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
}

} // namespace
