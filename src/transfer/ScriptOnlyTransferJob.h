#pragma once

#include <memory>
#include <string>

#include "transfer/TransferJob.h"

// The job that moves no files: it runs one script (its complete command,
// whichever setter delivered it) in the folder of its path, at once on its
// commit or inside its daily window, and ends in COMPLETED or
// CRITICAL_ERROR. It has no files controller, no peers and no discovery.
// Core thread.
class ScriptOnlyTransferJob : public TransferJob {
 public:
  // The path comes from the record in Restore.
  explicit ScriptOnlyTransferJob(const std::shared_ptr<RunContext>& runContext);
  ScriptOnlyTransferJob(const std::shared_ptr<RunContext>& runContext, const std::string& path);
  ~ScriptOnlyTransferJob() override;

  int32_t GetJobType() const override { return kScriptOnly; }
  bool CanAddFiles() const override { return false; }
  std::string GetJobPath() const override { return GetPath(); }
  std::string GetPath() const override;
  bool IsReadWrite() const override { return false; }
  // The script's own name in every script state.
  std::string GetScriptName() const override;
  std::string GetStatus() const override;

  void SetCommand(const BencEntity& command) override { SetCompleteCommand(command); }
  void SetMasterCommand(const BencEntity& command) override { SetCompleteCommand(command); }
  void SetCompleteCommand(const BencEntity& command) override;
  // With the window set the job waits for it; else the script starts now.
  void Commit() override;
  void OnScriptWindowOpened() override;

  bool Initialize(const std::shared_ptr<FolderKey>& key, const std::shared_ptr<DiskIO>& diskIO,
                  const BencodedDict& clusterInfo, const void* creationParams) override;
  bool Restore(const BencodedDict& record, bool allowJobIdSecret,
               const std::shared_ptr<DiskIO>& diskIO) override;
  bool SerializeFields(BencStreamWriter& writer) const override;

  // No files controller, ever.
  std::shared_ptr<SyncFilesController> CreateFilesController(uint32_t) override { return nullptr; }
  std::shared_ptr<SyncFilesController> LoadFilesController(const BencodedDict&) override {
    return nullptr;
  }
  // Only the reason bits of the folder state change.
  void Start(uint32_t reasons, bool force) override;
  void Stop(uint32_t reasons, bool keepReasons, bool keepCluster) override;
  void Pause(uint32_t reasons, std::string_view text) override;
  void Unpause(uint32_t reasons, std::string_view text) override;

 private:
  // The bridge of the path's kind, installed; the path in its canonical form.
  void SetJobPath(const std::string& path);

  std::string path_;
};
