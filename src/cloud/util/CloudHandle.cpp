#include "cloud/util/CloudHandle.h"

#include "cloud/util/CloudResponse.h"
#include "logging/Log.h"

// A "\\" is a byte of an object key like any other; the services whose
// names hold none never list one (CloudUtil::IsListedName).
CloudHandle::CloudHandle(const std::string& path) : SyncHandle(path), cloudPath_(path, false) {}

bool CloudHandle::CreateItem(bool /*executable*/, const std::string* /*linkTarget*/) {
  return false;
}

bool CloudHandle::Flush(ErrorInfo* /*err*/) {
  return false;
}

bool CloudHandle::SetErrorFromResponse(const CloudResponse& response, ErrorInfo* err) {
  return SetError(response.error, err);
}

bool CloudHandle::SetError(const ErrorInfo& error, ErrorInfo* err) {
  if (!error.IsError()) return false;
  if (err != nullptr) *err = error;
  lastError_ = error;
  return true;
}

uint64_t CloudHandle::ExpectedPartSize(uint64_t n, uint64_t partSize, uint64_t totalSize) {
  const uint64_t before = partSize * (n - 1);
  // A part past the end would wrap the rest around to a full part.
  if (n == 0 || before >= totalSize) {
    ASSERT_FAILED();
    return 0;
  }
  const uint64_t rest = totalSize - before;
  return rest <= partSize ? rest : partSize;
}
