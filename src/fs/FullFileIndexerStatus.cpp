/*
 * Stores the outcome of a run and renders it as text. The sign of the code picks the name table,
 * and the low 31 bits of a failure code are its index there, so the order of the names must follow
 * the status constants.
 */
#include <cstdio>

#include "fs/FullFileIndexer.h"

namespace {

const char* const kOkNames[] = {"success", "indexing paused"};
const char* const kFailureNames[] = {
    "failure",
    "indexing cancelled",
    "oplock broken",
    "failed to open file for indexing",
    "failed to read file",
    "file size changed during indexing",
    "failed to hash file piece",
    "failed to finalize file hash and metadata",
};

// An index past the table gives "unknown" instead of reading beyond it. For example, kOpenFailed
// is 0x80000003, whose index 3 names "failed to open file for indexing".
template <size_t kCount>
const char* NameAt(const char* const (&names)[kCount], uint32_t index) {
  return index < kCount ? names[index] : "unknown";
}

}  // namespace

FullFileIndexer::Status::Status(int32_t code, const ErrorInfo& fileError,
                                const ErrorInfo& oplockError)
    : okFlag_(false), code_(code), fileError_(fileError), oplockError_(oplockError) {
  // Computed in the body because okFlag_ is declared, and so initialized, before the code and
  // errors that IsOk reads.
  okFlag_ = IsOk();
}

void FullFileIndexer::Status::Reset(int32_t code) {
  okFlag_ = true;
  code_ = code;
  fileError_ = ErrorInfo();
  oplockError_ = ErrorInfo();
}

void FullFileIndexer::Status::Assign(int32_t code, const ErrorInfo& fileError,
                                     const ErrorInfo& oplockError) {
  // After Assign with kPaused and no errors, IsOk is true while GetOkFlag stays false until Reset.
  okFlag_ = false;
  code_ = code;
  fileError_ = fileError;
  oplockError_ = oplockError;
}

bool FullFileIndexer::Status::IsOk() const {
  return code_ >= 0 && !fileError_.IsError() && !oplockError_.IsError();
}

std::string FullFileIndexer::Status::ToString() const {
  if (IsOk()) return NameAt(kOkNames, static_cast<uint32_t>(code_));
  char text[256];
  snprintf(text, sizeof(text), "error: 0x%X (file: %u, oplock: 0x%X): %s",
           static_cast<uint32_t>(code_), static_cast<uint32_t>(fileError_.system_error),
           static_cast<uint32_t>(oplockError_.system_error),
           NameAt(kFailureNames, GetErrorIndex()));
  return text;
}
