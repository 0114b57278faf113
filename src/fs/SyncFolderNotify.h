#pragma once

#include <string>

// The receiver of a folder change notifier: the folder scanner, told which
// paths changed so that it rescans them. No storage of this platform has a
// notifier (FSBridgeImplBase::CreateFolderNotify answers null), so changes
// are found by scanning; the interface keeps the scanner's side fixed.
class SyncFolderNotifyCallback {
 public:
  virtual void OnNotifyFileChange(const std::string& path) = 0;
  virtual void OnNotifyAttrChange(const std::string& path) = 0;
  virtual void OnNotifyFileRename(const std::string& from, const std::string& to) = 0;
  // Changes were dropped: the whole folder needs a scan.
  virtual void OnNotifyEventsLost() = 0;

 protected:
  ~SyncFolderNotifyCallback() = default;
};

// A folder change notifier of a storage; the bridge that makes one owns
// nothing of it, its caller deletes it. No class of this platform
// implements it.
class SyncFolderNotify {
 public:
  virtual ~SyncFolderNotify() = default;
};
