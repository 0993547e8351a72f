// uplink-bench: the load generator of the uplink benchmark.
//
//   uplink-bench sql --devices N [--gateways G]
//       SQL rows that provision one application, N ABP devices and G
//       gateways in the configuration database (pipe into sqlite3).
//   uplink-bench run [options]
//       G simulated packet forwarders (UDP) send every frame of M simulated
//       devices; an MQTT subscriber counts the uplink documents. Open-loop
//       steps at increasing rates report delivery, latency beyond the
//       gathering window, the daemon's CPU and the socket drops; the last
//       lines give the highest sustained rate and the daemon's peak RSS.
//
// Everything stays on loopback, and every step is bounded in frames and time.
#include "lwdev.h"
#include "pktfwd_peer.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using lwdev::Bytes;

// The forwarders and the SQL rows both use this base plus the gateway number, so the provisioned
// gateways match the ones that send.
constexpr uint64_t kGatewayEuiBase = 0xb0b0000000000001ull;
constexpr uint8_t kFPort = 1;
// Each device has 16 tracking slots chosen by fcnt % 16. A slot is overwritten 16 frames later, so
// a document arriving after that can no longer be matched.
constexpr int kRing = 16;  // frames per device whose documents are awaited

// A step is sustained when this much arrives and the tail latency stays
// bounded (no queue growing inside the road); its figure is the rate the
// generator actually offered, which a loaded machine can hold below the target.
constexpr double kMinDelivered = 0.995;
// A step is sustained only if its p99 latency, minus the gathering window, is at most this many
// milliseconds.
constexpr double kMaxP99BeyondMs = 500;

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock, so wall-clock changes do not distort latencies or schedules.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleepUntilNs(int64_t t) {
    timespec ts{time_t(t / 1000000000LL), long(t % 1000000000LL)};
    // The sleep is to an absolute deadline, so retrying after a signal (EINTR, which
    // clock_nanosleep returns rather than setting errno) does not stretch it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Options {
    uint32_t devices = 1000;     // provisioned
    uint32_t active = 0;         // sending; 0: all provisioned
    int gateways = 3;
    uint16_t port = 1700;
    int brokerPort = 1883;
    std::vector<double> rates;   // frames per second, one step each
    double stepS = 5;
    double gapMs = 450;          // least spacing of one device's frames
    double windowMs = 200;       // the server's gathering window
    double waitS = 30;           // for the daemon to answer at all
    int pid = 0, brokerPid = 0;  // sampled for CPU and memory when given
    std::string json;            // result file
    int threads = 3;             // sending threads of the generator
    double seconds = 3;          // broker: length of the measurement
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: uplink-bench sql --devices N [--gateways G]\n"
            "       uplink-bench run [--devices N] [--active M] [--gateways G] [--port P]\n"
            "                        [--broker-port P] [--rates R1,R2,...] [--step-s S] [--gap-ms MS]\n"
            "                        [--window-ms MS] [--wait-s S] [--pid PID] [--broker-pid PID]\n"
            "                        [--json FILE] [--threads T]\n"
            "       uplink-bench startup [--port P] [--pid PID] [--wait-s S]\n"
            "       uplink-bench broker [--broker-port P] [--seconds S]\n");
    exit(2);
}

Options parse(int argc, char **argv) {
    Options o;
    // After the subcommand, arguments come in flag and value pairs. A trailing flag without a
    // value, or an unknown flag, ends in usage(). Numbers are not checked: unparsable text reads
    // as 0.
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--devices") o.devices = uint32_t(strtoul(v, nullptr, 10));
        else if (a == "--active") o.active = uint32_t(strtoul(v, nullptr, 10));
        else if (a == "--gateways") o.gateways = atoi(v);
        else if (a == "--port") o.port = uint16_t(atoi(v));
        else if (a == "--broker-port") o.brokerPort = atoi(v);
        else if (a == "--step-s") o.stepS = atof(v);
        else if (a == "--gap-ms") o.gapMs = atof(v);
        else if (a == "--window-ms") o.windowMs = atof(v);
        else if (a == "--wait-s") o.waitS = atof(v);
        else if (a == "--pid") o.pid = atoi(v);
        else if (a == "--broker-pid") o.brokerPid = atoi(v);
        else if (a == "--json") o.json = v;
        else if (a == "--threads") o.threads = atoi(v);
        else if (a == "--seconds") o.seconds = atof(v);
        else if (a == "--rates") {
            std::stringstream ss(v);
            std::string r;
            // Rates that parse as zero or negative are dropped silently.
            while (std::getline(ss, r, ','))
                if (double x = atof(r.c_str()); x > 0) o.rates.push_back(x);
        } else
            usage();
    }
    // An active count of 0, or one above the provisioned count, means every provisioned device
    // sends.
    if (o.active == 0 || o.active > o.devices) o.active = o.devices;
    if (o.rates.empty()) o.rates = {500, 1000, 2000, 5000, 10000, 20000};
    // At most 8 gateways and 16 threads, and steps of at most 60 s; anything outside these ranges
    // exits with status 2.
    if (o.devices == 0 || o.gateways < 1 || o.gateways > 8 || o.stepS <= 0 || o.stepS > 60 || o.threads < 1 ||
        o.threads > 16 || o.seconds <= 0)
        usage();
    return o;
}

// ---- provisioning ---------------------------------------------------------

