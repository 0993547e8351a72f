// The e-label and board-feature records, from the ulbex UCI package when it
// names the device, else from /dev/quelm; their process-wide caches; and the
// system information derived from them and the firmware release files.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "agent_log.h"
#include "board_device.h"
#include "devconf.h"

#ifdef DEVCONF_AGENT_RECORDS
// These asserts fix the size and offset of every field the code relies on, because the device path
// copies raw ioctl bytes straight into these structs. A reordered or resized field then fails the
// build instead of silently shifting data. Built with agent records, the e-label grows by an SD
// card path at 0x240 and a from_uci byte at 0x280.
static_assert(sizeof(DEV_ELBL_INFO) == 641);
static_assert(offsetof(DEV_ELBL_INFO, sd_card_path) == 0x240);
static_assert(offsetof(DEV_ELBL_INFO, from_uci) == 0x280);
#else
static_assert(sizeof(DEV_ELBL_INFO) == 577);
static_assert(offsetof(DEV_ELBL_INFO, elabel_version) == 0x240);
#endif
static_assert(offsetof(DEV_ELBL_INFO, oem_name) == 0x020);
static_assert(offsetof(DEV_ELBL_INFO, serial) == 0x040);
static_assert(offsetof(DEV_ELBL_INFO, mode) == 0x060);
static_assert(offsetof(DEV_ELBL_INFO, mac) == 0x080);
static_assert(offsetof(DEV_ELBL_INFO, mac2) == 0x086);
static_assert(offsetof(DEV_ELBL_INFO, manu_date) == 0x08c);
static_assert(offsetof(DEV_ELBL_INFO, vendor_name) == 0x09c);
static_assert(offsetof(DEV_ELBL_INFO, manu_serial) == 0x0bc);
static_assert(offsetof(DEV_ELBL_INFO, clei_code) == 0x0dc);
static_assert(offsetof(DEV_ELBL_INFO, build_info) == 0x0fc);
static_assert(offsetof(DEV_ELBL_INFO, mac_count) == 0x10c);
static_assert(offsetof(DEV_ELBL_INFO, bom) == 0x114);
static_assert(offsetof(DEV_ELBL_INFO, board_serial) == 0x134);
static_assert(offsetof(DEV_ELBL_INFO, customer_code) == 0x154);
static_assert(offsetof(DEV_ELBL_INFO, test_tracking) == 0x158);
static_assert(offsetof(DEV_ELBL_INFO, lte_module) == 0x160);
static_assert(offsetof(DEV_ELBL_INFO, lora_module) == 0x168);
static_assert(offsetof(DEV_ELBL_INFO, lora_band) == 0x170);
static_assert(offsetof(DEV_ELBL_INFO, gw_eui) == 0x180);
static_assert(offsetof(DEV_ELBL_INFO, product_key) == 0x1c0);
static_assert(offsetof(DEV_ELBL_INFO, secret) == 0x200);

