#pragma once

#include <string>

#include "fs/Worker.h"

// Removes a removed folder's preferences folder on the disk thread of its
// drive. A preferences folder strictly inside the folder root goes whole; one
// elsewhere (a template location the user chose) may hold the user's own
// files, so only what the agent keeps there is removed, and the folder itself
// only when nothing else is left. Paths are compared after their links are
// resolved, and the preferences folder is never entered through a link.
class RemovePrefsFolderJob : public Worker::Job {
 public:
  // dbPrefix: the share id in upper-case hexadecimal, the start of the
  // names of the folder's database files.
  RemovePrefsFolderJob(std::string prefsPath, std::string rootPath, std::string dbPrefix);

  bool Execute() override;
  bool Complete() override;
  const char* GetName() const override { return "RemovePrefsFolderJob"; }

  // True when path names a real folder (not a link) strictly inside root.
  static bool IsStrictlyInside(const std::string& path, const std::string& root);

 private:
  void RemoveAgentItems();

  const std::string prefsPath_;
  const std::string rootPath_;
  const std::string dbPrefix_;
};
