// lte-at-tool against the modem peer: a pty bind-mounted on /dev/ttyUSB2, a
// fake USB tree on a tmpfs over /sys/bus and the APN database in an overlay
// of /etc (all private to this test's mount namespace).
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "at_reply.h"
#include "harness/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A tmpfs mounted in SetUp that holds the reply table, the command log, the ready file and the
// overlay's upper and work directories.
const std::string kScratch = "/run/suite/lte";
const std::string kUsb = "/sys/bus/usb/devices";
const std::string kPort = "/dev/ttyUSB2";

// The reply table of a healthy modem on an LTE network.
std::map<std::string, std::string> healthyTable()
{
    // Each value is written verbatim as JSON into the peer's table, here as a string. Tests swap
    // in objects such as {"raw":...}, {"error":...} or {"chatter":...}, and keys are exact command
    // lines.
    return {
        {"AT+CPIN?", R"("+CPIN: READY")"},
        {"AT+CIMI", R"("460011234567890")"},
        {"AT+CNUM", R"("+CNUM: ,\"+8613912345678\",129")"},
        {"AT+QCCID", R"("+QCCID: 89860012345678901234")"},
        {"AT+QSPN", R"("+QSPN: \"004300480049004E0041\",\"CMCC\",\"\",1,\"46001\"")"},
        {"AT+QCSQ", R"("+QCSQ: \"LTE\",-60,-95,140,-10")"},
        {"AT+QENG=\"servingcell\"",
         R"("+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,1A2D001,123,1300,3,5,5,1A2D,-95,-10,-65,15,20")"},
        {"AT+GSN", R"("867123456789012")"},
        {"AT+QSIMSTAT?", R"("+QSIMSTAT: 0,1")"},
        {"AT+QNWINFO", R"("+QNWINFO: \"FDD LTE\",\"46001\",\"LTE BAND 3\",1825")"},
        {"AT+QMBNCFG=\"AutoSel\"", R"("+QMBNCFG: \"AutoSel\",0")"},
    };
}

// Quotes s as a JSON string with cJSON, escaping quotes, CR and LF, so it can be pasted into the
// table or compared with the tool's output.
std::string jsonText(const std::string &s)
{
    cJSON *j = cJSON_CreateString(s.c_str());
    char *p = cJSON_PrintUnformatted(j);
    std::string r = p;
    cJSON_free(p);
    cJSON_Delete(j);
    return r;
}

// A raw reply entry (exact bytes).
std::string raw(const std::string &bytes) { return "{\"raw\":" + jsonText(bytes) + "}"; }

