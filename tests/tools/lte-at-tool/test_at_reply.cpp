// Reply text handling of lte-at-tool: field splitting, UCS-2 names and the
// body of a reply in both line-end forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "at_reply.h"

namespace {

// The text is copied into a NUL-terminated writable buffer because at_split_fields cuts it in
// place; the returned field pointers become strings, and count receives the function's raw return.
std::vector<std::string> split(std::string text, int *count = nullptr)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *f[kAtMaxFields];
    int n = at_split_fields(buf.data(), f);
    if (count)
        *count = n;
    return std::vector<std::string>(f, f + n);
}

// The colon and the space both separate, so an empty field sits between "+QCSQ" and the first
// value. Quotes do not group: "FDD LTE" splits at its space. A trailing comma adds an empty field,
// and empty input gives one empty field.
TEST(AtSplitFields, SeparatorsAndEmptyFields)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split("+QCSQ: \"LTE\",-60,-95"), (V{"+QCSQ", "", "\"LTE\"", "-60", "-95"}));
    EXPECT_EQ(split("a,,b"), (V{"a", "", "b"}));
    EXPECT_EQ(split("a,"), (V{"a", ""}));
    EXPECT_EQ(split(""), (V{""}));
    EXPECT_EQ(split("\"FDD LTE\""), (V{"\"FDD", "LTE\""}));
}

// Thirty-two fields come back in full, ending in "31"; a thirty-third makes the split report 0
// rather than truncate.
TEST(AtSplitFields, AtMostThirtyTwoFields)
{
    std::string s32 = "f";
    for (int i = 1; i < 32; i++)
        s32.append(",").append(std::to_string(i));
    int n = -1;
    auto f = split(s32, &n);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(f.back(), "31");
    // Only the count is checked here, because no fields come back.
    split(s32 + ",32", &n);
    EXPECT_EQ(n, 0);
}

// Each four hex digits are one UCS-2 unit written as UTF-8, and the result counts bytes written
// without the NUL, or -1 on failure. A leading FEFF is dropped, U+00E9 takes 2 bytes and each CJK
// unit takes 3. CHINA fits a 6-byte buffer but not a 5-byte one.
TEST(Ucs2HexToStr, Conversions)
{
    struct Case {
        const char *hex;
        size_t outSize;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {.hex = "004300480049004E0041", .outSize = 64, .result = 5, .text = "CHINA"},
        {.hex = "FEFF0041", .outSize = 64, .result = 1, .text = "A"},
        {.hex = "00e9", .outSize = 64, .result = 2, .text = "\xc3\xa9"},
        {.hex = "4E2D56FD", .outSize = 64, .result = 6, .text = "\xe4\xb8\xad\xe5\x9b\xbd"},
        {.hex = "00410", .outSize = 64, .result = 1, .text = "A"},  // one digit left: ignored
        {.hex = "004100", .outSize = 64, .result = -1, .text = ""},             // two-digit tail
        {.hex = "0041004", .outSize = 64, .result = -1, .text = ""},            // three-digit tail
        {.hex = "00G1", .outSize = 64, .result = -1, .text = ""},               // not hex
        {.hex = "", .outSize = 64, .result = 0, .text = ""},
        // CHINA needs 6 bytes with its NUL.
        {.hex = "004300480049004E0041", .outSize = 6, .result = 5, .text = "CHINA"},
        {.hex = "004300480049004E0041", .outSize = 5, .result = -1, .text = ""},
        {.hex = "4E2D", .outSize = 3, .result = -1, .text = ""},
    };
    for (const Case &c : cases) {
        char out[64];
        // Prefilled with 'x' so that the loop below can spot any byte written beyond the size
        // passed in.
        memset(out, 'x', sizeof out);
        int r = ucs2_hex_to_str(c.hex, out, c.outSize);
        EXPECT_EQ(r, c.result) << c.hex << " into " << c.outSize;
        // Output is compared only on success; these cases do not fix its content on failure.
        if (r >= 0) {
            EXPECT_EQ(std::string(out), c.text) << c.hex;
        }
        for (size_t i = c.outSize; i < sizeof out; i++)
            ASSERT_EQ(out[i], 'x') << c.hex << ": wrote past its buffer";
    }
}

// Expected results: 0 with the body between the leading line end and the blank line before OK; the
// number of a +CME ERROR; 1 for ERROR, a missing OK or a +CMS error. In the LF-only form each CR
// LF arrives as LF LF, so the body keeps "\n\n". "+CME ERROR: 0" gives 1 because 0 would read as
// success.
TEST(AtReplyResult, BodiesInBothLineEndForms)
{
    struct Case {
        const char *reply;
        int result;
        std::string body;
    };
    const Case cases[] = {
        {.reply = "\r\n+CPIN: READY\r\n\r\nOK\r\n", .result = 0, .body = "+CPIN: READY\r\n"},
        {.reply = "\n\n+CPIN: READY\n\n\n\nOK\n\n", .result = 0, .body = "+CPIN: READY\n\n"},
        {.reply = "\r\nOK\r\n", .result = 0, .body = ""},
        {.reply = "\n\nOK\n\n", .result = 0, .body = ""},
        {.reply = "\r\n1\r\n2\r\n\r\nOK\r\n", .result = 0, .body = "1\r\n2\r\n"},
        {.reply = "\r\nERROR\r\n", .result = 1, .body = ""},
        {.reply = "\r\n+CPIN: READY\r\n", .result = 1, .body = ""},
        {.reply = "OK", .result = 1, .body = ""},
        {.reply = "\r\n+CME ERROR: 10\r\n", .result = 10, .body = "+CME ERROR: 10\r\n"},
        {.reply = "\n\n+CME ERROR: 3\n\n", .result = 3, .body = "+CME ERROR: 3\n\n"},
        // An error never reads as success, whatever follows the text.
        {.reply = "\r\n+CME ERROR: 0\r\n", .result = 1, .body = "+CME ERROR: 0\r\n"},
        {.reply = "\r\n+CME ERROR", .result = 1, .body = "+CME ERROR"},
        {.reply = "\r\n+CMS ERROR: 500\r\n", .result = 1, .body = ""},
    };
    for (const Case &c : cases) {
        char out[64];
        int r = at_reply_result(c.reply, out, sizeof out);
        EXPECT_EQ(r, c.result) << c.reply;
        EXPECT_EQ(std::string(out), c.body) << c.reply;
    }
}

// A success body must fit with its NUL: "12345\r\n" is 7 bytes and fits in 8, while "1234567\r\n"
// is 9 and fails with an empty body. An error body is instead cut to 7 characters, and its code is
// still returned.
TEST(AtReplyResult, BodyThatDoesNotFitFails)
{
    char out[8];
    EXPECT_EQ(at_reply_result("\r\n1234567\r\n\r\nOK\r\n", out, sizeof out), 1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(at_reply_result("\r\n12345\r\n\r\nOK\r\n", out, sizeof out), 0);
    EXPECT_STREQ(out, "12345\r\n");
    EXPECT_EQ(at_reply_result("\r\n+CME ERROR: 10\r\n", out, sizeof out), 10);
    EXPECT_STREQ(out, "+CME ER");
}

}  // namespace
