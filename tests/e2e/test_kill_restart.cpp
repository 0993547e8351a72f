// Crashes under load: OTAA and ABP devices keep sending through the packet
// forwarder peer while the worker dies by SIGSEGV or SIGABRT (the supervisor
// replaces it) or the whole daemon is killed with SIGKILL and started again,
// at random moments. Afterwards no frame counter is accepted twice, every
// device's next frame is accepted, no downlink counter is used twice and the
// store is whole. A second tarnwick on the same paths is refused and leaves
// the running one's store alone. Under a steady load of many devices (the
// store groups their session writes) kills land in the middle of gathering
// and committing: every document that arrived is covered by the counter the
// store holds, and no device loses its session.
#include "lwdevice.h"
#include "pktfwd_peer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"
#include "e2eapp.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <memory>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>
#include <thread>

namespace {

using namespace std::chrono_literals;
using lwtest::Bytes;
using namespace e2e::demo;
using e2e::App;
using e2e::eui;
using e2e::Json;
using e2e::key;


struct Dev {
    std::string eui;  // as in topics
    lwtest::Device side;
    bool otaa = false;
    uint32_t fcnt = 0;  // last sent
    std::map<uint32_t, Bytes> sent;
    std::set<uint16_t> downCounters;
};

std::string hex16(uint64_t v)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

std::string keyHex(int seed)
{
    std::string s;
    char b[3];
    for (int i = 0; i < 16; i++) {
        snprintf(b, sizeof b, "%02X", (seed * 16 + i) & 0xFF);
        s += b;
    }
    return s;
}

// tarnwick in the background (supervisor and worker), as an init system
// starts it.
class Daemon {
public:
    explicit Daemon(std::string config) : config_(std::move(config)) {}
    ~Daemon() { killAll(); }

