/*
 * Runs a private mosquitto broker for a test. Each start writes a configuration into a per-port
 * scratch directory, spawns the broker on it and waits until its port accepts TCP connections. TLS
 * starts first make certificates with the make-tls script, and restart reuses the configuration
 * file left by the last launch. The broker's pid is the only process state kept, and stop clears
 * it.
 */
#include "harness/mosquitto.h"

#include "harness/process.h"

#include <csignal>
#include <sys/stat.h>

namespace harness {

namespace {

std::string scratchDir(const std::string &name) {
    const char *scratch = getenv("SUITE_SCRATCH");
    // The directory is per port, so brokers on different ports don't share configuration or logs;
    // mkdir failing because the directory exists is ignored.
    std::string dir = std::string(scratch && *scratch ? scratch : "/tmp") + "/" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace

TlsFiles makeTlsFiles(const std::string &dir, const std::string &cn) {
    RunResult r = run({harnessPath("make-tls"), dir, cn}, {}, 60s);
    // A failed script yields empty TlsFiles, which callers detect by an empty caFile.
    if (r.exitCode() != 0) return {};
    return TlsFiles{dir,
                    dir + "/ca.crt",
                    dir + "/server.crt",
                    dir + "/server.key",
                    dir + "/client.crt",
                    dir + "/client.key"};
}

bool Mosquitto::launch(const std::string &listenerConfig) {
    // Stopping first means a second start doesn't leave the earlier broker holding the port.
    stop();
    dir_ = scratchDir("mosquitto-" + std::to_string(port_));
    std::string conf = dir_ + "/mosquitto.conf";
    // Runs as root so that it can read the key files of the test.
    writeFile(conf, "user root\npersistence false\nlog_dest file " + logFile() +
                        "\nlog_type all\n" + listenerConfig + "allow_anonymous true\n" +
                        extraConfig + "\n");
    return spawnBroker();
}

bool Mosquitto::spawnBroker() {
    std::string conf = dir_ + "/mosquitto.conf";
    pid_ = spawn({"mosquitto", "-c", conf}, {}, "", dir_ + "/stderr.log");
    if (pid_ <= 0) return false;
    // Waiting ends early when the broker dies, e.g. on a bad configuration; the second
    // processAlive check rejects a port that answered while the broker itself had exited.
    bool up = waitUntil([&] { return tcpAccepts(port_) || !processAlive(pid_); }, 10s, 10ms) &&
              processAlive(pid_);
    if (!up) stop();
    return up;
}

bool Mosquitto::start() {
    return launch("listener " + std::to_string(port_) + " 127.0.0.1\n");
}

std::string Mosquitto::tlsListener(bool requireClientCert, bool identityAsUsername) const {
    return "listener " + std::to_string(port_) + " 127.0.0.1\ncafile " + tls_.caFile + "\ncertfile " +
           tls_.certFile + "\nkeyfile " + tls_.keyFile + "\n" +
           (requireClientCert ? "require_certificate true\n" : "") +
           (identityAsUsername ? "use_identity_as_username true\n" : "");
}

bool Mosquitto::startTls(bool requireClientCert, const std::string &cn) {
    tls_ = makeTlsFiles(scratchDir("tls-" + std::to_string(port_)), cn);
    if (tls_.caFile.empty()) return false;
    return launch(tlsListener(requireClientCert));
}

bool Mosquitto::startTlsAndPlain(int plainPort, bool requireClientCert, const std::string &cn) {
    TlsFiles files = makeTlsFiles(scratchDir("tls-" + std::to_string(port_)), cn);
    if (files.caFile.empty()) return false;
    return startTlsAndPlainWith(files, plainPort, requireClientCert, false);
}

bool Mosquitto::startTlsAndPlainWith(const TlsFiles &files, int plainPort, bool requireClientCert,
                                     bool identityAsUsername) {
    tls_ = files;
    // The common tail's allow_anonymous applies to the plain listener.
    return launch("per_listener_settings true\n" + tlsListener(requireClientCert, identityAsUsername) +
                  "allow_anonymous true\nlistener " + std::to_string(plainPort) + " 127.0.0.1\n");
}

bool Mosquitto::restart() {
    // Without an earlier launch there is no configuration file to reuse.
    if (dir_.empty()) return false;
    stop();
    return spawnBroker();
}

void Mosquitto::stop() {
    if (pid_ > 0) stopProcess(pid_, SIGTERM, 5s);
    pid_ = -1;
}

}  // namespace harness
