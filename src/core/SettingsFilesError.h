#pragma once

#include <set>
#include <string>

#include "core/BaseCoreError.h"

// The agent's own settings files ("sync.dat", "settings.dat") cannot be
// written or read. Active exactly while some file is failing, whatever a
// scheduled removal says. Core thread, under the core lock.
class SettingsFilesError : public CoreError, public ConstErrorCode<SE_SETTINGS_NO_ACCESS> {
 public:
  static constexpr int64_t kDelaySeconds = 5;

  // systemError is the failing operation's own error number; its text
  // follows the code's message.
  explicit SettingsFilesError(int systemError);

  bool IsActive() const override { return !files_.empty(); }

  void AddFile(const std::string& name) { files_.insert(name); }
  void RemoveFile(const std::string& name) { files_.erase(name); }
  const std::set<std::string>& Files() const { return files_; }

 private:
  std::set<std::string> files_;
};