    void start()
    {
        log_ = scratch() + "/tarnwick-" + std::to_string(++starts_) + ".log";
        unlink(pidFile().c_str());
        pid_t parent = harness::spawn({harness::binaryPath("netserver/tarnwick"), "-S", "-V", "-C",
                                       config_, "-P", pidFile()},
                                      harness::tarnwickEnv(), "", log_);
        int st = harness::waitExit(parent);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log();
        ASSERT_TRUE(harness::waitUntil([&] { return supervisor() > 0; })) << log();
        ASSERT_TRUE(harness::waitUntil([&] { return entered() == 1; }, 20s)) << log();
    }
    pid_t supervisor() const { return atoi(harness::readFile(pidFile()).c_str()); }
    pid_t worker() const
    {
        pid_t s = supervisor();
        std::istringstream in(harness::readFile("/proc/" + std::to_string(s) + "/task/" +
                                                std::to_string(s) + "/children"));
        pid_t w = 0;
        in >> w;
        return w;
    }
    int entered() const
    {
        std::string text = log();
        int n = 0;
        for (size_t at = 0; (at = text.find("ENTER evloopRun", at)) != std::string::npos; at++)
            n++;
        return n;
    }
    // The worker dies by `sig`; the supervisor starts the next one.
    void crashWorker(int sig)
    {
        pid_t w = worker();
        ASSERT_GT(w, 0);
        int before = entered();
        kill(w, sig);
        ASSERT_TRUE(harness::waitUntil([&] { return entered() > before && worker() != w; }, 20s))
            << log();
    }
    // An orderly stop: the worker writes the persistent copy.
    void stop()
    {
        pid_t s = supervisor(), w = worker();
        kill(s, SIGTERM);
        for (pid_t p : {w, s})
            EXPECT_TRUE(harness::waitUntil([p] { return !harness::processAlive(p); }));
    }
    // The whole daemon at once, as SIGKILL to its group does.
    void killAll()
    {
        pid_t s = supervisor(), w = worker();
        for (pid_t p : {w, s})
            if (p > 0)
                kill(p, SIGKILL);
        for (pid_t p : {w, s}) {
            if (p > 0) {
                EXPECT_TRUE(harness::waitUntil([p] { return !harness::processAlive(p); }));
            }
        }
        unlink(pidFile().c_str());  // as the init system does
    }
    std::string log() const { return harness::readFile(log_); }
    static std::string scratch() { return getenv("SUITE_SCRATCH"); }
    static std::string pidFile() { return scratch() + "/tarnwick.pid"; }

private:
    std::string config_;
    std::string log_;
    int starts_ = 0;
};

class KillRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        // The demonstration configuration with more devices of both kinds.
        json_object *doc =
            json_tokener_parse(harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json")).c_str());
        ASSERT_NE(doc, nullptr);
        json_object *tarnd, *apps, *devices;
        ASSERT_TRUE(json_object_object_get_ex(doc, "tarnd", &tarnd));
        ASSERT_TRUE(json_object_object_get_ex(tarnd, "application", &apps));
        ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(apps, 0), "devices", &devices));
        json_object_array_del_idx(devices, 0, json_object_array_length(devices));
        for (int i = 0; i < otaaDevices_ + abpDevices_; i++) {
            Dev d;
            d.otaa = i < otaaDevices_;
            d.eui = hex16(0x70b3d57ed0002000ull + uint64_t(i));
            d.side.devEui = lwtest::Eui{};
            for (int b = 0; b < 8; b++)
                d.side.devEui[b] = uint8_t((0x70b3d57ed0002000ull + uint64_t(i)) >> (8 * b));
            json_object *dev = json_object_new_object();
            json_object_object_add(dev, "dev_eui", json_object_new_string(d.eui.c_str()));
            json_object_object_add(dev, "name", json_object_new_string(("dev" + std::to_string(i)).c_str()));
            json_object_object_add(dev, "Class", json_object_new_string("A"));
            json_object_object_add(dev, "valid_fcnt", json_object_new_boolean(1));
            json_object_object_add(dev, "fcntwidth", json_object_new_string("32"));
            if (d.otaa) {
                json_object_object_add(dev, "activation", json_object_new_string("OTAA"));
                json_object_object_add(dev, "app_key", json_object_new_string(keyHex(i).c_str()));
                d.side.joinEui = eui("70b3d57ed00000ff");
                d.side.appKey = key(keyHex(i).c_str());
            } else {
                d.side.devAddr = 0x02bb0000u + uint32_t(i);
                d.side.nwkSKey = key(keyHex(40 + i).c_str());
                d.side.appSKey = key(keyHex(80 + i).c_str());
                char addr[9];
                snprintf(addr, sizeof addr, "%08x", d.side.devAddr);
                json_object_object_add(dev, "activation", json_object_new_string("ABP"));
                json_object_object_add(dev, "dev_addr", json_object_new_string(addr));
                json_object_object_add(dev, "network_session_key", json_object_new_string(keyHex(40 + i).c_str()));
                json_object_object_add(dev, "app_session_key", json_object_new_string(keyHex(80 + i).c_str()));
            }
            json_object_array_add(devices, dev);
            devs_.push_back(d);
        }
        harness::writeFile(config_, json_object_to_json_string(doc));
        json_object_put(doc);
    }

    static pktfwd::Rxpk rxpk(const Bytes &phy)
    {
        static uint32_t tmst = 1000000;
        pktfwd::Rxpk p;
        p.phy = phy;
        p.tmst = tmst += 3000000;
        p.rssi = -60;
        p.lsnr = 8;
        return p;
    }

    // Accepted frame counters per device, from the application's documents.
    std::map<std::string, std::vector<uint32_t>> accepted()
    {
        std::map<std::string, std::vector<uint32_t>> out;
        for (auto &[topic, payload] : app_->all()) {
            if (topic.rfind("application/", 0) != 0 || topic.size() < 3 ||
                topic.compare(topic.size() - 3, 3, "/rx") != 0)
                continue;
            Json doc(payload);
            out[doc.str("devEUI")].push_back(uint32_t(doc.num("fCnt")));
        }
        return out;
    }
    std::string topics()
    {
        std::string out;
        for (auto &[topic, payload] : app_->all())
            out += topic + " " + payload + "\n";
        return out;
    }
    bool sawFcnt(const Dev &d, uint32_t fcnt)
    {
        const auto all = accepted();
        auto it = all.find(d.eui);
        return it != all.end() && std::find(it->second.begin(), it->second.end(), fcnt) != it->second.end();
    }

    // Takes the downlinks that arrived: every data frame's counter must be
    // new for its device and its MIC right.
    void drainDownlinks(int periodMs)
    {
        for (const pktfwd::Txpk &t : gw_->collectPullResp(periodMs)) {
            auto f = lwtest::parseData(t.data);
            if (!f || (f->mtype != 3 && f->mtype != 5))
                continue;
            for (Dev &d : devs_) {
                if (d.side.devAddr != f->devAddr)
                    continue;
                EXPECT_TRUE(d.side.downlinkMicOk(t.data, f->fcnt)) << d.eui;
                EXPECT_TRUE(d.downCounters.insert(f->fcnt).second)
                    << d.eui << " FCntDown " << f->fcnt << " used twice";
            }
        }
    }

    void join(Dev &d, uint16_t nonce)
    {
        ASSERT_TRUE(gw_->waitPushAck(gw_->pushRxpk({rxpk(d.side.joinRequest(nonce))})));
        auto accept = gw_->waitPullResp(5000);
        ASSERT_TRUE(accept) << daemon_.log();
        auto ja = d.side.acceptJoin(accept->data, nonce);
        ASSERT_TRUE(ja && ja->micOk);
        d.fcnt = 0;
        d.sent.clear();
    }

    // One uplink of every device (every other one confirmed); a push the
    // bridge does not acknowledge (it is down) is a frame the radio lost.
    void burst()
    {
        for (Dev &d : devs_) {
            d.fcnt++;
            Bytes phy = d.side.uplink(d.fcnt % 2 == 0, d.fcnt, {}, uint8_t(2), {uint8_t(d.fcnt)});
            d.sent[d.fcnt] = phy;
            gw_->waitPushAck(gw_->pushRxpk({rxpk(phy)}), 300);
        }
    }

    // After a restart: each device's next frame is taken, and every frame
    // it sent before (the last one too) is refused.
    void checkAfterRestart()
    {
        ASSERT_TRUE(gw_->pull()) << daemon_.log();
        for (Dev &d : devs_) {
            d.fcnt++;
            Bytes phy = d.side.uplink(false, d.fcnt, {}, uint8_t(2), {uint8_t(d.fcnt)});
            d.sent[d.fcnt] = phy;
            ASSERT_TRUE(gw_->waitPushAck(gw_->pushRxpk({rxpk(phy)})));
        }
        for (Dev &d : devs_) {
            ASSERT_TRUE(harness::waitUntil([&] { return sawFcnt(d, d.fcnt); }, 10s))
                << d.eui << " FCnt " << d.fcnt << " not accepted\n"
                << topics() << daemon_.log();
        }
        drainDownlinks(500);  // the answers' gathering ends before the replays
        for (Dev &d : devs_) {
            for (uint32_t f : {d.fcnt, d.fcnt - 1, d.fcnt / 2})
                if (d.sent.count(f))
                    gw_->waitPushAck(gw_->pushRxpk({rxpk(d.sent[f])}), 2000);
        }
        drainDownlinks(500);
    }

    void checkStore()
    {
        harness::RunResult r = harness::run({"sqlite3", "-readonly", "-cmd", ".timeout 5000",
                                             "/var/etc/.mote_db", "PRAGMA integrity_check;"});
        EXPECT_EQ(r.out, "ok\n") << r.err;
    }

    void checkNoCounterTwice()
    {
        for (auto &[eui, list] : accepted()) {
            std::set<uint32_t> seen;
            for (uint32_t f : list)
                EXPECT_TRUE(seen.insert(f).second) << eui << " FCnt " << f << " accepted twice";
        }
    }

    int otaaDevices_ = 3;
    int abpDevices_ = 3;
    const std::string config_ = Daemon::scratch() + "/kill-tarnwick.json";
    harness::Mosquitto broker_;
    std::vector<Dev> devs_;
    Daemon daemon_{config_};
    std::unique_ptr<App> app_;
    std::unique_ptr<pktfwd::Peer> gw_;

    // The application, a gateway whose down path comes back soon after a
    // restart, and the daemon with that gateway pulling.
    void startAll()
    {
        app_ = std::make_unique<App>();
        pktfwd::Options opt;
        opt.keepaliveMs = 200;
        gw_ = std::make_unique<pktfwd::Peer>(opt);
        ASSERT_NO_FATAL_FAILURE(daemon_.start());
        ASSERT_TRUE(gw_->pull());
    }
};

