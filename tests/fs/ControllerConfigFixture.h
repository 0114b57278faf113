// The set-up of files controllers configured as their transfer configures
// them: storage folder, folder root, key, listener and folder state.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/Settings.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"

// What reached the folder state, in order: "error <scope> <code>" and
// "clear <scope> <code>". Any thread.
class RecordingHandler : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    const auto transferError = error->AsTransferError();
    Add("error " + std::to_string(transferError->GetScope()) + " " +
        std::to_string(transferError->GetCode()));
  }
  void ClearError(int32_t scope, SYNC_ERROR code) override {
    Add("clear " + std::to_string(scope) + " " + std::to_string(code));
  }
  // Clearing a whole scope is noted without a code, so "clear 3" stays distinct from "clear 3 0".
  void ClearTransferErrors(int32_t scope) override { Add("clear " + std::to_string(scope)); }
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t) const override { return SE_NO_ERROR; }
  std::vector<std::string> Events() const {
    // The events are copied under the lock, so the caller can walk its copy while other threads go
    // on adding.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Counts the initialised callbacks and hands out a settable job id. The counter is atomic, so it
// can be raised on one thread and read on another; jobId is plain and has to be set before another
// thread may ask for it.
class JobListener : public FilesControllerListenerStub {
 public:
  uint64_t GetJobId() override { return jobId; }
  void OnFilesControllerInitialized(SyncFilesController*) override { ++initialized; }

  uint64_t jobId = 0;
  std::atomic<int> initialized{0};
};

inline PeerID PeerFilledWith(char fill) {
  const std::string bytes(20, fill);
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

// The high half of each byte comes first: 0xAF gives "AF" and 0x05 gives "05", so the text is
// twice as long as the input.
inline std::string UpperHex(const ByteVector& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// The string is built with an explicit length, so zero bytes in the encoded data do not cut it
// short.
inline std::string Bytes(const BencStreamWriter& writer) {
  ByteVector bytes;
  writer.AppendTo(bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be read
// gives false.
inline bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The agent's storage folder S (the databases' default home) with the folder
// root S/R, a folder key, a settings level and the folder's listener and
// state. Controllers are made by Create as a transfer makes them.
class ControllerConfigFixture : public testing::Test {
 protected:
  // The current storage path is saved in the initialiser list before the body points the
  // process-wide setting at the temporary folder.
  ControllerConfigFixture()
      : savedStorage_(Settings::GetStoragePath()),
        settingsRoot_(std::make_shared<TransferSettings>(nullptr)),
        key_(FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2)) {
    Settings::SetStoragePath(storage_.Path());
    TransferSettings::RegisterDefaults(*settingsRoot_);
    key_->SetPeerID(PeerFilledWith('A'));
  }
  ~ControllerConfigFixture() override {
    // The fixture's references go under the core lock while listener_, handler_ and the temporary
    // storage path are still in place. The listener was handed over as a plain pointer, so a
    // controller must not outlive the fixture.
    ScopedCoreLock lock;
    controllers_.clear();
    Settings::SetStoragePath(savedStorage_);
  }

  // Each controller gets its own settings level above the common root. The fixture keeps a
  // reference, so letting go of the returned pointer does not destroy the controller; use Drop for
  // that.
  std::shared_ptr<SyncFilesController> Make(uint8_t kind = 0) {
    ScopedCoreLock lock;
    controllers_.push_back(SyncFilesController::Create(
        std::make_shared<TransferSettings>(settingsRoot_), nullptr, kind));
    return controllers_.back();
  }
  // The list entry is erased first, because the search compares pointers and would find nothing
  // once the caller's pointer is null. Both references go under the core lock, so a controller
  // with no other holder is destroyed under it.
  void Drop(std::shared_ptr<SyncFilesController>& controller) {
    ScopedCoreLock lock;
    std::erase(controllers_, controller);
    controller.reset();
  }

  std::string Root() const { return storage_ / "R"; }
  std::string Hex() const { return UpperHex(key_->GetShareId()); }
  // The key is the fixture's own and is shared by all controllers, while every call makes a new
  // cluster object.
  SyncFilesController::InitParams Params() const {
    SyncFilesController::InitParams params;
    params.folderPath = Root();
    params.folderKey = key_;
    params.cluster = std::make_shared<SyncFilesController::ClusterObject>();
    return params;
  }

  // The stored road, run in place on the test's thread.
  void LoadInPlace(SyncFilesController& controller, const BencEntity& config) {
    ScopedCoreLock lock;
    controller.LoadConfig(Params(), config.AsDict(), &listener_, nullptr, handler_, nullptr, false);
  }
  // What SetupNewFolder does, but with the initialisation job run in place.
  void PrepareNew(SyncFilesController& controller) {
    // Everything up to the initialisation job happens here, under one hold of the core lock. A
    // test can call this alone and inspect or alter the controller before the job runs.
    ScopedCoreLock lock;
    const SyncFilesController::InitParams params = Params();
    const BencEntity empty(BENC_DICT);
    controller.TakeTransferParts(params, &listener_, handler_);
    controller.SettleRoot(params, empty.AsDict());
    controller.ResetTrees();
    controller.RegisterTasks();
    controller.InstallFirstStrategy();
    controller.FinishShareSetup(nullptr);
  }
  void SetUpNewInPlace(SyncFilesController& controller) {
    // PrepareNew takes and releases the core lock by itself; only then is it taken again for
    // StartInit.
    PrepareNew(controller);
    ScopedCoreLock lock;
    controller.StartInit(BencEntity(BENC_DICT), 0, false);
  }

  // Lines of this folder's log, after "FC[<tag>]: ".
  std::vector<std::string> Tagged() const {
    const std::string tag = "FC[" + key_->GetTag() + "]: ";
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      // The tag may stand anywhere in the line. What precedes it is dropped along with the tag,
      // and lines without it, such as those of another folder, are skipped.
      const size_t at = line.find(tag);
      if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
    }
    return lines;
  }
  size_t CountStarting(const std::string& prefix) const {
    size_t count = 0;
    // A search from the back limited to position 0 matches only at the start of the line, so a
    // prefix found further in does not count.
    for (const std::string& line : Tagged()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlasts the
  // controllers, the log capture and the rest.
  TempFolder storage_;
  std::string savedStorage_;
  LogCapture log_{0xFFFFFFFFu};
  std::shared_ptr<TransferSettings> settingsRoot_;
  std::shared_ptr<FolderKey> key_;
  JobListener listener_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::vector<std::shared_ptr<SyncFilesController>> controllers_;
};
