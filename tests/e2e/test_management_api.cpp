// The management API's handlers through the control port and the API topic:
// tarnwick -f -S configured from UCI and the configuration database, rows
// checked with the sqlite3 CLI, and a restart that reads them back.
#include "ctlclient.h"
#include "harness/mosquitto.h"
#include "harness/process.h"
#include "harness/tarnwick.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ctltest::Json;
using ctltest::keys;
using ctltest::request;
using ctltest::sql;

// Requests carry keys in lower case, while the rows and GetDevice replies hold them in upper case,
// which is why the expected rows below use kKeyUpper, the same digits in upper case.
constexpr const char *kKey = "000102030405060708090a0b0c0d0e0f";
constexpr const char *kKeyUpper = "000102030405060708090A0B0C0D0E0F";

// Builds the AddApplication request text with type 1. Extra is pasted inside params after the
// type, so it must start with a comma: appReq(4, "x", R"(,"autoAdd":true)") gives
// {"id":"AddApplication","params":{"applicationID":4,"name":"x","type":1,"autoAdd":true}}.
std::string appReq(int id, const std::string &name, const std::string &extra = "")
{
    return R"({"id":"AddApplication","params":{"applicationID":)" + std::to_string(id) + R"(,"name":")" + name +
           R"(","type":1)" + extra + "}}";
}

// Sends appReq through the control port and returns the reply text unparsed, so callers can
// compare it byte for byte.
std::string addApp(int id, const std::string &name, const std::string &extra = "")
{
    return request(appReq(id, name, extra));
}

// Builds an OTAA device params object with kKey as appKey, a 32-bit counter and MAC 1.0.3. Extra
// goes last, so a key given there appears twice; the refusal cases such as fcntWidth 24 expect the
// server to act on that later value.
std::string otaa(const std::string &eui, int app, const std::string &extra = "")
{
    return R"({"deviceEUI":")" + eui + R"(","applicationID":)" + std::to_string(app) +
           R"(,"joinMode":"OTAA","appKey":")" + kKey + R"(","fcntWidth":32,"loRaMacVersion":"1.0.3")" + extra + "}";
}

// Builds an ABP device params object with both session keys set to kKey, a 16-bit counter, MAC
// 1.0.2 and revision "b". No joinMode is sent, yet the row at the first check holds ABP, so the
// mode follows from the fields given.
std::string abp(const std::string &eui, int app, const std::string &addr, const std::string &extra = "")
{
    return R"({"deviceEUI":")" + eui + R"(","applicationID":)" + std::to_string(app) + R"(,"devAddr":")" + addr +
           R"(","appsKey":")" + kKey + R"(","nwksKey":")" + kKey +
           R"(","fcntWidth":16,"loRaMacVersion":"1.0.2","loRaRegionalParamsReversion":"b")" + extra + "}";
}

