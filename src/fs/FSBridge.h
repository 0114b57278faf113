#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FSBridgeImplBase.h"

class TransferSettings;

// The storage bridge factory: which bridge a folder path needs, and a new
// bridge of a kind. Reentrant; any thread.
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
  // What GetBridgeType answers for a cloud path of no known provider.
  static constexpr int32_t kUnknownCloud = -1;

  // A cloud path's kind by its provider token ("s3", "azure", "af", "gs",
  // "od"; kUnknownCloud for any other); for any other path fs_bridge_id of
  // the settings, where 5, negative values and values above 8 mean local.
  static int32_t GetBridgeType(const TransferSettings& settings, const std::string& path);
  // A new bridge of the kind with an empty root path; none for a kind outside
  // 0 to 8 and for the kinds that are not built (logged). Kind 5 is a
  // programming error (fatal).
  static std::shared_ptr<FSBridgeImplBase> CreateDefault(int32_t kind);
};
