#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/util/CloudEnumeration.h"
#include "core/ErrorInfo.h"
#include "fs/DirectoryEnumImplBase.h"

// The children of a folder of a OneDrive drive, 5000 a page, one page held
// at a time, through a connection of its own. Listed names that are no
// valid names of this folder are skipped. A later page that fails is no
// end of the folder: MoveNext answers true with the error set, so that a
// scan never takes the children it did not see as deleted. Used by one
// thread.
class ODDirectoryEnumImpl : public DirectoryEnumImplBase {
 public:
  static constexpr int32_t kPageSize = 5000;

  explicit ODDirectoryEnumImpl(const std::string& path);

  uint32_t GetEntryType() const override;
  // The current ODDriveItem.
  const void* GetNativeEntry() const override { return &items_.front(); }
  const ErrorInfo& GetError() const override { return error_; }
  std::string GetName() const override;
  bool MoveNext() override;
  bool IsActive() const override;

  const ODDriveItem& GetEntry() const { return items_.front(); }

 private:
  bool FetchNextPage();
  // Pages while the current one brought nothing but a token; false on a
  // failed page.
  bool FillItems();

  std::string item_path_;
  std::string continuation_;
  // Made once the item path is known.
  std::optional<CloudEnumeration> enumeration_;
  std::deque<ODDriveItem> items_;
  ErrorInfo error_;
  std::shared_ptr<ODConnection> connection_;
  bool failed_ = false;
};
