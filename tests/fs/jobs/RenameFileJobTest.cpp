/*
 * Drives RenameFileJob through a real indexing folder and checks three things after each run: the
 * callback's event, the files on disk and the entry tree. Each case builds its own folder, queues
 * one job on the core and waits for idle before looking at any result. A second test needs no
 * folder and calls the static path check directly with literal strings.
 */
#include "fs/jobs/RenameFileJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/IndexingFolder.h"
#include "support/TempFolder.h"

namespace {

// What the job told its requester, in order.
class RecordingRenameCallback : public RenameFileJobCallback {
 public:
  void OnRenameFailed(uint64_t userData, const std::string& sourcePath) override {
    events.push_back("failed " + std::to_string(userData) + " " + sourcePath);
  }
  void OnRenamed(uint64_t userData, SyncFileEntry* source, SyncFileEntry* renamed) override {
    // A null entry is written as "-", so a success reported without its entries shows up as a text
    // mismatch instead of a crash.
    events.push_back("renamed " + std::to_string(userData) + " " +
                     (source != nullptr ? source->GetFullPath() : "-") + " " +
                     (renamed != nullptr ? renamed->GetFullPath() : "-"));
  }
  std::vector<std::string> events;
};

// Each case starts from "a.bin" indexed (entry and file), "live.bin"
// indexed, "disk.bin" on disk only and an entry "gone.bin" whose file was
// removed; the job renames source to destination (relative to the root
// unless absolute). Refusals come through OnRenameFailed and move nothing.
TEST(RenameFileJobTest, RenamesOnDiskAndInTheTreeOnlyWhereItMay) {
  // Shared by all cases, unlike the indexed folder, so its files have to be reset on each pass.
  TempFolder outside;
  const struct {
    const char* name;
    std::string source;
    std::string destination;
    bool readOnlyKey;
    // Selects which checks run: a refused case stops at the continue, a renamed one goes on to the
    // disk and tree checks.
    bool renamed;
  } cases[] = {
      {"a file", "a.bin", "b.bin", false, true},
      {"into a folder", "a.bin", "sub/b.bin", false, true},
      {"onto a live entry", "a.bin", "live.bin", false, false},
      {"onto a file with no entry", "a.bin", "disk.bin", false, false},
      {"a file not on disk renames its entry", "gone.bin", "moved.bin", false, true},
      {"with a read-only key", "a.bin", "b.bin", true, false},
      {"out through ..", "a.bin", "sub/../../escaped.bin", false, false},
      {"to another root", "a.bin", outside / "escaped.bin", false, false},
      {"through a link on the way", "a.bin", "link/escaped.bin", false, false},
      {"from outside the root", outside / "victim.bin", "b.bin", false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    IndexingFolder folder;
    const std::string root = folder.Folder().Path();
    // Absolute paths pass through unchanged, which lets a case name something outside the root;
    // "a.bin" becomes root + "/a.bin".
    const auto full = [&](const std::string& path) {
      return path[0] == '/' ? path : root + "/" + path;
    };
    folder.WriteFile("a.bin", 100, 1);
    folder.WriteFile("live.bin", 100, 2);
    folder.WriteFile("gone.bin", 100, 3);
    // Has to exist, or "sub/b.bin" and the ".." case would depend on a missing folder.
    ASSERT_EQ(mkdir(full("sub").c_str(), 0755), 0);
    for (const char* name : {"sub", "a.bin", "live.bin", "gone.bin"}) folder.QueueNewEntry(name);
    // Indexing must finish before the unlink below, since "gone.bin" needs an entry first.
    ASSERT_TRUE(folder.WaitIdle());
    ASSERT_EQ(unlink(full("gone.bin").c_str()), 0);
    // Written after the wait and never queued, which is what leaves it without an entry.
    folder.WriteFile("disk.bin", 100, 4);
    // "link/escaped.bin" therefore resolves to escaped.bin in the outside folder, where the
    // refusal checks look.
    ASSERT_EQ(symlink(outside.Path().c_str(), full("link").c_str()), 0);
    unlink((outside / "escaped.bin").c_str());
    // The source really exists, so its refusal cannot be put down to a missing file.
    ASSERT_TRUE(WriteFileText(outside / "victim.bin", "theirs"));

    RecordingRenameCallback callback;
    ASSERT_TRUE(folder.OnCore([&] {
      SyncFilesController& c = folder.Controller();
      if (test.readOnlyKey) {
        const auto readWrite = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
        // Swapped in before the job is constructed, within the same core call.
        c.GetShare().key = FolderKey::FromSecretString(readWrite->GetSecret()->DeriveReadOnly(), 2);
      }
      // The 7 is the user data, expected back unchanged in the event text.
      c.QueueEntryJob(std::make_unique<RenameFileJob>(c, 7, full(test.source),
                                                      full(test.destination), &callback));
    }));
    ASSERT_TRUE(folder.WaitIdle());
    // Exactly one answer per job: silence fails here, and so does a second report.
    ASSERT_EQ(callback.events.size(), 1u);
    if (!test.renamed) {
      EXPECT_EQ(callback.events[0], "failed 7 " + full(test.source));
      EXPECT_TRUE(PathExists(full(test.source)) || test.source == "gone.bin");
      EXPECT_FALSE(PathExists(outside / "escaped.bin"));
      EXPECT_FALSE(PathExists(full("escaped.bin")));
      EXPECT_TRUE(PathExists(outside / "victim.bin"));
      continue;
    }
    // The source entry must still give its old path while the callback runs, next to the new path
    // of the renamed one.
    EXPECT_EQ(callback.events[0], "renamed 7 " + full(test.source) + " " + full(test.destination));
    EXPECT_FALSE(PathExists(full(test.source)));
    // For "gone.bin" only the entry moves, so no file may appear at the destination.
    EXPECT_EQ(PathExists(full(test.destination)), test.source != "gone.bin");
    bool moved = false;
    ASSERT_TRUE(folder.OnCore([&] {
      // The lookup takes a path relative to the root, which holds for the destination of each case
      // that succeeds.
      const SyncFileEntry* entry = folder.Controller().FindEntry(test.destination);
      moved = entry != nullptr && entry->IsCreated(true);
    }));
    EXPECT_TRUE(moved);
  }
}

// Paths are compared by their components, so a look-alike prefix, an empty
// or a "." component is not below the root.
TEST(RenameFileJobTest, APathIsBelowTheRootOnlyByItsComponents) {
  // "/r/" fails on its empty last component, and "/r/../r/a" is refused even though it resolves to
  // a path below the root.
  const struct {
    const char* path;
    bool below;
  } cases[] = {
      {"/r/a", true},       {"/r/a/b", true}, {"/r", false},     {"/r/", false},
      {"/rr/a", false},     {"/r//a", false}, {"/r/./a", false}, {"/r/a/..", false},
      {"/r/../r/a", false}, {"r/a", false},   {"", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(RenameFileJob::NamesPathBelow("/r", test.path), test.below) << test.path;
  }
  // An empty root has nothing below it, not even an absolute path.
  EXPECT_FALSE(RenameFileJob::NamesPathBelow("", "/a"));
}

}  // namespace