// Wraps params under the request id. Params is pasted as given, so it may be an object or an array
// of objects, as the mixed and batch requests use.
std::string req(const char *id, const std::string &params)
{
    return std::string(R"({"id":")") + id + R"(","params":)" + params + "}";
}

// Builds the request with req and returns the daemon's reply text.
std::string call(const char *id, const std::string &params) { return request(req(id, params)); }

// Everything a refused request must leave as it was.
std::string snapshot()
{
    // Rows of every configuration table, read through the sqlite3 CLI, so a write that reaches
    // storage shows up here.
    std::string rows;
    // These five tables are all the tables the refusal cases could touch.
    for (const char *t : {"tarnd_conf_app", "tarnd_conf_app_intgr", "tarnd_conf_dev", "tarnd_conf_ext_gw",
                          "tarnd_conf_mcast_group"})
        rows += sql(std::string("SELECT * FROM ") + t + ";");
    // What the daemon holds in memory, read back through its own list requests, so a change that
    // never reaches a row still shows up.
    std::string mem;
    // These list ids take no params, so the request is sent without a params object.
    for (const char *id : {"ListApplication", "ListGateway", "ListMcastGroup"})
        mem += request(std::string(R"({"id":")") + id + R"("})");
    // Applications 1, 2 and 7 are the IDs these tests create or plant rows for; devices of any
    // other application would not show here.
    for (int app : {1, 2, 7})
        mem += call("ListDevice", R"({"applicationID":)" + std::to_string(app) + "}");
    // Storage and memory are joined into one string, so a single comparison catches a change in
    // either.
    return rows + mem;
}

// Each test gets a fresh broker and daemon; SetUp prepares storage before the daemon starts,
// because the daemon reads its configuration at start.
class ManagementApi : public ::testing::Test {
protected:
    // Order matters: the broker must be up before the daemon connects, and the version table,
    // fixture and schema must exist before start reads them.
    void SetUp() override
    {
        ASSERT_TRUE(broker_.start());
        ASSERT_TRUE(harness::makeDbmVersionTable());
        // Copies the UCI fixture the daemon is configured from.
        ASSERT_TRUE(harness::copyFixture(harness::sourcePath("tests/netserver/interfaces/fixtures/api")));
        // Loads the configuration schema with the sqlite3 CLI, so the tables exist and start
        // empty.
        sql(harness::readFile(harness::sourcePath("scripts/demo/tarnd_schema.sql")));
        // Started here rather than in each test, so every test begins with the daemon in its event
        // loop.
        start();
    }
    // Stopping in TearDown also checks that the daemon survived the test.
    void TearDown() override { stop(); }
    // Waits for the daemon to reach its event loop, so no request is sent before it can answer.
    void start()
    {
        // A non-positive pid means the process was not started, and the test ends here.
        ASSERT_GT(daemon_.start({"-f", "-S", "-V", "-d", "1"}), 0);
        ASSERT_TRUE(daemon_.waitLog("ENTER evloopRun")) << daemon_.log();
    }
    // Shared by TearDown and restart.
    void stop()
    {
        // Skips the stop when no daemon pid is held, so TearDown after a failed start does not try
        // to signal a process that is not there.
        if (daemon_.pid() <= 0)
            return;
        // The daemon must still be alive at the end: a crash during a test fails it even when
        // every reply matched.
        EXPECT_TRUE(harness::processAlive(daemon_.pid())) << daemon_.log();
        // SIGTERM must end the daemon with exit status 0; any other status or a signal death fails
        // the test and prints the log.
        int st = daemon_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << daemon_.log();
    }
    // Tests compare a snapshot taken before and after this, which proves everything the requests
    // wrote is read back from storage at start.
    void restart()
    {
        stop();
        start();
    }
    // The broker the daemon connects to, started before the daemon in SetUp.
    harness::Mosquitto broker_;
    // The daemon under test; its log is printed when an expectation fails.
    harness::Tarnwick daemon_;
};

// One request that must be refused: the label printed on failure, the request text and the exact
// reply text expected.
struct Case {
    const char *what;
    std::string request;
    std::string reply;
};

// Sends each case and checks its exact reply, then checks that storage and memory still match the
// snapshot taken before the first case. Every case is compared to that one snapshot, so the cases
// must not depend on each other and none may change anything.
void expectRefusals(const std::vector<Case> &cases)
{
    // Taken once, so a change left behind by an earlier case also fails every case after it.
    std::string before = snapshot();
    for (const Case &c : cases) {
        // The reply is compared as text, so key order and echoed values count.
        EXPECT_EQ(request(c.request), c.reply) << c.what;
        // Catches a refusal that still wrote a row or changed memory.
        EXPECT_EQ(snapshot(), before) << c.what;
    }
}

// Adds, refuses, updates, batch-adds and removes devices, then checks that all of it is read back
// after a restart.
TEST_F(ManagementApi, Devices)
{
    // The default application in this test, type 1, with no shared key.
    ASSERT_EQ(addApp(1, "one"), R"({"status":200,"message":"success","applicationID":1,"data":{"applicationID":1}})");
    // Type 0 with a shared appKey; the extra text sends type twice, and the success reply shows
    // the request is taken.
    ASSERT_EQ(addApp(2, "two", R"(,"type":0,"appKey":")" + std::string(kKey) + "\""),
              R"({"status":200,"message":"success","applicationID":2,"data":{"applicationID":2}})");
    // The class is given as "Class C" and stored as C; name and description come through.
    EXPECT_EQ(call("AddDevice", otaa("70b3d57ed0000001", 1, R"(,"name":"first","class":"Class C","description":"d")")),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000001"})");
    // The EUI is sent in upper case and echoed as sent, while the row below holds it in lower
    // case.
    EXPECT_EQ(call("AddDevice", abp("70B3D57ED0000002", 1, "0A000001")),
              R"({"status":200,"message":"success","deviceEUI":"70B3D57ED0000002"})");
    // Rows show the stored defaults: the OTAA device has a zero address and zero session keys, the
    // ABP device a zero appKey and an empty name, and the revision "b" is stored as B.
    EXPECT_EQ(sql("SELECT * FROM tarnd_conf_dev ORDER BY dev_eui;"),
              "70b3d57ed0000001|first|C|OTAA|" + std::string(kKeyUpper) +
                  "|00000000|00000000000000000000000000000000|00000000000000000000000000000000|32|0|1.0.3|A|d|1\n"
                  "70b3d57ed0000002||A|ABP|00000000000000000000000000000000|0a000001|" + kKeyUpper + "|" +
                  kKeyUpper + "|16|0|1.0.2|B||1\n");

    // A new EUI that asks for 0a000001, the address the ABP device already holds; used for the
    // "DevAddr taken" case.
    const std::string dup = abp("703595b70f9a5919", 1, "0a000001");
    // Every case here must leave storage and memory as they were. A numeric EUI gets no deviceEUI
    // echo, while a string EUI is echoed even when invalid. "update nothing" answers success and
    // changes nothing, so it fits the same check. The batch EUI with 17 hex digits is refused, and
    // a count of 0 or 1001 is refused.
    expectRefusals({
        {"no EUI", req("AddDevice", R"({"applicationID":1})"),
         R"({"status":208,"message":"Required parameters : deviceEUI"})"},
        {"EUI a number", req("AddDevice", R"({"deviceEUI":7})"), R"({"status":203,"message":"Invalid parameters : deviceEUI"})"},
        {"short EUI", req("AddDevice", otaa("70b3d57ed000001", 1)),
         R"({"status":203,"message":"Invalid parameters : deviceEUI","deviceEUI":"70b3d57ed000001"})"},
        {"non-hex EUI", req("AddDevice", otaa("70b3d57ed000000g", 1)),
         R"({"status":203,"message":"Invalid parameters : deviceEUI","deviceEUI":"70b3d57ed000000g"})"},
        {"known EUI", req("AddDevice", otaa("70b3d57ed0000001", 1)),
         R"({"status":202,"message":"Duplicate value : deviceEUI","deviceEUI":"70b3d57ed0000001"})"},
        {"no application", req("AddDevice", R"({"deviceEUI":"70b3d57ed0000009"})"),
         R"({"status":208,"message":"Required parameters : applicationID","deviceEUI":"70b3d57ed0000009"})"},
        {"unknown application", req("AddDevice", otaa("703595b70f9a5919", 9)),
         R"({"status":205,"message":"Application not found","deviceEUI":"70b3d57ed0000009"})"},
        {"long name", req("AddDevice", otaa("703595b70f9a5919", 1, R"(,"name":")" + std::string(128, 'n') + "\"")),
         R"({"status":203,"message":"Invalid parameters : name","deviceEUI":"70b3d57ed0000009"})"},
        {"fcntWidth 24", req("AddDevice", otaa("703595b70f9a5919", 1, R"(,"fcntWidth":24)")),
         R"({"status":203,"message":"Invalid parameters : fcntWidth","deviceEUI":"70b3d57ed0000009"})"},
        {"1.0.2 without revision", req("AddDevice", otaa("703595b70f9a5919", 1, R"(,"loRaMacVersion":"1.0.2")")),
         R"({"status":208,"message":"Required parameters : loRaRegionalParamsReversion","deviceEUI":"70b3d57ed0000009"})"},
        {"mac 1.1", req("AddDevice", otaa("703595b70f9a5919", 1, R"(,"loRaMacVersion":"1.1")")),
         R"({"status":203,"message":"Invalid parameters : loRaMacVersion","deviceEUI":"70b3d57ed0000009"})"},
        {"own AppKey missing", req("AddDevice", R"({"deviceEUI":"70b3d57ed0000009","applicationID":1,"joinMode":"otaa","fcntWidth":32,"loRaMacVersion":"1.0.3"})"),
         R"({"status":208,"message":"Required parameters : appKey","deviceEUI":"70b3d57ed0000009"})"},
        {"short AppKey", req("AddDevice", otaa("703595b70f9a5919", 1, R"(,"appKey":"0011")")),
         R"({"status":203,"message":"Invalid parameters : appKey","deviceEUI":"70b3d57ed0000009"})"},
        {"ABP without DevAddr", req("AddDevice", R"({"deviceEUI":"70b3d57ed0000009","applicationID":1,"appsKey":")" + std::string(kKey) + R"(","nwksKey":")" + kKey + R"(","fcntWidth":32,"loRaMacVersion":"1.0.3"})"),
         R"({"status":208,"message":"Required parameters : devAddr","deviceEUI":"70b3d57ed0000009"})"},
        {"DevAddr taken", req("AddDevice", dup),
         R"({"status":202,"message":"Duplicate value : devAddr","deviceEUI":"70b3d57ed0000009"})"},
        {"joinMode a number", req("AddDevice", otaa("703595b70f9a5919", 1, R"(,"joinMode":1)")),
         R"({"status":203,"message":"Invalid parameters : joinMode","deviceEUI":"70b3d57ed0000009"})"},
        {"update unknown", req("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000009","name":"x"})"),
         R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000009"})"},
        {"update DevAddr taken", req("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000001","joinMode":"ABP","devAddr":"0a000001","appsKey":")" + std::string(kKey) + R"(","nwksKey":")" + kKey + "\"}"),
         R"({"status":202,"message":"Duplicate value : devAddr","deviceEUI":"70b3d57ed0000001"})"},
        {"update fcntWidth 24", req("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000001","fcntWidth":24})"),
         R"({"status":203,"message":"Invalid parameters : fcntWidth","deviceEUI":"70b3d57ed0000001"})"},
        {"update nothing", req("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000001"})"),
         R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000001"})"},
        {"remove unknown", req("RemoveDevice", R"({"deviceEUI":"70b3d57ed0000009"})"),
         R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000009"})"},
        {"get bad", req("GetDevice", R"({"deviceEUI":"xyz"})"),
         R"({"status":203,"message":"Invalid parameters : deviceEUI","deviceEUI":"xyz"})"},
        {"live frames unknown", req("DeviceLiveFrame", R"({"deviceEUI":"70b3d57ed0000009"})"),
         R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000009","data":[]})"},
        {"clean unknown", req("CleanDevQueue", R"({"deviceEUI":"70b3d57ed0000009"})"),
         R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000009"})"},
        {"batch count 0", req("NsBatchAddDevice", R"({"ApplicationID":1,"StartDevEUI":"10","Class":"A","count":0,"step":1})"),
         R"({"status":203,"message":"Invalid parameters : count"})"},
        {"batch count 1001", req("NsBatchAddDevice", R"({"ApplicationID":1,"StartDevEUI":"10","Class":"A","count":1001,"step":1})"),
         R"({"status":203,"message":"Invalid parameters : count"})"},
        {"batch class D", req("NsBatchAddDevice", R"({"ApplicationID":1,"StartDevEUI":"10","Class":"D","count":1,"step":1})"),
         R"({"status":203,"message":"Invalid parameters : Class"})"},
        {"batch ABP without address", req("NsBatchAddDevice", R"({"ApplicationID":1,"StartDevEUI":"10","Class":"A","JoinMode":"abp","count":1,"step":1})"),
         R"({"status":208,"message":"Required parameters : StartDevAddr"})"},
        {"batch EUI too long", req("NsBatchAddDevice", R"({"ApplicationID":1,"StartDevEUI":"00000000000000010","Class":"A","count":1,"step":1})"),
         R"({"status":203,"message":"Invalid parameters : StartDevEUI"})"},
    });

    // GetDevice on the ABP device; the key order of the reply is checked as well as its values.
    Json got(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000002"})"));
    // The top-level keys and their order.
    EXPECT_EQ(keys(got.o), (std::vector<std::string>{"status", "message", "deviceEUI", "data"}));
    // The data keys and their order.
    EXPECT_EQ(keys(got.at({"data"})),
              (std::vector<std::string>{"deviceEUI", "applicationID", "name", "class", "joinMode", "devAddr", "appsKey",
                                        "nwksKey", "fcntWidth", "loRaMacVersion", "loRaRegionalParamsReversion",
                                        "session", "statistics"}));
    EXPECT_EQ(got.str({"data", "deviceEUI"}), "70b3d57ed0000002");
    // The revision comes back in upper case, as it is stored.
    EXPECT_EQ(got.str({"data", "loRaRegionalParamsReversion"}), "B");
    // The ABP device keeps the 16-bit counter width it was added with.
    EXPECT_EQ(got.num({"data", "fcntWidth"}), 16);
    // An ABP device has its address in the session from the start.
    EXPECT_EQ(got.str({"data", "session", "devAddr"}), "0a000001");
    // The session keys and their order.
    EXPECT_EQ(keys(got.at({"data", "session"})),
              (std::vector<std::string>{"lastSeen", "fCntUp", "fCntDown", "devAddr", "appsKey", "nwksKey",
                                        "batteryLevel", "margin"}));
    Json first(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000001"})"));
    // The appKey comes back in upper case though it was sent in lower case.
    EXPECT_EQ(first.str({"data", "appKey"}), kKeyUpper);
    // The class comes back as the single letter stored, not as the "Class C" text sent.
    EXPECT_EQ(first.str({"data", "class"}), "C");
    // An OTAA device that has not joined has an empty session address.
    EXPECT_EQ(first.str({"data", "session", "devAddr"}), "");

    // Update: only what is given changes, in memory and in the row.
    EXPECT_EQ(call("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000002","name":"renamed","devAddr":"0a000002","class":"B","applicationID":2})"),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000002"})");
    // Name, class and address changed in the row, while app_id is still 1: the applicationID given
    // in the update is not applied.
    EXPECT_EQ(sql("SELECT dev_name, dev_class, dev_addr, fcnt_width, app_id FROM tarnd_conf_dev WHERE dev_eui='70b3d57ed0000002';"),
              "renamed|B|0a000002|16|1\n");
    // The same update read back from memory.
    Json updated(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000002"})"));
    // The new address also reaches the session.
    EXPECT_EQ(updated.str({"data", "session", "devAddr"}), "0a000002");
    // Memory agrees with the row: the device stays in application 1.
    EXPECT_EQ(updated.num({"data", "applicationID"}), 1);

    // A device with no traffic has an empty frame list and still gets status 200.
    EXPECT_EQ(call("DeviceLiveFrame", R"({"deviceEUI":"70b3d57ed0000002"})"),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000002","data":[]})");
    // Cleaning an empty queue succeeds.
    EXPECT_EQ(call("CleanDevQueue", R"({"deviceEUI":"70b3d57ed0000002"})"),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000002"})");

    // A batch: every second EUI; taken EUIs and addresses are skipped.
    EXPECT_EQ(call("NsBatchAddDevice", R"({"ApplicationID":2,"StartDevEUI":"0000000000000010","Class":"A","count":3,"step":2})"),
              R"({"status":200,"message":"success","data":["0000000000000010","0000000000000012","0000000000000014"]})");
    // ABP batch from EUI 0a, address a000000, count 4, step 2: the candidates are 0a/0a000000,
    // 0c/0a000002, 0e/0a000004 and 10/0a000006. 0c is skipped because 0a000002 is now the renamed
    // device's address, and 10 is skipped because the batch above took that EUI. Short hex is
    // padded to 16 and 8 digits.
    EXPECT_EQ(call("NsBatchAddDevice", R"({"ApplicationID":2,"StartDevEUI":"0a","Class":"C","JoinMode":"abp","StartDevAddr":"a000000","count":4,"step":2,"AppsKey":")" + std::string(kKey) + R"(","NwksKey":")" + kKey + "\"}"),
              R"({"status":200,"message":"success","data":["000000000000000a","000000000000000e"]})");
    // Batch devices get a 32-bit counter, MAC 1.0.2 and revision B, and OTAA ones a zero address.
    EXPECT_EQ(sql("SELECT dev_eui, dev_class, activation, dev_addr, fcnt_width, lora_mac_version, lora_rp_reversion FROM tarnd_conf_dev WHERE app_id=2 ORDER BY dev_eui;"),
              "000000000000000a|C|ABP|0a000000|32|1.0.2|B\n"
              "000000000000000e|C|ABP|0a000004|32|1.0.2|B\n"
              "0000000000000010|A|OTAA|00000000|32|1.0.2|B\n"
              "0000000000000012|A|OTAA|00000000|32|1.0.2|B\n"
              "0000000000000014|A|OTAA|00000000|32|1.0.2|B\n");

    // One of the OTAA batch devices is removed.
    EXPECT_EQ(call("RemoveDevice", R"({"deviceEUI":"0000000000000012"})"),
              R"({"status":200,"message":"success","deviceEUI":"0000000000000012"})");
    // The row goes with it.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_dev WHERE dev_eui='0000000000000012';"), "0\n");

    // Mixed array: a good element, a duplicate and a non-object.
    Json mixed(call("AddDevice", "[" + otaa("70b3d57ed0000003", 1) + "," + otaa("70b3d57ed0000001", 1) + ",7]"));
    // An array request gets an array reply with one element for each input element, in the same
    // order.
    ASSERT_EQ(mixed.len({}), 3u);
    // The new EUI is added.
    EXPECT_EQ(mixed.num({"0", "status"}), 200);
    // The EUI already known gets 202.
    EXPECT_EQ(mixed.num({"1", "status"}), 202);
    // The element that is not an object gets 201.
    EXPECT_EQ(mixed.num({"2", "status"}), 201);

    // All of it is read back at the next start.
    std::string before = snapshot();
    // Stops and starts the daemon, which reads its configuration back from storage.
    restart();
    // Storage and memory after the restart match what they were before it.
    EXPECT_EQ(snapshot(), before);
    // Read back after the restart.
    Json again(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000002"})"));
    // The update made before the restart is kept.
    EXPECT_EQ(again.str({"data", "name"}), "renamed");
    // The updated address is still in the session.
    EXPECT_EQ(again.str({"data", "session", "devAddr"}), "0a000002");
}

