/*
 * Tests helper routines: EUI and device-address text, hex conversion, bounded formatting, token
 * replacement, timespec arithmetic and random ranges. Each test feeds fixed inputs and compares
 * the results with literal values. Output buffers are first filled with a marker byte so that any
 * write past the reported length is caught. Only the abort in tarndTimeDiff needs a death test.
 */
#include "internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Prints into 17 bytes, room for 16 digits and the terminator, and checks that all 16 digits were
// reported.
std::string euiText(const uint8_t eui[8])
{
    char buf[17];
    EXPECT_EQ(tarndEuiToStr(eui, buf, sizeof buf), 16);
    return buf;
}

// All four separator styles parse to the same eight bytes and print back as one unseparated
// string. The bytes are stored with the last pair of the text first.
TEST(Eui, TextIsMostSignificantFirstAndStoredBackwards)
{
    const uint8_t want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    for (const char *text : {"0102030405060708", "01:02:03:04:05:06:07:08",
                             "01-02-03-04-05-06-07-08", "01 02 03 04 05 06 07 08"}) {
        SCOPED_TRACE(text);
        uint8_t eui[8];
        // 0xee marks bytes that the parser did not write.
        memset(eui, 0xee, sizeof eui);
        EXPECT_EQ(tarndStrToEui(text, eui), 8);
        EXPECT_EQ(0, memcmp(eui, want, 8));
        EXPECT_EQ(euiText(eui), "0102030405060708");
    }
}

TEST(Eui, MixedCaseAndShortOrBrokenText)
{
    uint8_t eui[8];
    // Hex digits of either case are read, and printing gives lowercase.
    EXPECT_EQ(tarndStrToEui("A0b1C2d3E4f5a6B7", eui), 8);
    EXPECT_EQ(euiText(eui), "a0b1c2d3e4f5a6b7");

    // Stops at the end of the text or at a half pair; the rest stays zero.
    struct Case { const char *text; int bytes; const char *printed; };
    for (const Case &c : {Case{"0102", 2, "0102000000000000"},
                          Case{"01:0", 1, "0100000000000000"},
                          Case{"", 0, "0000000000000000"},
                          Case{"0102030405060708090a", 8, "0102030405060708"}}) {
        SCOPED_TRACE(c.text);
        memset(eui, 0xee, sizeof eui);
        // Bytes that were not read print as 00, so the parser clears the whole EUI instead of
        // leaving the marker. More than sixteen digits are cut at eight bytes.
        EXPECT_EQ(tarndStrToEui(c.text, eui), c.bytes);
        EXPECT_EQ(euiText(eui), c.printed);
    }
}

// The return is the full 16 digits even though the buffer holds only eight digits and the
// terminator.
TEST(Eui, PrintIsBoundedBySize)
{
    const uint8_t eui[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    char small[9];
    EXPECT_EQ(tarndEuiToStr(eui, small, sizeof small), 16);
    EXPECT_STREQ(small, "01020304");
}

// Device address text is most significant first and is stored least significant first, so 26 lands
// in the last byte.
TEST(DevAddr, StoredLeastSignificantFirst)
{
    uint8_t addr[4];
    EXPECT_EQ(tarndStrToDevAddr(addr, "26:01:1B:DA"), 4);
    const uint8_t want[4] = {0xda, 0x1b, 0x01, 0x26};
    EXPECT_EQ(0, memcmp(addr, want, 4));
}

// Bytes keep text order. Reading stops at max bytes, at a non-hex character, or before an odd
// final digit, so 2B7 gives one byte.
TEST(Hex, ToBytesInTextOrderWithinMaximum)
{
    struct Case { const char *text; int max; std::string bytes; };
    for (const Case &c : {Case{"2B7E151628AED2A6", 16, "\x2b\x7e\x15\x16\x28\xae\xd2\xa6"},
                          Case{"2b:7e:15", 16, "\x2b\x7e\x15"},
                          Case{"2B7E151628AED2A6", 3, "\x2b\x7e\x15"},
                          Case{"2B7Ex5", 16, "\x2b\x7e"},
                          Case{"2B7", 16, "\x2b"},
                          Case{"", 16, ""}}) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        memset(out, 0xee, sizeof out);
        int n = tarndHexToBytes(out, c.text, c.max);
        ASSERT_EQ(n, (int)c.bytes.size());
        EXPECT_EQ(std::string((char *)out, n), c.bytes);
        // The byte after the last reported one must still hold the marker.
        if (n < 16) {
            EXPECT_EQ(out[n], 0xee) << "wrote beyond the bytes it reported";
        }
    }
}

