// The board-description device /dev/quelm: the kernel module serves its
// 577-byte e-label record and its 308-byte board-feature record by ioctl.
// The device sits behind this table so tests can serve canned records or
// failures.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace devconf {

// The module's records as the ioctls carry them; their sizes are part of
// the request numbers.
struct QuelmElabelRecord {
  uint8_t bytes[577];
};
struct QuelmFeatureRecord {
  uint8_t bytes[308];
};

inline constexpr unsigned long kQuelmGetElabel = _IOR('F', 0, QuelmElabelRecord);
inline constexpr unsigned long kQuelmGetFeatures = _IOR('F', 1, QuelmFeatureRecord);
inline constexpr const char *kQuelmPath = "/dev/quelm";

struct BoardDevice {
  int (*open)();  // descriptor, or -1 with errno
  int (*ioctl)(int fd, unsigned long request, void *record);
  void (*close)(int fd);
};

const BoardDevice &boardDevice();
// Replaces the device (tests); nullptr restores the real one.
void setBoardDevice(const BoardDevice *device);
// Forgets the cached records (tests).
void resetBoardCaches();

}  // namespace devconf
