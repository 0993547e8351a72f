// Whole reads and writes on a descriptor, retried across interruptions and
// short transfers; shared by the backup code and the shared libraries' file
// helpers.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace devconf {

// False when the descriptor stopped taking bytes.
inline bool writeAll(int fd, const void *data, size_t length) {
  auto *p = static_cast<const uint8_t *>(data);
  while (length) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Up to length bytes; fewer only at end of file or on an error (*failed set
// when given).
inline size_t readUpTo(int fd, void *out, size_t length, bool *failed = nullptr) {
  auto *p = static_cast<uint8_t *>(out);
  size_t got = 0;
  if (failed) *failed = false;
  while (got < length) {
    ssize_t n = ::read(fd, p + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && failed) *failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace devconf
