#include "gui/webui/ApiLogMasking.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MaskCase {
  const char* input;
  const char* expected;
};

TEST(ApiLogMaskingTest, JsonTextIsMaskedAndResortedOrKeptWhenNotJson) {
  const MaskCase cases[] = {
      // The secret's value goes, the other keys keep theirs and come out sorted.
      {R"({"z": 1, "secret": "QBCDEFGHIJKLMNOPQRSTUVWXYZ234567", "a": "x"})",
       R"({"a":"x","secret":"***","z":1})"},
      // Nested credentials are masked too.
      {R"({"folders":[{"name":"n","password":"hunter2"}]})",
       R"({"folders":[{"name":"n","password":"***"}]})"},
      // Looks like JSON but is not: logged as it is.
      {R"({"secret": "ABC", )", R"({"secret": "ABC", )"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const MaskCase& c : cases) {
    std::string text = c.input;
    MaskSensitiveJson(text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

TEST(ApiLogMaskingTest, QueryItemsWithSecretNamesAreReplacedByTheirNames) {
  const MaskCase cases[] = {
      {"name=anything&secret=ABCDEF", "name=anything&secret=[secret]"},
      {"action=getsyncfolders&token=t0k3n&t=1", "action=getsyncfolders&token=[token]&t=1"},
      {"Password=x", "Password=[Password]"},
      // Nothing sensitive: byte for byte unchanged, odd separators included.
      {"a=1&&b&c=", "a=1&&b&c="},
      // An empty name is not a secret name.
      {"=secret&x=1", "=secret&x=1"},
      // A sensitive word without "=" is not an item with a value.
      {"secret&a=1", "secret&a=1"},
  };
  for (const MaskCase& c : cases) {
    std::string text = c.input;
    MaskSensitiveQuery(text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

}  // namespace
