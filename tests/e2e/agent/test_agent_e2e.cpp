// The agent end to end: cloud actions answered through the real peers
// (firmware from the HTTP fixture into the sysupgrade fake, the network
// server's control port, netstat output uploads, the SSH tunnel, live
// frames from the forwarder's socket, the Wi-Fi scan and factory reset),
// battery documents on the local broker turned into events and the
// system-status report, and hostile action texts that must run nothing.
#include "agent_e2e.h"

#include <sys/stat.h>

#include "ctlclient.h"
#include "harness/tarnwick.h"

namespace {

using namespace agente2e;

// Writes the data to a scratch file and runs md5sum on it; the first 32 characters of its output
// are the hex digest, before the space and file name.
std::string md5Hex(const std::string &data) {
    harness::writeFile("/run/suite/md5.in", data);
    return harness::run({"md5sum", "/run/suite/md5.in"}).out.substr(0, 32);
}

// Builds the ota action's data by plain concatenation with no JSON escaping, so url, file and md5
// must hold no quote or backslash; the hostile cases below use only ';', spaces and '/'.
std::string otaData(const std::string &url, const std::string &file, const std::string &md5) {
    return R"({"model_db":"GWX-A2","version_db":"2.5.0","url":")" + url + R"(","file_db":")" + file +
           R"(","md5_db":")" + md5 + "\"}";
}

// True when the parsed echo has nothing under data; GetStatus, a failed firmware download and a
// large configuration are all expected to echo this way.
bool noEcho(const std::string &reported) { return at(parse(reported).get(), {"data"}) == nullptr; }

TEST_F(AgentE2E, FirmwareWithAWrongThenARightDigest) {
    SKIP_WITHOUT_TIME_SCALE();
    // /sbin must be writable so the fake sysupgrade, copied with mode 0755, can stand in for the
    // real one and log its calls.
    ASSERT_TRUE(harness::writableOverlay("/sbin"));
    harness::writeFile("/sbin/sysupgrade",
                       harness::readFile(harness::sourcePath("tests/harness/fakes/sysupgrade")), 0755);
    std::string image;
    // 200000 deterministic, varied bytes: each is the top byte of a 32-bit unsigned product that
    // wraps, so the image is not one repeated value and a partial or altered download shows in the
    // comparison below.
    for (unsigned i = 0; i < 200000; ++i) image += char((i * 2654435761u) >> 24);
    http_.serveFile("fw.bin", image);
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    // A digest of the right length that the test treats as wrong: the download must fail, the
    // ota_state must become error, and nothing must be applied.
    action("ota", "ota-1", otaData(http_.url("/files/fw.bin"), "fw.bin", std::string(32, 'a')));
    std::string e = waitEcho("ota-1");
    ASSERT_FALSE(e.empty()) << agent_.log();
    EXPECT_TRUE(noEcho(e)) << e;
    ASSERT_TRUE(eventReported("ota_download_failed")) << agent_.log();
    // A short wait is enough, since the start event comes before the failure that was already
    // seen.
    EXPECT_TRUE(eventReported("ota_start_download", 1s));
    EXPECT_TRUE(harness::waitUntil([&] {
        for (const Update &u : updates("/shadow/update"))
            if (u.reported.find("\"ota_state\":\"error\"") != std::string::npos) return true;
        return false;
    })) << agent_.log();
    // A failed digest check never reaches the apply step, so the fake has recorded no call yet.
    EXPECT_TRUE(callLines("sysupgrade").empty());

    // The second attempt uses the image's real digest, so the same file now passes the check.
    action("ota", "ota-2", otaData(http_.url("/files/fw.bin"), "fw.bin", md5Hex(image)));
    ASSERT_FALSE(waitEcho("ota-2").empty()) << agent_.log();
    ASSERT_TRUE(harness::waitUntil([] { return !callLines("sysupgrade").empty(); })) << agent_.log();
    auto calls = callLines("sysupgrade");
    ASSERT_EQ(calls.size(), 1u);
    // Each call line is "sysupgrade <path>"; dropping the prefix leaves the image path the agent
    // passed.
    std::string path = calls[0].substr(std::string("sysupgrade ").size());
    // rfind with position 0 only matches at the start, so this is a starts-with check on the
    // /tmp/fw.bin. prefix.
    EXPECT_EQ(path.rfind("/tmp/fw.bin.", 0), 0u) << path;
    // The file at that path must hold the exact bytes served, which shows the download was
    // complete and unaltered.
    EXPECT_TRUE(harness::readFile(path) == image);
    EXPECT_TRUE(eventReported("ota_start_apply")) << agent_.log();
    EXPECT_TRUE(harness::waitUntil([&] {
        for (const Update &u : updates("/shadow/update"))
            if (u.reported.find("\"ota_state\":\"apply\"") != std::string::npos) return true;
        return false;
    }));
}

