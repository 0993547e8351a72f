// quelm's parser and feature derivation in user space: e-label windows in,
// record bytes out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quelm_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One expected slice of a record: bytes found at offset from the start of the struct.
struct Expect {
    size_t offset;
    Bytes bytes;
};

// Pads s with zeros to width bytes, or cuts it there; text("2", 8) gives '2' followed by seven
// zero bytes.
Bytes text(const std::string &s, size_t width)
{
    Bytes b(width, 0);
    memcpy(b.data(), s.data(), std::min(s.size(), width));
    return b;
}

// Parses a window the way the module does: 1024 bytes, erased after the text.
DEV_ELBL_INFO parse(const std::string &t, bool *valid = nullptr)
{
    // Filling with 0xFF first makes every byte after the text read as erased; text longer than
    // QUELM_WINDOW_SIZE is cut at that size.
    std::vector<uint8_t> window(QUELM_WINDOW_SIZE, 0xFF);
    memcpy(window.data(), t.data(), std::min(t.size(), window.size()));
    // The last byte is forced to 0, so even a full window ends in a terminator.
    window.back() = 0;
    DEV_ELBL_INFO info;
    // Zeroing the record first shows which fields the parser wrote and which it left untouched.
    memset(&info, 0, sizeof info);
    quelm_parse_elabel(window.data(), window.size(), &info);
    if (valid)
        *valid = quelm_elabel_valid(&info);
    return info;
}

// A complete e-label shared by several cases; its values land at 0x000 (name), 0x020 (OEM name),
// 0x080 and 0x086 (the MAC twice), 0x160 and 0x168 (the two module fields), 0x170 (band) and 0x240
// (version).
const std::string kGood = "DEV_NAME=\"GWX-A2\"\n"
                          "DEV_OEMNAME=\"Korvo A2\"\n"
                          "LORA_BAND=\"us915\"\n"
                          "MAC_ADDRESS=\"02:1A:2B:3C:4D:FF\"\n"
                          "LORA_MODULE=\"2\"\n"
                          "LTE_MODULE=\"2\"\n"
                          "E_LABEL_VER=\"3\"\n";

TEST(QuelmParse, WindowsToRecordBytes)
{
    const Bytes mac = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF};
    const Bytes mac5e = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    struct Case {
        const char *name;
        std::string window;
        bool valid;
        std::vector<Expect> expect;
    };
    // In these cases validity follows the MAC alone: each case with a unicast MAC is valid, each
    // without one or with a multicast one is not. A shorter later DEV_NAME leaves the rest of the
    // field zero; a 32-byte name fills its field with no terminator; the 8-character CUSTOMER_CODE
    // keeps only 4 bytes at 0x154; 40 band letters are cut to 16; a line without a line feed is
    // dropped.
    const Case cases[] = {
        {"good", kGood, true,
         {{0x000, text("GWX-A2", 32)}, {0x020, text("Korvo A2", 32)}, {0x080, mac}, {0x086, mac},
          {0x160, text("2", 8)}, {0x168, text("2", 8)}, {0x170, text("us915", 16)}, {0x240, {3}}}},
        {"CR LF, blanks, bare and quoted MAC",
         "  \tDEV_NAME=GWX-A2\r\n\tMAC_ADDRESS=021A2B3C4D5E\r\n", true,
         {{0x000, text("GWX-A2", 32)}, {0x080, mac5e}, {0x086, mac5e}}},
        {"lower-case MAC with colons", "MAC_ADDRESS=\"02:1a:2b:3c:4d:5e\"\n", true,
         {{0x080, mac5e}}},
        {"later line replaces the whole field",
         "DEV_NAME=\"GWX-A2-LONGER-NAME\"\nDEV_NAME=\"GWX-A2\"\n", false,
         {{0x000, text("GWX-A2", 32)}}},
        {"full width and over-long values",
         "DEV_NAME=\"" + std::string(32, 'N') + "\"\nCUSTOMER_CODE=\"ABCDEFGH\"\n"
         "LORA_BAND=\"" + std::string(40, 'b') + "\"\n",
         false,
         {{0x000, Bytes(32, 'N')}, {0x020, Bytes(32, 0)}, {0x154, text("ABCD", 4)},
          {0x158, Bytes(8, 0)}, {0x170, Bytes(16, 'b')}}},
        {"text ends at 0xFF", kGood + "\xff" + "DEV_NAME=\"AFTER\"\n", true,
         {{0x000, text("GWX-A2", 32)}}},
        {"text ends at NUL", std::string("DEV_NAME=\"A\"\n") + '\0' + "DEV_NAME=\"B\"\n", false,
         {{0x000, text("A", 32)}}},
        {"last line without line feed", "DEV_NAME=\"A\"\nDEV_OEMNAME=\"B\"", false,
         {{0x020, Bytes(32, 0)}}},
        {"MAC_ADDRESS_COUNT is its own key", "MAC_ADDRESS_COUNT=\"2\"\n", false,
         {{0x080, Bytes(6, 0)}, {0x10c, text("2", 8)}}},
        {"multicast MAC", "MAC_ADDRESS=\"03:00:00:00:00:01\"\n", false,
         {{0x080, {0x03, 0, 0, 0, 0, 0x01}}}},
        {"short MAC: missing bytes are 0", "MAC_ADDRESS=\"02:1A:2\"\n", true,
         {{0x080, {0x02, 0x1A, 0, 0, 0, 0}}}},
        {"erased", "", false, {{0x000, Bytes(32, 0)}, {0x080, Bytes(6, 0)}}},
    };
    for (const Case &c : cases) {
        bool valid = false;
        DEV_ELBL_INFO info = parse(c.window, &valid);
        // Expectations address the record by byte offset, so they pin the layout of DEV_ELBL_INFO
        // as well as its values.
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&info);
        EXPECT_EQ(valid, c.valid) << c.name;
        for (const Expect &e : c.expect)
            EXPECT_EQ(Bytes(raw + e.offset, raw + e.offset + e.bytes.size()), e.bytes)
                << c.name << " at 0x" << std::hex << e.offset;
    }
}

