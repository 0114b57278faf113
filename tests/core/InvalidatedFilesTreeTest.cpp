// The tree of files changed on a read-only agent, its warning and the
// collector that keeps the warning up to date with the folder's entries.
#include "core/InvalidatedFilesTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/EntryTreeFixture.h"
#include "core/ReadTransferError.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "support/FakeMonotonicSeconds.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

namespace {

class InvalidatedFilesTreeTest : public ::testing::Test {
 protected:
  // A tree of the entries at the paths, recounted.
  InvalidatedFilesTree::Ptr TreeOf(const std::vector<std::string>& paths, uint64_t limit = 100) {
    auto tree = std::make_shared<InvalidatedFilesTree>();
    tree->SetLimit(limit);
    for (const std::string& path : paths) tree->AddEntry(entries_.Entry(path));
    tree->Recount();
    return tree;
  }

  SyncFileEntry* Invalidated(const std::string& path) {
    SyncFileEntry* entry = entries_.Entry(path);
    entry->SetFlagByte(0, entry->GetFlagByte(0) | SyncFileEntry::kInvalidated);
    return entry;
  }

  static std::string Json(const InvalidatedFilesTree& tree, bool recursive, uint64_t start,
                          uint64_t count) {
    BencEntity out(BENC_DICT);
    tree.Write(out, recursive, start, count);
    return out.ToJson();
  }

  static std::vector<std::string> Paths(const InvalidatedFilesTree& tree, uint64_t limit) {
    BencEntity list(BENC_LIST);
    tree.WritePaths(list, limit, "");
    std::vector<std::string> paths;
    for (size_t i = 0; i < list.AsList().GetCount(); ++i)
      paths.push_back(list.AsList().GetString(i));
    return paths;
  }

