/*
 * Judges whether a folder's storage is still present by testing the root first and then the mutex
 * records. Construction or Load builds the jmutex record and derives the pmutex record from it;
 * Check later walks the same path on demand. The pmutex file acts as a gate: while that record
 * exists, Check reaches the jmutex file only after the pmutex file passed and a follow-up was
 * asked for. Outcomes meet in SetError, which is called once the record's lock is released.
 */
#include "fs/SyncMutexFile.h"

#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/PathAccess.h"
#include "core/SharedBufferPool.h"
#include "core/TransferSettings.h"
#include "crypto/CryptoFactory.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/Random.h"

namespace {

constexpr int32_t kErrorScope = 6;
// The cluster states whose shares also keep the shared jmutex file current.
constexpr uint8_t kLastFollowUpClusterState = 4;
// The drive test's open mode: an existing file is replaced by an empty one.
constexpr int32_t kOpenReplace = 2;
constexpr size_t kPeerIdLength = 20;

void AppendLittleEndian(ByteVector& out, int64_t value) {
  // The unsigned copy lets a negative version be split bit for bit, lowest byte first: 0x0102
  // starts with 02, then 01.
  const uint64_t bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < MutexRecord::kClusterVersionLength; ++i)
    out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void SetFlag(BencEntity& dict, const char* key, bool value) {
  BencEntity flag;
  flag.SetInt(value ? 1 : 0);
  dict.AsDict().Replace(key, std::move(flag));
}

// The jmutex dictionary that the older keys "mutex_id", "cver" and
// "mutex_file_initialized" describe; legacyCver tells whether "cver" was
// among them.
BencEntity BuildLegacyJmutex(const BencodedDict& saved, const ByteVector& shareId,
                             const std::string& suffix, bool& legacyCver) {
  BencEntity dict(BENC_DICT);
  const std::string_view storedId = saved.GetStringView("mutex_id");
  ByteVector id(storedId.data(), storedId.size());
  const BencEntity* cver = saved.Get("cver");
  legacyCver = cver != nullptr;
  const int64_t version = legacyCver ? cver->GetInt64(0) : 0;
  // Opposite conditions guard this insert and the one at the end, so "cver" is added at most once.
  // A stored suffix without "cver" yields version 0.
  if (!legacyCver && !suffix.empty()) dict.AsDict().InsertInt64("cver", 0);
  // A missing id is rebuilt from the share id, followed by the version bytes if "cver" was saved.
  if (id.empty()) {
    id = shareId;
    if (legacyCver) AppendLittleEndian(id, version);
  }
  dict.AsDict().InsertByteVector("id", id);
  const BencEntity* initialized = saved.Get("mutex_file_initialized");
  // A missing or non-integer value counts as not written, which gives wr 0 and ovr 1.
  const bool written =
      initialized != nullptr && initialized->IsInteger() && initialized->GetInt64(0) != 0;
  SetFlag(dict, "wr", written);
  SetFlag(dict, "ovr", !written);
  if (legacyCver) dict.AsDict().InsertInt64("cver", version);
  return dict;
}

void SerializeRecord(BencStreamWriter& writer, const char* key, const MutexRecord* record) {
  writer.AddString(key);
  if (record != nullptr) {
    record->Serialize(writer);
  } else {
    // The key is written even without a record: ParseConfig reads an empty jmutex as "no records",
    // while a missing one would send it to the older keys.
    writer.AddToken(BencStreamWriter::kDictStart).AddToken(BencStreamWriter::kDictEnd);
  }
}

}  // namespace

// Leaves enabled_ false and both records null; the public constructor and Load fill them in
// afterwards.
SyncMutexFile::SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string rootPath,
                             FSBridge bridge, std::string suffix,
                             const std::weak_ptr<ErrorHandler>& handler)
    : settings_(std::move(settings)),
      bridge_(std::move(bridge)),
      rootPath_(std::move(rootPath)),
      suffix_(std::move(suffix)) {
  // Every folder has a storage bridge; a guard without one is a caller's bug.
  if (!bridge_) ASSERT_FATAL();
  // The handler has to be set before the report below. That report bypasses SetError, which would
  // drop it because currentError_ already starts as SE_NO_ERROR.
  SetErrorHandler(handler);
  // Clears a mutex file error that an earlier guard of the folder reported.
  ReportError(kErrorScope, SE_NO_ERROR, true, std::string());
}

