#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "api/SyncCoreListener.h"

// The core listener that turns core events into the web UI's numbered
// callbacks: an id the UI's script knows by name and a value text, mostly a
// JSON object with the key "value". Each overridden event makes zero, one or
// two callbacks at once and hands them to SendCallback, which a web UI session
// (queued for the browser's long poll) or the desktop page bridge implements.
// The base registers nowhere: implementations register themselves.
//
// Threads: the events and so SendCallback run on the core thread with the
// CoreLock held; an implementation that hands callbacks to another thread
// takes its own locks. No state of its own.
class SyncUIEventCallbackListener : public SyncCoreListener {
 public:
  // The callback ids, under the names the web UI's script gives them.
  enum CallbackId : int32_t {
    SYNC_CALLBACK_EVENT_PAUSE_CHANGED = 3,
    SYNC_CALLBACK_EVENT_SHOW_ERROR = 12,
    SYNC_CALLBACK_DEBUG_LOG_ENABLED = 13,
    SYNC_CALLBACK_PEER_FOLDER_SYNC_ERROR = 22,
    SYNC_CALLBACK_UI_PENDING_EVENT = 43,
    SYNC_CALLBACK_CORE_STARTED = 53,
    SYNC_CALLBACK_SETTINGS_LOADED = 54,
    SYNC_CALLBACK_DEVICE_NAME_CHANGED = 56,
    SYNC_CALLBACK_MC_CONNECTION_STATE_CHANGED = 59,
    SYNC_CALLBACK_UI_LIST_CHANGED = 60,
    SYNC_CALLBACK_MC_PENDING_JOBS_UPDATED = 61,
    SYNC_CALLBACK_LONG_RUNNING_TASK_RESULT = 62,
  };

  virtual ~SyncUIEventCallbackListener() = default;

  void OnSettingsLoaded() override;
  void OnCoreStarted() override;
  void OnPaused() override;
  void OnResumed() override;
  void OnDebugLogEnabledChanged(bool enabled) override;
  void OnDeviceNameChanged(const std::string& oldName, const std::string& newName) override;
  void OnUiPendingEvent() override;
  void OnManagementConnectionStateChanged(int state, const std::string& message) override;
  void OnPendingJobsChanged(const std::deque<std::shared_ptr<PostponedJob>>& jobs) override;
  void OnLongRunningTaskResult(const BencEntity& result) override;
  void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
  void OnPeerError(BaseTransfer* transfer, SyncPeer* peer) override;
  void OnFileConflict(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileTooBig(BaseTransfer* transfer, const SyncFileEntry& entry) override;
  void OnFileFutureModificationTime(const SyncFileEntry& entry, BaseTransfer* folder) override;
  void OnUiListChanged(int kind) override;

  // Delivers one callback. canDeferred says that it may be kept for later
  // when nobody can take it now. True when it was taken; the events above
  // ignore the answer.
  virtual bool SendCallback(int32_t id, const std::string& value, bool canDeferred) = 0;

 protected:
  SyncUIEventCallbackListener() = default;

 private:
  // Sends {"value": text} under SYNC_CALLBACK_EVENT_SHOW_ERROR.
  void SendErrorText(const std::string& text, bool canDeferred);
};