TEST_F(KillRestart, CountersSurviveCrashesAndKills)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    uint16_t nonce = 0x100;
    for (Dev &d : devs_) {
        if (d.otaa) {
            ASSERT_NO_FATAL_FAILURE(join(d, nonce++));
        }
    }
    ASSERT_NO_FATAL_FAILURE(checkAfterRestart());
    // An orderly restart leaves a persistent copy older than all that
    // follows: it must never come back over the working file.
    daemon_.stop();
    ASSERT_EQ(access("/etc/tarnd/mote_db", F_OK), 0);
    ASSERT_NO_FATAL_FAILURE(daemon_.start());
    ASSERT_NO_FATAL_FAILURE(checkAfterRestart());

    std::mt19937 rng(unsigned(time(nullptr)));
    const char *seed = getenv("KILL_TEST_SEED");
    if (seed)
        rng.seed(unsigned(atoi(seed)));
    const int actions[] = {SIGSEGV, SIGKILL, SIGABRT, SIGKILL, SIGSEGV, SIGABRT};
    for (int sig : actions) {
        SCOPED_TRACE(std::string("kill with ") + strsignal(sig));
        for (int i = 0; i < 3; i++) {
            burst();
            drainDownlinks(int(rng() % 60));
        }
        burst();
        drainDownlinks(int(rng() % 400));  // within gathering, answering or idle
        if (sig == SIGKILL) {
            daemon_.killAll();
            ASSERT_NO_FATAL_FAILURE(daemon_.start());
        } else {
            ASSERT_NO_FATAL_FAILURE(daemon_.crashWorker(sig));
        }
        ASSERT_NO_FATAL_FAILURE(checkAfterRestart());
        checkStore();
    }
    checkNoCounterTwice();

    // A second instance on the same paths fails before it touches the store.
    harness::RunResult second =
        harness::run({harness::binaryPath("netserver/tarnwick"), "-f", "-S", "-V", "-C", config_},
                     harness::tarnwickEnv(), 20s);
    EXPECT_EQ(second.exitCode(), 1) << second.err;
    EXPECT_NE(second.err.find("in use by another tarnwick"), std::string::npos) << second.err;
    ASSERT_NO_FATAL_FAILURE(checkAfterRestart());
    checkStore();
    EXPECT_EQ(daemon_.log().find("malformed"), std::string::npos) << daemon_.log();
    checkNoCounterTwice();
}