TEST(QuelmParse, DefaultsKeepOtherFields)
{
    // Only the name, the vendor and the band are set before defaults are applied.
    DEV_ELBL_INFO info = parse("DEV_NAME=\"X\"\nVENDOR_NAME=\"Kept\"\nLORA_BAND=\"EU868\"\n");
    quelm_apply_defaults(&info);
    EXPECT_EQ(std::string(info.dev_name), "GWX-A5");
    EXPECT_EQ(std::string(info.oem_name), "GWX-A5");
    EXPECT_EQ(std::string(info.serial_number), "000000000000000000");
    // lora_band can fill all 16 bytes without a terminator, so it is read as 5 bytes and its
    // terminator checked on its own.
    EXPECT_EQ(std::string(info.lora_band, 5), "CN470");
    EXPECT_EQ(info.lora_band[5], 0);
    EXPECT_EQ(std::string(info.vendor_name), "Kept");
    EXPECT_EQ(info.elabel_ver, 1);
    EXPECT_EQ(info.mac[0] & 3, 2) << "locally administered unicast";
    // The default MAC ends in three zero bytes, and the second MAC field holds the same six bytes.
    EXPECT_EQ(Bytes(info.mac + 3, info.mac + 6), Bytes(3, 0));
    EXPECT_EQ(Bytes(info.mac, info.mac + 6), Bytes(info.mac2, info.mac2 + 6));
    // After defaults the record is valid even though the parsed text had no MAC.
    EXPECT_TRUE(quelm_elabel_valid(&info));
}

