#include "core/file-policy/FilePolicyTransferSize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/file-policy/FilePolicyCacheController.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/FakeFilesController.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {
namespace size_test {

std::string Bytes(const TransferSize& size) {
  BencStreamWriter writer;
  writer.AppendRaw("d", 1);
  EXPECT_TRUE(size.Serialize(writer));
  writer.AppendRaw("e", 1);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(bytes.begin(), bytes.end());
}

// The keys of a bencoded dictionary in the order they are written.
std::vector<std::string> Keys(const std::string& bytes) {
  std::vector<std::string> keys;
  size_t at = 1;
  while (at < bytes.size() && bytes[at] != 'e') {
    const size_t colon = bytes.find(':', at);
    const size_t length = std::stoul(bytes.substr(at, colon - at));
    keys.push_back(bytes.substr(colon + 1, length));
    at = colon + 1 + length;
    if (bytes[at] == 'i') {
      at = bytes.find('e', at) + 1;
    } else {
      const size_t valueColon = bytes.find(':', at);
      at = valueColon + 1 + std::stoul(bytes.substr(at, valueColon - at));
    }
  }
  return keys;
}

const char* const kStored =
    "{\"type\":\"filePolicy\",\"treeSize_size\":100,\"treeSize_files\":3,"
    "\"trashTotalSize_size\":7,\"trashTotalSize_files\":1,"
    "\"totalHydratedSize_size\":11,\"totalHydratedSize_files\":1,"
    "\"totalPinnedSize_size\":12,\"totalPinnedSize_files\":2,"
    "\"localHydratedSizeOnDisk_size\":13,\"localHydratedSizeOnDisk_files\":3,"
    "\"localPinnedSizeOnDisk_size\":14,\"localPinnedSizeOnDisk_files\":4,"
    "\"localExcludedSizeOnDisk_size\":16,\"localExcludedSizeOnDisk_files\":6,"
    "\"redownloadedSizeOnDisk_size\":15,\"redownloadedSizeOnDisk_files\":5}";

TEST(FilePolicyTransferSize, StoredFormRoundTripsInItsKeyOrder) {
  const BencEntity stored = JsonToBenc(kStored);
  const std::unique_ptr<TransferSize> size = TransferSize::Create(stored.AsDict());
  const auto* policy = dynamic_cast<const FilePolicyTransferSize*>(size.get());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->RedownloadedSizeOnDisk().GetSize(), 15u);
  EXPECT_EQ(policy->LocalExcludedSizeOnDisk().GetFiles(), 6);
  EXPECT_EQ(policy->TreeSize().GetSize(), 100u);
  const std::string bytes = Bytes(*size);
  const std::vector<std::string> keys = Keys(bytes);
  ASSERT_EQ(keys.size(), 14u + 1u + 12u) << bytes;
  EXPECT_EQ(keys[0], "treeSize_size");
  EXPECT_EQ(keys[14], "type");
  const std::vector<std::string> tail(keys.begin() + 15, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "totalHydratedSize_size", "totalHydratedSize_files", "totalPinnedSize_size",
                      "totalPinnedSize_files", "localHydratedSizeOnDisk_size",
                      "localHydratedSizeOnDisk_files", "localPinnedSizeOnDisk_size",
                      "localPinnedSizeOnDisk_files", "localExcludedSizeOnDisk_size",
                      "localExcludedSizeOnDisk_files", "redownloadedSizeOnDisk_size",
                      "redownloadedSizeOnDisk_files"}));
  // The npm package reads the same keys in the same order.
  TempFolder folder;
  const std::string file = folder.Write("size.benc", bytes);
  const ToolResult npm = RunTool({"node", SourceDir() + "/tools/bencode-check.js", "keys", file});
  ASSERT_EQ(npm.exitCode, 0) << npm.output;
  std::string joined;
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  EXPECT_EQ(npm.output.substr(0, npm.output.find('\n')), joined);
  // Read back, every counter is the same.
  const BencEntity again = BencEntity::Parse(bytes.data(), bytes.size());
  EXPECT_EQ(Bytes(*TransferSize::Create(again.AsDict())), bytes);

  // Status: without a controller the limit is 0; keys already there keep
  // their values.
  BencEntity status = JsonToBenc("{\"filePolicy\":{\"totalPinnedFilesCount\":99}}");
  size->ToJson(status.AsDict());
  const BencodedDict& fp = status.AsDict().Find("filePolicy")->AsDict();
  EXPECT_EQ(fp.GetInt64("cacheSizeLimitBytes", -1), 0);
  EXPECT_EQ(fp.GetInt64("totalPinnedFilesCount", -1), 99);
  EXPECT_EQ(fp.GetInt64("totalPinnedFilesBytes", -1), 12);
  EXPECT_EQ(fp.GetInt64("redownloadedFilesCount", -1), 5);
  EXPECT_EQ(fp.GetInt64("localExcludedFilesBytes", -1), 16);
  EXPECT_NE(status.AsDict().Find("size"), nullptr);

  // Another type, or none, is the plain counters.
  for (const char* json : {"{\"type\":\"plain\",\"totalPinnedSize_size\":1}", "{}"}) {
    const BencEntity other = JsonToBenc(json);
    const auto plain = TransferSize::Create(other.AsDict());
    EXPECT_EQ(dynamic_cast<const FilePolicyTransferSize*>(plain.get()), nullptr) << json;
    EXPECT_EQ(Bytes(*plain).find("type"), std::string::npos);
  }

  // A clone keeps the archive, re-downloaded and excluded figures only.
  const auto clone = size->CloneForRecount();
  const auto* cloned = dynamic_cast<const FilePolicyTransferSize*>(clone.get());
  ASSERT_NE(cloned, nullptr);
  EXPECT_EQ(cloned->RedownloadedSizeOnDisk().GetSize(), 15u);
  EXPECT_EQ(cloned->LocalExcludedSizeOnDisk().GetSize(), 16u);
  EXPECT_EQ(cloned->TrashTotalSize().GetSize(), 7u);
  EXPECT_EQ(cloned->TotalPinnedSize().GetSize(), 0u);
  EXPECT_EQ(cloned->TotalHydratedSize().GetFiles(), 0);
  EXPECT_EQ(cloned->LocalPinnedSizeOnDisk().GetSize(), 0u);
  EXPECT_EQ(cloned->TreeSize().GetSize(), 0u);
}