// Every test mounts over /sys/bus, /etc and /dev/ttyUSB2, which is why SetUp refuses to run
// without SUITE_IN_SANDBOX.
class LteAtTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(getenv("SUITE_IN_SANDBOX") != nullptr, true) << "runs only in the sandbox";
        fs::create_directories(kScratch);
        // Hides the real USB tree, so the tool sees only what makeUsbTree builds; a test that
        // skips makeUsbTree has no modem at all.
        ASSERT_EQ(mount("tmpfs", kScratch.c_str(), "tmpfs", 0, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/sys/bus", "tmpfs", 0, nullptr), 0);
        fs::create_directories(kUsb);
        fs::create_directories(kScratch + "/etc-up");
        fs::create_directories(kScratch + "/etc-work");
        std::string opts = "lowerdir=/etc,upperdir=" + kScratch + "/etc-up,workdir=" + kScratch +
                           "/etc-work";
        // The overlay lets ApnLookup write /etc/apns-full-conf.xml into etc-up without changing
        // the lower /etc.
        ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0);
        tool_ = harness::binaryPath("tools/lte-at-tool/lte-at-tool");
    }

    void TearDown() override
    {
        // The pty bind is undone first, and the scratch tmpfs goes last because the overlay's
        // upper and work directories live on it.
        stopModem();
        umount2("/etc", MNT_DETACH);
        umount2("/sys/bus", MNT_DETACH);
        umount2(kScratch.c_str(), MNT_DETACH);
    }

    static void file(const std::string &path, const std::string &text)
    {
        fs::create_directories(fs::path(path).parent_path());
        harness::writeFile(path, text);
    }

    // Root hub, a Qualcomm device whose interface 1.3 has no ttyUSB (only a
    // dot-name), interfaces without idVendor, and the modem with "2C7C".
    void makeUsbTree()
    {
        file(kUsb + "/usb1/idVendor", "1d6b\n");
        file(kUsb + "/1-1/idVendor", "05c6\n");
        fs::create_directories(kUsb + "/1-1:1.3/.ttyUSB7");
        fs::create_directories(kUsb + "/1-1:1.3/net");
        fs::create_directories(kUsb + "/1-1:1.0");
        file(kUsb + "/2-1/idVendor", "2C7C\n");
        fs::create_directories(kUsb + "/2-1:1.0/ttyUSB0");
        // GetTty expects "ttyUSB2", the name under interface 1.3 of the 2C7C device, not ttyUSB0
        // under 1.0.
        fs::create_directories(kUsb + "/2-1:1.3/ttyUSB2");
        fs::create_directories(kUsb + "/2-1:1.4");
    }

    // Writes the table as a JSON object keyed by command and starts the peer. It then waits for
    // the ready file, reads the pty slave path from it and bind-mounts that over /dev/ttyUSB2.
    void startModem(std::map<std::string, std::string> table, bool rawMode = false)
    {
        std::string json = "{";
        // The comma is added only once the object holds more than its opening brace.
        for (auto &[cmd, reply] : table)
            json += (json.size() > 1 ? "," : "") + jsonText(cmd) + ":" + reply;
        json += "}";
        harness::writeFile(kScratch + "/table.json", json);
        std::vector<std::string> argv = {"python3", harness::sourcePath("tests/peers/modem/modem_peer.py"),
                                         "--table", kScratch + "/table.json", "--log",
                                         kScratch + "/commands", "--ready", kScratch + "/ready"};
        // Raw mode lets CR LF through unchanged; with pty defaults each CR arrives as LF, which is
        // the "\n\n" form seen in HealthyModem and SendAt.
        if (rawMode)
            argv.push_back("--raw");
        peer_ = harness::spawn(argv);
        ASSERT_TRUE(harness::waitUntil([] { return fs::exists(kScratch + "/ready"); }));
        std::string slave = harness::readFile(kScratch + "/ready");
        // A bind mount needs an existing file as its target.
        harness::writeFile(kPort, "");
        ASSERT_EQ(mount(slave.c_str(), kPort.c_str(), nullptr, MS_BIND, nullptr), 0) << slave;
    }

    void stopModem()
    {
        // peer_ is -1 when no peer runs, so stopping twice is harmless. Removing ready and
        // commands makes the next startModem wait for a fresh ready file and commands() show only
        // the next run's log.
        if (peer_ > 0)
            harness::stopProcess(peer_);
        peer_ = -1;
        umount2(kPort.c_str(), MNT_DETACH);
        fs::remove(kScratch + "/ready");
        fs::remove(kScratch + "/commands");
    }

    // Runs the tool with no extra environment and a 60 s limit.
    harness::RunResult tool(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, {}, 60s);
    }

    static std::vector<std::string> commands()
    {
        std::vector<std::string> lines;
        std::istringstream in(harness::readFile(kScratch + "/commands"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // The status document as (key, JSON value) in document order.
    static std::vector<std::pair<std::string, std::string>> members(const std::string &doc)
    {
        // A vector of pairs keeps document order and repeated keys, so comparisons also check the
        // order of the status output. A document that fails to parse records a failure and yields
        // nothing.
        std::vector<std::pair<std::string, std::string>> r;
        cJSON *root = cJSON_Parse(doc.c_str());
        EXPECT_NE(root, nullptr) << doc;
        if (!root)
            return r;
        for (cJSON *c = root->child; c; c = c->next) {
            char *v = cJSON_PrintUnformatted(c);
            r.emplace_back(c->string, v);
            cJSON_free(v);
        }
        cJSON_Delete(root);
        return r;
    }

    // The JSON value of key in the status document when the healthy modem
    // answers cmd with reply; "" when the key is absent.
    std::string statusValue(const std::string &cmd, const std::string &reply, const std::string &key)
    {
        // Each call starts and stops its own raw-mode modem, so a test can loop over replies;
        // makeUsbTree must have run first.
        auto table = healthyTable();
        table[cmd] = reply;
        startModem(table, true);
        auto r = tool({"status"});
        stopModem();
        for (auto &[k, v] : members(r.out))
            if (k == key)
                return v;
        return "";
    }

    // Path of the tool binary, found in SetUp.
    std::string tool_;
    // Pid of the modem peer, or -1 when none is running.
    pid_t peer_ = -1;
};

using Members = std::vector<std::pair<std::string, std::string>>;

// The keys asked whatever the PIN state, from the healthy table.
Members alwaysAsked(const std::string &eol)
{
    // These keys come last in the status document. IMEI keeps the reply's line end, so eol depends
    // on the pty mode.
    return {
        {"IMEI", jsonText("867123456789012" + eol)},
        {"SIMSTAT", "1"},
        {"network_type", "\"FDD LTE\""},
        {"opt_id", "\"46001\""},
        {"band", "\"LTE BAND 3\""},
        {"channel", "1825"},
        {"autosel", "0"},
    };
}

// With no verb, or send_at without a command, the tool exits 1 silently and never writes to the
// port, not even ATE0.
TEST_F(LteAtTool, MissingArgumentsPrintNothing)
{
    makeUsbTree();
    startModem(healthyTable());
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"send_at"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.exitCode(), 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(commands().empty());
}

// Without the USB tree both verbs print "false", with it "true"; both exit 0, and neither sends a
// command.
TEST_F(LteAtTool, DetectPrintsOnlyTrueOrFalse)
{
    for (auto verb : {"detect", "reboot"}) {
        auto r = tool({verb});
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "false") << verb;
    }
    makeUsbTree();
    startModem(healthyTable());
    for (auto verb : {"detect", "reboot"}) {
        auto r = tool({verb});
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "true") << verb;
    }
    EXPECT_TRUE(commands().empty());
}