SyncMutexFile::SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string rootPath,
                             const std::string& prefsFolder, FSBridge bridge,
                             const ByteVector& shareId, uint64_t instance, bool ovr,
                             const std::weak_ptr<ErrorHandler>& handler, std::string suffix,
                             std::optional<int64_t> clusterVersion, bool verify, bool unbuffered)
    : SyncMutexFile(std::move(settings), std::move(rootPath), std::move(bridge), std::move(suffix),
                    handler) {
  // The delegated constructor has moved settings, rootPath, bridge and suffix into the members, so
  // from here on only the members may be read.
  enabled_ = IsEnabledFor(Settings(), *bridge_.Get());
  if (enabled_) {
    jmutex_ = MutexRecord::CreateJmutex(AppendPathComponent(prefsFolder, "ID"), shareId, instance,
                                        clusterVersion, ovr, unbuffered);
    // Derived from jmutex_, which must therefore exist first; null means there is no saved pmutex
    // state to take over.
    pmutex_ = MutexRecord::DerivePmutex(*jmutex_, suffix_, nullptr);
  }
  if (!verify) return;
  if (!enabled_) {
    CheckStorageLocation();
    return;
  }
  // A failed root test has already been reported, and the record's file is then left alone.
  if (!CheckSharedFolder()) return;
  MutexRecord& record = pmutex_ != nullptr ? *pmutex_ : *jmutex_;
  ErrorInfo result;
  {
    // The inner block ends the record's lock before SetError takes the error lock; the two must
    // not be held together.
    MutexRecordLock lock(record);
    result = record.EnsureFile(*bridge_.Get(), lock);
  }
  SetError(result);
}

std::shared_ptr<SyncMutexFile> SyncMutexFile::Load(
    std::shared_ptr<TransferSettings> settings, std::string rootPath,
    const std::string& prefsFolder, FSBridge bridge, const ByteVector& shareId,
    const BencodedDict& saved, const std::string& defaultSuffix,
    const std::weak_ptr<ErrorHandler>& handler, bool unbuffered) {
  Config config = ParseConfig(saved, shareId, defaultSuffix);
  // The constructor used here is private, which std::make_shared could not reach.
  std::shared_ptr<SyncMutexFile> file(new SyncMutexFile(std::move(settings), std::move(rootPath),
                                                        std::move(bridge), config.suffix, handler));
  // Without a jmutex dictionary enabled_ stays false, so the check at the end tests the root only.
  if (config.jmutex.has_value()) {
    file->enabled_ = IsEnabledFor(file->Settings(), *file->bridge_.Get());
    // Loaded even when mutex files are disabled, unlike in the public constructor, so that
    // Serialize can still write the records back.
    file->jmutex_ =
        MutexRecord::LoadJmutex(AppendPathComponent(prefsFolder, "ID"), *config.jmutex, unbuffered);
    if (config.pmutex.has_value())
      file->pmutex_ = MutexRecord::DerivePmutex(*file->jmutex_, file->suffix_, &*config.pmutex);
  }
  int64_t clusterVersion = 0;
  if (file->jmutex_ != nullptr) {
    const MutexRecord::State state = file->jmutex_->GetState();
    if (state.hasCver) clusterVersion = state.cver;
  }
  // Forced, so the interval cannot skip it, and without follow-up, so a guard with a pmutex record
  // does not check the jmutex file here.
  file->Check(clusterVersion, true, false);
  return file;
}

