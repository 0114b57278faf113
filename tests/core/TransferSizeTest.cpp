#include "core/TransferSize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/TestTreeAllocator.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

using Entry = SyncFileEntry;

class TransferSizeTest : public ::testing::Test {
 protected:
  TransferSizeTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {}

  // A created, selected file below the root with the pieces given.
  Entry* File(const char* name, uint64_t size, uint32_t total, uint32_t have,
              bool selected = true) {
    Entry* entry = Entry::ConstructNamedInTree(&tree_.GetRoot(), name, std::strlen(name), *pool_);
    entry->SetType(size == 0 ? Entry::kTypeEmpty : Entry::kTypeFile);
    entry->SetState(Entry::kStateCreated);
    entry->SetSize(size);
    entry->SetTotalPieces(total);
    entry->SetFlag(0, Entry::kSelectedForDownload, selected);
    entry->SetHavePieces(have);
    return entry;
  }

  static std::string Bytes(const TransferSize& size) {
    BencStreamWriter writer;
    writer.AppendRaw("d", 1);
    EXPECT_TRUE(size.Serialize(writer));
    writer.AppendRaw("e", 1);
    const ByteVector bytes = writer.TakeBuffer();
    return std::string(bytes.begin(), bytes.end());
  }

  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
};

// A partly downloaded file counts its present share of bytes and no file;
// when the last pieces arrive it becomes a whole file on disk.
TEST_F(TransferSizeTest, PartialDownloadCountsPresentBytes) {
  TransferSize size;
  Entry* file = File("f", 1000, 10, 4);
  EXPECT_TRUE(size.AddEntry(*file, false, false));
  EXPECT_EQ(size.TreeSize().GetSize(), 1000u);
  EXPECT_EQ(size.TotalFolderSize().GetFiles(), 1);
  EXPECT_EQ(size.SelectedSizeOnPeer().GetSize(), 1000u);
  EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 400u);
  EXPECT_EQ(size.CurrentSizeOnDisk().GetFiles(), 0);
  EXPECT_EQ(size.PayloadSizeOnDisk().GetFiles(), 0);
  EXPECT_EQ(size.ToString(), "[total: {1000, 1}, sel: {1000, 1}, cur: {400, 0}, tree: {1000, 1}]");

  EXPECT_FALSE(size.UpdatePiecesOnDisk(*file, TransferSize::kNoPreviousPieces));
  EXPECT_FALSE(size.UpdatePiecesOnDisk(*file, 4));  // nothing new

  file->SetHavePieces(10);
  EXPECT_TRUE(size.UpdatePiecesOnDisk(*file, 4));
  EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 1000u);
  EXPECT_EQ(size.CurrentSizeOnDisk().GetFiles(), 1);
  EXPECT_EQ(size.PayloadSizeOnDisk().GetSize(), 1000u);
  EXPECT_EQ(size.PayloadSizeOnDisk().GetFiles(), 1);

  // Removing it again leaves every counter but the tree's at zero.
  EXPECT_TRUE(size.RemoveEntry(file, 0, false, false));
  EXPECT_EQ(size.ToString(), "[total: {0, 0}, sel: {0, 0}, cur: {0, 0}, tree: {1000, 1}]");
}

// A count before that no file of this many pieces can have had (the files
// controller's "unknown" among them) moves nothing: the files already on
// disk stay counted, and the real count then moves the file alone.
TEST_F(TransferSizeTest, APiecesCountBeyondTheFileIsNoCount) {
  TransferSize size;
  size.AddEntry(*File("old-1", 64000, 64, 64), false, false);
  size.AddEntry(*File("old-2", 64000, 64, 64), false, false);
  Entry* arriving = File("new", 10000, 10, 0);
  size.AddEntry(*arriving, false, false);
  arriving->SetHavePieces(10);
  for (const uint64_t unknown : {uint64_t{UINT32_MAX}, uint64_t{11}}) {
    EXPECT_FALSE(size.UpdatePiecesOnDisk(*arriving, unknown)) << unknown;
    EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 128000u) << unknown;
    EXPECT_EQ(size.CurrentSizeOnDisk().GetFiles(), 2) << unknown;
  }
  EXPECT_TRUE(size.UpdatePiecesOnDisk(*arriving, 0));
  EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 138000u);
  EXPECT_EQ(size.CurrentSizeOnDisk().GetFiles(), 3);
}

// A file replaced or deleted mid-download takes its present share out of
// what is done, by either removal path, so that what is done never passes
// the total: replaced by a smaller whole file (removed, then the new form
// counted), it leaves exactly the new form's bytes.
TEST_F(TransferSizeTest, AFileRemovedMidDownloadTakesItsPresentShareAlong) {
  for (const bool fromTree : {true, false}) {
    SCOPED_TRACE(fromTree ? "changed in the tree" : "deleted");
    TransferSize size;
    Entry* large = File(fromTree ? "large-a" : "large-b", 64000, 64, 0);
    size.AddEntry(*large, false, false);
    large->SetHavePieces(22);
    EXPECT_TRUE(size.UpdatePiecesOnDisk(*large, 0));
    EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 22000u);
    EXPECT_TRUE(size.RemoveEntry(large, 0, false, fromTree));
    EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 0u);
    EXPECT_EQ(size.CurrentSizeOnDisk().GetFiles(), 0);
    Entry* replacement = File(fromTree ? "new-a" : "new-b", 1000, 1, 1);
    size.AddEntry(*replacement, false, false);
    EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), 1000u);
    EXPECT_EQ(size.TotalFolderSize().GetSize(), 1000u);
  }
}

