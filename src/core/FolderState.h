#pragma once

#include <vector>

#include "core/ErrorInfo.h"

// What a folder or transfer job may do now and what is wrong with it. So far
// the upload and download switches that the core manager sets for the
// bandwidth schedule and at shutdown, and the folder's errors as values.
// Owned by its transfer (made with it); core thread.
class FolderState {
 public:
  // Keeps a folder-level error; the newest is the last.
  void HandleTransferError(const ErrorInfo& error) { errors_.push_back(error); }
  // The newest error, or a value that is no error when there is none.
  ErrorInfo GetLastErrorInfo() const { return errors_.empty() ? ErrorInfo() : errors_.back(); }

  void SetUploadPaused(bool paused) { uploadPaused_ = paused; }
  void SetDownloadPaused(bool paused) { downloadPaused_ = paused; }
  bool IsUploadPaused() const { return uploadPaused_; }
  bool IsDownloadPaused() const { return downloadPaused_; }

 private:
  bool uploadPaused_ = false;
  bool downloadPaused_ = false;
  std::vector<ErrorInfo> errors_;
};