// Adds, refuses, updates and removes applications with their integrations, and checks them across
// a restart.
TEST_F(ManagementApi, Applications)
{
    // Application 3 with both integrations enabled and three header lines, one without a blank
    // after its colon.
    ASSERT_EQ(addApp(3, "three", R"(,"dataEncode":"HEXSTRING","payloadFormat":"CayenneLPP","autoAdd":true,"appEUI":"70B3D57ED00000FF","httpIntegration":{"enabled":true,"uplinkUrl":"http://127.0.0.1:9/up","httpHeaders":["X-A: 1","X-B: 2","X-C:3"]},"mqttIntegration":{"enabled":true,"brokerIp":"10.0.0.1","brokerPort":1883,"qos":1})"),
              R"({"status":200,"message":"success","applicationID":3,"data":{"applicationID":3}})");
    // ID 0 lets the server choose: the reply echoes 0 while data carries the ID given, here 1.
    EXPECT_EQ(addApp(0, "generated"), R"({"status":200,"message":"success","applicationID":0,"data":{"applicationID":1}})");
    // Stored spellings differ from the request: HEXSTRING is stored as hexstr and CayenneLPP as
    // cayenneLPP, and the appEUI is stored in lower case. Application 1 shows the defaults:
    // base64, none, report_radio_info 1.
    EXPECT_EQ(sql("SELECT app_id, app_name, auth_mode, app_eui, auto_add, data_encode, payload_format, report_radio_info FROM tarnd_conf_app ORDER BY app_id;"),
              "1|generated|1|0000000000000000|0|base64|none|1\n3|three|1|70b3d57ed00000ff|1|hexstr|cayenneLPP|1\n");
    // Each application gets one HTTP and one MQTT row, disabled when the request did not enable
    // it.
    EXPECT_EQ(sql("SELECT app_id, type, enable FROM tarnd_conf_app_intgr ORDER BY app_id, type;"),
              "1|HTTP|0\n1|MQTT|0\n3|HTTP|1\n3|MQTT|1\n");
    // The integration settings are kept as a JSON text column and read with json_extract.
    EXPECT_EQ(sql("SELECT json_extract(config, '$.brokerIp') FROM tarnd_conf_app_intgr WHERE type='MQTT' AND app_id=3;"),
              "10.0.0.1\n");

    // The reply keys and their order are checked below.
    Json got(call("GetApplication", R"({"applicationID":3})"));
    // The data keys and their order.
    EXPECT_EQ(keys(got.at({"data"})),
              (std::vector<std::string>{"applicationID", "name", "type", "autoAdd", "appEUI", "appKey", "description",
                                        "reportRadioInfo", "dataEncode", "payloadFormat", "dataObjOnly",
                                        "httpIntegration", "mqttIntegration"}));
    // The reply uses a third spelling of each value, lower case, different from both the request
    // and the row.
    EXPECT_EQ(got.str({"data", "dataEncode"}), "hexstring");
    EXPECT_EQ(got.str({"data", "payloadFormat"}), "cayennelpp");
    EXPECT_EQ(got.str({"data", "appEUI"}), "70b3d57ed00000ff");
    // An HTTP integration added without limits gets 16 connections and a queue of 64.
    EXPECT_EQ(got.num({"data", "httpIntegration", "maxConnections"}), 16);
    EXPECT_EQ(got.num({"data", "httpIntegration", "queue"}), 64);
    // The URL comes back as given.
    EXPECT_EQ(got.str({"data", "httpIntegration", "uplinkUrl"}), "http://127.0.0.1:9/up");
    // All three header lines come back.
    EXPECT_EQ(got.len({"data", "httpIntegration", "httpHeaders"}), 3u);
    // Headers are stored as a JSON object split at the colon, with the blank after it dropped; the
    // check after the restart still expects the lines back as given.
    EXPECT_EQ(sql("SELECT json_extract(config, '$.headers') FROM tarnd_conf_app_intgr WHERE type='HTTP' AND app_id=3;"),
              "{\"X-A\":\"1\",\"X-B\":\"2\",\"X-C\":\"3\"}\n");
    // The MQTT port comes back as given.
    EXPECT_EQ(got.num({"data", "mqttIntegration", "brokerPort"}), 1883);

    // A request without an ID echoes applicationID -1. "get without ID" answers success and writes
    // nothing, so it fits the same check. Names, EUIs and IDs in use give 202. A description or
    // URL of 1024 characters and a client id of 256 are refused. Add refuses the encoding "hex".
    expectRefusals({
        {"no ID", req("AddApplication", R"({"name":"x","type":1})"),
         R"({"status":208,"message":"Required parameters : applicationID","applicationID":-1})"},
        {"negative ID", appReq(-5, "x"), R"({"status":203,"message":"Invalid parameters : applicationID","applicationID":-5})"},
        {"ID in use", appReq(3, "x"), R"({"status":202,"message":"Duplicate value : applicationID","applicationID":3})"},
        {"name in use", appReq(4, "three"), R"({"status":202,"message":"Duplicate value : name","applicationID":4})"},
        {"no type", req("AddApplication", R"({"applicationID":4,"name":"x"})"),
         R"({"status":208,"message":"Required parameters : type","applicationID":4})"},
        {"autoAdd without EUI", appReq(4, "x", R"(,"autoAdd":true)"),
         R"({"status":208,"message":"Required parameters : appEUI","applicationID":4})"},
        {"EUI in use", appReq(4, "x", R"(,"appEUI":"70b3d57ed00000ff")"),
         R"({"status":202,"message":"Duplicate value : appEUI","applicationID":4})"},
        {"shared key missing", req("AddApplication", R"({"applicationID":4,"name":"x","type":0})"),
         R"({"status":208,"message":"Required parameters : appKey","applicationID":4})"},
        {"encoding hex", appReq(4, "x", R"(,"dataEncode":"hex")"),
         R"({"status":203,"message":"Invalid parameters : dataEncode","applicationID":4})"},
        {"long description", appReq(4, "x", R"(,"description":")" + std::string(1024, 'd') + "\""),
         R"({"status":203,"message":"Invalid parameters : description","applicationID":4})"},
        {"long URL", appReq(4, "x", R"(,"httpIntegration":{"uplinkUrl":")" + std::string(1024, 'u') + "\"}"),
         R"({"status":203,"message":"Invalid parameters : uplinkUrl","applicationID":4})"},
        {"long client id", appReq(4, "x", R"(,"mqttIntegration":{"clientId":")" + std::string(256, 'c') + "\"}"),
         R"({"status":203,"message":"Invalid parameters : clientId","applicationID":4})"},
        {"update unknown", req("UpdateApplication", R"({"applicationID":9,"name":"y"})"),
         R"({"status":205,"message":"Application not found","applicationID":9})"},
        {"update to a used EUI", req("UpdateApplication", R"({"applicationID":1,"appEUI":"70b3d57ed00000ff"})"),
         R"({"status":202,"message":"Duplicate value : appEUI","applicationID":1})"},
        {"get unknown", req("GetApplication", R"({"applicationID":9})"),
         R"({"status":205,"message":"Application not found","applicationID":9})"},
        {"get without ID", req("GetApplication", "{}"), R"({"status":200,"message":"success","applicationID":-1})"},
        {"remove unknown", req("RemoveApplication", R"({"applicationID":9})"),
         R"({"status":205,"message":"Application not found","applicationID":9})"},
    });

    // Updates name, encoding, the HTTP integration with a connection limit, and only the broker
    // address of the MQTT integration.
    EXPECT_EQ(call("UpdateApplication", R"({"applicationID":1,"name":"gen","dataEncode":"hexstring","httpIntegration":{"enabled":true,"uplinkUrl":"http://127.0.0.1:9/u","maxConnections":4},"mqttIntegration":{"brokerIp":"10.0.0.2"}})"),
              R"({"status":200,"message":"success","applicationID":1})");
    // The encoding is stored in its short spelling.
    EXPECT_EQ(sql("SELECT app_name, data_encode FROM tarnd_conf_app WHERE app_id=1;"), "gen|hexstr\n");
    // An update ignores an encoding it does not know, and keeps the one it has.
    EXPECT_EQ(call("UpdateApplication", R"({"applicationID":1,"dataEncode":"hex"})"),
              R"({"status":200,"message":"success","applicationID":1})");
    // Unchanged: the update answered success for "hex", which add refuses, and kept hexstr.
    EXPECT_EQ(sql("SELECT data_encode FROM tarnd_conf_app WHERE app_id=1;"), "hexstr\n");
    // Enabled with the given limit, while the queue keeps its default of 64; the config keys are
    // max_connection and max_queue.
    EXPECT_EQ(sql("SELECT enable, json_extract(config, '$.max_connection'), json_extract(config, '$.max_queue') FROM tarnd_conf_app_intgr WHERE app_id=1 AND type='HTTP';"),
              "1|4|64\n");
    // Only the broker address changed in the MQTT integration.
    EXPECT_EQ(sql("SELECT json_extract(config, '$.brokerIp') FROM tarnd_conf_app_intgr WHERE app_id=1 AND type='MQTT';"),
              "10.0.0.2\n");

    // The next start reads all of it back.
    restart();
    // Application 1 as read back after the restart.
    Json back(call("GetApplication", R"({"applicationID":1})"));
    // The name from the update is kept.
    EXPECT_EQ(back.str({"data", "name"}), "gen");
    // The encoding is still the one set before the unknown "hex" update.
    EXPECT_EQ(back.str({"data", "dataEncode"}), "hexstring");
    // The connection limit from the update is kept.
    EXPECT_EQ(back.num({"data", "httpIntegration", "maxConnections"}), 4);
    // The URL from the update is kept.
    EXPECT_EQ(back.str({"data", "httpIntegration", "uplinkUrl"}), "http://127.0.0.1:9/u");
    // Header lines come back as they were given, a blank after the colon or not.
    Json three(call("GetApplication", R"({"applicationID":3})"));
    // All three lines of application 3 are still there after the restart.
    ASSERT_EQ(three.len({"data", "httpIntegration", "httpHeaders"}), 3u);
    // Each header line keeps its own spacing after the colon.
    for (auto [i, line] : {std::pair{"0", "X-A: 1"}, std::pair{"1", "X-B: 2"}, std::pair{"2", "X-C:3"}})
        EXPECT_EQ(three.str({"data", "httpIntegration", "httpHeaders", i}), line);

    // Removal takes the application's devices and integrations along.
    ASSERT_EQ(call("AddDevice", otaa("70b3d57ed0000001", 3)), R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000001"})");
    // Application 3 now holds the device added just above.
    EXPECT_EQ(call("RemoveApplication", R"({"applicationID":3})"), R"({"status":200,"message":"success","applicationID":3})");
    // Its application row, integration rows and only device row are all gone, so the device table
    // is empty.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_app WHERE app_id=3; SELECT count(*) FROM tarnd_conf_app_intgr WHERE app_id=3; SELECT count(*) FROM tarnd_conf_dev;"),
              "0\n0\n0\n");
    // The device is also gone from memory.
    EXPECT_EQ(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000001"})"),
              R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000001"})");

    // -1 removes IDs up to 59999 and keeps 60000 and above.
    for (auto [id, name] : {std::pair{59999, "low"}, std::pair{60000, "high"}})
        ASSERT_EQ(Json(addApp(id, name)).num({"status"}), 200);
    // -1 is the bulk removal; application 1 goes with it, as the next check shows.
    EXPECT_EQ(call("RemoveApplication", R"({"applicationID":-1})"), R"({"status":200,"message":"success","applicationID":-1})");
    // Only 60000 remains, in both tables.
    EXPECT_EQ(sql("SELECT app_id FROM tarnd_conf_app; SELECT DISTINCT app_id FROM tarnd_conf_app_intgr;"), "60000\n60000\n");
    // Listed with the id ListApp.
    Json list(request(R"({"id":"ListApp"})"));
    // Only one application is left to list.
    ASSERT_EQ(list.len({"data"}), 1u);
    // The one kept is 60000.
    EXPECT_EQ(list.num({"data", "0", "applicationID"}), 60000);
}