// Terabyte files of many pieces: size x present pieces passes 64 bits, the
// share does not.
TEST_F(TransferSizeTest, PresentShareOfAHugeFileDoesNotOverflow) {
  TransferSize size;
  const uint64_t huge = uint64_t{1} << 50;
  Entry* file = File("huge", huge, 1u << 20, 1u << 19);
  size.AddEntry(*file, false, false);
  EXPECT_EQ(size.CurrentSizeOnDisk().GetSize(), huge / 2);
}

// Which entries count where, and that the remove and replace paths only
// touch what they should.
TEST_F(TransferSizeTest, EntryKindsAndRemovalPaths) {
  TransferSize size;
  Entry* folder = Entry::ConstructNamedInTree(&tree_.GetRoot(), "dir", 3, *pool_);
  folder->SetType(Entry::kTypeFolder);
  folder->SetState(Entry::kStateCreated);
  EXPECT_FALSE(size.AddEntry(*folder, false, false));
  Entry* ignored = File("ignored", 50, 1, 0);
  ignored->SetFlag(0, Entry::kIgnored, true);
  EXPECT_FALSE(size.AddEntry(*ignored, false, false));
  Entry* unselected = File("remote", 70, 1, 0, false);
  EXPECT_TRUE(size.AddEntry(*unselected, false, false));
  EXPECT_EQ(size.TreeSize().GetFiles(), 3);
  EXPECT_EQ(size.TotalFolderSize().GetSize(), 70u);
  EXPECT_EQ(size.SelectedSizeOnPeer().GetFiles(), 0);

  // Dropped from the tree under totalsOnly without force: only the tree.
  EXPECT_FALSE(size.RemoveEntry(unselected, 0, true, true));
  EXPECT_EQ(size.TreeSize().GetFiles(), 2);
  EXPECT_EQ(size.TotalFolderSize().GetSize(), 70u);
  EXPECT_FALSE(size.RemoveEntry(nullptr, 0, false, true));

  // A remote entry replaced by a larger form: the selected bytes move by the
  // difference and its file count stays; a smaller form moves them back.
  TransferSize replace;
  Entry* before = File("v1", 100, 1, 0);
  Entry* after = File("v2", 160, 1, 0);
  replace.AddEntry(*before, false, false);
  EXPECT_TRUE(replace.ReplaceEntry(before, *after, true));
  EXPECT_EQ(replace.SelectedSizeOnPeer().GetSize(), 160u);
  EXPECT_EQ(replace.SelectedSizeOnPeer().GetFiles(), 1);
  EXPECT_EQ(replace.TotalFolderSize().GetSize(), 160u);
  EXPECT_EQ(replace.TreeSize().GetFiles(), 1);
  EXPECT_TRUE(replace.ReplaceEntry(after, *before, true));
  EXPECT_EQ(replace.SelectedSizeOnPeer().GetSize(), 100u);
}

// Events that arrive without their counterpart leave zero, never a wrapped
// count of 18 exabytes or four billion files.
TEST_F(TransferSizeTest, CountersNeverGoBelowZero) {
  TransferSize size;
  Entry* file = File("f", 1000, 10, 10);
  EXPECT_TRUE(size.RemoveEntry(file, 0, false, true));
  EXPECT_TRUE(size.OnSelectionChanged(file));  // selected: adds
  file->SetFlag(0, Entry::kSelectedForDownload, false);
  EXPECT_TRUE(size.OnSelectionChanged(file));
  EXPECT_TRUE(size.OnSelectionChanged(file));
  file->SetFlag(0, Entry::kIgnored, true);
  EXPECT_TRUE(size.OnIgnoredChanged(file));
  for (const TransferSize::Counter* counter :
       {&size.TreeSize(), &size.TotalFolderSize(), &size.SelectedSizeOnPeer(),
        &size.CurrentSizeOnDisk(), &size.PayloadSizeOnDisk()}) {
    EXPECT_EQ(counter->GetSize(), 0u);
    EXPECT_EQ(counter->GetFiles(), 0);
  }
  EXPECT_EQ(size.ToString(), "[total: {0, 0}, sel: {0, 0}, cur: {0, 0}, tree: {0, 0}]");
}

