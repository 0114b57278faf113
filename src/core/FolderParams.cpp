#include "core/FolderParams.h"

#include <utility>

#include "cloud/util/CloudPath.h"
#include "core/SyncSecret.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/util/NormalizePath.h"

void FolderParams::ResolvePath() {
  if (resolved) return;
  givenPath = path;
  if (storageBridge) {
    path = storageBridge->GetCanonicalPath(storageBridge->ToNativePath(path), false);
    normalised = false;
  } else {
    path = NormalizePath(path);
    normalised = true;
  }
  resolved = true;
}

FolderParams& FolderParams::GetResolved() {
  ResolvePath();
  return *this;
}

const std::string& FolderParams::GetGivenPath() {
  ResolvePath();
  return givenPath;
}

bool FolderParams::IsClustered() const {
  return clusterInfo.IsDict() && !clusterInfo.GetMapUnchecked().empty();
}

ErrorInfo ValidateFolderParams(FolderParams& params, std::shared_ptr<FSBridgeImplBase> bridge,
                               bool skipResolution) {
  params.storageBridge = std::move(bridge);
  if (!params.secret.empty() && !CreateSyncSecret(params.secret)) {
    return ErrorInfo(SE_SM_INVALID_SECRET);
  }
  if (params.path.empty()) {
    if (params.mode != kFolderModeVirtual && params.mode != kFolderModeNoStorage) {
      return ErrorInfo(SE_FS_NO_FOLDER);
    }
  } else if (CloudPath::IsCloudPath(params.path) && !CloudPath(params.path, false).IsValid()) {
    return ErrorInfo(SE_FS_MALFORMED_CLOUD_PATH);
  }
  if (!skipResolution) params.ResolvePath();
  return ErrorInfo();
}