// OTAA devices that have not joined yet have no address: their session
// rows must not collide on it, and they are all there after a restart.
TEST_F(ManagementApi, DevicesThatHaveNotJoinedHaveSessionRowsOfTheirOwn)
{
    // One application for the three devices below.
    ASSERT_EQ(Json(addApp(1, "one")).num({"status"}), 200);
    // Three OTAA devices that never join, so none gets an address.
    const std::vector<std::string> euis = {"70b3d57ed0000011", "70b3d57ed0000012", "70b3d57ed0000013"};
    for (const std::string &eui : euis)
        ASSERT_EQ(call("AddDevice", otaa(eui, 1)), R"({"status":200,"message":"success","deviceEUI":")" + eui + "\"}");
    // Reads the session rows straight from the device database, with a 5 second busy timeout so it
    // waits rather than fails while the daemon writes.
    auto rows = [] {
        return harness::run({"sqlite3", "-cmd", ".timeout 5000", "/var/etc/.mote_db",
                             "SELECT DevEUI, DevAddr FROM moteTable ORDER BY DevEUI;"}).out;
    };
    // A device without an address has "-" followed by its own EUI in DevAddr, so each row is
    // distinct.
    const std::string expected = "70b3d57ed0000011|-70b3d57ed0000011\n70b3d57ed0000012|-70b3d57ed0000012\n"
                                 "70b3d57ed0000013|-70b3d57ed0000013\n";
    // The three session rows exist and are distinct.
    EXPECT_EQ(rows(), expected);
    // No constraint failure was logged while the rows were written.
    EXPECT_EQ(daemon_.log().find("constraint failed"), std::string::npos) << daemon_.log();
    // The devices must be read back after the restart.
    restart();
    // Each device must still be known after the restart.
    for (const std::string &eui : euis) {
        Json got(call("GetDevice", R"({"deviceEUI":")" + eui + "\"}"));
        EXPECT_EQ(got.num({"status"}), 200) << eui;
    }
    // The restart neither lost nor rewrote the session rows.
    EXPECT_EQ(rows(), expected);
    // Still no constraint failure in the log.
    EXPECT_EQ(daemon_.log().find("constraint failed"), std::string::npos) << daemon_.log();
}

