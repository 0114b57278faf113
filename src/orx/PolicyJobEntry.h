#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/SyncError.h"
#include "util/BencEntity.h"

// One job of a policy's "folders" list while the policy applies: the folder
// key built from the item, a copy of the item and what the appliers read of
// it, and the last error an applier met. Core thread.
struct PolicyJobEntry {
  PolicyJobEntry(std::string jobType, const BencEntity& jobItem, std::shared_ptr<FolderKey> jobKey);

  // A non-zero code with an empty text takes the code's message; code 0
  // clears both (a text with it is a caller's bug).
  void SetLastError(SYNC_ERROR code, const std::string& text);
  // The item's "id"; empty when it has none.
  std::string JobId() const;
  // The item's "preferences" when it is a dictionary, else null.
  const BencodedDict* Preferences() const;

  std::shared_ptr<FolderKey> key;
  BencEntity item{BENC_DICT};
  int64_t jid = 0;
  int64_t jrid = 0;
  std::string type;
  std::string name;
  std::string path;
  SYNC_ERROR lastError = SE_NO_ERROR;
  std::string lastErrorText;
  // Handed to the folder's description; always 1 for a console job.
  int32_t creationFlag = 1;
};
