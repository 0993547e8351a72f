/*
 * Exercises the korvo settings API against a sandboxed UCI store: the JSON document built from
 * section korvo.korvo, the setter that takes such a document, the single-option getters and
 * setters, and the four endpoint strings. Each test starts from the DevconfSandbox fixture, writes
 * the package with config() where it needs one, and reads options back through option(), which
 * reports "(unreadable)" for an absent option. Without the package the getters fall back to
 * built-in values while setters fail, so tests that write first create the section.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devconf.h"
#include "devconf_endpoints.h"
#include "devconf_fixture.h"

namespace {

class KorvoSettings : public DevconfSandbox {
 protected:
  // Copies and frees the heap string from dev_get_korvo_config. A null result becomes an empty
  // string, so the comparison fails visibly.
  static std::string document() {
    char *text = dev_get_korvo_config();
    std::string s = text ? text : "";
    std::free(text);
    return s;
  }
  // Prefixes package and section, so option("ota") reads korvo.korvo.ota.
  static std::string option(const char *name) { return DevconfSandbox::option(std::string("korvo.korvo.") + name); }
};

TEST_F(KorvoSettings, DefaultsWithoutThePackage) {
  // Keys appear in a fixed order: bypassOTA false, stamps zero, then the compiled-in endpoint
  // defaults spliced in by literal concatenation.
  EXPECT_EQ(document(), std::string("{\"bypassOTA\":false,\"timestamp\":0,\"reboot\":0,") +
                            "\"iotcore_endpoint\":\"" DEVCONF_DEFAULT_IOT_ENDPOINT "\"," +
                            "\"api_endpoint\":\"" DEVCONF_DEFAULT_API_ENDPOINT "\"," +
                            "\"ota_endpoint\":\"" DEVCONF_DEFAULT_OTA_ENDPOINT "\"," +
                            "\"log_endpoint\":\"" DEVCONF_DEFAULT_LOG_ENDPOINT "\"}");
  EXPECT_NE(std::string(DEVCONF_DEFAULT_API_ENDPOINT).find("https://"), std::string::npos);
  EXPECT_NE(std::string(DEVCONF_DEFAULT_API_ENDPOINT).find("/upload-api"), std::string::npos);
  EXPECT_EQ(dev_get_korvo_registered(), 0);
  EXPECT_EQ(dev_get_last_config_reset_timestamp(), 0u);
  EXPECT_EQ(dev_get_last_factory_reset_timestamp(), 0u);
  // Unlike the two reset stamps, the multiwan and interface stamps read as 1 when nothing is
  // stored.
  EXPECT_EQ(dev_get_last_multiwan_timestamp(), 1u);
  EXPECT_EQ(dev_get_last_interface_timestamp(), 1u);
  // Writes need the section.
  EXPECT_NE(dev_set_korvo_registered(1), 0);
}

TEST_F(KorvoSettings, DocumentFromStoredValues) {
  config("korvo", R"(config korvo 'korvo'
	option ota '0'
	option lastotaupdate '1700000000'
	option lastreboot '17'
	option iotcore_endpoint 'iot.example.invalid'
	option log_endpoint 'log.example.invalid'
)");
  // Stored ota '0' shows as bypassOTA true, so the flag is the inverse of the option.
  // lastotaupdate and lastreboot map to timestamp and reboot, and endpoints missing from the
  // section keep their defaults.
  EXPECT_EQ(document(), "{\"bypassOTA\":true,\"timestamp\":1700000000,\"reboot\":17,"
                        "\"iotcore_endpoint\":\"iot.example.invalid\","
                        "\"api_endpoint\":\"" DEVCONF_DEFAULT_API_ENDPOINT "\","
                        "\"ota_endpoint\":\"" DEVCONF_DEFAULT_OTA_ENDPOINT "\","
                        "\"log_endpoint\":\"log.example.invalid\"}");
}

TEST_F(KorvoSettings, SetterKeysAndTypes) {
  config("korvo", "config korvo 'korvo'\n\toption ota '1'\n\toption lastotaupdate '5'\n");
  struct Case {
    const char *doc;
    int rc;
    const char *ota, *stamp, *reboot;
  } const cases[] = {
      {R"({"bypassOTA": true})", 0, "0", "5", "(unreadable)"},
      {R"({"bypassOTA": false})", 0, "1", "5", "(unreadable)"},
      {R"({"bypassOTA": true})", 0, "0", "5", "(unreadable)"},
      {R"({"bypassOTA": "yes"})", 0, "1", "5", "(unreadable)"},  // not true: updates allowed
      {R"({"timestamp": "9"})", 0, "1", "5", "(unreadable)"},    // wrong type ignored
      {R"({"timestamp": 9, "reboot": 11})", 0, "1", "9", "11"},
      {R"({"iotcore_endpoint": "x"})", 0, "1", "9", "11"},       // endpoints not taken
      {"not json", 1, "1", "9", "11"},
      {nullptr, 1, "1", "9", "11"},
  };
  // The cases run in order against the same section, so each expected value includes what earlier
  // rows wrote. The third row repeats the first after the second flipped ota back, and the stamp
  // stays 9 once the sixth row set it. Unparsable text and null return 1 and change nothing.
  for (const auto &c : cases) {
    const char *name = c.doc ? c.doc : "(null)";
    EXPECT_EQ(dev_set_korvo_config(c.doc), c.rc) << name;
    EXPECT_EQ(option("ota"), c.ota) << name;
    EXPECT_EQ(option("lastotaupdate"), c.stamp) << name;
    EXPECT_EQ(option("lastreboot"), c.reboot) << name;
  }
  // The document setter never stores endpoints; only the dedicated endpoint setters below do.
  EXPECT_EQ(option("iotcore_endpoint"), "(unreadable)");
}

TEST_F(KorvoSettings, OptionsOneByOne) {
  config("korvo", "config korvo 'korvo'\n");
  // 0x101 has low byte 1, so the option becomes "1". 0x100 has low byte 0 and stores "0".
  EXPECT_EQ(dev_set_korvo_registered(0x101), 0);  // the low byte decides
  EXPECT_EQ(option("registered"), "1");
  EXPECT_EQ(dev_get_korvo_registered(), 1);
  EXPECT_EQ(dev_set_korvo_registered(0x100), 0);
  EXPECT_EQ(option("registered"), "0");
  EXPECT_EQ(dev_get_korvo_registered(), 0);
  config("korvo", "config korvo 'korvo'\n\toption registered '2'\n");
  // Only a stored "1" reads as registered; "2" gives 0.
  EXPECT_EQ(dev_get_korvo_registered(), 0);

  // Stamps above 2^31 survive as unsigned.
  EXPECT_EQ(dev_set_last_config_reset_timestamp(4000000000u), 0);
  // Written as unsigned decimal, so 4000000000 does not wrap to a negative int.
  EXPECT_EQ(option("lastconfigreset"), "4000000000");
  EXPECT_EQ(dev_get_last_config_reset_timestamp(), 4000000000u);
  EXPECT_EQ(dev_set_last_factory_reset_timestamp(2147483648u), 0);
  EXPECT_EQ(dev_get_last_factory_reset_timestamp(), 2147483648u);
  EXPECT_EQ(dev_set_last_multiwan_timestamp(0), 0);
  EXPECT_EQ(dev_get_last_multiwan_timestamp(), 0u);
  // 4294967295 is the largest uint32_t, the top of the range.
  EXPECT_EQ(dev_set_last_interface_timestamp(4294967295u), 0);
  EXPECT_EQ(dev_get_last_interface_timestamp(), 4294967295u);
  EXPECT_EQ(option("network_last_update_time"), "4294967295");
}

TEST_F(KorvoSettings, Endpoints) {
  config("korvo", "config korvo 'korvo'\n");
  char iot[16], api[64], ota[8], log[16];
  // The buffer sizes differ on purpose. iot (16) and ota (8) are shorter than the values set
  // below, while api (64) holds its value whole.
  auto read = [&] { return dev_get_korvo_endpoints(iot, sizeof iot, api, sizeof api, ota, sizeof ota, log, sizeof log); };
  // With none of the four options stored, the call returns 0 and leaves empty strings.
  EXPECT_EQ(read(), 0);
  EXPECT_STREQ(iot, "");

  EXPECT_EQ(dev_set_korvo_iotcore_endpoint("iot.example.invalid"), 0);
  EXPECT_EQ(dev_set_korvo_api_endpoint("https://api.example.invalid/upload-api"), 0);
  EXPECT_EQ(dev_set_korvo_ota_endpoint("ota.example.invalid"), 0);
  // The return is 1 only when all four endpoints were read. With three stored it still returns 0,
  // but the three that exist are filled.
  EXPECT_EQ(read(), 0);  // partial: three of four, those read are filled
  // Fifteen characters plus the terminator fill the 16-byte buffer; ota likewise keeps 7
  // characters.
  EXPECT_STREQ(iot, "iot.example.inv");  // cut to its buffer
  EXPECT_STREQ(api, "https://api.example.invalid/upload-api");
  EXPECT_STREQ(ota, "ota.exa");
  EXPECT_STREQ(log, "");
  EXPECT_EQ(dev_set_korvo_log_endpoint("log"), 0);
  EXPECT_EQ(read(), 1);
  EXPECT_STREQ(log, "log");
  // A null endpoint is refused with 2, distinct from the nonzero code for a missing section.
  EXPECT_EQ(dev_set_korvo_log_endpoint(nullptr), 2);
}

}  // namespace