// Every reply must stay valid JSON text for a strict parser: a string
// parameter that is not UTF-8 is refused like one of a wrong type, and an
// echoed value that is not UTF-8 is left out of the reply.
TEST_F(ManagementApi, TextThatIsNotUtf8IsRefused)
{
    // Application 1 exists so the update and device cases have an application to refer to.
    ASSERT_EQ(Json(addApp(1, "one")).num({"status"}), 200);
    // A device that the device update case below can target.
    ASSERT_EQ(Json(call("AddDevice", otaa("70b3d57ed0000001", 1))).num({"status"}), 200);
    // Each string breaks UTF-8 in the way its name and the case labels give; the case labels say
    // where each one is sent.
    const std::string overlongNul = "a\xC0\x80" "b", lone = "\x80", cut = "x\xE2\x82", surrogate = "\xED\xA0\x80",
                      high = "\xF4\x90\x80\x80";
    // Bad text is refused with 203 naming the field. When the bad text is itself the ID or EUI,
    // the reply leaves the echo out.
    expectRefusals({
        {"application name, overlong NUL", appReq(4, overlongNul),
         R"({"status":203,"message":"Invalid parameters : name","applicationID":4})"},
        {"application name, surrogate", appReq(4, surrogate),
         R"({"status":203,"message":"Invalid parameters : name","applicationID":4})"},
        {"application name, past U+10FFFF", appReq(4, high),
         R"({"status":203,"message":"Invalid parameters : name","applicationID":4})"},
        {"update description, lone continuation byte",
         req("UpdateApplication", R"({"applicationID":1,"description":")" + lone + "\"}"),
         R"({"status":203,"message":"Invalid parameters : description","applicationID":1})"},
        {"HTTP header", appReq(4, "x", R"(,"httpIntegration":{"httpHeaders":["X-A: )" + overlongNul + "\"]}"),
         R"({"status":203,"message":"Invalid parameters : httpHeaders","applicationID":4})"},
        {"MQTT broker, cut sequence", appReq(4, "x", R"(,"mqttIntegration":{"brokerIp":")" + cut + "\"}"),
         R"({"status":203,"message":"Invalid parameters : brokerIp","applicationID":4})"},
        {"device name", req("AddDevice", otaa("70b3d57ed0000002", 1, R"(,"name":")" + cut + "\"")),
         R"({"status":203,"message":"Invalid parameters : name","deviceEUI":"70b3d57ed0000002"})"},
        {"application ID as bad text", req("GetApplication", R"({"applicationID":")" + lone + "\"}"),
         R"({"status":203,"message":"Invalid parameters : applicationID"})"},
        {"device EUI as bad text", req("GetDevice", R"({"deviceEUI":")" + overlongNul + "\"}"),
         R"({"status":203,"message":"Invalid parameters : deviceEUI"})"},
        {"update device name", req("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000001","name":")" + surrogate + "\"}"),
         R"({"status":203,"message":"Invalid parameters : name","deviceEUI":"70b3d57ed0000001"})"},
        {"gateway name", req("AddGateway", R"({"gatewayEUI":"0102030405060708","name":")" + lone + "\"}"),
         R"({"status":203,"message":"Invalid parameters : name","gatewayEUI":"0102030405060708"})"},
    });
    // The same over the API topic.
    auto replies = ctltest::apiTopicExchange({appReq(5, overlongNul), R"({"id":"ListApplication"})"}, 2);
    // One reply for each request sent to the API topic.
    ASSERT_EQ(replies.size(), 2u);
    // The reply is the same as over the control port.
    EXPECT_EQ(replies[0], R"({"status":203,"message":"Invalid parameters : name","applicationID":5})");
    // The list still holds only application 1.
    EXPECT_EQ(Json(replies[1]).len({"data"}), 1u) << replies[1];
    // Only application 1 has a row; nothing was written for application 5.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_app;"), "1\n");
}

