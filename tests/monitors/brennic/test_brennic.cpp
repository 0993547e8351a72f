// brennic against the Modbus test slave on a socat pty pair, the sandbox's
// mosquitto broker and a syslog receiver. Expected values come from the
// register tables below, not from the program.
#include "../montest.h"
#include "harness/mosquitto.h"
#include "harness/syslog.h"
#include "modbus_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace modbuspeer;

// The two ends of the socat pty pair: brennic opens kMaster through -i while the Modbus peer
// answers on kSlave.
constexpr const char *kMaster = "/run/suite/ttyRS485";  // brennic's end
constexpr const char *kSlave = "/run/suite/ttyBMS";
constexpr const char *kBmsTopic = "cellinfo";
constexpr const char *kWdtTopic = "/system/wdt/status";
// brennic writes the watchdog's MOS action status here, and while the file stands a later run does
// not read register 3 again.
constexpr const char *kMarker = "/tmp/.wdt_status";
// The BMS answers as slave 110 (0x6E in frames) with its block at 0x6000, and the watchdog MCU as
// slave 200.
constexpr int kBmsId = 110, kBmsAddr = 0x6000, kWdtId = 200;

// A battery discharging in the cold: negative current and temperatures.
std::vector<uint16_t> bmsRegisters(uint16_t swVersion) {
    // Raw register contents; signed values are stored as 16-bit two's complement, so
    // uint16_t(-123) is 65413.
    return {
        5230,              // 0 voltage, 10 mV
        uint16_t(-123),    // 1 current, signed
        87, 98, 412,       // 2-4 soc, soh, cycles
        1500, 2000,        // 5-6 capacities
        300, 0,            // 7-8 discharge / charge time
        uint16_t(-5), 12, uint16_t(-7),  // 9-11 temperatures, signed
        3345, 3301,        // 12-13 max / min cell, mV
        2, 3,              // 14-15 status, mode
        0x0001, 0x0200, 0x0004, 0x0000,  // 16-19 fault and warning words
        swVersion, 0x0205, // 20-21 versions
        3301, 3345, 3320, 3310,  // 22-25 cells, mV
    };
}

// Serial number registers: two characters each, low byte first.
std::vector<uint16_t> serialRegisters(const std::string &sn) {
    // Nine registers hold up to 18 characters; longer serials are cut and shorter ones leave
    // trailing zero bytes. "GW" gives regs[0] = 'G' | 'W' << 8.
    std::vector<uint16_t> regs(9, 0);
    for (size_t i = 0; i < sn.size() && i < 18; ++i)
        regs[i / 2] |= uint16_t(uint8_t(sn[i]) << (i % 2 ? 8 : 0));
    return regs;
}

std::array<uint16_t, kStatusWords> statusWords() {
    std::array<uint16_t, kStatusWords> w{};
    // Distinct filler words make a read from the wrong offset visible before the two words the
    // tests check are set.
    for (size_t i = 0; i < w.size(); ++i) w[i] = uint16_t(0x1000 + i);
    w[0] = uint16_t(-31);  // bytes 3-4: MOS temperature, signed
    w[29] = 0x0042;        // bytes 61-62: BMS mode
    return w;
}

// Key order of the document up to sw_ver; the raw test renames the two voltage keys at index 13
// and 14 and each test appends its own extra keys.
const std::vector<std::string> kScaledKeys = {
    "timestamp", "cur_voltage", "cur_current", "cur_soc", "cur_soh", "cycle_times", "remain_capacity",
    "full_capacity", "remain_discharge_time", "remain_charge_time", "average_temp", "max_temp", "min_temp",
    "max_voltage", "min_voltage", "battery_status", "battery_mode", "cust_fault_status_H", "cust_fault_status_L",
    "cust_warn_status_H", "cust_warn_status_L", "sw_ver"};

