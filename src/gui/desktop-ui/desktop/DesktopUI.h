#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/SyncCoreListener.h"
#include "util/ByteVector.h"

class HtmlUIStorage;

// What a window of the web UI would tell its owner. No window exists in the
// agent, so only SendCallback is ever called.
class DesktopUIWindowListener {
 public:
  virtual ~DesktopUIWindowListener() = default;
  // True when a window took the callback; with canDeferred a callback that
  // no window takes is kept as the pending one.
  virtual bool SendCallback(int32_t id, const std::string& value, bool canDeferred) = 0;
};

// The glue between the agent and desktop windows showing web UI pages. The
// agent's desktop switch is always off: no window opens, the object never
// listens to the core, and window operations answer false. Reading a web UI
// file and keeping the last deferrable callback still work. One process-wide
// object, made on first use and never destroyed; the callers (the script
// interface, the desktop logic) use it from their threads, and only the
// window map has a lock.
class DesktopUI final : public DesktopUIWindowListener, public SyncCoreListener {
 public:
  static constexpr int32_t kShareFolderCallback = 42;

  static DesktopUI& GetInstance();

  // The whole file from the storage's archive, or from its folder; false
  // (out unchanged) when it cannot be read or is empty.
  bool ReadUIFile(const std::string& name, ByteVector& out);
  bool SendCallback(int32_t id, const std::string& value, bool canDeferred) override;
  void ShareFolder(const std::string& text);
  bool ShowError(int64_t code, const std::string& folder, const std::string& file);
  bool ShowShare(uint64_t folderId);
  bool OpenWindow(const std::string& name, const std::string& parameter);
  // The desktop's answer to a quit that asked for confirmation: nothing to
  // do without windows.
  void OnShutdownCancelled() {}

  int32_t GetPendingCallbackId() const { return pendingCallbackId_; }
  const std::string& GetPendingCallbackValue() const { return pendingCallbackValue_; }

 private:
  DesktopUI();

  void* mainWindow_ = nullptr;
  int32_t pendingCallbackId_ = -1;
  std::string pendingCallbackValue_;
  HtmlUIStorage& storage_;
  std::map<std::string, void*> openWindows_;
  std::recursive_mutex windowsMutex_;
};
