/*
 * Checks that nsConfigInit turns a JSON configuration into LoRaWAN parameters (lwParams),
 * applications, devices and multicast groups. It also checks that nwkSrvInit stays idle without a
 * document. A parameterised suite feeds the same settings once as strings and once as numbers and
 * booleans, and both must produce identical records. load() resets the records before parsing, so
 * every call starts empty. nsConfigInit returns 1 when the server is enabled, and 0 when the
 * document is missing, lacks the top-level section or disables the server.
 */
#include "module.h"
#include "nwksrv.h"
#include "region/region.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

namespace {

// The same configuration as the builder writes it (strings) and as a -C
// file may carry it (numbers and booleans).
const char *kStringForm = R"({"tarnd":{"enable":"1",
  "lorawan":{"region":"EU868","region_variation":"1","mac_cmd_disable":"1","adr_enable":"1",
    "network_id":"5","dl_pwr":"14","Rx2Frequency":"869525000","Rx2Datarate":"3",
    "RECEIVE_DELAY1":"2","DisableFcntCheck":"1","stat_interval":"0"},
  "application":[{"id":"7","name":"farm","auth_mode":"1","app_eui":"70b3d57ed00000ff",
    "app_key":"00CF3BA3E3CC6CC2887CA4115725F521","auto_add":"0","data_encode":"hexstr",
    "PayloadFormat":"cayenneLPP","OnlyDataObject":"1","ReportRadioInfo":"1",
    "http":{"enable":"1","http_headers":["X-Key: abc"],"UplinkUrl":"http://127.0.0.1:9/up",
      "http_max_connection":4,"http_max_queue":16},
    "devices":[
      {"dev_eui":"70b3d57ed0001001","name":"soil-1","Class":"C","activation":"OTAA",
       "app_key":"0FC6D1207101BA3E6C3D096E4657EA9A","valid_fcnt":true,"fcntwidth":"16",
       "ktrp":"1","loRaMacVersion":"1.0.3","loRaRegionalParamsReversion":"A"},
      {"dev_eui":"70b3d57ed0001002","name":"soil-2","Class":"A","activation":"ABP",
       "dev_addr":"02aa0001","network_session_key":"2B7E151628AED2A6ABF7158809CF4F3C",
       "app_session_key":"00112233445566778899AABBCCDDEEFF"},
      {"name":"no eui"}, 5]}],
  "mcast_group":[{"id":"3","name":"lamps","class":"B","periodicity":"4","frequency":"869525000",
    "data_rate":"3","dev_addr":"01abcdef","nwks_key":"2B7E151628AED2A6ABF7158809CF4F3C",
    "apps_key":"00112233445566778899AABBCCDDEEFF","description":"street"}]}})";

const char *kNumberForm = R"({"tarnd":{"enable":true,
  "lorawan":{"region":"EU868","mac_cmd_disable":true,"adr_enable":1,
    "network_id":5,"dl_pwr":14,"Rx2Frequency":869.525,"Rx2Datarate":3,
    "RECEIVE_DELAY1":2000000,"DisableFcntCheck":true,"stat_interval":-1},
  "application":[{"id":7,"name":"farm","auth_mode":1,"app_eui":"70b3d57ed00000ff",
    "app_key":"00CF3BA3E3CC6CC2887CA4115725F521","auto_add":false,"data_encode":"hexstr",
    "PayloadFormat":"cayenneLPP","OnlyDataObject":true,"ReportRadioInfo":true,
    "http":{"enable":true,"http_headers":["X-Key: abc"],"UplinkUrl":"http://127.0.0.1:9/up",
      "http_max_connection":4,"http_max_queue":16},
    "devices":[
      {"dev_eui":"70b3d57ed0001001","name":"soil-1","Class":2,"activation":"otaa",
       "app_key":"0FC6D1207101BA3E6C3D096E4657EA9A","valid_fcnt":true,"fcntwidth":16,
       "ktrp":true,"loRaMacVersion":"1.0.3","loRaRegionalParamsReversion":"A"},
      {"dev_eui":"70b3d57ed0001002","name":"soil-2","Class":0,"activation":"abp",
       "dev_addr":"02aa0001","network_session_key":"2B7E151628AED2A6ABF7158809CF4F3C",
       "app_session_key":"00112233445566778899AABBCCDDEEFF"},
      {"name":"no eui"}, 5]}],
  "mcast_group":[{"id":3,"name":"lamps","class":1,"periodicity":4,"frequency":869525000,
    "data_rate":3,"dev_addr":"01abcdef","nwks_key":"2B7E151628AED2A6ABF7158809CF4F3C",
    "apps_key":"00112233445566778899AABBCCDDEEFF","description":"street"}]}})";

