#include "fs/posix/FSBridgeImpl.h"

#include <utility>

#include "fs/util/NormalizePath.h"

FSBridgeImpl::FSBridgeImpl(int32_t kind, std::string rootPath)
    : kind_(kind), rootPath_(std::move(rootPath)) {}

std::string FSBridgeImpl::GetCanonicalPath(const std::string& path, bool keepAsIs) const {
  return CanonicalLocalPath(path, keepAsIs);
}
