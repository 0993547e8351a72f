// The option parser against the log it writes, and thing names that do not
// fit a shadow topic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent.h"
#include "agent_fixture.h"
#include "agent_log.h"

namespace {

using namespace std::chrono_literals;

// args follow "-f"; logged lines must appear in this order; check names the setting compared with
// expected.
struct OptionCase {
    std::vector<std::string> args;
    std::vector<std::string> logged;  // in order
    std::string check;                // setting to check: host, port, company, thing, api, stats, ota
    std::string expected;
};

// Returns the named global setting as text, with numbers in decimal and the OTA flag as "0" or
// "1"; unknown names give "?".
std::string setting(const std::string &name) {
    if (name == "host") return g_settings.host;
    if (name == "port") return std::to_string(g_settings.port);
    if (name == "company") return g_settings.company;
    if (name == "thing") return g_settings.thing_name;
    if (name == "api") return g_settings.api_url;
    if (name == "stats") return std::to_string(g_settings.stats_period_s);
    if (name == "ota") return g_settings.ota_allowed ? "1" : "0";
    if (name == "dir") return g_settings.directory;
    return "?";
}

TEST(AgentOptions, TableAgainstTheLog) {
    const std::string longHost(300, 'h');
    const OptionCase cases[] = {
        {{"-h", "cloud.example"}, {}, "host", "cloud.example"},
        {{"-h", longHost}, {}, "host", std::string(255, 'h')},
        {{"-p", "8883"}, {}, "port", "8883"},
        {{"-c", "Acme"}, {}, "company", "Acme"},
        {{"-t", "GW-1"}, {}, "thing", "GW-1"},
        {{"-a", "https://api.example/upload-api"}, {}, "api", "https://api.example/upload-api"},
        {{"-s", "120"}, {}, "stats", "120"},
        {{"-s", "0"}, {}, "stats", "600"},
        {{"-s", "-5"}, {}, "stats", "600"},
        {{"-o"}, {}, "ota", "1"},
        {{"-C", "/data"}, {}, "dir", "/data"},
        {{"-n", "7", "-p", "99"}, {"ERROR in command line argument parsing"}, "port", "99"},
        {{"-p", "99", "-c"}, {"Option -c requires an argument."}, "port", "99"},
        {{"-x", "-p", "98"}, {"Unknown option `-x'."}, "port", "98"},
        {{"-p", "97", "-h"}, {"Unknown option `-h'."}, "port", "97"},
        {{"-\x01", "-p", "96"}, {"Unknown option character `\\x1'."}, "port", "96"},
    };
    for (const auto &c : cases) {
        // g_settings is global, so defaults are restored before every case.
        agent_settings_defaults();
        std::vector<std::string> argv = {"korvo-agent", "-f"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<char *> ptrs;
        // Pointers into argv's own strings with a final null entry, the same shape main receives.
        for (auto &a : argv) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        testing::internal::CaptureStdout();
        agent_parse_options(int(argv.size()), ptrs.data());
        std::string out = testing::internal::GetCapturedStdout();
        // The expected log lines are searched in captured stdout; the switch is reset after each
        // case so later cases start the same way.
        agent_log_use_stdout(0);
        EXPECT_EQ(setting(c.check), c.expected) << c.args[0];
        size_t pos = 0;
        for (const auto &line : c.logged) {
            // Each line is searched as " # text" followed by a blank line, from where the previous
            // match began, which enforces the order.
            size_t at = out.find(" # " + line + "\n\n", pos);
            EXPECT_NE(at, std::string::npos) << line << " in " << out;
            pos = at == std::string::npos ? pos : at;
        }
        // A case with no expected lines must write nothing at all.
        if (c.logged.empty()) {
            EXPECT_EQ(out, "") << c.args[0];
        }
    }
}

// Thing names longer than 19 characters, from -t or from the identity, must stop the binary with
// status 1 before it starts.
TEST(AgentOptions, ThingNamesLongerThanATopicHoldsAreRefused) {
    agenttest::writeIdentity();
    struct {
        std::vector<std::string> args;
        std::string serial;
    } const cases[] = {
        {{"-t", "ABCDEFGHIJKLMNOPQRST"}, ""},                    // 20 characters
        {{"-t", std::string(40, 'L')}, ""},                     // longer than the setting
        {{}, "SERIALNUMBER-1234567890"},                        // from the identity
    };
    for (const auto &c : cases) {
        if (!c.serial.empty()) {
            std::string ulbex = harness::readFile("/etc/config/ulbex");
            // Replaces the serial in the identity file with a 23-character one, so the thing name
            // derived from it is too long.
            ulbex.replace(ulbex.find("KV123456"), 8, c.serial);
            harness::writeFile("/etc/config/ulbex", ulbex);
        }
        std::vector<std::string> argv = {harness::binaryPath("agent/korvo-agent"), "-f", "-h", "localhost"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Runs the real binary with a time scale of 1000 and gives it 20s to refuse the name.
        auto r = harness::run(argv, {"KORVO_TIME_SCALE=1000"}, 20s);
        EXPECT_EQ(r.exitCode(), 1) << r.out;
        EXPECT_NE(r.out.find("longer than 19 characters"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Starting Korvo Agent"), std::string::npos) << r.out;
    }
}

}  // namespace