// The release with and without a '_' part: a start after the update into
// 2.1.0 reports it complete, and an update to the running version fetches
// nothing.
class OtaRelease : public AgentE2E, public ::testing::WithParamInterface<const char *> {};

// The release file and the saved ota_state apply with ota_version 2.1.0 stand for a start right
// after an update into that version. Both forms of the parameter must count as 2.1.0, so the part
// after '_' plays no part in the comparison.
TEST_P(OtaRelease, UpdateIntoTheRunningReleaseIsComplete) {
    SKIP_WITHOUT_TIME_SCALE();
    harness::writeFile("/etc/openwrt_release", std::string("DISTRIB_ID='Korvo'\nDISTRIB_RELEASE='") + GetParam() + "'\n");
    harness::writeFile("/etc/config/korvo", harness::readFile("/etc/config/korvo") +
                                                "\toption ota_state 'apply'\n\toption ota_version '2.1.0'\n");
    http_.serveFile("fw.bin", "image");
    ASSERT_TRUE(startAgentReady()) << agent_.log();
    EXPECT_TRUE(eventReported("ota_complete")) << agent_.log();
    EXPECT_TRUE(harness::waitUntil([&] {
        for (const Update &u : updates("/shadow/update"))
            if (u.reported.find("\"ota_state\":\"complete\"") != std::string::npos) return true;
        return false;
    })) << agent_.log();

    // version_db equals the running release, so the agent must stop before fetching; the fake
    // digest would fail if a download were attempted.
    action("ota", "ota-same", R"({"model_db":"GWX-A2","version_db":"2.1.0","url":")" + http_.url("/files/fw.bin") +
                                  R"(","file_db":"fw.bin","md5_db":")" + std::string(32, 'a') + "\"}");
    ASSERT_FALSE(waitEcho("ota-same").empty()) << agent_.log();
    EXPECT_TRUE(agent_.waitLog("Target version is same as system version. No need to upgrade")) << agent_.log();
    // No request to the HTTP fixture may name the firmware file.
    for (const auto &r : http_.requests()) EXPECT_EQ(r.path.find("fw.bin"), std::string::npos) << r.path;
    // A same-version request must leave the completed state from the start untouched.
    EXPECT_EQ(uciOption("korvo.korvo.ota_state"), "complete");
}

// Parameter names feed the test names, which gtest restricts to letters, digits and '_'. The raw
// "2.1.0" is not allowed, so a '_' in the value selects WithBuild and its absence selects Plain.
INSTANTIATE_TEST_SUITE_P(Forms, OtaRelease, ::testing::Values("2.1.0", "2.1.0_EU868"),
                         [](const auto &info) { return std::string(info.param).find('_') == std::string::npos
                                                           ? std::string("Plain")
                                                           : std::string("WithBuild"); });

