#include <map>
#include <mutex>
#include <string>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "fs/DiskIO.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "net/util/DnsResolver.h"
#include "net/util/SockAddr.h"
#include "util/FormatArgs.h"
#include "util/LargeBlockAlloc.h"

namespace {

constexpr int kBindPortErrorDelaySeconds = 5;

// The last failed bind on the configured port, per socket kind, in byte
// order of the kind's name. Sockets may bind on threads other than the core
// thread, hence the mutex.
struct BindFailures {
  std::mutex mutex;
  std::map<std::string, std::string> byKind;
};

BindFailures& TheBindFailures() {
  static BindFailures* failures = new BindFailures();
  return *failures;
}

// "<kind> <text>" for every record, joined by "; ", and the records
// emptied.
std::string TakeBindFailureDetail() {
  BindFailures& failures = TheBindFailures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  std::string detail;
  for (const auto& [kind, text] : failures.byKind) {
    if (!detail.empty()) detail += "; ";
    detail += kind + " " + text;
  }
  failures.byKind.clear();
  return detail;
}

void ForgetBindFailures() {
  BindFailures& failures = TheBindFailures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  failures.byKind.clear();
}

}  // namespace

void SyncManager::CreateCorePools() {
  const TransferSettings& settings = *runContext_->settings;
  const auto setting = [&settings](uint64_t index) {
    return static_cast<uint64_t>(std::max(settings.GetInt(index), 0));
  };
  LargeBlockAlloc::Configure(setting(TransferSettings::kLargeBlockAllocatorPerWorkerMb) * 1048576,
                             setting(TransferSettings::kLargeBlockAllocatorMaxWorkerCount),
                             setting(TransferSettings::kLargeBlockAllocatorPoolMinKb) * 1024,
                             setting(TransferSettings::kLargeBlockAllocatorPoolMaxKb) * 1024);
  diskIO_ = std::make_shared<DiskIO>(RunContext::Copy(runContext_));
  workers_ = std::make_shared<WorkerPool>("workers", 0, true);
  runContext_->diskIO = diskIO_;
  runContext_->workers = workers_;
  runContext_->dnsResolver = std::make_shared<DnsResolver>();
  runContext_->folderScanner = std::make_shared<SyncFolderScannerHolder>(runContext_->settings);
  SyncFolderScanner::Get(*runContext_->folderScanner, 0);
}

void SyncManager::RecordBindFailure(const SockAddr& address, const char* kind, int errorNumber,
                                    const char* errorText) {
  if (address.GetPort() != CoreSettings().bind_port.load()) return;
  std::string text;
  FormatString(text, "%A: %d (%s)", &address, errorNumber, errorText);
  BindFailures& failures = TheBindFailures();
  std::lock_guard<std::mutex> lock(failures.mutex);
  failures.byKind[kind] = std::move(text);
}

void SyncManager::CheckBindPort() {
  const int32_t wanted = CoreSettings().bind_port.load();
  const int32_t bound = CoreSettings().actual_bind_port.load();
  if (wanted == 0 || bound == 0 || wanted == bound) {
    coreState_.RemoveError(SE_BIND_PORT_BUSY, 0);
    ForgetBindFailures();
    return;
  }
  std::string message;
  FormatString(message, "Bind port %d is busy (%s)", wanted, TakeBindFailureDetail().c_str());
  LogMessage(LogCategory::kCore, "%s", message.c_str());
  const std::shared_ptr<BaseCoreError> held = coreState_.GetError(SE_BIND_PORT_BUSY);
  if (held != nullptr && held->GetMessage() == message) return;
  coreState_.RemoveError(SE_BIND_PORT_BUSY, 0);
  coreState_.AddError(BaseCoreError::kError, SE_BIND_PORT_BUSY, message, kBindPortErrorDelaySeconds,
                      0);
}

void SyncManager::SetDeviceName(const std::string& name) {
  ScopedCoreLock lock;
  const std::string oldName = deviceName_;
  deviceName_ = name;
  if (oldName == name) return;
  MarkConfigDirty();
  ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnDeviceNameChanged, oldName,
                                               deviceName_);
}
