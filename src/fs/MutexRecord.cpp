#include "fs/MutexRecord.h"

#include <cerrno>
#include <cstring>

#include "core/SharedBufferPool.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

// Open modes: read and write, creating the file; read and write an existing
// file only, so a check never makes the file it looks for.
constexpr int32_t kOpenCreate = 1;
constexpr int32_t kOpenExisting = 5;

// code, with the message, system error and HTTP status of the failure it
// stands for.
ErrorInfo Failure(SYNC_ERROR code, const ErrorInfo& cause) {
  ErrorInfo result(code, cause.message);
  result.system_error = cause.system_error;
  result.http_code = cause.http_code;
  return result;
}

void StoreLittleEndian(uint8_t* out, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < MutexRecord::kClusterVersionLength; ++i)
    out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint64_t LoadLittleEndian(const uint8_t* in) {
  uint64_t value = 0;
  for (size_t i = 0; i < MutexRecord::kClusterVersionLength; ++i)
    value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// A closed file handle of path; none when the storage gives none.
std::shared_ptr<SyncHandle> FileHandleOf(const FSBridgeImplBase& bridge, const std::string& path) {
  return bridge.CreateHandle(path, SyncHandle::kTypeFile);
}

// What a storage that gives no handle, or a pool without memory, leaves.
ErrorInfo NoHandle() {
  return Failure(SE_SYNC_ID_ACCESS_DENIED, ErrorInfo::FromSystemError(EINVAL));
}
ErrorInfo NoBuffer() {
  return Failure(SE_SYNC_ID_ACCESS_DENIED, ErrorInfo::FromSystemError(ENOMEM));
}

}  // namespace

bool MutexRecord::State::SetId(const uint8_t* bytes, size_t length) {
  if (length > kMaxIdLength) return false;
  if (length != 0) std::memcpy(id.data(), bytes, length);
  idLength = static_cast<uint8_t>(length);
  return true;
}

void MutexRecord::State::SetClusterVersion(int64_t version) {
  if (!hasCver || idLength <= kClusterVersionLength) return;
  cver = version;
  StoreLittleEndian(id.data() + idLength - kClusterVersionLength, version);
}

bool MutexRecord::State::IsUsable() const {
  if (idLength == 0) return false;
  return !hasCver || idLength > kClusterVersionLength;
}

std::unique_ptr<MutexRecord> MutexRecord::CreateJmutex(const std::string& path,
                                                       const ByteVector& shareId, uint64_t instance,
                                                       std::optional<int64_t> clusterVersion,
                                                       bool ovr, bool unbuffered) {
  auto record = std::make_unique<MutexRecord>(path, unbuffered, false);
  State& state = record->state_;
  state.ovr = ovr;
  state.hasCver = clusterVersion.has_value();
  state.cver = clusterVersion.value_or(0);
  size_t length = 0;
  if (shareId.size() <= kMaxIdLength) {
    if (!shareId.empty()) std::memcpy(state.id.data(), shareId.data(), shareId.size());
    length = shareId.size();
  }
  bool room = true;
  if (instance != 0) {
    if (kMaxIdLength - length >= kClusterVersionLength) {
      StoreLittleEndian(state.id.data() + length, static_cast<int64_t>(instance));
      length += kClusterVersionLength;
    } else {
      room = false;
    }
  }
  if (room && state.hasCver && kMaxIdLength - length >= kClusterVersionLength) {
    StoreLittleEndian(state.id.data() + length, state.cver);
    length += kClusterVersionLength;
  }
  state.idLength = static_cast<uint8_t>(length);
  return record;
}

std::unique_ptr<MutexRecord> MutexRecord::DerivePmutex(const MutexRecord& jmutex,
                                                       const std::string& suffix,
                                                       const BencodedDict* saved) {
  auto record = std::make_unique<MutexRecord>(jmutex.path_ + suffix, jmutex.unbuffered_, true);
  State& state = record->state_;
  state = jmutex.GetState();
  state.hasCver = false;
  state.idLength = state.idLength > kClusterVersionLength
                       ? static_cast<uint8_t>(state.idLength - kClusterVersionLength)
                       : 0;
  if (saved != nullptr) record->LoadFromDict(*saved);
  return record;
}

std::unique_ptr<MutexRecord> MutexRecord::LoadJmutex(const std::string& path,
                                                     const BencodedDict& saved, bool unbuffered) {
  auto record = std::make_unique<MutexRecord>(path, unbuffered, false);
  record->LoadFromDict(saved);
  return record;
}

