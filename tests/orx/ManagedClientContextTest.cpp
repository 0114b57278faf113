#include "orx/ManagedClientContext.h"

#include <gtest/gtest.h>

#include <string>

#include "support/RunTool.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

std::string Saved(const ManagedClientContext& context) {
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  context.Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(bytes.begin(), bytes.end());
}

BencEntity ParseBytes(const std::string& bytes) {
  return BencEntity::Parse(bytes.data(), bytes.size());
}

// A bencoder written in python3 that keeps a dictionary's keys in the order
// given (the context's fixed order): the oracle of the stored bytes.
std::string PythonContext(const std::string& itemsLiteral) {
  const ToolResult python =
      RunTool({"python3", "-c",
               "import sys\n"
               "def b(v):\n"
               "  if isinstance(v,int): return b'i%de'%v\n"
               "  if isinstance(v,bytes): return b'%d:'%len(v)+v\n"
               "  if isinstance(v,str): return b(v.encode())\n"
               "  if isinstance(v,list): return b'l'+b''.join(b(x) for x in v)+b'e'\n"
               "  return b'd'+b''.join(b(k)+b(x) for k,x in v.items())+b'e'\n"
               "sys.stdout.buffer.write(b(" +
                   itemsLiteral + "))\n"});
  EXPECT_EQ(python.exitCode, 0);
  return python.output;
}

TEST(ManagedClientContextTest, SaveWritesTheKeysInTheirFixedOrder) {
  ManagedClientContext context;
  context.addresses.configured = ConfigAddress("console.example:8444");
  context.addresses.direct = ConfigAddress("10.0.0.7:8444");
  context.addresses.directVerified = true;
  context.policyId = 12;
  context.policy.AsDict().InsertInt("id", 12);
  context.lastServerAddr = SockAddr(0x0A000007u, 8444);
  context.lastSeen = 1700000000;
  context.fingerprint = std::make_shared<const ByteVector>("\x01\x02\x03", 3);
  context.customPaths[9] = CustomPathEntry{"/srv/a", 4, 1700000001};
  const std::string expected = PythonContext(
      "{'management_server_address':'console.example:8444',"
      "'management_server_address_proxy':'',"
      "'management_server_address_direct':'10.0.0.7:8444',"
      "'mc_address_direct_verified':1,'policy_id':12,'client_token':'',"
      "'policy':{'id':12},'last_server_addr':bytes([10,0,0,7,0x20,0xfc]),"
      "'last_seen':1700000000,'fingerprint':bytes([1,2,3]),"
      "'custom_paths':[{'jid':9,'path':'/srv/a','tid':4,'active_time':1700000001}]}");
  EXPECT_EQ(Saved(context), expected);
}

TEST(ManagedClientContextTest, LoadTakesDefaultsAndKeepsTheFirstOfTwoJobIds) {
  ManagedClientContext fresh;
  EXPECT_EQ(fresh.policyId, -1);
  // An empty fingerprint and an empty path map write no key.
  const std::string empty = Saved(fresh);
  EXPECT_EQ(empty.find("fingerprint"), std::string::npos);
  EXPECT_EQ(empty.find("custom_paths"), std::string::npos);

  ManagedClientContext loaded;
  const BencEntity stored = ParseBytes(empty);
  loaded.Load(stored.AsDict());
  // An unset address round-trips as unset.
  EXPECT_TRUE(loaded.addresses.configured.HostString().empty());
  EXPECT_FALSE(ManagedClientServerAddresses::IsKnown(loaded.addresses.proxy));

  ManagedClientContext withoutId;
  const BencEntity nothing(BENC_DICT);
  withoutId.Load(nothing.AsDict());
  EXPECT_EQ(withoutId.policyId, 0);

  const BencEntity paths = BencodedDict::FromJson(
      R"({"custom_paths":[{"jid":3,"path":"/first","tid":0,"active_time":5},)"
      R"(7,{"jid":3,"path":"/second","tid":0,"active_time":6}]})");
  ManagedClientContext twice;
  twice.Load(paths.AsDict());
  ASSERT_EQ(twice.customPaths.size(), 1u);
  EXPECT_EQ(twice.customPaths[3].path, "/first");
}

TEST(ManagedClientContextTest, LastServerAddressReadsBothCompactForms) {
  struct Case {
    std::string compact;
    std::string text;
  };
  const Case cases[] = {
      {std::string("\x7f\x00\x00\x01\x20\xfc", 6), "127.0.0.1:8444"},
      {std::string(15, '\0') + std::string("\x01\x00\x50", 3), "[::1]:80"},
  };
  for (const Case& test : cases) {
    BencEntity stored(BENC_DICT);
    stored.AsDict().InsertBytes("last_server_addr", test.compact.data(), test.compact.size());
    ManagedClientContext context;
    context.Load(stored.AsDict());
    EXPECT_EQ(context.lastServerAddr.ToString(), test.text);
  }
}

TEST(ManagedClientContextTest, TheHourlyUpkeepForgetsAPathThirtyDaysAfterItsTransferWent) {
  constexpr int64_t kTtl = 2592000;
  ManagedClientContext context;
  context.customPaths[1] = CustomPathEntry{"/kept", 10, 1000};
  context.customPaths[2] = CustomPathEntry{"/gone", 20, 1000};
  const auto pathOf = [](int64_t id) {
    return id == 10 ? std::string("/kept-now") : std::string();
  };
  context.MaintainCustomPaths(4000, 2000, kTtl, pathOf);
  EXPECT_EQ(context.customPaths[1].path, "/kept-now");
  EXPECT_EQ(context.customPaths[2].transferId, 0);
  // Within the hour nothing runs; 30 days after the last active time it does.
  context.MaintainCustomPaths(4100, 1000 + kTtl + 1, kTtl, pathOf);
  EXPECT_EQ(context.customPaths.size(), 2u);
  context.MaintainCustomPaths(8000, 1000 + kTtl, kTtl, pathOf);
  EXPECT_EQ(context.customPaths.size(), 2u);
  context.MaintainCustomPaths(12000, 1000 + kTtl + 1, kTtl, pathOf);
  EXPECT_EQ(context.customPaths.size(), 1u);
  EXPECT_EQ(context.customPaths.count(1), 1u);
}

}  // namespace
