#include "core/FolderParams.h"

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
