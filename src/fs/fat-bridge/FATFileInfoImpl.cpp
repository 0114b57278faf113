/*
 * Offers the real size and time to the process-wide cache during construction, then answers from
 * the copy of the cache's reply held in this object, or from the base class when the path matched
 * no pattern.
 */
#include "fs/fat-bridge/FATFileInfoImpl.h"

#include <utility>

#include "fs/fat-bridge/FATExposeCache.h"

FATFileInfoImpl::FATFileInfoImpl(std::string path, uint32_t flags)
    : FileInfoImpl(std::move(path), flags) {
  ExposeReal();
}

FATFileInfoImpl::FATFileInfoImpl(const std::string& folder, const std::string& name)
    // Flags typed as such: a plain 0 would pick the descriptor constructor.
    : FileInfoImpl(JoinChildPath(folder, name), uint32_t{0}) {
  ExposeReal();
}

FATFileInfoImpl::FATFileInfoImpl(std::string path, int descriptor)
    : FileInfoImpl(std::move(path), descriptor) {
  ExposeReal();
}

void FATFileInfoImpl::ExposeReal() {
  // After an error there are no real values to offer, and the cache would go on showing whatever
  // it was given for an interval.
  if (path_.empty() || error_.IsError()) return;
  // The qualified calls bypass the overrides below and read the real values.
  Expose(FileInfoImpl::GetMTime(), static_cast<uint64_t>(FileInfoImpl::GetSize()));
}

void FATFileInfoImpl::Expose(int64_t mtime, uint64_t size) {
  const FATExposeCache::Exposed exposed = FATExposeCache::Instance().Expose(path_, mtime, size);
  exposedMTime_ = exposed.mtime;
  exposedSize_ = exposed.size;
  exposed_ = exposed.valid;
}

int64_t FATFileInfoImpl::GetSize() const {
  return exposed_ ? static_cast<int64_t>(exposedSize_) : FileInfoImpl::GetSize();
}

int64_t FATFileInfoImpl::GetMTime() const {
  return exposed_ ? exposedMTime_ : FileInfoImpl::GetMTime();
}

bool FATFileInfoImpl::Refresh(uint32_t flags) {
  const bool refreshed = FileInfoImpl::Refresh(flags);
  if (!refreshed || !exposed_) return refreshed;
  // These are the overrides, so the cache is offered the values already reported, not those just
  // queried.
  Expose(GetMTime(), static_cast<uint64_t>(GetSize()));
  return true;
}
