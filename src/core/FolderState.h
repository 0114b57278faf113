#pragma once

// What a folder or transfer job may do now and what is wrong with it. So far
// the upload and download switches that the core manager sets for the
// bandwidth schedule and at shutdown. Owned by its transfer (made with it);
// core thread.
class FolderState {
 public:
  void SetUploadPaused(bool paused) { uploadPaused_ = paused; }
  void SetDownloadPaused(bool paused) { downloadPaused_ = paused; }
  bool IsUploadPaused() const { return uploadPaused_; }
  bool IsDownloadPaused() const { return downloadPaused_; }

 private:
  bool uploadPaused_ = false;
  bool downloadPaused_ = false;
};
