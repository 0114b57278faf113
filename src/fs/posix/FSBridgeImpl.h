#pragma once

#include <cstdint>
#include <string>

#include "fs/FSBridgeImplBase.h"

// The storage bridge of a local POSIX file system. Immutable; any thread.
class FSBridgeImpl final : public FSBridgeImplBase {
 public:
  // kind is 0, or 8 for the bridge that takes no change notifications.
  FSBridgeImpl(int32_t kind, std::string rootPath);

  int32_t GetType() const override { return kind_; }
  // Runs of "/" made one and trailing ones dropped ("/" stays), then, unless
  // keepAsIs, resolved by the system (RealPath); a path that resolves to
  // nothing comes back as given.
  std::string GetCanonicalPath(const std::string& path, bool keepAsIs) const override;
  const std::string& GetRootPath() const { return rootPath_; }

 private:
  const int32_t kind_;
  const std::string rootPath_;
};
