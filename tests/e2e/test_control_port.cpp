// The control port as its clients meet it: tarnwick -f -S with a broker,
// requests written by socat (write, half-close, read until close), binary
// control frames, the API topic of the application broker, and hostile
// clients.
#include "ctlclient.h"
#include "lwdevice.h"
#include "pktfwd_peer.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ctltest::Json;
using ctltest::keys;
const auto socatRequest = ctltest::request;

// The daemon's control port; ListensOnLoopbackOnly, connectPort, connectNonBlocking and
// BusyPortEndsTheWorker all rely on this same number, so it must change together with the port the
// configuration gives the daemon.
constexpr int kPort = 57000;
// The ABP device in text form for JSON replies; kAbpEuiNum is the same EUI as a number, which
// frame() writes into the binary header.
constexpr const char *kAbpEui = "70b3d57ed0001002";
constexpr uint64_t kAbpEuiNum = 0x70b3d57ed0001002ull;
// Must equal the "aa555a0000000001" entry that config() inserts, so that command 4 for this EUI
// returns that entry's latitude 46.5, longitude 6.625 and altitude 372.
constexpr uint64_t kLocalGw = 0xaa555a0000000001ull;

// The demonstration configuration with the gateway itself in the list.
std::string config()
{
    // The demonstration file is read from the source tree each time, so the tests follow whatever
    // devices and applications it declares.
    std::string text = harness::readFile(harness::sourcePath("scripts/demo/tarnwick.json"));
    const std::string anchor = "\"gwlist\": [";
    // The new entry goes straight after the opening bracket and ends with a comma that separates
    // it from the entries already listed; the file must contain the anchor text exactly, spacing
    // included.
    text.insert(text.find(anchor) + anchor.size(),
                "\n{\"eui\": \"aa555a0000000001\", \"name\": \"self\", \"proto\": \"local\","
                " \"latitude\": 46.5, \"longitude\": 6.625, \"altitude\": 372},");
    return text;
}

// Builds a 1226-byte binary control frame, zero-filled. The id goes in bytes 0-3, the command in
// 4-7 and the EUI in 8-15, each least significant byte first. For example, id 41 gives bytes 29 00
// 00 00, and EUI 0x1122334455667788 gives f[8]=0x88 up to f[15]=0x11.
std::string frame(uint32_t id, uint32_t cmd, uint64_t eui = 0)
{
    std::string f(1226, '\0');
    for (int i = 0; i < 4; i++) {
        f[i] = char(id >> (8 * i));
        f[4 + i] = char(cmd >> (8 * i));
    }
    for (int i = 0; i < 8; i++)
        f[8 + i] = char(eui >> (8 * i));
    return f;
}

// Command 9 frame. The payload is copied from offset 198, leaving 1024 bytes up to offset 1222.
// The length at 1222-1223 is little-endian and is set apart from payload.size(). For example, 5000
// = 0x1388 gives f[1222]=0x88 and f[1223]=0x13. fPort is at 1224 and the confirmed flag at 1225.
std::string downlinkFrame(uint32_t id, uint64_t eui, const std::string &payload, uint16_t len,
                          uint8_t fPort, bool confirmed)
{
    std::string f = frame(id, 9, eui);
    f.replace(198, payload.size(), payload);
    f[1222] = char(len & 0xFF);
    f[1223] = char(len >> 8);
    f[1224] = char(fPort);
    f[1225] = confirmed ? 1 : 0;
    return f;
}

// Counts the daemon's open descriptors through its /proc fd directory, skipping "." and ".."; it
// gives 0 when the directory cannot be opened.
int openFds(pid_t pid)
{
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Blocking connect to the control port on loopback; returns -1 if the connection is refused, for
// example when the server has closed its listener.
int connectPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes the server sends within the time (stops at its close).
std::string readFor(int fd, std::chrono::milliseconds limit)
{
    // Polls in 20 ms steps until the limit. A read of 0 (server close) or an error ends it early,
    // so the text holds everything sent up to the close, or "" if nothing came in time.
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

class ControlPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Order matters: the broker, the database version table and the schema are in place before
        // the daemon starts. The test waits for the event loop's log line so that no connection is
        // tried before the port listens.
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        ctltest::sql(harness::readFile(harness::sourcePath("scripts/demo/tarnd_schema.sql")));
        harness::writeFile("/tmp/ctl-tarnwick.json", config());
        ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-d", "2", "-C", "/tmp/ctl-tarnwick.json"}), 0);
        ASSERT_TRUE(daemon_.waitLog("ENTER evloopRun")) << daemon_.log();
    }
    void TearDown() override
    {
        // Every test also checks that the daemon survived it. Stopping it with SIGTERM must then
        // end it with status 0.
        EXPECT_TRUE(harness::processAlive(daemon_.pid())) << daemon_.log();
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
    }
    harness::Mosquitto broker_;
    harness::Tarnwick daemon_;
};

