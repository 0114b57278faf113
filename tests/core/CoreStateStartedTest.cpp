// Core state inside a started core manager: the state saves its monitors ask
// for and the failures of the agent's own files that reach it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/SettingsFilesError.h"
#include "core/SettingsFixture.h"
#include "core/SyncManager.h"
#include "support/LogCapture.h"

namespace {

class CoreStateStartedTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    UpdateCachedClocks();
    savedPeerId_ = PeerID::GetCurrent();
    manager_ = SyncManager::Create();
    ASSERT_TRUE(manager_->LoadStateFile());
    ScopedCoreLock lock;
    manager_->ApplyState();
  }
  void TearDown() override {
    SyncManager::Destroy();
    PeerID::SetCurrent(savedPeerId_);
    folder_.Write(Settings::kFileName, "de");
    EXPECT_EQ(Settings::Load(), kGuardedLoaded);
    SettingsFixture::TearDown();
  }

  CoreState& State() { return manager_->GetCoreState(); }
  std::shared_ptr<SettingsFilesError> FilesEntry() {
    return CoreErrorCast<SettingsFilesError>(State().GetError(SE_SETTINGS_NO_ACCESS));
  }
  // A folder in place of a file's ".new" copy makes its next save fail.
  void BlockSave(const std::string& name) { folder_.Write(name + ".new/blocked", "x"); }
  void UnblockSave(const std::string& name) {
    ASSERT_EQ(unlink((folder_ / (name + ".new/blocked")).c_str()), 0);
    ASSERT_EQ(rmdir((folder_ / (name + ".new")).c_str()), 0);
  }

  ScopedCoreLock coreLock_;
  SyncManager* manager_ = nullptr;
  PeerID savedPeerId_;
};

TEST_F(CoreStateStartedTest, EachFreeSpaceChangeForcesASave) {
  LogCapture log(0x8000);
  const auto saves = [&log](const std::string& reason) {
    size_t count = 0;
    for (const std::string& line : log.Lines()) {
      count += line.find("force save state, reason: " + reason) != std::string::npos;
    }
    return count;
  };
  State().SetFreeSpaceScope(2, "Disk with Agent's storage is almost full");
  State().SetFreeSpaceScope(3, "Disk with Agent's storage is almost full");
  State().SetFreeSpaceScope(3, "Disk with Agent's storage is almost full");
  State().SetFreeSpaceScope(0, "");
  State().SetFreeSpaceScope(0, "");
  EXPECT_EQ(saves("new error"), 1u);
  EXPECT_EQ(saves("update scope"), 1u) << "only a change of scope";
  EXPECT_EQ(saves("has free space"), 1u) << "only while the entry was there";
}

TEST_F(CoreStateStartedTest, FailedSavesOfTheAgentsFilesReachCoreStateWithTheirErrorNumber) {
  BlockSave("sync.dat");
  EXPECT_FALSE(manager_->SaveState());
  ASSERT_TRUE(FilesEntry());
  EXPECT_EQ(FilesEntry()->GetMessage(),
            "Can't load/save the settings file. Restart required. Is a directory(21)");
  BlockSave(Settings::kFileName);
  EXPECT_FALSE(SyncManager::SaveSettings());
  EXPECT_EQ(FilesEntry()->Files(), (std::set<std::string>{"settings.dat", "sync.dat"}));

  UnblockSave("sync.dat");
  EXPECT_TRUE(manager_->SaveState());
  EXPECT_EQ(FilesEntry()->Files(), std::set<std::string>{"settings.dat"});
  UnblockSave(Settings::kFileName);
  EXPECT_TRUE(SyncManager::SaveSettings());
  EXPECT_FALSE(State().IsErrorActive(SE_SETTINGS_NO_ACCESS, false));
}

}  // namespace
