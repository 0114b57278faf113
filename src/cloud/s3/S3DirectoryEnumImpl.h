#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/util/CloudConnection.h"
#include "core/ErrorInfo.h"
#include "fs/DirectoryEnumImplBase.h"

// One child of a listed folder, as the file information of a listed child is
// built from it.
struct S3DirectoryEntry {
  // The whole key below the bucket, without a trailing "/".
  std::string key;
  // Empty for a folder.
  std::string etag;
  int64_t last_modified = -1;
  uint64_t size = 0;
  // The HeadObject pairs in metadata mode; null when none were read.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> metadata;
  // Folders in metadata mode: whether the "key/" marker exists.
  std::optional<bool> folder_object_exists;
  // Symlinks of at most 1024 bytes in metadata mode: their content.
  std::optional<std::string> link_target;
};

// The children of a folder in a bucket, a page of the listing at a time; in
// metadata mode (flags 0x2, 0x4) each page's metadata and small link targets
// are read by requests that run side by side. Keys that are not names of
// this folder ("..", empty components, control bytes) are skipped: another
// agent would otherwise write them outside the folder. Used by one thread.
class S3DirectoryEnumImpl : public DirectoryEnumImplBase {
 public:
  static constexpr int32_t kFlagAllMetadata = 0x2;
  static constexpr int32_t kFlagFolderMetadata = 0x4;
  static constexpr int32_t kFlagPageOfOne = 0x8;
  static constexpr int32_t kFlagFlat = 0x10;
  // Pages in a row that bring no entry before the listing counts as broken.
  static constexpr int32_t kMaxEmptyPages = 100000;
  static constexpr uint64_t kMaxLinkSize = 1024;

  S3DirectoryEnumImpl(const std::string& path, int32_t flags);
  ~S3DirectoryEnumImpl() override;

  uint32_t GetEntryType() const override;
  // The current S3DirectoryEntry.
  const void* GetNativeEntry() const override { return &buffered_entries.front(); }
  const ErrorInfo& GetError() const override { return error; }
  std::string GetName() const override;
  bool MoveNext() override { return MoveNext(false); }
  bool IsActive() const override;

  const S3DirectoryEntry& GetEntry() const { return buffered_entries.front(); }

 private:
  using Connection = CloudConnection<S3Request, S3Credentials>;

  bool MoveNext(bool first);
  bool FetchPage();
  bool FetchPageWithMetadata();
  // The listing of one page into entries; false, with the error kept, when
  // it failed.
  bool List(std::vector<S3DirectoryEntry>& entries);
  bool Acceptable(const std::string& key) const;
  int32_t PageSize() const;

  std::string prefix;
  std::string next_marker;
  std::deque<S3DirectoryEntry> buffered_entries;
  ErrorInfo error;
  std::shared_ptr<Connection> connection;
  int32_t flags;
};
