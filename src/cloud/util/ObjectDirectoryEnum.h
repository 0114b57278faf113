#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudEnumeration.h"
#include "cloud/util/ObjectStore.h"
#include "core/ErrorInfo.h"
#include "fs/DirectoryEnumImplBase.h"

// One child of a listed folder, as the file information of a listed child is
// built from it.
struct ObjectListingEntry {
  // The whole key below the bucket, without a trailing "/".
  std::string key;
  // Empty for a folder.
  std::string etag;
  int64_t last_modified = -1;
  uint64_t size = 0;
  // The HEAD pairs in metadata mode; null when none were read.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> metadata;
  // Folders in metadata mode: whether the "key/" marker exists.
  std::optional<bool> folder_object_exists;
  // Symlinks of at most 1024 bytes in metadata mode: their content.
  std::optional<std::string> link_target;
};

// The children of a folder in a bucket of an object store, a page of the
// listing at a time; in metadata mode (flags 0x2, 0x4) each page's metadata
// and small link targets are read by requests that run side by side. Keys
// that are not names of this folder ("..", empty components, control bytes)
// are skipped: another agent would otherwise write them outside the folder.
// An object listed and gone before its HEAD is left out. A later page that
// fails keeps the listing active with its error, so that its holder does not
// take the rest of the folder for deleted. Used by one thread.
class ObjectDirectoryEnum : public DirectoryEnumImplBase {
 public:
  static constexpr int32_t kFlagAllMetadata = 0x2;
  static constexpr int32_t kFlagFolderMetadata = 0x4;
  static constexpr int32_t kFlagPageOfOne = 0x8;
  static constexpr int32_t kFlagFlat = 0x10;
  // Pages in a row that bring no entry before the listing counts as broken.
  static constexpr int32_t kMaxEmptyPages = 100000;
  // The most keys a page is asked for; a page of more than twice as many
  // is refused.
  static constexpr int32_t kLargestPage = 1000;
  static constexpr uint64_t kMaxLinkSize = 1024;

  ObjectDirectoryEnum(const ObjectStoreKind& kind, const std::string& path, int32_t flags);
  ~ObjectDirectoryEnum() override;

  uint32_t GetEntryType() const override;
  // The current ObjectListingEntry.
  const void* GetNativeEntry() const override { return &buffered_entries.front(); }
  const ErrorInfo& GetError() const override { return error; }
  std::string GetName() const override;
  bool MoveNext() override { return MoveNext(false); }
  bool IsActive() const override;

  const ObjectListingEntry& GetEntry() const { return buffered_entries.front(); }

 private:
  bool MoveNext(bool first);
  bool FetchPage();
  bool FetchPageWithMetadata();
  // The listing of one page into entries; false, with the error kept, when
  // it failed.
  bool List(std::vector<ObjectListingEntry>& entries);
  bool Acceptable(const std::string& key) const;
  bool IsLink(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  int32_t PageSize() const;

  const ObjectStoreKind& kind;
  std::string prefix;
  std::string next_marker;
  // Made once the prefix is known.
  std::optional<CloudEnumeration> enumeration;
  std::deque<ObjectListingEntry> buffered_entries;
  ErrorInfo error;
  std::shared_ptr<ObjectStore> store;
  int32_t flags;
};