SyncMutexFile::Config SyncMutexFile::ParseConfig(const BencodedDict& saved,
                                                 const ByteVector& shareId,
                                                 const std::string& defaultSuffix) {
  Config config;
  config.suffix = saved.GetString("suffix");
  std::optional<BencEntity> legacy;
  bool legacyCver = false;
  const BencEntity* stored = saved.Get("jmutex");
  // A "jmutex" that is missing or not a dictionary leads to the older keys.
  if (stored != nullptr && stored->IsDict()) {
    // An empty one is the saved form of a guard without records.
    if (stored->GetMapUnchecked().empty()) {
      if (config.suffix.empty()) config.suffix = defaultSuffix;
      return config;
    }
    config.jmutex = *stored;
  } else {
    // Takes the suffix as saved, still without the default, because an empty one changes the
    // result.
    legacy = BuildLegacyJmutex(saved, shareId, config.suffix, legacyCver);
    config.jmutex = *legacy;
  }

  const BencEntity* storedPmutex = saved.Get("pmutex");
  if (storedPmutex != nullptr && storedPmutex->IsDict()) {
    config.pmutex = *storedPmutex;
  } else {
    // The pmutex starts as a copy of the dictionary built from the older keys, or empty if
    // "jmutex" itself was stored.
    BencEntity copy = legacy.has_value() ? *legacy : BencEntity(BENC_DICT);
    // With neither "cver" nor a suffix saved, the pmutex starts as unwritten whatever the jmutex
    // says. For example, "mutex_file_initialized" 1 alone gives a jmutex with wr 1 and ovr 0, but
    // a pmutex with wr 0 and ovr 1.
    if (!legacyCver && config.suffix.empty()) {
      SetFlag(copy, "ovr", true);
      SetFlag(copy, "wr", false);
    }
    config.pmutex = std::move(copy);
  }
  // Filled in last, since the steps above must tell a saved suffix from a default one.
  if (config.suffix.empty()) config.suffix = defaultSuffix;
  // The copies outlive the buffer saved may have been read from.
  config.jmutex->MakeOwned();
  config.pmutex->MakeOwned();
  return config;
}

bool SyncMutexFile::IsEnabledFor(const TransferSettings& settings, const FSBridgeImplBase& bridge) {
  if (!settings.GetBool(TransferSettings::kFsCreateMutexFile)) return false;
  return !bridge.IsCloud() || bridge.SupportsFolders();
}

std::string SyncMutexFile::FormatSuffix(const ByteVector& peerId) {
  uint32_t tail = 0;
  // Bytes 0x0A and 0xBC at the end give ".0ABC"; an id of another length gives ".0000".
  if (peerId.size() == kPeerIdLength) tail = (uint32_t{peerId[18]} << 8) | peerId[19];
  std::string suffix;
  FormatString(suffix, ".%04X", tail);
  return suffix;
}

bool SyncMutexFile::Verify(uint8_t clusterState, int64_t clusterVersion, bool forced) {
  return Check(clusterVersion, forced, clusterState <= kLastFollowUpClusterState);
}

bool SyncMutexFile::Check(int64_t clusterVersion, bool forced, bool followUp) {
  // A forced check does not call ClaimCheck, so the time is stored below for both kinds and a
  // forced check also puts off the next unforced one.
  if (forced || ClaimCheck()) {
    lastCheck_.store(CachedMonotonicSeconds());
    if (!enabled_) {
      CheckStorageLocation();
    } else if (CheckSharedFolder()) {
      if (pmutex_ != nullptr) {
        // The pmutex result is set first. If it passed, the error is clear and the jmutex result
        // can take its place.
        if (CheckPmutex() && followUp && jmutex_ != nullptr) CheckJmutex(true, clusterVersion);
      } else if (jmutex_ != nullptr) {
        CheckJmutex(false, clusterVersion);
      }
    }
  }
  // A check that was not due answers from the standing error, so an earlier failure keeps
  // returning false until a later success clears it.
  return GetError() == SE_NO_ERROR;
}

bool SyncMutexFile::ClaimCheck() {
  const int64_t interval = Settings().GetInt(TransferSettings::kMutexFileCheckInterval);
  const int64_t now = CachedMonotonicSeconds();
  int64_t last = lastCheck_.load();
  // With an interval of 60 and a last check at 100, second 160 is still too early and 161 is due.
  if (now - last <= interval) return false;
  // If another thread stored a new time since the load, the exchange fails and this caller leaves
  // the check to it.
  return lastCheck_.compare_exchange_strong(last, now);
}

