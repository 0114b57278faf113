/*
 * Gives the shared object-store bridge its S3 parts: the store kind handed to the base, the type
 * number, and fresh handle and metadata objects. All of them are returned through base types, so
 * callers never have to name an S3 class.
 */
#include "cloud/s3/S3FSBridgeImpl.h"

#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3FileHandle.h"
#include "cloud/s3/S3ObjectStore.h"
#include "cloud/s3/S3SymlinkHandle.h"
#include "fs/FSBridge.h"

S3FSBridgeImpl::S3FSBridgeImpl() : ObjectStoreFSBridge(S3ObjectStore::kKind) {}

int32_t S3FSBridgeImpl::GetType() const {
  return FSBridge::kS3;
}

std::shared_ptr<SyncHandle> S3FSBridgeImpl::CreateFileHandle(const std::string& path) const {
  return std::make_shared<S3FileHandle>(path);
}

std::shared_ptr<SyncHandle> S3FSBridgeImpl::CreateSymlinkHandle(const std::string& path) const {
  return std::make_shared<S3SymlinkHandle>(path);
}

// Metadata with no attributes yet, already bound to S3's size limits.
FSMeta S3FSBridgeImpl::CreateFSMeta() const {
  return FSMeta(std::make_shared<S3FSMetaImpl>());
}

FSMeta S3FSBridgeImpl::CreateFSMetaForEntry(const FSMetaFields& attributes,
                                            const ShareContext& share) const {
  return FSMeta(std::make_shared<S3FSMetaImpl>(attributes, share));
}
