// "tunnel_compress_stream" in sync.conf, on two built agents in the test's
// own network namespace: with it on at both ends, a folder of text crosses
// the tunnel in compressed frames, so that far fewer bytes travel than the
// files hold.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kCompressionSecret = kTestFolderSecret;

// size bytes of numbered lines of text at path: deflate takes them to a
// few per cent.
void WriteText(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string text;
  for (uint64_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " of a report that repeats itself\n";
  }
  text.resize(size);
  out << text;
  ASSERT_TRUE(static_cast<bool>(out)) << path;
}

TEST(AgentTunnelCompressionTest, BothEndsCompressingMoveFarFewerBytesThanTheFilesHold) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  const std::string compress = ", \"tunnel_compress_stream\": true";
  group.WriteConfig(a, {kCompressionSecret, {"127.0.0.1:" + std::to_string(b.port)}, compress, ""});
  group.WriteConfig(b, {kCompressionSecret, {"127.0.0.1:" + std::to_string(a.port)}, compress, ""});
  // A large file goes piece by piece, small ones by direct transfer.
  constexpr uint64_t kLarge = 16 * 1024 * 1024;
  WriteText(a.folder + "/report.txt", kLarge);
  uint64_t total = kLarge;
  for (int i = 0; i < 20; ++i) {
    WriteText(a.folder + "/small-" + std::to_string(i) + ".txt", 100000);
    total += 100000;
  }
  ASSERT_TRUE(group.StartCounting({&a, &b}));
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.Start(b)) << b.Log();
  std::string difference;
  EXPECT_TRUE(WaitFor(
      [&] {
        difference = AgentGroup::FolderDifference(a.folder, b.folder);
        return difference.empty();
      },
      std::chrono::seconds(180)))
      << difference << "\n--- a ---\n"
      << a.Log() << "\n--- b ---\n"
      << b.Log();
  const uint64_t toB = group.BytesTo(b);
  std::printf("%llu bytes of files moved as %llu bytes to B\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(toB));
  // Plain, the files alone are more than the wire carried.
  EXPECT_LT(toB, total / 8);
  EXPECT_EQ(a.Log().find("compression is off for this tunnel"), std::string::npos);
  EXPECT_EQ(b.Log().find("compression is off for this tunnel"), std::string::npos);
}

}  // namespace
