/*
 * Keeps one flag for the user interface and writes it as a one-key dictionary that the loading
 * constructor can read back. Both accessors first run the same folder check, which only reports
 * and never blocks them.
 */
#include "core/FolderUIData.h"

#include "core/FolderKey.h"
#include "logging/Log.h"
#include "transfer/SyncFolder.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

FolderUIData::FolderUIData(const BencodedDict& saved, const SyncFolder* folder)
    : wasRoChangesNotifShown_(saved.GetInt("wasRoChangesNotifShown", 0) == 1), folder_(folder) {}

void FolderUIData::Save(BencStreamWriter& writer) const {
  writer.AddToken(BencStreamWriter::kDictStart);
  writer.AddString("wasRoChangesNotifShown").AddInt(wasRoChangesNotifShown_ ? 1 : 0);
  writer.AddToken(BencStreamWriter::kDictEnd);
}

bool FolderUIData::GetRoChangesNotifShown() const {
  CheckReadOnlyFolder();
  return wasRoChangesNotifShown_;
}

void FolderUIData::SetRoChangesNotifShown(bool shown) {
  CheckReadOnlyFolder();
  wasRoChangesNotifShown_ = shown;
}

void FolderUIData::CheckReadOnlyFolder() const {
  // A missing folder, key or secret passes quietly, since write access can't be told without them.
  if (folder_ == nullptr || folder_->folderKey == nullptr) return;
  const auto& secret = folder_->folderKey->GetSecret();
  if (secret != nullptr && secret->HasWriteAccess()) ASSERT_FAILED();
}