// The feature record is also filled by one memcpy from the device buffer, so its layout is pinned
// the same way.
static_assert(sizeof(DEV_FC_INFO) == 308);
static_assert(offsetof(DEV_FC_INFO, lora_if_row) == 32);
static_assert(offsetof(DEV_FC_INFO, product_class) == 36);
static_assert(offsetof(DEV_FC_INFO, eth_ports) == 41);
static_assert(offsetof(DEV_FC_INFO, lora_modules) == 42);
static_assert(offsetof(DEV_FC_INFO, lora_kind) == 44);
static_assert(offsetof(DEV_FC_INFO, lte_kind) == 48);
static_assert(offsetof(DEV_FC_INFO, gps_path_index) == 52);
static_assert(offsetof(DEV_FC_INFO, gps_model_index) == 56);
static_assert(offsetof(DEV_FC_INFO, pin_pair_index) == 60);
static_assert(offsetof(DEV_FC_INFO, band_class) == 64);
static_assert(offsetof(DEV_FC_INFO, baseband) == 68);
static_assert(offsetof(DEV_FC_INFO, radio) == 72);
static_assert(offsetof(DEV_FC_INFO, lora_if) == 76);
// Each LoRa interface entry takes 8 bytes with its reset pin at byte 4. Eight entries starting at
// offset 76 end at 76 + 8 * 8 = 140, which is exactly where lte_present sits.
static_assert(sizeof(DEV_FC_LORA_IF) == 8);
static_assert(offsetof(DEV_FC_LORA_IF, reset_pin) == 4);
static_assert(offsetof(DEV_FC_INFO, lte_present) == 140);
static_assert(offsetof(DEV_FC_INFO, lte_reset_pin) == 141);
static_assert(offsetof(DEV_FC_INFO, lte_power_pin) == 142);
static_assert(offsetof(DEV_FC_INFO, lte_standby_pin) == 143);
static_assert(offsetof(DEV_FC_INFO, lte_powerkey_pin) == 144);
static_assert(offsetof(DEV_FC_INFO, i2c_scl_pin) == 145);
static_assert(offsetof(DEV_FC_INFO, i2c_sda_pin) == 146);
static_assert(offsetof(DEV_FC_INFO, gps_path) == 147);
static_assert(offsetof(DEV_FC_INFO, gps_model) == 275);
static_assert(offsetof(DEV_FC_INFO, reserved2) == 307);

static_assert(offsetof(devman_system_info, core_board) == 192);
static_assert(offsetof(devman_system_info, caps) == 224);
static_assert(offsetof(devman_system_info, caps_count) == 4320);
static_assert(offsetof(devman_system_info, mac) == 4324);
static_assert(offsetof(devman_system_info, mac2) == 4330);
static_assert(offsetof(devman_system_info, lora_modules) == 4336);
static_assert(offsetof(devman_system_info, band_mhz) == 4340);
static_assert(offsetof(devman_system_info, lte) == 4344);
static_assert(offsetof(devman_system_info, release) == 4345);
static_assert(offsetof(devman_system_info, release_base) == 4409);
static_assert(offsetof(devman_system_info, release_build) == 4441);
static_assert(offsetof(devman_system_info, revision) == 4473);
static_assert(sizeof(devman_system_info) == 4512);

