#include "appdoc.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace {

const appDocIdent kId{7, "farm", "sensor-1", "0102030405060708", 1700000000};

std::string render(int (*fn)(char *, size_t, const appDocUplinkView &), const appDocUplinkView &v)
{
    char out[APP_DOC_SIZE];
    int n = fn(out, sizeof out, v);
    EXPECT_EQ(static_cast<size_t>(n), strlen(out));
    return out;
}

TEST(AppDoc, NoticesKeepMemberOrder)
{
    char out[APP_DOC_SIZE];
    appDocJoin(out, sizeof out, kId, 0x0201abcd);
    EXPECT_STREQ(out, R"({"applicationID":"7","applicationName":"farm","deviceName":"sensor-1",)"
                      R"("devEUI":"0102030405060708","timestamp":1700000000,"devAddr":"0201abcd"})");
    appDocAck(out, sizeof out, kId, 65535);
    EXPECT_STREQ(out, R"({"applicationID":"7","applicationName":"farm","deviceName":"sensor-1",)"
                      R"("devEUI":"0102030405060708","timestamp":1700000000,"acknowledged":true,"fCnt":65535})");
}

TEST(AppDoc, StatusBatteryExtremes)
{
    struct {
        uint8_t battery;
        const char *tail;
    } cases[] = {
        {0, R"("battery":0,"margin":-5,"externalPowerSource":true,"batteryLevelUnavailable":false,"batteryLevel":0.00})"},
        {127, R"("battery":127,"margin":-5,"externalPowerSource":false,"batteryLevelUnavailable":false,"batteryLevel":50.00})"},
        {255, R"("battery":255,"margin":-5,"externalPowerSource":false,"batteryLevelUnavailable":true,"batteryLevel":100.39})"},
    };
    for (auto &c : cases) {
        char out[APP_DOC_SIZE];
        appDocStatus(out, sizeof out, kId, c.battery, -5);
        std::string s = out;
        EXPECT_EQ(s.substr(s.find("\"battery\"")), c.tail) << int(c.battery);
    }
}

struct UplinkFixture : ::testing::Test {
    std::vector<uint8_t> payload{0x01, 0x67, 0x00, 0xFF};
    appDocRx rx[2]{
        {{8, 7, 6, 5, 4, 3, 2, 1}, 9.25f, -57.4f, 52.5, 13.25, 40, "2026-12-12T10:00:00.123Z"},
        {{0x11, 0, 0, 0, 0, 0, 0, 0xAA}, -3.5f, -110.6f, 0, 0, 0, nullptr},
    };
    appDocUplinkView v{kId, 3, 10, payload.data(), payload.size(), APP_ENC_BASE64,
                       APP_FMT_NONE, false, false, true, {}, 868100000, 5};
};

TEST_F(UplinkFixture, PlainDocument)
{
    EXPECT_EQ(render(appDocUplink, v),
              R"({"applicationID":"7","applicationName":"farm","devEUI":"0102030405060708",)"
              R"("deviceName":"sensor-1","timestamp":1700000000,"fCnt":3,"fPort":10,)"
              R"("data":"AWcA/w==","data_encode":"base64"})");
    v.encoding = APP_ENC_HEXSTR;
    EXPECT_NE(render(appDocUplink, v).find(R"("data":"016700FF","data_encode":"hexstring"})"),
              std::string::npos);
    v.encoding = 5;
    EXPECT_NE(render(appDocUplink, v).find(R"("data":"","data_encode":"hexstring"})"),
              std::string::npos);
}

TEST_F(UplinkFixture, CayenneObjectAndObjectOnly)
{
    v.payloadFormat = APP_FMT_CAYENNE;
    EXPECT_NE(render(appDocUplink, v).find(R"("data_encode":"base64","object":{"temperature":25.5}})"),
              std::string::npos);
    v.onlyDataObject = true;
    EXPECT_EQ(render(appDocUplink, v), R"({"temperature":25.5})");
    // Object-only without Cayenne still sends the whole document.
    v.payloadFormat = APP_FMT_NONE;
    EXPECT_EQ(render(appDocUplink, v).rfind(R"({"applicationID")", 0), 0u);
}

TEST_F(UplinkFixture, RadioInfo)
{
    v.reportRadioInfo = true;
    v.rx = rx;
    EXPECT_NE(render(appDocUplink, v).find(
                  R"("adr":true,"rxInfo":[{"gatewayID":"0102030405060708","loRaSNR":9.2,"rssi":-57,)"
                  R"("location":{"latitude":52.500000,"longitude":13.250000,"altitude":40},)"
                  R"("time":"2026-12-12T10:00:00.123Z"},)"
                  R"({"gatewayID":"aa00000000000011","loRaSNR":-3.5,"rssi":-111,)"
                  R"("location":{"latitude":0.000000,"longitude":0.000000,"altitude":0}}],)"
                  R"("txInfo":{"frequency":868100000,"dr":5}})"),
              std::string::npos);
    v.rx = {};
    EXPECT_NE(render(appDocUplink, v).find(R"("rxInfo":[],)"), std::string::npos);
}

TEST_F(UplinkFixture, OutsideTextIsEscapedAndDocumentParses)
{
    appDocIdent id = kId;
    id.appName = "a\"b\\c";
    id.devName = "line\nbreak\x01";
    v.id = id;
    v.reportRadioInfo = true;
    rx[0].time = "t\"x";
    v.rx = rx;
    std::string doc = render(appDocUplink, v);
    json_object *o = json_tokener_parse(doc.c_str());
    ASSERT_NE(o, nullptr) << doc;
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "applicationName")), "a\"b\\c");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "deviceName")), "line\nbreak\x01");
    json_object_put(o);
}

TEST(AppDoc, DocumentIsCutAtBufferEnd)
{
    char out[40];
    int n = appDocJoin(out, sizeof out, kId, 1);
    EXPECT_EQ(n, 39);
    EXPECT_EQ(strlen(out), 39u);
}

TEST(AppDoc, KtrpUplink)
{
    const uint8_t data[] = {0xDE, 0xAD, 0xBE, 0xEF};
    char out[APP_DOC_SIZE];
    appDocKtrpUplink(out, sizeof out, kId, 201, data, sizeof data, APP_ENC_HEXSTR);
    EXPECT_STREQ(out, R"({"applicationID":"7","applicationName":"farm","devEUI":"0102030405060708",)"
                      R"("deviceName":"sensor-1","timestamp":1700000000,"fPort":201,)"
                      R"("data":"DEADBEEF","size":4,"data_encode":"hexstring"})");
}

} // namespace