int printSql(const Options &o) {
    // All rows go into one transaction, and each row is stamped with the current time.
    printf("BEGIN;\n");
    printf("INSERT INTO tarnd_conf_app VALUES(1,'bench',1,'%s','%s','0','base64','none','0','1','uplink bench',%ld);\n",
           "000102030405060708090A0B0C0D0E0F", "70b3d57effff0001", long(time(nullptr)));
    for (int g = 0; g < o.gateways; g++)
        printf("INSERT INTO tarnd_conf_ext_gw VALUES('%s','gw%d','bench forwarder',%ld);\n",
               lwdev::euiHex(kGatewayEuiBase + uint64_t(g)).c_str(), g, long(time(nullptr)));
    for (uint32_t i = 0; i < o.devices; i++) {
        // The same identity() as the load generator, so the provisioned DevAddr and keys are the
        // ones the frames are built with.
        lwdev::Identity d = lwdev::identity(i);
        printf("INSERT INTO tarnd_conf_dev VALUES('%s','dev%u','A','ABP',NULL,'%08x','%s','%s','32','0','1.0.2','B','',1);\n",
               lwdev::euiHex(d.devEui).c_str(), i, d.devAddr, lwdev::keyHex(d.nwkSKey).c_str(),
               lwdev::keyHex(d.appSKey).c_str());
    }
    printf("COMMIT;\n");
    return 0;
}

// ---- samples of other processes -------------------------------------------