  FakeMonotonicSeconds clock_;
  EntryTreeFixture entries_;
};

TEST_F(InvalidatedFilesTreeTest, AddingAndRemovingEntriesKeepsFoldersOnlyWhileTheyHoldFiles) {
  auto tree = TreeOf({"a/b/c.txt", "a/d.txt"});
  EXPECT_EQ(tree->GetTotalFiles(), 2u);
  EXPECT_EQ(tree->GetTotalFolders(), 2u);
  EXPECT_TRUE(tree->Contains(entries_.Entry("a/b/c.txt")));
  EXPECT_FALSE(tree->Contains(entries_.Entry("a/x.txt")));
  EXPECT_EQ(Paths(*tree, 0), (std::vector<std::string>{"a/b/c.txt", "a/d.txt"}));

  EXPECT_TRUE(tree->RemoveEntry(entries_.Entry("a/b/c.txt")));
  EXPECT_FALSE(tree->RemoveEntry(entries_.Entry("a/b/c.txt")));
  tree->Recount();
  EXPECT_EQ(tree->FindChild("a")->FindChild("b"), nullptr);
  EXPECT_EQ(tree->GetTotalFiles(), 1u);
  EXPECT_EQ(tree->GetTotalFolders(), 1u);

  // Files directly in the folder root.
  auto root = TreeOf({"top.txt"});
  EXPECT_TRUE(root->Contains(entries_.Entry("top.txt")));
  EXPECT_EQ(root->GetFirstFileName(), "top.txt");
}

TEST_F(InvalidatedFilesTreeTest, WritePagesThroughFoldersThenFiles) {
  auto tree = TreeOf({"a/b/c.txt", "a/d.txt", "e.txt"});
  EXPECT_EQ(Json(*tree, false, 0, 1), R"({"folders":["a"]})");
  EXPECT_EQ(Json(*tree, false, 1, 5), R"({"files":["e.txt"],"folders":[]})");
  EXPECT_EQ(Json(*tree, false, 0, 0), R"({"files":["e.txt"],"folders":["a"]})");
  EXPECT_EQ(Json(*tree, true, 0, 0),
            R"({"files":["e.txt"],"folders":[{"name":"a","tree":{"files":["d.txt"],)"
            R"("folders":[{"name":"b","tree":{"files":["c.txt"],"folders":[]}}]}}]})");
}

TEST_F(InvalidatedFilesTreeTest, TheLimitHoldsWithinOnePass) {
  auto tree = std::make_shared<InvalidatedFilesTree>();
  tree->SetLimit(3);
  for (const char* path : {"a/1", "a/2", "a/3", "b/4", "5", "6"}) {
    tree->AddEntry(entries_.Entry(path));
  }
  tree->Recount();
  EXPECT_LE(tree->GetTotalFiles() + tree->GetTotalFolders(), 3u);
  EXPECT_EQ(tree->GetTotalFiles(), 2u);

  // A recounted tree of 2 files and 1 folder takes no further entry.
  auto full = TreeOf({"a/1", "a/2"}, 3);
  full->AddEntry(entries_.Entry("z"));
  full->Recount();
  EXPECT_EQ(full->GetTotalFiles(), 2u);
}

TEST_F(InvalidatedFilesTreeTest, MergingCopiesSoTheTreesStayApart) {
  auto source = TreeOf({"x/1", "x/2"});
  auto target = TreeOf({"y/3"});
  target->MergeFrom(*source);
  EXPECT_EQ(target->GetTotalFiles(), 3u);

  // A change through the source leaves the target as it was, and the target
  // still writes.
  EXPECT_TRUE(source->RemoveEntry(entries_.Entry("x/1")));
  EXPECT_TRUE(source->RemoveEntry(entries_.Entry("x/2")));
  source->Recount();
  EXPECT_EQ(target->FindChild("x")->GetTotalFiles(), 2u);
  target->Recount();
  EXPECT_EQ(Json(*target, false, 0, 0), R"({"files":[],"folders":["x","y"]})");

  // Three new folders use up a room of three: no file follows them.
  auto roomy = TreeOf({"f1", "f2"});
  roomy->SetLimit(5);
  roomy->MergeFrom(*TreeOf({"p/1", "q/2", "r/3", "s.txt"}));
  EXPECT_EQ(Paths(*roomy, 0), (std::vector<std::string>{"p/1", "q/2", "r/3", "f1", "f2"}));
}

TEST_F(InvalidatedFilesTreeTest, ExtractPathTakesFilesAndFolders) {
  auto tree = TreeOf({"a/b/c.txt", "a/d.txt", "e.txt"});
  auto file = tree->ExtractPath(PathVector::FromString("a/b/c.txt", '/'));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Paths(*file, 0), std::vector<std::string>{"a/b/c.txt"});
  EXPECT_EQ(tree->FindChild("a")->FindChild("b"), nullptr);
  auto folder = tree->ExtractPath(PathVector::FromString("a", '/'));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->GetTotalFiles(), 1u);
  EXPECT_EQ(Paths(*tree, 0), std::vector<std::string>{"e.txt"});
  EXPECT_EQ(tree->ExtractPath(PathVector::FromString("nothing/here", '/')), nullptr);
  EXPECT_EQ(tree->ExtractPath(PathVector()), nullptr);
}

TEST_F(InvalidatedFilesTreeTest, WarningTextsSubtreesAndSavedForm) {
  auto warning = std::make_shared<TransferWarningInvalidatedFiles>(TreeOf({"one.txt"}));
  EXPECT_EQ(warning->GetDescription(),
            "File 'one.txt' was changed on Read-Only agent, it won't be synced");
  warning = std::make_shared<TransferWarningInvalidatedFiles>(
      TreeOf({"k/a.txt", "k/l/b.txt", "m/c.txt", "d.txt", "e.txt"}));
  EXPECT_EQ(warning->GetDescription(),
            "File 'd.txt' and 4 more were changed on Read-Only agent, they won't be synced");
  EXPECT_TRUE(warning->IsActive());
  EXPECT_TRUE(warning->IsPersistent());
  EXPECT_EQ(warning->GetCount(), 5u);

  BencEntity unknown(BENC_DICT);
  EXPECT_FALSE(warning->WriteSubtree(unknown, false, "x/y", 0, 0));
  EXPECT_EQ(unknown.AsDict().GetInt64("error", 0), 1000000000008);
  BencEntity known(BENC_DICT);
  EXPECT_TRUE(warning->WriteSubtree(known, false, "k", 0, 0));
  EXPECT_EQ(known.ToJson(), R"({"tree":{"files":["a.txt"],"folders":["l"]}})");

  // The saved form reads back with its whole tree.
  BencStreamWriter writer;
  writer.AddToken("d");
  warning->WriteState(writer);
  writer.AddToken("e");
  const ByteVector bytes = writer.TakeBuffer();
  const auto read = ReadTransferError(BencodedDict::FromBytes(bytes.data(), bytes.size()));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetCount(), 5u);
  EXPECT_EQ(read->id, warning->id);

  // Saved folders that list nothing are left out instead of breaking the
  // tree.
  const std::string damaged =
      "d4:typei2e12:last_updatedi9e12:warning_typei9e4:treed7:foldersld4:name1:x4:treedeee"
      "5:filesl1:feee";
  const auto repaired = ReadTransferError(BencodedDict::FromBytes(damaged.data(), damaged.size()));
  ASSERT_NE(repaired, nullptr);
  BencEntity out(BENC_DICT);
  static_cast<TransferWarningInvalidatedFiles&>(*repaired).WriteSubtree(out, true, "", 0, 0);
  EXPECT_EQ(out.ToJson(), R"({"tree":{"files":["f"],"folders":[]}})");
}

