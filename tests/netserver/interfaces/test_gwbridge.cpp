// Gateway list and bridge configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "evloop.h"
#include "gwbridge.h"
#include "mqttev.h"
#include "tarnd.h"

namespace {

// Builds a create request whose eight EUI bytes run first, first+1, up to first+7. The tests
// expect the gateway to print them last byte first, so request(1) shows as "0807060504030201" and
// request(0x11) as "1817161514131211".
gwGatewayCreateReq request(uint8_t first, const char *name = "", uint32_t kind = GW_KIND_UDP) {
    gwGatewayCreateReq r{};
    for (int i = 0; i < 8; i++) r.eui[i] = uint8_t(first + i);
    // snprintf cuts the name to the request's buffer and always terminates it, so the default
    // empty name leaves it blank.
    snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    return r;
}

// Returns the EUI strings in the order gwBridgeForEachGateway visits them, which these tests
// expect to be newest first.
std::vector<std::string> listed() {
    std::vector<std::string> out;
    // The lambda captures nothing, so it converts to the plain callback pointer; the vector
    // reaches it through the void pointer argument instead.
    gwBridgeForEachGateway([](gwGateway *gw, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(gw->euiStr); },
                           &out);
    return out;
}

// Owns a parsed json-c document and releases it with json_object_put when the test ends, so
// gwBridgeConfigInit only borrows it.
struct JsonDoc {
    json_object *doc;
    explicit JsonDoc(const char *text) : doc(json_tokener_parse(text)) {}
    ~JsonDoc() { json_object_put(doc); }
};

class GwBridge : public ::testing::Test {
protected:
    // The gateway list is process-wide state, reached without any handle, so it is emptied before
    // and after each test to keep tests independent.
    void SetUp() override { gwManagerClear(); }
    void TearDown() override { gwManagerClear(); }
};

TEST_F(GwBridge, CreateKeepsTheFirstRecordPerEuiNewestFirst) {
    gwGatewayCreateReq a = request(1, "first"), b = request(0x11, "second");
    gwGateway *ga = gwBridgeCreateGateway(&a);
    ASSERT_TRUE(ga);
    EXPECT_STREQ(ga->euiStr, "0807060504030201");
    EXPECT_EQ(gwBridgeCreateGateway(&b)->kind, uint32_t(GW_KIND_UDP));
    gwGatewayCreateReq again = request(1, "other", GW_KIND_MQTT);
    // A second create for a known EUI returns the existing record and leaves its name and kind as
    // first given, so the list still holds only two entries.
    EXPECT_EQ(gwBridgeCreateGateway(&again), ga);
    EXPECT_STREQ(ga->name, "first");
    EXPECT_EQ(ga->kind, uint32_t(GW_KIND_UDP));
    EXPECT_EQ(listed(), (std::vector<std::string>{"1817161514131211", "0807060504030201"}));
    EXPECT_EQ(gwBridgeGetGateway(a.eui), ga);
}

TEST_F(GwBridge, NameAndDescriptionAreCut) {
    gwGatewayCreateReq r = request(1);
    // Fills the whole name array with no terminator; the create call is expected to keep 63 name
    // and 127 description characters and terminate both.
    memset(r.name, 'n', sizeof r.name);  // not even terminated
    memset(r.desc, 'd', sizeof r.desc);
    gwGateway *gw = gwBridgeCreateGateway(&r);
    EXPECT_EQ(std::string(gw->name), std::string(63, 'n'));
    EXPECT_EQ(std::string(gw->desc), std::string(127, 'd'));
}

TEST_F(GwBridge, RemoveUnlinksAndCancelsPendingDownlinks) {
    gwGatewayCreateReq a = request(1), b = request(0x11), c = request(0x21);
    gwBridgeCreateGateway(&a);
    gwGateway *gb = gwBridgeCreateGateway(&b);
    gwBridgeCreateGateway(&c);
    // Two downlinks waiting for TX_ACK, their timers armed.
    evloopTimeout other;
    // A separate, longer timer whose callback does nothing; it serves only as a neighbour for the
    // checks made after the removal.
    evloopTimeoutInit(&other, "other", [](void *) {}, nullptr);
    evloopTimeoutRegister(&other, 5, 0);
    evloopTimeout *ackTimers[2];
    for (int i = 0; i < 2; i++) {
        // Each downlink is heap allocated and referred to only by the gateway's list; its ack
        // timer fails the test if it ever fires, so the removal must cancel it before it expires.
        auto *d = new gwBridgeDownlink{};
        ackTimers[i] = &d->ackTimer;
        d->gw = gb;
        evloopTimeoutInit(&d->ackTimer, "gwBridgeDownlinkAckTimeout", [](void *) { FAIL(); }, d);
        evloopTimeoutRegister(&d->ackTimer, 1, 0);
        // Appends to the gateway's doubly linked downlink list: the first node becomes dlHead, and
        // each later one is linked after the old tail.
        d->prev = gb->dlTail;
        (gb->dlTail ? gb->dlTail->next : gb->dlHead) = d;
        gb->dlTail = d;
    }
    // Removing the middle gateway b leaves c and a, still newest first.
    gwBridgeRemoveGateway(b.eui);
    EXPECT_EQ(listed(), (std::vector<std::string>{"2827262524232221", "0807060504030201"}));
    // Armed ones would still sit in the timeout list just before it.
    EXPECT_NE(other.prev, ackTimers[0]);
    EXPECT_NE(other.prev, ackTimers[1]);
    // other lives on the stack, so it must leave the loop's timeout list before the test returns.
    evloopTimeoutCancel(&other);

    gwGatewayCreateReq unknown = request(0x31);
    // Removing an EUI that was never created changes nothing.
    gwBridgeRemoveGateway(unknown.eui);
    EXPECT_EQ(listed().size(), 2u);
    gwBridgeRemoveGateway(a.eui);
    gwBridgeRemoveGateway(c.eui);
    EXPECT_TRUE(listed().empty());
}

// The callback removes each gateway while it is being visited; the walk must still reach all
// three, once each.
TEST_F(GwBridge, ForEachAllowsRemovingTheVisitedGateway) {
    for (uint8_t f : {1, 0x11, 0x21}) {
        gwGatewayCreateReq r = request(f);
        gwBridgeCreateGateway(&r);
    }
    int visits = 0;
    gwBridgeForEachGateway(
        [](gwGateway *gw, void *arg) {
            ++*static_cast<int *>(arg);
            gwBridgeRemoveGateway(gw->eui);
        },
        &visits);
    EXPECT_EQ(visits, 3);
    EXPECT_TRUE(listed().empty());
}

TEST_F(GwBridge, ConfigurationDefaults) {
    JsonDoc doc(R"({"gwbridge":{}})");
    gwBridgeConfigInit(doc.doc);
    const gwBridgeConfig &c = gwBridgeStateGet()->cfg;
    EXPECT_EQ(c.udpPort, 1700);
    EXPECT_STREQ(c.udpBindIp, "0.0.0.0");
    EXPECT_STREQ(c.brokerIp, "0.0.0.0");
    EXPECT_EQ(c.brokerPort, 1883);
    EXPECT_EQ(strncmp(c.clientId, "tarnwick-", 9), 0);
    EXPECT_EQ(c.mqttVersion311, 0);
    EXPECT_EQ(c.cleanSession, 1);
    EXPECT_EQ(c.retain, 0);
    EXPECT_EQ(c.qos, 1);
    EXPECT_EQ(c.keepalive, 10);
    EXPECT_STREQ(c.uplinkTopic, "gateway/#");
    EXPECT_STREQ(c.statsTopic, "gateway/#");
    EXPECT_STREQ(c.tlsVersion, "tlsv1");
    EXPECT_EQ(c.proto, GW_PROTO_JSON);
}

TEST_F(GwBridge, ConfigurationFromTheDocument) {
    // Numeric settings are read whether they come as strings ("1698") or as numbers (8883). The
    // gwlist has five entries, but the third repeats the second's EUI written with colons.
    JsonDoc doc(R"({"gwbridge":{
        "udp_bind_ip":"127.0.0.1","udp_port":"1698","broker_ip":"10.0.0.1","broker_port":8883,
        "client_id":"gwbackend-x","mqtt_version":"3.1.1","qos":"2","clean_session":"0","retain":"1",
        "keepalive":"30","proto":"protobuf-v4",
        "mqtt_topic":{"uplink_topic_template":"gateway/0102/rx","stats_topic_template":"gateway/0102/stats"},
        "mqtt_auth":{"enable":1,"username":"u","password":"p","ca_cert":"/etc/tarnd/gwca.crt","tls_version":"sslv3"},
        "gwlist":[
          {"eui":"a0a1a2a3a4a5a6a7","proto":"local"},
          {"eui":"0102030405060708","name":"gw one","description":"roof","latitude":46.5,"longitude":6.6,"altitude":400,"proto":"udp"},
          {"eui":"01:02:03:04:05:06:07:08","name":"duplicate","proto":"mqtt"},
          {"eui":"1112131415161718","proto":"mqtt"},
          {"eui":"2122232425262728","proto":"lorawan"}]}})");
    gwBridgeConfigInit(doc.doc);
    const gwBridgeConfig &c = gwBridgeStateGet()->cfg;
    EXPECT_EQ(c.udpPort, 1698);
    EXPECT_STREQ(c.udpBindIp, "127.0.0.1");
    EXPECT_STREQ(c.brokerIp, "10.0.0.1");
    EXPECT_EQ(c.brokerPort, 8883);
    EXPECT_STREQ(c.clientId, "gwbackend-x");
    EXPECT_EQ(c.mqttVersion311, 1);
    EXPECT_EQ(c.qos, 2);
    EXPECT_EQ(c.cleanSession, 0);
    EXPECT_EQ(c.retain, 1);
    EXPECT_EQ(c.keepalive, 30);
    EXPECT_EQ(c.proto, GW_PROTO_PROTOBUF_V4);
    EXPECT_STREQ(c.uplinkTopic, "gateway/0102/rx");
    // No downlink topic is given, so it keeps the default "gateway/#".
    EXPECT_STREQ(c.downlinkTopic, "gateway/#");
    EXPECT_EQ(c.authEnable, 1);
    EXPECT_STREQ(c.username, "u");
    EXPECT_STREQ(c.caCert, "/etc/tarnd/gwca.crt");
    EXPECT_STREQ(c.caPath, "");
    // "sslv3" is not an accepted version, so the default stays.
    EXPECT_STREQ(c.tlsVersion, "tlsv1") << "only tlsv1, tlsv1.1 and tlsv1.2 are taken";

    // The colon-written duplicate is dropped, which leaves four gateways, newest first.
    EXPECT_EQ(listed(), (std::vector<std::string>{"2122232425262728", "1112131415161718", "0102030405060708",
                                                  "a0a1a2a3a4a5a6a7"}));
    // The text "0102030405060708" is stored byte-reversed, so its record is found with the bytes 8
    // down to 1.
    uint8_t eui[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    gwGateway *gw = gwBridgeGetGateway(eui);
    ASSERT_TRUE(gw);
    EXPECT_STREQ(gw->name, "gw one") << "the first entry of an EUI wins";
    EXPECT_STREQ(gw->desc, "roof");
    EXPECT_EQ(gw->kind, uint32_t(GW_KIND_UDP));
    EXPECT_DOUBLE_EQ(gw->latitude, 46.5);
    EXPECT_EQ(gw->altitude, 400);
    uint8_t local[8] = {0xa7, 0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1, 0xa0};
    EXPECT_EQ(gwBridgeGetGateway(local)->kind, uint32_t(GW_KIND_LOCAL));
    uint8_t other[8] = {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
    // An unrecognised proto such as "lorawan" still creates the gateway, with kind
    // GW_KIND_UNKNOWN.
    EXPECT_EQ(gwBridgeGetGateway(other)->kind, uint32_t(GW_KIND_UNKNOWN));
}

TEST_F(GwBridge, MissingPartsKeepTheDefaults) {
    // Neither text adds gateways: the first has no gwbridge member, and the second has a gwlist
    // that is a single object rather than an array.
    for (const char *text : {"{}", R"({"gwbridge":{"udp_port":"1698","gwlist":{"eui":"0102030405060708"}}})"}) {
        JsonDoc doc(text);
        gwBridgeConfigInit(doc.doc);
        EXPECT_STREQ(gwBridgeStateGet()->cfg.uplinkTopic, "gateway/#");
        EXPECT_TRUE(listed().empty()) << "a gwlist that is not an array adds nothing";
    }
    // A null document resets the settings: udpPort returns to 1700 although the previous document
    // set 1698.
    gwBridgeConfigInit(nullptr);
    EXPECT_EQ(gwBridgeStateGet()->cfg.udpPort, 1700);
}

}  // namespace