class Brennic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(syslog.ok());
        ASSERT_TRUE(pty.ok());
        // The peer is built only after the pty pair exists, since it opens pty.b().
        peer.emplace(pty.b());
        ASSERT_TRUE(peer->ok());
        ASSERT_TRUE(broker.start());
        peer->setRegisters(kBmsId, kBmsAddr, bmsRegisters(0x0104));
        peer->setRegisters(kBmsId, 0x602A, serialRegisters("GW2026BAT000123456"));
        peer->setStatus(kBmsId, statusWords());
        // Watchdog: version 1.2.3, running, MOS off time 5, MOS act status 7.
        peer->setRegisters(kWdtId, 0, {0x0123, 0, 5, 7});
        peer->setRegister(kWdtId, 9, 1);
        // Register 12 at 1 means the MCU is already out of boot mode, so brennic writes nothing to
        // register 9; WatchdogCycle starts it at 0 instead.
        peer->setRegister(kWdtId, 12, 1);
    }

    harness::RunResult brennic(std::vector<std::string> args) {
        std::vector<std::string> argv = {montest::program("brennic"), "-i", kMaster};
        argv.insert(argv.end(), args.begin(), args.end());
        // before and after bracket the run so a published timestamp can be checked to fall inside
        // it.
        before = time(nullptr);
        harness::RunResult r = harness::run(argv, {}, 120s);
        after = time(nullptr);
        return r;
    }
    // Every frame brennic sent has reached the peer once a frame of ours,
    // sent after it ended, has.
    void drainLine() {
        // The test opens the master end itself while brennic is not running.
        int fd = open(kMaster, O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        // A Modbus device-identification request to slave 1 with its CRC; the peer only has to
        // record it.
        const Bytes sentinel = withCrc({0x01, 0x2B, 0x0E, 0x01, 0x00});
        ASSERT_EQ(write(fd, sentinel.data(), sentinel.size()), ssize_t(sentinel.size()));
        EXPECT_TRUE(harness::waitUntil([&] {
            auto r = peer->requests();
            // The line carries frames in order, so once the sentinel is the last request all
            // earlier frames have been recorded.
            return !r.empty() && r.back() == sentinel;
        }));
        close(fd);
    }
    std::vector<Bytes> framesOf(int slave, uint8_t function) {
        std::vector<Bytes> out;
        for (const Bytes &f : peer->requests())
            if (f.size() >= 2 && f[0] == slave && f[1] == function) out.push_back(f);
        return out;
    }
    void expectTimestamp(const montest::Doc &doc) {
        EXPECT_GE(doc.integer("timestamp"), before);
        EXPECT_LE(doc.integer("timestamp"), after);
    }
    static void writeConfig(const std::string &text) { harness::writeFile("/etc/config/brennic", text); }

    harness::SyslogReceiver syslog;
    PtyPair pty{kMaster, kSlave};
    std::optional<Peer> peer;
    harness::Mosquitto broker;
    time_t before = 0, after = 0;
};

TEST_F(Brennic, OptionsAndPort) {
    harness::RunResult help = harness::run({montest::program("brennic"), "-h"});
    EXPECT_EQ(help.exitCode(), 0);
    // rfind with position 0 checks that stderr begins with this text.
    EXPECT_EQ(help.err.rfind("Usage: brennic [<options> ...]\n\nbrennic recognizes these options:\n"
                             "-i        path to serial interface, default path is /dev/ttyRS485\n", 0), 0u)
        << help.err;
    // The text is matched exactly as the program prints it.
    EXPECT_NE(help.err.find("-F        force off WDT, use it when don't want watchdot function\n"), std::string::npos);

    // Without -e and -E the port is opened and nothing is sent.
    harness::RunResult idle = brennic({});
    EXPECT_EQ(idle.exitCode(), 0) << idle.err;
    drainLine();
    // After drainLine the sentinel is the only request, so the idle run sent nothing.
    EXPECT_EQ(peer->requests().size(), 1u);  // the sentinel alone

    harness::RunResult missing = harness::run({montest::program("brennic"), "-i", "/run/suite/nothing", "-e", "1"});
    // A port that cannot be opened ends the run with status 255 and a "Connection failed:"
    // message.
    EXPECT_EQ(missing.exitCode(), 255);
    EXPECT_NE(missing.err.find("Connection failed:"), std::string::npos) << missing.err;
}

