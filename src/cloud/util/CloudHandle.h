#pragma once

#include <cstdint>
#include <string>

#include "cloud/util/CloudPath.h"
#include "core/ErrorInfo.h"
#include "fs/util/Handle.h"

class CloudResponse;

// The base of every cloud back-end's handle: the object's parsed path, the
// answers a remote object gives to the descriptor-level operations, and the
// helpers that report a failed response and size upload parts. Used by one
// thread at a time.
class CloudHandle : public SyncHandle {
 public:
  // A path holding a backslash is reported (non-fatal) and used as it is.
  explicit CloudHandle(const std::string& path);

  bool IsAsync() const override { return false; }
  // Creating is each back-end's own: the base creates nothing.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool Flush(ErrorInfo* err) override;

  // The response's error into err (when given) and the last error; false,
  // changing nothing, when it is no error.
  bool SetErrorFromResponse(const CloudResponse& response, ErrorInfo* err);
  bool SetError(const ErrorInfo& error, ErrorInfo* err);
  const ErrorInfo& GetLastError() const { return lastError_; }
  const CloudPath& GetCloudPath() const { return cloudPath_; }

  // The length of part n (from 1) of total bytes in parts of partSize: the
  // part size, the rest for the last part, and 0 past the last part (which
  // is a caller's error, reported).
  static uint64_t ExpectedPartSize(uint64_t n, uint64_t partSize, uint64_t totalSize);

 protected:
  CloudPath cloudPath_;
};