TEST_F(InvalidatedFilesTreeTest, CollectorKeepsIgnoredFilesOutOfTheActiveWarning) {
  Invalidated("a/1");
  Invalidated("a/2");
  Invalidated("b/3");
  SyncFileEntry* clean = entries_.Entry("c/4");

  // Without warnings the collector makes one.
  InvalidatedFilesCollector first(nullptr, nullptr, 100);
  for (const char* path : {"a/1", "a/2", "b/3"}) first.Visit(entries_.Entry(path));
  first.Visit(clean);
  auto active = first.Finish();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->GetCount(), 3u);

  // The user ignores folder a: it moves to an ignored warning.
  auto taken = active->TakePath(PathVector::FromString("a", '/'));
  ASSERT_NE(taken, nullptr);
  auto ignored = std::make_shared<TransferWarningInvalidatedFiles>(taken);
  ignored->SetFlag(BaseTransferError::kFlagNotIgnored, false);
  EXPECT_EQ(active->GetCount(), 1u);

  // The next pass leaves a's files in the ignored warning; b/3 is no longer
  // invalidated and leaves the active one.
  entries_.Entry("b/3")->SetFlagByte(0, 0);
  active->last_updated = 1;
  InvalidatedFilesCollector second(ignored, active, 100);
  for (const char* path : {"a/1", "a/2", "b/3", "c/4"}) second.Visit(entries_.Entry(path));
  EXPECT_EQ(second.Finish(), nullptr);
  EXPECT_EQ(active->GetCount(), 0u);
  EXPECT_NE(active->last_updated, 1);
  EXPECT_EQ(ignored->GetCount(), 2u);
  EXPECT_FALSE(active->IsActive());
}

