#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/SyncManagerScheduleHooks.h"

int32_t SyncManager::ScheduleHooks::GetUploadLimit() const {
  return CoreSettings().max_ul_rate.load();
}

int32_t SyncManager::ScheduleHooks::GetDownloadLimit() const {
  return CoreSettings().max_dl_rate.load();
}

void SyncManager::ScheduleHooks::SetUploadLimit(int32_t limit) {
  CoreSettings().max_ul_rate.store(limit);
}

void SyncManager::ScheduleHooks::SetDownloadLimit(int32_t limit) {
  CoreSettings().max_dl_rate.store(limit);
}

bool SyncManager::ScheduleHooks::IsPausedBySchedule() const {
  return manager_->pauseState_.IsSuspended(SuspendState::kSchedule);
}

void SyncManager::ScheduleHooks::PauseBySchedule() {
  manager_->Pause(SuspendState::kSchedule, 0);
}

void SyncManager::ScheduleHooks::ResumeFromSchedule() {
  manager_->Resume(SuspendState::kSchedule);
}

int64_t SyncManager::ScheduleHooks::Now() const {
  return CachedWallClockSeconds();
}
