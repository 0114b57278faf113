#include "fs/jobs/CalcMetadataJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "fs/FullFileIndexer.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "util/string/HexText.h"

namespace {

constexpr int64_t kMTime = 1700000000;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class CalcMetadataJobTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.WriteFile("f.bin", kSize, 1, kMTime);
    folder_.QueueNewEntry("f.bin");
    ASSERT_TRUE(folder_.WaitIdle());
    ASSERT_TRUE(folder_.OnCore([&] { entry_ = folder_.Controller().FindEntry("f.bin"); }));
    ASSERT_NE(entry_, nullptr);
  }
  // Runs a file-info-mode calculation, which goes on in metadata mode.
  void Calculate() {
    log_.Clear();
    ASSERT_TRUE(folder_.OnCore([&] {
      SyncFilesController& c = folder_.Controller();
      c.QueueEntryJob(std::make_unique<CalcMetadataJob>(c, entry_));
    }));
    ASSERT_TRUE(WaitFor([&] { return !HasFlag() && folder_.WaitIdle(); }));
  }
  bool HasFlag() {
    bool set = false;
    folder_.OnCore([&] {
      set = folder_.Controller().GetJobTree().HasFlags(PathVector::FromString("f.bin", '/'),
                                                       CalcMetadataJob::kPathFlag);
    });
    return set;
  }
  struct State {
    std::string hash;
    uint32_t havePieces = 0;
    bool forceUpdate = false;
  };
  State Look() {
    State state;
    folder_.OnCore([&] {
      const auto [hash, length] = entry_->GetHash();
      state.hash = Lower(UpperHex(hash, length));
      state.havePieces = entry_->GetHavePieces();
      state.forceUpdate = entry_->IsForceUpdate();
    });
    return state;
  }

  static constexpr uint64_t kSize = 3 * 1048576 + 17;
  IndexingFolder folder_;
  LogCapture log_{0xFFFFFFFF};
  std::string path_;
  SyncFileEntry* entry_ = nullptr;
};

// A file whose content is what the entry says: hashed again (whatever the
// entry's known version), the same hash, the entry untouched.
TEST_F(CalcMetadataJobTest, AnUnchangedFileLeavesTheEntryAlone) {
  const State before = Look();
  ASSERT_NE(before.havePieces, 0u);
  Calculate();
  EXPECT_TRUE(log_.Contains("FC[T]: calculated file \"" + path_ + "\" metadata"));
  EXPECT_FALSE(log_.Contains("differs from expected"));
  const State after = Look();
  EXPECT_EQ(after.hash, before.hash);
  EXPECT_EQ(after.havePieces, before.havePieces);
  EXPECT_FALSE(after.forceUpdate);
}

// Content changed under the same size and modification time: the computed
// hash differs, the entry's pieces are reset, and the event it posts has the
// file indexed again, so the entry ends with the content on disk.
TEST_F(CalcMetadataJobTest, ChangedContentResetsTheEntry) {
  const State before = Look();
  folder_.WriteFile("f.bin", kSize, 2, kMTime);
  const std::string computed = ToolFileHash(ToolPieceDigests(
      path_, FullFileIndexer::CalcPieceSizeFromSettings(*folder_.Controller().runContext, kSize)));
  ASSERT_NE(computed, before.hash);
  Calculate();
  const std::string line = "fc[t]: calculated file \"" + Lower(path_) +
                           "\" metadata: file content differs from expected, " + computed +
                           " != " + before.hash + ", reset pieces";
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return Lower(l) == line;
  })) << line;
  EXPECT_TRUE(folder_.WaitIdle());
  const State after = Look();
  EXPECT_EQ(after.hash, computed);
  EXPECT_EQ(after.havePieces, before.havePieces);
  EXPECT_FALSE(after.forceUpdate);
}

// The entry gone before the file-info step completes: nothing more is
// queued, and the flag of the path goes with the job.
TEST_F(CalcMetadataJobTest, AnOutdatedEntryCancelsTheCalculation) {
  ASSERT_TRUE(folder_.OnCore([&] {
    SyncFilesController& c = folder_.Controller();
    auto job = std::make_unique<CalcMetadataJob>(c, entry_);
    EXPECT_TRUE(job->HoldsPathFlag());
    CalcMetadataJob second(c, entry_);
    EXPECT_FALSE(second.HoldsPathFlag()) << "one calculation per path";
    c.RemoveEntryFromTree(entry_);
    entry_ = nullptr;
    job->Complete(c);
  }));
  EXPECT_TRUE(log_.Contains("FC[T]: cancelling metadata calculation for file \"" + path_ +
                            "\", entry outdated"));
  EXPECT_FALSE(HasFlag());
}

}  // namespace