TEST_F(Brennic, DebugLevels) {
    // Level 7: traces go to syslog and to stderr, each with an extra newline.
    harness::RunResult loud = brennic({"-e", "1", "-D", "7"});
    EXPECT_EQ(loud.exitCode(), 0);
    // The extra newline shows up as an empty line after the value.
    EXPECT_NE(loud.err.find("cur_voltage:5230\n\n"), std::string::npos) << loud.err;
    EXPECT_TRUE(syslog.waitFor("mostemp:-31"));
    for (const harness::SyslogMessage &m : syslog.messages()) EXPECT_EQ(m.ident, "RS485Service");

    // Level 2 (and -1, read as 0): not even errors.
    peer->silence(kWdtId, true);
    for (const char *level : {"2", "-1"}) {
        syslog.clear();
        harness::RunResult quiet = brennic({"-E", "1", "-D", level});
        EXPECT_EQ(quiet.exitCode(), 0);
        EXPECT_EQ(quiet.err, "");
        // "N/A" shows the run still reached the watchdog and published its document.
        EXPECT_EQ(montest::Doc(montest::retained(kWdtTopic)).text("wdt_version"), "N/A");
        // Whatever brennic sent is in before a message sent after it ended.
        ::syslog(LOG_INFO, "sentinel");
        ASSERT_TRUE(syslog.waitFor("sentinel"));
        // Only the sentinel may be there.
        EXPECT_EQ(syslog.messages().size(), 1u) << syslog.texts();
    }
    // The default level 3 logs errors only.
    syslog.clear();
    EXPECT_EQ(brennic({"-E", "1"}).exitCode(), 0);
    EXPECT_TRUE(syslog.waitFor("Cannot obtain MCU status fail"));
    // Severity 3 is LOG_ERR.
    for (const harness::SyslogMessage &m : syslog.messages()) EXPECT_EQ(m.severity, 3) << m.text;
}

TEST_F(Brennic, ScaledDocumentWithHardwareVersionAndSerial) {
    EXPECT_EQ(brennic({"-e", "1"}).exitCode(), 0);
    const std::string text = montest::retained(kBmsTopic);
    montest::Doc doc(text);
    ASSERT_TRUE(doc.ok()) << text;

    std::vector<std::string> keys = kScaledKeys;
    // Software version 1.04 adds hw_ver and sn; the raw test with 1.03 gets boot_ver and no sn
    // instead.
    keys.insert(keys.end(), {"hw_ver", "cell_voltage", "sn", "bmsmode", "mostemp"});
    EXPECT_EQ(montest::keysOf(text), keys) << text;
    expectTimestamp(doc);

    struct Real {
        const char *key;
        double value;
    } reals[] = {{"cur_voltage", 52.30}, {"cur_current", -1230.0}, {"max_voltage", 3.345}, {"min_voltage", 3.301}};
    for (const Real &r : reals) {
        EXPECT_EQ(doc.type(r.key), json_type_double) << r.key;
        EXPECT_DOUBLE_EQ(doc.real(r.key), r.value) << r.key;
    }
    struct Int {
        const char *key;
        long long value;
    } ints[] = {{"cur_soc", 87}, {"cur_soh", 98}, {"cycle_times", 412}, {"remain_capacity", 15000},
                {"full_capacity", 20000}, {"remain_discharge_time", 300}, {"remain_charge_time", 0},
                {"average_temp", -5}, {"max_temp", 12}, {"min_temp", -7}, {"battery_status", 2},
                {"battery_mode", 3}, {"cust_fault_status_H", 1}, {"cust_fault_status_L", 0x200},
                {"cust_warn_status_H", 4}, {"cust_warn_status_L", 0}, {"bmsmode", 0x42}, {"mostemp", -31}};
    for (const Int &i : ints) {
        EXPECT_EQ(doc.type(i.key), json_type_int) << i.key;
        EXPECT_EQ(doc.integer(i.key), i.value) << i.key;
    }
    // Versions print the high byte, a dot and the low byte in two digits: 0x0104 gives "1.04" and
    // 0x0205 "2.05".
    EXPECT_EQ(doc.text("sw_ver"), "1.04");
    EXPECT_EQ(doc.text("hw_ver"), "2.05");
    EXPECT_EQ(doc.text("sn"), "GW2026BAT000123456");
    json_object *cells = doc.member("cell_voltage");
    ASSERT_EQ(json_object_array_length(cells), 4u);
    const double mv[] = {3.301, 3.345, 3.320, 3.310};
    for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(json_object_get_double(json_object_array_get_idx(cells, i)), mv[i]);

    // The status request on the wire, to the BMS id, once.
    const std::vector<Bytes> status = framesOf(kBmsId, 0x70);
    ASSERT_EQ(status.size(), 1u);
    // Slave 0x6E (110), function 0x70 and four argument bytes ending in 0x27, followed by the CRC
    // withCrc appends.
    EXPECT_EQ(status[0], withCrc({0x6E, 0x70, 0x00, 0x00, 0x00, 0x27}));
    // The serial registers are read exactly once.
    EXPECT_EQ(peer->readsOf(kBmsId, 0x602A), 1u);
}

