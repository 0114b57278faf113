/*
 * Turns a path or a setting into a bridge kind, and a kind into a holder with a new bridge. A
 * result of GetBridgeType can go straight to Create: it is never kRefused, and kUnknownCloud
 * matches no case there, so it ends as an empty holder that tests false.
 */
#include "fs/FSBridge.h"

#include "cloud/azure-files/AfFSBridgeImpl.h"
#include "cloud/azure/AzFSBridgeImpl.h"
#include "cloud/gs/GSFSBridgeImpl.h"
#include "cloud/od/ODFSBridgeImpl.h"
#include "cloud/s3/S3FSBridgeImpl.h"
#include "cloud/util/CloudPath.h"
#include "core/TransferSettings.h"
#include "fs/fat-bridge/FATFSBridgeImpl.h"
#include "fs/posix/FSBridgeImpl.h"
#include "logging/Log.h"

namespace {

struct ProviderKind {
  const char* token;
  int32_t kind;
};
// A new provider needs a row here and a case in Create; without the row its paths come back as
// kUnknownCloud.
constexpr ProviderKind kProviderKinds[] = {
    {"s3", FSBridge::kS3},         {"azure", FSBridge::kAzureBlob},
    {"af", FSBridge::kAzureFiles}, {"gs", FSBridge::kGoogleCloudStorage},
    {"od", FSBridge::kOneDrive},
};

}  // namespace

int32_t FSBridge::GetBridgeType(const TransferSettings& settings, const std::string& path) {
  if (CloudPath::IsCloudPath(path)) {
    const CloudPath cloudPath(path, false);
    for (const ProviderKind& provider : kProviderKinds) {
      if (cloudPath.GetProvider() == provider.token) return provider.kind;
    }
    return kUnknownCloud;
  }
  const int32_t kind = settings.GetInt(TransferSettings::kFsBridgeId);
  // The setting is not limited to local kinds: 6 gives kFat and 1 passes as kS3, while 5, 9 and -1
  // all become kLocal.
  return kind == kRefused || kind < 0 || kind > kLocalNoInotify ? kLocal : kind;
}

FSBridge FSBridge::Create(int32_t kind, const std::string& root, const FSBridgeOptions& options) {
  switch (kind) {
    case kLocal:
      return FSBridge(std::make_shared<FSBridgeImpl>(root, options));
    case kLocalNoInotify:
      return FSBridge(std::make_shared<FSBridgeImplNoInotify>(root, options));
    case kFat:
      return FSBridge(std::make_shared<FATFSBridgeImpl>(root, options));
    case kRefused:
      ASSERT_FATAL();
    case kS3:
      return FSBridge(std::make_shared<S3FSBridgeImpl>());
    case kAzureBlob:
      return FSBridge(std::make_shared<AzFSBridgeImpl>());
    case kOneDrive:
      return FSBridge(std::make_shared<ODFSBridgeImpl>());
    case kAzureFiles:
      return FSBridge(std::make_shared<AfFSBridgeImpl>());
    case kGoogleCloudStorage:
      return FSBridge(std::make_shared<GSFSBridgeImpl>());
  }
  return FSBridge();
}

FSBridge FSBridge::CreateDefault(int32_t kind) {
  return Create(kind, std::string(), FSBridgeOptions());
}

std::shared_ptr<SyncHandle> FSBridge::CreateHandle(const SyncFileInfo& info) const {
  // Calls through the pointer without a test, so the holder must not be empty here.
  return impl_->CreateHandle(info.GetPath(), info.GetEntryType());
}
