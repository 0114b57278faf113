#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fs/FSBridgeImplBase.h"
#include "fs/FSBridgeOptions.h"

class TransferSettings;

// The holder of a folder's storage bridge, shared by everything of the
// folder; the bridge kinds and the factory. The holder is replaced only
// while the folder's files controller is idle; the bridge it holds is
// immutable, so any thread uses it. The factory is reentrant.
class FSBridge {
 public:
  enum Kind : int32_t {
    kLocal = 0,
    kS3 = 1,
    kAzureBlob = 2,
    kAzureFiles = 3,
    kGoogleCloudStorage = 4,
    kRefused = 5,
    kFat = 6,
    kOneDrive = 7,
    kLocalNoInotify = 8,
  };
  // What GetBridgeType answers for a cloud path of no known provider: where
  // a folder is added, such a path is refused.
  static constexpr int32_t kUnknownCloud = -1;

  FSBridge() = default;
  explicit FSBridge(std::shared_ptr<FSBridgeImplBase> impl) : impl_(std::move(impl)) {}

  // A cloud path's kind by its provider token ("s3", "azure", "af", "gs",
  // "od"; kUnknownCloud for any other); for any other path fs_bridge_id of
  // the settings, where 5, negative values and values above 8 mean local.
  static int32_t GetBridgeType(const TransferSettings& settings, const std::string& path);
  // A new bridge of the kind for the folder at root. Empty for a kind
  // outside 0 to 8, and for the cloud kinds, whose bridges come with their
  // storages (logged). Kind 5 is a programming error (fatal).
  static FSBridge Create(int32_t kind, const std::string& root, const FSBridgeOptions& options);
  // Create with an empty root and the default options: a bridge of a known
  // kind outside a folder (adding a folder, the FAT handles, deletions).
  static FSBridge CreateDefault(int32_t kind);

  // A closed handle of the information's path for its entry type; none for
  // an information that holds no entry (error, or an entry of no type).
  std::shared_ptr<SyncHandle> CreateHandle(const SyncFileInfo& info) const;

  const std::shared_ptr<FSBridgeImplBase>& Get() const { return impl_; }
  FSBridgeImplBase* operator->() const { return impl_.get(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<FSBridgeImplBase> impl_;
};
