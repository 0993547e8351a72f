// The shared libraries' extras: positioned file reads and writes, the
// factory partition's block device, system figures, the vendor prefix, buffer
// encryption with the exported key and IV, and Base64 through OpenSSL.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "devconf_platform.h"
#include "fd_io.h"
#include "runner.h"

extern "C" {
// Production identity blocks were enciphered with these; they never change.
const uint8_t key[16] = {'W', 'q', '3', '#', 'L', 'x', '9', '!', 'T', 'z', '2', 'V', 'm', 'K', '7', 'p'};
const uint8_t iv[16] = {0x7a, 0x1c, 0x93, 0xe0, 0x5b, 0x2f, 0x48, 0xd6,
                        0xa0, 0xc4, 0xe9, 0x1f, 0x3b, 0x6d, 0x28, 0x75};
}

namespace {

constexpr const char *kVendorPrefix = "Zel";
// Run under /bin/sh; the first line it prints is taken as the MTD index.
constexpr const char *kFactoryLookup = ". /lib/functions.sh; find_mtd_index factory";
// Size of the static path buffer; "/dev/mtdblock" plus an index of at most 31 characters fits well
// within it.
constexpr size_t kFactoryPathMax = 80;

// Owns one descriptor and closes it on scope exit. Copying is forbidden so it is closed only once,
// and release hands it back when the caller must check close's result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens and positions a file for reading: the descriptor, or -1 with the
// message printed.
int openForRead(const char *path, long offset) {
  // A null path is treated as an open failure.
  int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "%% ERROR: fail to fopen %s, errno %d!\n", path ? path : "(null)", errno);
    return -1;
  }
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    std::fprintf(stderr, "%% ERROR: fail to fseek %s, errno %d!\n", path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" {

int writefile(const char *path, long offset, const void *buffer, size_t length) {
  // Only a write from the start replaces a file; a write further in keeps the
  // bytes around it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
  // Mode 0644 applies only when the file is created.
  Fd fd(path ? ::open(path, flags, 0644) : -1);
  if (fd.get() < 0) {
    std::fprintf(stderr, "%% ERROR: fail to open %s, errno %d!\n", path ? path : "(null)", errno);
    return -1;
  }
  // An error after open returns -1, with Fd closing the descriptor.
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) {
    std::fprintf(stderr, "%% ERROR: failed to seek  %s, errno %d!\n", path, errno);
    return -1;
  }
  // A null buffer is accepted only for a zero-length write.
  bool ok = (buffer || length == 0) && devconf::writeAll(fd.get(), buffer, length);
  // A device that cannot sync (EINVAL) has nothing to flush.
  if (ok && ::fsync(fd.get()) != 0 && errno != EINVAL) ok = false;
  // Released first so Fd's destructor does not close it again; a failed close also counts as a
  // failed write and returns 0.
  if (::close(fd.release()) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%% ERROR: failed to write %s, errno %d!\n", path, errno);
    return 0;
  }
  return 1;
}

int readblockfile(const char *path, long offset, void *buffer, size_t length) {
  if (!buffer) return -1;
  Fd fd(openForRead(path, offset));
  if (fd.get() < 0) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  size_t got = devconf::readUpTo(fd.get(), out, length);
  // Padding with 0xFF makes every successful result the full length; e.g. 64 bytes asked with 40
  // left gives 24 bytes of 0xFF and a return of 64.
  std::memset(out + got, 0xFF, length - got);
  return static_cast<int>(length);
}

int readfile(const char *path, long offset, void *buffer, size_t length) {
  if (!buffer) return -1;
  Fd fd(openForRead(path, offset));
  if (fd.get() < 0) return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  // Erased flash reads as 0xFF: the text ends there, and nothing after it is
  // stored.
  size_t got = 0;
  uint8_t chunk[4096];
  while (got < length) {
    // Reads in chunks of up to 4096 bytes; the loop ends at a 0xFF byte, at a short read (end of
    // file), or once length bytes are stored.
    size_t want = std::min(sizeof chunk, length - got);
    size_t n = devconf::readUpTo(fd.get(), chunk, want);
    const void *erased = std::memchr(chunk, 0xFF, n);
    // e.g. a 0xFF at chunk offset 10 stores 10 more bytes and ends the loop.
    size_t keep = erased ? static_cast<size_t>(static_cast<const uint8_t *>(erased) - chunk) : n;
    std::memcpy(out + got, chunk, keep);
    got += keep;
    if (erased || n < want) break;
  }
  // The terminator goes in only when there is room, so a result equal to length is not terminated.
  if (got < length) out[got] = '\0';
  return static_cast<int>(got);
}

const char *find_factory_part(void) {
  static char path[kFactoryPathMax];
  static std::once_flag looked;
  // call_once runs the lookup once, even with concurrent first callers; empty output leaves the
  // path empty for the life of the process.
  std::call_once(looked, [] {
    std::string out;
    devconf::runCommand({"/bin/sh", "-c", kFactoryLookup}, {.output = &out});
    // The index is the output up to its first line feed, at most 31 characters.
    std::string index = out.substr(0, std::min(out.find('\n'), size_t{31}));
    if (!index.empty()) std::snprintf(path, sizeof path, "/dev/mtdblock%s", index.c_str());
  });
  // Printed on every call, not only the first.
  std::printf("open mtd %s\n", path);
  return path;
}