TEST(Hex, NToBytesReadsOnlyGivenCharacters)
{
    uint8_t out[8];
    memset(out, 0xee, sizeof out);
    // Only five characters are read, which gives two whole bytes and drops the odd fifth digit.
    EXPECT_EQ(tarndHexNToBytes("a1b2c3d4", 5, out, sizeof out), 2);
    EXPECT_EQ(out[0], 0xa1);
    EXPECT_EQ(out[1], 0xb2);
    EXPECT_EQ(out[2], 0xee);
    // The output size of 3 caps this call at three bytes.
    EXPECT_EQ(tarndHexNToBytes("a1b2c3d4", 8, out, 3), 3);
    EXPECT_EQ(out[3], 0xee);
    EXPECT_EQ(tarndHexNToBytes("a1", 0, out, 3), 0);
}

// Only whole bytes are written, and a terminator always fits. With size 32 the result is 30
// digits, because 32 digits would leave no room for the terminator. With size 2 no digits are
// written.
TEST(Hex, BytesToHexIsUppercaseAndBounded)
{
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++)
        bytes[i] = (uint8_t)(0xa0 + i);
    struct Case { int count; int size; int digits; };
    for (const Case &c : {Case{16, 33, 32}, Case{16, 32, 30}, Case{16, 3, 2}, Case{16, 2, 0},
                          Case{16, 1, 0}, Case{0, 33, 0}, Case{1, 64, 2}}) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " size " << c.size);
        char out[80];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(tarndBytesToHex(bytes, c.count, out, c.size), c.digits);
        EXPECT_EQ(strlen(out), (size_t)c.digits);
        // out[size] is the first byte past the space allowed.
        EXPECT_EQ(out[c.size], 'x') << "wrote beyond the size";
        EXPECT_EQ(std::string(out, c.digits), std::string("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", c.digits));
    }
    char untouched = 'x';
    // Size 0 writes nothing at all, not even a terminator.
    EXPECT_EQ(tarndBytesToHex(bytes, 16, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

// Unlike snprintf, the return is the number of characters stored: 7 for a buffer of 8 and 0 for
// size 0.
TEST(Text, SnprintfReturnsWhatWasStored)
{
    char buf[16];
    EXPECT_EQ(tarndSnprintf(buf, 8, "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(tarndSnprintf(buf, sizeof buf, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(buf, "42-x");
    EXPECT_EQ(tarndSnprintf(buf, 0, "%s", "abc"), 0);
}

// Every occurrence of the token is replaced, and the return is the length of the result.
TEST(Text, StrReplaceEveryTokenAndLeavesOthers)
{
    const char *tmpl = "application/{{application_name}}/device/{{device_EUI}}/rx";
    char once[128], twice[128];
    ASSERT_GT(tarndStrReplace(tmpl, "{{application_name}}", "meters", once, sizeof once), 0);
    EXPECT_STREQ(once, "application/meters/device/{{device_EUI}}/rx");
    int n = tarndStrReplace(once, "{{device_EUI}}", "0102030405060708", twice, sizeof twice);
    EXPECT_STREQ(twice, "application/meters/device/0102030405060708/rx");
    EXPECT_EQ(n, (int)strlen(twice));

    // Three 5-character tokens become 2 characters each, so the length is 16 - 15 + 6 = 7.
    EXPECT_EQ(tarndStrReplace("{{x}}-{{x}}{{x}}", "{{x}}", "ab", once, sizeof once), 7);
    EXPECT_STREQ(once, "ab-abab");
    EXPECT_EQ(tarndStrReplace("no token", "{{x}}", "ab", once, sizeof once), 8);
    EXPECT_STREQ(once, "no token");
    EXPECT_EQ(tarndStrReplace("", "{{x}}", "ab", once, sizeof once), 0);
    EXPECT_STREQ(once, "");
}

TEST(Text, StrReplaceFailsSafelyWhenTooSmallOrGivenNull)
{
    char out[12];
    memset(out, 'x', sizeof out);
    // The result needs 14 characters and a terminator.
    EXPECT_EQ(tarndStrReplace("a/{{t}}/b", "{{t}}", "0123456789", out, 11), -1);
    // On failure the output is an empty string, and nothing is written at or past the given size.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[11], 'x');
    // a/ plus seven digits plus /b is 11 characters, which fits in 12 with the terminator.
    EXPECT_EQ(tarndStrReplace("a/{{t}}/b", "{{t}}", "0123456", out, sizeof out), 11);
    EXPECT_STREQ(out, "a/0123456/b");

    strcpy(out, "old");
    // A null template, token or value returns -1 and empties out.
    EXPECT_EQ(tarndStrReplace(nullptr, "{{t}}", "v", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    strcpy(out, "old");
    EXPECT_EQ(tarndStrReplace("t", nullptr, "v", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    strcpy(out, "old");
    EXPECT_EQ(tarndStrReplace("t", "t", nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

TEST(Time, AddDiffAndOrder)
{
    // 2.5 s plus 1.6 s is 4.1 s, with the nanosecond overflow carried into the seconds.
    struct timespec sum = {2, 500000000}, add = {1, 600000000};
    tarndTimeAdd(&add, &sum);
    EXPECT_EQ(sum.tv_sec, 4);
    EXPECT_EQ(sum.tv_nsec, 100000000);

    // 5 s 100 ns minus 3 s 200 ns borrows a second, giving 1 s 999999900 ns.
    struct timespec a = {5, 100}, b = {3, 200}, d;
    tarndTimeDiff(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_nsec, 999999900);
    tarndTimeDiff(&a, &a, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_nsec, 0);

    // tarndIsTimeBefore(x, y) is 1 only when x is strictly earlier than y.
    EXPECT_EQ(tarndIsTimeBefore(&b, &a), 1);
    EXPECT_EQ(tarndIsTimeBefore(&a, &b), 0);
    EXPECT_EQ(tarndIsTimeBefore(&a, &a), 0);
    struct timespec a2 = {5, 101};
    EXPECT_EQ(tarndIsTimeBefore(&a, &a2), 1);

    // Two monotonic readings in a row never go backwards.
    struct timespec t1, t2;
    tarndMonotonicNow(&t1);
    tarndMonotonicNow(&t2);
    EXPECT_EQ(tarndIsTimeBefore(&t2, &t1), 0);
}

TEST(TimeDeathTest, DiffOfEarlierMinusLaterAborts)
{
    struct timespec early = {1, 0}, late = {2, 0}, d;
    // The first time must not be earlier than the second. If it is, an assertion aborts and prints
    // the failed condition.
    EXPECT_DEATH(tarndTimeDiff(&early, &late, &d), "!tarndIsTimeAfter\\(time2, time1\\)");
}

TEST(Random, RangeStaysInside)
{
    // With seed 1 and 1000 draws, every value from 3 to 7 must appear, so both bounds can be
    // reached.
    srandom(1);
    bool seen[5] = {};
    for (int i = 0; i < 1000; i++) {
        int v = tarndRandRange(3, 7);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 7);
        seen[v - 3] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);
    EXPECT_EQ(tarndRandRange(9, 9), 9);
    EXPECT_EQ(tarndRandRange(9, 7), 9); // span of -1
}

} // namespace
