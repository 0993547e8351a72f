/*
 * Tests how the board's e-label and feature records are built, either from the ulbex UCI package
 * or, when that package gives no board name, from two ioctl requests to /dev/quelm served here by
 * FakeBoardDevice. The records are checked field by field through small offset helpers, and the
 * system info summary is checked on top of both sources together with /etc/openwrt_release.
 * Further tests cover device failures with retry, limits on module rows and capability words, the
 * hex and UCI-map helpers and the software version reader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_device.h"
#include "devconf.h"
#include "devconf_fixture.h"
#include "harness/devconf_support.h"

namespace {

using harness::devconf::FakeBoardDevice;
using Fail = FakeBoardDevice::Fail;

// Every option the record tests read; the two lora_module sections give one interface row each.
const char *kUlbex = R"(config dev 'dev'
	option name 'GWX-A4'
	option oemname 'Quorvane GW'
	option sn 'SN0001'
	option mode 'M1'
	option macaddr 'AC:1F:09:00:00:01'
	option manu_date '2024-05-01'
	option macaddr_cnt '2'
	option customer_code 'CUSTOMER'
	option gw_eui 'ac1f09fffe000001'
	option prodkey 'pk'
	option secret 'sec'
	option elabel_ver '3'
	option SDcardpath '/mnt/sd'
	option core 'MBX-2'
	option caps 'gps lte'

config lora 'lora'
	option NB '2'
	option band 'EU868'
	option module 'LMX-1'
	option radio_model 'SX1257'

config lora_module0 'lora_module0'
	option intf_type 'spi'
	option rst_pin '11'

config lora_module1 'lora_module1'
	option intf_type 'pcie'
	option rst_pin '12'

config wwan 'wwan'
	option type '1'
	option rst_pin '21'
	option pwrkey_pin '24'

config i2c 'i2c'
	option sda_pin '4'
	option scl_pin '5'

config gps 'gps'
	option model 'ubx'
	option intf_path '/dev/ttyS1'
)";

const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }
// memcpy reads a 32-bit field at any offset without an aligned load, in host byte order.
uint32_t u32At(const void *record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes(record) + offset, sizeof v);
  return v;
}
// strnlen bounds the read to the field width, so a field filled to its end without a terminator
// still reads correctly.
std::string textAt(const void *record, size_t offset, size_t width) {
  const char *p = reinterpret_cast<const char *>(bytes(record) + offset);
  return std::string(p, strnlen(p, width));
}

// A module record as /dev/quelm serves it.
std::vector<uint8_t> moduleElabel() {
  // 577 bytes, the size the e-label request carries; fields sit at the offsets the tests read back
  // from DEV_ELBL_INFO.
  std::vector<uint8_t> r(577, 0);
  std::memcpy(&r[0x000], "GWX-A5", 6);
  std::memcpy(&r[0x020], std::string(32, 'O').data(), 32);  // fills its field, no terminator
  std::memcpy(&r[0x040], "SN-DEV", 6);
  const uint8_t mac[] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(&r[0x080], mac, 6);
  std::memcpy(&r[0x086], mac, 6);
  std::memcpy(&r[0x180], "0011223344556677", 16);
  r[0x240] = 7;  // the module's version byte
  return r;
}

std::vector<uint8_t> moduleFeatures() {
  // 308 bytes, the features request size; bytes 41, 42, 64 and 140 are the offsets FromUci checks
  // for Ethernet ports, LoRa modules, band and LTE.
  std::vector<uint8_t> r(308, 0);
  std::memcpy(&r[0], "GWX-A5", 6);
  r[41] = 1;
  r[42] = 2;
  uint32_t band = 2;
  std::memcpy(&r[64], &band, 4);
  r[140] = 1;
  r[307] = 0;
  return r;
}

class Elabel : public DevconfSandbox {};

TEST_F(Elabel, RequestNumbersCarryTheRecordSizes) {
  // The sizes must equal the record lengths so whole records are copied.
  EXPECT_EQ(_IOC_SIZE(devconf::kQuelmGetElabel), 577u);
  EXPECT_EQ(_IOC_SIZE(devconf::kQuelmGetFeatures), 308u);
  EXPECT_EQ(_IOC_TYPE(devconf::kQuelmGetElabel), 'F');
  EXPECT_EQ(_IOC_NR(devconf::kQuelmGetFeatures), 1u);
  EXPECT_EQ(_IOC_DIR(devconf::kQuelmGetElabel), unsigned{_IOC_READ});
#if defined(__x86_64__)
  // Read (0x80000000) | 577 << 16 (0x02410000) | 'F' << 8 (0x4600) | 0 gives 0x82414600; features
  // use 308 << 16 (0x01340000) and number 1, giving 0x81344601.
  EXPECT_EQ(devconf::kQuelmGetElabel, 0x82414600ul);
  EXPECT_EQ(devconf::kQuelmGetFeatures, 0x81344601ul);
#endif
}

TEST_F(Elabel, FromUci) {
  config("ulbex", kUlbex);
  // The fake holds records but, with a board name in UCI, must never be opened.
  FakeBoardDevice device(moduleElabel(), moduleFeatures());
  const DEV_ELBL_INFO *e = dev_get_elabel_info();
  ASSERT_NE(e, nullptr);
  // A second call returns the same pointer, so the record is built once.
  EXPECT_EQ(dev_get_elabel_info(), e);  // cached
  struct Text {
    size_t offset, width;
    const char *text;
  } const texts[] = {
      {0x000, 32, "GWX-A4"}, {0x020, 32, "Quorvane GW"}, {0x040, 32, "SN0001"}, {0x060, 32, "M1"},
      {0x08c, 16, "2024-05-01"}, {0x10c, 8, "2"}, {0x154, 4, "CUS"},  // cut to width - 1
      {0x180, 64, "ac1f09fffe000001"}, {0x1c0, 64, "pk"}, {0x200, 64, "sec"}, {0x240, 64, "/mnt/sd"},
  };
  // Each text is compared up to its field width; the customer code field of 4 keeps three
  // characters.
  for (const auto &t : texts) EXPECT_EQ(textAt(e, t.offset, t.width), t.text) << std::hex << t.offset;
  const uint8_t mac[] = {0xac, 0x1f, 0x09, 0x00, 0x00, 0x01};
  // macaddr is parsed into six bytes at 0x080.
  EXPECT_EQ(std::memcmp(bytes(e) + 0x080, mac, 6), 0);
  EXPECT_EQ(std::memcmp(bytes(e) + 0x086, "AC:1F\0", 6), 0);  // the text's first five characters
  EXPECT_EQ(bytes(e)[0x280], 1);  // filled from UCI
  EXPECT_EQ(device.opens(), 0);

  const DEV_FC_INFO *fc = dev_get_board_features();
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(bytes(fc)[41], 2);   // Ethernet ports from the MAC count
  EXPECT_EQ(bytes(fc)[42], 2);   // LoRa modules
  EXPECT_EQ(u32At(fc, 64), 2u);  // EU868
  EXPECT_EQ(u32At(fc, 44), 0u);  // LMX-1
  EXPECT_EQ(u32At(fc, 72), 1u);  // SX1257
  EXPECT_EQ(u32At(fc, 76), 0u);  // module 0: spi
  EXPECT_EQ(bytes(fc)[80], 11);
  EXPECT_EQ(u32At(fc, 84), 0u);  // module 1: unknown interface leaves 0
  EXPECT_EQ(bytes(fc)[88], 12);
  EXPECT_EQ(u32At(fc, 48), 1u);  // LTE kind
  EXPECT_EQ(bytes(fc)[140], 1);
  EXPECT_EQ(bytes(fc)[141], 21);
  // Bytes 140, 141 and 144 carry 1, the reset pin 21 and the power-key pin 24 from the wwan
  // section; 142 stays 0.
  EXPECT_EQ(bytes(fc)[142], 0);
  EXPECT_EQ(bytes(fc)[144], 24);
  EXPECT_EQ(bytes(fc)[145], 5);  // SCL
  EXPECT_EQ(bytes(fc)[146], 4);  // SDA
  EXPECT_EQ(textAt(fc, 147, 128), "/dev/ttyS1");
  EXPECT_EQ(textAt(fc, 275, 32), "ubx");
  EXPECT_EQ(device.opens(), 0);

  devman_system_info info;
  // Filled with 0x5a so every expected string must have been written and terminated by the call.
  std::memset(&info, 0x5a, sizeof info);
  harness::writeFile("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='2.0.1_build5'\n"
                                             "DISTRIB_REVISION='r1234-abcdef'\n");
  EXPECT_EQ(devman_get_system_info(&info), 0);
  // DISTRIB_RELEASE is split at the underscore with quotes stripped: release and release_base get
  // 2.0.1, release_build gets build5.
  EXPECT_STREQ(info.release, "2.0.1");
  EXPECT_STREQ(info.release_base, "2.0.1");
  EXPECT_STREQ(info.release_build, "build5");
  EXPECT_STREQ(info.revision, "r1234-abcdef");
  EXPECT_STREQ(info.core_board, "MBX-2");
  // caps splits on spaces; the entry after the last word is empty.
  EXPECT_EQ(info.caps_count, 2u);
  EXPECT_STREQ(info.caps[0], "gps");
  EXPECT_STREQ(info.caps[1], "lte");
  EXPECT_STREQ(info.caps[2], "");
  EXPECT_STREQ(info.oem_name, "Quorvane GW");
  EXPECT_STREQ(info.serial, "SN0001");
  EXPECT_STREQ(info.gw_eui, "ac1f09fffe000001");
  EXPECT_EQ(std::memcmp(info.mac, mac, 6), 0);
  EXPECT_EQ(info.lora_modules, 2u);
  EXPECT_EQ(info.band_mhz, 868u);
  EXPECT_EQ(info.lte, 1);
}

TEST_F(Elabel, LoraFromUciTable) {
  struct Case {
    const char *name, *lora;
    uint8_t count;
    uint32_t band, kind, baseband, radio;
    std::string log;
  } const cases[] = {
      {"LMX-1 EU868", "option NB '1'\n\toption band 'EU868'\n\toption module 'LMX-1'", 1, 2, 0, 0, 1, ""},
      {"LMX-1 CN470", "option NB '1'\n\toption band 'CN470'\n\toption module 'LMX-1'", 1, 1, 0, 0, 0, ""},
      {"LMX-2 US915", "option NB '1'\n\toption band 'US915'\n\toption module 'LMX-2'\n\toption bb_model 'SX1303'\n"
                      "\toption radio_model 'SX1250'", 1, 3, 1, 3, 2, ""},
      {"NB 0", "option NB '0'\n\toption band 'EU868'\n\toption module 'LMX-2'", 0, 0, 0, 0, 0, ""},
      {"unknown band", "option NB '1'\n\toption band 'XX999'", 1, 0, 0, 0, 0, "Not support LORA Band XX999\n"},
      {"unknown baseband", "option NB '1'\n\toption bb_model 'SX9999'", 1, 0, 0, 0, 0,
       "Not support LORA BaseBand SX9999\n"},
  };
  // Each case writes only a lora section, so every other field keeps its default.
  for (const auto &c : cases) {
    config("ulbex", std::string("config dev 'dev'\n\toption name 'X'\n\nconfig lora 'lora'\n\t") + c.lora + "\n");
    // Empty device records: the values must come from UCI alone.
    FakeBoardDevice device({}, {});
    // Cleared per case so log[0] is this case's first message, if any.
    harness::devconf::clearLog();
    DEV_FC_INFO fc;
    ASSERT_EQ(DEV_FC_GetFCInfo(&fc), 0) << c.name;
    EXPECT_EQ(fc.lora_modules, c.count) << c.name;
    EXPECT_EQ(u32At(&fc, 64), c.band) << c.name;
    EXPECT_EQ(u32At(&fc, 44), c.kind) << c.name;
    EXPECT_EQ(u32At(&fc, 68), c.baseband) << c.name;
    EXPECT_EQ(u32At(&fc, 72), c.radio) << c.name;
    EXPECT_EQ(u32At(&fc, 48), 3u) << c.name;  // no wwan type: no LTE
    auto log = harness::devconf::logLines();
    EXPECT_EQ(log.empty() ? "" : log[0].text, c.log) << c.name;
  }
}

TEST_F(Elabel, ManyModulesStayInsideTheRecord) {
  // NB asks for 255 modules and 12 lora_module sections follow, more than the interface table
  // holds.
  std::string ulbex = "config dev 'dev'\n\toption name 'X'\n\nconfig lora 'lora'\n\toption NB '255'\n";
  for (int i = 0; i < 12; ++i)
    ulbex += "\nconfig lora_module" + std::to_string(i) + " 'lora_module" + std::to_string(i) +
             "'\n\toption intf_type 'usb'\n\toption rst_pin '" + std::to_string(30 + i) + "'\n";
  config("ulbex", ulbex);
  FakeBoardDevice device({}, {});
  // 64 guard bytes of 0xEE after the 308-byte record catch any write past its end.
  std::vector<uint8_t> buf(308 + 64, 0xEE);
  auto *fc = reinterpret_cast<DEV_FC_INFO *>(buf.data());
  ASSERT_EQ(DEV_FC_GetFCInfo(fc), 0);
  // The module count is stored as given.
  EXPECT_EQ(fc->lora_modules, 255);
  // Row 7 is the last filled: usb gives kind 2 and its pin is 30 + 7.
  EXPECT_EQ(fc->lora_if[7].kind, 2u);
  EXPECT_EQ(fc->lora_if[7].reset_pin, 37);
  EXPECT_EQ(buf[140], 0);  // the byte after the interface row is not a ninth module
  for (size_t i = 308; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "written at " << i;
}

TEST_F(Elabel, FromTheDevice) {
  config("ulbex", "config dev 'dev'\n\toption name ''\n");  // empty name: the device decides
  FakeBoardDevice device(moduleElabel(), moduleFeatures());
  const DEV_ELBL_INFO *e = dev_get_elabel_info();
  ASSERT_NE(e, nullptr);
  auto want = moduleElabel();
  // The first 0x240 bytes are the device's record as served.
  EXPECT_EQ(std::memcmp(e, want.data(), 0x240), 0);
  // The version byte 7 at 0x240 in the served record does not appear as the SD-card path.
  EXPECT_EQ(textAt(e, 0x240, 64), "");  // SD-card path empty
  EXPECT_EQ(bytes(e)[0x280], 0);        // not from UCI
  const DEV_FC_INFO *fc = dev_get_board_features();
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(std::memcmp(fc, moduleFeatures().data(), 308), 0);
  // The e-label is asked for first, then features, and the device is closed afterwards.
  EXPECT_EQ(device.requests(), (std::vector<unsigned long>{devconf::kQuelmGetElabel, devconf::kQuelmGetFeatures}));
  EXPECT_EQ(device.stillOpen(), 0);

  devman_system_info info;
  harness::writeFile("/etc/openwrt_release", "DISTRIB_RELEASE=1.5\nDISTRIB_REVISION='r9");  // no quotes, no newline
  EXPECT_EQ(devman_get_system_info(&info), 0);
  EXPECT_STREQ(info.release, "1.5");
  // Without an underscore there is no base part.
  EXPECT_STREQ(info.release_base, "");
  EXPECT_STREQ(info.revision, "r9");
  // With no core option in UCI the core board reads MBX-1.
  EXPECT_STREQ(info.core_board, "MBX-1");
  EXPECT_EQ(info.caps_count, 0u);
  EXPECT_EQ(std::string(info.oem_name), std::string(32, 'O'));  // a full field, terminated in the copy
  // The device's band value 2 gives 868 MHz, as EU868 does from UCI.
  EXPECT_EQ(info.band_mhz, 868u);
  EXPECT_EQ(info.lora_modules, 2u);
  EXPECT_EQ(info.lte, 1);
}

TEST_F(Elabel, DeviceFailuresAndRetry) {
  // The fake refuses every open until told otherwise.
  FakeBoardDevice device(moduleElabel(), moduleFeatures(), Fail::Open);
  DEV_ELBL_INFO e;
  testing::internal::CaptureStderr();
  // An open failure returns 3 and leaves nothing cached.
  EXPECT_EQ(DEV_ELBL_GetElableInfo(&e), 3);
  EXPECT_EQ(dev_get_elabel_info(), nullptr);
  DEV_FC_INFO fc;
  EXPECT_EQ(DEV_FC_GetFCInfo(&fc), 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/dev/quelm: Open file failed"), std::string::npos) << err;
  // A null output pointer returns 1.
  EXPECT_EQ(DEV_ELBL_GetElableInfo(nullptr), 1);
  EXPECT_EQ(DEV_FC_GetFCInfo(nullptr), 1);

  // Now the open succeeds but the ioctl fails: the call returns -1 and the device is still closed.
  device.setFail(Fail::Ioctl);
  testing::internal::CaptureStderr();
  EXPECT_EQ(DEV_ELBL_GetElableInfo(&e), -1);
  EXPECT_EQ(dev_get_elabel_info(), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/dev/quelm: ioctl failed"), std::string::npos) << err;
  EXPECT_EQ(device.stillOpen(), 0);

  devman_system_info info;
  EXPECT_EQ(devman_get_system_info(&info), 1);  // no release file
  harness::writeFile("/etc/openwrt_release", "DISTRIB_RELEASE='3.0_rc1'\n");
  // Two spaces after a make an empty second word, and the 200-character third word is cut to 127.
  config("ulbex", "config dev 'dev'\n\toption caps 'a  " + std::string(200, 'c') + "'\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(devman_get_system_info(&info), 1);  // no records: identity left out
  testing::internal::GetCapturedStderr();
  // rc1 is the part after the underscore of 3.0_rc1.
  EXPECT_STREQ(info.release_build, "rc1");
  EXPECT_EQ(info.caps_count, 3u);
  EXPECT_STREQ(info.caps[1], "");
  EXPECT_EQ(std::string(info.caps[2]), std::string(127, 'c'));
  EXPECT_STREQ(info.oem_name, "");

  // The device comes back: the next call fills the cache.
  device.setFail(Fail::None);
  // Failures were not cached, so this call asks the device again and keeps its record.
  ASSERT_NE(dev_get_elabel_info(), nullptr);
  EXPECT_EQ(textAt(dev_get_elabel_info(), 0, 32), "GWX-A5");
}

TEST_F(Elabel, CapabilityWordsStopAt32) {
  std::string caps;
  // 40 words, w0 to w39; only the first 32 are kept.
  for (int i = 0; i < 40; ++i) caps += (i ? " w" : "w") + std::to_string(i);
  config("ulbex", "config dev 'dev'\n\toption caps '" + caps + "'\n");
  harness::writeFile("/etc/openwrt_release", "DISTRIB_RELEASE='1'\n");
  // The open fails so only the UCI and release parts are filled.
  FakeBoardDevice device({}, {}, Fail::Open);
  devman_system_info info;
  testing::internal::CaptureStderr();
  EXPECT_EQ(devman_get_system_info(&info), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(info.caps_count, 32u);
  EXPECT_STREQ(info.caps[31], "w31");
}

TEST_F(Elabel, HelpersAndMap) {
  struct Case {
    const char *text;
    int max;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"AC:1F:09:00:00:01", 6, {0xac, 0x1f, 0x09, 0x00, 0x00, 0x01}},
      {"021A2B3C4D5E", 6, {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"02-1a-2b", 6, {0x02, 0x1a, 0x2b}},
      {"0a1b2c3d", 2, {0x0a, 0x1b}},
      {"abc", 6, {0xab, 0x0c}},  // a lone last digit, and nothing read past the end
      {"", 6, {}},
      {"zz", 6, {}},
  };
  // parse_hex_string skips colons and dashes, stops after max bytes, turns a lone last digit into
  // its own byte, and returns how many bytes it stored; a non-hex start gives 0.
  for (const auto &c : cases) {
    uint8_t out[8] = {};
    ASSERT_EQ(parse_hex_string(out, c.text, c.max), static_cast<int>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.text;
  }
  EXPECT_TRUE(ishexchar('F'));
  EXPECT_FALSE(ishexchar('g'));

  const ulbexmap_row *map = dev_get_ulbexmap();
  // Each row's type equals its index, so the table can be indexed by type.
  for (int i = 0; i < ULBEXMAP_ROWS; ++i) EXPECT_EQ(map[i].type, i);
  EXPECT_STREQ(map[0].path, "ulbex.dev.name");
  EXPECT_STREQ(map[36].path, "ulbex.lora_module%d.intf_type");
  EXPECT_STREQ(map[39].path, "ulbex.dev.SDcardpath");

  config("ulbex", "config dev 'dev'\n\toption sn '0123456789'\n");
  char dst[8];
  std::memset(dst, 'x', sizeof dst);
  // Type 3 reads the sn option; 6 bytes of room take five characters and a terminator, and the two
  // bytes after stay x.
  cfg_from_ucienum(dst, 3, 6);
  EXPECT_EQ(std::string(dst, 8), std::string("01234\0xx", 8));
  harness::devconf::clearLog();
  std::memset(dst, 'x', sizeof dst);
  // Type 40 has no row: dst is left as it was and one line is logged.
  cfg_from_ucienum(dst, 40, 6);
  EXPECT_EQ(dst[0], 'x');
  ASSERT_EQ(harness::devconf::logLines().size(), 1u);
  EXPECT_EQ(harness::devconf::logLines()[0].text, "Cannot related entry from type 40\n");
  // A missing option fills all 6 bytes with zeros.
  cfg_from_ucistr(dst, "ulbex.dev.missing", 6);
  EXPECT_EQ(std::string(dst, 6), std::string(6, '\0'));

  char ver[16] = "stale";
  // Without /etc/openwrt_version the buffer is set to an empty string.
  devman_get_sw_ver(ver, sizeof ver);
  EXPECT_STREQ(ver, "");
  harness::writeFile("/etc/openwrt_version", "2.1.0 r4242 extra\nsecond\n");
  devman_get_sw_ver(ver, sizeof ver);
  EXPECT_STREQ(ver, "2.1.0");
  // A size of 3 keeps two characters and the terminator.
  devman_get_sw_ver(ver, 3);
  EXPECT_STREQ(ver, "2.");
  // A null buffer must be ignored.
  devman_get_sw_ver(nullptr, 16);
}

}  // namespace
