#include "fs/FSBridge.h"

#include "cloud/util/CloudPath.h"
#include "core/TransferSettings.h"
#include "fs/posix/FSBridgeImpl.h"
#include "logging/Log.h"

namespace {

struct ProviderKind {
  const char* token;
  int32_t kind;
};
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
  return kind == kRefused || kind < 0 || kind > kLocalNoInotify ? kLocal : kind;
}

std::shared_ptr<FSBridgeImplBase> FSBridge::CreateDefault(int32_t kind) {
  switch (kind) {
    case kLocal:
    case kLocalNoInotify:
      return std::make_shared<FSBridgeImpl>(kind, std::string());
    case kRefused:
      ASSERT_FATAL();
    case kS3:
    case kAzureBlob:
    case kAzureFiles:
    case kGoogleCloudStorage:
    case kFat:
    case kOneDrive:
      LogDebug(LogCategory::kFiles, "FSBridge: storage bridges of kind %d are not built yet", kind);
      return nullptr;
  }
  return nullptr;
}
