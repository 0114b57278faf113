#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudEnumeration.h"
#include "core/ErrorInfo.h"
#include "fs/DirectoryEnumImplBase.h"

// One child of a listed folder, as the file information of a listed child is
// built from it.
struct AzBlobEntry {
  // The whole blob name or prefix below the container, without a trailing
  // "/".
  std::string name;
  // Empty for a folder.
  std::string etag;
  int64_t last_modified = -1;
  int64_t size = 0;
  // The listing's pairs, or a folder's marker pairs; null when none.
  std::shared_ptr<const AzMetadataPairs> metadata;
  bool is_folder = false;
  bool marker_exists = false;
  // Detailed mode: the folder's "name/" marker was asked for.
  bool marker_looked_up = false;
  // Detailed mode: a link of at most 1024 bytes, its content.
  std::optional<std::string> link_target;
};

// The children of a folder in a blob container, a page of List Blobs at a
// time. Flags: 2 blob metadata, 4 detailed (folder markers and small link
// targets, read side by side), 8 probe (pages of one, uncommitted blobs
// too), 16 flat (every blob below the folder). Names that are no name of
// this folder ("..", empty components, control bytes) are skipped: another
// program could otherwise have the agent write outside the folder. One
// thread at a time.
class AzDirectoryEnumImpl : public DirectoryEnumImplBase {
 public:
  static constexpr int32_t kFlagMetadata = 0x2;
  static constexpr int32_t kFlagDetailed = 0x4;
  static constexpr int32_t kFlagProbe = 0x8;
  static constexpr int32_t kFlagFlat = 0x10;
  // Pages in a row that bring no entry before the listing counts as broken.
  static constexpr int32_t kMaxEmptyPages = 100000;
  static constexpr int64_t kMaxLinkSize = 1024;

  AzDirectoryEnumImpl(const std::string& path, int32_t flags);
  ~AzDirectoryEnumImpl() override;

  uint32_t GetEntryType() const override;
  // The current AzBlobEntry.
  const void* GetNativeEntry() const override { return &entries_.front(); }
  const ErrorInfo& GetError() const override { return error_; }
  std::string GetName() const override;
  bool MoveNext() override { return MoveNext(false); }
  bool IsActive() const override;

  const AzBlobEntry& GetEntry() const { return entries_.front(); }

 private:
  using Connection = CloudConnection<AzRequest, AzCredentials>;

  bool MoveNext(bool first);
  // One listed page, filtered; false, with the error kept, when it failed.
  bool List(std::vector<AzBlobEntry>& page);
  bool FetchPage();
  bool FetchDetailedPage();
  bool Acceptable(const std::string& name) const;

  std::string prefix_;
  std::string marker_;
  // Made once the prefix is known.
  std::optional<CloudEnumeration> enumeration_;
  std::deque<AzBlobEntry> entries_;
  ErrorInfo error_;
  std::shared_ptr<Connection> connection_;
  int32_t flags_;
};
