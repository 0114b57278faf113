#pragma once

#include <cstdint>
#include <memory>
#include <string>

class LogClass;

// One rotated log file in the log folder: pending as
// "<name>.<time>.zip.logtozip" until it is compressed into the zip archive
// "<name>.<time>.zip", whose one entry is named <name>. Owned by the queue of
// OldLogFiles.
struct OldLogFile {
  static constexpr char kArchiveSuffix[] = ".zip";
  static constexpr char kPendingSuffix[] = ".logtozip";

  // Wall-clock seconds of the rotation that made the file.
  int64_t time = 0;
  bool compressed = false;
  // Name of the log file that was rotated ("sync.log").
  std::string name;

  // The entry a folder entry's name stands for; null for any other name.
  static std::unique_ptr<OldLogFile> Parse(const std::string& fileName);

  std::string ArchiveName() const;
  std::string PendingName() const;
  // The current file's name: the archive's when compressed, else the pending.
  std::string FileName() const { return compressed ? ArchiveName() : PendingName(); }

  // Compresses the pending file of folder into its archive (deflate, level
  // 9), deletes the pending file and marks the entry compressed. A failure is
  // reported through owner's error channel; the incomplete archive is then
  // deleted and the pending file stays.
  bool Compress(const std::string& folder, LogClass& owner);
};
