#pragma once

#include <string>

// The receiver of a folder change notifier: the folder scanner, told which
// paths changed so that it checks them again. No storage of this platform
// has a notifier (FSBridgeImplBase::CreateFolderNotify answers null), so
// changes are found by scanning and reported by the files controllers
// themselves; the interface keeps the scanner's side fixed for a notifier.
// A notifier thread calls the operations while it holds nothing of ours;
// Lock and Unlock take the receiver's lock of pending events around a batch.
class SyncFolderNotifyCallback {
 public:
  virtual ~SyncFolderNotifyCallback() = default;
  virtual void OnNotifyFileChange(const std::string& path) = 0;
  virtual void OnNotifyAttrChange(const std::string& path) = 0;
  virtual void OnNotifyFileRename(const std::string& from, const std::string& to) = 0;
  // Changes below path were dropped: it is checked again as a whole.
  virtual void OnNotifyEventsLost(const std::string& path) = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Whether every controller watching the path leaves it out.
  virtual bool IsPathIgnored(const std::string& path) = 0;
};

// A folder change notifier of a storage; the bridge that makes one owns
// nothing of it, its caller deletes it. No class of this platform
// implements it.
class SyncFolderNotify {
 public:
  virtual ~SyncFolderNotify() = default;
};