// Without the USB tree, the verbs that need the port exit 255 with a message on stderr only.
TEST_F(LteAtTool, PortVerbsWithoutModem)
{
    for (auto verb : {"status", "apn", "enable_autosel", "get_tty"}) {
        auto r = tool({verb});
        EXPECT_EQ(r.exitCode(), 255) << verb;
        EXPECT_EQ(r.out, "") << verb;
        EXPECT_NE(r.err, "") << verb;
    }
    // With the tree but nothing bound at /dev/ttyUSB2, opening the port is what fails.
    makeUsbTree();  // the tree, but no /dev/ttyUSB2
    auto r = tool({"send_at", "ATI"});
    EXPECT_EQ(r.exitCode(), 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: tty port /dev/ttyUSB2 fail to open!\n");
}

// get_tty sends only ATE0.
TEST_F(LteAtTool, GetTty)
{
    makeUsbTree();
    startModem(healthyTable());
    auto r = tool({"get_tty"});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "ttyUSB2");
    EXPECT_EQ(commands(), std::vector<std::string>{"ATE0"});
}

// The parameter is rawMode: false keeps pty defaults, true asks the peer for raw mode.
class LteStatus : public LteAtTool, public ::testing::WithParamInterface<bool> {};

// Values copied from a reply body (PIN, IMSI, CCID, IMEI) keep its line end, while parsed fields
// do not; operator is the UCS-2 name from +QSPN decoded. Commands go out in the same order as the
// keys come back.
TEST_P(LteStatus, HealthyModem)
{
    bool rawMode = GetParam();
    const std::string eol = rawMode ? "\r\n" : "\n\n";  // CR becomes LF on a default pty
    makeUsbTree();
    startModem(healthyTable(), rawMode);
    auto r = tool({"status"});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '}');
    Members want = {
        {"PIN", jsonText("READY" + eol)},
        {"IMSI", jsonText("460011234567890" + eol)},
        {"phoneNumber", "\"+8613912345678\""},
        {"CCID", jsonText("89860012345678901234" + eol)},
        {"operator", "\"CHINA\""},
        {"signal_level", "1"},
        {"rat", "\"LTE\""},
        {"rsrp", "-95"},
        {"rsrq", "-10"},
        {"rssi", "-65"},
        {"sinr", "15"},
    };
    for (auto &m : alwaysAsked(eol))
        want.push_back(m);
    EXPECT_EQ(members(r.out), want) << r.out;
    std::vector<std::string> sent = {"ATE0", "AT+CPIN?", "AT+CIMI", "AT+CNUM", "AT+QCCID",
                                     "AT+QSPN", "AT+QCSQ", "AT+QENG=\"servingcell\"", "AT+GSN",
                                     "AT+QSIMSTAT?", "AT+QNWINFO", "AT+QMBNCFG=\"AutoSel\""};
    EXPECT_EQ(commands(), sent);
}

