#pragma once

#include <cstdint>

#include "core/BaseCoreError.h"

// No shared-locks server of a folder that needs one is reachable; the
// message names the access to files allowed meanwhile. Core state replaces
// the entry when that access changes. Core thread, under the core lock.
class NoSharedLocksServerOnlineError : public CoreError,
                                       public ConstErrorCode<SE_SL_SERVER_CONNECTION_LOST> {
 public:
  static constexpr int64_t kDelaySeconds = 5;
  static constexpr int32_t kPriority = 129;
  // Bits of the access mode.
  static constexpr int32_t kReadOnly = 1;
  static constexpr int32_t kReadWrite = 2;
  static constexpr int32_t kFullAccess = 4;

  explicit NoSharedLocksServerOnlineError(int32_t access);

  int32_t GetAccess() const { return access_; }
  std::string GetMessage() const override;

 private:
  int32_t access_;
};
