#pragma once

#include <string>
#include <string_view>

// The storage folder: the one folder that holds the agent's own files (log,
// state, settings, language archive). Set once by the start-up on the main
// thread before other threads run; read by any thread afterwards.
class Settings {
 public:
  // The storage folder's path; empty until set.
  static const std::string& GetStoragePath();
  // The storage folder joined with name by "/". Checks nothing on disk.
  static std::string GetStorageFilePath(std::string_view name);

  // Makes path the storage folder. Choosing the folder, and refusing one
  // that is not a folder, is the caller's part.
  static void SetStoragePath(std::string_view path);

  // The folder under which new folders are placed by default ("%FOLDERS_STORAGE%");
  // empty until selected. Any thread, under a lock of its own: the console
  // may select it while folders are being added.
  static std::string GetFoldersStoragePath();
  static void SetFoldersStoragePath(std::string_view path);
};
