#pragma once

#include <memory>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/BaseCoreError.h"

// A core listener, registered for its life, that records the code of every
// core error it is told became active.
class CoreErrorRecorder final : public SyncCoreListener {
 public:
  CoreErrorRecorder() {
    ListenerList<SyncCoreListener*>::Entry(this, "CoreErrorRecorder").Register();
  }
  ~CoreErrorRecorder() { ListenerList<SyncCoreListener*>::Entry::Unregister(this); }
  CoreErrorRecorder(const CoreErrorRecorder&) = delete;
  CoreErrorRecorder& operator=(const CoreErrorRecorder&) = delete;

  void OnCoreError(std::shared_ptr<BaseCoreError> error) override { codes.push_back(error->code); }

  std::vector<SYNC_ERROR> codes;
};