// Gateways, multicast groups and the GPS time request, including restart and bulk removals.
TEST_F(ManagementApi, GatewaysMulticastGroupsAndTime)
{
    // An 80-character name is accepted.
    EXPECT_EQ(call("AddGateway", R"({"gatewayEUI":"0102030405060708","name":")" + std::string(80, 'g') + "\"}"),
              R"({"status":200,"message":"success","gatewayEUI":"0102030405060708"})");
    // A gateway added as a slave, without a name.
    EXPECT_EQ(call("AddSlaveGateway", R"({"gatewayEUI":"1112131415161718"})"),
              R"({"status":200,"message":"success","gatewayEUI":"1112131415161718"})");
    // The name is stored cut to 63 characters, and the slave gateway has an empty name.
    EXPECT_EQ(sql("SELECT gw_eui, length(gw_name) FROM tarnd_conf_ext_gw ORDER BY gw_eui;"),
              "0102030405060708|63\n1112131415161718|0\n");
    // Class "b" is accepted and stored as B.
    EXPECT_EQ(call("AddMcastGroup", R"({"id":5,"dev_addr":"0b000001","name":"five","class":"b","periodicity":2,"frequency":869525000,"data_rate":3,"nwks_key":")" + std::string(kKey) + R"(","apps_key":")" + kKey + "\"}"),
              R"({"status":200,"message":"success","id":5})");
    // A class C group with a 7-digit address, stored padded to 0b000002, with periodicity,
    // frequency and data rate 0.
    EXPECT_EQ(call("AddMcastGroup", R"({"id":6,"dev_addr":"b000002","name":"six","class":"C","nwks_key":")" + std::string(kKey) + R"(","apps_key":")" + kKey + "\"}"),
              R"({"status":200,"message":"success","id":6})");
    // Both groups as stored, with the session keys in upper case.
    EXPECT_EQ(sql("SELECT mc_id, mc_name, mc_class, periodicity, frequency, data_rate, dev_addr, nwk_session_key, app_session_key FROM tarnd_conf_mcast_group ORDER BY mc_id;"),
              std::string("5|five|B|2|869525000|3|0b000001|") + kKeyUpper + "|" + kKeyUpper + "\n6|six|C|0|0|0|0b000002|" +
                  kKeyUpper + "|" + kKeyUpper + "\n");
    // Application 1 is needed for the device below.
    ASSERT_EQ(Json(addApp(1, "one")).num({"status"}), 200);
    // An ABP device holding 0a000001, so a group asking for that address is refused as a
    // duplicate.
    ASSERT_EQ(call("AddDevice", abp("70b3d57ed0000002", 1, "0a000001")),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000002"})");

    // Both session keys, appended to group requests; an update without them is refused.
    const std::string keys2 = R"(,"nwks_key":")" + std::string(kKey) + R"(","apps_key":")" + kKey + "\"";
    // Group IDs 0 and 65536 are refused while 5 and 6 were accepted. Class A and an address of 9
    // digits are refused. An address, ID or name already held by a group or device gives 202.
    // Unknown gateways give 207 and unknown groups 209.
    expectRefusals({
        {"gateway without EUI", req("AddGateway", R"({"name":"x"})"),
         R"({"status":208,"message":"Required parameters : gatewayEUI"})"},
        {"gateway EUI short", req("AddGateway", R"({"gatewayEUI":"01"})"),
         R"({"status":203,"message":"Invalid parameters : gatewayEUI","gatewayEUI":"01"})"},
        {"known gateway", req("AddGateway", R"({"gatewayEUI":"0102030405060708"})"),
         R"({"status":202,"message":"Duplicate value : gatewayEUI","gatewayEUI":"0102030405060708"})"},
        {"unknown gateway", req("GetGateway", R"({"gatewayEUI":"2122232425262728"})"),
         R"({"status":207,"message":"Slave gateway not found","gatewayEUI":"2122232425262728"})"},
        {"update unknown gateway", req("UpdateGateway", R"({"gatewayEUI":"2122232425262728","name":"x"})"),
         R"({"status":207,"message":"Slave gateway not found","gatewayEUI":"2122232425262728"})"},
        {"group class B without periodicity", req("AddMcastGroup", R"({"id":7,"dev_addr":"0b000007","name":"seven","class":"B")" + keys2 + "}"),
         R"({"status":208,"message":"Required parameters : periodicity","id":7})"},
        {"group id 0", req("AddMcastGroup", R"({"id":0,"dev_addr":"0b000007","name":"seven","class":"C")" + keys2 + "}"),
         R"({"status":203,"message":"Invalid parameters : id","id":0})"},
        {"group id 65536", req("AddMcastGroup", R"({"id":65536,"dev_addr":"0b000007","name":"seven","class":"C")" + keys2 + "}"),
         R"({"status":203,"message":"Invalid parameters : id","id":65536})"},
        {"group id in use", req("AddMcastGroup", R"({"id":5,"dev_addr":"0b000007","name":"seven","class":"C")" + keys2 + "}"),
         R"({"status":202,"message":"Duplicate value : id","id":5})"},
        {"group address of a device", req("AddMcastGroup", R"({"id":7,"dev_addr":"0a000001","name":"seven","class":"C")" + keys2 + "}"),
         R"({"status":202,"message":"Duplicate value : dev_addr","id":7})"},
        {"group address too long", req("AddMcastGroup", R"({"id":7,"dev_addr":"10b000007","name":"seven","class":"C")" + keys2 + "}"),
         R"({"status":203,"message":"Invalid parameters : dev_addr","id":7})"},
        {"group class A", req("AddMcastGroup", R"({"id":7,"dev_addr":"0b000007","name":"seven","class":"A")" + keys2 + "}"),
         R"({"status":203,"message":"Invalid parameters : class","id":7})"},
        {"group name in use", req("AddMcastGroup", R"({"id":7,"dev_addr":"0b000007","name":"five","class":"C")" + keys2 + "}"),
         R"({"status":202,"message":"Duplicate value : name","id":7})"},
        {"update to another group's address", req("UpdateMcastGroup", R"({"id":6,"dev_addr":"0b000001")" + keys2 + "}"),
         R"({"status":202,"message":"Duplicate value : dev_addr","id":6})"},
        {"update without keys", req("UpdateMcastGroup", R"({"id":6,"name":"x"})"),
         R"({"status":208,"message":"Required parameters : nwks_key","id":6})"},
        {"update unknown group", req("UpdateMcastGroup", R"({"id":9)" + keys2 + "}"),
         R"({"status":209,"message":"Multicast Group not found","id":9})"},
        {"remove unknown group", req("RemoveMcastGroup", R"({"id":9})"), R"({"status":209,"message":"Multicast Group not found","id":9})"},
    });

    // GetGateway returns the cut name.
    Json gw(call("GetGateway", R"({"gatewayEUI":"0102030405060708"})"));
    EXPECT_EQ(gw.str({"data", "name"}), std::string(63, 'g'));
    // The update succeeds on the known gateway.
    EXPECT_EQ(call("UpdateGateway", R"({"gatewayEUI":"0102030405060708","name":"renamed"})"),
              R"({"status":200,"message":"success","gatewayEUI":"0102030405060708"})");
    // The new name reaches the row.
    EXPECT_EQ(sql("SELECT gw_name FROM tarnd_conf_ext_gw WHERE gw_eui='0102030405060708';"), "renamed\n");

    // A class B group has periodicity, frequency and data_rate keys.
    Json group(call("GetMcastGroup", R"({"id":5})"));
    // The data keys and their order for class B.
    EXPECT_EQ(keys(group.at({"data"})),
              (std::vector<std::string>{"id", "dev_addr", "name", "class", "apps_key", "nwks_key", "periodicity",
                                        "frequency", "data_rate", "description", "session"}));
    // The class C group is read back to compare its keys.
    Json c(call("GetMcastGroup", R"({"id":6})"));
    // The class C group has no periodicity, frequency or data_rate keys.
    EXPECT_EQ(keys(c.at({"data"})), (std::vector<std::string>{"id", "dev_addr", "name", "class", "apps_key",
                                                               "nwks_key", "description", "session"}));
    // The padded address comes back.
    EXPECT_EQ(c.str({"data", "dev_addr"}), "0b000002");
    // Without an ID the reply is a bare success.
    EXPECT_EQ(call("GetMcastGroup", "{}"), R"({"status":200,"message":"success"})");
    // Turning group 6 into class B needs a periodicity, and the keys must be sent again.
    EXPECT_EQ(call("UpdateMcastGroup", R"({"id":6,"name":"six-b","class":"B","periodicity":4)" + keys2 + "}"),
              R"({"status":200,"message":"success","id":6})");
    // The name, class and periodicity reach the row.
    EXPECT_EQ(sql("SELECT mc_name, mc_class, periodicity FROM tarnd_conf_mcast_group WHERE mc_id=6;"), "six-b|B|4\n");

    // Everything is read back at the next start.
    std::string before = snapshot() + request(R"({"id":"ListGateway"})");
    // Gateways and groups are read back from storage at start.
    restart();
    // The gateway list is compared too, on top of the snapshot.
    EXPECT_EQ(snapshot() + request(R"({"id":"ListGateway"})"), before);

    // Bulk removals keep the gateway itself.
    Json list(request(R"({"id":"ListGateway"})"));
    // Two gateways are listed, the ones this test added.
    EXPECT_EQ(list.len({"data"}), 2u);
    // "all" removes every added gateway.
    EXPECT_EQ(call("RemoveGateway", R"({"gatewayEUI":"all"})"), R"({"status":200,"message":"success","gatewayEUI":"all"})");
    // The list is empty afterwards.
    EXPECT_EQ(request(R"({"id":"ListGateway"})"), R"({"status":200,"message":"success","data":[]})");
    // The table is empty too.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_ext_gw;"), "0\n");
    // An EUI this test never added still answers 200 after the bulk removal.
    EXPECT_EQ(Json(call("GetGateway", R"({"gatewayEUI":"aa555a0000000001"})")).num({"status"}), 200);
    // -1 removes every group.
    EXPECT_EQ(call("RemoveMcastGroup", R"({"id":-1})"), R"({"status":200,"message":"success","id":-1})");
    // The group list is empty afterwards.
    EXPECT_EQ(request(R"({"id":"ListMcastGroup"})"), R"({"status":200,"message":"success","data":[]})");
    // The group table is empty too.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_mcast_group;"), "0\n");

    // The token is echoed as the last reply key.
    Json gps(request(R"({"id":"GetGpsEpoch","token":4})"));
    // The reply keys and their order, with the token last.
    EXPECT_EQ(keys(gps.o), (std::vector<std::string>{"status", "message", "gpsEpoch", "token"}));
    // Compared with the host clock minus a fixed offset, within 5 seconds.
    EXPECT_NEAR(double(gps.num({"gpsEpoch"})), double(time(nullptr) - 315964782), 5);
}

