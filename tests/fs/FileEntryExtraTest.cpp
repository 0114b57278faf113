#include "fs/FileEntryExtra.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/tree/SyncTreeRoot.h"

namespace {

std::vector<uint8_t> Block(const SyncFileEntry& entry) {
  const size_t size = FileEntryExtra(const_cast<SyncFileEntry*>(&entry)).GetTotalSize();
  const uint8_t* data = entry.GetExtraData();
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

// An entry with its marks cleared, so a test sees which change marks it.
SyncFileEntry Unmarked() {
  SyncFileEntry entry;
  entry.SetModified(false);
  return entry;
}

TEST(FileEntryExtraTest, PartLayoutsFollowTheFormTable) {
  const uint8_t forms[] = {2, 2, 0, 1, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                           0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 4, 4, 0};
  const uint32_t sizes[] = {0, 0, 64, 0,  0, 0, 0, 16, 0, 0, 0, 0, 0,  0, 0, 0,
                            4, 0, 4,  24, 0, 0, 4, 8,  0, 0, 4, 4, 16, 0, 0, 16};
  for (uint32_t part = 0; part < ExtraPart::kCount; ++part) {
    const ExtraPartLayout layout = FileEntryExtra::GetPartLayout(part);
    EXPECT_EQ(static_cast<uint8_t>(layout.kind), forms[part]) << part;
    EXPECT_EQ(layout.fixedSize, sizes[part]) << part;
  }
  EXPECT_EQ(FileEntryExtra::GetPartLayout(32).fixedSize, 0u);
  EXPECT_EQ(FileEntryExtra::GetPartLayout(32).kind, ExtraPartKind::Fixed);
}

TEST(FileEntryExtraTest, EmptyEntryHasNoBlock) {
  SyncFileEntry entry;
  FileEntryExtra extra(&entry);
  EXPECT_EQ(entry.GetExtraData(), nullptr);
  EXPECT_EQ(entry.GetExtraMask(), 0u);
  EXPECT_EQ(extra.GetTotalSize(), 0u);
  for (uint32_t part = 0; part < ExtraPart::kCount; ++part) EXPECT_EQ(extra.Get(part), nullptr);
}

TEST(FileEntryExtraTest, NameOnEmptyEntryIsLengthThenTextAndZero) {
  SyncFileEntry entry = Unmarked();
  ASSERT_TRUE(entry.SetName("abc"));
  EXPECT_EQ(Block(entry), (std::vector<uint8_t>{0x04, 0x00, 'a', 'b', 'c', 0x00}));
  EXPECT_EQ(entry.GetExtraMask(), 1u);
  EXPECT_TRUE(entry.IsModified());
  EXPECT_EQ(entry.GetName(), "abc");
  const auto [data, length] = FileEntryExtra(&entry).GetView(ExtraPart::Name);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(data, entry.GetExtraData() + 2);
}

TEST(FileEntryExtraTest, LengthBytesLimitThePayload) {
  const std::string text255(255, 'x');
  const std::vector<uint8_t> bytes(256, 7);
  SyncFileEntry entry;
  FileEntryExtra extra(&entry);
  // Len8: 255 payload bytes fit, 256 do not; a 255-character text needs 256.
  EXPECT_TRUE(extra.Set(ExtraPart::Hash, bytes.data(), 255, 255));
  EXPECT_FALSE(extra.Set(ExtraPart::Hash, bytes.data(), 256, 256));
  EXPECT_EQ(extra.GetView(ExtraPart::Hash).second, 255u);
  EXPECT_FALSE(extra.SetText(ExtraPart::ETag, text255));
  EXPECT_FALSE(extra.Has(ExtraPart::ETag));
  EXPECT_TRUE(extra.SetText(ExtraPart::ETag, std::string(254, 'y')));
  // Len16 likewise at 65,535; an empty payload is refused everywhere.
  const std::string name65534(65534, 'n');
  EXPECT_TRUE(extra.SetText(ExtraPart::Name, name65534));
  EXPECT_FALSE(extra.SetText(ExtraPart::Name, name65534 + "n"));
  EXPECT_EQ(entry.GetNameView().size(), 65534u);
  EXPECT_FALSE(extra.Set(ExtraPart::Hash, bytes.data(), 0, 0));
  EXPECT_EQ(extra.GetView(ExtraPart::Hash).second, 255u);
}

TEST(FileEntryExtraTest, RemovingTheOnlyPartReleasesTheBlock) {
  SyncFileEntry entry;
  entry.SetName("abc");
  entry.SetModified(false);
  FileEntryExtra(&entry).Remove(ExtraPart::Name);
  EXPECT_EQ(entry.GetExtraData(), nullptr);
  EXPECT_EQ(entry.GetExtraMask(), 0u);
  EXPECT_TRUE(entry.IsModified());
  // Removing an absent part changes nothing.
  entry.SetModified(false);
  FileEntryExtra(&entry).Remove(ExtraPart::Name);
  EXPECT_FALSE(entry.IsModified());
}

TEST(FileEntryExtraTest, ResizingAPartMovesThePartsBehindIt) {
  SyncFileEntry entry;
  FileEntryExtra extra(&entry);
  const uint8_t hash[3] = {1, 2, 3};
  ASSERT_TRUE(extra.SetText(ExtraPart::Name, "n"));
  ASSERT_TRUE(extra.Set(ExtraPart::Hash, hash, 3, 3));
  ASSERT_TRUE(extra.SetText(ExtraPart::ETag, "tag"));
  const std::vector<uint8_t> tail = {0x04, 't', 'a', 'g', 0};
  // Same size: written in place.
  const uint8_t other[3] = {9, 8, 7};
  const uint8_t* before = extra.Get(ExtraPart::Hash);
  ASSERT_TRUE(extra.Set(ExtraPart::Hash, other, 3, 3));
  EXPECT_EQ(extra.Get(ExtraPart::Hash), before);
  EXPECT_EQ(Block(entry), (std::vector<uint8_t>{2, 0, 'n', 0, 3, 9, 8, 7, 4, 't', 'a', 'g', 0}));
  // Growing and shrinking keep the bytes of the parts behind.
  const uint8_t longer[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(extra.Set(ExtraPart::Hash, longer, 6, 6));
  std::vector<uint8_t> block = Block(entry);
  EXPECT_EQ(std::vector<uint8_t>(block.end() - 5, block.end()), tail);
  EXPECT_EQ(block.size(), 4u + 7u + 5u);
  ASSERT_TRUE(extra.Set(ExtraPart::Hash, hash, 1, 2));
  block = Block(entry);
  EXPECT_EQ(block, (std::vector<uint8_t>{2, 0, 'n', 0, 2, 1, 0, 4, 't', 'a', 'g', 0}));
  extra.Remove(ExtraPart::Hash);
  EXPECT_EQ(Block(entry), (std::vector<uint8_t>{2, 0, 'n', 0, 4, 't', 'a', 'g', 0}));
  EXPECT_EQ(entry.GetExtraMask(), (1u << ExtraPart::Name) | (1u << ExtraPart::ETag));
}

TEST(FileEntryExtraTest, IteratorStepsOverPresentPartsInOrder) {
  SyncFileEntry entry;
  entry.SetName("ab");
  entry.SetRenameInfo(5, 6);
  entry.SetRemoteMTime(100);
  struct Seen {
    uint32_t part;
    size_t size;
    size_t payload;
  };
  std::vector<Seen> seen;
  for (FileEntryExtra::Iterator it(entry); it.Valid(); it.Next()) {
    seen.push_back({it.Part(), it.Size(), it.PayloadLength()});
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].part, ExtraPart::Name);
  EXPECT_EQ(seen[0].size, 5u);
  EXPECT_EQ(seen[1].part, ExtraPart::RenameInfo);
  EXPECT_EQ(seen[1].payload, 16u);
  EXPECT_EQ(seen[2].part, ExtraPart::RemoteMTime);
  EXPECT_EQ(seen[2].size, 4u);
}

TEST(FileEntryExtraTest, BuilderThatChangesNothingLeavesTheEntryUnmarked) {
  SyncFileEntry entry;
  entry.SetName("abc");
  entry.SetModified(false);
  const std::vector<uint8_t> before = Block(entry);

  FileEntryExtraBuilder zeroed;
  zeroed.Apply(entry);
  EXPECT_FALSE(entry.IsModified());

  FileEntryExtraBuilder removesAbsent;
  removesAbsent.Remove(ExtraPart::Hash);
  removesAbsent.Remove(ExtraPart::ETag);
  removesAbsent.Apply(entry);
  EXPECT_FALSE(entry.IsModified());
  EXPECT_EQ(Block(entry), before);
}

TEST(FileEntryExtraTest, BuilderRewritesTheBlockOnce) {
  SyncFileEntry source;
  source.SetName("name");
  source.SetETag("etag");
  SyncFileEntry entry;
  entry.SetName("old");
  entry.SetLinkTarget("target");
  entry.SetModified(false);

  FileEntryExtraBuilder builder;
  builder.Load(source, ExtraPart::ETag);  // text with its zero as payload
  builder.Load(source, ExtraPart::Hash);  // absent in source: remove
  builder.Remove(ExtraPart::LinkTarget);
  ASSERT_TRUE(builder.SetText(ExtraPart::NameOnDisk, "disk"));
  EXPECT_FALSE(builder.SetText(ExtraPart::ETag, std::string(255, 'e')));
  EXPECT_TRUE(builder.HasData(ExtraPart::ETag));
  builder.Apply(entry);

  EXPECT_TRUE(entry.IsModified());
  EXPECT_EQ(entry.GetName(), "old");
  EXPECT_EQ(entry.GetNameOnDisk(), "disk");
  EXPECT_EQ(entry.GetETag(), "etag");
  EXPECT_EQ(entry.GetLinkTarget(), "");
  EXPECT_EQ(Block(entry), (std::vector<uint8_t>{4, 0, 'o', 'l', 'd', 0, 5, 0, 'd', 'i', 's', 'k', 0,
                                                5, 'e', 't', 'a', 'g', 0}));
  // Loading a whole block and applying it to an empty entry reproduces it.
  SyncFileEntry copy;
  FileEntryExtraBuilder all;
  for (uint32_t part = 0; part < ExtraPart::kCount; ++part) all.Load(entry, part);
  all.Apply(copy);
  EXPECT_EQ(Block(copy), Block(entry));
  EXPECT_EQ(copy.GetExtraMask(), entry.GetExtraMask());
}

TEST(FileEntryExtraTest, BuilderRemovingEveryPartLeavesANullBlock) {
  SyncFileEntry entry;
  entry.SetName("abc");
  FileEntryExtraBuilder builder;
  builder.SetText(ExtraPart::Name, "");
  builder.Apply(entry);
  EXPECT_EQ(entry.GetExtraData(), nullptr);
  EXPECT_EQ(entry.GetExtraMask(), 0u);
}

TEST(FileEntryExtraTest, FileSystemErrorRecords) {
  SyncFileEntry entry;
  EXPECT_TRUE(entry.GetFSErrorsVector().empty());
  EXPECT_FALSE(entry.RemoveFSError(5));

  EXPECT_TRUE(entry.AddFSError(5, 1));
  EXPECT_FALSE(entry.AddFSError(5, 1));  // same kind, same id
  EXPECT_TRUE(entry.AddFSError(2, -1));
  EXPECT_TRUE(entry.AddFSError(5, 9));  // same kind, new id: replaced in place
  EXPECT_EQ(entry.GetFSErrorsVector(), (std::vector<FileEntryFSError>{{5, 9}, {2, -1}}));
  EXPECT_EQ(entry.GetFSErrorNames(),
            (std::vector<std::string>{"ERROR_SET_MODIFICATION_TIME", "ERROR_LOCK_PERMISSIONS"}));

  EXPECT_FALSE(entry.RemoveFSError(7));
  EXPECT_TRUE(entry.RemoveFSError(5));
  EXPECT_EQ(entry.GetFSErrorsVector(), (std::vector<FileEntryFSError>{{2, -1}}));
  EXPECT_TRUE(entry.RemoveFSError(2));
  EXPECT_FALSE(FileEntryExtra(&entry).Has(ExtraPart::FSErrors));
}

TEST(FileEntryExtraTest, AddFSErrorReportsARecordThatDoesNotFit) {
  SyncFileEntry entry;
  for (uint32_t kind = 1; kind <= 31; ++kind) ASSERT_TRUE(entry.AddFSError(kind, -1)) << kind;
  // A 32nd record would need 256 bytes: refused, and said so.
  EXPECT_FALSE(entry.AddFSError(32, -1));
  EXPECT_EQ(entry.GetFSErrorsVector().size(), 31u);
  // Replacing the id of an existing kind still works at the limit.
  EXPECT_TRUE(entry.AddFSError(31, 4));
  EXPECT_EQ(entry.GetFSErrorsVector().back(), (FileEntryFSError{31, 4}));
}

TEST(FileEntryExtraTest, UnknownKindGivesAnEmptyName) {
  SyncFileEntry entry;
  entry.AddFSError(0x80000001, -1);
  entry.AddFSError(99, -1);
  EXPECT_EQ(entry.GetFSErrorNames(), (std::vector<std::string>{"ERROR_DEHYDRATE_POSTPONED", ""}));
}

TEST(FileEntryExtraTest, TreeEntryBlocksComeFromTheTreePool) {
  auto pool = std::make_shared<TestTreeAllocator>();
  SyncTreeRoot tree(pool, 20);
  SyncFileEntry* entry = SyncFileEntry::ConstructNamedInTree(&tree.GetRoot(), "a", 1, *pool);
  EXPECT_TRUE(pool->Owns(entry->GetExtraData()));
  entry->SetETag("tag");
  EXPECT_TRUE(pool->Owns(entry->GetExtraData()));
  EXPECT_EQ(pool->GetSize(entry->GetExtraData()), 4u + 5u);
  FileEntryExtraBuilder builder;
  builder.SetText(ExtraPart::Name, "longer name");
  builder.Apply(*entry);
  EXPECT_TRUE(pool->Owns(entry->GetExtraData()));
  EXPECT_EQ(entry->GetName(), "longer name");
  const size_t inUse = pool->BlocksInUse();
  entry->Release();
  EXPECT_EQ(pool->BlocksInUse(), inUse - 1);
}

}  // namespace
