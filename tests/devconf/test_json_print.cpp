/*
 * Checks that devconf::jsonPrint turns a cJSON tree into compact text. A table of numbers pins how
 * each kind of double is printed. A mixed document pins escaping, member order and the lack of
 * whitespace, and a round trip checks that cJSON can parse the output again. The print helper
 * takes ownership of each tree it is given, so every case frees both the returned text and the
 * tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "json_print.h"

namespace {

// Copies the text before freeing it and deletes the tree. A null result becomes the marker
// "(null)", so a failed print still compares as a string instead of crashing.
std::string print(cJSON *item) {
  char *text = devconf::jsonPrint(item);
  std::string s = text ? text : "(null)";
  std::free(text);
  cJSON_Delete(item);
  return s;
}

TEST(JsonPrint, NumbersFollowTheGatewayRule) {
  struct Case {
    double value;
    const char *text;
  } const cases[] = {
      {0, "0"},
      {-7, "-7"},
      {2147483647.0, "2147483647"},
      {-2147483648.0, "-2147483648"},
      {2147483648.0, "2147483648"},       // integral beyond int: "%.0f"
      {1e12, "1000000000000"},
      {45.123456789, "45.1234568"},       // "%0.9g"
      {0.5, "0.5"},
      {-868.1, "-868.1"},
      {1e-07, "1.000000e-07"},            // below 1e-6: "%e"
      {-2.5e-9, "-2.500000e-09"},
      {1234567890.5, "1.234568e+09"},     // above 1e9, not integral
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // Each case builds a fresh number tree, and the streamed value names the failing case in the
  // gtest message.
  for (const auto &c : cases) EXPECT_EQ(print(cJSON_CreateNumber(c.value)), c.text) << c.value;
}

TEST(JsonPrint, DocumentsAreUnformattedAndKeepOrder) {
  cJSON *doc = cJSON_CreateObject();
  cJSON_AddBoolToObject(doc, "b", true);
  cJSON_AddNullToObject(doc, "n");
  cJSON_AddStringToObject(doc, "s", "q\"\\\n\t\x01/é");
  cJSON *arr = cJSON_AddArrayToObject(doc, "a");
  cJSON_AddItemToArray(arr, cJSON_CreateNumber(1));
  cJSON_AddItemToArray(arr, cJSON_CreateFalse());
  cJSON_AddItemToArray(arr, cJSON_CreateObject());
  cJSON_AddItemToObject(doc, "r", cJSON_CreateRaw("{\"x\":1}"));
  cJSON_AddItemToObject(doc, "e", cJSON_CreateArray());
  EXPECT_EQ(print(doc),
            "{\"b\":true,\"n\":null,\"s\":\"q\\\"\\\\\\n\\t\\u0001/é\",\"a\":[1,false,{}],\"r\":{\"x\":1},\"e\":[]}");
  // A null tree must print as null text, which the helper turns into "(null)".
  EXPECT_EQ(print(nullptr), "(null)");
}

TEST(JsonPrint, OutputParsesBack) {
  cJSON *doc = cJSON_Parse(R"({"lat":45.123456789,"tiny":1e-7,"big":3e10,"k":[1,2.5,"x"]})");
  ASSERT_NE(doc, nullptr);
  char *text = devconf::jsonPrint(doc);
  cJSON *again = cJSON_Parse(text);
  ASSERT_NE(again, nullptr) << text;
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItemCaseSensitive(again, "tiny")->valuedouble, 1e-7);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItemCaseSensitive(again, "big")->valuedouble, 3e10);
  // Latitude goes through "%0.9g", so only nine significant digits survive: 45.123456789 comes
  // back as 45.1234568, hence a tolerance here. tiny and big go through "%e" and "%.0f" and keep
  // their exact values.
  EXPECT_NEAR(cJSON_GetObjectItemCaseSensitive(again, "lat")->valuedouble, 45.1234568, 1e-9);
  std::free(text);
  cJSON_Delete(again);
  cJSON_Delete(doc);
}

}  // namespace