// Names the two instances PtyDefaults and Raw.
INSTANTIATE_TEST_SUITE_P(PtyModes, LteStatus, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Raw" : "PtyDefaults"; });

// With a CME error on AT+CPIN?, PIN holds the error body, the keys from IMSI to sinr are left out,
// and the always-asked keys still follow.
TEST_F(LteAtTool, StatusWithPinError)
{
    auto table = healthyTable();
    table["AT+CPIN?"] = R"({"error": "+CME ERROR: 10"})";
    makeUsbTree();
    startModem(table, true);
    auto r = tool({"status"});
    EXPECT_EQ(r.exitCode(), 0);
    Members want = {{"PIN", jsonText("+CME ERROR: 10\r\n")}};
    for (auto &m : alwaysAsked("\r\n"))
        want.push_back(m);
    EXPECT_EQ(members(r.out), want) << r.out;
}

// The tool times out on AT+CIMI, leaves IMSI out and carries on with the next command, so
// phoneNumber follows PIN and the output still ends with autosel.
TEST_F(LteAtTool, ReplyWithoutFinalOkTimesOut)
{
    auto table = healthyTable();
    table["AT+CIMI"] = raw("\r\n460011234567890\r\n");
    makeUsbTree();
    startModem(table, true);
    auto r = tool({"status"});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_NE(r.err.find("ERROR: timeout\n"), std::string::npos) << r.err;
    auto m = members(r.out);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].first, "PIN");
    EXPECT_EQ(m[1].first, "phoneNumber");  // IMSI absent, the rest follows
    EXPECT_EQ(m.back(), (std::pair<std::string, std::string>{"autosel", "0"}));
}

// A modem that keeps sending unsolicited lines and never a final result: the
// bytes keep coming faster than the 1 s silence, so only the overall
// deadline ends the exchange, which then counts as no answer.
TEST_F(LteAtTool, EndlessUnsolicitedLinesMeetTheDeadline)
{
    struct Case {
        std::vector<std::string> args;
        std::string chattering;  // the command after which the lines start
        std::string err;         // expected in stderr
    };
    const Case cases[] = {
        {{"send_at", "AT+QIRD=0"}, "AT+QIRD=0", "ERROR: timeout\n"},
        {{"apn"}, "AT+CIMI", "ERROR: timeout\nget IMSI error!\n"},
    };
    makeUsbTree();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chattering);
        auto table = healthyTable();
        // After the named command the peer repeats this line every 0.2 s and never sends a final
        // result.
        table[c.chattering] = R"({"chatter": "\r\n+QIURC: \"recv\",0\r\n", "every": 0.2})";
        startModem(table, true);
        // Elapsed time must be at least kAtReplyDeadlineSec and under three seconds more.
        auto t0 = std::chrono::steady_clock::now();
        auto r = tool(c.args);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_GE(took, std::chrono::seconds(kAtReplyDeadlineSec));
        EXPECT_LT(took, std::chrono::seconds(kAtReplyDeadlineSec + 3));
        // Each case needs its own peer started from its own table.
        stopModem();
    }
}

