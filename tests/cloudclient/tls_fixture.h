// Certificates and peers shared by the cloud client's network tests: a
// mosquitto TLS broker that requires a client certificate (server
// certificate for "localhost"), a second unrelated CA with its own client
// certificate, and the python TLS peer of tests/peers/cloudsim.
#pragma once

#include "harness/mosquitto.h"
#include "harness/process.h"

#include <gtest/gtest.h>

#include <string>

namespace cloudtest {

using namespace std::chrono_literals;

// PEM texts; lengths handed to mbedTLS count the terminating zero.
struct Pem {
    std::string ca, cert, key;
    static Pem load(const std::string &ca, const std::string &cert, const std::string &key) {
        return {harness::readFile(ca), harness::readFile(cert), harness::readFile(key)};
    }
};

inline std::string scratch(const std::string &name) {
    const char *s = getenv("SUITE_SCRATCH");
    return std::string(s && *s ? s : "/tmp") + "/" + name;
}

// Starts the python TLS peer on port with the broker's certificates; its
// handshakes are recorded as JSON lines in the returned file.
inline pid_t start_tls_peer(const harness::TlsFiles &tls, int port, const std::string &mode,
                            const std::string &record) {
    pid_t pid = harness::spawn({"/usr/bin/python3", harness::sourcePath("tests/peers/cloudsim/tls_peer.py"),
                                "--port", std::to_string(port), "--cert", tls.certFile, "--key", tls.keyFile,
                                "--ca", tls.caFile, "--record", record, "--mode", mode},
                               {}, "", scratch("tls_peer_" + std::to_string(port) + ".err"));
    harness::waitUntil([&] { return harness::tcpAccepts(port) || !harness::processAlive(pid); }, 10s);
    return pid;
}

}  // namespace cloudtest
