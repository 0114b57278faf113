/*
 * Checks PosixUserNameCache against getent, run as a separate tool, so the expected names and ids
 * come from the machine's own user and group databases, not from constants here.
 */
#include "fs/util/PosixUserNameCache.h"

#include <gtest/gtest.h>

#include <string>

#include "support/RunTool.h"

namespace {

// The field at index of the getent line for key.
std::string GetentField(const std::string& database, const std::string& key, int index) {
  // The line is cut at colons: for "nobody:x:65534:..." and index 2, two rounds drop "nobody:" and
  // "x:", and the cut at the next colon leaves "65534".
  const ToolResult result = RunTool({"getent", database, key});
  // An empty result equals what the cache gives for an unknown id, but std::stoul throws on it, so
  // nobody and nogroup must exist here.
  if (result.exitCode != 0) return "";
  std::string line = result.output.substr(0, result.output.find('\n'));
  for (int i = 0; i < index; ++i) line.erase(0, line.find(':') + 1);
  return line.substr(0, line.find(':'));
}

}  // namespace

TEST(PosixUserNameCache, NamesAndIdsAsGetentGives) {
  PosixUserNameCache& cache = PosixUserNameCache::Instance();
  EXPECT_EQ(&cache, &PosixUserNameCache::Instance());
  for (const char* id : {"0", "65534"}) {
    EXPECT_EQ(cache.GetUserName(std::stoul(id)), GetentField("passwd", id, 0)) << id;
    EXPECT_EQ(cache.GetUserName(std::stoul(id)), GetentField("passwd", id, 0)) << "cached";
  }
  EXPECT_EQ(cache.GetGroupName(0), GetentField("group", "0", 0));
  EXPECT_EQ(cache.FindUserId("nobody"), std::stoul(GetentField("passwd", "nobody", 2)));
  EXPECT_EQ(cache.FindGroupId("nogroup"), std::stoul(GetentField("group", "nogroup", 2)));
  // Unknown ids and names give nothing, each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cache.GetUserName(4000000123u), "");
    EXPECT_EQ(cache.GetGroupName(4000000123u), "");
    EXPECT_FALSE(cache.FindUserId("no-such-user-qm").has_value());
    EXPECT_FALSE(cache.FindGroupId("no-such-group-qm").has_value());
  }
}
