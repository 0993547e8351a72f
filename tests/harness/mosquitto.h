// A mosquitto broker of a test's own, inside the sandbox: plain or TLS
// (with a CA and server/client certificates made for it), started as a child
// and waited for until it accepts connections; stopped by pid.
#pragma once

#include <string>
#include <sys/types.h>

namespace harness {

struct TlsFiles {
    std::string dir, caFile, certFile, keyFile, clientCertFile, clientKeyFile;
};

// Makes a CA and certificates signed by it in dir (server CN/SAN = cn).
TlsFiles makeTlsFiles(const std::string &dir, const std::string &cn = "127.0.0.1");

class Mosquitto {
public:
    explicit Mosquitto(int port = 1883) : port_(port) {}
    ~Mosquitto() { stop(); }
    Mosquitto(const Mosquitto &) = delete;
    Mosquitto &operator=(const Mosquitto &) = delete;

    // Lines added to the broker's configuration before start.
    std::string extraConfig;

    bool start();                     // plain listener on 127.0.0.1:port
    // TLS listener on 127.0.0.1:port; the server certificate is made for cn
    // (a host name gets a DNS subjectAltName, an address an IP one).
    bool startTls(bool requireClientCert = false, const std::string &cn = "127.0.0.1");
    // The TLS listener above plus a plain one on 127.0.0.1:plainPort, each
    // with its own settings (per_listener_settings).
    bool startTlsAndPlain(int plainPort, bool requireClientCert = false,
                          const std::string &cn = "127.0.0.1");
    // The same with certificates made elsewhere (the agent's build-tree
    // PKI); with identityAsUsername the client certificate's CN becomes the
    // user name, so the log names the certificate that connected.
    bool startTlsAndPlainWith(const TlsFiles &files, int plainPort, bool requireClientCert,
                              bool identityAsUsername);
    // Starts the stopped broker again with the same configuration and certificates.
    bool restart();
    void stop();

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const TlsFiles &tls() const { return tls_; }
    std::string logFile() const { return dir_ + "/mosquitto.log"; }

private:
    bool launch(const std::string &listenerConfig);
    bool spawnBroker();
    std::string tlsListener(bool requireClientCert, bool identityAsUsername = false) const;
    int port_;
    pid_t pid_ = -1;
    std::string dir_;
    TlsFiles tls_;
};

}  // namespace harness
