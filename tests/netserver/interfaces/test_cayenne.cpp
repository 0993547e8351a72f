/*
 * Checks appCayenneLppDecode against Cayenne LPP payloads, where each entry is a channel byte, a
 * type byte and big-endian data. Each case pairs raw bytes with the exact JSON object text the
 * decoder must write. The decode helper decodes into a buffer of APP_CAYENNE_OBJ_SIZE and requires
 * the returned count to equal the written string's length, so every case also checks the return
 * value. The cases cover each supported type, skipping of unknown or cut-short entries, and a
 * payload too large for the buffer.
 */
#include "cayenne.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace {

std::string decode(const std::vector<uint8_t> &p)
{
    char out[APP_CAYENNE_OBJ_SIZE];
    // The returned count must equal strlen of the output, so the decoder reports the object's
    // length without its terminator.
    int n = appCayenneLppDecode(out, p.data(), p.size());
    EXPECT_EQ(static_cast<size_t>(n), strlen(out));
    return out;
}

struct Case {
    const char *what;
    std::vector<uint8_t> payload;
    const char *object;
};

TEST(CayenneLpp, DecodesEveryType)
{
    // Values are scaled by type. Analog input 0x012C is 300, and 300 divided by 100 gives 3.00.
    // Temperature 0xFF38 is -200 as signed 16 bits, and divided by 10 gives -20.0. Illuminance
    // 0xC350 is read unsigned, giving 50000.
    const Case cases[] = {
        {"analog input", {0x01, 0x02, 0x01, 0x2C}, R"({"analogInput":3.00})"},
        {"analog input negative", {0x01, 0x02, 0xFF, 0x9C}, R"({"analogInput":-1.00})"},
        {"analog output", {0x02, 0x03, 0x04, 0xD2}, R"({"analogOutput":12.34})"},
        {"illuminance unsigned", {0x03, 0x65, 0xC3, 0x50}, R"({"illuminance":50000})"},
        {"presence", {0x04, 0x66, 0x01}, R"({"presence":1})"},
        {"temperature", {0x01, 0x67, 0x00, 0xFF}, R"({"temperature":25.5})"},
        {"temperature below zero", {0x01, 0x67, 0xFF, 0x38}, R"({"temperature":-20.0})"},
        {"humidity", {0x05, 0x68, 0x61}, R"({"humidity":48.5})"},
        {"accelerometer", {0x06, 0x71, 0x04, 0xD2, 0xFB, 0x2E, 0x00, 0x00},
         R"({"accelerometer":{"x":1.234,"y":-1.234,"z":0.000}})"},
        {"barometer", {0x07, 0x73, 0x27, 0x6F}, R"({"barometer":1009.5})"},
        {"gyrometer", {0x08, 0x86, 0x01, 0x99, 0xFE, 0x67, 0x00, 0x0A},
         R"({"gyrometer":{"x":4.09,"y":-4.09,"z":0.10}})"},
        {"gps", {0x09, 0x88, 0x06, 0x76, 0x5F, 0xF2, 0x96, 0x0A, 0x00, 0x03, 0xE8},
         R"({"location":{"latitude":42.3519,"longitude":-87.9094,"altitude":10.00}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.payload), c.object) << c.what;
}

TEST(CayenneLpp, SkipsAndStops)
{
    // Entries are written in payload order even when a key repeats. An unknown type, or an entry
    // shorter than its data, advances past only its two header bytes. For example, 01 67 00 skips
    // 01 67, and the lone 00 left over adds nothing.
    const Case cases[] = {
        {"empty payload", {}, "{}"},
        {"two entries in payload order",
         {0x03, 0x67, 0x01, 0x10, 0x05, 0x67, 0x00, 0xFF},
         R"({"temperature":27.2,"temperature":25.5})"},
        {"unknown type skips its two header bytes",
         {0x01, 0x99, 0x02, 0x67, 0x00, 0xFF}, R"({"temperature":25.5})"},
        {"entry cut short skips its header",
         {0x01, 0x67, 0x00}, "{}"},
        {"one-byte type without data",
         {0x01, 0x67, 0x00, 0xFF, 0x02, 0x68}, R"({"temperature":25.5})"},
        {"lone trailing byte", {0x01, 0x66, 0x00, 0x07}, R"({"presence":0})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.payload), c.object) << c.what;
}

TEST(CayenneLpp, LongPayloadStaysInBufferAndValid)
{
    std::vector<uint8_t> p;
    // Each 11-byte GPS entry carries 0x800000 in all three fields, the most negative signed 24-bit
    // value. Repeated 400 times, these entries produce far more text than the buffer can hold.
    for (int i = 0; i < 400; i++)
        p.insert(p.end(), {0x01, 0x88, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x00});
    std::string obj = decode(p);
    // The output must be cut to fit the buffer, land within 100 bytes of the limit, and still be
    // closed so that it parses as JSON.
    EXPECT_LT(obj.size(), APP_CAYENNE_OBJ_SIZE);
    EXPECT_GT(obj.size(), APP_CAYENNE_OBJ_SIZE - 100);
    json_object *o = json_tokener_parse(obj.c_str());
    ASSERT_NE(o, nullptr) << obj;
    json_object_put(o);
}

} // namespace
