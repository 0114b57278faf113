#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ErrorReporter.h"
#include "fs/FSBridge.h"
#include "fs/MutexRecord.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BencodedDict;
class BencStreamWriter;
class ErrorHandler;
class SyncHandle;
class TransferSettings;

// The guard that tells a folder whether the storage under its path is still
// the storage it has been synchronising: it keeps the folder's two mutex
// records (MutexRecord) in the preferences folder, checks them on a schedule
// and on demand, removes them with the folder's preferences, probes for a
// removed drive, and reports each outcome as the folder's error of scope 6.
// Where mutex files are not used (fs_create_mutex_file off, or a cloud
// storage without real folders) only the folder's root is checked.
//
// The current error is the first failure since the last success: a later
// failure does not replace it, a success clears it, and a repeated code is
// not reported again.
//
// Threads: Verify, Check, RunDriveTest and GetError from the core thread and
// worker jobs; construction, Serialize, Remove and SetError on the core
// thread. The error lock guards the current code and is never held with a
// record's lock; the time of the last check is atomic, so of unforced checks
// that start together only one touches the storage. Owned by the folder's
// files controller through a shared pointer.
class SyncMutexFile : public ErrorReporter<6> {
 public:
  // The saved form, read back: the jmutex and pmutex dictionaries (each may
  // be absent) and the suffix.
  struct Config {
    std::optional<BencEntity> jmutex;
    std::optional<BencEntity> pmutex;
    std::string suffix;
  };

  // A new guard for the folder at rootPath, its mutex files in
  // prefsFolder. clusterVersion: the share's, when it is in a cluster.
  // With verify, the files are tested (and written) at once.
  SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string rootPath,
                const std::string& prefsFolder, FSBridge bridge, const ByteVector& shareId,
                uint64_t instance, bool ovr, const std::weak_ptr<ErrorHandler>& handler,
                std::string suffix, std::optional<int64_t> clusterVersion, bool verify,
                bool unbuffered);
  // A guard from the folder's saved configuration (current keys, or the
  // older "mutex_id", "cver" and "mutex_file_initialized"), checked at once.
  static std::shared_ptr<SyncMutexFile> Load(std::shared_ptr<TransferSettings> settings,
                                             std::string rootPath, const std::string& prefsFolder,
                                             FSBridge bridge, const ByteVector& shareId,
                                             const BencodedDict& saved,
                                             const std::string& defaultSuffix,
                                             const std::weak_ptr<ErrorHandler>& handler,
                                             bool unbuffered);
  // The records a saved configuration describes; see Load.
  static Config ParseConfig(const BencodedDict& saved, const ByteVector& shareId,
                            const std::string& defaultSuffix);
  // Mutex files are used: fs_create_mutex_file is on and the storage is
  // local or has real folders.
  static bool IsEnabledFor(const TransferSettings& settings, const FSBridgeImplBase& bridge);
  // The suffix of this agent's pmutex file: "." and the last two bytes of
  // its 20-byte peer id as four upper-case hexadecimal digits.
  static std::string FormatSuffix(const ByteVector& peerId);

  // The files controller's scheduled check, from the share's cluster state
  // and version: a state of 4 or lower lets a passing pmutex check go on to
  // the shared jmutex file.
  bool Verify(uint8_t clusterState, int64_t clusterVersion, bool forced);
  // Unless forced, does nothing when the last check is at most
  // mutex_file_check_interval seconds ago. True when there is no current
  // error afterwards.
  bool Check(int64_t clusterVersion, bool forced, bool followUp);
  // The current SYNC_ERROR code, 0 for none.
  SYNC_ERROR GetError() const;
  // Takes code (0 clears) and reports it, unless an error is current and
  // code is another one, or code and message are the current ones. The
  // current code with another message reports that message: the folder's
  // description follows the cause (missing credentials, then refused ones).
  void SetError(SYNC_ERROR code, const std::string& message);
  // Deletes the mutex files this agent wrote; the outcome of the pmutex file
  // becomes the current error.
  void Remove();
  // Writes, reads back and deletes a test file beside the mutex files; a
  // failing step sets SE_FS_NO_FOLDER. True when the drive answered or the
  // test does not apply (enable_drive_test_check off, no jmutex record, a
  // cloud storage).
  bool RunDriveTest();
  // "jmutex", "pmutex" (each an empty dictionary without its record) and
  // "suffix", into the configuration dictionary the caller has open.
  void Serialize(BencStreamWriter& writer) const;

  bool IsEnabled() const { return enabled_; }
  const std::string& GetSuffix() const { return suffix_; }
  const MutexRecord* GetJmutex() const { return jmutex_.get(); }
  const MutexRecord* GetPmutex() const { return pmutex_.get(); }

 private:
  // The common start of both forms of construction.
  SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string rootPath, FSBridge bridge,
                std::string suffix, const std::weak_ptr<ErrorHandler>& handler);

  const TransferSettings& Settings() const;
  // Step one of an unforced check: false when it is not yet due or another
  // thread took it.
  bool ClaimCheck();
  // Without mutex files: the root must exist and be readable. Reports the
  // outcome either way.
  bool CheckStorageLocation();
  // With mutex files: the root must be readable. Reports only a failure.
  bool CheckSharedFolder();
  // True when the pmutex file passed.
  bool CheckPmutex();
  void CheckJmutex(bool recreate, int64_t clusterVersion);
  void SetError(const ErrorInfo& result);
  // A failed drive test step: logs what failed with the root, the handle's
  // path and error, and sets SE_FS_NO_FOLDER. Always false.
  bool FailDriveTest(const char* step, const SyncHandle& handle);
  // "Storage location is not accessible", with the error's message when it
  // has one.
  static std::string InaccessibleText(const ErrorInfo& error);

  std::shared_ptr<TransferSettings> settings_;
  FSBridge bridge_;
  std::string rootPath_;
  std::string suffix_;
  bool enabled_ = false;
  std::unique_ptr<MutexRecord> jmutex_;
  std::unique_ptr<MutexRecord> pmutex_;
  std::atomic<int64_t> lastCheck_{0};
  mutable std::mutex errorMutex_;
  SYNC_ERROR currentError_ = SE_NO_ERROR;
  std::string currentMessage_;
};