SYNC_ERROR SyncMutexFile::GetError() const {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return currentError_;
}

void SyncMutexFile::SetError(SYNC_ERROR code, const std::string& message) {
  std::lock_guard<std::mutex> guard(errorMutex_);
  // While SE_FS_NO_FOLDER is current, SE_FS_NOT_MOUNTED_FOLDER is dropped; it can be taken only
  // after a success has cleared the first.
  if (currentError_ != SE_NO_ERROR && code != SE_NO_ERROR && code != currentError_) return;
  if (code == currentError_ && (code == SE_NO_ERROR || message == currentMessage_)) return;
  currentError_ = code;
  currentMessage_ = code == SE_NO_ERROR ? std::string() : message;
  // Posted to the core thread, so the order of reports is the order here.
  ReportError(kErrorScope, code, true, message);
}

void SyncMutexFile::SetError(const ErrorInfo& result) {
  SetError(result.sync_error, result.GetMessage());
}

void SyncMutexFile::Remove() {
  // A disabled guard may still hold loaded records; their files are not touched.
  if (!enabled_) return;
  ErrorInfo result;
  if (pmutex_ != nullptr) {
    // Each lock lives in its own branch, so the two records are never locked together here.
    MutexRecordLock lock(*pmutex_);
    result = pmutex_->RemoveFile(*bridge_.Get(), lock);
  }
  if (jmutex_ != nullptr) {
    // The shared file stays while another agent holds it; that is no error.
    MutexRecordLock lock(*jmutex_);
    jmutex_->RemoveFile(*bridge_.Get(), lock);
  }
  SetError(result);
}

bool SyncMutexFile::RunDriveTest() {
  if (!Settings().GetBool(TransferSettings::kEnableDriveTestCheck) || jmutex_ == nullptr)
    return true;
  const FSBridgeImplBase& bridge = *bridge_.Get();
  if (bridge.IsCloud()) return true;

  std::string name;
  // The random number keeps two tests started within the same second from sharing a name, barring
  // an unlikely match.
  FormatString(name, "drive_test_%Lu_%u", static_cast<uint64_t>(CachedWallClockSeconds()),
               RandomUInt32());
  // A fresh pattern for each run; 0x11223344 becomes the bytes 44 33 22 11. It is kept apart from
  // the buffer, which the read overwrites.
  const uint32_t pattern = RandomUInt32();
  uint8_t expected[sizeof(pattern)];
  for (size_t i = 0; i < sizeof(pattern); ++i)
    expected[i] = static_cast<uint8_t>(pattern >> (8 * i));
  // An unbuffered handle moves whole pages.
  const uint32_t length = static_cast<uint32_t>(SharedBufferPool::RoundUp(sizeof(pattern)));
  const SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(length, 0));
  // Without memory, or on a storage without file handles, the test cannot
  // run, which says nothing about the drive.
  if (buffer == nullptr) return true;
  std::memcpy(buffer->Data(), expected, sizeof(expected));

  PathVector folder = PathVector::FromString(jmutex_->GetPath(), bridge.GetPathSeparator());
  // Dropping the last component of the jmutex path leaves the folder that holds the mutex files.
  if (!folder.IsEmpty()) folder.PopBack();
  const std::shared_ptr<SyncHandle> handle =
      bridge.CreateHandle(JoinDirAndName(folder.GetText(), name), SyncHandle::kTypeFile);
  if (handle == nullptr) return true;
  if (!handle->Open(kOpenReplace, true))
    return FailDriveTest("unable to create test file", *handle);

  if (handle->Write(buffer->Data(), length) != length)
    return FailDriveTest("unable to write to test file", *handle);
  if (!handle->Flush(nullptr)) return FailDriveTest("unable to flush test file buffers", *handle);
  IOResult read;
  handle->ReadAsync(buffer->Data(), length, 0, &read);
  // The buffer still holds the written pattern before the read, so matching bytes alone prove
  // nothing and the count must be right too.
  if (read.count != length || std::memcmp(buffer->Data(), expected, sizeof(expected)) != 0)
    return FailDriveTest("unable to read test file", *handle);
  handle->Close();
  if (!handle->Delete(false, nullptr)) return FailDriveTest("unable to delete test file", *handle);
  // Success does not call SetError, so an error set by an earlier check stays current.
  return true;
}

