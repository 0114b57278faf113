// The lock server's requests and replies against the npm bencode package
// (tools/bencode-check.js encode-json): each request is the package's
// encoding of a JSON value, and each reply must be, byte for byte, the
// package's encoding of the reply we expect. The startup token is random, so
// the expected replies carry 1 in its place.
#include <gtest/gtest.h>

#include <set>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/HashProvider.h"
#include "shared-locks/LockTestSupport.h"
#include "shared-locks/SharedLocksServer.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/Bencoding.h"
#include "util/ParseUtil.h"
#include "util/string/HexText.h"

namespace {

std::string Hex(const ByteVector& bytes) {
  return LowerHex(bytes.data(), bytes.size());
}

std::string FromHex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  if (!HexToBytes(bytes.data(), hex.c_str(), hex.size(), true)) ADD_FAILURE() << hex;
  return bytes;
}

class SharedLocksAgainstNpmTest : public ::testing::Test {
 protected:
  SharedLocksAgainstNpmTest() : host_(Sha2Provider::Instance()) {
    server_ = SharedLocksServer::Create(host_);
    server_->SetLockTimeout(18000, false);
  }

  // The package's encodings of the JSON values.
  std::vector<std::string> Encode(const std::vector<std::string>& values) {
    std::string json = "[";
    for (const std::string& value : values) json += (json.size() > 1 ? "," : "") + value;
    json += "]";
    {
      std::ofstream file(folder_ / "in.json", std::ios::binary | std::ios::trunc);
      file << json;
    }
    EXPECT_EQ(RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "encode-json",
                                folder_ / "in.json", folder_ / "out.hex"},
                               folder_ / "stdout"),
              0)
        << json;
    std::ifstream file(folder_ / "out.hex");
    std::vector<std::string> encoded;
    for (std::string line; std::getline(file, line);) encoded.push_back(FromHex(line));
    return encoded;
  }

  // The server's reply to the request bytes, its token written as 1; empty
  // when it sent none.
  std::string Send(uint64_t owner, const std::string& request) {
    BencEntity parsed;
    if (!Bencoding::ParseAll(request.data(), request.size(), parsed) || !parsed.IsDict()) {
      ADD_FAILURE() << "the package wrote no dictionary";
      return "";
    }
    std::string sent;
    // Each peer but the read-only ones proves write access on its first.
    if (host_.readOnly.count(owner) == 0 && proven_.insert(owner).second) {
      EXPECT_TRUE(ProveFakeWriter(*server_, owner));
    }
    server_->OnMessage(FakeCaller(owner), parsed.AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    const std::string token =
        "20:server_startup_tokeni" + std::to_string(server_->GetStartupToken()) + "e";
    const size_t at = sent.find(token);
    if (at != std::string::npos) sent.replace(at, token.size(), "20:server_startup_tokeni1e");
    return sent;
  }

  TempFolder folder_;
  FakeMonotonicSeconds clock_;
  FakeLocksHost host_;
  std::shared_ptr<SharedLocksServer> server_;
  std::set<uint64_t> proven_;
};

TEST_F(SharedLocksAgainstNpmTest, RepliesAreThePackagesEncodingOfTheirValues) {
  const std::string owner1 = std::to_string(Key(1));
  struct Case {
    uint64_t owner;
    std::string request;
    std::string reply;  // "" when none is sent
  };
  const std::string refused = R"("s":-1073741757)";
  const std::vector<Case> cases = {
      {Key(1),
       R"({"c":"locks","n":{"a":{"n":{"b":{"n":{"c.txt":{"a":2,"s":7}}}}}},"startup_token":5})",
       R"({"c":"locks","server_startup_token":1})"},
      // Another peer's lock of the same file.
      {Key(2),
       R"({"c":"locks","n":{"a":{"n":{"b":{"n":{"c.txt":{"a":2,"s":7}}}}}},"startup_token":5})",
       R"({"c":"locks","rejected":{"a":{"b":{"c.txt":{)" + refused +
           "}}}},\"server_startup_token\":1}"},
      {Key(1), R"({"c":"get_nodes","p":"a/b/x"})",
       R"({"c":"nodes","error":1,"p":"a/b/x","server_startup_token":1})"},
      {Key(1), R"({"c":"get_nodes","p":"a/b"})",
       R"({"c":"nodes","n":{"c.txt":{"h":"hex:)" + Hex(OpenSslDigest("")) +
           R"(","l":[{"a":8589934599,"d":0,"o":)" + owner1 + R"(,"openedAgo":0}],"o":)" + owner1 +
           R"(}},"p":"a/b","server_startup_token":1})"},
      {Key(1), R"({"c":"x"})", R"({"server_startup_token":1})"},
      {Key(1), R"({"c":"user_names","users":[]})", ""},
      // Names that name no file, at the top and below a folder.
      {Key(1), R"({"c":"locks","n":{"..":{"a":2,"s":7}},"startup_token":5})",
       R"({"c":"locks","rejected":{"..":{)" + refused + "}},\"server_startup_token\":1}"},
      {Key(1), R"({"c":"locks","n":{"d":{"n":{"a\u0000b":{"a":2,"s":7}}}},"startup_token":5})",
       R"({"c":"locks","rejected":{"d":{"a\u0000b":{)" + refused +
           "}}},\"server_startup_token\":1}"},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.request);
    std::vector<std::string> values = {step.request};
    if (!step.reply.empty()) values.push_back(step.reply);
    const std::vector<std::string> encoded = Encode(values);
    ASSERT_EQ(encoded.size(), values.size());
    EXPECT_EQ(Send(step.owner, encoded[0]), step.reply.empty() ? "" : encoded[1]);
  }
  // The root's own hash: the same tree, nothing to fetch.
  const std::vector<std::string> root =
      Encode({R"({"c":"root","h":"hex:)" + Hex(server_->GetTreeHash()) + "\"}",
              R"({"c":"root_eq","server_startup_token":1})"});
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(Send(Key(1), root[0]), root[1]);
}

}  // namespace