// The number is the second field of +CNUM; the name before it is mostly "".
TEST_F(LteAtTool, PhoneNumberIsTheNumberField)
{
    struct Case {
        std::string reply;
        std::string value;  // JSON, empty: absent
    };
    // The name may be quoted, unquoted, empty or hold a comma; an empty number, or a reply with a
    // single field, leaves phoneNumber out.
    const Case cases[] = {
        {R"("+CNUM: \"\",\"+8613800000000\",145")", "\"+8613800000000\""},
        {R"("+CNUM: ,\"+8613912345678\",129")", "\"+8613912345678\""},
        {R"("+CNUM: \"Me, mobile\",\"13800000000\",129")", "\"13800000000\""},
        {R"("+CNUM: Line1,\"+4912345\",145")", "\"+4912345\""},
        {R"("+CNUM: \"\",\"\",129")", ""},
        {R"("+CNUM: \"+8613800000000\"")", ""},
    };
    makeUsbTree();
    for (const Case &c : cases)
        EXPECT_EQ(statusValue("AT+CNUM", c.reply, "phoneNumber"), c.value) << c.reply;
}

// Strings are capped at 31 characters (80, 60 and 40 characters come back as 31) and rat at 8
// ("LTE-ADVA"). Missing numeric fields read as 0, a +CPIN reply shorter than 7 characters gives an
// empty PIN, and SIMSTAT and autosel are left out.
TEST_F(LteAtTool, HostileRepliesAreBounded)
{
    auto table = healthyTable();
    // Over the 1024-byte reply buffer: the key is left out and the next
    // command still gets its own reply.
    table["AT+QCCID"] = jsonText("+QCCID: " + std::string(1500, '7'));
    table["AT+CNUM"] = jsonText("+CNUM: ,\"" + std::string(80, '9') + "\",129");
    table["AT+QCSQ"] = R"("+QCSQ: \"LTE\",-60")";                               // no field 4
    table["AT+QENG=\"servingcell\""] = R"("+QENG: \"servingcell\",\"NOCONN\",\"LTE-ADVANCED-PRO\",\"FDD\"")";
    table["AT+QSIMSTAT?"] = R"("+QSIMSTAT:")";                                  // short body
    table["AT+QNWINFO"] = jsonText("+QNWINFO: \"" + std::string(60, 'N') + "\",\"46001\",\"" +
                                   std::string(40, 'B') + "\",1825");
    table["AT+QMBNCFG=\"AutoSel\""] = R"("+QMBNCFG: \"AutoSel\"")";             // no number
    table["AT+CPIN?"] = R"("+CPIN")";                                           // shorter than 7
    makeUsbTree();
    startModem(table, true);
    auto r = tool({"status"});
    EXPECT_EQ(r.exitCode(), 0);
    Members want = {
        {"PIN", "\"\""},
        {"IMSI", jsonText("460011234567890\r\n")},
        {"phoneNumber", jsonText(std::string(31, '9'))},
        {"operator", "\"CHINA\""},  // its own reply after the dropped over-long one
        {"signal_level", "0"},
        {"rat", "\"LTE-ADVA\""},
        {"rsrp", "0"},
        {"rsrq", "0"},
        {"rssi", "0"},
        {"sinr", "0"},
        {"IMEI", jsonText("867123456789012\r\n")},
        {"network_type", jsonText(std::string(31, 'N'))},
        {"opt_id", "\"46001\""},
        {"band", jsonText(std::string(31, 'B'))},
        {"channel", "1825"},
    };
    EXPECT_EQ(members(r.out), want) << r.out;
    // The short +QCSQ reply splits into four fields ("+QCSQ", "", "\"LTE\"", "-60"), which the
    // tool reports on stderr.
    EXPECT_NE(r.err.find("at parsed error: nb = 4"), std::string::npos) << r.err;
}

// A hex name with FEFF decodes to "A" and a plain "CMCC" stays as it is. A name of 36 zero digits,
// a name that is not hex, or fewer than five fields leaves operator out.
TEST_F(LteAtTool, OperatorForms)
{
    struct Case {
        std::string reply;
        std::string value;  // JSON, empty: absent
    };
    const Case cases[] = {
        {R"("+QSPN: \"FEFF0041\",\"x\",\"\",1,\"46001\"")", "\"A\""},
        {R"("+QSPN: \"CMCC\",\"CMCC\",\"\",0,\"46001\"")", "\"CMCC\""},
        {"\"+QSPN: \\\"" + std::string(36, '0') + "\\\",\\\"x\\\",\\\"\\\",1,\\\"1\\\"\"", ""},
        {R"("+QSPN: \"00G1\",\"x\",\"\",1,\"46001\"")", ""},
        {R"("+QSPN: \"CMCC\",\"CMCC\",\"\"")", ""},  // too few fields
    };
    makeUsbTree();
    for (const Case &c : cases)
        EXPECT_EQ(statusValue("AT+QSPN", c.reply, "operator"), c.value) << c.reply;
}