TEST_F(Brennic, RawDocumentWithBootVersion) {
    peer->setRegisters(kBmsId, kBmsAddr, bmsRegisters(0x0103));
    EXPECT_EQ(brennic({"-e", "1", "-R"}).exitCode(), 0);
    const std::string text = montest::retained(kBmsTopic);
    montest::Doc doc(text);
    std::vector<std::string> keys = kScaledKeys;
    // -R renames the cell limit keys and keeps raw register values.
    keys[13] = "max_mv";
    keys[14] = "min_mv";
    keys.insert(keys.end(), {"boot_ver", "cell_voltage", "bmsmode", "mostemp"});
    EXPECT_EQ(montest::keysOf(text), keys) << text;

    struct Int {
        const char *key;
        long long value;
    } ints[] = {{"cur_voltage", 5230}, {"cur_current", -123}, {"remain_capacity", 1500}, {"full_capacity", 2000},
                {"average_temp", -5}, {"min_temp", -7}, {"max_mv", 3345}, {"min_mv", 3301}};
    for (const Int &i : ints) {
        EXPECT_EQ(doc.type(i.key), json_type_int) << i.key;
        EXPECT_EQ(doc.integer(i.key), i.value) << i.key;
    }
    EXPECT_EQ(doc.text("sw_ver"), "1.03");
    EXPECT_EQ(doc.text("boot_ver"), "2.05");
    json_object *cells = doc.member("cell_voltage");
    ASSERT_EQ(json_object_array_length(cells), 4u);
    // Raw cell voltages stay doubles but in mV, so register 25 gives 3310.0.
    EXPECT_EQ(json_object_get_type(json_object_array_get_idx(cells, 0)), json_type_double);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_array_get_idx(cells, 3)), 3310.0);
    // No serial number below version 1.04.
    EXPECT_EQ(peer->readsOf(kBmsId, 0x602A), 0u);
}

// Runs the test once for each StatusMode passed to INSTANTIATE_TEST_SUITE_P below.
class BrennicStatusFailure : public Brennic, public ::testing::WithParamInterface<StatusMode> {};

TEST_P(BrennicStatusFailure, TenTriesThenFailureValuesAndTheRestIntact) {
    peer->setStatusMode(GetParam());
    EXPECT_EQ(brennic({"-e", "1"}).exitCode(), 0);
    montest::Doc doc(montest::retained(kBmsTopic));
    ASSERT_TRUE(doc.ok());
    // After the status read fails, bmsmode reads 65535 and mostemp -255, while values from the
    // register block and the serial stay correct.
    EXPECT_EQ(doc.integer("bmsmode"), 65535);
    EXPECT_EQ(doc.integer("mostemp"), -255);
    EXPECT_DOUBLE_EQ(doc.real("cur_voltage"), 52.30);
    EXPECT_EQ(doc.integer("min_temp"), -7);
    EXPECT_EQ(doc.text("sn"), "GW2026BAT000123456");
    // Ten status requests are sent before brennic gives up.
    EXPECT_EQ(framesOf(kBmsId, 0x70).size(), 10u);
    EXPECT_TRUE(syslog.waitFor("Failed to receive response"));
    for (const harness::SyslogMessage &m : syslog.messages()) {
        EXPECT_EQ(m.ident, "RS485Service");
        EXPECT_EQ(m.severity, 3);
    }
}

// Gives each instance a readable name; "Unknown" covers a value outside the listed ones.
std::string modeName(const ::testing::TestParamInfo<StatusMode> &info) {
    switch (info.param) {
    case StatusMode::Valid: return "Valid";
    case StatusMode::Short: return "Short";
    case StatusMode::BadCrc: return "BadCrc";
    case StatusMode::Exception: return "Exception";
    case StatusMode::Silent: return "Silent";
    case StatusMode::Trailing: return "Trailing";
    }
    return "Unknown";
}