class FilePolicyTransferSizeTest : public testing::Test {
 protected:
  FilePolicyTransferSizeTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
  }
  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
};

TEST_F(FilePolicyTransferSizeTest, PinnedAndHydratedFilesAreCounted) {
  FilePolicyCacheController cache(
      fake_.Controller(),
      JsonToBenc("{\"pinning\":[],\"hydration\":[\"^h\"],\"exclusion\":[],"
                 "\"sizeLimit\":{\"type\":\"absolute\",\"value\":5000}}"));
  ASSERT_TRUE(cache.IsEnabled());
  SyncFileEntry* pinned = fake_.AddFile("h-pinned", 100, 1700000000);
  pinned->SetAlwaysSelectedSelf(true);
  SyncFileEntry* hydrated = fake_.AddFile("h-file", 200, 1700000000, 'h', false);
  SyncFileEntry* ignored = fake_.AddFile("h-ignored", 400, 1700000000);
  ignored->SetFlag(0, SyncFileEntry::kIgnored, true);
  SyncFileEntry* plain = fake_.AddFile("plain", 800, 1700000000);

  FilePolicyTransferSize size(&cache);
  for (SyncFileEntry* entry : {pinned, hydrated, ignored, plain}) size.AddEntry(*entry, false, true);
  EXPECT_EQ(size.TotalPinnedSize().GetSize(), 100u);
  EXPECT_EQ(size.LocalPinnedSizeOnDisk().GetSize(), 100u);
  // A pinned file that also matches the hydration list counts as pinned.
  EXPECT_EQ(size.TotalHydratedSize().GetSize(), 200u);
  EXPECT_EQ(size.LocalHydratedSizeOnDisk().GetSize(), 0u);

  BencEntity status(BENC_DICT);
  size.ToJson(status.AsDict());
  EXPECT_EQ(status.AsDict().Find("filePolicy")->AsDict().GetInt64("cacheSizeLimitBytes", 0), 5000);

  // Without a controller, or without the policy flag, nothing of the policy.
  FilePolicyTransferSize restored;
  restored.AddEntry(*pinned, false, true);
  size.AddEntry(*pinned, false, false);
  EXPECT_EQ(restored.TotalPinnedSize().GetFiles(), 0);
  EXPECT_EQ(size.TotalPinnedSize().GetFiles(), 1);

  // A dehydrated file selected again counts as re-downloaded.
  plain->SetFlag(3, SyncFileEntry::kDehydrated, true);
  EXPECT_TRUE(size.OnSelectionChanged(plain));
  EXPECT_EQ(size.RedownloadedSizeOnDisk().GetSize(), 800u);

  FilePolicyTransferSize other(&cache);
  EXPECT_TRUE(size.SizeOnDiskDiffers(&other));
}

}  // namespace size_test
}  // namespace