// The healthy IMSI 460011234567890 is looked up in this file.
TEST_F(LteAtTool, ApnLookup)
{
    file("/etc/apns-full-conf.xml", R"(<?xml version="1.0"?>
<apns version="8">
  <apn carrier="one line" mcc="460" mnc="01" apn="single" type="default" />
  <apn carrier="other mnc"
      mcc="460" mnc="02" apn="other" user="u" password="p" auth="1"
      type="default,supl" />
  <apn carrier="no type"
      mcc="460" mnc="01" apn="notype"
  />
  <apn carrier="mms only"
      mcc="460" mnc="01" apn="mms" mvno_type="default"
      type="mms" />
  <apn carrier="unfinished"
      mcc="460" mnc="01" apn="dropped"
  <apn carrier="match"
      mcc="460" mnc="1" apn="3gnet" user="card" password="secret" auth="2"
      type="default,supl" />
  <apn carrier="second match"
      mcc="460" mnc="01" apn="late" type="default" />
</apns>
)");
    makeUsbTree();
    startModem(healthyTable(), true);
    auto r = tool({"apn"});
    EXPECT_EQ(r.exitCode(), 0);
    // The expected entry is "match", whose mnc "1" is matched against the IMSI's 01. Earlier
    // entries with the same mcc and mnc (the one-line one, the one without type, the mms-only one,
    // the unclosed one) are not chosen, and the later match does not replace it.
    EXPECT_EQ(r.out, "apn=3gnet\nuser=card\npassword=secret\nauth=2\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{"ATE0", "AT+CIMI"}));
}

// An IMSI with a non-digit leaves stdout empty and puts the error on stderr, yet the exit code is
// still 0.
TEST_F(LteAtTool, ApnWithBadImsi)
{
    auto table = healthyTable();
    table["AT+CIMI"] = R"("46A01")";
    makeUsbTree();
    startModem(table);
    auto r = tool({"apn"});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "get IMSI error!\n");
}

// The first run finds autosel 0, so it sends the set command and reports success. The second run
// finds it already 1 and sends nothing more.
TEST_F(LteAtTool, EnableAutosel)
{
    auto table = healthyTable();
    table["AT+QMBNCFG=\"AutoSel\",1"] = "\"\"";  // answers with just OK
    makeUsbTree();
    startModem(table);
    auto r = tool({"enable_autosel"});
    EXPECT_EQ(r.out, "Successfully enabled autosel\n");
    EXPECT_EQ(commands(), (std::vector<std::string>{"ATE0", "AT+QMBNCFG=\"AutoSel\"",
                                                    "AT+QMBNCFG=\"AutoSel\",1"}));
    // Restarting clears the command log and makes the peer load the changed table.
    stopModem();
    table["AT+QMBNCFG=\"AutoSel\""] = R"("+QMBNCFG: \"AutoSel\",1")";
    startModem(table);
    r = tool({"enable_autosel"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(commands(), (std::vector<std::string>{"ATE0", "AT+QMBNCFG=\"AutoSel\""}));
}

// send_at prints the reply body, here in the pty-default "\n\n" form. An unknown command prints
// nothing and still exits 0, and every run starts with ATE0.
TEST_F(LteAtTool, SendAt)
{
    makeUsbTree();
    startModem(healthyTable());
    auto r = tool({"send_at", "AT+GSN"});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "867123456789012\n\n");
    r = tool({"send_at", "AT+UNKNOWN"});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(commands(), (std::vector<std::string>{"ATE0", "AT+GSN", "ATE0", "AT+UNKNOWN"}));
}

}  // namespace