// Valid is left out because a valid reply would not fail.
INSTANTIATE_TEST_SUITE_P(Modes, BrennicStatusFailure,
                         ::testing::Values(StatusMode::Short, StatusMode::BadCrc, StatusMode::Exception,
                                           StatusMode::Silent, StatusMode::Trailing),
                         modeName);

TEST_F(Brennic, FailingRegisterReadsPublishNothing) {
    peer->failReads(kBmsId, true);
    EXPECT_EQ(brennic({"-e", "1"}).exitCode(), 0);
    // With the BMS block unreadable nothing is published, after ten tries at its address.
    EXPECT_EQ(montest::retained(kBmsTopic), "");
    EXPECT_EQ(peer->readsOf(kBmsId, kBmsAddr), 10u);
}

TEST_F(Brennic, SettingsFromUci) {
    // deviceaddr '7000' is read as hex, giving 0x7000, and the watchdog's '1a' gives 0x1A.
    constexpr int id = 17, addr = 0x7000;
    peer->setRegisters(id, addr, bmsRegisters(0x0103));
    peer->setStatus(id, statusWords());
    peer->setRegisters(201, 0, {0x0201, 0, 20, 1});
    peer->setRegister(201, 9, 1);
    peer->setRegister(201, 12, 1);
    // Register 0x1A starts at 0, so the configured timeout 30 has to be written.
    peer->setRegister(201, 0x1A, 0);
    writeConfig("config brennic 'brennic'\n"
                "\toption deviceid '17'\n"
                "\toption deviceaddr '7000'\n"
                "\toption topic '/system/power/battery/status'\n"
                "\toption enable '1'\n"
                "config wdtcfg 'wdtcfg'\n"
                "\toption timeout '30'\n"
                "\toption deviceid '201'\n"
                "\toption deviceaddr '1a'\n"
                "\toption mosofftime '-1'\n");
    EXPECT_EQ(brennic({"-E", "1", "-e", "1"}).exitCode(), 0);

    montest::Doc bms(montest::retained("/system/power/battery/status"));
    ASSERT_TRUE(bms.ok());
    EXPECT_EQ(bms.integer("bmsmode"), 0x42);
    EXPECT_EQ(framesOf(id, 0x70).at(0), withCrc({17, 0x70, 0x00, 0x00, 0x00, 0x27}));
    EXPECT_EQ(framesOf(kBmsId, 0x70).size(), 0u);
    // The configured topic replaces cellinfo, which gets nothing.
    EXPECT_EQ(montest::retained(kBmsTopic), "");

    // Timeout 30 at 0x1A; the MOS off time -1 stands for the default 10.
    montest::Doc wdt(montest::retained(kWdtTopic));
    EXPECT_EQ(wdt.integer("wdt_timeout"), 30);
    EXPECT_EQ(wdt.integer("wdt_mosofftime"), 10);
    EXPECT_EQ(wdt.text("wdt_version"), "2.0.1");
    // The timeout goes to the configured register 0x1A instead of register 1, and the MOS off time
    // 10 replaces the 20 in register 2.
    EXPECT_EQ(peer->writes(), (std::vector<Write>{{201, 0x1A, 30}, {201, 2, 10}}));
}

TEST_F(Brennic, QuotesAndCommandsArriveVerbatim) {
    // The serial holds a quote and a command substitution; it must reach the document as plain
    // text and no shell may run it.
    const std::string sn = "A'$(touch /tmp/s)";
    peer->setRegisters(kBmsId, 0x602A, serialRegisters(sn));
    writeConfig("config brennic 'brennic'\n"
                "\tlist topic \"it's\"\n"
                "\tlist topic '$(touch /tmp/t)'\n");
    EXPECT_EQ(brennic({"-e", "1"}).exitCode(), 0);
    // The two list entries are joined with a blank into one topic.
    montest::Doc doc(montest::retained("it's $(touch /tmp/t)"));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc.text("sn"), sn);
    struct stat st;
    // Neither file exists, so no shell expanded either string.
    EXPECT_NE(stat("/tmp/s", &st), 0);
    EXPECT_NE(stat("/tmp/t", &st), 0);
}