void MutexRecord::LoadFromDict(const BencodedDict& dict) {
  std::lock_guard<std::mutex> guard(dataMutex_);
  state_.wr = dict.GetBool("wr", false);
  state_.ovr = dict.GetBool("ovr", false);
  const std::string_view id = dict.GetStringView("id");
  if (!id.empty() && !state_.SetId(reinterpret_cast<const uint8_t*>(id.data()), id.size())) {
    LogDebug(LogCategory::kFiles, "MUTEX[%s]: saved identifier of %z bytes is longer than %z bytes",
             path_.c_str(), id.size(), kMaxIdLength);
    state_.idLength = 0;
  }
  if (const BencEntity* cver = dict.Get("cver"); cver != nullptr) {
    state_.cver = cver->GetInt64(0);
    state_.hasCver = true;
  }
}

void MutexRecord::Serialize(BencStreamWriter& writer) const {
  const State state = GetState();
  writer.AddToken(BencStreamWriter::kDictStart);
  writer.AddString("wr").AddInt(state.wr ? 1 : 0);
  writer.AddString("ovr").AddInt(state.ovr ? 1 : 0);
  if (!derived_) writer.AddString("id").AddBytes(state.id.data(), state.idLength);
  if (state.hasCver) writer.AddString("cver").AddInt64(state.cver);
  writer.AddToken(BencStreamWriter::kDictEnd);
}

MutexRecord::State MutexRecord::GetState() const {
  std::lock_guard<std::mutex> guard(dataMutex_);
  return state_;
}

ErrorInfo MutexRecord::Refuse(const State& state) const {
  LogDebug(LogCategory::kFiles, "MUTEX[%s]: identifier of %u bytes%s can't identify the folder",
           path_.c_str(), static_cast<uint32_t>(state.idLength),
           state.hasCver ? " with cluster version" : "");
  return ErrorInfo(SE_SYNC_ID_CORRUPTED);
}

ErrorInfo MutexRecord::WriteFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock) const {
  State& state = lock.State();
  if (!state.IsUsable()) return Refuse(state);
  return DoWriteFile(bridge, state);
}

ErrorInfo MutexRecord::ReadAndVerify(const FSBridgeImplBase& bridge, MutexRecordLock& lock,
                                     bool recreate) const {
  State& state = lock.State();
  if (!state.IsUsable()) return Refuse(state);
  return DoReadAndVerify(bridge, state, recreate);
}

ErrorInfo MutexRecord::EnsureFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock) const {
  State& state = lock.State();
  if (!state.IsUsable()) return Refuse(state);
  return DoEnsureFile(bridge, state);
}

ErrorInfo MutexRecord::CheckFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock,
                                 bool recreate) const {
  State& state = lock.State();
  if (!state.IsUsable()) return Refuse(state);
  return state.wr ? DoReadAndVerify(bridge, state, recreate) : DoEnsureFile(bridge, state);
}

ErrorInfo MutexRecord::RemoveFile(const FSBridgeImplBase& bridge, MutexRecordLock& lock) const {
  State& state = lock.State();
  if (!state.IsUsable()) return Refuse(state);
  if (!state.wr) return ErrorInfo();
  if (state.hasCver) {
    const ErrorInfo check = DoReadAndVerify(bridge, state, false);
    if (check.sync_error == SE_CLUSTER_VERSION_IS_OLD) return check;
    // Another agent's file now: it stays.
    if (check.IsError()) return ErrorInfo();
  }
  const std::shared_ptr<SyncHandle> handle = FileHandleOf(bridge, path_);
  if (handle == nullptr) return Failure(SE_SYNC_ID_DELETED, ErrorInfo::FromSystemError(EINVAL));
  if (!handle->Delete(false, nullptr)) return Failure(SE_SYNC_ID_DELETED, handle->GetLastError());
  state.wr = false;
  return ErrorInfo();
}

ErrorInfo MutexRecord::DoWriteFile(const FSBridgeImplBase& bridge, State& state) const {
  state.wr = false;
  const std::shared_ptr<SyncHandle> handle = FileHandleOf(bridge, path_);
  if (handle == nullptr) return NoHandle();
  if (!handle->Open(kOpenCreate, false)) {
    LogDebug(LogCategory::kFiles, "MUTEX[%s]: unable to get write handle to mutex file, error %O",
             path_.c_str(), &handle->GetLastError());
    return Failure(SE_SYNC_ID_ACCESS_DENIED, handle->GetLastError());
  }
  handle->SetSize(0, nullptr);
  const SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(kMaxIdLength, 0));
  if (buffer == nullptr) return NoBuffer();
  std::memcpy(buffer->Data(), state.id.data(), state.idLength);
  handle->Write(buffer->Data(), state.idLength);
  if (handle->GetLastError().IsError()) {
    LogDebug(LogCategory::kFiles, "MUTEX[%s]: unable to write to mutex file, error %O",
             path_.c_str(), &handle->GetLastError());
    return Failure(SE_SYNC_ID_ACCESS_DENIED, handle->GetLastError());
  }
  state.wr = true;
  state.ovr = false;
  return ErrorInfo();
}