namespace {

// Starting the bridge in a child: set-up failures end the process.
void startBridge(const char *config) {
    // Runs inside the EXPECT_EXIT child, so a set-up step that ends the process is seen as its
    // exit code and output.
    json_object *doc = json_tokener_parse(config);
    tarndEventInit();
    mqttEvInit();
    // gwBridgeInit runs with this document installed as the configuration; the document is removed
    // again before json_object_put frees it, so nothing is left pointing at released memory.
    tarndConfigSet(doc);
    gwBridgeInit(1);
    gwBridgeInit(1);  // a second start changes nothing
    tarndConfigSet(nullptr);
    json_object_put(doc);
    gwBridgeDeinit();
    // Exit code 0 is reached only if both starts and the shutdown returned.
    exit(0);
}

// Port 17000 keeps this test clear of the port that the next test holds.
TEST(GwBridgeStart, TlsWithTheDefaultVersionStarts) {
    // The installed libmosquitto refuses "tlsv1", the configured default.
    EXPECT_EXIT(startBridge(R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":"17000",
        "broker_ip":"127.0.0.1","mqtt_auth":{"enable":0,"ca_path":"/etc/ssl/certs","tls_version":"tlsv1"}}})"),
                ::testing::ExitedWithCode(0), "");
}

TEST(GwBridgeStart, PortInUseEndsTheWorker) {
    // Holds UDP port 17001 on loopback, so the bridge's own bind to the same address fails; the
    // child must then exit with code 1 and print "bind sock error".
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(17001);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EXIT(startBridge(R"({"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":"17001"}})"),
                ::testing::ExitedWithCode(1), "bind sock error");
    // The socket is closed only after the child has finished.
    close(fd);
}

}  // namespace