TEST_F(ControlPort, ListensOnLoopbackOnly)
{
    auto r = harness::run({"ss", "-ltnH", "sport = :57000"});
    EXPECT_NE(r.out.find("127.0.0.1:57000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0.0.0.0:57000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("*:57000"), std::string::npos) << r.out;
}

TEST_F(ControlPort, JsonRequestsAndTheirAnswers)
{
    // JSON padded with spaces to 1226 bytes, the exact size of a binary frame, must still be taken
    // as JSON and answered with its token 9.
    std::string padded = R"({"id":"NoSuchId","token":9})";
    padded.resize(1226, ' ');
    struct Case {
        std::string request, reply;
    } cases[] = {
        {R"({"id":"NoSuchId","token":7})", R"({"status":201,"message":"General operation failure","token":7})"},
        {R"({"id":"getgpsepoch"})", R"({"status":201,"message":"General operation failure"})"},
        {R"({"token":3})", ""},
        {R"({"id":5})", ""},
        {"not json at all", ""},
        {R"({"id":"GetGpsEpoch"} trailing)", ""},
        {R"({"id":"AddDevice"})", R"({"status":201,"message":"General operation failure"})"},
        {R"({"id":"AddDevice","params":7})", R"({"status":201,"message":"General operation failure"})"},
        {R"({"id":"ListDevice"})", R"({"status":201,"message":"General operation failure"})"},
        {R"({"id":"ListDevice","params":[{"applicationID":1}]})", R"({"status":201,"message":"General operation failure"})"},
        {R"({"id":"ListDevice","params":{},"token":4})",
         R"({"status":208,"message":"Required parameters : applicationID","token":4})"},
        {R"({"id":"ListDevice","params":{"applicationID":77}})", R"({"status":205,"message":"Application not found"})"},
        {padded, R"({"status":201,"message":"General operation failure","token":9})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(socatRequest(c.request), c.reply) << c.request;

    // Application 1 lists two devices: data[0] is the ABP device with its devAddr and data[1]
    // carries an appKey. The key order is checked exactly, with token last.
    Json list(socatRequest(R"({"id":"ListEndpoint","params":{"applicationID":1},"token":2})"));
    EXPECT_EQ(list.num({"status"}), 200);
    ASSERT_EQ(list.len({"data"}), 2u);
    EXPECT_EQ(keys(list.o), (std::vector<std::string>{"status", "message", "data", "token"}));
    EXPECT_EQ(list.str({"data", "0", "deviceEUI"}), kAbpEui);
    EXPECT_EQ(list.str({"data", "0", "devAddr"}), "02aa0001");
    EXPECT_EQ(list.str({"data", "1", "appKey"}), "00CF3BA3E3CC6CC2887CA4115725F521");
}

TEST_F(ControlPort, ApiTopicOfTheApplicationBroker)
{
    // Four requests give three replies, because the one without an id is never answered. So
    // replies[1] belongs to the ListDevice request with token 8, and replies[2] to the one whose
    // params lack applicationID.
    auto replies = ctltest::apiTopicExchange({R"({"id":"NoSuchId","token":7})", R"({"token":3})",
                                              R"({"id":"ListDevice","params":{"applicationID":1},"token":8})",
                                              R"({"id":"ListDevice","params":{}})"},
                                             3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], R"({"status":201,"message":"General operation failure","token":7})");
    Json list(replies[1]);
    EXPECT_EQ(list.num({"status"}), 200);
    EXPECT_EQ(list.len({"data"}), 2u);
    EXPECT_EQ(list.num({"token"}), 8);
    EXPECT_EQ(replies[2], R"({"status":208,"message":"Required parameters : applicationID"})");
}

TEST_F(ControlPort, BinaryCommands)
{
    // Binary replies are pretty-printed JSON with a two-space indent. Command 5 carries only id
    // and status, and command 0 for an unknown EUI answers status 0 with an empty data object, not
    // an error status.
    EXPECT_EQ(socatRequest(frame(41, 5)), "{\n  \"id\":41,\n  \"status\":0\n}");
    EXPECT_EQ(socatRequest(frame(42, 0, 0x1122334455667788ull)), "{\n  \"id\":42,\n  \"data\":{\n  },\n  \"status\":0\n}");

    Json dev(socatRequest(frame(43, 0, kAbpEuiNum)));
    EXPECT_EQ(keys(dev.o), (std::vector<std::string>{"id", "data", "status"}));
    EXPECT_EQ(keys(dev.at({"data"})),
              (std::vector<std::string>{"dev_addr", "fcnt_up", "fcnt_down", "last_seen", "apps_key", "nwks_key",
                                        "session", "dl_queue", "stat"}));
    EXPECT_EQ(dev.str({"data", "dev_addr"}), "02aa0001");
    // Binary replies give keys in lowercase hex, while the JSON ListEndpoint reply keeps the
    // uppercase form of the configuration.
    EXPECT_EQ(dev.str({"data", "apps_key"}), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(dev.str({"data", "nwks_key"}), "2b7e151628aed2a6abf7158809cf4f3c");
    EXPECT_EQ(keys(dev.at({"data", "session"})),
              (std::vector<std::string>{"Rx1Delay", "Rx2Frequency", "Rx2Datarate", "Rx1DrOffset", "BeaconChannel",
                                        "UplinkDwellTimeLimit", "DwonlinkDwellTimeLimit", "channels", "ChMask", "adr",
                                        "classb"}));
    // These EU868 values come from the session as the daemon builds it for the ABP device.
    EXPECT_EQ(dev.num({"data", "session", "Rx2Frequency"}), 869525000);
    EXPECT_EQ(dev.num({"data", "session", "channels", "0", "frequency"}), 868100000);
    EXPECT_EQ(dev.num({"data", "session", "channels", "0", "DrMax"}), 5);
    EXPECT_EQ(dev.len({"data", "session", "ChMask"}), 1u);
    EXPECT_EQ(keys(dev.at({"data", "session", "classb"})), (std::vector<std::string>{"pintSlotInfo", "enabled"}));
    EXPECT_EQ(keys(dev.at({"data", "stat"})),
              (std::vector<std::string>{"total_up", "total_down", "uplink", "downlink", "RSSI", "SNR", "DR", "lost"}));
    // The uplink history spans 64 slots of 600 s each, and its endtime lies within the next 600 s
    // of now.
    EXPECT_EQ(dev.len({"data", "stat", "uplink", "data"}), 64u);
    EXPECT_EQ(dev.len({"data", "stat", "RSSI"}), 7u);
    EXPECT_EQ(dev.len({"data", "stat", "SNR"}), 8u);
    int64_t now = time(nullptr);
    EXPECT_GT(dev.num({"data", "stat", "uplink", "endtime"}), now);
    EXPECT_LE(dev.num({"data", "stat", "uplink", "endtime"}), now + 600);
    EXPECT_EQ(dev.num({"data", "stat", "uplink", "step"}), 600);

    Json stats(socatRequest(frame(44, 7)));
    EXPECT_EQ(keys(stats.at({"data"})), (std::vector<std::string>{"nwks", "apps", "gwbrs"}));
    EXPECT_EQ(keys(stats.at({"data", "nwks"})),
              (std::vector<std::string>{"uptime", "mote_nb", "uplink_nb", "downlink_nb", "join_nb", "join_reject",
                                        "data_reject", "uplink", "downlink", "RSSI", "SNR", "DR"}));
    // Two motes: the demonstration's OTAA and ABP devices.
    EXPECT_EQ(stats.num({"data", "nwks", "mote_nb"}), 2);
    EXPECT_EQ(keys(stats.at({"data", "apps"})),
              (std::vector<std::string>{"mqtt", "join_nb", "ack_nb", "devstat_nb", "uplink_nb", "downlink_nb"}));
    ASSERT_EQ(stats.len({"data", "gwbrs"}), 2u);
    EXPECT_EQ(keys(stats.at({"data", "gwbrs", "0"})),
              (std::vector<std::string>{"id", "downpacketsreceived", "gooduppacketsreceived", "packetstransmitted",
                                        "uppacketsforwarded", "uppacketsreceived"}));

    // Command 4 for the gateway inserted by config() returns its configured location. For an
    // unknown EUI it returns status 0 with empty data, and the daemon logs the EUI as 16 hex
    // digits.
    Json self(socatRequest(frame(45, 4, kLocalGw)));
    EXPECT_EQ(self.num({"data", "location", "altitude"}), 372);
    EXPECT_DOUBLE_EQ(json_object_get_double(self.at({"data", "location", "latitude"})), 46.5);
    EXPECT_DOUBLE_EQ(json_object_get_double(self.at({"data", "location", "longitude"})), 6.625);
    EXPECT_EQ(keys(self.at({"data"})), (std::vector<std::string>{"last_seen", "location"}));
    EXPECT_EQ(socatRequest(frame(46, 4, 0x99)), "{\n  \"id\":46,\n  \"data\":{\n  },\n  \"status\":0\n}");
    EXPECT_TRUE(daemon_.waitLog("gateway 0000000000000099 not found"));
}

TEST_F(ControlPort, DownlinksAndLiveFrames)
{
    // Live frames: collection starts with the first command 3.
    Json first(socatRequest(frame(1, 3, kAbpEuiNum)));
    // The first command 3 only starts collection, so its list is empty, and only frames queued
    // after it appear in the next one.
    EXPECT_EQ(first.len({"data"}), 0u);
    EXPECT_EQ(socatRequest(downlinkFrame(2, kAbpEuiNum, "\xDE\xAD\xBE\xEF", 4, 7, true)),
              "{\n  \"id\":2,\n  \"status\":0\n}");
    // The length 5000 is larger than the 1024-byte payload field, and 0x1234 is no known device.
    // Both are still answered with status 0, but neither is queued: the live list and dl_queue
    // below each hold only the first downlink.
    EXPECT_EQ(socatRequest(downlinkFrame(3, kAbpEuiNum, "\x01", 5000, 8, false)), "{\n  \"id\":3,\n  \"status\":0\n}");
    EXPECT_EQ(socatRequest(downlinkFrame(4, 0x1234, "\x01", 1, 8, false)), "{\n  \"id\":4,\n  \"status\":0\n}");
    Json live(socatRequest(frame(5, 3, kAbpEuiNum)));
    ASSERT_EQ(live.len({"data"}), 1u) << json_object_to_json_string(live.o);
    EXPECT_EQ(live.str({"data", "0", "type"}), "Downlink");
    EXPECT_EQ(live.str({"data", "0", "payload"}), R"({"confirmed":true,"fPort":7,"data":"3q2+7w=="})");
    Json dev(socatRequest(frame(6, 0, kAbpEuiNum)));
    ASSERT_EQ(dev.len({"data", "dl_queue"}), 1u) << json_object_to_json_string(dev.o);
    EXPECT_EQ(keys(dev.at({"data", "dl_queue", "0"})),
              (std::vector<std::string>{"timestamp", "fPort", "data", "size", "confirmed"}));
    // The same four bytes appear as base64 in the live frame and as uppercase hex in dl_queue.
    EXPECT_EQ(dev.str({"data", "dl_queue", "0", "data"}), "DEADBEEF");
    EXPECT_EQ(dev.num({"data", "dl_queue", "0", "fPort"}), 7);
    EXPECT_EQ(dev.str({"data", "dl_queue", "0", "confirmed"}), "true");
    EXPECT_NEAR(double(dev.num({"data", "dl_queue", "0", "timestamp"})), double(time(nullptr)), 30);
}

TEST_F(ControlPort, FrameCounterReset)
{
    pktfwd::Peer gw;
    ASSERT_TRUE(gw.pull()) << gw.errorText();
    lwtest::Device abp;
    abp.devAddr = 0x02aa0001;
    // The same session keys as the demonstration's ABP device, byte for byte, so the daemon
    // accepts the uplink's MIC and decrypts it.
    const uint8_t nwk[] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    const uint8_t app[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    memcpy(abp.nwkSKey.data(), nwk, 16);
    memcpy(abp.appSKey.data(), app, 16);
    pktfwd::Rxpk p;
    // A status answer rides along: margin and battery appear.
    p.phy = abp.uplink(true, 5, {0x06, 0xFE, 0x05}, uint8_t(3), {0x01});
    p.tmst = 1000000;
    p.rssi = -60;
    p.lsnr = 5;
    ASSERT_TRUE(gw.waitPushAck(gw.pushRxpk({p})));
    ASSERT_TRUE(gw.waitPullResp(3000)) << gw.errorText();  // the acknowledgement moves FCntDown
    Json moved(socatRequest(frame(1, 0, kAbpEuiNum)));
    // The counter 5 sent in the uplink is taken as is. The frame counter reset (command 8) then
    // sets fcnt_up back to 0 and fcnt_down back to 1.
    EXPECT_EQ(moved.num({"data", "fcnt_up"}), 5);
    EXPECT_GT(moved.num({"data", "fcnt_down"}), 1);
    EXPECT_EQ(moved.num({"data", "stat", "total_up"}), 1);
    EXPECT_EQ(moved.num({"data", "margin"}), 5);
    // Battery 254 and margin 5 are the 0xFE and 0x05 that follow the 0x06 status-answer command in
    // the uplink's options.
    EXPECT_EQ(moved.num({"data", "battery"}), 254);

    EXPECT_EQ(socatRequest(frame(2, 8, kAbpEuiNum)), "{\n  \"id\":2,\n  \"status\":0\n}");
    Json reset(socatRequest(frame(3, 0, kAbpEuiNum)));
    EXPECT_EQ(reset.num({"data", "fcnt_up"}), 0);
    EXPECT_EQ(reset.num({"data", "fcnt_down"}), 1);
}

TEST_F(ControlPort, HostileClients)
{
    // A request that fills the read buffer gets the error answer, not a reset.
    std::string huge(8388608 + 4096, 'x');
    EXPECT_EQ(socatRequest(huge),
              R"({"status":201,"message":"General operation failure : request too large"})");
    std::string exact(8388608 - 1, ' ');
    // The replaced text is exactly 22 characters, 17 of JSON and 5 spaces, so the total length
    // stays at 8388607.
    exact.replace(0, 22, R"({"id":"NoSuchId"}     )");
    EXPECT_EQ(socatRequest(exact), R"({"status":201,"message":"General operation failure"})");

    // Without the half-close nothing is answered; the half-close brings it.
    int fd = connectPort();
    ASSERT_GE(fd, 0);
    std::string req = R"({"id":"NoSuchId","token":1})";
    ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
    // The server answers only at end of input: 500 ms of silence first, then the reply once
    // SHUT_WR sends the FIN.
    EXPECT_EQ(readFor(fd, 500ms), "");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readFor(fd, 5s), R"({"status":201,"message":"General operation failure","token":1})");
    close(fd);

    // A connection reset before its end of input runs nothing.
    Json before(socatRequest(frame(1, 0, kAbpEuiNum)));
    fd = connectPort();
    std::string dl = downlinkFrame(2, kAbpEuiNum, "\x01", 1, 9, false);
    ASSERT_EQ(write(fd, dl.data(), dl.size()), ssize_t(dl.size()));
    // A linger time of zero makes close() send a reset instead of a FIN. The complete downlink
    // frame is written but never ends normally, so it must not be queued.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    // This round trip lets the daemon handle the reset connection before dl_queue is inspected.
    EXPECT_EQ(socatRequest(frame(3, 5)), "{\n  \"id\":3,\n  \"status\":0\n}");
    Json after(socatRequest(frame(4, 0, kAbpEuiNum)));
    EXPECT_EQ(after.len({"data", "dl_queue"}), 0u);

    // Idle connections beyond the cap are closed at once; the rest stay.
    int base = openFds(daemon_.pid());
    std::vector<int> idle;
    // 40 idle connections against a cap that keeps 16: the server closes 24 of them, and each is
    // seen as a readable socket whose read returns 0.
    for (int i = 0; i < 40; i++)
        idle.push_back(connectPort());
    int closedByServer = 0;
    EXPECT_TRUE(harness::waitUntil([&] {
        for (int &s : idle) {
            pollfd p{s, POLLIN, 0};
            char c;
            if (s >= 0 && poll(&p, 1, 0) == 1 && read(s, &c, 1) == 0) {
                close(s);
                s = -1;
                closedByServer++;
            }
        }
        return closedByServer == 24;
    })) << closedByServer;
    // The 16 kept connections each hold one descriptor in the daemon. Once the client closes them,
    // the count must return to the base, so none of them leaks.
    EXPECT_EQ(openFds(daemon_.pid()), base + 16);
    for (int s : idle)
        if (s >= 0)
            close(s);
    EXPECT_TRUE(harness::waitUntil([&] { return openFds(daemon_.pid()) == base; }));
    EXPECT_EQ(socatRequest(frame(5, 5)), "{\n  \"id\":5,\n  \"status\":0\n}");

    // Random frames and garbage of other sizes.
    std::mt19937 rng(1226);
    for (size_t size : {1226, 1226, 1226, 1226, 1, 2, 1225, 1227, 4096, 100000}) {
        std::string junk(size, '\0');
        for (char &ch : junk)
            ch = char(rng());
        if (size == 1226)
            junk[4] = char(rng() % 10), junk[5] = junk[6] = junk[7] = 0;
        socatRequest(junk);
    }
    // The daemon must outlive the garbage and still answer a well-formed command 5.
    EXPECT_TRUE(harness::processAlive(daemon_.pid()));
    EXPECT_EQ(socatRequest(frame(6, 5)), "{\n  \"id\":6,\n  \"status\":0\n}");
}

// Non-blocking connect: EINPROGRESS counts as success, so the connection may still be completing.
// Callers either poll for POLLOUT or let send fail.
int connectNonBlocking()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Resident size in kB from /proc status; strtol skips the spaces after the label, and -1 means the
// line is missing.
long rssKiB(pid_t pid)
{
    std::string status = harness::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// 16 connections sending a byte every 2 s and 200 idle ones, each opened
// again (at most once a second) when the server closes it: a well-formed
// request is still answered within 3 s, request after request, for 12 s.
TEST_F(ControlPort, SlowAndIdleClientsDoNotLockThePort)
{
    std::atomic<bool> stop{false};
    // Slots 0-15 trickle "{" every 2 s and the other 200 stay silent. A default opened time lets
    // the first pass open all 216, and a closed slot is opened again at most once a second.
    std::thread attacker([&] {
        struct Slot {
            int fd = -1;
            std::chrono::steady_clock::time_point opened;
        };
        std::vector<Slot> slots(216);
        auto lastTrickle = std::chrono::steady_clock::now();
        while (!stop) {
            auto now = std::chrono::steady_clock::now();
            for (Slot &sl : slots)
                if (sl.fd < 0 && now - sl.opened >= 1s) {
                    sl.fd = connectNonBlocking();
                    sl.opened = now;
                }
            if (now - lastTrickle >= 2s) {
                for (size_t i = 0; i < 16; i++)
                    if (slots[i].fd >= 0)
                        send(slots[i].fd, "{", 1, MSG_NOSIGNAL);
                lastTrickle = now;
            }
            std::vector<pollfd> p;
            // Closed slots keep fd -1, which poll ignores and reports with revents 0. Index i in p
            // therefore still matches slot i.
            for (Slot &sl : slots)
                p.push_back({sl.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < slots.size(); i++) {
                char buf[256];
                // Data or end of file on a slot both close it, so the slot can be opened again on
                // a later pass.
                if (slots[i].fd >= 0 && p[i].revents && read(slots[i].fd, buf, sizeof buf) <= 0) {
                    close(slots[i].fd);
                    slots[i].fd = -1;
                }
            }
        }
        for (Slot &sl : slots)
            if (sl.fd >= 0)
                close(sl.fd);
    });
    // Gives the attacker time to open its slots, and the server time to apply its connection cap,
    // before timing begins.
    std::this_thread::sleep_for(1500ms);
    std::chrono::milliseconds slowest{0};
    int answered = 0, asked = 0;
    // A request runs roughly every 500 ms for 12 s, each with a 3 s budget counted from t0. A
    // failed send still counts as asked without being answered, so EXPECT_EQ(answered, asked)
    // catches it.
    for (auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end; asked++) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = connectNonBlocking();
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 3000);
        std::string req = R"({"id":"GetGpsEpoch","token":)" + std::to_string(asked) + "}";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) && shutdown(fd, SHUT_WR) == 0) {
            auto left = 3s - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            std::string reply = readFor(fd, std::max(left, std::chrono::milliseconds(0)));
            if (reply.find("\"token\":" + std::to_string(asked) + "}") != std::string::npos)
                answered++;
            else
                ADD_FAILURE() << "request " << asked << " answered " << reply;
        }
        close(fd);
        // Includes the connect wait and the close, so slowest covers the whole exchange as the
        // client sees it.
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
        std::this_thread::sleep_for(500ms);
    }
    stop = true;
    attacker.join();
    EXPECT_EQ(answered, asked);
    EXPECT_LT(slowest, 3s);
}

// Stalled requests of 4 MiB each, more than there are slots: the read
// buffers of all connections stay within their 16 MiB, the rest are told
// their request is too large, and the port still answers.
TEST_F(ControlPort, StalledLargeRequestsStayWithinTheMemoryBound)
{
    // Under the address sanitizer freed blocks wait in its quarantine;
    // without one, resident memory is the daemon's own.
    ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-d", "2", "-C", "/tmp/ctl-tarnwick.json"},
                            {harness::tarnwickEnv()[0] + ":quarantine_size_mb=0"}),
              0);
    ASSERT_TRUE(daemon_.waitLog("ENTER evloopRun")) << daemon_.log();
    long before = rssKiB(daemon_.pid());
    ASSERT_GT(before, 0);
    std::vector<int> fds;
    std::vector<size_t> sent;
    // 20 connections of 4 MiB each offer 80 MiB, far beyond the 16 MiB bound. The 20 MiB limit on
    // growth below leaves 4 MiB over that bound.
    const size_t each = 4u << 20;
    std::string chunk(65536, ' ');
    for (int i = 0; i < 20; i++) {
        fds.push_back(connectNonBlocking());
        sent.push_back(0);
    }
    int tooLarge = 0;
    std::vector<bool> told(fds.size());
    for (auto end = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < end;) {
        for (size_t i = 0; i < fds.size(); i++) {
            if (sent[i] < each) {
                // Each send is non-blocking, so once the daemon stops reading and the socket
                // buffers fill, n is negative and sent stops growing. No connection is ever
                // half-closed, so none completes a request.
                ssize_t n = send(fds[i], chunk.data(), std::min(chunk.size(), each - sent[i]), MSG_NOSIGNAL);
                if (n > 0)
                    sent[i] += size_t(n);
            }
            char buf[256];
            // Reads without blocking on every pass, so a "request too large" answer is counted
            // once per connection as soon as it arrives.
            ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && !told[i] && std::string(buf, size_t(n)).find("request too large") != std::string::npos) {
                told[i] = true;
                tooLarge++;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    long after = rssKiB(daemon_.pid());
    EXPECT_LT(after - before, 20 * 1024) << "resident " << before << " -> " << after << " KiB";
    std::cout << "resident " << before << " -> " << after << " KiB\n";
    EXPECT_GT(tooLarge, 0);
    // A fresh request must still succeed while the 20 stalled connections stay open.
    EXPECT_EQ(Json(ctltest::request(R"({"id":"GetGpsEpoch"})")).num({"status"}), 200);
    for (int fd : fds)
        close(fd);
}

// A port that cannot be had ends the worker at start, with status 1.
TEST(ControlPortStart, BusyPortEndsTheWorker)
{
    ASSERT_TRUE(harness::makeDbmVersionTable());
    harness::writeFile("/tmp/ctl-tarnwick.json", config());
    // Holds the port on loopback with a listening socket, so the daemon's own bind fails. No
    // fixture or broker is needed, since the daemon ends before it would use one.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    harness::Tarnwick daemon;
    ASSERT_GT(daemon.start({"-f", "-S", "-V", "-C", "/tmp/ctl-tarnwick.json"}), 0);
    // Waits for the daemon to exit by itself; it must end with status 1 and log the bind error.
    int st = harness::waitExit(daemon.pid());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << daemon.log();
    EXPECT_NE(daemon.log().find("srvCtrlListenSockCreate: bind sock error"), std::string::npos) << daemon.log();
    close(holder);
}

}  // namespace