TEST_F(Brennic, WatchdogCycle) {
    // The MCU starts in boot mode and leaves it when register 9 gets 0.
    peer->setRegister(kWdtId, 12, 0);
    // The hook runs under the peer's lock, hence setRegisterLocked.
    peer->onWrite([](Peer &p, const Write &w) {
        if (w.slave == kWdtId && w.addr == 9 && w.value == 0) p.setRegisterLocked(kWdtId, 12, 1);
    });
    EXPECT_EQ(brennic({"-E", "1"}).exitCode(), 0);
    const std::string text = montest::retained(kWdtTopic);
    EXPECT_EQ(montest::keysOf(text), (std::vector<std::string>{"timestamp", "wdt_status", "wdt_version",
                                                               "wdt_timeout", "wdt_mosofftime"}))
        << text;
    montest::Doc doc(text);
    expectTimestamp(doc);
    EXPECT_EQ(doc.integer("wdt_status"), 1);
    EXPECT_EQ(doc.text("wdt_version"), "1.2.3");
    EXPECT_EQ(doc.integer("wdt_timeout"), 10);
    EXPECT_EQ(doc.integer("wdt_mosofftime"), 10);
    // brennic first leaves boot mode by writing 0 to register 9, then sets timeout 10 in register
    // 1 and replaces the 5 in register 2 with 10.
    EXPECT_EQ(peer->writes(), (std::vector<Write>{{kWdtId, 9, 0}, {kWdtId, 1, 10}, {kWdtId, 2, 10}}));
    // The marker holds register 3's value, 7.
    EXPECT_EQ(harness::readFile(kMarker), "7");
    EXPECT_EQ(peer->readsOf(kWdtId, 3), 1u);
    EXPECT_EQ(framesOf(kBmsId, 0x70).size(), 0u);  // no BMS cycle without -e

    // Next run: the marker stands, the MOS off time is already right, and -F
    // turns the watchdog off.
    EXPECT_EQ(brennic({"-E", "1", "-F"}).exitCode(), 0);
    // -F publishes a timeout of 0.
    EXPECT_EQ(montest::Doc(montest::retained(kWdtTopic)).integer("wdt_timeout"), 0);
    EXPECT_EQ(peer->readsOf(kWdtId, 3), 1u);
    // One write was added: register 9 already reads 1 and register 2 already holds 10, so only the
    // timeout is written.
    EXPECT_EQ(peer->writes().size(), 4u);
    EXPECT_EQ(peer->writes().back(), (Write{kWdtId, 1, 0}));
}

TEST_F(Brennic, WatchdogFailures) {
    // A silent MCU.
    peer->silence(kWdtId, true);
    EXPECT_EQ(brennic({"-E", "1"}).exitCode(), 0);
    std::string text = montest::retained(kWdtTopic);
    montest::Doc silent(text);
    // A silent MCU yields -1 for every number and "N/A" for the version.
    EXPECT_EQ(silent.integer("wdt_status"), -1) << text;
    EXPECT_EQ(silent.text("wdt_version"), "N/A");
    EXPECT_EQ(silent.integer("wdt_timeout"), -1);
    EXPECT_EQ(silent.integer("wdt_mosofftime"), -1);
    EXPECT_TRUE(syslog.waitFor("Cannot obtain MCU status fail"));

    // A timeout the MCU refuses is not reported as set; the rest goes on.
    peer->silence(kWdtId, false);
    peer->rejectWrite(kWdtId, 1);
    EXPECT_EQ(brennic({"-E", "1"}).exitCode(), 0);
    text = montest::retained(kWdtTopic);
    montest::Doc rejected(text);
    EXPECT_EQ(rejected.integer("wdt_status"), 1) << text;
    EXPECT_EQ(rejected.text("wdt_version"), "1.2.3");
    EXPECT_EQ(rejected.integer("wdt_timeout"), -1);
    EXPECT_EQ(rejected.integer("wdt_mosofftime"), 10);
    // The rejected write to register 1 is not recorded; only the MOS off time was written.
    EXPECT_EQ(peer->writes(), (std::vector<Write>{{kWdtId, 2, 10}}));
}

}  // namespace