// The real network server runs on a database loaded from the demo schema, with a copy of the demo
// configuration. Its log line "ENTER evloopRun" shows the event loop is serving before the agent
// sends anything.
TEST_F(AgentE2E, ConfigActionsThroughTheNetworkServersControlPort) {
    ASSERT_TRUE(harness::makeDbmVersionTable());
    ctltest::sql(harness::readFile(harness::sourcePath("scripts/demo/tarnd_schema.sql")));
    harness::writeFile("/tmp/e2e-tarnwick.json", harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json")));
    harness::Tarnwick ns;
    ASSERT_GT(ns.start({"-f", "-S", "-V", "-C", "/tmp/e2e-tarnwick.json"}, harness::tarnwickEnv()), 0);
    ASSERT_TRUE(ns.waitLog("ENTER evloopRun")) << ns.log();
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    action("config", "cfg-1", R"({"id":"GetStatus"})");
    std::string status = waitEcho("cfg-1");
    ASSERT_FALSE(status.empty()) << agent_.log();
    EXPECT_TRUE(noEcho(status)) << status;
    EXPECT_EQ(printed(at(parse(status).get(), {"report"})), "\"config\"");
    // The company name holds a quote and a backslash; the expected text is their JSON-escaped
    // form, so the agent must pass them through and not drop or double them.
    EXPECT_EQ(printed(at(parse(status).get(), {"company"})), "\"Acme \\\"Q\\\" \\\\ Ltd\"");

    // The same request goes both through the agent and straight to the control port, and the two
    // answers must match.
    const std::string request = R"({"id":"ListEndpoint","params":{"applicationID":1},"token":5})";
    action("config", "cfg-2", request);
    std::string listed = waitEcho("cfg-2");
    ASSERT_FALSE(listed.empty()) << agent_.log();
    JsonDoc echoed = parse(listed);
    JsonDoc direct = parse(ctltest::request(request));
    ASSERT_TRUE(direct);
    EXPECT_EQ(printed(at(direct.get(), {"status"})), "200");
    // cJSON_Compare with case sensitivity on requires the echoed data to equal the server's direct
    // answer, member for member.
    EXPECT_TRUE(cJSON_Compare(at(echoed.get(), {"data"}), direct.get(), 1))
        << printed(at(echoed.get(), {"data"})) << "\n" << printed(direct.get());

    // A request the server cannot answer is echoed as its failure.
    action("config", "cfg-3", R"({"id":"ListDevice","params":{"applicationID":77}})");
    std::string missing = waitEcho("cfg-3");
    // Application 77 does not exist; the server's 205 is passed back inside data instead of being
    // swallowed.
    EXPECT_EQ(printed(at(parse(missing).get(), {"data", "status"})), "205") << missing;

    // A large configuration: the request comes from its URL, the server's
    // reply goes to the other one, and the echo carries no data.
    http_.serveFile("large.json", request);
    // lconfig reads the request from s3get, sends it to the server, and PUTs the reply to s3put.
    // The echo then carries no data, and the uploaded body must equal the direct answer above.
    action("lconfig", "cfg-4",
           "{\"s3get\":\"" + http_.url("/files/large.json") + "\",\"s3put\":\"" + http_.url("/put/large") + "\"}");
    std::string large = waitEcho("cfg-4");
    ASSERT_FALSE(large.empty()) << agent_.log();
    EXPECT_TRUE(noEcho(large)) << large;
    ASSERT_TRUE(http_.waitRequests("PUT", 1)) << agent_.log();
    auto put = http_.requests("PUT");
    EXPECT_EQ(put[0].path, "/put/large");
    EXPECT_TRUE(cJSON_Compare(parse(put[0].body).get(), direct.get(), 1)) << put[0].body;
    // The server must still be running after all four requests.
    EXPECT_TRUE(harness::processAlive(ns.pid())) << ns.log();
}

// The grep pattern ":8883 *E" keeps only the line where port 8883 is followed by spaces and
// ESTABLISHED. The LISTEN line has no 8883, the 443 line fails the port, and the TIME_WAIT line
// has a T after the spaces.
TEST_F(AgentE2E, NetstatOutputIsFilteredAndUploaded) {
    const std::string lines =
        "Active Internet connections (servers and established)\n"
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
        "tcp        0      0 127.0.0.1:57000         0.0.0.0:*               LISTEN\n"
        "tcp        0      0 10.0.0.2:40112          52.1.2.3:8883           ESTABLISHED\n"
        "tcp        0      0 10.0.0.2:40114          52.1.2.4:443            ESTABLISHED\n"
        "tcp        0      0 10.0.0.2:40116          52.1.2.5:8883           TIME_WAIT\n";
    harness::scriptFake("netstat", {.output = lines});
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    action("api_cmd", "cmd-1",
           R"({"command":"netstat","parameters":{"options":"-tn --wide","grep":":8883 *E","timeout":5}})");
    ASSERT_FALSE(waitEcho("cmd-1").empty()) << agent_.log();
    ASSERT_TRUE(http_.waitRequests("PUT", 1)) << agent_.log();
    auto puts = http_.requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, "tcp        0      0 10.0.0.2:40112          52.1.2.3:8883           ESTABLISHED\n");
    // A single POST asks for the upload location, naming the action id and the cid as its file.
    auto posts = http_.requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    JsonDoc ask = parse(posts[0].body);
    EXPECT_EQ(printed(at(ask.get(), {"id"})), "\"api_cmd\"");
    EXPECT_EQ(printed(at(ask.get(), {"file"})), "\"cmd-1\"");
    auto runs = harness::fakeCalls("netstat");
    ASSERT_EQ(runs.size(), 1u);
    // The options string must reach netstat split into separate arguments, "-tn" and "--wide",
    // with the program name itself skipped.
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()),
              (std::vector<std::string>{"-tn", "--wide"}));

    // Nothing matches: echoed, nothing uploaded.
    action("api_cmd", "cmd-2", R"({"command":"netstat","parameters":{"options":"-tn","grep":"UDP"}})");
    ASSERT_FALSE(waitEcho("cmd-2").empty()) << agent_.log();
    EXPECT_EQ(http_.requests("PUT").size(), 1u);
    EXPECT_NE(access("/tmp/api_cmd_output.txt", F_OK), 0);
}

