#include "net/KnownHosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

TEST(KnownHostsTest, TheListSplitsAtEverySeparatorAndDropsEmptyEntries) {
  KnownHosts hosts(nullptr);
  hosts.SetHostList("a:1,b:2;c:3/d:4\\e:5|f:6!g:7%h:8 i:9\tj:10\n,,  ");
  EXPECT_EQ(hosts.GetHostList(), (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4", "e:5", "f:6",
                                                           "g:7", "h:8", "i:9", "j:10"}));
  hosts.SetHostList("");
  EXPECT_TRUE(hosts.GetHostList().empty());
}

TEST(KnownHostsTest, TheSwitchIsWrittenAndReadAsAnInteger) {
  KnownHosts hosts(nullptr);
  hosts.SetUsed(true);
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  hosts.Serialize(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "d15:use_known_hostsi1ee");

  KnownHosts read(nullptr);
  read.Load(BencodedDict::FromBytes(bytes.data(), bytes.size()).AsDict());
  EXPECT_TRUE(read.IsUsed());
  read.Load(BencEntity(BENC_DICT).AsDict());
  EXPECT_FALSE(read.IsUsed());
}

}  // namespace
