/*
 * Runs a mosquitto broker with a Python shadow and jobs simulator on its plain port, and follows
 * the simulator only through the JSON-lines record file it writes, which is polled rather than
 * parsed. start() or startWith() brings up the broker first, waits until its plain port accepts,
 * truncates the record, spawns the simulator and waits for its "ready" line. control() and the
 * request queries then count matching lines in the same file, so they need a started simulator.
 * stop() ends the simulator before the broker and is also run by the destructor.
 */
#include "cloudsim.h"

#include "harness/process.h"

#include <cstdlib>

namespace cloudsim {

namespace {

// An unset or empty SUITE_SCRATCH falls back to /tmp, so the name "x" becomes "/tmp/x".
std::string scratch(const std::string &name) {
    const char *s = getenv("SUITE_SCRATCH");
    return std::string(s && *s ? s : "/tmp") + "/" + name;
}

constexpr const char *python = "/usr/bin/python3";

}  // namespace

// Rereads the whole file on every call and matches by plain substring. Only lines ended by a
// newline count, so a half-written last line is seen only once it is complete.
std::vector<std::string> linesWith(const std::string &file, const std::string &text) {
    std::vector<std::string> out;
    std::string all = harness::readFile(file);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos) break;  // a line still being written
        std::string line = all.substr(pos, end - pos);
        if (line.find(text) != std::string::npos) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// The record file is named after the TLS port, e.g. 8883 gives cloudsim-8883.jsonl, so instances
// on different ports write to different files.
CloudSim::CloudSim(int tlsPort, int plainPort)
    : tlsPort_(tlsPort), plainPort_(plainPort), broker_(tlsPort),
      record_(scratch("cloudsim-" + std::to_string(tlsPort) + ".jsonl")) {}

CloudSim::~CloudSim() { stop(); }

bool CloudSim::start() {
    if (!broker_.startTlsAndPlain(plainPort_, true, "localhost")) return false;
    return startSimulator();
}

bool CloudSim::startWith(const harness::TlsFiles &tls) {
    if (!broker_.startTlsAndPlainWith(tls, plainPort_, true, true)) return false;
    return startSimulator();
}

// The simulator can only connect once the broker's plain port accepts. The record is emptied
// before the spawn so that a "ready" line left from an earlier run cannot end the wait.
bool CloudSim::startSimulator() {
    if (!harness::waitUntil([&] { return harness::tcpAccepts(plainPort_); })) return false;
    harness::writeFile(record_, "");
    sim_ = harness::spawn({python, harness::sourcePath("tests/peers/cloudsim/shadow_sim.py"), "--port",
                           std::to_string(plainPort_), "--record", record_},
                          {}, "", scratch("shadow_sim.err"));
    return harness::waitUntil([&] { return !linesWith(record_, "\"ready\"").empty(); });
}

// sim_ is reset to -1, so a later call (such as the destructor's after an explicit stop) does not
// stop the process again; broker_.stop() still runs each time.
void CloudSim::stop() {
    if (sim_ > 0) harness::stopProcess(sim_);
    sim_ = -1;
    broker_.stop();
}

// Lines are counted before publishing so that a control line already in the record is not taken
// for this one. Success means one more control line appeared, not that it matches this document.
bool CloudSim::control(const std::string &json) {
    size_t before = linesWith(record_, "\"control\"").size();
    auto r = harness::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(plainPort_), "-q", "1", "-t",
                           "sim/control", "-m", json});
    if (r.exitCode() != 0) return false;
    return harness::waitUntil([&] { return linesWith(record_, "\"control\"").size() > before; });
}

std::vector<std::string> CloudSim::requests() const { return linesWith(record_, "{\"topic\""); }

bool CloudSim::waitRequests(size_t count, std::chrono::milliseconds timeout) const {
    return harness::waitUntil([&] { return requests().size() >= count; }, timeout);
}

// The wait ends either when the port accepts or when the process dies. Its result is ignored and
// the pid is returned either way, so the caller must check whether the server actually came up.
pid_t startScriptedServer(const harness::TlsFiles &tls, int port, const std::string &record, int connack) {
    harness::writeFile(record, "");
    pid_t pid = harness::spawn({python, harness::sourcePath("tests/peers/cloudsim/tls_peer.py"), "--port",
                                std::to_string(port), "--cert", tls.certFile, "--key", tls.keyFile, "--ca",
                                tls.caFile, "--record", record, "--mode", "mqtt", "--connack",
                                std::to_string(connack)},
                               {}, "", scratch("scripted_" + std::to_string(port) + ".err"));
    harness::waitUntil([&] { return harness::tcpAccepts(port) || !harness::processAlive(pid); });
    return pid;
}

}  // namespace cloudsim