TEST_F(AgentE2E, SshTunnelStartsWithItsArgvAndASecondOneEndsTheFirst) {
    // The dropbear Port option (2022) becomes the local end of the reverse forward.
    harness::writeFile("/etc/config/dropbear", "config dropbear\n\toption Port '2022'\n");
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    // The password holds a space, a quote and $(x). sshpass -e takes it from the environment, and
    // the fake records that value, so it must arrive byte for byte and never appear on the command
    // line.
    action("ssh", "ssh-1",
           R"J({"username":"support","password":"pa ss'$(x)","ip":"203.0.113.5","port":"2222","src_ip":"192.0.2.7"})J");
    ASSERT_FALSE(waitEcho("ssh-1").empty()) << agent_.log();
    ASSERT_TRUE(harness::waitUntil([] { return !callLines("sshpass").empty(); })) << agent_.log();
    // -R maps the remote port to localhost at the dropbear port, and -b binds the given source
    // address; user@ip comes last.
    EXPECT_EQ(callLines("sshpass"),
              (std::vector<std::string>{"sshpass -e ssh -N -y -R 2222:localhost:2022 -b 192.0.2.7 support@203.0.113.5"}));
    EXPECT_EQ(harness::readFile("/run/suite/sshpass.env"), "pa ss'$(x)");
    pid_t first = 0;
    // The running tunnel is found as the agent's child whose command line holds "sleep 600".
    ASSERT_TRUE(harness::waitUntil([&] {
        for (const Child &c : childrenOf(agent_.pid()))
            if (c.cmdline.find("sleep 600") != std::string::npos) first = c.pid;
        return first > 0;
    }));

    // A numeric port is accepted as well as a string; with no src_ip the command has no -b.
    action("ssh", "ssh-2", R"({"username":"ops","password":"x","ip":"tunnel.example.net","port":2223})");
    ASSERT_FALSE(waitEcho("ssh-2").empty()) << agent_.log();
    ASSERT_TRUE(harness::waitUntil([] { return callLines("sshpass").size() == 2; })) << agent_.log();
    EXPECT_EQ(callLines("sshpass")[1], "sshpass -e ssh -N -y -R 2223:localhost:2022 ops@tunnel.example.net");
    // The first tunnel was ended and reaped; one runs.
    EXPECT_NE(access(("/proc/" + std::to_string(first)).c_str(), F_OK), 0);
    EXPECT_TRUE(harness::waitUntil([&] {
        int running = 0;
        for (const Child &c : childrenOf(agent_.pid()))
            running += c.cmdline.find("sleep 600") != std::string::npos && c.pid != first;
        return running == 1;
    }));
    // The agent logs the pid it terminates, which must be the first tunnel's pid.
    EXPECT_NE(agent_.log().find("ssh tunnel is running, send TERM to pid " + std::to_string(first)), std::string::npos);
}

// A tunnel whose sshpass records the signal state it started with and
// starts a child of its own; both note the SIGTERM they receive.
TEST_F(AgentE2E, TunnelStartsWithDefaultSignalsAndEndsWithItsWholeGroup) {
    // The fake sshpass logs its call and saves its blocked and ignored signal masks. It traps
    // TERM, starts a background shell with its own TERM trap, stores that child's pid, and then
    // waits.
    harness::writeFile("/etc/config/dropbear", "config dropbear\n\toption Port '2022'\n");
    harness::writeFile("/run/suite/fakes/sshpass",
                       "#!/bin/sh\n"
                       "echo \"sshpass $*\" >>/run/suite/calls.log\n"
                       "grep -E '^Sig(Blk|Ign):' /proc/$$/status >/run/suite/sshpass.$$.sig\n"
                       "trap 'echo \"sshpass $$\" >>/run/suite/term.log; exit 0' TERM\n"
                       "sh -c 'trap \"echo child \\$$ >>/run/suite/term.log; exit 0\" TERM\n"
                       "       while :; do sleep 1; done' &\n"
                       "echo $! >/run/suite/sshpass.$$.child\n"
                       "wait\n",
                       0755);
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    action("ssh", "ssh-1", R"({"username":"support","password":"p","ip":"203.0.113.5","port":"2222"})");
    ASSERT_FALSE(waitEcho("ssh-1").empty()) << agent_.log();
    pid_t tunnel = 0, child = 0;
    ASSERT_TRUE(harness::waitUntil([&] {
        for (const Child &c : childrenOf(agent_.pid()))
            if (c.cmdline.find("sshpass") != std::string::npos) tunnel = c.pid;
        // The child's pid comes from the file the fake wrote, named after the tunnel's pid.
        if (tunnel > 0) child = std::atoi(harness::readFile("/run/suite/sshpass." + std::to_string(tunnel) + ".child").c_str());
        // Once the child has a child of its own (its sleep), its loop is running and its TERM trap
        // is set, so a later SIGTERM will be recorded.
        return child > 0 && !childrenOf(child).empty();
    })) << agent_.log();
    // All-zero masks mean the tunnel started with no signal blocked or ignored; otherwise its TERM
    // trap could never run.
    EXPECT_EQ(harness::readFile("/run/suite/sshpass." + std::to_string(tunnel) + ".sig"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    action("ssh", "ssh-2", R"({"username":"ops","password":"x","ip":"203.0.113.6","port":"2223"})");
    ASSERT_FALSE(waitEcho("ssh-2").empty()) << agent_.log();
    ASSERT_TRUE(harness::waitUntil([] { return callLines("sshpass").size() == 2; })) << agent_.log();
    // Both ended by the SIGTERM their traps noted (SIGKILL runs no trap).
    std::string ended = harness::readFile("/run/suite/term.log");
    // Both lines in term.log show that SIGTERM reached the tunnel and its child, i.e. the whole
    // process group, and not only the direct child.
    for (const std::string &line : {"sshpass " + std::to_string(tunnel) + "\n", "child " + std::to_string(child) + "\n"})
        EXPECT_NE(ended.find(line), std::string::npos) << line << ended;
    EXPECT_TRUE(harness::waitUntil([&] { return !harness::processAlive(tunnel) && !harness::processAlive(child); }));
}

TEST_F(AgentE2E, BatteryDocumentsBecomeEventsAndTheSystemStatus) {
    SKIP_WITHOUT_TIME_SCALE();
    ASSERT_TRUE(startAgentReady()) << agent_.log();
    // Builds a battery status document; high and low are the two customer fault words.
    auto battery = [](int soc, int mode, int high, int low) {
        return "{\"cur_soc\":" + std::to_string(soc) + ",\"battery_mode\":" + std::to_string(mode) +
               ",\"cust_fault_status_H\":" + std::to_string(high) + ",\"cust_fault_status_L\":" + std::to_string(low) +
               ",\"cust_warn_status_H\":0,\"voltage\":12.5}";
    };
    // A state of charge of 15 in mode 3 must raise low_capacity_warn.
    ASSERT_TRUE(localPublish("/system/power/battery/status", battery(15, 3, 0, 0)));
    ASSERT_TRUE(eventReported("low_capacity_warn")) << agent_.log();
    // Charging ends with a full battery; under-voltage protection and the
    // ignored fault bit 8 appear.
    ASSERT_TRUE(localPublish("/system/power/battery/status", battery(15, 5, 1, 1 << 8)));
    ASSERT_TRUE(eventReported("bat_under_vol_p")) << agent_.log();
    ASSERT_TRUE(eventReported("full_charge_warn")) << agent_.log();
    ASSERT_TRUE(eventReported("charging_stop")) << agent_.log();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &e : events()) got.push_back({e.name, e.data});
    std::vector<std::pair<std::string, std::string>> want = {
        {"low_capacity_warn", R"({"info":"Low capacity"})"},
        {"charging_stop", R"({"info":"Charging stop"})"},
        {"full_charge_warn", R"({"info":"Battery is fully charged"})"},
        {"bat_under_vol_p", R"({"info":"Battery under voltage protect occurs"})"},
    };
    for (const auto &w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.first;
    // Exactly four events: the fault bit 8 in the low word must produce nothing of its own.
    EXPECT_EQ(got.size(), want.size());

    std::string system;
    // The system-status report is taken from the first /update whose battery protect_state marks
    // bat_under_vol_p true.
    ASSERT_TRUE(harness::waitUntil([&] {
        for (const Update &u : updates("/update")) {
            JsonDoc r = parse(u.reported);
            const cJSON *bat = at(r.get(), {"system", "battery"});
            if (bat && cJSON_IsTrue(at(bat, {"protect_state", "bat_under_vol_p"}))) system = printed(bat);
        }
        return !system.empty();
    })) << agent_.log();
    JsonDoc bat = parse(system);
    EXPECT_EQ(printed(at(bat.get(), {"battery_mode"})), "3") << system;
    EXPECT_EQ(printed(at(bat.get(), {"cur_soc"})), "15");
    EXPECT_EQ(printed(at(bat.get(), {"fault_state", "vol_samp_afe_fault"})), "false");
    // The raw fault and warning words are decoded into states and are not passed on themselves.
    for (const char *gone : {"cust_fault_status_H", "cust_fault_status_L", "cust_warn_status_H"})
        EXPECT_EQ(at(bat.get(), {gone}), nullptr) << gone;
}

TEST_F(AgentE2E, GatewayLiveFrameBatchesDecryptToTheForwardersPackets) {
    peers::PktFwdSockFake forwarder;
    const std::string packets =
        R"([{"tmst":3512348611,"freq":868.1,"datr":"SF7BW125","rssi":-35,"data":"QAEjRWeAAQABqg=="},)"
        R"({"tmst":3512348999,"freq":868.3,"datr":"SF9BW125","rssi":-101,"data":"gAQDAgE="}])";
    // The forwarder fake answers every logread request with the same two packets.
    forwarder.answer("logread", {"{\"packets\":" + packets + "}"});
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    action("log", "live-1",
           R"({"id":"gatewayLiveFrame","gatewayEUI":"021A2BFFFE3C4D5E","action":"start","period":20,"duration":40,"token":"tok-9"})");
    ASSERT_FALSE(waitEcho("live-1").empty()) << agent_.log();
    // With a 20-second period over a 40-second duration, at least two batches must be uploaded.
    ASSERT_TRUE(http_.waitRequests("PUT", 2, 30s)) << agent_.log();
    JsonDoc want = parse(packets);
    for (const auto &put : http_.requests("PUT")) {
        // Each PUT body decrypts to the packets array alone, without the packets wrapper the
        // forwarder sent.
        JsonDoc got = parse(decryptField(put.body));
        EXPECT_TRUE(cJSON_Compare(got.get(), want.get(), 1)) << decryptField(put.body);
    }
    for (const auto &post : http_.requests("POST")) {
        JsonDoc ask = parse(post.body);
        EXPECT_EQ(printed(at(ask.get(), {"id"})), "\"gatewayLiveFrame\"");
        EXPECT_EQ(printed(at(ask.get(), {"token"})), "\"tok-9\"");
        EXPECT_EQ(printed(at(ask.get(), {"sn"})), std::string("\"") + kSerial + "\"");
    }
    // Each batch asks the forwarder again, so there are at least two requests.
    EXPECT_GE(forwarder.requests().size(), 2u);
}

TEST_F(AgentE2E, NearbyAccessPointsAndFactoryResetUseTheLibrary) {
    // The fake scan prints one access point; the SSID comes from its SSID line and the channel
    // from its DS Parameter set line.
    harness::scriptFake("iw", {.output = "BSS 00:11:22:aa:bb:cc(on apcli0)\n\tfreq: 2412\n\tsignal: -45.00 dBm\n"
                                         "\tSSID: Cafe Net\n\tDS Parameter set: channel 1\n"});
    ASSERT_TRUE(startAgentReady()) << agent_.log();

    action("config", "ap-1", R"({"id":"getnearbyap"})");
    std::string e = waitEcho("ap-1");
    ASSERT_FALSE(e.empty()) << agent_.log();
    JsonDoc r = parse(e);
    const cJSON *first = cJSON_GetArrayItem(at(r.get(), {"data", "networks"}), 0);
    EXPECT_EQ(printed(at(first, {"ssid"})), "\"Cafe Net\"") << e;
    // The BSSID is reported in upper case, as 00:11:22:AA:BB:CC, from the lower-case scan output.
    EXPECT_EQ(printed(at(first, {"bssid"})), "\"00:11:22:AA:BB:CC\"");
    EXPECT_EQ(printed(at(first, {"channel"})), "1");
    bool scanned = false;
    // At least one iw call must be exactly "dev apcli0 scan".
    for (const auto &call : harness::fakeCalls("iw"))
        scanned |= std::vector<std::string>(call.begin() + 1, call.end()) ==
                   std::vector<std::string>{"dev", "apcli0", "scan"};
    EXPECT_TRUE(scanned);

    action("remove_device", "rm-1", "{}");
    ASSERT_FALSE(waitEcho("rm-1").empty()) << agent_.log();
    // A device removal runs firstboot -y and then reboot, each exactly once.
    EXPECT_EQ(callLines("firstboot"), (std::vector<std::string>{"firstboot -y"}));
    EXPECT_EQ(callLines("reboot"), (std::vector<std::string>{"reboot"}));
}

// Hostile texts in every place an action hands to a command or a file:
// nothing runs them and no file appears.
TEST_F(AgentE2E, InjectedActionTextsRunNothing) {
    harness::scriptFake("netstat", {.output = "tcp 0 0 10.0.0.2:40112 52.1.2.3:8883 ESTABLISHED\n"});
    http_.serveFile("fw.bin", "firmware");
    harness::writeFile("/etc/config/dropbear", "config dropbear\n\toption Port '22'\n");
    ASSERT_TRUE(startAgentReady()) << agent_.log();
    const std::string fw = http_.url("/files/fw.bin");
    const std::string md5 = md5Hex("firmware");
    // echoed says whether the action is expected to be echoed; here the ssh and two of the ota
    // cases are dropped without an echo.
    struct Case {
        const char *name, *action, *data;
        bool echoed;
    } cases[] = {
        {"options", "api_cmd", R"({"command":"netstat","parameters":{"options":"-tn;touch /tmp/pw1","timeout":3}})", true},
        {"options word", "api_cmd", R"J({"command":"netstat","parameters":{"options":"-tn $(touch /tmp/pw2)"}})J", true},
        {"grep", "api_cmd", R"J({"command":"netstat","parameters":{"options":"-tn","grep":"x$(touch /tmp/pw3)"}})J", true},
        {"grep pipe", "api_cmd", R"({"command":"netstat","parameters":{"options":"-tn","grep":"x' | touch /tmp/pw4 #"}})", true},
        {"ssh user", "ssh", R"({"username":"root;touch /tmp/pw5","password":"p","ip":"203.0.113.5","port":"22"})", false},
        {"ssh ip option", "ssh", R"({"username":"root","password":"p","ip":"-oProxyCommand=touch /tmp/pw6","port":"22"})", false},
        {"ssh ip", "ssh", R"({"username":"root","password":"p","ip":"h`touch /tmp/pw7`","port":"22"})", false},
        {"ssh src", "ssh", R"J({"username":"root","password":"p","ip":"h","src_ip":"$(touch /tmp/pw8)","port":"22"})J", false},
        {"ota name", "ota", nullptr, false},
        {"ota path", "ota", nullptr, false},
        {"lconfig get", "lconfig", R"({"s3get":"file:///etc/passwd","s3put":"http://127.0.0.1:18080/put/1"})", true},
        {"lconfig put", "base64lconfig", R"J({"s3get":"http://127.0.0.1:18080/files/x$(touch /tmp/pw9)","s3put":"file:///tmp/pw10"})J", true},
        {"ota url", "ota", nullptr, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string data = c.data ? c.data : "";
        // The ota cases have no fixed text because they need the fixture's URL and the real
        // digest, which are known only at run time.
        if (std::string(c.name) == "ota name") data = otaData(fw, "fw.bin;touch /tmp/pw11", md5);
        if (std::string(c.name) == "ota path") data = otaData(fw, "../../tmp/pw12", md5);
        if (std::string(c.name) == "ota url") data = otaData(fw + ";touch /tmp/pw13", "fw.bin", md5);
        // Ids run from inj-1 to inj-13 in array order, and the check below counts them the same
        // way.
        action(c.action, "inj-" + std::to_string(++n), data);
    }
    // Actions are handled and echoed in order: the last echo comes after
    // every other one.
    action("config", "inj-last", R"({"id":"GetStatus"})");
    // A long wait, since thirteen actions before this one may each take their own timeout.
    ASSERT_FALSE(waitEcho("inj-last", 60s).empty()) << agent_.log();
    n = 0;
    // Each case must be echoed exactly as its echoed flag says.
    for (const Case &c : cases) EXPECT_EQ(!echo("inj-" + std::to_string(++n)).empty(), c.echoed) << c.name;
    // The URL with a shell tail is fetched as a URL, and fails.
    ASSERT_TRUE(eventReported("ota_download_failed")) << agent_.log();

    for (int i = 1; i <= 13; ++i) EXPECT_NE(access(("/tmp/pw" + std::to_string(i)).c_str(), F_OK), 0) << i;
    EXPECT_TRUE(callLines("sshpass").empty());
    // Every netstat run must have received exactly "-tn", with nothing from the hostile tails.
    for (const auto &call : harness::fakeCalls("netstat"))
        EXPECT_EQ(std::vector<std::string>(call.begin() + 1, call.end()), (std::vector<std::string>{"-tn"}));
    EXPECT_TRUE(http_.requests("PUT").empty());
    for (const auto &r : http_.requests()) EXPECT_EQ(r.path.find("$("), std::string::npos) << r.path;
    EXPECT_TRUE(callLines("sysupgrade").empty());
    // No entry in /tmp may carry ; $ ` ' or a space in its name, so no file was created under a
    // hostile text.
    DIR *d = opendir("/tmp");
    ASSERT_TRUE(d);
    while (dirent *e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find_first_of(";$`' "), std::string::npos) << e->d_name;
    closedir(d);
}

}  // namespace
