#pragma once

#include "core/SyncManager.h"
#include "orx/BandwidthSchedule.h"

// What the bandwidth schedule acts on: the core's global limits (settings
// max_ul_rate and max_dl_rate), its blocked flags and the schedule's pause
// reason. Core thread.
class SyncManager::ScheduleHooks final : public BandwidthSchedule::Core {
 public:
  explicit ScheduleHooks(SyncManager* manager) : manager_(manager) {}

  int32_t GetUploadLimit() const override;
  int32_t GetDownloadLimit() const override;
  void SetUploadLimit(int32_t limit) override;
  void SetDownloadLimit(int32_t limit) override;
  bool IsUploadBlocked() const override { return manager_->uploadsPausedBySchedule_; }
  bool IsDownloadBlocked() const override { return manager_->downloadsPausedBySchedule_; }
  void SetUploadBlocked(bool blocked) override { manager_->SetUploadPaused(blocked); }
  void SetDownloadBlocked(bool blocked) override { manager_->SetDownloadPaused(blocked); }
  bool IsPausedBySchedule() const override;
  void PauseBySchedule() override;
  void ResumeFromSchedule() override;
  int64_t Now() const override;

 private:
  SyncManager* manager_;
};