// A join request recorded before a stop (SIGTERM) or a kill (SIGKILL) is
// refused after the restart; a fresh DevNonce still joins.
TEST_F(KillRestart, RecordedJoinRequestsAreRefusedAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    Dev &d = *std::find_if(devs_.begin(), devs_.end(), [](const Dev &x) { return x.otaa; });
    std::vector<uint16_t> used;
    uint16_t nonce = 0x300;
    ASSERT_NO_FATAL_FAILURE(join(d, nonce));
    used.push_back(nonce);
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        if (sig == SIGTERM)
            daemon_.stop();
        else
            daemon_.killAll();
        ASSERT_NO_FATAL_FAILURE(daemon_.start());
        ASSERT_TRUE(gw_->pull()) << daemon_.log();
        for (uint16_t old : used) {
            ASSERT_TRUE(gw_->waitPushAck(gw_->pushRxpk({rxpk(d.side.joinRequest(old))})));
            EXPECT_FALSE(gw_->waitPullResp(1000)) << "DevNonce " << old << " taken again";
        }
        ASSERT_NO_FATAL_FAILURE(join(d, ++nonce));  // written with the session before the accept
        used.push_back(nonce);
    }
}

class KillUnderLoad : public KillRestart {
protected:
    KillUnderLoad()
    {
        otaaDevices_ = 8;
        abpDevices_ = 240;
    }

    // Every device's frame, back to back (every fourth confirmed); after
    // `killAt` frames (-1: none) `kill` runs and the rest still go out.
    void round(int killAt, const std::function<void()> &kill)
    {
        for (size_t i = 0; i < devs_.size(); i++) {
            if (int(i) == killAt)
                kill();
            Dev &d = devs_[i];
            d.fcnt++;
            Bytes phy = d.side.uplink(d.fcnt % 4 == 0, d.fcnt, {}, uint8_t(2), {uint8_t(d.fcnt)});
            d.sent[d.fcnt] = phy;
            gw_->pushRxpk({rxpk(phy)});
        }
    }

