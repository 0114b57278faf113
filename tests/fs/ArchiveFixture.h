/*
 * Builds the surroundings a SyncTrashFolder test needs: a temporary folder, two levels of
 * settings, a share context and a clock that stands still. The constructor makes the preferences
 * folder and fills the share, MakeArchive then builds an archive over those same parts, and the
 * static helpers look at the result on disk, partly through an external tool. The clock is
 * process-wide, so the destructor puts back the value read at construction.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

// A folder at <temp>/root with its preferences folder ".sync" on the local
// storage, the folder's settings level and share (20-byte content hashes),
// and the core's wall clock held at kNow for the test.
class ArchiveFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000;

  // The old clock value is read in the initialiser list, before the body overwrites it. folder_ is
  // declared first, so Prefs() already has a path to work with.
  ArchiveFixture()
      : savedWallTime_(CoreClock::wallTime.load()),
        rootSettings_(std::make_shared<TransferSettings>(nullptr)),
        share_(std::make_shared<ShareContext>()) {
    CoreClock::wallTime = kNow;
    std::filesystem::create_directories(Prefs());
    TransferSettings::RegisterDefaults(*rootSettings_);
    settings_ = std::make_shared<TransferSettings>(rootSettings_);
    share_->bridge = FSBridge::CreateDefault(FSBridge::kLocal).Get();
    share_->settings = settings_;
    share_->serviceFolderPath = Prefs();
    share_->contentHashLength = 20;
  }
  ~ArchiveFixture() override { CoreClock::wallTime = savedWallTime_; }

  std::string Root() const { return folder_ / "root"; }
  std::string Prefs() const { return Root() + "/.sync"; }
  std::string Archive() const { return Prefs() + "/Archive"; }
  std::string InArchive(const std::string& path) const { return Archive() + "/" + path; }

  // The ASSERT leaves only this function: after a refused value the test is marked as failed but
  // runs on.
  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(settings_->SetValueFromText(key, text));
  }
  std::unique_ptr<SyncTrashFolder> MakeArchive(bool useTrash = true) {
    auto archive = std::make_unique<SyncTrashFolder>(useTrash, Root());
    // The archive's root path is the preferences folder; the folder root itself goes to the
    // constructor.
    archive->SetRootPath(Prefs(), settings_, share_);
    return archive;
  }
  // Writes bytes to path relative to the folder root.
  void WriteFile(const std::string& path, const std::string& bytes) {
    folder_.Write("root/" + path, bytes);
  }
  static SyncTrashFolderKey HashKey(uint8_t fill) {
    return SyncTrashFolderKey(ByteVector(std::string(20, static_cast<char>(fill)).data(), 20));
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  // One line of a tool's output, without its line end.
  static std::string Tool(const std::vector<std::string>& arguments) {
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments[0];
    // Every trailing newline goes, so "ab\n\n" becomes "ab".
    std::string output = result.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  std::string Metadata(const std::string& path) {
    return Tool({"getfattr", "--absolute-names", "--only-values", "-n",
                 SyncTrashFolder::kMetadataStreamName, path});
  }

  TempFolder folder_;
  int64_t savedWallTime_;
  std::shared_ptr<TransferSettings> rootSettings_;
  std::shared_ptr<TransferSettings> settings_;
  std::shared_ptr<ShareContext> share_;
};
