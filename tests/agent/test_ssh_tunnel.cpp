// The ssh action starts the sshpass fake (tests/harness/fakes) with the
// password in its environment; a second tunnel ends the first.
#include "action_support.h"
#include "ssh_tunnel.h"

#include "harness/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using namespace agenttest;

namespace {

std::string scratch() { return std::getenv("SUITE_SCRATCH") ? std::getenv("SUITE_SCRATCH") : "/run/suite"; }
std::string callsLog() { return std::getenv("SUITE_CALLS_LOG") ? std::getenv("SUITE_CALLS_LOG") : scratch() + "/calls.log"; }

// Requires the trailing newline after the text, so a longer command line that only starts with the
// same words does not match. Text that ends some other line would still match.
bool logged(const std::string &line) {
    std::string log = harness::readFile(callsLog());
    return log.find(line + "\n") != std::string::npos;
}

// Signal 0 only probes whether the pid exists. ESRCH comes back only once the process is gone and
// waited for, so an exited child that is still a zombie does not count as reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test starts with a fresh hook set, a Dropbear config, an empty calls log and no leftover
// sshpass.env. TearDown stops any tunnel before the hooks are cleared.
struct SshTunnel : ::testing::Test {
    void SetUp() override {
        resetPublished();
        action_hooks h = minimalHooks();
        actions_init(&h, "gw");
        action_echo_clear();
        // Port 2022 here becomes the local side of the expected -R forward, as in
        // 40022:localhost:2022.
        harness::writeFile("/etc/config/dropbear", "config dropbear\n\toption Port '2022'\n");
        harness::writeFile(callsLog(), "");
        ::unlink((scratch() + "/sshpass.env").c_str());
    }
    void TearDown() override {
        ssh_tunnel_stop();
        action_echo_clear();
        // Passing nulls clears the action hooks, and this runs after ssh_tunnel_stop so no tunnel
        // outlives the hooks it was started with.
        actions_init(nullptr, nullptr);
    }
};

TEST_F(SshTunnel, PasswordGoesThroughTheEnvironmentAndASecondTunnelEndsTheFirst) {
    dispatch("ssh", R"({"username":"support","password":"s3cr3t pw","ip":"203.0.113.5","port":"40022"})");
    pid_t first = ssh_tunnel_pid();
    ASSERT_GT(first, 0);
    // The expected argv has no password in it. sshpass -e takes it from the environment, and the
    // fake writes what it received to sshpass.env, which the next wait checks.
    ASSERT_TRUE(harness::waitUntil(
        [] { return logged("sshpass -e ssh -N -y -R 40022:localhost:2022 support@203.0.113.5"); }));
    ASSERT_TRUE(harness::waitUntil([] { return harness::readFile(scratch() + "/sshpass.env") == "s3cr3t pw"; }));
    auto echoes = drainEchoes();
    ASSERT_EQ(1u, echoes.size());
    EXPECT_NE(std::string::npos, echoes[0].find("\"report\":\"ssh\""));

    dispatch("ssh",
             R"({"username":"support","password":"x","ip":"gw-support.example","port":"40023","src_ip":"192.0.2.7"})");
    // Checked straight after dispatch with no wait, so starting the second tunnel must already
    // have stopped and reaped the first.
    EXPECT_TRUE(reaped(first));
    pid_t second = ssh_tunnel_pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    ASSERT_TRUE(harness::waitUntil([] {
        // src_ip adds -b and its value just before the user@host target.
        return logged("sshpass -e ssh -N -y -R 40023:localhost:2022 -b 192.0.2.7 support@gw-support.example");
    }));
    EXPECT_EQ(1u, drainEchoes().size());

    // Without a readable Dropbear port the running tunnel still ends.
    ::unlink("/etc/config/dropbear");
    dispatch("ssh", R"({"username":"support","password":"x","ip":"203.0.113.5","port":"40024"})");
    EXPECT_TRUE(reaped(second));
    // With no Dropbear port to read, the forward targets port 0, and the tunnel is still replaced.
    ASSERT_TRUE(harness::waitUntil([] { return logged("sshpass -e ssh -N -y -R 40024:localhost:0 support@203.0.113.5"); }));
}

TEST_F(SshTunnel, UnsafeOrMissingArgumentsStartNothing) {
    // The cases cover a leading dash in user, host or src_ip, a shell separator, a space, port 0
    // and 65536 (outside 1..65535), extra text after the port, and a missing password or ip. Each
    // one must leave no tunnel pid and no echo.
    const char *cases[] = {
        R"({"username":"-oProxyCommand=touch /tmp/ssh-pwned","password":"x","ip":"203.0.113.5","port":"22"})",
        R"({"username":"support","password":"x","ip":"-oProxyCommand=touch /tmp/ssh-pwned","port":"22"})",
        R"({"username":"support","password":"x","ip":"host;touch /tmp/ssh-pwned","port":"22"})",
        R"({"username":"sup port","password":"x","ip":"203.0.113.5","port":"22"})",
        R"({"username":"support","password":"x","ip":"203.0.113.5","port":"22","src_ip":"-F/tmp/ssh-pwned"})",
        R"({"username":"support","password":"x","ip":"203.0.113.5","port":"0"})",
        R"({"username":"support","password":"x","ip":"203.0.113.5","port":"65536"})",
        R"({"username":"support","password":"x","ip":"203.0.113.5","port":"22 -v"})",
        R"({"username":"support","ip":"203.0.113.5","port":"22"})",
        R"({"username":"support","password":"x","port":"22"})",
    };
    for (const char *data : cases) {
        dispatch("ssh", data);
        EXPECT_EQ(0, ssh_tunnel_pid()) << data;
        EXPECT_EQ(0u, action_echo_queued()) << data;
    }
    dispatch("ssh", "");
    EXPECT_EQ(0u, action_echo_queued());
    // An empty calls log shows the sshpass fake never ran for any rejected payload.
    EXPECT_EQ("", harness::readFile(callsLog()));
    struct stat st;
    EXPECT_NE(0, ::stat("/tmp/ssh-pwned", &st));
}

TEST(SshNames, Table) {
    struct Case {
        const char *text;
        bool name, host;
    } cases[] = {
        {"root", true, true},           {"a.b-c_d", true, false},       {"203.0.113.5", true, true},
        {"2001:db8::1", false, true},   {"-x", false, false},           {".hidden", false, false},
        {"a b", false, false},          {"a;b", false, false},          {"", false, false},
        {"a$(id)", false, false},       {"host.example", true, true},
    };
    for (const Case &c : cases) {
        // Only a return value of exactly 1 counts as valid.
        EXPECT_EQ(c.name, ssh_name_valid(c.text) == 1) << c.text;
        EXPECT_EQ(c.host, ssh_host_valid(c.text) == 1) << c.text;
    }
}

}  // namespace