// A pass that changes only a folder below the root (a file added to a folder
// already listed, or one of its files leaving) leaves the warning counted and
// savable, as a new folder does; the save is what the agent writes at every
// periodic save and at its stop.
TEST_F(InvalidatedFilesTreeTest, APassThatChangesOnlyAFolderBelowTheRootLeavesItSavable) {
  struct Row {
    const char* what;
    std::vector<std::string> before;
    const char* visited;
    bool invalidated;
    const char* saved;
  };
  const Row rows[] = {
      {"a file added to a listed folder",
       {"s/a.txt"},
       "s/b.txt",
       true,
       R"({"files":[],"folders":[{"name":"s","tree":{"files":["a.txt","b.txt"],"folders":[]}}]})"},
      {"a file added two folders down",
       {"s/t/a.txt"},
       "s/t/b.txt",
       true,
       R"({"files":[],"folders":[{"name":"s","tree":{"files":[],"folders":[{"name":"t","tree":{"files":["a.txt","b.txt"],"folders":[]}}]}}]})"},
      {"a file leaving a folder that keeps another",
       {"s/a.txt", "s/b.txt"},
       "s/b.txt",
       false,
       R"({"files":[],"folders":[{"name":"s","tree":{"files":["a.txt"],"folders":[]}}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EntryTreeFixture entries;
    auto tree = std::make_shared<InvalidatedFilesTree>();
    for (const std::string& path : row.before) tree->AddEntry(entries.Entry(path));
    tree->Recount();
    auto active = std::make_shared<TransferWarningInvalidatedFiles>(tree);
    active->last_updated = 1;
    SyncFileEntry* visited = entries.Entry(row.visited);
    visited->SetFlagByte(0, row.invalidated ? SyncFileEntry::kInvalidated : 0);
    InvalidatedFilesCollector pass(nullptr, active, 100);
    pass.Visit(visited);
    EXPECT_EQ(pass.Finish(), nullptr);
    ASSERT_FALSE(active->GetTree()->HasChanges());
    EXPECT_NE(active->last_updated, 1);
    BencEntity saved(BENC_DICT);
    active->GetTree()->Write(saved, true, 0, 0);
    EXPECT_EQ(saved.ToJson(), row.saved);
    BencEntity page(BENC_DICT);
    EXPECT_TRUE(active->WriteSubtree(page, false, "s", 0, 0));
    EXPECT_EQ(active->GetCount(), row.invalidated ? row.before.size() + 1 : row.before.size() - 1);
  }
}

// Each file keeps its kind through the tree's operations and its saved form;
// the warning's text says what was done when one kind holds for every file,
// and "changed" of files of different kinds.
TEST_F(InvalidatedFilesTreeTest, EachFileKeepsItsKindInTextsSavedFormAndMoves) {
  using Kind = InvalidatedFilesTree::Kind;
  struct Row {
    std::vector<std::pair<std::string, Kind>> files;
    const char* text;
  };
  const Row rows[] = {
      {{{"a.txt", Kind::kChanged}},
       "File 'a.txt' was changed on Read-Only agent, it won't be synced"},
      {{{"a.txt", Kind::kDeleted}},
       "File 'a.txt' was deleted on Read-Only agent, it won't be synced"},
      {{{"s/a.txt", Kind::kAdded}},
       "File 'a.txt' was added on Read-Only agent, it won't be synced"},
      {{{"a.txt", Kind::kDeleted}, {"s/b.txt", Kind::kDeleted}},
       "File 'a.txt' and 1 more were deleted on Read-Only agent, they won't be synced"},
      {{{"a.txt", Kind::kAdded}, {"s/t/b.txt", Kind::kAdded}, {"s/c.txt", Kind::kAdded}},
       "File 'a.txt' and 2 more were added on Read-Only agent, they won't be synced"},
      {{{"a.txt", Kind::kAdded}, {"s/b.txt", Kind::kDeleted}},
       "File 'a.txt' and 1 more were changed on Read-Only agent, they won't be synced"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EntryTreeFixture entries;
    auto tree = std::make_shared<InvalidatedFilesTree>();
    for (const auto& [path, kind] : row.files) tree->AddEntry(entries.Entry(path), kind);
    tree->Recount();
    auto warning = std::make_shared<TransferWarningInvalidatedFiles>(tree);
    EXPECT_EQ(warning->GetDescription(), row.text);

    // Saved and read back, copied, and taken out and merged into another
    // tree, each file has its kind.
    BencStreamWriter writer;
    writer.AddToken("d");
    warning->WriteState(writer);
    writer.AddToken("e");
    const ByteVector bytes = writer.TakeBuffer();
    const auto read = ReadTransferError(BencodedDict::FromBytes(bytes.data(), bytes.size()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetDescription(), row.text);
    const InvalidatedFilesTree::Ptr copy = tree->Clone();
    InvalidatedFilesTree merged;
    std::set<std::string> tops;
    for (const auto& file : row.files) tops.insert(file.first.substr(0, file.first.find('/')));
    for (const std::string& top : tops) {
      const InvalidatedFilesTree::Ptr taken = copy->ExtractPath(PathVector::FromString(top, '/'));
      ASSERT_NE(taken, nullptr) << top;
      merged.MergeFrom(*taken);
    }
    EXPECT_EQ(Json(merged, true, 0, 0), Json(*tree, true, 0, 0));
    EXPECT_EQ(TransferWarningInvalidatedFiles(std::make_shared<InvalidatedFilesTree>(merged))
                  .GetDescription(),
              row.text);
  }

  // A file the collector's pass lists again with another kind takes it, and
  // the warning is told it changed.
  auto tree = TreeOf({"s/a.txt"});
  auto warning = std::make_shared<TransferWarningInvalidatedFiles>(tree);
  warning->last_updated = 1;
  InvalidatedFilesCollector pass(nullptr, warning, 100);
  pass.Visit(Invalidated("s/a.txt"), Kind::kDeleted);
  EXPECT_EQ(pass.Finish(), nullptr);
  EXPECT_NE(warning->last_updated, 1);
  EXPECT_EQ(Json(*tree, true, 0, 0),
            R"({"files":[],"folders":[{"name":"s","tree":{"files":["a.txt"],"folders":[],)"
            R"("kinds":{"a.txt":"deleted"}}}]})");
  // Removed and listed again, a file starts from the kind it is given.
  EXPECT_TRUE(tree->RemoveEntry(entries_.Entry("s/a.txt")));
  tree->AddEntry(entries_.Entry("s/a.txt"));
  tree->Recount();
  EXPECT_EQ(warning->GetDescription(),
            "File 'a.txt' was changed on Read-Only agent, it won't be synced");
}

// More files than the tree may list: the warning still counts every one
// (and their kind), the ones the limit kept out leave the count when they
// are no longer kept, a listed file that changes kind is not counted twice,
// and the count survives the save.
TEST_F(InvalidatedFilesTreeTest, TheWarningCountsTheFilesTheLimitKeptOut) {
  using Kind = InvalidatedFilesTree::Kind;
  std::vector<std::string> paths;
  for (int i = 1; i <= 8; ++i) paths.push_back("f" + std::to_string(i));
  InvalidatedFilesCollector first(nullptr, nullptr, 5);
  for (const std::string& path : paths) first.Visit(Invalidated(path), Kind::kAdded);
  const auto warning = first.Finish();
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->GetTree()->GetTotalFiles(), 5u);
  EXPECT_EQ(warning->GetCount(), 8u);
  EXPECT_EQ(warning->GetDescription(),
            "File 'f1' and 7 more were added on Read-Only agent, they won't be synced");

  const auto pass = [&](const char* path, bool kept, Kind kind) {
    SyncFileEntry* entry = kept ? Invalidated(path) : entries_.Entry(path);
    if (!kept) entry->SetFlagByte(0, 0);
    InvalidatedFilesCollector collector(nullptr, warning, 5);
    collector.Visit(entry, kind);
    EXPECT_EQ(collector.Finish(), nullptr);
  };
  // f1 is listed, f7 is not.
  pass("f1", true, Kind::kDeleted);
  EXPECT_EQ(warning->GetCount(), 8u);
  EXPECT_EQ(warning->GetDescription(),
            "File 'f1' and 7 more were changed on Read-Only agent, they won't be synced");
  pass("f7", false, Kind::kChanged);
  pass("f1", false, Kind::kChanged);
  EXPECT_EQ(warning->GetCount(), 6u);

  BencStreamWriter writer;
  writer.AddToken("d");
  warning->WriteState(writer);
  writer.AddToken("e");
  const ByteVector bytes = writer.TakeBuffer();
  const auto read = ReadTransferError(BencodedDict::FromBytes(bytes.data(), bytes.size()));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetCount(), 6u);
  EXPECT_EQ(read->GetDescription(),
            "File 'f2' and 5 more were added on Read-Only agent, they won't be synced");

  // Merged into a full tree, what finds no room is counted too.
  auto full = TreeOf({"g1", "g2", "g3"}, 3);
  full->MergeFrom(*TreeOf({"h1", "h2"}));
  EXPECT_EQ(full->GetKeptFiles(), 5u);
}

// A tree saved before files kept their kind reads each file as changed, and
// a kind it does not know, or one for a file it does not list, changes
// nothing.
TEST_F(InvalidatedFilesTreeTest, ASavedTreeWithoutKindsReadsAsChanged) {
  const std::string saved[] = {
      "d4:typei2e12:last_updatedi9e12:warning_typei9e4:treed5:filesl1:a1:bee"
      "e",
      "d4:typei2e12:last_updatedi9e12:warning_typei9e4:treed5:filesl1:a1:be"
      "5:kindsd1:a6:pruned1:c7:deletedeee",
  };
  for (const std::string& text : saved) {
    const auto read = ReadTransferError(BencodedDict::FromBytes(text.data(), text.size()));
    ASSERT_NE(read, nullptr) << text;
    EXPECT_EQ(read->GetDescription(),
              "File 'a' and 1 more were changed on Read-Only agent, they won't be synced");
    BencEntity out(BENC_DICT);
    static_cast<TransferWarningInvalidatedFiles&>(*read).WriteSubtree(out, true, "", 0, 0);
    EXPECT_EQ(out.ToJson(), R"({"tree":{"files":["a","b"],"folders":[]}})");
  }
}

}  // namespace