TEST(QuelmFeatures, FromDeviceName)
{
    struct Case {
        std::string window;
        int matched;
        std::vector<Expect> expect;
    };
    // Encodes v low byte first, the order these expectations assume for DEV_FC_INFO's 32-bit
    // fields; u32(42) gives 2A 00 00 00.
    auto u32 = [](uint32_t v) {
        return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    // Offsets are decimal into DEV_FC_INFO: the name at 0, 32-bit fields from 32, a five-byte LTE
    // entry at 140, two pin bytes at 145, a 128-byte GPS device path at 147 and a 32-byte GPS
    // protocol name at 275. An unmatched name yields "DEFAULT"; LORA_MODULE 12345678 (0xBC614E)
    // keeps only its low byte 0x4E at 42.
    const Case cases[] = {
        // Count and LTE kind from the text; no GPS, no pins; LTE entry 01 2A 29 FF FF.
        {kGood, 1,
         {{0, text("GWX-A2", 32)}, {32, u32(0)}, {36, u32(3)}, {40, {0, 1, 2, 0}},
          {44, u32(0)}, {48, u32(1)}, {52, u32(3)}, {56, u32(2)}, {60, u32(1)}, {64, u32(3)},
          {68, u32(0)}, {72, u32(1)}, {76, u32(0)}, {80, u32(11)}, {84, u32(1)}, {88, u32(42)},
          {92, u32(3)}, {96, u32(255)}, {140, {0x01, 0x2A, 0x29, 0xFF, 0xFF}},
          {145, {0, 0}}, {147, Bytes(128, 0)}, {275, Bytes(32, 0)}}},
        {"DEV_NAME=\"GWX-A2\"\nLTE_MODULE=\"0\"\n", 1, {{48, u32(3)}, {140, Bytes(5, 0)}}},
        {"DEV_NAME=\"GWX-A2\"\nLTE_MODULE=\"1\"\n", 1,
         {{48, u32(0)}, {140, {0x01, 0x02, 0x05, 0x01, 0x03}}}},
        // Interface row 1, GPS ttyS1 and ubx, no pins, LoRa kind 1.
        {"DEV_NAME=\"GWX-A5\"\nLORA_BAND=\"cn470\"\n", 1,
         {{32, u32(1)}, {36, u32(10)}, {42, {2}}, {44, u32(1)}, {48, u32(1)}, {64, u32(1)},
          {68, u32(1)}, {72, u32(2)}, {80, u32(68)}, {140, {0x01, 0x1F, 0x1E, 0xFF, 0xFF}},
          {145, {0, 0}}, {147, text("/dev/ttyS1", 128)}, {275, text("ubx", 32)}}},
        {"DEV_NAME=\"GWX-A4T\"\nLORA_BAND=\"EU433\"\n", 1,
         {{145, {4, 5}}, {147, text("/dev/ttyS2", 128)}, {275, text("ubx", 32)}, {64, u32(0)}}},
        {"DEV_NAME=\"PCW00028\"\n", 1, {{36, u32(5)}, {44, u32(1)}, {48, u32(1)}}},
        // Names compare whole: a prefix or a full-width name is no match.
        {"DEV_NAME=\"GWX-A4-S1\"\n", 0, {{0, text("DEFAULT", 32)}, {36, u32(1)}, {48, u32(3)}}},
        {"DEV_NAME=\"" + std::string(32, 'G') + "\"\nLORA_BAND=\"" + std::string(16, 'U') +
             "\"\n",
         0, {{0, text("DEFAULT", 32)}, {64, u32(0)}}},
        {"DEV_NAME=\"GWX-A2\"\nLORA_MODULE=\"12345678\"\n", 1, {{42, {uint8_t(12345678)}}}},
    };
    for (const Case &c : cases) {
        DEV_ELBL_INFO info = parse(c.window);
        DEV_FC_INFO fc;
        // Filling with 0xAA makes any byte the function leaves unwritten fail an expectation of
        // zero.
        memset(&fc, 0xAA, sizeof fc);
        // The function returns 1 when the device name matched a table entry and 0 when the default
        // row was used.
        EXPECT_EQ(quelm_get_feature_by_devname(&info, &fc), c.matched) << c.window;
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&fc);
        for (const Expect &e : c.expect)
            EXPECT_EQ(Bytes(raw + e.offset, raw + e.offset + e.bytes.size()), e.bytes)
                << c.window << " at " << e.offset;
    }
}

TEST(QuelmRecords, IoctlNumbers)
{
    // The records cross to user space through these ioctls, so the size field of each number must
    // equal the struct size.
    EXPECT_EQ(sizeof(DEV_ELBL_INFO), 577u);
    EXPECT_EQ(sizeof(DEV_FC_INFO), 308u);
    EXPECT_EQ(_IOC_SIZE(QUELM_IOC_GET_ELBL), 577u);
    EXPECT_EQ(_IOC_SIZE(QUELM_IOC_GET_FC), 308u);
#if defined(__x86_64__)
    // Full values are checked only on x86_64, since the _IOC bit layout differs by architecture;
    // the sizes 577 and 308 appear in them as 0x241 and 0x134.
    EXPECT_EQ(QUELM_IOC_GET_ELBL, 0x82414600u);
    EXPECT_EQ(QUELM_IOC_GET_FC, 0x81344601u);
#endif
}

}  // namespace
