#include "api/desktop/SyncApiCommon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/BencEntity.h"

namespace {

BencEntity ParamsWith(const BencEntity& value) {
  BencEntity params(BENC_DICT);
  params.InsertCopy("v", value);
  return params;
}

BencEntity Text(const char* text) {
  BencEntity value;
  value.SetString(text);
  return value;
}

BencEntity Int(int64_t number) {
  BencEntity value;
  value.SetInt64(number);
  return value;
}

BencEntity Bool(bool flag) {
  BencEntity value;
  value.SetBool(flag);
  return value;
}

TEST(SyncApiCommonTest, BooleansFromNumbersFlagsAndTheirTexts) {
  struct Case {
    BencEntity value;
    int32_t result;
    bool read;
  };
  const Case cases[] = {
      {Text("true"), 0, true},
      {Text("TrUe"), 0, true},
      {Text("1"), 0, true},
      {Text("FALSE"), 0, false},
      {Text("0"), 0, false},
      {Text("yes"), 3, false},
      {Text(""), 3, false},
      {Int(5), 0, true},
      {Int(0), 0, false},
      {Bool(true), 0, true},
      {BencEntity(BENC_LIST), 2, false},
      {BencEntity(BENC_DICT), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.ToJson());
    bool value = !c.read;
    const bool before = value;
    EXPECT_EQ(SyncApiCommon::GetBoolParam("v", ParamsWith(c.value), &value), c.result);
    EXPECT_EQ(value, c.result == 0 ? c.read : before) << "left untouched on failure";
  }
  bool untouched = true;
  EXPECT_EQ(SyncApiCommon::GetBoolParam("absent", ParamsWith(Int(0)), &untouched), 1);
  EXPECT_TRUE(untouched);
}

TEST(SyncApiCommonTest, IntegersWithTheCPrefixRulesAndNothingTrailing) {
  struct Case {
    BencEntity value;
    int32_t result;
    int64_t read;
  };
  const Case cases[] = {
      {Text("42"), 0, 42},
      {Text("-42"), 0, -42},
      {Text("0x10"), 0, 16},
      {Text("010"), 0, 8},
      {Text("12abc"), 3, 0},
      {Text(""), 3, 0},
      {Text("9223372036854775807"), 0, INT64_MAX},
      {Text("9223372036854775808"), 3, 0},
      {Int(-7), 0, -7},
      {Bool(true), 2, 0},
      {BencEntity(BENC_LIST), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.ToJson());
    int64_t value = 99;
    EXPECT_EQ(SyncApiCommon::GetInt64Param("v", ParamsWith(c.value), &value), c.result);
    EXPECT_EQ(value, c.result == 0 ? c.read : 99);
  }
  int64_t untouched = 99;
  EXPECT_EQ(SyncApiCommon::GetInt64Param("absent", ParamsWith(Int(1)), &untouched), 1);
  EXPECT_EQ(untouched, 99);
}

TEST(SyncApiCommonTest, TheJsonReplyReplacesBodyAndContentType) {
  std::string body = "old";
  std::string contentType = "text/plain";
  SyncApiCommon::SetJsonReply(body, BencEntity(BENC_DICT), contentType);
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(contentType, "application/json; charset=utf-8");
  BencEntity value(BENC_DICT);
  value.InsertInt("b", 2);
  value.InsertInt("a", 1);
  SyncApiCommon::SetJsonReply(body, value, contentType);
  EXPECT_EQ(body, R"({"a":1,"b":2})");
}

}  // namespace

namespace {

TEST(SyncApiCommonTest, UnsignedTextsRefuseASignAndTrailingText) {
  struct Case {
    const char* text;
    bool read;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"0x10", true, 16},
      {"010", true, 8},
      {"18446744073709551615", true, UINT64_MAX},
      {"-1", false, 0},
      {" -1", false, 0},
      {"-0", false, 0},
      {"", false, 0},
      {"12abc", false, 0},
      {"18446744073709551616", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 7;
    EXPECT_EQ(SyncApiCommon::ReadUnsigned(c.text, &value), c.read) << c.text;
    EXPECT_EQ(value, c.read ? c.value : 7u) << c.text;
  }
}

}  // namespace
