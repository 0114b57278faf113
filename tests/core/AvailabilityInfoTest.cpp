#include "core/AvailabilityInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/HashProvider.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "support/HexBytes.h"
#include "support/RunTool.h"
#include "util/string/HexText.h"

namespace {

// Hex of python3's SHA-1 over the given hex bytes, limited to digits.
std::string AvailabilityPythonSha1(const std::string& hex, size_t digits = 40) {
  const ToolResult result = RunTool(
      {"python3", "-c",
       "import hashlib,sys;print(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest())", hex});
  EXPECT_EQ(result.exitCode, 0);
  return result.output.substr(0, digits);
}

std::string AvailabilityHex(const ByteVector& bytes) {
  return LowerHex(bytes.data(), bytes.size());
}

std::shared_ptr<ShareContext> AvailabilityShare(bool seedPartial) {
  std::shared_ptr<ShareContext> share = MakeTreeShare(1);
  share->pieces = std::make_shared<PiecesStorage>();
  share->settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*share->settings);
  EXPECT_TRUE(share->settings->SetValueFromText(TransferSettings::kSeedPartiallyCompletedFiles,
                                                seedPartial ? "true" : "false"));
  return share;
}

class AvailabilityInfoTest : public TreeFixture {
 protected:
  AvailabilityInfoTest() : TreeFixture(AvailabilityShare(false)) {}

  const ShareContext& Share() { return tree_.GetShare(); }

  // A selected file of total pieces of which have are on disk; a partial
  // one gets its bitfield (the first have pieces) in the pieces storage.
  SyncFileEntry* PiecesFile(SyncFileEntry* parent, const std::string& name, uint32_t total,
                            uint32_t have) {
    SyncFileEntry* entry = File(parent, name);
    entry->SetSize(uint64_t{total} * 1024);
    entry->SetTotalPieces(total);
    entry->SetSelectedForDownload(true);
    entry->SetInode(++inodes_);
    entry->SetHavePieces(have);
    if (have != 0 && have < total) {
      ByteVector bitfield(nullptr, 0);
      bitfield.resize(PiecesStorage::BitfieldLength(total), 0);
      for (uint32_t piece = 0; piece < have; ++piece) bitfield[piece / 8] |= 1 << (piece % 8);
      Share().pieces->SetPieces(*entry, bitfield);
    }
    return entry;
  }

  uint64_t inodes_ = 0;
};

TEST_F(AvailabilityInfoTest, VersionOneCodesPackTwoBitsLeastSignificantFirstAndReadBack) {
  AvailabilityInfo_v1 record(ByteVector(), &Sha1Provider::Instance());
  record.WriteItem(*PiecesFile(Root(), "all", 4, 4));
  record.WriteItem(*PiecesFile(Root(), "none", 4, 0));
  record.WriteItem(*PiecesFile(Root(), "part", 0x20000, 0x1234));
  EXPECT_EQ(record.GetWritePosition(), 22u);
  EXPECT_EQ(record.GetData(), HexBytes("138d04"));

  AvailabilityInfo_v1 reader(ByteVector(), record.GetData(), &Sha1Provider::Instance());
  const AvailabilityItem all = reader.ReadItem();
  EXPECT_TRUE(all.valid && all.hasAll);
  const AvailabilityItem none = reader.ReadItem();
  EXPECT_TRUE(none.valid && !none.hasAll && none.have == 0);
  const AvailabilityItem part = reader.ReadItem();
  EXPECT_TRUE(part.valid && !part.hasAll);
  EXPECT_EQ(part.have, 0x1234u);
  // The two fill bits of the last byte read as one more has-none item.
  const AvailabilityItem fill = reader.ReadItem();
  EXPECT_TRUE(fill.valid && !fill.hasAll && fill.have == 0);
  EXPECT_FALSE(reader.ReadItem().valid);

  // The 16-bit form ends at 65535; non-files are complete only when they
  // have no pieces at all.
  const struct {
    uint32_t total, have;
    uint64_t bits;
  } widths[] = {{70000, 65535, 18}, {70000, 65536, 34}, {70000, 70000, 2}};
  for (const auto& c : widths) {
    AvailabilityInfo_v1 one(ByteVector(), nullptr);
    one.WriteItem(*PiecesFile(Root(), "w" + std::to_string(c.have), c.total, c.have));
    EXPECT_EQ(one.GetWritePosition(), c.bits) << c.have;
    AvailabilityInfo_v1 back(ByteVector(), one.GetData(), nullptr);
    EXPECT_EQ(back.ReadItem().have, c.have == c.total ? 0 : c.have);
  }
  SyncFileEntry* folder = Folder(Root(), "folder");
  AvailabilityInfo_v1 folders(ByteVector(), nullptr);
  folders.WriteItem(*folder);
  folder->SetTotalPieces(3);
  folders.WriteItem(*folder);
  EXPECT_EQ(folders.GetData(), HexBytes("03"));
}

