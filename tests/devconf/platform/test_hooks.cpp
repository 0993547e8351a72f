/*
 * Tests the gateway hooks: factory partition lookup, the identity read from an enciphered block of
 * that partition, device info, UDP ports and global configuration from UCI and files, reset,
 * firmware package delivery and install, and the SSH and serial-login switches. The Hooks fixture
 * makes /lib writable so a stub find_mtd_index can be written, builds partition images with
 * openssl under the library's key and IV, and runs identity reads in a forked child because the
 * library keeps per-process state. Firmware tests call start, write in chunks, then finalize, and
 * check the installer's log, leftover files and the descriptor count. Commands the library runs
 * are checked through the sandbox calls log.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devconf.h"
#include "devconf_platform.h"
#include "harness/process.h"
#include "platform_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // factoryIndex writes /lib/functions.sh, so the test stops at once if /lib cannot be made
    // writable.
    ASSERT_TRUE(harness::writableOverlay("/lib"));
  }
  // The factory lookup script prints its index (and records each run).
  static void factoryIndex(const std::string &printed) {
    // The stub appends its first argument to mtd-lookups and prints the given text through printf,
    // so a test can count lookups and choose the printed index, including none.
    harness::writeFile("/lib/functions.sh", "find_mtd_index() {\n  echo \"$1\" >>/run/suite/mtd-lookups\n  printf '" +
                                                printed + "'\n}\n");
  }
  // A partition image holding the identity JSON, enciphered, at 0x4000.
  static void partition(const std::string &json, size_t imageSize = 0x4000 + 1024) {
    // The JSON goes into a zeroed 1024-byte block, cut at 1024, and the whole block is enciphered
    // with aes-128-cbc under the library's key and IV without padding.
    std::vector<uint8_t> block(1024, 0);
    std::memcpy(block.data(), json.data(), std::min(json.size(), block.size()));
    auto sealed = opensslEnc("aes-128-cbc", block, hex(iv, 16));
    // Filler 0x5a lies outside the block; an imageSize of 0x4000 + 8 keeps only the first 8
    // enciphered bytes, and one at or below 0x4000 holds no block.
    std::string image(imageSize, '\x5a');
    if (imageSize > 0x4000) image.replace(0x4000, std::min<size_t>(1024, imageSize - 0x4000), bytesText(sealed), 0,
                                          std::min<size_t>(1024, imageSize - 0x4000));
    // mtdblock3 matches the index 3 that the identity tests make factoryIndex print.
    harness::writeFile("/dev/mtdblock3", image);
  }
  static void config(const std::string &pkg, const std::string &text) {
    harness::writeFile("/etc/config/" + pkg, text);
  }
  static std::string option(const char *path) {
    char buf[256];
    return uci_get_config_option(path, buf, sizeof buf) == 0 ? buf : "(unreadable)";
  }
  static std::string calls() { return harness::readFile("/run/suite/calls.log"); }

  // The identity through the hook in a fresh process: "rc|ProductKey|DeviceName|EUI|DeviceSecret".
  static std::string identity() {
    // Each call runs in a fresh child so the library looks up and reads the partition again
    // instead of reusing an earlier result.
    return inChild([] {
      aliot_auth_info info;
      // Zeroed first so unfilled fields read as empty strings in the result.
      std::memset(&info, 0, sizeof info);
      int rc = aliot_gw_get_auth_info(&info);
      return std::to_string(rc) + "|" + info.ProductKey + "|" + info.DeviceName + "|" + info.EUI + "|" +
             info.DeviceSecret;
    });
  }
};

TEST_F(Hooks, FactoryPartitionLookup) {
  struct Case {
    const char *printed, *path;
  } const cases[] = {{"3\\n", "/dev/mtdblock3"}, {"12", "/dev/mtdblock12"}, {"", ""}, {"\\n", ""}};
  for (const auto &c : cases) {
    // Each case changes the printed index; the fresh child lets the library look it up again.
    factoryIndex(c.printed);
    ::unlink("/run/suite/mtd-lookups");
    // Two calls in one child: both print open mtd with the path, yet the log must hold a single
    // factory lookup, so the second result is reused.
    std::string out = inChild([] {
      std::string first = find_factory_part();
      std::string second = find_factory_part();
      return first + "|" + second;
    });
    // An empty or blank printed index yields an empty path, and the message is still printed.
    EXPECT_EQ(out, std::string("open mtd ") + c.path + "\nopen mtd " + c.path + "\n" + c.path + "|" + c.path)
        << c.printed;
    EXPECT_EQ(harness::readFile("/run/suite/mtd-lookups"), "factory\n") << "one lookup per process";
  }
}

TEST_F(Hooks, Identity) {
  factoryIndex("3\\n");
  // gw_eui is longer than its field: the expected EUI keeps the first 20 characters,
  // AC1F09FFFE000001-ext.
  config("ulbex", "config dev 'dev'\n\toption name 'GWX-A4'\n\toption gw_eui 'AC1F09FFFE000001-extra-long'\n");
  const std::string full = R"({"DeviceName":"gw-0001","ProductKey":"a1B2c3D4e5F","DeviceSecret":"s3cr3t"})";
  partition(full);
  auto id = identity();
  // find is used because the child's stdout, such as the open mtd line, comes before the returned
  // text.
  EXPECT_NE(id.find("0|a1B2c3D4e5F|gw-0001|AC1F09FFFE000001-ext|s3cr3t"), std::string::npos) << id;

  // Without ProductKey the result is -1, yet DeviceName, EUI and DeviceSecret are still filled.
  partition(R"({"DeviceName":"gw-0001","DeviceSecret":"s3cr3t"})");
  id = identity();
  EXPECT_NE(id.find("-1||gw-0001|AC1F09FFFE000001-ext|s3cr3t"), std::string::npos) << id;
  // A ProductKey that is a number is treated as missing.
  partition(R"({"DeviceName":"gw-0001","ProductKey":17,"DeviceSecret":"s3cr3t"})");
  EXPECT_NE(identity().find("-1||gw-0001|"), std::string::npos);
  // A 40-character DeviceName and a 20-character ProductKey are kept as 32 and 11 characters, and
  // the result is still 0.
  partition(R"({"DeviceName":")" + std::string(40, 'n') + R"(","ProductKey":")" + std::string(20, 'p') +
            R"(","DeviceSecret":"s"})");
  id = identity();
  EXPECT_NE(id.find("0|" + std::string(11, 'p') + "|" + std::string(32, 'n') + "|"), std::string::npos) << id;

  // Garbage, a short image, no partition.
  harness::writeFile("/dev/mtdblock3", std::string(0x4000 + 1024, '\x33'));
  // Bytes that do not decipher to JSON give -1 with empty key fields, while the EUI from UCI is
  // still present.
  EXPECT_NE(identity().find("-1|||AC1F"), std::string::npos);
  partition(full, 0x4000 + 8);  // the first block is cut
  EXPECT_NE(identity().find("-1|||"), std::string::npos);
  ::unlink("/dev/mtdblock3");
  // With no partition file the read fails the same way.
  EXPECT_NE(identity().find("-1|||"), std::string::npos);
  // An empty printed index means no partition path, even though the image exists.
  factoryIndex("");
  partition(full);
  EXPECT_NE(identity().find("-1|||"), std::string::npos);
}

TEST_F(Hooks, DeviceInfo) {
  // oemname is 49 characters; the model keeps 31 of them, and vendor is its first word.
  config("ulbex", "config dev 'dev'\n\toption name 'GWX-A4'\n\toption oemname 'Quorvane " + std::string(40, 'M') +
                      "'\n\toption gw_eui 'ac1f09fffe000001'\n");
  harness::writeFile("/etc/openwrt_version", "2.1.0 r4242\n");
  aliot_device_info info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(aliot_gw_get_device_info(&info), 0);
  EXPECT_STREQ(info.gw_eui, "ac1f09fffe000001");
  EXPECT_EQ(std::string(info.model), "Quorvane " + std::string(22, 'M'));  // the e-label's 31 characters
  EXPECT_STREQ(info.vendor, "Quorvane");
  EXPECT_STREQ(info.hardware_version, "Ver.B");
  // Only the first word of /etc/openwrt_version is used.
  EXPECT_STREQ(info.firmware_version, "2.1.0");
}

TEST_F(Hooks, Ports) {
  struct Case {
    const char *value;
    int port;
  } const cases[] = {{"1700", 1700}, {"65535", 65535}, {"70000", 0}, {"-1", 0}, {"1700x", 0},
                     {"", 0}, {"0", 0}, {" 1700", 0}};
  // Only plain digits in 1..65535 are accepted; out of range, signed, trailing or leading junk,
  // empty and zero all give 0, for both directions.
  for (const auto &c : cases) {
    config("lora_pkt_fwd", std::string("config gateway_conf 'gateway_conf'\n\toption serv_port_up '") + c.value +
                               "'\n\toption serv_port_down '" + c.value + "'\n");
    EXPECT_EQ(aliot_gw_get_udp_port_up(), c.port) << c.value;
    EXPECT_EQ(aliot_gw_get_udp_port_down(), c.port) << c.value;
  }
  ::unlink("/etc/config/lora_pkt_fwd");
  // A missing lora_pkt_fwd file also gives 0.
  EXPECT_EQ(aliot_gw_get_udp_port_up(), 0);
}

TEST_F(Hooks, GlobalConfiguration) {
  const std::string doc = R"({"SX130x_conf":{"lorawan_public":true}})";
  // The document is written to /var/etc/global_conf.json as given.
  EXPECT_EQ(aliot_gw_update_global_conf(doc.c_str(), static_cast<int>(doc.size())), 0);
  EXPECT_EQ(harness::readFile("/var/etc/global_conf.json"), doc);
  EXPECT_EQ(aliot_gw_update_global_conf("{}", 2), 0);
  EXPECT_EQ(harness::readFile("/var/etc/global_conf.json"), "{}");  // replaced, not overlaid

  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  // buf starts as x so a missing terminator would show up in the string compare.
  EXPECT_EQ(aliot_gw_get_global_conf(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{}");
  harness::writeFile("/var/etc/global_conf.json", std::string(64, 'a'));
  EXPECT_EQ(aliot_gw_get_global_conf(buf, sizeof buf), -1);  // would not fit with its terminator
  // On failure the buffer is still left as an empty string.
  EXPECT_EQ(buf[0], 0);
  harness::writeFile("/var/etc/global_conf.json", std::string(63, 'a'));
  // 63 characters plus the terminator fill the 64-byte buffer exactly.
  EXPECT_EQ(aliot_gw_get_global_conf(buf, sizeof buf), 0);
  EXPECT_EQ(std::strlen(buf), 63u);
  harness::writeFile("/var/etc/global_conf.json", "");
  // An empty file counts as a failure, not an empty document.
  EXPECT_EQ(aliot_gw_get_global_conf(buf, sizeof buf), -1);
  ::unlink("/var/etc/global_conf.json");
  // Captured only to keep the missing-file and write-failure messages out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(aliot_gw_get_global_conf(buf, sizeof buf), -1);
  ASSERT_EQ(::mkdir("/var/etc/global_conf.json", 0755), 0);  // cannot be written
  EXPECT_EQ(aliot_gw_update_global_conf("{}", 2), -1);
  testing::internal::GetCapturedStderr();
}

TEST_F(Hooks, Reset) {
  // The trailing space after reboot is part of the expected calls-log line.
  EXPECT_EQ(aliot_gw_reset(), 0);
  EXPECT_EQ(calls(), "reboot \n");
}

// A firmware package whose installer records its run.
std::string package(const std::string &script, bool withScript = true) {
  // Rebuilt from scratch each time so no file from an earlier package ends up in the archive.
  std::string dir = "/run/suite/pkg";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {"tar", "czf", "/run/suite/pkg.tar.gz", "-C", dir};
  // A 300000-byte payload, which the installer scripts count with wc -c.
  harness::writeFile(dir + "/payload.bin", std::string(300000, 'p'));
  argv.push_back("payload.bin");
  if (withScript) {
    harness::writeFile(dir + "/ota.sh", script, 0644);  // the installer makes it executable
    argv.push_back("ota.sh");
  }
  // tar must succeed, or the returned bytes are not a package.
  EXPECT_EQ(harness::run(argv).exitCode(), 0);
  return harness::readFile("/run/suite/pkg.tar.gz");
}

int openDescriptors() {
  int n = 0;
  // The iterator's own descriptor is counted each time, so two counts taken this way compare
  // equally.
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

int deliver(const std::string &pkg, size_t chunk = 4096) {
  // -100 and -101 tell a failed start from a failed chunk; each chunk is at most chunk bytes, the
  // last one shorter.
  if (aliot_platform_ota_start() != 0) return -100;
  for (size_t at = 0; at < pkg.size(); at += chunk)
    if (aliot_platform_ota_write(pkg.data() + at, static_cast<int>(std::min(chunk, pkg.size() - at))) != 0) return -101;
  return 0;
}

TEST_F(Hooks, FirmwarePackage) {
  // The installer logs the payload size it finds in /tmp/lora_ota, showing the archive was
  // unpacked there before it ran.
  const std::string ok = "#!/bin/sh\necho \"ota $(cat /tmp/lora_ota/payload.bin | wc -c)\" >>/run/suite/ota.log\n";
  // Taken before any delivery so a descriptor left open by the library shows up at the end.
  int fds = openDescriptors();
  CaptureStdout();
  EXPECT_EQ(aliot_platform_ota_write("x", 1), -1);  // before any start
  std::string pkg = package(ok);
  // A stale file in the unpack directory must be gone after finalize.
  harness::writeFile("/tmp/lora_ota/stale.txt", "old");
  // Chunks of 1000 bytes, so the package crosses many writes.
  ASSERT_EQ(deliver(pkg, 1000), 0);
  EXPECT_EQ(aliot_platform_ota_finalize(0), 0);
  // The kept package must equal the delivered bytes.
  EXPECT_EQ(harness::readFile("/tmp/lora_ota.tar.gz"), pkg);  // chunks in order
  EXPECT_EQ(harness::readFile("/run/suite/ota.log"), "ota 300000\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/lora_ota/stale.txt"));
  EXPECT_EQ(aliot_platform_ota_write("x", 1), -1);  // after finalize
  // Another status only closes.
  ASSERT_EQ(deliver(pkg), 0);
  // A nonzero status must not unpack or run the installer, so the log still has one line.
  EXPECT_EQ(aliot_platform_ota_finalize(1), 0);
  EXPECT_EQ(harness::readFile("/run/suite/ota.log"), "ota 300000\n");
  // A second start closes the first stream.
  ASSERT_EQ(aliot_platform_ota_start(), 0);
  // deliver starts once more, so two starts happen back to back before this stream.
  ASSERT_EQ(deliver(pkg), 0);
  EXPECT_EQ(aliot_platform_ota_finalize(0), 0);
  EXPECT_EQ(harness::readFile("/run/suite/ota.log"), "ota 300000\nota 300000\n");
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("OTA file not fopen\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tar lora_ota.tar.gz and run ota.sh\n"), std::string::npos) << out;
  // Every stream the library opened must be closed again.
  EXPECT_EQ(openDescriptors(), fds);
}

TEST_F(Hooks, FirmwarePackageFailures) {
  CaptureStdout();
  struct Case {
    const char *name;
    std::string pkg;
  } const cases[] = {
      {"not a gzip tar", std::string(5000, 'z')},
      {"no installer", package("", false)},
      {"installer fails", package("#!/bin/sh\nexit 3\n")},
      {"cut package", package("#!/bin/sh\nexit 0\n").substr(0, 200)},
  };
  for (const auto &c : cases) {
    // Every delivery succeeds; each failure shows only at finalize, which returns -1 for a
    // non-gzip stream, a package without ota.sh, an installer exiting 3 and an archive cut at 200
    // bytes.
    ASSERT_EQ(deliver(c.pkg), 0) << c.name;
    EXPECT_EQ(aliot_platform_ota_finalize(0), -1) << c.name;
  }
  // A finalize right after the last one has no stream to finish.
  EXPECT_EQ(aliot_platform_ota_finalize(0), -1);  // nothing received
  GetCapturedStdout();
}

// /tmp is shared: links at the package's and the directory's fixed names,
// and an installer that is a link, are never followed.
TEST_F(Hooks, FirmwarePackageFollowsNoLinks) {
  CaptureStdout();
  const std::string ok = "#!/bin/sh\necho ran >>/run/suite/ota.log\n";
  // The file a link would point at; its contents and mode must never change.
  harness::writeFile("/run/suite/victim", "keep", 0644);
  std::filesystem::remove("/tmp/lora_ota.tar.gz");
  std::filesystem::create_symlink("/run/suite/victim", "/tmp/lora_ota.tar.gz");
  // A link at the package's fixed path makes start fail, and the writes that follow are refused.
  EXPECT_EQ(aliot_platform_ota_start(), -1);
  EXPECT_EQ(aliot_platform_ota_write("x", 1), -1);
  EXPECT_EQ(harness::readFile("/run/suite/victim"), "keep");
  std::filesystem::remove("/tmp/lora_ota.tar.gz");

  std::filesystem::create_directories("/run/suite/victim-dir");
  harness::writeFile("/run/suite/victim-dir/keep.txt", "keep");
  ::chmod("/run/suite/victim-dir", 0750);
  std::filesystem::remove_all("/tmp/lora_ota");
  // A link at the unpack directory must be replaced by a real directory; the linked-to directory
  // keeps its file, gets no payload and keeps mode 0750.
  std::filesystem::create_directory_symlink("/run/suite/victim-dir", "/tmp/lora_ota");
  // Delivery still succeeds and the installer runs once, writing ran.
  ASSERT_EQ(deliver(package(ok)), 0);
  EXPECT_EQ(aliot_platform_ota_finalize(0), 0);
  EXPECT_EQ(harness::readFile("/run/suite/ota.log"), "ran\n");
  EXPECT_FALSE(std::filesystem::is_symlink("/tmp/lora_ota"));
  EXPECT_TRUE(std::filesystem::exists("/tmp/lora_ota/payload.bin"));
  EXPECT_EQ(harness::readFile("/run/suite/victim-dir/keep.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists("/run/suite/victim-dir/payload.bin"));
  struct stat st {};
  ASSERT_EQ(::stat("/run/suite/victim-dir", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // An installer that is a link to another file: its target keeps its mode
  // and nothing runs.
  std::string dir = "/run/suite/pkg";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  harness::writeFile(dir + "/payload.bin", "p");
  // ota.sh is a link to the target file; tar stores the link itself.
  std::filesystem::create_symlink("/run/suite/victim", dir + "/ota.sh");
  ASSERT_EQ(harness::run({"tar", "czf", "/run/suite/pkg.tar.gz", "-C", dir, "payload.bin", "ota.sh"}).exitCode(), 0);
  ASSERT_EQ(deliver(harness::readFile("/run/suite/pkg.tar.gz")), 0);
  // finalize refuses the linked installer, leaves the target's mode at 0644 and runs nothing, so
  // the log still holds a single ran.
  EXPECT_EQ(aliot_platform_ota_finalize(0), -1);
  ASSERT_EQ(::stat("/run/suite/victim", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(harness::readFile("/run/suite/ota.log"), "ran\n");
  GetCapturedStdout();
}

TEST_F(Hooks, SshAndSerialLogin) {
  // Both packages exist with SSH enabled and serial login on.
  config("dropbear", "config dropbear\n\toption enable '1'\n\toption Port '22'\n");
  config("system", "config system\n\toption hostname 'gw'\n\toption uart_login '1'\n");
  EXPECT_EQ(aliot_platform_ssh_enable(0), 0);
  // Each switch is read back through UCI.
  EXPECT_EQ(option("dropbear.@dropbear[0].enable"), "0");
  EXPECT_EQ(aliot_platform_ssh_enable(1), 0);
  EXPECT_EQ(option("dropbear.@dropbear[0].enable"), "1");
  EXPECT_EQ(aliot_platform_uart_enable(0), 0);
  EXPECT_EQ(option("system.@system[0].uart_login"), "0");
  EXPECT_EQ(aliot_platform_uart_enable(1), 0);
  EXPECT_EQ(option("system.@system[0].uart_login"), "1");
  // Disabling SSH kills dropbear and restarts its init script; enabling only restarts it;
  // disabling serial login kills the -ash shells; enabling it records nothing.
  EXPECT_EQ(calls(),
            "killall dropbear\ninit.d/dropbear restart\n"
            "init.d/dropbear restart\n"
            "killall -9 -ash\n");
  // Enabling SSH writes the option back in UCI form.
  EXPECT_NE(harness::readFile("/etc/config/dropbear").find("option enable '1'"), std::string::npos);

  ::unlink("/etc/config/dropbear");
  ::unlink("/etc/config/system");
  // Without the config files both switches return -1, yet each still records its command, as the
  // calls log shows.
  EXPECT_EQ(aliot_platform_ssh_enable(1), -1);
  EXPECT_EQ(aliot_platform_uart_enable(0), -1);
  EXPECT_EQ(calls(),
            "killall dropbear\ninit.d/dropbear restart\ninit.d/dropbear restart\nkillall -9 -ash\n"
            "init.d/dropbear restart\nkillall -9 -ash\n");
}

}  // namespace