// Adds that fail at the insert or at COMMIT must leave neither memory nor rows changed.
TEST_F(ManagementApi, StorageFailuresLeaveNothingBehind)
{
    // Application 1 exists, so the adds below fail at storage and not at validation.
    ASSERT_EQ(Json(addApp(1, "one")).num({"status"}), 200);
    // Rows the server does not hold: the adds fail at the insert.
    sql("INSERT INTO tarnd_conf_dev(dev_eui, dev_class, activation, app_id) VALUES('70b3d57ed0000005','A','OTAA',1);"
        "INSERT INTO tarnd_conf_app(app_id, app_name, auth_mode) VALUES(7,'planted',1);"
        "INSERT INTO tarnd_conf_ext_gw(gw_eui) VALUES('0102030405060708');"
        "INSERT INTO tarnd_conf_mcast_group(mc_id, mc_class) VALUES(8,'C');");
    // The row already exists though the daemon does not hold the device, so the insert fails with
    // 201.
    EXPECT_EQ(call("AddDevice", otaa("70b3d57ed0000005", 1)),
              R"({"status":201,"message":"General operation failure","deviceEUI":"70b3d57ed0000005"})");
    // The failed add did not leave the device in memory.
    EXPECT_EQ(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000005"})"),
              R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000005"})");
    // The planted row for application 7 makes this add fail too.
    EXPECT_EQ(addApp(7, "seven"), R"({"status":201,"message":"General operation failure","applicationID":7})");
    // The failed application add left nothing in memory.
    EXPECT_EQ(call("GetApplication", R"({"applicationID":7})"), R"({"status":205,"message":"Application not found","applicationID":7})");
    // The planted row for this gateway EUI makes the add fail.
    EXPECT_EQ(call("AddGateway", R"({"gatewayEUI":"0102030405060708"})"),
              R"({"status":201,"message":"General operation failure","gatewayEUI":"0102030405060708"})");
    // 207 shows the gateway was not kept in memory.
    EXPECT_EQ(Json(call("GetGateway", R"({"gatewayEUI":"0102030405060708"})")).num({"status"}), 207);
    // The planted row for group 8 makes the add fail.
    EXPECT_EQ(call("AddMcastGroup", R"({"id":8,"dev_addr":"0b000008","name":"eight","class":"C","nwks_key":")" + std::string(kKey) + R"(","apps_key":")" + kKey + "\"}"),
              R"({"status":201,"message":"General operation failure","id":8})");
    // The failed group add left nothing in memory.
    EXPECT_EQ(call("GetMcastGroup", R"({"id":8})"), R"({"status":209,"message":"Multicast Group not found","id":8})");

    // The device the failing update and removal below act on.
    ASSERT_EQ(call("AddDevice", otaa("70b3d57ed0000004", 1, R"(,"name":"kept")")),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000004"})");
    // A reader holding the database: the COMMIT fails, and the request is undone.
    std::string fifo = std::string(getenv("SUITE_SCRATCH")) + "/reader.fifo";
    // Where the reader's output is written, watched for its "holding" line.
    std::string out = std::string(getenv("SUITE_SCRATCH")) + "/reader.out";
    // The named pipe keeps the reader's input open between writes.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // sqlite3 reads its commands from the pipe; stdbuf -oL flushes each output line so the
    // "holding" line reaches the file at once.
    pid_t reader = harness::spawn({"sh", "-c", "exec stdbuf -oL sqlite3 /etc/dbm/tarnd.db <" + fifo}, {}, out);
    // Opening a FIFO for writing blocks until the reader opens it, so the reader is running once
    // this returns.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // The transaction stays open while the pipe stays open, since sqlite3 keeps waiting for more
    // input.
    std::string hold = "BEGIN; SELECT 'holding', count(*) FROM tarnd_conf_dev;\n";
    // The whole command must be written in one call.
    ASSERT_EQ(write(w, hold.data(), hold.size()), ssize_t(hold.size()));
    // The reader has run its SELECT and holds the database before any request is sent.
    ASSERT_TRUE(harness::waitUntil([&] { return harness::readFile(out).find("holding") != std::string::npos; }));
    // Two new devices in one array request, sent while the reader holds the database and again
    // after it ends.
    const std::string two = "[" + otaa("70b3d57ed0000006", 1) + "," + otaa("70b3d57ed0000007", 1) + "]";
    // Both elements fail while the reader holds the database.
    EXPECT_EQ(call("AddDevice", two),
              R"([{"status":201,"message":"General operation failure","deviceEUI":"70b3d57ed0000006"},)"
              R"({"status":201,"message":"General operation failure","deviceEUI":"70b3d57ed0000007"}])");
    // An update is undone, a removal never happens.
    EXPECT_EQ(call("UpdateDevice", R"({"deviceEUI":"70b3d57ed0000004","name":"changed"})"),
              R"({"status":201,"message":"General operation failure","deviceEUI":"70b3d57ed0000004"})");
    // The same EUI twice in one array: the first element fails with 201 and the second answers
    // 206, while the checks below find the device still in memory and in its row.
    EXPECT_EQ(call("RemoveDevice", R"([{"deviceEUI":"70b3d57ed0000004"},{"deviceEUI":"70b3d57ed0000004"}])"),
              R"([{"status":201,"message":"General operation failure","deviceEUI":"70b3d57ed0000004"},)"
              R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000004"}])");
    // Memory keeps the name from before the failed update.
    EXPECT_EQ(Json(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000004"})")).str({"data", "name"}), "kept");
    // The row keeps it too.
    EXPECT_EQ(sql("SELECT dev_name FROM tarnd_conf_dev WHERE dev_eui='70b3d57ed0000004';"), "kept\n");
    // The daemon logs that the request was undone after the failed COMMIT.
    EXPECT_TRUE(daemon_.waitLog("COMMIT failed, the request is undone")) << daemon_.log();
    // Closing the pipe ends sqlite3's input, so it exits and its transaction ends.
    close(w);
    // The reader must end with status 0.
    EXPECT_EQ(harness::waitExit(reader), 0);
    // Neither device from the failed array add is in memory.
    EXPECT_EQ(call("GetDevice", R"({"deviceEUI":"70b3d57ed0000006"})"),
              R"({"status":206,"message":"Endpoint not found","deviceEUI":"70b3d57ed0000006"})");
    // Nor in the rows.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_dev WHERE dev_eui IN ('70b3d57ed0000006','70b3d57ed0000007');"), "0\n");
    // The same request succeeds once the reader is gone.
    EXPECT_EQ(call("AddDevice", two),
              R"([{"status":200,"message":"success","deviceEUI":"70b3d57ed0000006"},)"
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000007"}])");
    // Both rows are there now.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_dev WHERE dev_eui IN ('70b3d57ed0000006','70b3d57ed0000007');"), "2\n");

    // Text with SQL in it is a value like any other.
    const std::string evil = "x'); DROP TABLE tarnd_conf_dev; --";
    // The name holds quotes and SQL text and is accepted.
    EXPECT_EQ(call("AddDevice", otaa("70b3d57ed0000008", 1, R"(,"name":")" + evil + "\"")),
              R"({"status":200,"message":"success","deviceEUI":"70b3d57ed0000008"})");
    // The name is stored exactly as sent.
    EXPECT_EQ(sql("SELECT dev_name FROM tarnd_conf_dev WHERE dev_eui='70b3d57ed0000008';"), evil + "\n");
    // Five rows: the planted 05, kept 04, 06, 07 and this 08; the table was not dropped.
    EXPECT_EQ(sql("SELECT count(*) FROM tarnd_conf_dev;"), "5\n");
}

