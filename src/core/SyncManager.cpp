#include "core/SyncManager.h"

#include "core/RunContext.h"
#include "core/SyncConfig.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"

namespace {

// Set by Create, cleared by Destroy, read by any thread.
std::atomic<SyncManager*> gInstance{nullptr};

}  // namespace

SyncManager* SyncManager::Create() {
  if (gInstance.load() != nullptr) ASSERT_FATAL();
  auto* manager = new SyncManager();
  gInstance.store(manager);
  return manager;
}

SyncManager* SyncManager::Instance() {
  return gInstance.load();
}

void SyncManager::Destroy() {
  SyncManager* manager = gInstance.load();
  if (manager == nullptr) return;
  manager->stopping_.store(true);
  FireCoreEvent(&SyncCoreListener::OnShutdown);
  if (SyncMessageThread::Exists()) SyncMessageThread::Instance().Stop(manager->coreThread_);
  gInstance.store(nullptr);
  delete manager;
  ScopedCoreLock lock;
  ListenerList::Core().Clear();
}

SyncManager::SyncManager() : runContext_(std::make_shared<RunContext>()) {
  ScopedCoreLock lock;
  ListenerList::Core().Add(ListenerList::Entry(this, "SyncManager"));
  ListenerList::Entry(&coreState_, "CoreState").Register();
}

SyncManager::~SyncManager() {
  ScopedCoreLock lock;
  ListenerList::Core().Remove(this);
}
