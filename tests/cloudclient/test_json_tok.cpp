// JSON tokenizer and typed readers: token layouts, the error codes, counting
// without a token array, and readers that refuse what their type cannot hold.
#include "cloud_result.h"
#include "json_tok.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// rc is the parser's result; tokens is trimmed to rc entries and is empty on an error code.
struct Tokenized {
    int rc;
    std::vector<json_token> tokens;
};

Tokenized tokenize(const std::string &text, unsigned capacity = 64) {
    // Exactly sized copy: a read past the end shows under ASan.
    std::vector<char> copy(text.begin(), text.end());
    std::vector<json_token> tokens(capacity);
    json_tok_parser p;
    json_tok_init(&p);
    int rc = json_tok_parse(&p, copy.data(), copy.size(), tokens.data(), capacity);
    // Negative error codes leave tokens empty so no stale slots are compared.
    tokens.resize(rc > 0 ? size_t(rc) : 0);
    return {rc, tokens};
}

// A null token array with zero capacity makes the parser only count tokens; the table checks that
// this count equals the real parse.
int count_only(const std::string &text) {
    json_tok_parser p;
    json_tok_init(&p);
    return json_tok_parse(&p, text.data(), text.size(), nullptr, 0);
}

// start and end are byte offsets with end exclusive, and strings exclude their quotes ("a" spans 2
// to 3). size counts children: an object counts its keys, a key has size 1 for its value, and an
// array counts its elements.
TEST(JsonTokenizer, Table) {
    struct Case {
        const char *text;
        unsigned capacity;
        int rc;
        // type, start, end, size of each token
        std::vector<std::array<int, 4>> tokens;
    };
    // The escape case spans the raw text 6 to 30 unchanged. PARTIAL means the text ended while a
    // container or string was still open. Control bytes inside a primitive, an unknown escape, a
    // mismatched or stray bracket all give INVALID. Capacity 3 is below the 5 tokens needed, which
    // gives NO_MEMORY.
    const Case cases[] = {
        {R"({"a":1,"b":[true,null]})", 64, 7,
         {{JSON_OBJECT, 0, 23, 2}, {JSON_STRING, 2, 3, 1}, {JSON_PRIMITIVE, 5, 6, 0}, {JSON_STRING, 8, 9, 1},
          {JSON_ARRAY, 11, 22, 2}, {JSON_PRIMITIVE, 12, 16, 0}, {JSON_PRIMITIVE, 17, 21, 0}}},
        {R"({"o":{"p":{"q":"r"}},"s":2})", 64, 9,
         {{JSON_OBJECT, 0, 27, 2}, {JSON_STRING, 2, 3, 1}, {JSON_OBJECT, 5, 20, 1}, {JSON_STRING, 7, 8, 1},
          {JSON_OBJECT, 10, 19, 1}, {JSON_STRING, 12, 13, 1}, {JSON_STRING, 16, 17, 0},
          {JSON_STRING, 22, 23, 1}, {JSON_PRIMITIVE, 25, 26, 0}}},
        {" [ 1 ,\t\"x\" ]\n", 64, 3, {{JSON_ARRAY, 1, 12, 2}, {JSON_PRIMITIVE, 3, 4, 0}, {JSON_STRING, 8, 9, 0}}},
        {R"({"e":"a\"b\\\/\b\f\n\r\t\u00e9"})", 64, 3,
         {{JSON_OBJECT, 0, 32, 1}, {JSON_STRING, 2, 3, 1}, {JSON_STRING, 6, 30, 0}}},
        {"42", 64, 1, {{JSON_PRIMITIVE, 0, 2, 0}}},
        {R"({"a":"b)", 64, JSON_TOK_PARTIAL, {}},
        {R"({"a":1)", 64, JSON_TOK_PARTIAL, {}},
        {R"([{"a":1})", 64, JSON_TOK_PARTIAL, {}},
        {R"({"a":1])", 64, JSON_TOK_INVALID, {}},
        {R"(})", 64, JSON_TOK_INVALID, {}},
        {R"({"a":"\q"})", 64, JSON_TOK_INVALID, {}},
        {"{\"a\":tr\x01ue}", 64, JSON_TOK_INVALID, {}},
        {"{\"a\":tr\x7fue}", 64, JSON_TOK_INVALID, {}},
        {R"({"a":1,"b":2})", 3, JSON_TOK_NO_MEMORY, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Tokenized t = tokenize(c.text, c.capacity);
        ASSERT_EQ(t.rc, c.rc);
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(int(t.tokens[i].type), c.tokens[i][0]);
            EXPECT_EQ(t.tokens[i].start, c.tokens[i][1]);
            EXPECT_EQ(t.tokens[i].end, c.tokens[i][2]);
            EXPECT_EQ(t.tokens[i].size, c.tokens[i][3]);
        }
        // Counting is only meaningful for texts that parse.
        if (c.rc > 0) {
            EXPECT_EQ(count_only(c.text), c.rc) << "counting without tokens";
        }
    }
}