// The archive's figures are taken once the archive is ready, survive a
// recount, and grow with every file moved into it.
TEST_F(TransferSizeTest, ArchiveFigures) {
  TransferSize size;
  TempFolder folder;
  auto share = std::make_shared<ShareContext>();
  share->bridge = FSBridge::CreateDefault(FSBridge::kLocal).Get();
  share->serviceFolderPath = folder / ".sync";
  std::filesystem::create_directory(share->serviceFolderPath);
  SyncTrashFolder archive(true, folder / "root");
  EXPECT_TRUE(size.OnScanFinished(nullptr, nullptr));
  EXPECT_TRUE(size.OnScanFinished(nullptr, &archive));
  EXPECT_EQ(size.TrashTotalSize().GetFiles(), 0);
  archive.SetRootPath(share->serviceFolderPath, nullptr, share);
  for (const char* name : {"a", "b", "c"}) {
    archive.AddFile(name, name, SyncTrashFolderKey::FromOtime(7), 100, 1000, 0);
  }
  EXPECT_TRUE(size.OnScanFinished(nullptr, &archive));
  EXPECT_EQ(size.TrashTotalSize().GetSize(), 3000u);
  EXPECT_EQ(size.TrashManagedSize().GetFiles(), 3);

  EXPECT_TRUE(size.OnFileArchived(*File("old", 250, 1, 1)));
  EXPECT_EQ(size.TrashTotalSize().ToString(), "{3250, 4}");
  EXPECT_EQ(size.TrashManagedSize().ToString(), "{3250, 4}");

  size.AddEntry(*File("f", 10, 1, 1), false, false);
  const auto recount = size.CloneForRecount();
  EXPECT_EQ(recount->TreeSize().GetFiles(), 0);
  EXPECT_EQ(recount->TrashTotalSize().ToString(), "{3250, 4}");
  EXPECT_TRUE(size.SizeOnDiskDiffers(recount.get()));
  EXPECT_TRUE(size.FilesOnDiskDiffer(recount.get()));
  EXPECT_FALSE(size.SizeOnDiskDiffers(nullptr));
}

// The stored "size" dictionary: fourteen keys in the writer's order, read
// back by the npm package and by Create; file counts are unsigned there.
TEST_F(TransferSizeTest, StoredFormRoundTrips) {
  TransferSize size;
  size.AddEntry(*File("f", 1000, 10, 4), false, false);
  size.AddEntry(*File("g", 1u << 31, 1, 1), false, false);
  TempFolder folder;
  const std::string path = folder.Write("size.benc", Bytes(size));
  const ToolResult keys = RunTool({"node", SourceDir() + "/tools/bencode-check.js", "keys", path});
  ASSERT_EQ(keys.exitCode, 0);
  EXPECT_EQ(keys.output.substr(0, keys.output.find('\n')),
            "treeSize_size,treeSize_files,totalFolderSize_size,totalFolderSize_files,"
            "selectedSizeOnPeer_size,selectedSizeOnPeer_files,currentSizeOnDisk_size,"
            "currentSizeOnDisk_files,payloadSizeOnDisk_size,payloadSizeOnDisk_files,"
            "trashTotalSize_size,trashTotalSize_files,trashManagedSize_size,"
            "trashManagedSize_files");
  EXPECT_NE(keys.output.find("\ni2147484648e\ni2e\n"), std::string::npos) << keys.output;

  const std::string bytes = Bytes(size);
  const BencEntity dict = BencodedDict::FromBytes(bytes.data(), bytes.size());
  const auto read = TransferSize::Create(dict.AsDict());
  EXPECT_EQ(read->ToString(), size.ToString());
  EXPECT_EQ(Bytes(*read), bytes);

  // The file-policy kind reads its base counters as the plain kind does.
  BencEntity policy(BENC_DICT);
  policy.AsDict().InsertString("type", "filePolicy");
  policy.AsDict().InsertInt64("treeSize_size", 7);
  policy.AsDict().InsertInt64("treeSize_files", 4294967295);
  EXPECT_EQ(TransferSize::Create(policy.AsDict())->TreeSize().ToString(), "{7, -1}");
  EXPECT_EQ(TransferSize::Create(BencEntity(BENC_DICT).AsDict())->ToString(),
            "[total: {0, 0}, sel: {0, 0}, cur: {0, 0}, tree: {0, 0}]");
}

// The API's "size" object: the six figures of the folder, none of the tree,
// payload or archive ones, and keys already there keep their values.
TEST_F(TransferSizeTest, JsonObjectForTheApi) {
  TransferSize size;
  size.AddEntry(*File("f", 1000, 10, 4), false, false);
  size.AddEntry(*File("g", 24, 1, 1), false, false);
  BencEntity holder(BENC_DICT);
  size.ToJson(holder.AsDict());
  TempFolder folder;
  const std::string path = folder.Write("size.json", holder.ToJson());
  const ToolResult jq = RunTool({"jq", "-c", ".size", path});
  ASSERT_EQ(jq.exitCode, 0);
  const std::string expected[] = {"\"total_files_count\":2",    "\"total_bytes\":1024",
                                  "\"selected_files_count\":2", "\"selected_bytes\":1024",
                                  "\"synced_files_count\":1",   "\"synced_bytes\":424"};
  for (const std::string& member : expected) {
    EXPECT_NE(jq.output.find(member), std::string::npos) << member << " in " << jq.output;
  }
  const ToolResult count = RunTool({"jq", ".size | length", path});
  EXPECT_EQ(count.output, "6\n");
}

}  // namespace