// Starts from empty records, parses text (null text passes a null document) and returns
// nsConfigInit's result. A parse failure on non-null text fails the test, but the resulting null
// is still passed on.
int load(const char *text)
{
    nsRecordsInit();
    json_object *doc = text ? json_tokener_parse(text) : nullptr;
    EXPECT_TRUE(!text || doc);
    int rc = nsConfigInit(doc);
    json_object_put(doc);
    return rc;
}

// Returns the byte at position byteFromMsb of a hex string, counted from its first two characters:
// e("70b3d57ed0001001", 0) is 0x70 and index 7 is 0x01.
uint8_t e(const char *hex, int byteFromMsb) { return static_cast<uint8_t>(std::stoul(std::string(hex + 2 * byteFromMsb, 2), nullptr, 16)); }

class ConfigForms : public ::testing::TestWithParam<const char *> {
protected:
    // Resets the records after each form so the second run starts empty.
    void TearDown() override { nsRecordsInit(); }
};

TEST_P(ConfigForms, LoadsRecordsAndParameters)
{
    ASSERT_EQ(load(GetParam()), 1);
    EXPECT_EQ(nsEnabled(), 1);
    EXPECT_EQ(lwParams.region, LW_REGION_EU868);
    EXPECT_EQ(lwParams.macCmdDisable, 1);
    EXPECT_EQ(lwParams.adrEnable, 1);
    EXPECT_EQ(lwParams.networkId, 5);
    EXPECT_EQ(lwParams.dlPwr, 14);
    EXPECT_EQ(lwParams.rx2Freq, 869525000u);
    EXPECT_EQ(lwParams.rx2Dr, 3);
    EXPECT_EQ(lwParams.receiveDelay1, 2000000u);
    EXPECT_TRUE(nsFcntCheckDisabled());
    // Both "0" and -1 for stat_interval end at the 600-second default.
    EXPECT_EQ(nsStatIntervalGet(), 600u);

    nsApplication *app = nsApplicationGetById(7);
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->name, "farm");
    EXPECT_EQ(app->authMode, 1u);
    // EUIs are kept least significant byte first: the configured 70b3d57ed00000ff puts 0xff in
    // eui[0] and 0x70 in eui[7].
    EXPECT_EQ(app->eui[0], 0xff);
    EXPECT_EQ(app->eui[7], 0x70);
    EXPECT_EQ(app->key[15], 0x0F);
    EXPECT_EQ(app->intgr.dataEncode, NS_ENCODE_HEXSTR);
    EXPECT_EQ(app->intgr.payloadFormat, NS_PAYLOAD_CAYENNE);
    EXPECT_EQ(app->intgr.dataObjOnly, 1);
    EXPECT_EQ(app->intgr.reportRadioInfo, 1);
    EXPECT_EQ(app->intgr.http.enable, 1);
    EXPECT_STREQ(app->intgr.http.headers[0], "X-Key: abc");
    EXPECT_STREQ(app->intgr.http.uplinkUrl, "http://127.0.0.1:9/up");
    EXPECT_EQ(app->intgr.http.maxConnection, 4);
    EXPECT_EQ(app->intgr.http.maxQueue, 16);
    // Only the two entries with a DevEUI count; the entry without one and the bare number 5 in the
    // list are skipped.
    EXPECT_EQ(app->moteCount, 2u);

    // Rebuilds the DevEUIs in the reversed order the records use, so index 7 receives the first
    // hex byte.
    uint8_t otaaEui[8], abpEui[8];
    for (int i = 0; i < 8; i++) {
        otaaEui[7 - i] = e("70b3d57ed0001001", i);
        abpEui[7 - i] = e("70b3d57ed0001002", i);
    }
    nsMote *otaa = nsMoteGetByDevEui(otaaEui);
    ASSERT_NE(otaa, nullptr);
    EXPECT_STREQ(otaa->cfg.name, "soil-1");
    EXPECT_EQ(otaa->cfg.moteClass, NS_CLASS_C);
    EXPECT_EQ(otaa->cfg.joinMode, NS_JOIN_OTAA);
    EXPECT_EQ(otaa->cfg.appKey[0], 0x0F);
    EXPECT_EQ(otaa->cfg.fcntWidth, NS_FCNT_16);
    EXPECT_EQ(otaa->cfg.validFcnt, 1u);
    EXPECT_EQ(otaa->cfg.ktrp, 1u);
    EXPECT_EQ(otaa->cfg.macVersion, NS_MAC_1_0_3);
    // Regional parameters revision "A" is stored as 0.
    EXPECT_EQ(otaa->cfg.regParamsRev, 0u);
    EXPECT_EQ(otaa->online, 0);

    nsMote *abp = nsMoteGetByDevEui(abpEui);
    ASSERT_NE(abp, nullptr);
    EXPECT_EQ(abp->cfg.joinMode, NS_JOIN_ABP);
    // The ABP device has no fcntwidth, so it keeps 32-bit counters.
    EXPECT_EQ(abp->cfg.fcntWidth, NS_FCNT_32);
    EXPECT_EQ(abp->cfg.abpDevAddr, 0x02aa0001u);
    EXPECT_EQ(abp->cfg.abpNwkSKey[0], 0x2B);
    EXPECT_EQ(abp->cfg.abpAppSKey[15], 0xFF);
    // ABP devices from the configuration are online and indexed by their dev_addr right after
    // loading.
    EXPECT_EQ(nsMoteGetByDevAddr(0x02aa0001), abp);

    nsMcastGroup *g = nsMcastGroupGetByName("lamps");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->id, 3u);
    // Both "B" and 1 for the group class give mcClass 1.
    EXPECT_EQ(g->mcClass, 1u);
    EXPECT_EQ(g->periodicity, 4);
    EXPECT_EQ(g->freq, 869525000u);
    EXPECT_EQ(g->dr, 3);
    EXPECT_EQ(g->devAddr, 0x01abcdefu);
    EXPECT_STREQ(g->desc, "street");
}