TEST(JsonTokenizer, NulEndsTheText) {
    // The length 12 includes the embedded NUL; parsing stops there, so only the first object's 3
    // tokens count.
    std::string text("{\"a\":1}\0{\"b\"", 12);
    EXPECT_EQ(tokenize(text).rc, 3);
}

struct Reader {
    const char *name;
    std::function<int(const char *, const json_token *)> read;
    const char *text;
    int rc;
    double value;  // expected value when read
};

TEST(JsonReaders, Table) {
    // Each reader writes into a variable holding 77; a refusal must leave it.
    double got = 0;
    // Wraps a typed reader: the variable starts at initial (77) and is converted to double after
    // the call, so a refusal shows up as 77 in got.
    auto rd = [&got](auto fn, auto initial) {
        return [fn, initial, &got](const char *text, const json_token *t) {
            auto v = initial;
            int rc = fn(&v, text, t);
            got = double(v);
            return rc;
        };
    };
    auto u32 = rd(json_read_uint32, uint32_t(77));
    auto u16 = rd(json_read_uint16, uint16_t(77));
    auto u8 = rd(json_read_uint8, uint8_t(77));
    auto i32 = rd(json_read_int32, int32_t(77));
    auto i16 = rd(json_read_int16, int16_t(77));
    auto i8 = rd(json_read_int8, int8_t(77));
    auto f = rd(json_read_float, float(77));
    auto d = rd(json_read_double, double(77));
    // The bool reader starts from false, so on refusal the wrapper reports 77 itself instead of
    // the untouched value.
    auto b = [&got](const char *text, const json_token *t) {
        bool v = false;
        int rc = json_read_bool(&v, text, t);
        got = rc == CLOUD_SUCCESS ? double(v) : 77;
        return rc;
    };
    // Each integer type is checked exactly at its limits, plus one past them. A quoted number is a
    // string and is refused. 1e39 overflows float and 1e309 overflows double, so both are refused
    // rather than becoming infinity.
    const Reader cases[] = {
        {"uint32", u32, "4294967295", CLOUD_SUCCESS, 4294967295.0},
        {"uint32", u32, "4294967296", CLOUD_JSON_TYPE, 77},
        {"uint32", u32, "-1", CLOUD_JSON_TYPE, 77},
        {"uint32", u32, "\"5\"", CLOUD_JSON_TYPE, 77},
        {"uint32", u32, "abc", CLOUD_JSON_TYPE, 77},
        {"uint16", u16, "65535", CLOUD_SUCCESS, 65535},
        {"uint16", u16, "65536", CLOUD_JSON_TYPE, 77},
        {"uint8", u8, "255", CLOUD_SUCCESS, 255},
        {"uint8", u8, "256", CLOUD_JSON_TYPE, 77},
        {"int32", i32, "0x10", CLOUD_SUCCESS, 16},
        {"int32", i32, "-2147483648", CLOUD_SUCCESS, -2147483648.0},
        {"int32", i32, "2147483648", CLOUD_JSON_TYPE, 77},
        {"int16", i16, "-32769", CLOUD_JSON_TYPE, 77},
        {"int8", i8, "-128", CLOUD_SUCCESS, -128},
        {"int8", i8, "-129", CLOUD_JSON_TYPE, 77},
        {"int8", i8, "128", CLOUD_JSON_TYPE, 77},
        {"float", f, "1.5", CLOUD_SUCCESS, 1.5},
        {"float", f, "1e39", CLOUD_JSON_TYPE, 77},
        {"float", f, "\"1.5\"", CLOUD_JSON_TYPE, 77},
        {"double", d, "-2.25e100", CLOUD_SUCCESS, -2.25e100},
        {"double", d, "1e309", CLOUD_JSON_TYPE, 77},
        {"bool", b, "true", CLOUD_SUCCESS, 1},
        {"bool", b, "false", CLOUD_SUCCESS, 0},
        {"bool", b, "null", CLOUD_JSON_TYPE, 77},
        {"bool", b, "\"true\"", CLOUD_JSON_TYPE, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.text);
        // The value inside an object, so the text goes on after the token.
        std::string doc = std::string("{\"v\":") + c.text + ",\"w\":9}";
        Tokenized t = tokenize(doc);
        ASSERT_EQ(t.rc, 5);
        // Reset so that a value left by the previous case cannot satisfy this one.
        got = -1;
        EXPECT_EQ(c.read(doc.c_str(), &t.tokens[2]), c.rc);
        EXPECT_EQ(got, c.value);
    }
}

