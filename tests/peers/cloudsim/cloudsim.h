// The cloud for tests of the cloud client and the agent: mosquitto with a
// TLS listener that requires a client certificate (server certificate for
// "localhost") and a plain listener where the shadow and jobs simulator
// (shadow_sim.py, python3-paho-mqtt) answers requests; and the scripted MQTT
// server (tls_peer.py --mode mqtt) for what a broker never does.
#pragma once

#include "harness/mosquitto.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cloudsim {

using namespace std::chrono_literals;

class CloudSim {
public:
    explicit CloudSim(int tlsPort = 8883, int plainPort = 1883);
    ~CloudSim();
    CloudSim(const CloudSim &) = delete;
    CloudSim &operator=(const CloudSim &) = delete;

    // Broker and simulator; true once the simulator has subscribed.
    bool start();
    // The same with given certificates (the agent's build-tree PKI); the
    // client certificate's CN becomes the user name in the broker's log.
    bool startWith(const harness::TlsFiles &tls);
    void stop();

    harness::Mosquitto &broker() { return broker_; }
    const harness::TlsFiles &tls() const { return broker_.tls(); }
    int tlsPort() const { return tlsPort_; }
    int plainPort() const { return plainPort_; }

    // Hands the simulator a control document (see shadow_sim.py) and waits
    // until it has been applied.
    bool control(const std::string &json);
    // Requests the simulator received, one JSON line each, in order.
    std::vector<std::string> requests() const;
    bool waitRequests(size_t count, std::chrono::milliseconds timeout = 10s) const;
    std::string recordFile() const { return record_; }

private:
    bool startSimulator();
    int tlsPort_, plainPort_;
    harness::Mosquitto broker_;
    std::string record_;
    pid_t sim_ = -1;
};

// Starts the scripted MQTT server on port with the given certificates; its
// first connection gets CONNACK code connack. Received packets are recorded
// in the file as JSON lines.
pid_t startScriptedServer(const harness::TlsFiles &tls, int port, const std::string &record, int connack = 0);

// The lines of a JSON-lines file that contain the text.
std::vector<std::string> linesWith(const std::string &file, const std::string &text);

}  // namespace cloudsim