INSTANTIATE_TEST_SUITE_P(Forms, ConfigForms, ::testing::Values(kStringForm, kNumberForm));

TEST(NsConfig, DisabledOrMissing)
{
    // A null document and a document without the section both return 0.
    EXPECT_EQ(load(nullptr), 0);
    EXPECT_EQ(load(R"({"gwbridge":{}})"), 0);
    // Disabled: records are loaded all the same, the server stays idle.
    EXPECT_EQ(load(R"({"tarnd":{"enable":"0","lorawan":{},
        "application":[{"id":2,"name":"x","devices":[]}]}})"), 0);
    // Disabled: load returns 0 and nsEnabled stays 0, yet application 2 is in the records.
    EXPECT_EQ(nsEnabled(), 0);
    EXPECT_NE(nsApplicationGetById(2), nullptr);
    // Without "dl_pwr" downlinks leave at the power the UCI route writes.
    EXPECT_EQ(load(R"({"tarnd":{"enable":1,"lorawan":{"region":"EU868"},"application":[]}})"), 1);
    EXPECT_EQ(lwParams.dlPwr, 20);
    nsRecordsInit();
    // Unknown region: records still load.
    EXPECT_EQ(load(R"({"tarnd":{"enable":1,"lorawan":{"region":"XX999"},"application":[]}})"), 1);
    nsRecordsInit();
}

} // namespace

namespace {

// Without a configuration document (none is held outside the worker's
// start-up) the server stays idle: no listener takes uplinks.
TEST(NwkSrvInit, IdleWithoutDocumentAndOnlyOnce)
{
    // Sets up the module event tables before calling nwkSrvInit twice. With no configuration
    // document no handler takes events, so creating one fails with -1 and the server reports
    // itself disabled.
    mdInit();
    mdEventTableRegister(1, 5);
    mdEventTableRegister(5, 2);
    nwkSrvInit();
    nwkSrvInit();
    nsRxPacket pkt{};
    EXPECT_EQ(mdCreateEvent(1, 1, 2, &pkt, sizeof pkt), -1);
    EXPECT_EQ(nsEnabled(), 0);
    nsRecordsInit();
}

} // namespace