int devman_get_system_stat(devman_system_stat *stat) {
  if (!stat) return 1;
  std::ifstream mpstat("/tmp/sysstat/mpstat");
  if (!mpstat) return 1;
  std::string line;
  std::getline(mpstat, line);
  float idle = 100.0f;
  line.resize(std::min(line.size(), size_t{255}));
  // Skips two words and nine numbers and takes the twelfth field as the idle percent; e.g. idle
  // 97.5 gives a usage of 2 after truncation. A failed parse or an idle value outside 0 to 100
  // gives 0.
  if (std::sscanf(line.c_str(), "%*s %*s %*f %*f %*f %*f %*f %*f %*f %*f %*f %f", &idle) == 1 &&
      idle >= 0.0f && idle <= 100.0f)
    stat->cpu_usage = static_cast<uint32_t>(100.0f - idle);
  else
    stat->cpu_usage = 0;

  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) return 1;
  bool total = false, free = false;
  // Stops once both MemTotal and MemFree are found; the values are in kB.
  while ((!total || !free) && std::getline(meminfo, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    uint32_t kb = static_cast<uint32_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    if (name == "MemTotal") stat->mem_total = kb, total = true;
    else if (name == "MemFree") stat->mem_free = kb, free = true;
  }
  // Percent of memory in use; e.g. 125000 total and 25000 free give 80. A zero total, or free
  // above total, gives 0.
  float used = stat->mem_total && stat->mem_free <= stat->mem_total
                   ? static_cast<float>(stat->mem_total - stat->mem_free) / static_cast<float>(stat->mem_total) * 100.0f
                   : 0.0f;
  stat->mem_usage = static_cast<uint32_t>(used);

  std::ifstream uptime("/proc/uptime");
  if (!uptime) return 1;
  std::getline(uptime, line);
  int seconds = 0;
  // Whole seconds before the decimal point, e.g. "12345.67 ..." gives 12345; a failed parse leaves
  // uptime unchanged and still returns 0.
  if (std::sscanf(line.c_str(), "%d.", &seconds) == 1 && seconds >= 0)
    stat->uptime = static_cast<uint32_t>(seconds);
  return 0;
}

char *devman_get_oem_vendor(char *buffer, size_t size) {
  // A null buffer or a zero size writes nothing; otherwise the prefix is cut to size - 1
  // characters.
  if (buffer && size) std::snprintf(buffer, size, "%s", kVendorPrefix);
  return buffer;
}

void encrypt_buffers(uint8_t *buffer, size_t length) {
  if (!buffer) return;
  AES_ctx ctx;
  // Each call starts from the exported key and IV, so separate buffers are not chained to one
  // another.
  AES_init_ctx_iv(&ctx, key, iv);
  AES_CBC_encrypt_buffer(&ctx, buffer, length);
}

void decrypt_buffers(uint8_t *buffer, size_t length) {
  if (!buffer) return;
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key, iv);
  AES_CBC_decrypt_buffer(&ctx, buffer, length);
}

int base64_encode(const uint8_t *input, int length, char *output) {
  if (!input || !output || length < 0) return -1;
  BIO *b64 = BIO_new(BIO_f_base64());
  BIO *sink = BIO_new(BIO_s_mem());
  if (!b64 || !sink) {
    BIO_free(b64);
    BIO_free(sink);
    return -1;
  }
  // Writes to b64 are encoded into the memory sink; the flush emits the final group and its
  // padding.
  BIO_push(b64, sink);
  int rc = -1;
  // A zero-length input is accepted whatever BIO_write reports, and it yields an empty text.
  if (BIO_write(b64, input, length) == length || length == 0) {
    (void)BIO_flush(b64);
    char *text = nullptr;
    // The memory BIO's data is not terminated, so it is copied and a NUL is appended; output needs
    // n + 1 bytes.
    long n = BIO_get_mem_data(sink, &text);
    if (n >= 0) {
      if (n > 0) std::memcpy(output, text, static_cast<size_t>(n));
      output[n] = '\0';
      rc = static_cast<int>(n);
    }
  }
  // Frees the whole chain, sink included.
  BIO_free_all(b64);
  return rc;
}

int base64_decode(const char *input, int length, uint8_t *output) {
  if (!input || !output || length < 0) return -1;
  BIO *source = BIO_new_mem_buf(input, length);
  BIO *b64 = BIO_new(BIO_f_base64());
  if (!b64 || !source) {
    BIO_free(b64);
    BIO_free(source);
    return -1;
  }
  BIO_push(b64, source);
  // Reads until the filter returns 0 or an error, storing at most length bytes.
  int total = 0, n = 0;
  while (total < length && (n = BIO_read(b64, output + total, length - total)) > 0) total += n;
  BIO_free_all(b64);
  // The filter reads nothing (rather than failing) from text that is not
  // Base64: anything but line breaks that decodes to nothing is an error.
  bool blank = true;
  for (int i = 0; i < length && blank; ++i) blank = input[i] == '\n' || input[i] == '\r';
  if (n < 0 || (total == 0 && !blank)) return -1;
  output[total] = '\0';
  return total;
}

}  // extern "C"
