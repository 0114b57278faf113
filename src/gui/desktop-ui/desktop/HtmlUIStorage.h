#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/ByteVector.h"
#include "util/ZipArchiveReader.h"

// The outcome of HtmlUIStorage::ReadFile.
enum UIFileResult : int32_t {
  UI_FILE_FOUND = 0,
  UI_FILE_FAILED = 1,
  UI_FILE_NOT_FOUND = 2,
};

// Where the web UI's files come from: the zip archive compiled into the
// program, or a folder on disk (the "uipath" option), with an in-memory
// overlay that wins over both. One process-wide instance, never destroyed.
//
// Threads: start-up chooses the source on the main thread before the HTTP
// server serves; reads then come from any thread (archive reads are
// serialised by the reader, folder reads use a handle of their own). The
// overlay has no lock: it is filled only while nothing reads.
class HtmlUIStorage {
 public:
  // The most bytes one overlay entry may hold.
  static constexpr uint64_t kMaxOverrideSize = 64 * 1024 * 1024;

  static HtmlUIStorage& GetInstance();

  void SetUIFolder(const std::string& folder);
  void UseEmbeddedArchive();

  // name with or without a leading "/". The archive matches names exactly
  // (letter case included); the folder mode reads only files inside the
  // folder and answers UI_FILE_FAILED for anything it cannot read whole.
  UIFileResult ReadFile(const std::string& name, ByteVector& out);
  bool TryReadFile(const std::string& name, ByteVector& out) {
    return ReadFile(name, out) == UI_FILE_FOUND;
  }
  // The folder joined with name, or "vrsyncui://sync/" and name.
  std::string GetUrl(const std::string& name) const;
  void SetOverride(const std::string& name, ByteVector&& bytes);
  // Fills the overlay from a second archive file, skipping folders, pages and
  // scripts; entries above kMaxOverrideSize stop the load.
  void LoadAdditionalUIZip(const std::string& path);

  bool IsFromArchive() const { return fromArchive_; }
  const std::string& GetFolder() const { return folder_; }

 private:
  HtmlUIStorage() = default;
  UIFileResult ReadFromFolder(const std::string& name, ByteVector& out) const;

  bool fromArchive_ = false;
  std::string folder_;
  ZipArchiveReader archive_;
  std::map<std::string, ByteVector> overrides_;
};

// Unpacks the platform's UI archive into folder; the platform has none here,
// so this logs "invalid zip path" and answers false, leaving folder alone.
bool ExtractUI(const std::string& folder);
// Unpacks the archive file into folder: every entry name is checked first
// (no absolute name, no "..", no empty component), the entries go into a
// fresh folder beside it, which replaces folder only when all were written.
// False, with folder as it was, on any failure.
bool ExtractUIFrom(const std::string& archivePath, const std::string& folder);