// utime + stime of a process in seconds; -1 when unknown.
double cpuSeconds(int pid) {
    if (pid <= 0) return -1;
    // The command name in /proc/<pid>/stat is in parentheses and may contain spaces. Parsing
    // therefore starts after the last ')', and fields are counted from 3 (the state), so utime and
    // stime are fields 14 and 15. The ticks are divided by the clock-tick rate to give seconds.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::stringstream ss(s.substr(p + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; ss >> field; i++) {
        if (i == 14) ut = strtoull(field.c_str(), nullptr, 10);
        if (i == 15) {
            st = strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Seconds a process spent runnable but waiting for a CPU; -1 when unknown.
double runDelaySeconds(int pid) {
    if (pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long run = 0, wait = 0;
    // The second field of schedstat is the time spent waiting on a run queue, in nanoseconds.
    if (!(f >> run >> wait)) return -1;
    return double(wait) / 1e9;
}

double ownCpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // User time plus system time, in seconds and microseconds.
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The machine's 1-minute load average: other work competes with the road.
std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    f >> one;
    return one;
}

// kB value of a /proc/<pid>/status line such as "VmHWM"; -1 when unknown.
long statusKb(int pid, const char *key) {
    if (pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(std::string(key) + ":", 0) == 0) return atol(line.c_str() + strlen(key) + 1);
    return -1;
}

// The server's UDP socket: bytes waiting in its receive queue and datagrams
// the kernel dropped because that queue was full; -1 when not found.
struct SocketState {
    long rxQueue = -1, drops = -1;
};

SocketState udpSocket(uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    SocketState st;
    // The first line holds column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
        unsigned lport = 0;
        unsigned long rxq = 0;
        // From each line the local port (hex, after the address) and rx_queue (the hex number
        // after the colon of tx_queue:rx_queue) are taken. Lines for other ports are skipped.
        if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %*x %*x:%lx", &lport, &rxq) != 2 || lport != port) continue;
        size_t sp = line.find_last_not_of(" \n");
        // The drops column is the last field on the line, so it is read after the last space
        // before any trailing whitespace.
        size_t start = line.find_last_of(' ', sp);
        st.rxQueue = std::max(st.rxQueue, long(rxq));
        // The fields start at -1 for "not found". The first matching socket therefore counts drops
        // from 0, and several sockets on the port add up their drops but report the largest queue.
        st.drops = std::max(0L, st.drops) + atol(line.c_str() + start + 1);
    }
    return st;
}

// ---- gateways -------------------------------------------------------------

struct Gateway {
    int fd = -1;
    uint64_t eui = 0;
    // These are atomic because the receive thread increments them while sender threads and run()
    // read them.
    std::atomic<long> pushAck{0}, pullAck{0}, pullResp{0}, other{0};
};

class Forwarders {
public:
    // Each gateway has its own non-blocking UDP socket connected to the server's loopback port,
    // with a 4 MiB send buffer. Any failure throws before the receive thread exists.
    Forwarders(const Options &o) : gws_(size_t(o.gateways)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(o.port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int g = 0; g < o.gateways; g++) {
            Gateway &gw = gws_[size_t(g)];
            gw.eui = kGatewayEuiBase + uint64_t(g);
            gw.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int sz = 4 << 20;
            setsockopt(gw.fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
            if (gw.fd < 0 || connect(gw.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
                throw std::runtime_error(std::string("gateway socket: ") + strerror(errno));
        }
        // The thread is started only after every socket is open, because receive() builds its poll
        // list once, at start.
        rx_ = std::thread([this] { receive(); });
    }
    ~Forwarders() {
        // receive() polls with a 50 ms timeout and checks stop_ after each poll, so the join waits
        // about that long at most.
        stop_ = true;
        rx_.join();
        for (auto &g : gws_) close(g.fd);
    }

    size_t size() const { return gws_.size(); }
    Gateway &at(size_t g) { return gws_[g]; }

    void send(size_t g, const Bytes &b) {
        // A full send buffer on loopback only means the server lags; retry briefly.
        for (int tries = 0; tries < 1000; tries++) {
            // Both the sending threads and the receive thread call this.
            if (::send(gws_[g].fd, b.data(), b.size(), 0) >= 0) return;
            // EAGAIN and ENOBUFS are retried every 50 µs, up to 1000 times (about 50 ms).
            // ECONNREFUSED, reported on a connected UDP socket after an earlier datagram found no
            // listener, is dropped without counting. Other errors, and a retry budget that runs
            // out, count as send errors.
            if (errno != EAGAIN && errno != ENOBUFS && errno != ECONNREFUSED) break;
            if (errno == ECONNREFUSED) return;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        sendErrors_++;
    }
    void pullData(size_t g) {
        uint16_t tok = uint16_t(rand());
        send(g, pktfwd::Peer::header(pktfwd::PULL_DATA, uint8_t(tok >> 8), uint8_t(tok), true, gws_[g].eui));
    }
    long totalPushAck() {
        long n = 0;
        for (auto &g : gws_) n += g.pushAck;
        return n;
    }
    long totalPullResp() {
        long n = 0;
        for (auto &g : gws_) n += g.pullResp;
        return n;
    }
    long sendErrors() const { return sendErrors_; }

private:
    // Acknowledgements and downlinks; keep-alive PULL_DATA every 2 s.
    void receive() {
        std::vector<pollfd> pf;
        for (auto &g : gws_) pf.push_back({g.fd, POLLIN, 0});
        // Zero makes the first pass send PULL_DATA at once, which is what run() waits on through
        // pullAck.
        int64_t lastPull = 0;
        while (!stop_) {
            if (nowNs() - lastPull > 2000000000LL) {
                for (size_t g = 0; g < gws_.size(); g++) pullData(g);
                lastPull = nowNs();
            }
            if (poll(pf.data(), pf.size(), 50) <= 0) continue;
            for (size_t g = 0; g < gws_.size(); g++) {
                uint8_t buf[65536];
                ssize_t n;
                // Each ready socket is drained until recv fails with anything other than
                // ECONNREFUSED. A refusal returns -1 and falls into the n<4 skip, so reading goes
                // on.
                while ((n = recv(gws_[g].fd, buf, sizeof buf, 0)) >= 0 || errno == ECONNREFUSED) {
                    if (n < 4) continue;
                    // Byte 3 is the packet type; bytes 1 and 2, the token, are echoed in the
                    // TX_ACK sent back for every PULL_RESP.
                    switch (buf[3]) {
                    case pktfwd::PUSH_ACK: gws_[g].pushAck++; break;
                    case pktfwd::PULL_ACK: gws_[g].pullAck++; break;
                    case pktfwd::PULL_RESP: {
                        gws_[g].pullResp++;
                        Bytes ack = pktfwd::Peer::header(pktfwd::TX_ACK, buf[1], buf[2], true, gws_[g].eui);
                        std::string j = "{\"txpk_ack\":{\"error\":\"NONE\"}}";
                        ack.insert(ack.end(), j.begin(), j.end());
                        send(g, ack);
                        break;
                    }
                    default: gws_[g].other++;
                    }
                }
            }
        }
    }

    std::vector<Gateway> gws_;
    std::thread rx_;
    std::atomic<bool> stop_{false};
    std::atomic<long> sendErrors_{0};
};

// ---- bookkeeping of frames and documents ----------------------------------

struct StepResult {
    std::string name;
    double rate = 0;                // target frames per second
    bool skipped = false;
    std::string note;
    long frames = 0, docs = 0, dups = 0, mismatched = 0;
    double sendS = 0;               // time spent sending
    long pushes = 0, pushAcks = 0, pullResps = 0;
    long drops = -1;                // kernel drops on the server socket
    long rxqMaxKb = 0;              // the fullest its receive queue was seen
    long dropWindows = 0;           // 5 ms samples in which drops happened
    double cpu = -1, brokerCpu = -1, ownCpu = -1;  // share of one core while sending
    double runDelay = -1;           // share of the time the daemon waited for a CPU
    double maxLateMs = 0;           // the generator's worst lag behind its schedule
    long hwmKb = -1;                // the daemon's VmHWM once the step's documents are in
    std::vector<double> lat;        // ms from the first PUSH_DATA to the document

    // Frames per second actually offered, measured over the send time rather than the target rate.
    double achieved() const { return sendS > 0 ? double(frames) / sendS : 0; }
    double delivered() const { return frames ? double(docs) / double(frames) : 0; }
    double pct(double p) const {
        if (lat.empty()) return NAN;
        std::vector<double> v = lat;
        // The nearest rank below is taken. For 200 samples, p99 picks index 198 and p100 index
        // 199, the maximum. The work is done on a copy, so lat keeps its order.
        size_t k = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
        std::nth_element(v.begin(), v.begin() + long(k), v.end());
        return v[k];
    }
};

// One mutex guards every slot, every step result and the stray count. sent() runs on sender
// threads and document() on the MQTT network thread.
class Tracker {
public:
    explicit Tracker(uint32_t devices) : slots_(size_t(devices) * kRing), devices_(devices) {}

    void sent(uint32_t dev, uint32_t fcnt, int step, int64_t at) {
        std::lock_guard<std::mutex> l(mu_);
        Slot &s = slot(dev, fcnt);
        // Overwriting the slot also clears got, so the slot's previous frame can no longer be
        // matched.
        s = {at, fcnt, step, false};
    }

    // One uplink document: the DevEUI of its topic and its payload text.
    void document(const char *topic, const char *payload, int64_t at) {
        // application/<name>/device/<DevEUI>/rx
        std::string_view t(topic);
        size_t a = t.find("/device/");
        if (a == std::string_view::npos) return stray();
        // substr clamps on a short topic; indexOfEui then sees fewer than 16 digits and rejects
        // it.
        auto idx = lwdev::indexOfEui(t.substr(a + 8, 16));
        const char *f = strstr(payload, "\"fCnt\":");
        // stray() takes the lock itself, so it is called here before the lock is held.
        if (!idx || *idx >= devices_ || !f) return stray();
        uint32_t fcnt16 = uint32_t(strtoul(f + 7, nullptr, 10));
        std::lock_guard<std::mutex> l(mu_);
        // Because 16 divides 65536, fcnt16 % 16 equals the full counter % 16, and the 16-bit value
        // finds the same slot sent() used.
        Slot &s = slot(*idx, fcnt16);
        // A slot never sent, a slot since reused by a later counter, or an unknown step makes the
        // document a stray.
        if (s.at == 0 || (s.fcnt & 0xffff) != fcnt16 || s.step < 0 || size_t(s.step) >= steps_.size()) {
            stray_++;
            return;
        }
        StepResult &r = steps_[size_t(s.step)];
        // A second document for the same frame counts as a duplicate and adds no latency sample.
        if (s.got) {
            r.dups++;
            return;
        }
        s.got = true;
        r.docs++;
        // Latency runs from the moment sent() was called, just before the first PUSH_DATA, to the
        // message callback, in milliseconds.
        r.lat.push_back(double(at - s.at) / 1e6);
        std::string want = "\"data\":\"" + pktfwd::b64(lwdev::payloadFor(*idx, s.fcnt)) + "\"";
        // The document still counts as delivered; it is marked as mismatched unless its "data"
        // field is exactly the base64 of the expected plaintext.
        if (!strstr(payload, want.c_str())) r.mismatched++;
    }

    int addStep(StepResult r) {
        std::lock_guard<std::mutex> l(mu_);
        steps_.push_back(std::move(r));
        return int(steps_.size() - 1);
    }
    template <class F> auto with(int step, F f) {
        std::lock_guard<std::mutex> l(mu_);
        // f runs under the lock, so it must not call back into the Tracker.
        return f(steps_[size_t(step)]);
    }
    StepResult copy(int step) {
        std::lock_guard<std::mutex> l(mu_);
        return steps_[size_t(step)];
    }
    long strays() {
        std::lock_guard<std::mutex> l(mu_);
        return stray_;
    }

private:
    struct Slot {
        int64_t at = 0;
        uint32_t fcnt = 0;
        int step = -1;
        bool got = false;
    };
    Slot &slot(uint32_t dev, uint32_t fcnt) { return slots_[size_t(dev) * kRing + (fcnt % kRing)]; }
    void stray() {
        std::lock_guard<std::mutex> l(mu_);
        stray_++;
    }

    std::mutex mu_;
    std::vector<Slot> slots_;
    uint32_t devices_;
    std::vector<StepResult> steps_;
    long stray_ = 0;
};

// ---- the application (MQTT subscriber) -------------------------------------

class Application {
public:
    Application(Tracker &t, int port) : tracker_(t) {
        mosquitto_lib_init();
        // The client ID includes the process ID; the clean session and this object are passed as
        // the callbacks' userdata.
        mosq_ = mosquitto_new(("uplink-bench-" + std::to_string(getpid())).c_str(), true, this);
        if (!mosq_) throw std::runtime_error("mosquitto_new failed");
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
            // Subscribing in the connect callback repeats the subscription after any reconnect.
            // The subscription uses QoS 0.
            if (rc == 0) mosquitto_subscribe(m, nullptr, "application/+/device/+/rx", 0);
            (void)self;
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Application *>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            // The time is taken first, so the payload copy does not count toward latency.
            int64_t at = nowNs();
            // The copy adds a terminating null, so document() can search the payload with strstr.
            std::string payload(static_cast<const char *>(m->payload), size_t(m->payloadlen));
            static_cast<Application *>(self)->tracker_.document(m->topic, payload.c_str(), at);
        });
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker on 127.0.0.1:" + std::to_string(port));
        // The network loop runs on its own thread, and all three callbacks run there.
        mosquitto_loop_start(mosq_);
    }
    ~Application() {
        mosquitto_disconnect(mosq_);
        // Disconnect comes first, then a forced loop stop, then destroy, so no callback runs on a
        // freed client.
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    bool subscribed() const { return subscribed_; }

private:
    Tracker &tracker_;
    mosquitto *mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
};

// ---- the load --------------------------------------------------------------

class Load {
public:
    // Counters start at 0, so each device's first frame has counter 1. There is one FrameBuilder
    // per thread, because a builder's contexts cannot be shared.
    Load(const Options &o) : o_(o), tracker_(o.devices), fcnt_(o.devices, 0), devs_(o.devices) {
        for (uint32_t i = 0; i < o.devices; i++) devs_[i] = lwdev::identity(i);
        for (int t = 0; t < o.threads; t++) builders_.push_back(std::make_unique<lwdev::FrameBuilder>());
    }

    int run() {
        // The subscriber and the forwarders are locals. They are destroyed when run() returns, and
        // fw_ points at fw only until then.
        Application app(tracker_, o_.brokerPort);
        Forwarders fw(o_);
        fw_ = &fw;
        // Three readiness gates, each bounded by waitS: the broker's SUBACK, a PULL_ACK on every
        // gateway, then one document end to end.
        if (!waitFor([&] { return app.subscribed(); }, o_.waitS)) return fail("no subscription on the broker");
        if (!waitFor([&] {
                for (size_t g = 0; g < fw.size(); g++)
                    if (fw.at(g).pullAck == 0) return false;
                return true;
            }, o_.waitS))
            return fail("no PULL_ACK for every gateway: is the server listening on UDP " + std::to_string(o_.port) + "?");
        if (!probe()) return fail("no uplink document arrived: is tarnwick -S running and connected to the broker?");
        // Waits one device gap, so device 0's probe frame is not followed too soon by its first
        // step frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(int(o_.gapMs)));
        long hwmIdle = statusKb(o_.pid, "VmHWM");
        std::string load0 = loadAverage();

        // Every device once, so that first-uplink work does not fall into a
        // step (within about 20 s, however many devices).
        double cap = o_.active * 1000.0 / o_.gapMs;
        // The prime rate is min(cap, max(1000, active/20)). For 1000 devices that is 1000 frames/s
        // for 1 s. For 100000 devices it is 5000 frames/s for 20 s.
        report(step("prime", std::min(cap, std::max(1000.0, o_.active / 20.0)), o_.active));
        const StepResult *best = nullptr;
        std::vector<StepResult> done;
        int failures = 0;
        for (double rate : o_.rates) {
            StepResult r;
            if (rate > cap) {
                r.name = "step";
                r.rate = rate;
                r.skipped = true;
                r.note = "above the device cap: " + std::to_string(o_.active) + " devices at one frame per " +
                         std::to_string(int(o_.gapMs)) + " ms";
            } else {
                r = step("step", rate, long(rate * o_.stepS));
            }
            report(r);
            done.push_back(r);
            // A sustained step resets the count of failures, and two unsustained steps in a row
            // end the run. Skipped steps change neither.
            if (!r.skipped) failures = sustained(r) ? 0 : failures + 1;
            if (failures >= 2) break;
        }
        for (auto &r : done)
            if (!r.skipped && sustained(r) && (!best || r.achieved() > best->achieved())) best = &r;

        long hwm = statusKb(o_.pid, "VmHWM"), rss = statusKb(o_.pid, "VmRSS");
        printf("\n");
        // Every gateway forwards each frame, so rxpk/s is uplinks/s times the number of gateways.
        // Latencies are reported beyond the gathering window.
        if (best)
            printf("RESULT sustained %.0f uplinks/s (%.0f rxpk/s) with %u active of %u devices on %zu gateways; "
                   "beyond the %.0f ms window: p50 %.1f ms, p99 %.1f ms\n",
                   best->achieved(), best->achieved() * double(fw.size()), o_.active, o_.devices, fw.size(), o_.windowMs,
                   best->pct(50) - o_.windowMs, best->pct(99) - o_.windowMs);
        // A share of 0.5 of a core at 5000 uplinks/s gives 100 µs per uplink.
        if (best && best->cpu >= 0)
            printf("RESULT daemon CPU %.1f us per uplink at %.0f uplinks/s (%.0f%% of one core, waiting for a CPU %.0f%%)\n",
                   best->cpu * 1e6 / best->achieved(), best->achieved(), 100 * best->cpu, 100 * best->runDelay);
        // Headroom is threads divided by the CPU share used. Three threads using 0.6 of a core at
        // 5000/s give 5x, about 25000 uplinks/s.
        if (best)
            // The generator's own CPU per frame over its threads: how far it
            // could go before it became the limit.
            printf("RESULT generator: %d threads, %.1f us CPU per uplink (%.0f%% of %d cores), headroom %.1fx "
                   "(about %.0f uplinks/s), worst lag %.1f ms\n",
                   o_.threads, best->ownCpu * 1e6 / best->achieved(), 100 * best->ownCpu, o_.threads,
                   best->ownCpu > 0 ? o_.threads / best->ownCpu : 0.0,
                   best->ownCpu > 0 ? best->achieved() * o_.threads / best->ownCpu : 0.0, best->maxLateMs);
        if (!best)
            printf("RESULT no step was sustained\n");
        // Steps run with rising rates: the high-water mark after the best
        // sustained step is what that load needed, before any overload.
        if (o_.pid > 0)
            printf("RESULT daemon memory: VmHWM %ld kB after the best sustained step (after the probe %ld kB); "
                   "VmHWM %ld kB, VmRSS %ld kB at the end\n",
                   best ? best->hwmKb : -1L, hwmIdle, hwm, rss);
        printf("RESULT strays %ld, send errors %ld, PULL_RESP %ld; load average %s at the start, %s at the end\n",
               tracker_.strays(), fw.sendErrors(), fw.totalPullResp(), load0.c_str(), loadAverage().c_str());
        if (!o_.json.empty()) writeJson(done, best, hwm, hwmIdle, rss);
        fw_ = nullptr;
        return 0;
    }

private:
    bool sustained(const StepResult &r) const {
        // An empty latency list gives NaN, and the p99 comparison with NaN is false, so a step
        // with no documents is never sustained.
        return r.delivered() >= kMinDelivered && r.mismatched == 0 &&
               r.pct(99) - o_.windowMs <= kMaxP99BeyondMs;
    }

    int fail(const std::string &why) {
        fprintf(stderr, "uplink-bench: %s\n", why.c_str());
        return 1;
    }

    template <class F> bool waitFor(F done, double seconds) {
        int64_t end = nowNs() + int64_t(seconds * 1e9);
        // done is checked before the deadline, so a condition met on the last poll still counts.
        // Polls come every 20 ms.
        while (!done()) {
            if (nowNs() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Device 0 sends every second until a document comes back.
    bool probe() {
        StepResult r;
        r.name = "probe";
        r.rate = 1;
        // The probe is registered as a step of its own, so its documents are matched rather than
        // counted as strays.
        int s = tracker_.addStep(r);
        int64_t end = nowNs() + int64_t(o_.waitS * 1e9);
        while (nowNs() < end) {
            // Each attempt is a new frame with a higher counter, followed by a wait of up to 1 s
            // for any document.
            sendFrame(0, s);
            if (waitFor([&] { return tracker_.with(s, [](StepResult &x) { return x.docs > 0; }); }, 1.0)) return true;
        }
        return false;
    }

    void sendFrame(uint32_t dev, int s, int thread = 0) {
        // The counter is not atomic. The step schedule never gives one device to two threads at
        // once, while there are more devices than threads.
        uint32_t fcnt = ++fcnt_[dev];
        Bytes phy = builders_[size_t(thread)]->dataUp(devs_[dev], fcnt, kFPort, lwdev::payloadFor(dev, fcnt));
        pktfwd::Rxpk pk;
        pk.phy = std::move(phy);
        // fcnt % 3 cycles the frames over 868.1, 868.3 and 868.5 MHz; tmst is the monotonic clock
        // in microseconds, wrapped to 32 bits.
        pk.freq = 868.1 + 0.2 * double(fcnt % 3);
        pk.chan = int(fcnt % 3);
        pk.tmst = uint32_t(nowNs() / 1000);
        int64_t at = nowNs();
        // This is recorded before any copy is sent, so even a very fast document finds its slot
        // filled.
        tracker_.sent(dev, fcnt, s, at);
        for (size_t g = 0; g < fw_->size(); g++) {
            // The copies differ in signal, so the server has a best one to choose.
            pk.rssi = -50.0 - 7.0 * double(g);
            pk.lsnr = 9.0 - 2.5 * double(g);
            // The token derives from the counter and the gateway, so the copies of one frame carry
            // different tokens.
            uint16_t tok = uint16_t(fcnt * 7 + g);
            Bytes d = pktfwd::Peer::header(pktfwd::PUSH_DATA, uint8_t(tok >> 8), uint8_t(tok), true, fw_->at(g).eui);
            std::string j = "{\"rxpk\":[" + pk.toJson() + "]}";
            d.insert(d.end(), j.begin(), j.end());
            fw_->send(g, d);
            pushes_++;
        }
    }

    // `frames` frames at `rate` per second, round robin over the active
    // devices, then waits for the stragglers.
    StepResult step(const std::string &name, double rate, long frames) {
        StepResult r;
        r.name = name;
        r.rate = rate;
        int s = tracker_.addStep(r);
        // The server's receive queue, every 5 ms while the step sends.
        std::atomic<bool> sending{true};
        long rxqMax = 0, dropWindows = 0;
        // Only the sampler writes rxqMax and dropWindows. They are read after the join, which
        // orders the accesses.
        std::thread sampler([&] {
            long last = udpSocket(o_.port).drops;
            while (sending) {
                SocketState st = udpSocket(o_.port);
                rxqMax = std::max(rxqMax, st.rxQueue);
                if (st.drops > last) dropWindows++;
                last = st.drops;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // The baselines are taken after the sampler starts and before the first frame, so the
        // step's deltas cover the whole send.
        long drops0 = udpSocket(o_.port).drops, acks0 = fw_->totalPushAck(), resp0 = fw_->totalPullResp(), push0 = pushes_;
        double wait0 = runDelaySeconds(o_.pid);
        double cpu0 = cpuSeconds(o_.pid), bcpu0 = cpuSeconds(o_.brokerPid), own0 = ownCpuSeconds();
        // The start is set 10 ms ahead, so the threads can start before frame 0 is due. At 2000/s
        // the period is 500000 ns.
        int64_t t0 = nowNs() + 10000000, period = int64_t(1e9 / rate);
        // Frame k goes to device (first + k) mod active from thread k mod T,
        // so no two threads share a device while there are more devices
        // than threads. After a lag (the generator is a process like any
        // other) a thread catches up at twice its rate at most: a burst of
        // its own making would overflow the server's socket and be counted
        // against the server.
        const int threads = o_.threads;
        // The round robin continues from where the last step stopped, so each device's spacing
        // also holds across step boundaries.
        const uint32_t first = cursor_;
        std::vector<int64_t> lateOf(size_t(threads), 0);
        auto sender = [&](int t) {
            int64_t last = 0, tperiod = period * threads;
            for (long k = t; k < frames; k += threads) {
                int64_t sched = t0 + k * period;
                // The catch-up cap is half the thread's own period. With 3 threads at 2000/s that
                // period is 1.5 ms, so a lagging thread sends at most every 0.75 ms.
                int64_t due = std::max(sched, last + tperiod / 2), now = nowNs();
                if (now < due)
                    sleepUntilNs(due);
                else
                    lateOf[size_t(t)] = std::max(lateOf[size_t(t)], now - sched);
                last = nowNs();
                sendFrame(uint32_t((first + uint64_t(k)) % o_.active), s, t);
            }
        };
        std::vector<std::thread> senders;
        for (int t = 1; t < threads; t++) senders.emplace_back(sender, t);
        // The calling thread is sender 0; threads 1..T-1 run alongside it.
        sender(0);
        for (auto &th : senders) th.join();
        cursor_ = uint32_t((first + uint64_t(frames)) % o_.active);
        int64_t maxLate = *std::max_element(lateOf.begin(), lateOf.end());
        int64_t t1 = nowNs();
        sending = false;
        sampler.join();
        double wait1 = runDelaySeconds(o_.pid);
        double cpu1 = cpuSeconds(o_.pid), bcpu1 = cpuSeconds(o_.brokerPid), own1 = ownCpuSeconds();
        // Waits up to 3 s plus the window for every document; missing ones count as lost.
        waitFor([&] { return tracker_.with(s, [&](StepResult &x) { return x.docs >= frames; }); },
                3.0 + o_.windowMs / 1000.0);
        // A pause longer than a device's gathering and downlink windows.
        std::this_thread::sleep_for(std::chrono::milliseconds(int(o_.gapMs) + 100));
        // Filled under the tracker's lock, so late documents still arriving do not race these
        // writes. The returned value is ignored.
        tracker_.with(s, [&](StepResult &x) {
            x.frames = frames;
            x.sendS = double(t1 - t0) / 1e9;
            x.pushes = pushes_ - push0;
            x.pushAcks = fw_->totalPushAck() - acks0;
            x.pullResps = fw_->totalPullResp() - resp0;
            long d1 = udpSocket(o_.port).drops;
            // The drop delta is -1 when either reading could not find the socket.
            x.drops = drops0 >= 0 && d1 >= 0 ? d1 - drops0 : -1;
            x.rxqMaxKb = rxqMax / 1024;
            x.dropWindows = dropWindows;
            // Each CPU figure is the change in seconds over the send time, which gives a share of
            // one core; a figure stays -1 when no PID was given.
            if (cpu0 >= 0 && cpu1 >= 0) x.cpu = (cpu1 - cpu0) / x.sendS;
            if (wait0 >= 0 && wait1 >= 0) x.runDelay = (wait1 - wait0) / x.sendS;
            if (bcpu0 >= 0 && bcpu1 >= 0) x.brokerCpu = (bcpu1 - bcpu0) / x.sendS;
            x.ownCpu = (own1 - own0) / x.sendS;
            x.maxLateMs = double(maxLate) / 1e6;
            x.hwmKb = statusKb(o_.pid, "VmHWM");
            return 0;
        });
        return tracker_.copy(s);
    }

    void report(const StepResult &r) {
        // The column titles are printed once, before the first row.
        if (!header_) {
            printf("%-6s %8s %7s %7s %6s %5s %5s | %8s %8s %8s %8s | %6s %6s %5s %5s | %5s %5s %5s %5s %6s\n", "step",
                   "rate/s", "frames", "docs", "lost%", "dups", "bad", "p50+ms", "p90+ms", "p99+ms", "max+ms", "ack%",
                   "drops", "dropw", "rxqkB", "cpu%", "wait%", "mqtt%", "gen%", "lateMs");
            header_ = true;
        }
        if (r.skipped) {
            printf("%-6s %8.0f skipped: %s\n", r.name.c_str(), r.rate, r.note.c_str());
            fflush(stdout);
            return;
        }
        double w = o_.windowMs;
        printf("%-6s %8.0f %7ld %7ld %6.2f %5ld %5ld | %8.1f %8.1f %8.1f %8.1f | %6.1f %6ld %5ld %5ld | %5.0f %5.1f %5.0f %5.0f %6.1f%s\n",
               r.name.c_str(), r.achieved(), r.frames, r.docs, 100.0 * (1 - r.delivered()), r.dups,
               r.mismatched, r.pct(50) - w, r.pct(90) - w, r.pct(99) - w, r.pct(100) - w,
               r.pushes ? 100.0 * double(r.pushAcks) / double(r.pushes) : 0.0, r.drops, r.dropWindows, r.rxqMaxKb,
               100 * r.cpu, 100 * r.runDelay, 100 * r.brokerCpu, 100 * r.ownCpu, r.maxLateMs,
               r.name == "step" ? (sustained(r) ? "  ok" : "  NOT SUSTAINED") : "");
        fflush(stdout);
    }

    void writeJson(const std::vector<StepResult> &steps, const StepResult *best, long hwm, long hwmIdle, long rss) {
        FILE *f = fopen(o_.json.c_str(), "w");
        // If the file cannot be opened, no JSON is written and nothing is reported.
        if (!f) return;
        double w = o_.windowMs;
        fprintf(f, "{\"devices\":%u,\"active\":%u,\"gateways\":%d,\"window_ms\":%.0f,\"steps\":[", o_.devices, o_.active,
                o_.gateways, w);
        bool first = true;
        for (auto &r : steps) {
            // Skipped steps are left out of the JSON, though they appear in the printed report.
            if (r.skipped) continue;
            fprintf(f,
                    "%s{\"rate\":%.0f,\"achieved\":%.1f,\"frames\":%ld,\"docs\":%ld,\"dups\":%ld,\"bad\":%ld,"
                    "\"p50_ms\":%.2f,\"p90_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f,\"pushes\":%ld,\"push_acks\":%ld,"
                    "\"drops\":%ld,\"drop_windows\":%ld,\"rxq_max_kb\":%ld,\"cpu\":%.3f,\"run_delay\":%.3f,\"broker_cpu\":%.3f,\"vmhwm_kb\":%ld,\"sustained\":%s}",
                    first ? "" : ",", r.rate, r.achieved(), r.frames, r.docs, r.dups, r.mismatched,
                    r.pct(50) - w, r.pct(90) - w, r.pct(99) - w, r.pct(100) - w, r.pushes, r.pushAcks, r.drops, r.dropWindows, r.rxqMaxKb, r.cpu, r.runDelay,
                    r.brokerCpu, r.hwmKb, sustained(r) ? "true" : "false");
            first = false;
        }
        // With no sustained step, the rate is 0 and the latencies are -1.
        fprintf(f, "],\"sustained_rate\":%.0f,\"p50_beyond_ms\":%.2f,\"p99_beyond_ms\":%.2f,", best ? best->achieved() : 0.0,
                best ? best->pct(50) - w : -1.0, best ? best->pct(99) - w : -1.0);
        fprintf(f, "\"vmhwm_kb\":%ld,\"vmhwm_idle_kb\":%ld,\"vmrss_kb\":%ld}\n", hwm, hwmIdle, rss);
        fclose(f);
    }

    // A reference to the caller's options, which must outlive the Load.
    const Options &o_;
    Tracker tracker_;
    std::vector<std::unique_ptr<lwdev::FrameBuilder>> builders_;  // one per sending thread
    std::vector<uint32_t> fcnt_;
    std::vector<lwdev::Identity> devs_;
    Forwarders *fw_ = nullptr;
    uint32_t cursor_ = 0;
    std::atomic<long> pushes_{0};
    bool header_ = false;
};

// ---- start-up and the broker's own ceiling ----------------------------------

// PULL_DATA every 10 ms from the moment the daemon was started (this runs
// right after it) until the first PULL_ACK: how soon a gateway is served.
int startup(const Options &o) {
    // The clock starts as soon as the command runs, which is taken to be right after the daemon
    // was started.
    int64_t t0 = nowNs();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(o.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        fprintf(stderr, "uplink-bench: socket: %s\n", strerror(errno));
        return 1;
    }
    const int64_t end = t0 + int64_t(o.waitS * 1e9);
    uint16_t tok = 1;
    while (nowNs() < end) {
        Bytes b = pktfwd::Peer::header(pktfwd::PULL_DATA, uint8_t(tok >> 8), uint8_t(tok), true, kGatewayEuiBase);
        tok++;
        // A refusal means the daemon is not listening yet, so sending goes on; any other error
        // stops the loop.
        if (::send(fd, b.data(), b.size(), 0) < 0 && errno != ECONNREFUSED) break;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10) <= 0) continue;
        uint8_t buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Only a PULL_ACK ends the wait; other replies, and polls that time out, lead to a new
        // PULL_DATA with the next token.
        if (n >= 4 && buf[3] == pktfwd::PULL_ACK) {
            double ms = double(nowNs() - t0) / 1e6;
            close(fd);
            printf("RESULT start-up: first PULL_ACK %.0f ms after the start; VmRSS %ld kB, VmHWM %ld kB then\n", ms,
                   statusKb(o.pid, "VmRSS"), statusKb(o.pid, "VmHWM"));
            return 0;
        }
    }
    close(fd);
    printf("RESULT start-up: no PULL_ACK within %.0f s\n", o.waitS);
    return 1;
}

// One publisher and one subscriber, documents of an uplink's size, at most
// a window of them unanswered: what the broker carries without the daemon.
int brokerCeiling(const Options &o) {
    mosquitto_lib_init();
    struct Counter {
        std::atomic<long> got{0};
        std::atomic<bool> subscribed{false};
    } c;
    mosquitto *sub = mosquitto_new("uplink-bench-ceiling-sub", true, &c);
    mosquitto *pub = mosquitto_new("uplink-bench-ceiling-pub", true, nullptr);
    if (!sub || !pub) return 1;
    mosquitto_subscribe_callback_set(sub, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<Counter *>(self)->subscribed = true;
    });
    mosquitto_message_callback_set(sub, [](mosquitto *, void *self, const mosquitto_message *) {
        static_cast<Counter *>(self)->got++;
    });
    if (mosquitto_connect(sub, "127.0.0.1", o.brokerPort, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(pub, "127.0.0.1", o.brokerPort, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "uplink-bench: cannot connect to the broker\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "application/+/device/+/rx", 0);
    mosquitto_loop_start(sub);
    mosquitto_loop_start(pub);
    // Waits up to 10 s for the SUBACK, and measures even if none came.
    int64_t until = nowNs() + 10000000000LL;
    while (!c.subscribed && nowNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 560 bytes, the size used here as an uplink document, all one byte value.
    const std::string doc(560, 'x');
    constexpr long kWindow = 2000;
    long sent = 0;
    int64_t t0 = nowNs(), end = t0 + int64_t(o.seconds * 1e9);
    while (nowNs() < end) {
        // No more than 2000 documents are published and not yet received, so the broker's queues
        // stay bounded.
        if (sent - c.got >= kWindow) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        mosquitto_publish(pub, nullptr, "application/1/device/70b3d57e00000000/rx", int(doc.size()), doc.data(), 0,
                          false);
        sent++;
    }
    // The rate counts only documents received by the time measurement ends.
    double s = double(nowNs() - t0) / 1e9;
    long got = c.got;
    printf("RESULT broker ceiling: %.0f documents/s from one publisher to one subscriber (%zu bytes, %.1f s)\n",
           double(got) / s, doc.size(), s);
    mosquitto_disconnect(pub);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(pub, true);
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(pub);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // parse() reads options from argv[2] on, so the subcommand is needed first; an unknown
    // subcommand reaches usage() and exits with status 2.
    if (argc < 2) usage();
    std::string cmd = argv[1];
    try {
        Options o = parse(argc, argv);
        if (cmd == "sql") return printSql(o);
        if (cmd == "run") return Load(o).run();
        if (cmd == "startup") return startup(o);
        if (cmd == "broker") return brokerCeiling(o);
    } catch (const std::exception &e) {
        // Failures to set up OpenSSL, the broker or a socket arrive here as exceptions and give
        // status 1.
        fprintf(stderr, "uplink-bench: %s\n", e.what());
        return 1;
    }
    usage();
}
