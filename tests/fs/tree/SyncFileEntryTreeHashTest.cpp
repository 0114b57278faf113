#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/ShareContext.h"

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "support/RunTool.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// The digest of bytes by the command-line tool of the algorithm, as
// upper-case hex like ByteVector's text.
std::string ToolDigest(const ByteVector& bytes, const char* tool) {
  const ToolResult result = RunTool(
      {"sh", "-c", "printf '%s' '" + bytes.ToString() + "' | basenc --base16 -d | " + tool});
  EXPECT_EQ(result.exitCode, 0);
  std::string hex = result.output.substr(0, result.output.find(' '));
  for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}

ByteVector Concat(const ByteVector& a, const ByteVector& b) {
  ByteVector joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

ByteVector FromHex(const std::string& hex) {
  ByteVector bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

ByteVector ChildrenHash(const SyncFileEntry* folder) {
  const auto [bytes, length] = folder->GetChildren().GetHash();
  return ByteVector(bytes, length);
}

class SyncFileEntryTreeHashTest : public TreeFixture {
 protected:
  // Resumes the run until done() holds or the run ends; true when it holds
  // with the run still suspended.
  template <typename Condition>
  static bool StepUntil(SyncFileEntryTree::HashTask& task, Condition done) {
    while (!done()) {
      if (!task.ResumeInnermost()) return false;
    }
    return true;
  }
  // a{x, y} and b{z} below the root.
  void BuildTwoFolders() {
    a_ = Folder(Root(), "a");
    x_ = File(a_, "x");
    File(a_, "y");
    b_ = Folder(Root(), "b");
    File(b_, "z");
  }

  SyncFileEntry* a_ = nullptr;
  SyncFileEntry* x_ = nullptr;
  SyncFileEntry* b_ = nullptr;
  CoUtil::Scheduler scheduler_;
};

TEST_F(SyncFileEntryTreeHashTest, OneFileAndANestedFolderMatchSha1sum) {
  SyncFileEntry* f = File(Root(), "f");
  const ByteVector rootHash = tree_.CalcEntryTreeHash(true);
  const ByteVector ownF = f->GetOwnTreeHashVector();
  ASSERT_EQ(ownF.size(), 20u);
  EXPECT_EQ(rootHash.ToString(), ToolDigest(ownF, "sha1sum"));
}

TEST(SyncFileEntryTreeHashNestedTest, FolderHoldingAFileMatchesSha1sum) {
  struct Nested : TreeFixture {
    void TestBody() override {}
  } fixture;
  SyncFileEntry* a = fixture.Folder(fixture.Root(), "a");
  SyncFileEntry* b = fixture.File(a, "b");
  const ByteVector rootHash = fixture.tree_.CalcEntryTreeHash(true);
  const ByteVector ownA = a->GetOwnTreeHashVector();
  const ByteVector ownB = b->GetOwnTreeHashVector();
  const ByteVector hashB = FromHex(ToolDigest(ownB, "sha1sum"));
  const ByteVector hashA = FromHex(ToolDigest(Concat(ownA, hashB), "sha1sum"));
  EXPECT_EQ(ChildrenHash(a), hashB);
  EXPECT_EQ(rootHash.ToString(), ToolDigest(hashA, "sha1sum"));
}

TEST(SyncFileEntryTreeHashSha256Test, RootHashIsSha256sumAndTheMarkerIs32Bytes) {
  struct Sha256 : TreeFixture {
    Sha256() : TreeFixture(2) {}
    void TestBody() override {}
  } fixture;
  const ByteVector& marker = SyncFileEntryTree::GetPendingMarker(32);
  EXPECT_EQ(marker.ToString(), "01" + std::string(62, '0'));
  SyncFileEntry* f = fixture.File(fixture.Root(), "f");
  // Stale and not forced: the marker stands in.
  EXPECT_EQ(fixture.tree_.CalcEntryTreeHash(false), marker);
  EXPECT_TRUE(fixture.tree_.IsOwnHash(fixture.tree_.GetCachedRootHash()));
  const ByteVector rootHash = fixture.tree_.CalcEntryTreeHash(true);
  EXPECT_EQ(rootHash.ToString(), ToolDigest(f->GetOwnTreeHashVector(), "sha256sum"));
  EXPECT_FALSE(fixture.tree_.IsOwnHash(rootHash));
}

TEST_F(SyncFileEntryTreeHashTest, EmptyTreeHasTheEmptyHashWrittenAsZeros) {
  const ByteVector hash = tree_.CalcEntryTreeHash(true);
  EXPECT_TRUE(hash.empty());
  BencEntity dict(BENC_DICT);
  SyncFileEntryTree::WriteHash(dict.AsDict(), "hash", hash, 20);
  SyncFileEntryTree::WriteHashHex(dict.AsDict(), "hex", hash, 20);
  EXPECT_EQ(dict.AsDict().GetStringRef("hash"), std::string(20, '\0'));
  EXPECT_EQ(dict.AsDict().GetStringRef("hex"), std::string(40, '0'));
  SyncFileEntryTree::WriteHashHex(dict.AsDict(), "given", FromHex("0AFF"), 2);
  EXPECT_EQ(dict.AsDict().GetStringRef("given"), "0AFF");

  struct Case {
    ByteVector a;
    ByteVector b;
    bool same;
  };
  const Case cases[] = {
      {ByteVector(std::string(20, '\0').data(), 20), ByteVector(), true},
      {FromHex("0001"), ByteVector(), false},
      {FromHex("0102"), FromHex("0102"), true},
      {FromHex("0102"), FromHex("010203"), false},
      // An empty tree against its wire form, either way round.
      {ByteVector(), ByteVector(std::string(20, '\0').data(), 20), true},
      {ByteVector(), ByteVector(), true},
      {ByteVector(), FromHex("0102"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncFileEntryTree::IsSameHash(c.a, c.b), c.same) << c.a.ToString();
  }
}

TEST_F(SyncFileEntryTreeHashTest, ChangingOneFileChangesOnlyTheHashesOnItsPath) {
  BuildTwoFolders();
  const ByteVector before = tree_.CalcEntryTreeHash(true);
  const ByteVector aBefore = ChildrenHash(a_);
  const ByteVector bBefore = ChildrenHash(b_);
  const ByteVector ownB = b_->GetOwnTreeHashVector();

  x_->SetMTime(12345);
  EXPECT_TRUE(a_->NeedsChildrenTreeHashRecalc());
  EXPECT_TRUE(b_->IsTreeHashCurrent());
  const ByteVector after = tree_.CalcEntryTreeHash(true);
  EXPECT_NE(after, before);
  EXPECT_NE(ChildrenHash(a_), aBefore);
  EXPECT_EQ(ChildrenHash(b_), bBefore);
  EXPECT_EQ(b_->GetOwnTreeHashVector(), ownB);
  EXPECT_TRUE(a_->IsTreeHashCurrent());
  EXPECT_TRUE(x_->IsTreeHashCurrent());
}

TEST_F(SyncFileEntryTreeHashTest, ChildAddedDuringASuspensionLeavesTheFolderMarked) {
  BuildTwoFolders();
  SyncFileEntryTree::HashTask task = tree_.CalcTreeHash(scheduler_);
  // a's step cleared its children mark and walks its children.
  ASSERT_TRUE(StepUntil(task, [&] { return !a_->NeedsChildrenTreeHashRecalc(); }));
  File(a_, "new");
  while (task.ResumeInnermost()) {
  }
  EXPECT_TRUE(a_->NeedsChildrenTreeHashRecalc());
  EXPECT_TRUE(tree_.IsOwnHash(tree_.CalcEntryTreeHash(false)));
  // The next run completes.
  const ByteVector hash = tree_.CalcEntryTreeHash(true);
  EXPECT_EQ(hash.size(), 20u);
  EXPECT_FALSE(tree_.IsOwnHash(hash));
  EXPECT_TRUE(a_->IsTreeHashCurrent());
}

TEST_F(SyncFileEntryTreeHashTest, ForcedHashWhileARunIsSuspendedReportsTheMarker) {
  BuildTwoFolders();
  SyncFileEntryTree::HashTask task = tree_.CalcTreeHash(scheduler_);
  ASSERT_TRUE(task.ResumeInnermost());
  EXPECT_TRUE(tree_.IsHashCalcRunning());
  EXPECT_TRUE(tree_.IsOwnHash(tree_.CalcEntryTreeHash(true)));
  while (task.ResumeInnermost()) {
  }
  EXPECT_FALSE(tree_.IsHashCalcRunning());
  const ByteVector hash = tree_.CalcEntryTreeHash(false);
  EXPECT_EQ(hash.size(), 20u);
  EXPECT_FALSE(tree_.IsOwnHash(hash));
}

TEST_F(SyncFileEntryTreeHashTest, RunDestroyedWhileSuspendedMarksTheFolderAgain) {
  BuildTwoFolders();
  {
    SyncFileEntryTree::HashTask task = tree_.CalcTreeHash(scheduler_);
    ASSERT_TRUE(StepUntil(task, [&] { return !a_->NeedsChildrenTreeHashRecalc(); }));
  }
  EXPECT_FALSE(tree_.IsHashCalcRunning());
  EXPECT_TRUE(a_->NeedsChildrenTreeHashRecalc());
  EXPECT_TRUE(Root()->NeedsChildrenTreeHashRecalc());
  EXPECT_FALSE(tree_.IsOwnHash(tree_.CalcEntryTreeHash(true)));
}

TEST_F(SyncFileEntryTreeHashTest, FolderRemovedWhileItsStepIsSuspendedIsLeftAlone) {
  BuildTwoFolders();
  SyncFileEntryTree::HashTask task = tree_.CalcTreeHash(scheduler_);
  ASSERT_TRUE(StepUntil(task, [&] { return !a_->NeedsChildrenTreeHashRecalc(); }));
  tree_.RemoveEntry(a_);
  while (task.ResumeInnermost()) {
  }
  const ByteVector hash = tree_.CalcEntryTreeHash(true);

  // The same tree built without a from the start.
  struct Fresh : TreeFixture {
    void TestBody() override {}
  } fresh;
  fresh.File(fresh.Folder(fresh.Root(), "b"), "z");
  EXPECT_EQ(hash, fresh.tree_.CalcEntryTreeHash(true));
}

TEST_F(SyncFileEntryTreeHashTest, HashWithoutAChildLeavesItOut) {
  SyncFileEntry* f = File(Root(), "f");
  ByteVector out = FromHex("AA");
  SyncFileEntryTree::HashTask alone = tree_.CalcTreeHashWithout(scheduler_, f, out);
  while (alone.ResumeInnermost()) {
  }
  EXPECT_EQ(out, FromHex("AA"));  // the only child: nothing to compute

  SyncFileEntry* g = File(Root(), "g");
  SyncFileEntryTree::HashTask without = tree_.CalcTreeHashWithout(scheduler_, f, out);
  while (without.ResumeInnermost()) {
  }
  EXPECT_EQ(out.ToString(), ToolDigest(g->GetOwnTreeHashVector(), "sha1sum"));
  // The what-if run leaves the folder's own hash to the real run.
  EXPECT_TRUE(Root()->NeedsChildrenTreeHashRecalc());

  SyncFileEntryTree::HashTask all = tree_.CalcTreeHashWithout(scheduler_, nullptr, out);
  while (all.ResumeInnermost()) {
  }
  EXPECT_EQ(out, tree_.GetCachedRootHash());
  EXPECT_EQ(out.ToString(),
            ToolDigest(Concat(f->GetOwnTreeHashVector(), g->GetOwnTreeHashVector()), "sha1sum"));
}

// The folder's children hash by the rule, from the entries' own hashes
// alone: each leaf's own hash, each folder's digest of its own hash and its
// children hash, one digest over them all.
ByteVector ReferenceChildrenHash(const SyncFileEntry& folder, const HashProvider& provider) {
  const auto digest = [&](const ByteVector& bytes) {
    const std::unique_ptr<BaseHash> hasher = provider.CreateTreeHash();
    hasher->Update(bytes);
    ByteVector out;
    out.resize(hasher->GetDigestSize());
    EXPECT_TRUE(hasher->Final(out.data(), out.size()));
    return out;
  };
  ByteVector joined;
  const FileEntryArray& children = folder.GetChildren();
  for (uint32_t i = 0; i < children.Size(); ++i) {
    const SyncFileEntry& child = *children.At(i);
    const ByteVector own = child.GetOwnTreeHashVector();
    const ByteVector contribution =
        child.GetChildren().IsEmpty() ? own
                                      : digest(Concat(own, ReferenceChildrenHash(child, provider)));
    joined.insert(joined.end(), contribution.begin(), contribution.end());
  }
  return digest(joined);
}

// Folders keep their contribution to their parent's hash between runs. After
// every kind of change (a file's field, a folder's own field, a child added
// or removed, a stub folder taken over by a new entry with its children) the
// folder's hash computed from what was kept equals the hash computed from
// nothing, in both hashing modes.
TEST(SyncFileEntryTreeHashKeptTest, KeptContributionsFollowEveryChange) {
  for (const int32_t algorithm : {1, 2}) {
    SCOPED_TRACE(algorithm);
    struct Tree : TreeFixture {
      explicit Tree(int32_t hashingAlgorithm) : TreeFixture(hashingAlgorithm) {}
      void TestBody() override {}
    } fixture(algorithm);
    SyncFileEntryTree& tree = fixture.tree_;
    const HashProvider& provider = tree.GetShare().GetHashProvider();
    std::vector<SyncFileEntry*> folders;
    std::vector<SyncFileEntry*> files;
    for (int top = 0; top < 4; ++top) {
      SyncFileEntry* folder = fixture.Folder(fixture.Root(), "top" + std::to_string(top));
      folders.push_back(folder);
      for (int sub = 0; sub < 3; ++sub) {
        SyncFileEntry* inner = fixture.Folder(folder, "sub" + std::to_string(sub));
        folders.push_back(inner);
        for (int file = 0; file < 40; ++file) {
          files.push_back(fixture.File(inner, "file" + std::to_string(file)));
        }
      }
      files.push_back(fixture.File(folder, "beside"));
    }
    // The run first: the reference reads the own hashes it brings up to date.
    const ByteVector first = tree.CalcEntryTreeHash(true);
    ASSERT_EQ(first, ReferenceChildrenHash(*fixture.Root(), provider));

    std::mt19937 random(static_cast<uint32_t>(algorithm));
    const auto pick = [&](std::vector<SyncFileEntry*>& entries) -> SyncFileEntry*& {
      return entries[random() % entries.size()];
    };
    for (int step = 0; step < 300; ++step) {
      const int what = static_cast<int>(random() % 6);
      SCOPED_TRACE(what);
      if (what == 0) {
        pick(files)->SetMTime(1000 + step);
      } else if (what == 1) {
        pick(folders)->SetMTime(1000 + step);
      } else if (what == 2) {
        files.push_back(fixture.File(pick(folders), "new" + std::to_string(step)));
      } else if (what == 3 || what == 4) {
        SyncFileEntry*& file = pick(files);
        // Keep every folder holding something: a folder without children
        // hashes by the leaf rule, which the reference leaves to the tests
        // above.
        if (file->GetParentRaw()->GetChildren().Size() < 2) continue;
        if (what == 3) {
          tree.RemoveEntry(file);
        } else {
          tree.ConvertToStubAndCleanup(file);
        }
        file = files.back();
        files.pop_back();
      } else {
        SyncFileEntry*& folder = pick(folders);
        SyncFileEntry* parent = folder->GetParentRaw();
        const std::string name(folder->GetNameView());
        tree.ConvertToStub(folder);
        folder = fixture.Add(parent, EntryShape(name, SyncFileEntry::kTypeFolder, 0,
                                                static_cast<uint64_t>(step + 2)));
      }
      const ByteVector hash = tree.CalcEntryTreeHash(true);
      ASSERT_EQ(hash, ReferenceChildrenHash(*fixture.Root(), provider)) << "step " << step;
      for (SyncFileEntry* folder : folders) {
        ASSERT_EQ(ChildrenHash(folder), ReferenceChildrenHash(*folder, provider))
            << "step " << step;
      }
    }
  }
}

}  // namespace