TEST_F(AvailabilityInfoTest, WholeTreeRecordsHoldOneItemPerEntryRootFirstInEachVersion) {
  struct Bytes {
    std::string v2, v3, v4;
  };
  std::map<const SyncFileEntry*, Bytes> expected;
  // Pieces 0 to 4 of 10, in one 32-bit word.
  const std::string digest = AvailabilityPythonSha1("1f000000", 8);
  expected[PiecesFile(Root(), "partial", 10, 5)] = {"0205000000", "0205000000" + digest,
                                                    "2405000000" + digest};
  expected[PiecesFile(Root(), "complete", 3, 3)] = {"00", "00", "01"};
  SyncFileEntry* sub = Folder(Root(), "sub");
  sub->SetSelectedForDownload(true);
  expected[PiecesFile(sub, "empty", 3, 0)] = {"01", "01", "02"};
  SyncFileEntry* unselected = PiecesFile(sub, "unselected", 3, 3);
  unselected->SetSelectedForDownload(false);
  expected[unselected] = {"03", "03", "08"};
  SyncFileEntry* failing = PiecesFile(Root(), "failing", 3, 3);
  ASSERT_TRUE(failing->AddFSError(1, -1));
  expected[failing] = {"00", "00", "21"};
  SyncFileEntry* modified = PiecesFile(Root(), "modified", 3, 0);
  modified->SetSelectedForDownload(false);
  modified->SetFlag(1, SyncFileEntry::kIgnoredModified, true);
  expected[modified] = {"03", "03", "48"};
  SyncFileEntry* waiting = Folder(Root(), "waiting");
  waiting->SetSelectedForDownload(true);
  waiting->SetChildrenHavePieces(true);
  waiting->SetWaitingFullIndexFromRemote(true);
  expected[waiting] = {"00", "00", "92"};
  // Its unselected child keeps its pieces on disk.
  expected[sub] = {"00", "00", "82"};
  // The tree's root has no folder type: with no pieces of its own it reads
  // as complete.
  Root()->SetSelectedForDownload(true);
  expected[Root()] = {"00", "00", "01"};

  std::vector<const SyncFileEntry*> order{Root()};
  for (SyncFileEntry::d_iterator it(Root()); it.Current() != nullptr; it.Next()) {
    order.push_back(it.Current());
  }
  ASSERT_EQ(order.size(), expected.size());
  for (int version = 2; version <= 4; ++version) {
    std::string bytes;
    for (const SyncFileEntry* entry : order) {
      const Bytes& item = expected.at(entry);
      bytes += version == 2 ? item.v2 : version == 3 ? item.v3 : item.v4;
    }
    std::unique_ptr<AvailabilityInfo> record = AvailabilityInfo::CreateForTree(version, tree_);
    EXPECT_EQ(AvailabilityHex(record->GetData()), bytes) << version;
    EXPECT_EQ(record->GetTreeHash(), tree_.CalcEntryTreeHash(true));
    for (const SyncFileEntry* entry : order) EXPECT_FALSE(entry->NeedsPiecesHashRecalc());
  }
  std::unique_ptr<AvailabilityInfo> v1 = AvailabilityInfo::CreateForTree(1, tree_);
  std::unique_ptr<AvailabilityInfo> v1Reader =
      AvailabilityInfo::CreateReader(1, ByteVector(), v1->GetData(), nullptr);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(v1Reader->ReadItem().valid) << i;

  // With "seed_partially_completed_files" on, a partial file may be seeded.
  std::unique_ptr<AvailabilityInfo> seeding =
      AvailabilityInfo::CreateEmpty(4, ByteVector(), &Sha1Provider::Instance());
  seeding->WriteEntry(*tree_.FindEntryByPath(Root(), "partial"), true, Share());
  EXPECT_EQ(AvailabilityHex(seeding->GetData()), "0405000000" + digest);
}

