// Hooks that a cloud-IoT gateway platform's SDK calls: the device's identity
// (e-label and the enciphered identity block in the factory partition), its
// description, the packet forwarder's ports, the platform's global
// configuration file, reset, firmware-package installation and the SSH and
// serial-login switches.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "devconf.h"
#include "devconf_platform.h"
#include "runner.h"

static_assert(sizeof(aliot_auth_info) == 99);
static_assert(sizeof(aliot_device_info) == 197);

namespace {

constexpr long kIdentityOffset = 0x4000;
constexpr size_t kIdentitySize = 1024;
constexpr const char *kGlobalConf = "/var/etc/global_conf.json";
constexpr const char *kOtaPackage = "/tmp/lora_ota.tar.gz";
constexpr const char *kOtaDir = "/tmp/lora_ota";
constexpr const char *kOtaScript = "/tmp/lora_ota/ota.sh";
constexpr const char *kVendor = "Quorvane";
constexpr const char *kHardwareVersion = "Ver.B";

// Copies at most the target's width - 1 characters of a source field that
// may fill its own width without a terminator.
template <size_t N>
void copyField(char (&dst)[N], const char *src, size_t srcWidth) {
  size_t n = std::min(strnlen(src, srcWidth), N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

template <size_t N>
void copyText(char (&dst)[N], std::string_view text) {
  copyField(dst, text.data(), text.size());
}

int port(const char *path) {
  char buf[128];
  if (uci_get_config_option(path, buf, sizeof buf) != 0) return 0;
  // A port is a plain decimal number in 1..65535; anything else is none.
  long value = 0;
  size_t len = std::strlen(buf);
  if (len == 0 || len > 5 || std::strspn(buf, "0123456789") != len) return 0;
  value = std::strtol(buf, nullptr, 10);
  return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

std::mutex g_otaMutex;
FILE *g_ota = nullptr;

// The e-label as the library reads it now (the hooks keep no copy).
DEV_ELBL_INFO currentElabel() {
  DEV_ELBL_INFO elabel;
  std::memset(&elabel, 0, sizeof elabel);
  DEV_ELBL_GetElableInfo(&elabel);
  return elabel;
}

int run(std::initializer_list<std::string> argv) { return devconf::runCommand(argv); }

// Unpacks the received package into a fresh directory and runs its
// installer; false at the first step that fails. /tmp is shared: whatever
// is at the directory's name (a link included) is removed, not followed, and
// the directory must then be made here; the installer must be a plain file.
bool installPackage() {
  std::puts("tar lora_ota.tar.gz and run ota.sh");
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(kOtaDir, ec);
  if (ec || ::mkdir(kOtaDir, 0700) != 0) return false;
  if (run({"tar", "zxf", kOtaPackage, "-C", kOtaDir}) != 0) return false;
  int fd = ::open(kOtaScript, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ready = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0755) == 0;
  ::close(fd);
  return ready && run({kOtaScript}) == 0;
}

}  // namespace

extern "C" {

int aliot_gw_get_auth_info(aliot_auth_info *info) {
  if (!info) return -1;
  DEV_ELBL_INFO elabel = currentElabel();
  copyField(info->EUI, elabel.gw_eui, sizeof elabel.gw_eui);

  const char *part = find_factory_part();
  uint8_t block[kIdentitySize + 1] = {};
  if (!*part || readblockfile(part, kIdentityOffset, block, kIdentitySize) != static_cast<int>(kIdentitySize))
    return -1;
  decrypt_buffers(block, kIdentitySize);
  cJSON *doc = cJSON_Parse(reinterpret_cast<const char *>(block));
  if (!doc) return -1;
  int rc = 0;
  struct {
    const char *name;
    char *field;
    size_t width;
  } const members[] = {{"DeviceName", info->DeviceName, sizeof info->DeviceName},
                       {"ProductKey", info->ProductKey, sizeof info->ProductKey},
                       {"DeviceSecret", info->DeviceSecret, sizeof info->DeviceSecret}};
  for (const auto &m : members) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, m.name);
    if (!cJSON_IsString(item)) {
      rc = -1;
      continue;
    }
    size_t n = std::min(std::strlen(item->valuestring), m.width - 1);
    std::memcpy(m.field, item->valuestring, n);
    m.field[n] = '\0';
  }
  cJSON_Delete(doc);
  return rc;
}

int aliot_gw_get_device_info(aliot_device_info *info) {
  if (!info) return -1;
  DEV_ELBL_INFO elabel = currentElabel();
  copyField(info->gw_eui, elabel.gw_eui, sizeof elabel.gw_eui);
  copyField(info->model, elabel.oem_name, sizeof elabel.oem_name);
  copyText(info->vendor, kVendor);
  copyText(info->hardware_version, kHardwareVersion);
  char version[sizeof info->firmware_version];
  devman_get_sw_ver(version, sizeof version);
  copyText(info->firmware_version, version);
  return 0;
}

int aliot_gw_get_udp_port_up(void) { return port("lora_pkt_fwd.gateway_conf.serv_port_up"); }
int aliot_gw_get_udp_port_down(void) { return port("lora_pkt_fwd.gateway_conf.serv_port_down"); }

int aliot_gw_update_global_conf(const char *text, int length) {
  if (!text || length < 0) return -1;
  return writefile(kGlobalConf, 0, text, static_cast<size_t>(length)) == 1 ? 0 : -1;
}

int aliot_gw_get_global_conf(char *buffer, int size) {
  if (!buffer || size <= 0) return -1;
  int n = readfile(kGlobalConf, 0, buffer, static_cast<size_t>(size));
  // A document that does not fit is not handed out cut.
  if (n <= 0 || n >= size) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

int aliot_gw_reset(void) {
  run({"reboot"});
  return 0;
}

int aliot_platform_ota_start(void) {
  std::lock_guard lock(g_otaMutex);
  if (g_ota) std::fclose(g_ota);
  g_ota = nullptr;
  // A link at the fixed name is refused, never written through.
  int fd = ::open(kOtaPackage, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && !(g_ota = ::fdopen(fd, "wb"))) ::close(fd);
  if (!g_ota) {
    std::puts("fopen OTA file failed");
    return -1;
  }
  return 0;
}

int aliot_platform_ota_write(const void *data, int length) {
  std::lock_guard lock(g_otaMutex);
  if (!g_ota) {
    std::puts("OTA file not fopen");
    return -1;
  }
  if (!data || length < 0) return -1;
  size_t written = std::fwrite(data, 1, static_cast<size_t>(length), g_ota);
  if (written != static_cast<size_t>(length)) {
    std::printf("fwrite failed, %d != %d\n", static_cast<int>(written), length);
    return -1;
  }
  return 0;
}

int aliot_platform_ota_finalize(int status) {
  std::lock_guard lock(g_otaMutex);
  bool received = g_ota != nullptr;
  bool closed = received && std::fclose(g_ota) == 0;
  g_ota = nullptr;
  if (status != 0) return 0;
  // Install only a package that was received whole in this run.
  return closed && installPackage() ? 0 : -1;
}

int aliot_platform_ssh_enable(int on) {
  int rc = uci_set_config_option("dropbear.@dropbear[0].enable", on ? "1" : "0");
  if (!on) run({"killall", "dropbear"});
  run({"/etc/init.d/dropbear", "restart"});
  return rc == 0 ? 0 : -1;
}

int aliot_platform_uart_enable(int on) {
  if (!on) run({"killall", "-9", "-ash"});
  return uci_set_config_option("system.@system[0].uart_login", on ? "1" : "0") == 0 ? 0 : -1;
}

}  // extern "C"