TEST(JsonReaders, StringsKeysAndMembers) {
    std::string doc = R"({"state":{"nested":{"version":3},"k":"val"},"version":12,"metadata":{"k":1}})";
    Tokenized t = tokenize(doc);
    ASSERT_GT(t.rc, 0);
    const char *text = doc.c_str();
    // The search covers direct members only, so the top-level 12 is found and the 3 nested under
    // state is not.
    const json_token *version = json_object_get(text, &t.tokens[0], "version");
    ASSERT_NE(version, nullptr);
    uint32_t v = 0;
    EXPECT_EQ(json_read_uint32(&v, text, version), CLOUD_SUCCESS);
    EXPECT_EQ(v, 12u) << "the nested version is skipped";
    const json_token *state = json_object_get(text, &t.tokens[0], "state");
    ASSERT_NE(state, nullptr);
    const json_token *k = json_object_get(text, state, "k");
    ASSERT_NE(k, nullptr);
    char buf[4];
    // buf holds 4 bytes, exactly "val" plus NUL. The 3-byte small buffer is refused and left as it
    // was.
    EXPECT_EQ(json_read_string(buf, sizeof buf, text, k), CLOUD_SUCCESS);
    EXPECT_STREQ(buf, "val");
    char small[3] = "xy";
    EXPECT_EQ(json_read_string(small, sizeof small, text, k), CLOUD_JSON_ERROR);
    EXPECT_STREQ(small, "xy");
    EXPECT_EQ(json_read_string(buf, sizeof buf, text, version), CLOUD_JSON_TYPE);
    EXPECT_EQ(json_object_get(text, state, "version"), nullptr);
    EXPECT_EQ(json_object_get(text, &t.tokens[0], "missing"), nullptr);
    EXPECT_EQ(json_object_get(text, version, "k"), nullptr) << "not an object";
    // Matching requires the full length: a prefix and a longer word both fail.
    EXPECT_TRUE(json_key_equals(text, &t.tokens[1], "state"));
    EXPECT_FALSE(json_key_equals(text, &t.tokens[1], "stat"));
    EXPECT_FALSE(json_key_equals(text, &t.tokens[1], "states"));
    EXPECT_FALSE(json_key_equals(text, version, "12")) << "a primitive is no key";
}

}  // namespace
