// Shared by the agent's tests: the gateway identity in UCI and the release
// file, the build tree's PKI, the agent binary run with a time scale, and
// device credentials stored the way the agent stores them.
#pragma once

#include "harness/mosquitto.h"
#include "harness/process.h"

#include <csignal>
#include <string>
#include <vector>

#include "agent.h"
#include "credentials.h"

// A test that waits for the agent's long waits (reconnection, report and
// event intervals, rollback timers) needs them shortened by the time scale;
// without KORVO_TEST_HOOKS built in it would wait them in real time, so it
// skips, saying why.
#ifdef KORVO_TEST_HOOKS
#define SKIP_WITHOUT_TIME_SCALE() static_cast<void>(0)
#else
#define SKIP_WITHOUT_TIME_SCALE() \
    GTEST_SKIP() << "needs the agent's time scale: a build configured with -DKORVO_TEST_HOOKS=ON"
#endif

namespace agenttest {

using namespace std::chrono_literals;

inline constexpr const char *kSerial = "KV123456";
// Quote and backslash: shadow texts must be escaped exactly once.
inline constexpr const char *kCompany = "Acme \"Q\" \\ Ltd";

inline void writeIdentity(bool registered = true) {
    harness::writeFile("/etc/openwrt_release",
                       "DISTRIB_ID='Korvo'\nDISTRIB_RELEASE='2.1.0_EU868'\nDISTRIB_REVISION='r4711'\n");
    harness::writeFile("/etc/config/ulbex",
                       "config dev 'dev'\n"
                       "\toption name 'GWX-A2'\n"
                       "\toption oemname 'Korvo GW8'\n"
                       "\toption sn 'KV123456'\n"
                       "\toption macaddr '02:1A:2B:3C:4D:5E'\n"
                       "\toption macaddr_cnt '1'\n"
                       "\toption gw_eui '021A2BFFFE3C4D5E'\n"
                       "\toption core 'MBX-7'\n"
                       "\toption caps 'lora gps'\n"
                       "config lora 'lora'\n"
                       "\toption module '1'\n"
                       "\toption NB '1'\n"
                       "\toption band 'EU868'\n");
    // An empty endpoint option keeps the host the agent was given.
    harness::writeFile("/etc/config/korvo", std::string("config korvo 'korvo'\n\toption registered '") +
                                                (registered ? "1" : "0") + "'\n\toption iotcore_endpoint ''\n");
}

inline std::string pki(const std::string &name) { return harness::binaryPath("agent/pki/" + name); }

// The broker's side of the build tree's PKI.
inline harness::TlsFiles pkiFiles() {
    return {harness::binaryPath("agent/pki"), pki("ca.crt"), pki("server.crt"), pki("server.key"),
            pki("device.crt"), pki("device.key")};
}

// Loads the identity into this process and stores the device pair encrypted,
// as the cert delta would.
inline bool storeDeviceCredentials() {
    if (devman_get_system_info(&g_identity) != 0) return false;
    return device_cert_store(harness::readFile(pki("device.crt")).c_str()) == 0 &&
           device_key_store(harness::readFile(pki("device.key")).c_str()) == 0;
}

inline void writeKeyFile(bool goodMagic) {
    std::string file = goodMagic ? std::string("\x0b\x2c\x87\xa0", 4) : std::string("\xa0\x87\x2c\x0b", 4);
    for (int i = 0; i < 48; ++i) file += char(0x40 + i);
    harness::writeFile(kAesKeyPath, file, 0600);
}

// The agent binary in the foreground (-f), its output in a file.
class Agent {
public:
    explicit Agent(int scale) : scale_(scale) {}
    ~Agent() { stop(); }
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), harness::binaryPath("agent/korvo-agent"));
        pid_ = harness::spawn(args, {"KORVO_TIME_SCALE=" + std::to_string(scale_)}, out_, out_);
    }
    std::string log() const { return harness::readFile(out_); }
    bool waitLog(const std::string &text, std::chrono::milliseconds t = 30s) const {
        return harness::waitUntil([&] { return log().find(text) != std::string::npos; }, t);
    }
    // Wait status, or -1.
    int waitExit(std::chrono::milliseconds t) {
        int st = harness::waitExit(pid_, t);
        if (st != -1) pid_ = -1;
        return st;
    }
    int terminate() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        return waitExit(10s);
    }
    void stop() {
        if (pid_ > 0) harness::stopProcess(pid_, SIGKILL);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    int scale_;
    pid_t pid_ = -1;
    std::string out_ = "/run/suite/agent.out";
};

}  // namespace agenttest