TEST(AvailabilityInfoReaderTest, ReadersDecodeItemsAndStopAtDamage) {
  struct Want {
    bool valid = true, hasAll = false, notAvailable = false, waiting = false, seedable = true,
         modified = false, children = false;
    uint64_t have = 0, digest = 0;
  };
  const auto invalid = [] {
    Want want;
    want.valid = false;
    return want;
  };
  const struct {
    int version;
    const char* hex;
    Want want;
  } cases[] = {
      {2, "00", {.hasAll = true}},
      {2, "01", {}},
      {2, "0205000000", {.have = 5}},
      {2, "03", {.notAvailable = true}},
      {2, "04", invalid()},
      {2, "02050000", invalid()},
      {2, "", invalid()},
      {3, "0205000000aabbccdd", {.have = 5, .digest = 0xddccbbaa}},
      {3, "0205000000aabbcc", invalid()},
      {3, "04", invalid()},
      {4, "01", {.hasAll = true}},
      {4, "0f", {.hasAll = true}},
      {4, "21", {.hasAll = true, .seedable = false}},
      {4, "92", {.waiting = true, .children = true}},
      {4, "02", {}},
      {4, "0405000000aabbccdd", {.have = 5, .digest = 0xddccbbaa}},
      {4, "2405000000aabbccdd", {.seedable = false, .have = 5, .digest = 0xddccbbaa}},
      {4, "0405000000", invalid()},
      {4, "08", {.notAvailable = true}},
      {4, "48", {.notAvailable = true, .modified = true}},
      {4, "10", invalid()},
      {4, "00", invalid()},
      {4, "", invalid()},
      {1, "", invalid()},
      {1, "01", invalid()},  // code 1 needs 16 more bits: only 6 are left
      {1, "03", {.hasAll = true}},
      {1, "0e", invalid()},  // code 2 needs 32 more bits
  };
  for (const auto& c : cases) {
    std::unique_ptr<AvailabilityInfo> reader =
        AvailabilityInfo::CreateReader(c.version, ByteVector(), HexBytes(c.hex), nullptr);
    const AvailabilityItem item = reader->ReadItem();
    const std::string what = "v" + std::to_string(c.version) + " " + c.hex;
    const Want& want = c.want;
    EXPECT_EQ(item.valid, want.valid) << what;
    if (!want.valid) continue;
    EXPECT_EQ(item.hasAll, want.hasAll) << what;
    EXPECT_EQ(item.notAvailable, want.notAvailable) << what;
    EXPECT_EQ(item.waitingForFullIndex, want.waiting) << what;
    EXPECT_EQ(item.seedable, want.seedable) << what;
    EXPECT_EQ(item.ignoredModified, want.modified) << what;
    EXPECT_EQ(item.childrenHavePieces, want.children) << what;
    EXPECT_EQ(item.have, want.have) << what;
    EXPECT_EQ(item.piecesDigest, want.digest) << what;
  }
}

TEST(AvailabilityInfoDigestTest, DigestHashesTheTreeHashThenTheRecordOnce) {
  const ByteVector treeHash = HexBytes("00112233445566778899aabbccddeeff00112233");
  for (const std::string& record : {std::string(), std::string("138d04")}) {
    std::unique_ptr<AvailabilityInfo> info =
        AvailabilityInfo::CreateReader(1, treeHash, HexBytes(record), &Sha1Provider::Instance());
    const std::string digest = AvailabilityHex(info->GetDigest());
    EXPECT_EQ(digest, AvailabilityPythonSha1(AvailabilityHex(treeHash) + record)) << record;
    EXPECT_EQ(&info->GetDigest(), &info->GetDigest());
  }
  std::unique_ptr<AvailabilityInfo> sha2 =
      AvailabilityInfo::CreateEmpty(4, treeHash, &Sha2Provider::Instance());
  EXPECT_EQ(sha2->GetDigest().size(), 32u);
}

}  // namespace