ErrorInfo MutexRecord::DoReadAndVerify(const FSBridgeImplBase& bridge, State& state,
                                       bool recreate) const {
  const SyncFileInfo info = bridge.CreateFileInfo(path_, 0);
  // A file we may not examine is taken as there: the open below tells.
  if (!info.Exists() && info.GetError().system_error != EACCES) {
    if (recreate) return DoWriteFile(bridge, state);
    LogDebug(LogCategory::kFiles, "MUTEX[%s]: mutex file not found", path_.c_str());
    return Failure(SE_SYNC_ID_DELETED, info.GetError());
  }

  std::shared_ptr<SyncHandle> handle = FileHandleOf(bridge, path_);
  if (handle == nullptr) return NoHandle();
  if (!handle->Open(kOpenExisting, unbuffered_)) {
    const ErrorInfo& error = handle->GetLastError();
    LogDebug(LogCategory::kFiles,
             "MUTEX[%s]: unable to get write handle to mutex file, error %O, unbuffered %d",
             path_.c_str(), &error, unbuffered_ ? 1 : 0);
    if (!bridge.IsCloud() && error.system_error == EMFILE) return ErrorInfo(SE_TOO_MANY_OPEN_FILES);
    return Failure(SE_SYNC_ID_ACCESS_DENIED, error);
  }

  const SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(kReadLength, 0));
  if (buffer == nullptr) return NoBuffer();
  const uint8_t* content = buffer->Data();
  const uint32_t count = handle->Read(buffer->Data(), kReadLength);
  if (handle->GetLastError().IsError()) {
    LogDebug(LogCategory::kFiles,
             "MUTEX[%s]: unable to read from mutex file, error %O unbuffered %d", path_.c_str(),
             &handle->GetLastError(), unbuffered_ ? 1 : 0);
    return Failure(SE_SYNC_ID_ACCESS_DENIED, handle->GetLastError());
  }

  const size_t length = state.idLength;
  if (count >= length && std::memcmp(content, state.id.data(), length) == 0) return ErrorInfo();
  // No record is ever written empty: an empty file is a write that a kill
  // cut between its truncation and its bytes, and holds nothing to protect.
  // Taken as a mismatch, it kept the folder from ever starting again.
  if (count == 0) {
    LogMessage(LogCategory::kFiles,
               "MUTEX[%s]: mutex file is empty (a write cut short), writing it again",
               path_.c_str());
    handle.reset();
    return DoWriteFile(bridge, state);
  }

  // The same identifier but for the cluster version: the older side gives
  // way. A file too short to hold a whole version is a plain mismatch.
  // (Usable records with a version are longer than the version.)
  if (state.hasCver && count >= length &&
      std::memcmp(content, state.id.data(), length - kClusterVersionLength) == 0) {
    const uint64_t fileVersion = LoadLittleEndian(content + length - kClusterVersionLength);
    const uint64_t ownVersion = static_cast<uint64_t>(state.cver);
    if (fileVersion < ownVersion) {
      LogDebug(LogCategory::kFiles, "MUTEX[%s]: upgrading cluster version to %Ld", path_.c_str(),
               state.cver);
      handle.reset();
      return DoWriteFile(bridge, state);
    }
    if (fileVersion > ownVersion) {
      LogDebug(LogCategory::kFiles, "MUTEX[%s]: cluster version %Ld is newer than my %Ld",
               path_.c_str(), static_cast<int64_t>(fileVersion), state.cver);
      return ErrorInfo(SE_CLUSTER_VERSION_IS_OLD);
    }
  }

  const ByteVector found(content, count < length ? count : length);
  LogDebug(LogCategory::kFiles, "MUTEX[%s]: share id mismatch, %D != %O", path_.c_str(),
           state.id.data(), static_cast<int>(length), &found);
  return ErrorInfo(SE_SYNC_ID_CORRUPTED);
}

ErrorInfo MutexRecord::DoEnsureFile(const FSBridgeImplBase& bridge, State& state) const {
  const bool wasWritten = state.wr;
  const SyncFileInfo info = bridge.CreateFileInfo(path_, 0);
  if (info.Exists() && !state.ovr) {
    const ErrorInfo check = DoReadAndVerify(bridge, state, false);
    if (check.IsError()) return Failure(SE_FS_INVALID_FOLDER_OWNERSHIP, check);
    if (wasWritten) return ErrorInfo();
  }
  return DoWriteFile(bridge, state);
}

MutexRecordLock::MutexRecordLock(MutexRecord& record)
    : record_(record), operation_(record.operationMutex_), state_(record.GetState()) {}

MutexRecordLock::~MutexRecordLock() {
  std::lock_guard<std::mutex> guard(record_.dataMutex_);
  record_.state_ = state_;
}