namespace {

// Field types of the ulbex map (the row index).
enum UlbexType {
  // Callers pass these values as the type. mapPath searches rows by type, so a lookup never
  // depends on a row's position. kSdCardPath exists in every build but has a row only with agent
  // records, so otherwise its lookup finds nothing.
  kDevName = 0, kOemName, kMode, kSerial, kMacAddr, kManuDate, kVendorName, kManuSerial, kCleiCode,
  kBuildInfo, kMacCount, kBom, kBoardSerial, kCustomerCode, kTestTracking, kLteType, kLoraModule,
  kLoraBand, kGwEui, kProductKey, kSecret, kElabelVer, kGpsModel, kGpsRstPin, kGpsIntfPath, kGpsBaudrate,
  kWwanType, kWwanRstPin, kWwanPwrPin, kWwanStandbyPin, kWwanPwrkeyPin, kI2cSdaPin, kI2cSclPin, kLoraNb,
  kLoraBbModel, kLoraRadioModel, kLoraIntfType, kLoraIntfPath, kLoraRstPin, kSdCardPath,
};

// Paths containing %d are expanded by ulbexText with a LoRa module index. The other paths have no
// conversion, and snprintf ignores the extra argument.
constexpr ulbexmap_row kUlbexMap[] = {
    {kDevName, "ulbex.dev.name"},
    {kOemName, "ulbex.dev.oemname"},
    {kMode, "ulbex.dev.mode"},
    {kSerial, "ulbex.dev.sn"},
    {kMacAddr, "ulbex.dev.macaddr"},
    {kManuDate, "ulbex.dev.manu_date"},
    {kVendorName, "ulbex.dev.vendor_name"},
    {kManuSerial, "ulbex.dev.manu_sn"},
    {kCleiCode, "ulbex.dev.clei_code"},
    {kBuildInfo, "ulbex.dev.build_info"},
    {kMacCount, "ulbex.dev.macaddr_cnt"},
    {kBom, "ulbex.dev.bom"},
    {kBoardSerial, "ulbex.dev.board_sn"},
    {kCustomerCode, "ulbex.dev.customer_code"},
    {kTestTracking, "ulbex.dev.test_tracking_num"},
    {kLteType, "ulbex.lte.type"},
    {kLoraModule, "ulbex.lora.module"},
    {kLoraBand, "ulbex.lora.band"},
    {kGwEui, "ulbex.dev.gw_eui"},
    {kProductKey, "ulbex.dev.prodkey"},
    {kSecret, "ulbex.dev.secret"},
    {kElabelVer, "ulbex.dev.elabel_ver"},
    {kGpsModel, "ulbex.gps.model"},
    {kGpsRstPin, "ulbex.gps.rst_pin"},
    {kGpsIntfPath, "ulbex.gps.intf_path"},
    {kGpsBaudrate, "ulbex.gps.baudrate"},
    {kWwanType, "ulbex.wwan.type"},
    {kWwanRstPin, "ulbex.wwan.rst_pin"},
    {kWwanPwrPin, "ulbex.wwan.pwr_pin"},
    {kWwanStandbyPin, "ulbex.wwan.standby_pin"},
    {kWwanPwrkeyPin, "ulbex.wwan.pwrkey_pin"},
    {kI2cSdaPin, "ulbex.i2c.sda_pin"},
    {kI2cSclPin, "ulbex.i2c.scl_pin"},
    {kLoraNb, "ulbex.lora.NB"},
    {kLoraBbModel, "ulbex.lora.bb_model"},
    {kLoraRadioModel, "ulbex.lora.radio_model"},
    {kLoraIntfType, "ulbex.lora_module%d.intf_type"},
    {kLoraIntfPath, "ulbex.lora_module%d.intf_path"},
    {kLoraRstPin, "ulbex.lora_module%d.rst_pin"},
#ifdef DEVCONF_AGENT_RECORDS
    {kSdCardPath, "ulbex.dev.SDcardpath"},
#endif
};
// Ties the row count to ULBEXMAP_ROWS, the count that users of dev_get_ulbexmap can rely on.
// Adding or removing a row without updating that constant stops the build.
static_assert(std::size(kUlbexMap) == ULBEXMAP_ROWS);

// Bytes of the module's e-label record a record keeps: the agent's form
// stops before the module's version byte.
#ifdef DEVCONF_AGENT_RECORDS
constexpr size_t kDeviceBytesKept = offsetof(DEV_ELBL_INFO, sd_card_path);
#else
constexpr size_t kDeviceBytesKept = sizeof(DEV_ELBL_INFO);
#endif
// Guarantees that the memcpy in fillElabel never reads past the end of the raw device buffer.
static_assert(kDeviceBytesKept <= sizeof(devconf::QuelmElabelRecord));

// ---- the device ----------------------------------------------------------

int realOpen() { return ::open(devconf::kQuelmPath, O_RDONLY | O_CLOEXEC); }
// These thin wrappers let kRealDevice be built from plain function pointers.
int realIoctl(int fd, unsigned long request, void *record) { return ::ioctl(fd, request, record); }
void realClose(int fd) { ::close(fd); }

constexpr devconf::BoardDevice kRealDevice{realOpen, realIoctl, realClose};
// Kept atomic so setBoardDevice can swap in another device table while other threads read it. It
// never holds null, because setBoardDevice maps null back to kRealDevice.
std::atomic<const devconf::BoardDevice *> g_device{&kRealDevice};

// Opens the device and reads one record: 3 when it cannot be opened, else
// the ioctl's answer.
int readFromDevice(unsigned long request, void *record) {
  // The table is fetched on every call, so a device installed with setBoardDevice takes effect at
  // the next read.
  const devconf::BoardDevice &dev = devconf::boardDevice();
  int fd = dev.open();
  if (fd < 0) {
    std::perror("/dev/quelm: Open file failed");
    return 3;
  }
  int rc = dev.ioctl(fd, request, record);
  if (rc != 0) std::perror("/dev/quelm: ioctl failed");
  // The descriptor is closed whatever the ioctl returned, and a nonzero rc is passed back
  // unchanged to the caller.
  dev.close(fd);
  return rc;
}

// ---- UCI helpers ---------------------------------------------------------

const char *mapPath(int type) {
  // Linear scan where the first row with the type wins. It returns null for a type with no row,
  // such as kSdCardPath without agent records.
  for (const auto &row : kUlbexMap)
    if (row.type == type) return row.path;
  return nullptr;
}

// The text of an option of the map ("" when missing); path formats take the
// module index.
std::string ulbexText(int type, int index = 0) {
  const char *fmt = mapPath(type);
  if (!fmt) return {};
  char path[96], buf[256];
  std::snprintf(path, sizeof path, fmt, index);
  // A failed lookup gives "", so a missing option and an empty one look the same to every caller.
  return uci_get_config_option(path, buf, sizeof buf) == 0 ? buf : "";
}

// A field that may fill its width without a terminator, as a text.
std::string fieldText(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

// Copies a text into a field of a record: at most width - 1 characters,
// always terminated.
void putText(char *field, size_t width, std::string_view text) {
  // The width must be at least 1, since one byte is kept for the terminator. With width 8 and text
  // "ABCDEFGHIJ", the field receives "ABCDEFG" and a '\0' at index 7.
  size_t n = std::min(text.size(), width - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// This is a substring test, so "LMX-2" matches anywhere in an option's text.
[[maybe_unused]] bool contains(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

// ---- caches --------------------------------------------------------------

std::mutex g_elabelMutex;
// Allocated once under g_elabelMutex and handed out as a const pointer. It stays valid until
// resetBoardCaches frees it.
DEV_ELBL_INFO *g_elabel = nullptr;
bool g_elabelFromUci = false;

// Declared ahead because cachedElabel calls it before its definition.
int fillElabel(DEV_ELBL_INFO *record, bool *fromUci);

#ifndef DEVCONF_LITE
std::mutex g_featuresMutex;
DEV_FC_INFO *g_features = nullptr;
#endif

// The cached e-label and whether it came from UCI.
const DEV_ELBL_INFO *cachedElabel(bool *fromUci) {
  std::lock_guard lock(g_elabelMutex);
  // A failed fill caches nothing, so the next call tries again. A success is kept until
  // resetBoardCaches.
  if (!g_elabel) {
    auto *record = static_cast<DEV_ELBL_INFO *>(std::calloc(1, sizeof(DEV_ELBL_INFO)));
    bool uci = false;
    if (!record || fillElabel(record, &uci) != 0) {
      std::free(record);
      return nullptr;
    }
    g_elabel = record;
    g_elabelFromUci = uci;
  }
  if (fromUci) *fromUci = g_elabelFromUci;
  return g_elabel;
}

// The e-label from UCI or the device: 0, or the device's failure.
int fillElabel(DEV_ELBL_INFO *record, bool *fromUci) {
  *fromUci = false;
  // The record is cleared even after calloc, because DEV_ELBL_GetElableInfo passes the caller's
  // own record. Every field not written below therefore stays zero.
  std::memset(record, 0, sizeof *record);
  // The device-name option selects the source. Any nonempty name takes every field from UCI and
  // never opens the device; a missing or empty name falls through to the ioctl.
  if (!ulbexText(kDevName).empty()) {
    struct {
      char *field;
      int type;
      int width;
    } const texts[] = {
        {record->name, kDevName, 32},          {record->oem_name, kOemName, 32},
        {record->serial, kSerial, 32},         {record->mode, kMode, 32},
        {record->manu_date, kManuDate, 16},    {record->vendor_name, kVendorName, 32},
        {record->manu_serial, kManuSerial, 32}, {record->clei_code, kCleiCode, 32},
        {record->build_info, kBuildInfo, 16},  {record->mac_count, kMacCount, 8},
        {record->bom, kBom, 32},               {record->board_serial, kBoardSerial, 32},
        {record->customer_code, kCustomerCode, 4}, {record->test_tracking, kTestTracking, 8},
        {record->lte_module, kLteType, 8},     {record->lora_module, kLoraModule, 8},
        {record->lora_band, kLoraBand, 16},    {record->gw_eui, kGwEui, 64},
        {record->product_key, kProductKey, 64}, {record->secret, kSecret, 64},
#ifdef DEVCONF_AGENT_RECORDS
        {record->sd_card_path, kSdCardPath, 64},
#endif
    };
    // Each width must match its field's size. cfg_from_ucistr zeroes that many bytes before
    // reading the option into the field.
    for (const auto &t : texts) cfg_from_ucienum(t.field, t.type, t.width);
    std::string mac = ulbexText(kMacAddr);
    // At most sizeof mac bytes are parsed. For example "00:1A:2B:3C:4D:5E" gives six bytes and
    // skips the colons.
    parse_hex_string(record->mac, mac.c_str(), sizeof record->mac);
    // The second MAC field takes the text's first characters, as the
    // factory data has always had it.
    std::memcpy(record->mac2, mac.data(), std::min<size_t>(mac.size(), 5));
#ifdef DEVCONF_AGENT_RECORDS
    record->from_uci = 1;
#endif
    *fromUci = true;
    return 0;
  }
  // The buffer starts zeroed, and only kDeviceBytesKept bytes are copied. With agent records,
  // sd_card_path and from_uci stay zero from the memset, so from_uci = 0 marks a record read from
  // the device. On failure the record is left all zero.
  devconf::QuelmElabelRecord raw{};
  int rc = readFromDevice(devconf::kQuelmGetElabel, &raw);
  if (rc != 0) return rc;
  std::memcpy(record, raw.bytes, kDeviceBytesKept);
  return 0;
}

// Only called after ishexchar has accepted the character, so the last branch only ever sees 'A' to
// 'F'.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first release line value: the text after "KEY=" without its quotes.
std::string releaseValue(const std::string &line, size_t keyLen) {
  // The min keeps substr in range when the line is shorter than the key. For
  // "DISTRIB_RELEASE='21.02_3'" with keyLen 15, the '=' and then one leading quote are dropped,
  // and the text stops at the next quote, giving "21.02_3". A carriage return also ends the value.
  std::string v = line.substr(std::min(line.size(), keyLen));
  if (!v.empty() && v[0] == '=') v.erase(0, 1);
  if (!v.empty() && (v[0] == '\'' || v[0] == '"')) v.erase(0, 1);
  size_t end = v.find_first_of("'\"\r");
  return end == std::string::npos ? v : v.substr(0, end);
}

// Indexed by band_class, whose values come from the band words in zel_ulbex_lora (EU433 0, CN470
// 1, EU868 2, US915 3). For example band_class 2 gives 868.
[[maybe_unused]] constexpr uint32_t kBandMhz[] = {433, 470, 868, 915};

}  // namespace

namespace devconf {

// Never null, since g_device always points at a table.
const BoardDevice &boardDevice() { return *g_device.load(); }

void setBoardDevice(const BoardDevice *device) { g_device.store(device ? device : &kRealDevice); }

// After this, the next accessor rebuilds each cache from scratch. The two locks are taken one
// after the other and never held together.
void resetBoardCaches() {
  {
    std::lock_guard lock(g_elabelMutex);
    std::free(g_elabel);
    g_elabel = nullptr;
    g_elabelFromUci = false;
  }
#ifndef DEVCONF_LITE
  std::lock_guard lock(g_featuresMutex);
  std::free(g_features);
  g_features = nullptr;
#endif
}

}  // namespace devconf

extern "C" {

const ulbexmap_row *dev_get_ulbexmap(void) { return kUlbexMap; }

// dst is zeroed over len bytes before the lookup, so a missing option or a null path leaves an
// empty field.
void cfg_from_ucistr(char *dst, const char *path, int len) {
  if (!dst || len <= 0) return;
  std::memset(dst, 0, static_cast<size_t>(len));
  if (path) uci_get_config_option(path, dst, len);
}

// An unknown type logs a message and returns before cfg_from_ucistr, so dst is left as it was
// rather than zeroed.
void cfg_from_ucienum(char *dst, int type, int len) {
  if (!dst || len <= 0) return;
  const char *path = mapPath(type);
  if (!path) {
    agent_log(3, "Cannot related entry from type %d\n", type);
    return;
  }
  cfg_from_ucistr(dst, path, len);
}

// Accepts ASCII hex digits in either case only.
int ishexchar(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Separators are skipped before and between bytes, and each byte takes one or two digits. "abc"
// gives 0xab then 0x0c, and "1:2" gives 0x01, 0x02. Parsing stops after max bytes; the count is
// returned, and it is 0 for null input or max <= 0.
int parse_hex_string(uint8_t *out, const char *text, int max) {
  if (!out || !text) return 0;
  int n = 0;
  const char *p = text;
  while (*p && !ishexchar(*p)) ++p;
  while (n < max && ishexchar(*p)) {
    int v = hexValue(*p++);
    if (ishexchar(*p)) v = v * 16 + hexValue(*p++);
    out[n++] = static_cast<uint8_t>(v);
    while (*p && !ishexchar(*p)) ++p;
  }
  return n;
}

// Bypasses the cache and reads afresh into the caller's record on every call. A null record
// returns 1.
int DEV_ELBL_GetElableInfo(DEV_ELBL_INFO *record) {
  if (!record) return 1;
  bool fromUci = false;
  return fillElabel(record, &fromUci);
}

// The cached record, or null when filling it failed.
const DEV_ELBL_INFO *dev_get_elabel_info(void) { return cachedElabel(nullptr); }

#ifndef DEVCONF_LITE

void zel_ulbex_gps(DEV_FC_INFO *fc) {
  if (!fc) return;
  // Each read spans the whole array, using sizeof the field as its width.
  cfg_from_ucienum(fc->gps_path, kGpsIntfPath, sizeof fc->gps_path);
  cfg_from_ucienum(fc->gps_model, kGpsModel, sizeof fc->gps_model);
}

void zel_ulbex_wwan(DEV_FC_INFO *fc) {
  if (!fc) return;
  std::string type = ulbexText(kWwanType);
  // A missing type stores 3 and leaves lte_present at 0 and the pins untouched.
  if (type.empty()) {
    fc->lte_kind = 3;
    return;
  }
  // atoi gives 0 for non-numeric text. Pins keep only the low 8 bits, so "300" becomes 44.
  fc->lte_kind = static_cast<uint32_t>(std::atoi(type.c_str()));
  fc->lte_present = 1;
  struct {
    uint8_t *pin;
    int type;
  } const pins[] = {{&fc->lte_reset_pin, kWwanRstPin},
                    {&fc->lte_power_pin, kWwanPwrPin},
                    {&fc->lte_standby_pin, kWwanStandbyPin},
                    {&fc->lte_powerkey_pin, kWwanPwrkeyPin}};
  for (const auto &p : pins) {
    std::string v = ulbexText(p.type);
    if (!v.empty()) *p.pin = static_cast<uint8_t>(std::atoi(v.c_str()));
  }
}

void zel_ulbex_i2c(DEV_FC_INFO *fc) {
  if (!fc) return;
  std::string scl = ulbexText(kI2cSclPin), sda = ulbexText(kI2cSdaPin);
  if (!scl.empty()) fc->i2c_scl_pin = static_cast<uint8_t>(std::atoi(scl.c_str()));
  if (!sda.empty()) fc->i2c_sda_pin = static_cast<uint8_t>(std::atoi(sda.c_str()));
}

void zel_ulbex_lora(DEV_FC_INFO *fc) {
  if (!fc) return;
  std::string nb = ulbexText(kLoraNb);
  // A missing count keeps the value already there, which is zero after DEV_FC_GetFCInfo's memset.
  // A zero count skips every LoRa option.
  if (!nb.empty()) fc->lora_modules = static_cast<uint8_t>(std::atoi(nb.c_str()));
  if (fc->lora_modules == 0) return;

  struct Word {
    const char *text;
    uint32_t value;
  };
  // Sets *field from the first word the option's text contains; logs the
  // text when none matches. An empty option leaves the field.
  auto pick = [](int type, std::initializer_list<Word> words, uint32_t *field, const char *complaint,
                 int index = 0) {
    std::string v = ulbexText(type, index);
    if (v.empty()) return;
    for (const auto &w : words)
      if (contains(v, w.text)) {
        *field = w.value;
        return;
      }
    agent_log(3, complaint, v.c_str());
  };
  // The first word found in the list wins. A missing band leaves band_class at 0, the same value
  // EU433 maps to.
  pick(kLoraBand, {{"CN470", 1}, {"EU868", 2}, {"US915", 3}, {"EU433", 0}}, &fc->band_class,
       "Not support LORA Band %s\n");
  std::string module = ulbexText(kLoraModule);
  // LMX-2 is checked before LMX-1. For LMX-1, band_class 0 or 1 gives radio 0 and 2 or 3 gives
  // radio 1. The baseband and radio options read next override these defaults when they match.
  if (contains(module, "LMX-2")) {
    fc->baseband = 1;
    fc->lora_kind = 1;
  } else if (contains(module, "LMX-1")) {
    fc->baseband = 0;
    fc->lora_kind = 0;
    fc->radio = fc->band_class <= 1 ? 0 : 1;
  }
  pick(kLoraBbModel, {{"1301", 0}, {"1302", 1}, {"1308", 2}, {"1303", 3}}, &fc->baseband,
       "Not support LORA BaseBand %s\n");
  pick(kLoraRadioModel, {{"1255", 0}, {"1257", 1}, {"1250", 2}}, &fc->radio, "Not support LORA Radio %s\n");
  // The interface row holds eight modules; a larger count keeps its number
  // but fills no more.
  int modules = std::min<int>(fc->lora_modules, DEV_FC_LORA_MODULES_MAX);
  // i is the value given to the %d paths, so module 0 reads the lora_module0 options.
  for (int i = 0; i < modules; ++i) {
    pick(kLoraIntfType, {{"spi", 0}, {"fdti", 1}, {"usb", 2}}, &fc->lora_if[i].kind, "Not support LORA Intf %s\n",
         i);
    std::string pin = ulbexText(kLoraRstPin, i);
    if (!pin.empty()) fc->lora_if[i].reset_pin = static_cast<uint8_t>(std::atoi(pin.c_str()));
  }
}

int DEV_FC_GetFCInfo(DEV_FC_INFO *record) {
  if (!record) return 1;
  bool fromUci = false;
  // UCI features are built only when the cached e-label itself came from UCI. A failed e-label
  // read falls through to the device. Called from dev_get_board_features, this takes g_elabelMutex
  // while g_featuresMutex is held; that is the only nesting order.
  const DEV_ELBL_INFO *elabel = cachedElabel(&fromUci);
  if (elabel && fromUci) {
    std::memset(record, 0, sizeof *record);
    // The port count comes from the mac_count text, so "4" gives 4 and non-numeric text gives 0.
    record->eth_ports = static_cast<uint8_t>(std::atoi(fieldText(elabel->mac_count, sizeof elabel->mac_count).c_str()));
    zel_ulbex_gps(record);
    zel_ulbex_wwan(record);
    zel_ulbex_i2c(record);
    zel_ulbex_lora(record);
    return 0;
  }
  devconf::QuelmFeatureRecord raw{};
  int rc = readFromDevice(devconf::kQuelmGetFeatures, &raw);
  // On an ioctl failure the caller's record is left as it was.
  if (rc == 0) std::memcpy(record, raw.bytes, sizeof *record);
  return rc;
}

// Follows the same pattern as cachedElabel: a failure caches nothing and is retried on the next
// call.
const DEV_FC_INFO *dev_get_board_features(void) {
  std::lock_guard lock(g_featuresMutex);
  if (!g_features) {
    auto *record = static_cast<DEV_FC_INFO *>(std::calloc(1, sizeof(DEV_FC_INFO)));
    if (!record || DEV_FC_GetFCInfo(record) != 0) {
      std::free(record);
      return nullptr;
    }
    g_features = record;
  }
  return g_features;
}

#endif  // DEVCONF_LITE

void devman_get_sw_ver(char *buf, int size) {
  if (!buf || size <= 0) return;
  buf[0] = '\0';
  std::ifstream in("/etc/openwrt_version");
  std::string line;
  if (!in || !std::getline(in, line)) return;
  // Keeps the text before the first space, or the whole line when it has no space. A missing file
  // leaves buf empty.
  putText(buf, static_cast<size_t>(size), line.substr(0, line.find(' ')));
}

int devman_get_system_info(devman_system_info *info) {
  if (!info) return 1;
  std::ifstream in("/etc/openwrt_release");
  // Returns before the memset, so a missing release file leaves info untouched. Later failures
  // return 1 with info partly filled.
  if (!in) return 1;
  std::memset(info, 0, sizeof *info);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 is a prefix test. A key that appears twice is overwritten by its last
    // line.
    if (line.rfind("DISTRIB_REVISION", 0) == 0) {
      putText(info->revision, sizeof info->revision, releaseValue(line, std::strlen("DISTRIB_REVISION")));
    } else if (line.rfind("DISTRIB_RELEASE", 0) == 0) {
      std::string release = releaseValue(line, std::strlen("DISTRIB_RELEASE"));
      // For "21.02_3", release_base is "21.02", release_build is "3" and release is "21.02".
      // Without '_', base and build stay empty and release holds the whole value.
      size_t cut = release.find('_');
      if (cut != std::string::npos) {
        putText(info->release_base, sizeof info->release_base, release.substr(0, cut));
        putText(info->release_build, sizeof info->release_build, release.substr(cut + 1));
        release.resize(cut);
      }
      putText(info->release, sizeof info->release, release);
    }
  }

  char buf[DEVMAN_CAPS_MAX * 128 + 64];
  putText(info->core_board, sizeof info->core_board,
          uci_get_config_option("ulbex.dev.core", buf, sizeof buf) == 0 ? buf : "MBX-1");
  // The list is split on single spaces, and at most DEVMAN_CAPS_MAX entries are kept while the
  // rest are dropped. "a b" gives two entries, a doubled space yields an empty entry, and an empty
  // option counts as one empty entry.
  if (uci_get_config_option("ulbex.dev.caps", buf, sizeof buf) == 0) {
    std::string_view caps = buf;
    uint32_t n = 0;
    for (;;) {
      size_t blank = caps.find(' ');
      if (n < DEVMAN_CAPS_MAX) putText(info->caps[n], sizeof info->caps[n], caps.substr(0, blank));
      ++n;
      if (blank == std::string_view::npos || n == DEVMAN_CAPS_MAX) break;
      caps.remove_prefix(blank + 1);
    }
    info->caps_count = n;
  }

  // Read after the release data and caps, so a failure here returns 1 with those parts already
  // filled.
  const DEV_ELBL_INFO *elabel = dev_get_elabel_info();
  if (!elabel) return 1;
#ifndef DEVCONF_LITE
  const DEV_FC_INFO *fc = dev_get_board_features();
  if (!fc) return 1;
  info->lora_modules = fc->lora_modules;
  // An index outside the table gives 0 MHz.
  info->band_mhz = fc->band_class < std::size(kBandMhz) ? kBandMhz[fc->band_class] : 0;
  info->lte = fc->lte_present != 0;
#endif
  // fieldText is used because e-label fields may fill their width without a terminator.
  putText(info->oem_name, sizeof info->oem_name, fieldText(elabel->oem_name, sizeof elabel->oem_name));
  putText(info->serial, sizeof info->serial, fieldText(elabel->serial, sizeof elabel->serial));
  putText(info->gw_eui, sizeof info->gw_eui, fieldText(elabel->gw_eui, sizeof elabel->gw_eui));
  std::memcpy(info->mac, elabel->mac, sizeof info->mac);
  std::memcpy(info->mac2, elabel->mac2, sizeof info->mac2);
  return 0;
}

}  // extern "C"
