/*
 * Checks b64Encode and b64Decode in three ways: known pairs in both directions, the exact
 * output-size and null-argument limits, and agreement with the coreutils base64 tool on random
 * data. The encode and decode helpers wrap the C API in std::string, sizing the output buffer and
 * trimming it to the returned length, with a -1 result leaving an empty string. b64Encode writes a
 * NUL after the text, so its output size must be one more than the text length. coreutils() passes
 * data to the external tool through a temporary file and reads its output through popen.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// in*4/3 + 8 is never less than the 4*ceil(n/3) characters plus the terminator. For n = 1 that is
// 9 against 5; for n = 3 it is 12 against 5.
std::string encode(const std::string &in)
{
    std::string out(in.size() * 4 / 3 + 8, '\0');
    int n = b64Encode((const uint8_t *)in.data(), in.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : n);
    return out;
}

// The output buffer defaults to 64 bytes. The raw return value is passed on, so callers can check
// for -1 while *out is left empty.
int decode(const std::string &text, std::string *out, size_t outSize = 64)
{
    out->assign(outSize, '\0');
    int n = b64Decode(text.data(), text.size(), (uint8_t *)out->data(), outSize);
    out->resize(n < 0 ? 0 : n);
    return n;
}

TEST(Base64, KnownVectorsBothWays)
{
    struct Case { std::string raw, text; };
    for (const Case &c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="},
                          Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
                          Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                          Case{std::string("\xff\xfe\x00", 3), "//4A"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.raw), c.text);
        std::string raw;
        EXPECT_EQ(decode(c.text, &raw), (int)c.raw.size());
        EXPECT_EQ(raw, c.raw);
    }
}

// Three bytes encode to four characters, which need five bytes with the NUL, so a size of 4
// returns -1. Empty input with a size of 1 writes only the NUL and returns 0.
TEST(Base64, EncodeNeedsRoomForTheTerminator)
{
    const uint8_t three[3] = {1, 2, 3};
    char out[8];
    EXPECT_EQ(b64Encode(three, 3, out, 4), -1);
    EXPECT_EQ(b64Encode(three, 3, out, 5), 4);
    EXPECT_EQ(b64Encode(three, 1, out, 4), -1);
    EXPECT_EQ(b64Encode(three, 1, out, 5), 4);
    EXPECT_STREQ(out, "AQ==");
    EXPECT_EQ(b64Encode(three, 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(b64Encode(nullptr, 3, out, sizeof out), -1);
    EXPECT_EQ(b64Encode(three, 3, nullptr, 8), -1);
}

// Unpadded text ending in 2 or 3 characters decodes. Other characters, including a newline, are
// rejected rather than skipped. The output size must hold every decoded byte: 6 succeeds for
// "foobar", 5 fails.
TEST(Base64, DecodeUnpaddedAndErrors)
{
    std::string raw;
    EXPECT_EQ(decode("Zg", &raw), 1);
    EXPECT_EQ(raw, "f");
    EXPECT_EQ(decode("Zm8", &raw), 2);
    EXPECT_EQ(raw, "fo");
    EXPECT_EQ(decode("Zm9vY", &raw), -1);     // 4k+1
    EXPECT_EQ(decode("Zm9v!mFy", &raw), -1);  // outside the alphabet
    EXPECT_EQ(decode("Zm9v\nYmFy", &raw), -1);
    EXPECT_EQ(decode("Zm=v", &raw), -1);      // fill in the middle
    EXPECT_EQ(decode("Zm9vYmFy", &raw, 5), -1); // output too small
    EXPECT_EQ(decode("Zm9vYmFy", &raw, 6), 6);
    EXPECT_EQ(b64Decode(nullptr, 4, (uint8_t *)&raw[0], 4), -1);
    EXPECT_EQ(b64Decode("Zm9v", 4, nullptr, 4), -1);
}

// Runs coreutils base64 on the input and returns its output.
std::string coreutils(const std::string &input, bool decodeMode)
{
    // mkstemp replaces the X's in path in place, and the tool is then given that file name. -w0
    // turns off line wrapping so the encoded text is a single line like ours.
    char path[] = "/tmp/b64-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
    close(fd);
    std::string cmd = std::string("base64 ") + (decodeMode ? "-d " : "-w0 ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    return out;
}

TEST(Base64, RandomInputsAgreeWithCoreutils)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40; round++) {
        // The first ten rounds use lengths 0 to 9, covering each remainder modulo 3 at small
        // sizes. Later rounds use random lengths below 3000.
        size_t len = round < 10 ? (size_t)round : rng() % 3000;
        std::string raw(len, '\0');
        for (char &c : raw)
            c = (char)(rng() & 0xff);
        SCOPED_TRACE(len);
        std::string ours = encode(raw);
        ASSERT_EQ(ours, coreutils(raw, false));
        ASSERT_EQ(coreutils(ours, true), raw);
        std::string back;
        // The output size given is exactly len, so decoding must fit without any slack.
        ASSERT_EQ(decode(ours, &back, len), (int)len);
        ASSERT_EQ(back, raw);
    }
}

} // namespace