// The same handlers reached through the API topic instead of the control port.
TEST_F(ManagementApi, SameRequestsOverTheApiTopic)
{
    // Three requests on the topic, expecting three replies: an application with token 1, a device
    // array with a duplicate EUI and a non-object, and the time.
    auto replies = ctltest::apiTopicExchange(
        {R"({"id":"AddApplication","params":{"applicationID":2,"name":"two","type":1},"token":1})",
         std::string(R"({"id":"AddDevice","params":[)") + otaa("70b3d57ed0000001", 2) + "," + otaa("70b3d57ed0000001", 2) +
             ",1]}",
         R"({"id":"GetGpsEpoch"})"},
        3);
    // One reply for each request.
    ASSERT_EQ(replies.size(), 3u);
    // The token is echoed as the last key.
    EXPECT_EQ(replies[0], R"({"status":200,"message":"success","applicationID":2,"data":{"applicationID":2},"token":1})");
    // The array reply for the mixed device request.
    Json mixed(replies[1]);
    // The first element is added.
    EXPECT_EQ(mixed.num({"0", "status"}), 200);
    // The same EUI again gets 202.
    EXPECT_EQ(mixed.num({"1", "status"}), 202);
    // The non-object element gets 201.
    EXPECT_EQ(mixed.num({"2", "status"}), 201);
    // The time request without a token still answers 200.
    EXPECT_EQ(Json(replies[2]).num({"status"}), 200);
    // Only the one device was written, in application 2.
    EXPECT_EQ(sql("SELECT dev_eui, app_id FROM tarnd_conf_dev;"), "70b3d57ed0000001|2\n");
}

}  // namespace