    // The store's frame counter of every device, read as a restart would.
    std::map<std::string, uint32_t> storedCounters()
    {
        harness::RunResult r = harness::run({"sqlite3", "-cmd", ".timeout 5000", "/var/etc/.mote_db",
                                             "SELECT DevEUI, fCntUp FROM moteTable;"});
        std::map<std::string, uint32_t> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            size_t bar = line.find('|');
            if (bar != std::string::npos)
                out[line.substr(0, bar)] = uint32_t(strtoul(line.c_str() + bar + 1, nullptr, 16));
        }
        return out;
    }

    // A document left only after its counter was committed: the store is
    // never behind one that arrived. Counters of a device only ever grow.
    void checkDocumentsCovered()
    {
        const auto docs = accepted();  // before the store is read
        const auto stored = storedCounters();
        for (const auto &[eui, list] : docs) {
            auto it = stored.find(eui);
            ASSERT_NE(it, stored.end()) << eui << " has no stored session";
            for (size_t i = 0; i < list.size(); i++) {
                EXPECT_LE(list[i], it->second) << eui << " FCnt " << list[i] << " arrived, store has "
                                               << it->second;
                if (i > 0) {
                    EXPECT_GT(list[i], list[i - 1]) << eui << " FCnt " << list[i] << " after "
                                                    << list[i - 1];
                }
            }
        }
    }

    // Until the application stops hearing of frames.
    void settle()
    {
        size_t before = SIZE_MAX;
        for (int i = 0; i < 50; i++) {
            size_t now = app_->all().size();
            if (now == before)
                return;
            before = now;
            drainDownlinks(200);
        }
    }

    // Every device's next frame is taken; its last two are refused again.
    void checkEveryDeviceAnswers()
    {
        ASSERT_TRUE(gw_->pull()) << daemon_.log();
        drainDownlinks(460);
        round(-1, {});
        ASSERT_TRUE(harness::waitUntil(
            [&] {
                const auto all = accepted();
                for (const Dev &d : devs_) {
                    auto it = all.find(d.eui);
                    if (it == all.end() || it->second.empty() || it->second.back() != d.fcnt)
                        return false;
                }
                return true;
            },
            30s))
            << "a device's next frame was not accepted\n" << daemon_.log();
        drainDownlinks(500);
        for (Dev &d : devs_)
            for (uint32_t f : {d.fcnt, d.fcnt - 1})
                if (d.sent.count(f))
                    gw_->pushRxpk({rxpk(d.sent[f])});
        settle();
    }
};

TEST_F(KillUnderLoad, DocumentsNeverOutrunTheStore)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    uint16_t nonce = 0x300;
    for (Dev &d : devs_)
        if (d.otaa) {
            ASSERT_NO_FATAL_FAILURE(join(d, nonce++));
        }

    std::mt19937 rng(unsigned(time(nullptr)));
    if (const char *seed = getenv("KILL_TEST_SEED"))
        rng.seed(unsigned(atoi(seed)));
    const int actions[] = {SIGKILL, SIGSEGV, SIGKILL, SIGABRT, SIGKILL};
    for (int sig : actions) {
        SCOPED_TRACE(std::string("kill with ") + strsignal(sig));
        // A device's frames are spaced beyond its gathering and answer.
        const int rounds = 2 + int(rng() % 3);
        for (int r = 0; r < rounds; r++) {
            round(-1, {});
            drainDownlinks(460);
        }
        // Anywhere from the gathering of the frames sent before the kill to
        // well after their documents and answers.
        const int lagMs = int(rng() % 700);
        round(int(rng() % devs_.size()), [&] {
            if (lagMs)
                drainDownlinks(lagMs);
            if (sig == SIGKILL)
                daemon_.killAll();
            else
                daemon_.crashWorker(sig);
        });
        settle();
        ASSERT_NO_FATAL_FAILURE(checkDocumentsCovered());
        if (sig == SIGKILL) {
            ASSERT_NO_FATAL_FAILURE(daemon_.start());
        }
        ASSERT_NO_FATAL_FAILURE(checkEveryDeviceAnswers());
        ASSERT_NO_FATAL_FAILURE(checkDocumentsCovered());
        checkStore();
    }
    // The sharpest moment: the daemon dies as the first document of a round
    // reaches the application, while the rest of the round's rows may still
    // be waiting for their commit.
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE("kill at the first document of round " + std::to_string(k));
        drainDownlinks(460);
        std::atomic<bool> seen{false};
        app_->watch([&seen](const std::string &topic) {
            if (topic.size() > 3 && topic.compare(topic.size() - 3, 3, "/rx") == 0)
                seen = true;
        });
        round(-1, {});
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!seen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        daemon_.killAll();
        app_->watch({});
        ASSERT_TRUE(seen) << "no document of the round arrived";
        settle();
        ASSERT_NO_FATAL_FAILURE(checkDocumentsCovered());
        ASSERT_NO_FATAL_FAILURE(daemon_.start());
        ASSERT_NO_FATAL_FAILURE(checkEveryDeviceAnswers());
        ASSERT_NO_FATAL_FAILURE(checkDocumentsCovered());
        checkStore();
    }
    checkNoCounterTwice();
}

}  // namespace