bool SyncMutexFile::FailDriveTest(const char* step, const SyncHandle& handle) {
  LogDebug(LogCategory::kFiles, "MUTEX[%s]: looks like drive was removed, %s \"%s\" - %O",
           rootPath_.c_str(), step, handle.GetPath().c_str(), &handle.GetLastError());
  SetError(SE_FS_NO_FOLDER, std::string());
  return false;
}

void SyncMutexFile::Serialize(BencStreamWriter& writer) const {
  SerializeRecord(writer, "jmutex", jmutex_.get());
  SerializeRecord(writer, "pmutex", pmutex_.get());
  // Written even if it came from the default, so the next ParseConfig finds it as a saved suffix.
  writer.AddString("suffix").AddBytes(suffix_.data(), static_cast<int32_t>(suffix_.size()));
}

const TransferSettings& SyncMutexFile::Settings() const {
  return settings_ != nullptr ? *settings_ : TransferSettings::Global();
}

bool SyncMutexFile::CheckStorageLocation() {
  const SyncFileInfo info = bridge_->CreateFileInfo(rootPath_, 0);
  const ErrorInfo& error = info.GetError();
  // No record check follows on this path, so success has to clear the error here.
  if (!error.IsError()) {
    SetError(SE_NO_ERROR, std::string());
    return true;
  }
  if (!info.Exists()) {
    LogDebug(LogCategory::kFiles, "MUTEX[%s]: mutex file not found", rootPath_.c_str());
    SetError(SE_FS_NO_FOLDER, std::string());
    return false;
  }
  LogDebug(LogCategory::kFiles, "MUTEX[%s]: Storage location is not accessible, error = %O",
           rootPath_.c_str(), &error);
  SetError(SE_FS_NOT_MOUNTED_FOLDER, InaccessibleText(error));
  return false;
}

std::string SyncMutexFile::InaccessibleText(const ErrorInfo& error) {
  std::string message = "Storage location is not accessible";
  const std::string detail = error.GetMessage();
  if (!detail.empty()) message += ": " + detail;
  return message;
}

bool SyncMutexFile::CheckSharedFolder() {
  const SyncFileInfo info = bridge_->CreateFileInfo(rootPath_, 0);
  // Success is not reported: clearing here would wipe a standing mutex file error before the
  // record check has decided on it.
  if (!info.GetError().IsError()) return true;
  LogDebug(LogCategory::kFiles,
           "MUTEX[%s]: Unable to obtain file info for shared folder, error = %O", rootPath_.c_str(),
           &info.GetError());
  if (!info.Exists()) {
    LogDebug(LogCategory::kFiles, "MUTEX[%s]: shared folder not found", rootPath_.c_str());
    SetError(SE_FS_NO_FOLDER, std::string());
    return false;
  }
  // A root that is there but cannot be read (a service refusing the
  // credentials) says why.
  SetError(SE_FS_NO_FOLDER, InaccessibleText(info.GetError()));
  return false;
}

bool SyncMutexFile::CheckPmutex() {
  ErrorInfo result;
  {
    MutexRecordLock lock(*pmutex_);
    result = pmutex_->CheckFile(*bridge_.Get(), lock, false);
  }
  // Also runs on success, which clears an earlier error before any jmutex check begins.
  SetError(result);
  return !result.IsError();
}

void SyncMutexFile::CheckJmutex(bool recreate, int64_t clusterVersion) {
  ErrorInfo result;
  {
    MutexRecordLock lock(*jmutex_);
    // Set under the same lock as the check and ahead of it, so CheckFile runs with the share's
    // version already in the state.
    lock.State().SetClusterVersion(clusterVersion);
    result = jmutex_->CheckFile(*bridge_.Get(), lock, recreate);
  }
  SetError(result);
}
