#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

class BaseTransferPathMacrosTest : public testing::Test {
 protected:
  // A loaded transfer of kind with the "is_disconnectable" flag and one
  // path pattern, "%DOCS%" for "/srv/docs".
  std::unique_ptr<BaseTransfer> Loaded(BaseTransfer::Kind kind, bool disconnectable) {
    BencEntity record(BENC_DICT);
    BencodedDict& d = record.AsDict();
    d.InsertInt("is_disconnectable", disconnectable ? 1 : 0);
    BencodedDict* pattern = d.InsertList("path_patterns")->AsList().AppendDict();
    pattern->InsertString("key", "%DOCS%");
    pattern->InsertString("path", "/srv/docs");
    key_->WriteStored(d.InsertDict("key")->AsDict());
    auto transfer = std::make_unique<BaseTransfer>(kind, runContext_);
    EXPECT_TRUE(transfer->Load(d, false, nullptr, nullptr));
    return transfer;
  }

  void SetUp() override { UpdateCachedClocks(); }

  ScopedCoreLock lock_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<FolderKey> key_ = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
};

TEST_F(BaseTransferPathMacrosTest, TheTwoWholePathMarkersAndTheRest) {
  const auto folder = Loaded(BaseTransfer::kSyncFolder, true);
  const auto fixed = Loaded(BaseTransfer::kSyncFolder, false);
  const auto scripted = Loaded(BaseTransfer::kWorkflow, true);
  const struct {
    const char* path;
    const BaseTransfer* transfer;
    uint8_t kind;
    std::string expanded;
    bool error;
  } cases[] = {
      {"%USERDEFINED%", folder.get(), 1, folder->GetPath(), false},
      // Not disconnectable, or no transfer: an empty path, not an error.
      {"%USERDEFINED%", fixed.get(), 1, "", false},
      {"%USERDEFINED%", nullptr, 1, "", false},
      // A scripted command job has none: said, not fatal.
      {"%USERDEFINED%", scripted.get(), 1, "", true},
      {"%GETFILES%", folder.get(), 2, "", false},
      {"%GETFILES%", nullptr, 2, "", false},
      // The marker followed by more is an ordinary path.
      {"%USERDEFINED%/x", folder.get(), 0, "%USERDEFINED%/x", false},
      {"%DOCS%/reports", folder.get(), 0, "/srv/docs/reports", false},
      {"%DOCS%/reports", nullptr, 0, "%DOCS%/reports", false},
      {"/plain/path", nullptr, 0, "/plain/path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.transfer == nullptr ? " without transfer" : ""));
    const BaseTransfer::PathMacroResult result = BaseTransfer::ExpandPathMacros(c.path, c.transfer);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.path, c.expanded);
    EXPECT_EQ(!result.error.empty(), c.error) << result.error;
  }
}

}  // namespace
