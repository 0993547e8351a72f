/*
 * Exercises the platform library's standalone helpers: positioned file writes and reads, the
 * AES-128 routines, base64 coding, the vendor prefix, and system figures read from /proc and a
 * sampler file. Each test builds its inputs under /tmp, calls the library, and compares bytes,
 * return codes and the exact stderr text captured around each failing call. Cipher and base64
 * results are judged against the openssl command run on the same data through opensslEnc and
 * harness::run, so openssl must be on the path.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "devconf_platform.h"
#include "harness/process.h"
#include "platform_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Extras = ::testing::Test;

TEST_F(Extras, WritefileKeepsTheBytesAroundAnInnerWrite) {
  std::string path = "/tmp/part.bin";
  std::string image(64 * 1024, '\0');
  // Multiplying by 7, an odd number, and keeping the low byte makes every position within a
  // 256-byte run distinct, so a shifted or misplaced write shows up in the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  harness::writeFile(path, image);
  const char block[] = "identity-block";
  // sizeof block is 15, the 14 characters plus their terminator, and all of them land at 0x4000;
  // the return of 1 means written.
  EXPECT_EQ(writefile(path.c_str(), 0x4000, block, sizeof block), 1);
  std::string after = harness::readFile(path);
  // An inner write must neither truncate nor extend the 64 KiB file.
  ASSERT_EQ(after.size(), image.size());
  std::memcpy(image.data() + 0x4000, block, sizeof block);
  EXPECT_TRUE(after == image);

  // At offset 0 a plain file is replaced; a missing one is created.
  EXPECT_EQ(writefile(path.c_str(), 0, "abc", 3), 1);
  // Writing at offset 0 truncates first, so nothing of the old 64 KiB is left.
  EXPECT_EQ(harness::readFile(path), "abc");
  EXPECT_EQ(writefile("/tmp/new.bin", 4, "xy", 2), 1);
  // The four bytes before offset 4 in the new file read back as zeros.
  EXPECT_EQ(harness::readFile("/tmp/new.bin"), std::string("\0\0\0\0xy", 6));
}

TEST_F(Extras, WritefileFailures) {
  CaptureStderr();
  // A path under a missing directory fails at open; the message carries errno 2, ENOENT on Linux.
  EXPECT_EQ(writefile("/tmp/no/such/dir", 0, "a", 1), -1);
  EXPECT_EQ(GetCapturedStderr(), "% ERROR: fail to open /tmp/no/such/dir, errno 2!\n");

  // A FIFO cannot seek, which is the failure this case needs, and a seek to 16 is asked for.
  ASSERT_EQ(::mkfifo("/tmp/fifo", 0600), 0);
  int reader = ::open("/tmp/fifo", O_RDONLY | O_NONBLOCK);  // lets the writer open
  ASSERT_GE(reader, 0);
  CaptureStderr();
  EXPECT_EQ(writefile("/tmp/fifo", 16, "a", 1), -1);
  // The doubled space is part of the library's message and must match exactly; errno 29 is ESPIPE
  // on Linux.
  EXPECT_EQ(GetCapturedStderr(), "% ERROR: failed to seek  /tmp/fifo, errno 29!\n");
  ::close(reader);

  CaptureStderr();
  EXPECT_EQ(writefile("/dev/full", 0, "abc", 3), 0);  // a failed write is not reported as written
  // /dev/full accepts the open but every write fails with errno 28, ENOSPC.
  EXPECT_EQ(GetCapturedStderr(), "% ERROR: failed to write /dev/full, errno 28!\n");
}

TEST_F(Extras, ReadHelpers) {
  // Eleven bytes: hello, one 0xFF byte at index 5, then after at 6..10; the literal is split so
  // the hex escape does not swallow the a of after.
  harness::writeFile("/tmp/r.bin", std::string("hello\xff" "after", 11));
  uint8_t buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  // Offset 8 holds only ter before end of file; readblockfile pads the other 5 requested bytes
  // with 0xFF, reports all 8 and leaves buf[8] alone.
  EXPECT_EQ(readblockfile("/tmp/r.bin", 8, buf, 8), 8);  // past the end: 0xFF
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "ter");
  for (int i = 3; i < 8; ++i) EXPECT_EQ(buf[i], 0xFF) << i;
  EXPECT_EQ(buf[8], 0xAA);

  struct Case {
    long offset;
    size_t length;
    int result;
    std::string stored;
  } const cases[] = {
      {0, 16, 5, std::string("hello\0", 6)},      // stops at 0xFF
      {6, 16, 5, std::string("after\0", 6)},      // stops at end of file
      {0, 3, 3, "hel"},                           // full: no NUL
      {11, 16, 0, std::string("\0", 1)},          // nothing left
  };
  // buf is refilled with 0xAA per case so the check on buf[stored.size()] catches any byte beyond
  // the data and its terminator; readfile stops at a 0xFF byte or end of file and adds a NUL only
  // when length leaves room.
  for (const auto &c : cases) {
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(readfile("/tmp/r.bin", c.offset, buf, c.length), c.result) << c.offset;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), c.stored.size()), c.stored) << c.offset;
    EXPECT_EQ(buf[c.stored.size()], 0xAA) << c.offset << ": written past what was read";
  }
  // An empty file yields 0 and still a terminator at buf[0].
  harness::writeFile("/tmp/empty", "");
  EXPECT_EQ(readfile("/tmp/empty", 0, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], 0);

  CaptureStderr();
  EXPECT_EQ(readfile("/tmp/missing", 0, buf, sizeof buf), -1);
  EXPECT_EQ(readblockfile("/tmp/missing", 0, buf, sizeof buf), -1);
  ASSERT_EQ(::mkfifo("/tmp/fifo", 0600), 0);
  // Opening the FIFO read-write keeps a writer present, so the library's fopen for reading returns
  // at once and the failure comes from the seek to offset 4.
  int writer = ::open("/tmp/fifo", O_RDWR);
  EXPECT_EQ(readfile("/tmp/fifo", 4, buf, sizeof buf), -1);
  ::close(writer);
  // Both missing-file calls must print the same fopen message, one from readfile and one from
  // readblockfile.
  EXPECT_EQ(GetCapturedStderr(),
            "% ERROR: fail to fopen /tmp/missing, errno 2!\n% ERROR: fail to fopen /tmp/missing, errno 2!\n"
            "% ERROR: fail to fseek /tmp/fifo, errno 29!\n");
}

TEST_F(Extras, BufferEncryptionMatchesOpenssl) {
  // Fixing the key and IV here makes a change to them fail before the cipher checks below.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(key), 16), "Wq3#Lx9!Tz2VmK7p");
  EXPECT_EQ(hex(iv, 16), "7a1c93e05b2f48d6a0c4e91f3b6d2875");
  std::vector<uint8_t> plain(1024);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
  std::vector<uint8_t> buf = plain;
  // encrypt_buffers works in place with the exported key and IV; 1024 bytes is 64 whole blocks,
  // and the result must equal openssl aes-128-cbc without padding.
  encrypt_buffers(buf.data(), buf.size());
  EXPECT_EQ(buf, opensslEnc("aes-128-cbc", plain, hex(iv, 16)));
  // Decryption must start again from the same IV, so it restores plain without any reset in
  // between.
  decrypt_buffers(buf.data(), buf.size());
  EXPECT_EQ(buf, plain);

  // Not whole blocks: nothing changes, nothing past the length is touched.
  std::vector<uint8_t> odd(20 + 12, 0x11);
  // 20 bytes is not a multiple of 16; neither the 20 nor the 12 guard bytes after them may change.
  encrypt_buffers(odd.data(), 20);
  EXPECT_EQ(odd, std::vector<uint8_t>(32, 0x11));
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key, iv);
  // A copy of the context, to show below that a refused length also leaves the chained IV
  // untouched.
  AES_ctx before = ctx;
  AES_CBC_decrypt_buffer(&ctx, odd.data(), 20);
  EXPECT_EQ(odd, std::vector<uint8_t>(32, 0x11));
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
}

TEST_F(Extras, AesBlockAndModes) {
  // The FIPS-197 example block.
  uint8_t k[16], block[16];
  // Key 00..0f and plaintext 00112233..ff are the FIPS-197 appendix vectors, and the expected
  // ciphertext is theirs.
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i), block[i] = static_cast<uint8_t>(i * 0x11);
  AES_ctx ctx;
  AES_init_ctx(&ctx, k);
  AES_ECB_encrypt(&ctx, block);
  EXPECT_EQ(hex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  AES_ECB_decrypt(&ctx, block);
  EXPECT_EQ(hex(block, 16), "00112233445566778899aabbccddeeff");

  // CBC continued over two calls equals one pass; the context keeps the last
  // ciphertext block as its IV.
  std::vector<uint8_t> plain(96);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(255 - i);
  std::vector<uint8_t> buf = plain;
  AES_init_ctx_iv(&ctx, key, iv);
  // Encrypting 32 then 64 bytes with one context must match openssl over all 96, since CBC chains
  // through ctx.Iv between calls.
  AES_CBC_encrypt_buffer(&ctx, buf.data(), 32);
  AES_CBC_encrypt_buffer(&ctx, buf.data() + 32, 64);
  EXPECT_EQ(buf, opensslEnc("aes-128-cbc", plain, hex(iv, 16)));
  // After 96 bytes the IV is the last ciphertext block, bytes 80..95.
  EXPECT_EQ(hex(ctx.Iv, 16), hex(buf.data() + 80, 16));
  // The IV must be reset here; otherwise decryption would chain from that last block.
  AES_ctx_set_iv(&ctx, iv);
  // Decrypting in 48-byte halves, a split unlike the one used to encrypt, must still restore the
  // plaintext.
  AES_CBC_decrypt_buffer(&ctx, buf.data(), 48);
  AES_CBC_decrypt_buffer(&ctx, buf.data() + 48, 48);
  EXPECT_EQ(buf, plain);

  // CTR: the counter carries over several bytes.
  const uint8_t counter[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xfe, 0xff, 0xff, 0xff, 0xfe};
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // openssl treats the IV as a 128-bit big-endian counter, giving the reference output.
  auto want = opensslEnc("aes-128-ctr", data, hex(counter, 16));
  buf = data;
  AES_init_ctx_iv(&ctx, key, counter);
  AES_CTR_xcrypt_buffer(&ctx, buf.data(), 16);
  // 16 bytes use one counter block and 84 bytes use six (84 / 16 rounded up), seven in all.
  AES_CTR_xcrypt_buffer(&ctx, buf.data() + 16, 84);
  EXPECT_EQ(buf, want);
  // Seven added to the low bytes fe ff ff ff fe: fe + 7 = 0x105 leaves 05 and carries, each ff
  // becomes 00 and carries, and the last fe becomes ff, giving ...0a ff 00 00 00 05.
  EXPECT_EQ(hex(ctx.Iv, 16), "000102030405060708090aff00000005");
  AES_ctx_set_iv(&ctx, counter);
  // CTR is its own inverse, so running it again from the start counter restores data.
  AES_CTR_xcrypt_buffer(&ctx, buf.data(), buf.size());
  EXPECT_EQ(buf, data);
  // Each call starts a fresh keystream block: 5 bytes, then the next call
  // begins at the following counter block.
  buf = data;
  AES_ctx_set_iv(&ctx, counter);
  AES_CTR_xcrypt_buffer(&ctx, buf.data(), 5);
  AES_CTR_xcrypt_buffer(&ctx, buf.data() + 5, 16);
  EXPECT_EQ(hex(buf.data(), 5), hex(want.data(), 5));
  std::vector<uint8_t> next(data.begin() + 5, data.begin() + 21);
  // Bytes 5..20 must be XORed with the second keystream block, which want[16 + i] ^ data[16 + i]
  // recovers from openssl's output.
  for (size_t i = 0; i < 16; ++i) next[i] ^= want[16 + i] ^ data[16 + i];
  EXPECT_EQ(hex(buf.data() + 5, 16), hex(next.data(), 16));
}

TEST_F(Extras, Base64) {
  char out[2048];
  // Output follows openssl base64, a line feed after each line: 3 bytes give 4 characters plus one
  // LF, and the return is that length without the terminator.
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("abc"), 3, out), 5);
  EXPECT_STREQ(out, "YWJj\n");
  // A null input or output pointer is refused with -1.
  EXPECT_EQ(base64_encode(nullptr, 3, out), -1);
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("abc"), 3, nullptr), -1);
  // openssl wraps at 64 characters, which is 48 input bytes, so 47, 48 and 49 give a short, an
  // exact and an overflowing line; 0 checks the empty case.
  for (int n : {0, 1, 2, 47, 48, 49, 100, 1000}) {
    std::vector<uint8_t> data(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + n);
    const uint8_t *input = n ? data.data() : reinterpret_cast<const uint8_t *>("");  // empty, not missing
    auto r = harness::run({"openssl", "base64"}, {}, std::chrono::seconds(30), bytesText(data));
    ASSERT_EQ(r.exitCode(), 0);
    int len = base64_encode(input, n, out);
    EXPECT_EQ(std::string(out), r.out) << n;
    EXPECT_EQ(len, static_cast<int>(r.out.size())) << n;
    // Room for the longest case, 1000 bytes, plus the terminator the decoder appends.
    uint8_t back[1024 + 1];
    int got = base64_decode(out, len, back);
    EXPECT_EQ(got, n) << n;
    EXPECT_EQ(std::vector<uint8_t>(back, back + std::max(got, 0)), data) << n;
    // The decoder NUL-terminates its output, checked at back[got].
    EXPECT_EQ(back[std::max(got, 0)], 0) << n;
  }
  uint8_t back[64];
  // Each input has a character outside the alphabet, a short group, padding before data, or a bad
  // later line, and each must give -1.
  for (const char *bad : {"!!!!\n", "YWJ\n", "YW=j\n", "YWJj\n!!!!\n", "@@@@"}) {
    std::memset(back, 0xAA, sizeof back);
    EXPECT_EQ(base64_decode(bad, static_cast<int>(std::strlen(bad)), back), -1) << bad;
  }
  EXPECT_EQ(base64_decode("", 0, back), 0);
  EXPECT_EQ(back[0], 0);
  // An empty input or a lone line feed decodes to 0 bytes with a terminator written.
  EXPECT_EQ(base64_decode("\n", 1, back), 0);
  EXPECT_EQ(base64_decode(nullptr, 4, back), -1);
  int last = base64_decode("YWJj", 4, back);  // no final line feed: decoded or refused, never an empty success
  EXPECT_TRUE(last == 3 || last == -1) << last;
  if (last == 3) {
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back)), "abc");
  }
}

// Each size counts the terminator: the vendor text is cut to size - 1 characters, so 4 already
// gives all three and 16 gives no more.
TEST_F(Extras, VendorPrefix) {
  struct Case {
    size_t size;
    std::string text;
  } const cases[] = {{1, ""}, {2, "Z"}, {3, "Ze"}, {4, "Zel"}, {16, "Zel"}};
  for (const auto &c : cases) {
    char buf[20];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(devman_get_oem_vendor(buf, c.size), buf);
    EXPECT_EQ(std::string(buf), c.text) << c.size;
    // The byte just past the given size must stay x.
    EXPECT_EQ(buf[c.size], 'x') << c.size;
  }
  char untouched = 'x';
  // A size of zero writes nothing, not even a terminator.
  devman_get_oem_vendor(&untouched, 0);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(Extras, SystemFigures) {
  // The bogus line and the Cached entry must be skipped; only MemTotal and MemFree are used.
  harness::writeFile("/tmp/meminfo", "MemTotal:        1000 kB\nbogus line\nMemFree:          333 kB\nCached: 5 kB\n");
  harness::writeFile("/tmp/uptime", "12345.67 4567.89\n");
  // Binding the temporary files over /proc lets the test choose the figures.
  ASSERT_TRUE(harness::bindFile("/tmp/meminfo", "/proc/meminfo"));
  ASSERT_TRUE(harness::bindFile("/tmp/uptime", "/proc/uptime"));
  devman_system_stat st{};
  EXPECT_EQ(devman_get_system_stat(&st), 1);  // no sampler output yet
  ::mkdir("/tmp/sysstat", 0755);
  // One sampler line whose last column is 97.5; the expected cpu_usage of 2 matches 100 - 97.5 =
  // 2.5 truncated.
  harness::writeFile("/tmp/sysstat/mpstat", "12:00:01 all 1.0 0.0 1.0 0.5 0.0 0.0 0.0 0.0 0.0 97.5\n");
  st = {};
  EXPECT_EQ(devman_get_system_stat(&st), 0);
  EXPECT_EQ(st.cpu_usage, 2u);
  EXPECT_EQ(st.mem_total, 1000u);
  EXPECT_EQ(st.mem_free, 333u);
  EXPECT_EQ(st.mem_usage, 66u);  // 66.7, truncated
  // Only the whole seconds of the first uptime field are kept; the second field is not used.
  EXPECT_EQ(st.uptime, 12345u);

  // A zero MemTotal must still give a usage of 0, and the line without a colon is skipped.
  harness::writeFile("/tmp/meminfo", "no colon here\nMemTotal: 0 kB\nMemFree: 0 kB\n");
  st = {};
  EXPECT_EQ(devman_get_system_stat(&st), 0);
  EXPECT_EQ(st.mem_usage, 0u);
}

}  // namespace
