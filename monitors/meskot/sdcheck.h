// SD-card health: finds the card's mount point in /proc/mounts, writes and
// reads back a test file on it, measures its size and free space, and builds
// the health document that meskot publishes.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char *kMeskotDefaultDevice = "/dev/mmcblk0p1";
inline constexpr const char *kMeskotDefaultTopic = "sd_health_info";
inline constexpr int kMeskotDefaultPeriod = 1200;  // seconds
inline constexpr const char *kMeskotTestFile = "sd_health.txt";

enum sdStatus : int {
    SD_OK = 0,
    SD_NOT_MOUNTED = 1,
    SD_RW_FAILED = 2,
};

struct sdInfo {
    int status = SD_NOT_MOUNTED;
    uint64_t totalMB = 0, freeMB = 0, freePercent = 0;  // with SD_OK only
};

// Debug traces on stdout.
void meskot_set_debug(bool on);

// The mount point of the first /proc/mounts entry whose device field
// contains device; empty when there is none or the file is unreadable. The
// field is decoded as getmntent does (\040 etc.).
std::string sd_check_mount(const std::string &device);
// Writes the 52-byte test file on the mount point and reads it back.
bool sd_check_read_write(const std::string &mountPoint);
// Sizes of the file system at the mount point; false when it cannot be read.
bool sd_get_info(const std::string &mountPoint, sdInfo &info);
// One check of the card.
sdInfo sd_check(const std::string &device);
// The compact health document of a check.
std::string sd_document(const sdInfo &info);

// The check loop: check, publish on topic, sleep the period; never returns.
[[noreturn]] void meskot_thread(const std::string &device, const std::string &topic, int period);
