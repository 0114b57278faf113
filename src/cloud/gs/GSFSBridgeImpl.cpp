#include "cloud/gs/GSFSBridgeImpl.h"

#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/GSFileHandle.h"
#include "cloud/gs/GSObjectStore.h"
#include "cloud/gs/GSSymlinkHandle.h"
#include "fs/FSBridge.h"

GSFSBridgeImpl::GSFSBridgeImpl() : ObjectStoreFSBridge(GSObjectStore::kKind) {}

int32_t GSFSBridgeImpl::GetType() const {
  return FSBridge::kGoogleCloudStorage;
}

std::string GSFSBridgeImpl::MakeValidFileName(const std::string& name, size_t /*maxLength*/) const {
  std::string valid = name;
  for (char& c : valid) {
    if (c == '\r' || c == '\n') c = '_';
  }
  return valid;
}

std::shared_ptr<SyncHandle> GSFSBridgeImpl::CreateFileHandle(const std::string& path) const {
  return std::make_shared<GSFileHandle>(path);
}

std::shared_ptr<SyncHandle> GSFSBridgeImpl::CreateSymlinkHandle(const std::string& path) const {
  return std::make_shared<GSSymlinkHandle>(path);
}

FSMeta GSFSBridgeImpl::CreateFSMeta() const {
  return FSMeta(std::make_shared<GSFSMetaImpl>());
}

FSMeta GSFSBridgeImpl::CreateFSMetaForEntry(const FSMetaFields& attributes,
                                            const ShareContext& share) const {
  return FSMeta(std::make_shared<GSFSMetaImpl>(attributes, share));
}
