/*
 * Reads, writes, copies and deletes one OneDrive file through blocking requests. Small content
 * goes up as a whole with a write at offset 0; larger content needs InitMultipartUpload, then
 * parts in order, then Flush. The session's URL and completed flag are kept in CloudStorage under
 * the handle's path, so that another handle can resume or cancel the upload. Reads go through a
 * download URL that is cached and renewed once when it has ended. The lock covers the handle's
 * state and is taken again by methods called under it, so it has to be re-entrant.
 */
#include "cloud/od/ODFileHandle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "cloud/od/ODFileInfoImpl.h"
#include "cloud/od/requests/ODCancelUploadSessionRequest.h"
#include "cloud/od/requests/ODCopyDriveItemRequest.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODDeleteDriveItemRequest.h"
#include "cloud/od/requests/ODDownloadRequest.h"
#include "cloud/od/requests/ODGetCopyingStatusRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"
#include "cloud/od/requests/ODPutDriveItemRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODUploadRangeRequest.h"
#include "cloud/util/CloudStorage.h"
#include "crypto/Secrets.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// Guards both hooks. They are copied under it and called after it is released, so a slow sleeper
// does not hold up other copies or a change of the hooks.
std::mutex gHookMutex;
ODFileHandle::Sleeper gSleeper;
ODFileHandle::MonotonicClock gClock;

void CopyPollSleep(int64_t microseconds) {
  ODFileHandle::Sleeper sleeper;
  {
    std::lock_guard<std::mutex> guard(gHookMutex);
    sleeper = gSleeper;
  }
  if (sleeper) {
    sleeper(microseconds);
    return;
  }
  // sleep_for goes on after a signal for the time that is left.
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

int64_t CopyPollNowMs() {
  ODFileHandle::MonotonicClock clock;
  {
    std::lock_guard<std::mutex> guard(gHookMutex);
    clock = gClock;
  }
  if (clock) return clock();
  // A steady clock, so that a change of the system time neither shortens nor stretches the copy
  // deadline.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ErrorInfo ServiceUrlRefused() {
  return ErrorInfo(SE_FS_CLOUD_ERROR, "The service handed out a URL that is not https");
}

// What the service takes as a part of an upload but the last: a multiple of
// its granularity, or a length below it.
bool IsPartSizeAccepted(uint64_t length) {
  // One or several times the granularity pass by the second test, and one byte more than the
  // granularity fails both. A zero length passes by the first.
  return length < ODFileHandle::kPartGranularity || length % ODFileHandle::kPartGranularity == 0;
}

ErrorInfo PartSizeRefused(uint64_t length) {
  ErrorInfo error = ErrorInfo::FromSystemError(EINVAL);
  error.message = "The upload part of ";
  error.message += std::to_string(length);
  error.message += " bytes is not a multiple of ";
  error.message += std::to_string(ODFileHandle::kPartGranularity);
  error.message += " bytes";
  return error;
}

}  // namespace

void ODFileHandle::SetCopyPollHooks(Sleeper sleeper, MonotonicClock clockMs) {
  std::lock_guard<std::mutex> guard(gHookMutex);
  gSleeper = std::move(sleeper);
  gClock = std::move(clockMs);
}

// The wait before poll n in microseconds, rising along an S-curve: short copies are noticed early,
// long ones are not polled often. n = 0 gives s = 133 and 16583 us, n = 5 gives s = 10000 and
// 505000 us. From n = 10 on, k stays at 99, which gives s = 19852 and 992674 us.
int64_t ODFileHandle::CopyPollWaitUs(int64_t n) {
  const int64_t k = n < 10 ? n * 10 : 99;
  const auto s = static_cast<int64_t>(
      std::floor(20000.0 / (1.0 + std::exp(-(static_cast<double>(k) - 50.0) / 10.0))));
  return 10000 + s * 495000 / 10000;
}

ODFileHandle::ODFileHandle(const std::string& path) : CloudHandle(path) {
  EnableLocking();
  LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: create", this, path_.c_str());
}

ODFileHandle::~ODFileHandle() {
  Close();
  LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: destroy", this, path_.c_str());
}

std::shared_ptr<ODConnection> ODFileHandle::MakeODConnection() const {
  return std::make_shared<ODConnection>(cloudPath_);
}

// An open handle shares its connection; a closed one gets a temporary connection that is not
// stored, so that the call works without making the handle count as open.
std::shared_ptr<ODConnection> ODFileHandle::ConnectionForCall() const {
  auto guard = Lock();
  return connection_ != nullptr ? connection_ : MakeODConnection();
}

// Changes the system error alone and leaves the other fields of both errors as they were. Both
// overloads return false, so that callers can fail and return in one statement.
bool ODFileHandle::FailWith(int systemError, ErrorInfo* err) {
  lastError_.system_error = systemError;
  if (err != nullptr) err->system_error = systemError;
  return false;
}

bool ODFileHandle::FailWith(const ErrorInfo& error, ErrorInfo* err) {
  SetError(error, err);
  return false;
}

bool ODFileHandle::Seek(uint64_t offset) {
  auto guard = Lock();
  position_ = offset;
  return true;
}

bool ODFileHandle::SetSize(uint64_t size, ErrorInfo* /*err*/) {
  auto guard = Lock();
  LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: truncate to %Lu", this, path_.c_str(), size);
  // Nothing is sent here, so success says nothing about the service. An error shows up when the
  // truncation is stored.
  desiredSize_ = size;
  // Stored by Flush or Close unless a write replaces the content first.
  pendingTruncation_ = true;
  return true;
}

int64_t ODFileHandle::GetMTime(IOResult* result) {
  const std::shared_ptr<ODConnection> connection = ConnectionForCall();
  auto request = std::make_shared<ODGetDriveItemMetadataRequest>(cloudPath_.GetKey());
  // Sent without the lock, so that other calls on the handle need not wait for the answer. -1
  // stands for a failure.
  connection->Request(request);
  auto guard = Lock();
  if (SetErrorFromResponse(request->result, result != nullptr ? &result->error : nullptr)) {
    return -1;
  }
  return request->result.item.mtime;
}

uint64_t ODFileHandle::GetSize(IOResult* result) {
  std::shared_ptr<ODConnection> connection;
  {
    auto guard = Lock();
    // While a session is open the item may be absent or still have its old content, so the
    // announced size is the answer and no request is made.
    if (HasMultipartUpload()) return desiredSize_;
    connection = connection_;
  }
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  // Unlike GetMTime, this insists on an open handle. The 0 returned here is also the size of an
  // empty file, so the caller has to look at the error.
  if (connection == nullptr) {
    auto guard = Lock();
    FailWith(EBADF, err);
    return 0;
  }
  auto request = std::make_shared<ODGetDriveItemMetadataRequest>(cloudPath_.GetKey());
  connection->Request(request);
  auto guard = Lock();
  if (SetErrorFromResponse(request->result, err)) return 0;
  // A negative size would turn into a huge number in the unsigned result.
  return static_cast<uint64_t>(std::max<int64_t>(0, request->result.item.size));
}

// Asks for the item's metadata and decides by the mode. An item that exists fails mode 6 with
// EEXIST, is marked for truncation to 0 by mode 2, and is simply opened by the others. A missing
// item is accepted by modes 1, 2, 4 and 6; the rest fail with the service's error.
bool ODFileHandle::Open(int32_t openMode, bool /*unbuffered*/, int32_t /*extraOpenFlags*/,
                        uint32_t /*attributes*/, bool /*executable*/) {
  auto guard = Lock();
  lastError_ = ErrorInfo();
  openMode_ = openMode;
  connection_ = MakeODConnection();
  auto request = std::make_shared<ODGetDriveItemMetadataRequest>(cloudPath_.GetKey());
  connection_->Request(request);
  if (!SetErrorFromResponse(request->result, nullptr)) {
    if (openMode == 6) return FailWith(EEXIST, nullptr);
    if (openMode == 2) return SetSize(0, nullptr);
    return true;
  }
  const bool creates = openMode == 1 || openMode == 2 || openMode == 4 || openMode == 6;
  if (lastError_.system_error == ENOENT && creates) {
    // The missing item is expected here, so its error must not remain as the handle's last one.
    lastError_ = ErrorInfo();
    // A new file that is never written still comes into being.
    if (openMode == 2) return SetSize(0, nullptr);
    return true;
  }
  return false;
}

void ODFileHandle::Close() {
  auto guard = Lock();
  // Done first, because it needs the connection and the desired size that are reset below. Its
  // error is lost, as lastError_ is cleared as well: a caller that must know whether the
  // truncation was stored calls Flush before.
  if (pendingTruncation_ && connection_ != nullptr) StorePendingTruncation(nullptr);
  openMode_ = -1;
  descriptor_ = -1;
  lastError_ = ErrorInfo();
  connection_.reset();
  position_ = 0;
  desiredSize_ = 0;
  partSize_ = 0;
  uploadedSize_ = 0;
  downloadLocation_.reset();
  // Forgets the session in this handle only. The stored record stays, and InitMultipartUpload can
  // resume from it later.
  uploadState_ = UploadState();
  pendingTruncation_ = false;
}

bool ODFileHandle::IsOpen() const {
  auto guard = Lock();
  return connection_ != nullptr;
}

bool ODFileHandle::HasMultipartUpload() const {
  auto guard = Lock();
  return !uploadState_.url.empty();
}

bool ODFileHandle::HasRemoteCopy() const {
  auto guard = Lock();
  return !uploadState_.url.empty() && uploadedSize_ != 0;
}

bool ODFileHandle::HoldsUploadedPart(uint64_t part) const {
  auto guard = Lock();
  // Parts count from 0. With a size of 25, parts of 10 and 20 bytes uploaded, parts 0 and 1 are
  // held, part 2 ends at min(25, 30) = 25 and is not, and part 3 would start beyond the end.
  if (uploadState_.url.empty() || partSize_ == 0 || part * partSize_ >= desiredSize_) return false;
  return std::min(desiredSize_, (part + 1) * partSize_) <= uploadedSize_;
}

// ---- Reads

ODFileHandle::DownloadLocation ODFileHandle::RefreshDownloadLocation(ODConnection& connection,
                                                                     const std::string& itemPath) {
  // The item path goes into the record so that a renewal asks for the same item. If the lookup
  // fails, the location stays empty; ReadAsync then skips the URL check, and the result of the
  // download request decides the read.
  DownloadLocation record{std::string(), itemPath};
  auto request = std::make_shared<ODGetDriveItemLocationRequest>(itemPath);
  connection.Request(request);
  if (!request->result.IsError()) record.location = request->result.location;
  auto guard = Lock();
  downloadLocation_ = std::make_unique<DownloadLocation>(record);
  return record;
}

std::shared_ptr<ODDownloadRequest> ODFileHandle::SendDownloadRequest(ODConnection& connection,
                                                                     const std::string& location,
                                                                     uint64_t offset,
                                                                     uint32_t length) {
  auto request = std::make_shared<ODDownloadRequest>(location, static_cast<int64_t>(offset),
                                                     static_cast<int64_t>(length));
  connection.Request(request);
  return request;
}

uint32_t ODFileHandle::CopyDownloadedRange(const ODDownloadResponse& reply, void* buffer,
                                           uint32_t length, uint64_t offset) {
  const ByteVector& body = reply.data;
  // The service may answer a range request with the whole item. Of a body of 100 bytes, offset 90
  // and length 20 then give the last 10 bytes, and an offset of 100 or more gives none. Any other
  // successful reply starts at the offset asked for, so the offset is not applied again.
  if (reply.error.http_code == 200) {
    // The whole item: the slice asked for.
    if (offset >= body.size()) return 0;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(length, body.size() - offset));
    memcpy(buffer, body.data() + offset, count);
    return count;
  }
  // The range asked for; a longer body is cut to it.
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(length, body.size()));
  if (count != 0) memcpy(buffer, body.data(), count);
  return count;
}

// Blocks until the data is there, in spite of its name, and leaves position_ alone. 0 is returned
// at the end of the content as well as on failure; the error in the result, if one is passed,
// tells them apart. The buffer has to hold length bytes.
uint32_t ODFileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset,
                                 IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if (result != nullptr) result->count = 0;
  std::shared_ptr<ODConnection> connection;
  std::unique_ptr<DownloadLocation> record;
  {
    auto guard = Lock();
    connection = connection_;
    if (connection == nullptr) {
      FailWith(EBADF, err);
      return 0;
    }
    // A copy, because another read may replace the cached location while this one runs without the
    // lock.
    if (downloadLocation_ != nullptr) record = std::make_unique<DownloadLocation>(*downloadLocation_);
  }
  // Without a range the service would send the whole item.
  if (length == 0) return 0;
  DownloadLocation location =
      record != nullptr ? *record : RefreshDownloadLocation(*connection, cloudPath_.GetKey());
  if (!location.location.empty() && !IsFollowableServiceUrl(location.location)) {
    auto guard = Lock();
    FailWith(ServiceUrlRefused(), err);
    return 0;
  }
  std::shared_ptr<ODDownloadRequest> request =
      SendDownloadRequest(*connection, location.location, offset, length);
  if (request->result.IsError() && request->result.error.http_code == 401) {
    // The download URL has ended: one new one, one more try.
    location = RefreshDownloadLocation(*connection, location.item_path);
    // The new URL comes from the service just as the first did, so it is checked again before it
    // is used.
    if (!location.location.empty() && !IsFollowableServiceUrl(location.location)) {
      auto guard = Lock();
      FailWith(ServiceUrlRefused(), err);
      return 0;
    }
    request = SendDownloadRequest(*connection, location.location, offset, length);
  }
  auto guard = Lock();
  if (SetErrorFromResponse(request->result, err)) return 0;
  const uint32_t count = CopyDownloadedRange(request->result, buffer, length, offset);
  if (result != nullptr) result->count = count;
  CountTransfer(0, count);
  return count;
}

uint32_t ODFileHandle::Read(void* buffer, uint32_t length) {
  auto guard = Lock();
  // The lock is held across the request, so two sequential reads cannot start from the same
  // position. A short read moves the position by the bytes received, a failed one not at all.
  const uint32_t count = ReadAsync(buffer, length, position_, nullptr);
  position_ += count;
  return count;
}

// ---- Writes

std::string ODFileHandle::EncodeUploadId(const UploadState& state) {
  BencEntity record(BENC_DICT);
  // The flag is stored beside the URL because a finished session vanishes from the service: after
  // a restart it alone tells a finished upload from a lost one.
  record.AsDict().InsertBool("completed", state.completed);
  record.AsDict().InsertString("url", state.url);
  const ByteVector bytes = record.AsDict().Serialize();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ODFileHandle::UploadState ODFileHandle::DecodeUploadId(const std::string& text) {
  UploadState state;
  if (text.empty()) return state;
  const BencEntity record = BencodedDict::FromBytes(text.data(), text.size());
  // Text that does not hold a dictionary gives an empty state, which the callers treat like no
  // stored upload.
  if (!record.IsDict()) return state;
  state.url = record.AsDict().GetString("url");
  state.completed = record.AsDict().GetBool("completed", false);
  return state;
}

ODFileHandle::UploadState ODFileHandle::LoadStoredUpload() const {
  const std::string stored = CloudStorage::Instance().GetUploadId(path_);
  if (stored.empty()) return UploadState();
  Secrets::String clear;
  clear.AssignStored(stored);
  return DecodeUploadId(clear.Text());
}

void ODFileHandle::StoreUpload() const {
  // The URL is a capability: sync.dat keeps it only in protected form.
  const Secrets::String clear(EncodeUploadId(uploadState_));
  CloudStorage::Instance().SetUploadId(path_, clear.ToStored());
}

void ODFileHandle::RemoveStoredUpload() const {
  // The storage removes by the stored text, not by the path, so the text is looked up first.
  const std::string stored = CloudStorage::Instance().GetUploadId(path_);
  if (!stored.empty()) CloudStorage::Instance().RemoveUploadId(stored);
}

// Replaces the whole content in one request; a length of 0 leaves an empty file. The caller holds
// the lock and has made sure of a connection.
bool ODFileHandle::PutWholeFile(const void* data, uint32_t length, IOResult* result) {
  auto request = std::make_shared<ODPutDriveItemRequest>(
      cloudPath_.GetKey(), ByteVector(data, static_cast<size_t>(length)));
  connection_->Request(request);
  if (SetErrorFromResponse(request->result, result != nullptr ? &result->error : nullptr)) {
    return false;
  }
  // The new content replaces what was to be cut, so a later Flush or Close has nothing left to
  // store.
  pendingTruncation_ = false;
  if (result != nullptr) result->count = length;
  CountTransfer(length, 0);
  return true;
}

bool ODFileHandle::StorePendingTruncation(ErrorInfo* err) {
  // Called under the lock with a connection and no session.
  std::vector<char> kept;
  // A cut is made by reading the part to keep into memory and uploading it as the whole file. For
  // size 0 there is nothing to read, and the item need not exist yet.
  if (desiredSize_ != 0) {
    auto metadata = std::make_shared<ODGetDriveItemMetadataRequest>(cloudPath_.GetKey());
    connection_->Request(metadata);
    if (SetErrorFromResponse(metadata->result, err)) return false;
    const auto size = static_cast<uint64_t>(std::max<int64_t>(0, metadata->result.item.size));
    // Nothing to cut: the content already ends at or before the size.
    if (size <= desiredSize_) {
      pendingTruncation_ = false;
      return true;
    }
    kept.resize(desiredSize_);
    uint64_t done = 0;
    while (done < desiredSize_) {
      IOResult part;
      // At most 16 MiB per read: a size of 40 MiB is fetched as 16, 16 and 8 MiB.
      const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(desiredSize_ - done, 1 << 24));
      const uint32_t count = ReadAsync(kept.data() + done, chunk, done, &part);
      // The item was found to be longer than this, so an empty read is a failure. Going on would
      // loop without end.
      if (count == 0) return FailWith(part.error, err);
      done += count;
    }
  }
  LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: storing truncation to %Lu", this,
           path_.c_str(), desiredSize_);
  IOResult result;
  if (!PutWholeFile(kept.data(), static_cast<uint32_t>(kept.size()), &result)) {
    if (err != nullptr) *err = result.error;
    return false;
  }
  return true;
}

// Without a session, a write at offset 0 replaces the whole file. With one, the bytes are sent as
// a part of the upload. The caller has to send the parts in ascending order without gaps, since
// uploadedSize_ is a plain sum that other methods read as the length of the uploaded beginning.
uint32_t ODFileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                  IOResult* result) {
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  if (result != nullptr) result->count = 0;
  std::shared_ptr<ODConnection> connection;
  std::string url;
  {
    auto guard = Lock();
    if (!IsOpenForWriting()) {
      ASSERT_FAILED();
      FailWith(EACCES, err);
      return 0;
    }
    if (offset == 0 && uploadState_.url.empty()) {
      if (connection_ == nullptr) {
        FailWith(EBADF, err);
        return 0;
      }
      return PutWholeFile(data, length, result) ? length : 0;
    }
    // A session without its size cannot place a part: the write fails,
    // not the agent.
    if (desiredSize_ == 0) {
      ASSERT_FAILED();
      FailWith(ErrorInfo(SE_FS_CLOUD_ERROR, "The upload session has no size"), err);
      return 0;
    }
    // A part the session cannot take is the caller's fault, but it fails
    // this write, not the agent: the torrent reports the write's error.
    if (partSize_ == 0) {
      if (!IsPartSizeAccepted(length)) {
        ASSERT_FAILED();
        FailWith(PartSizeRefused(length), err);
        return 0;
      }
      partSize_ = length;
    } else if (length != partSize_ && offset + length != desiredSize_) {
      ASSERT_FAILED();
      FailWith(ErrorInfo(SE_FS_CLOUD_ERROR,
                         "Only the last part of an upload may differ from its part size"),
               err);
      return 0;
    }
    // A resumed session may hold parts sent after the pieces' last save:
    // the caller sends them again, and the service would refuse bytes it
    // holds already (they are these verified bytes of the same upload).
    if (offset + length <= uploadedSize_) {
      LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: the session holds %Lu+%u already", this,
               path_.c_str(), offset, length);
      if (result != nullptr) result->count = length;
      return length;
    }
    // Both are copied so that the request runs without this method's lock; Close or Abort may
    // clear the members in the meantime.
    connection = connection_;
    url = uploadState_.url;
  }
  if (connection == nullptr) {
    auto guard = Lock();
    FailWith(EBADF, err);
    return 0;
  }
  // The caller's bytes stay with it until this blocking request is answered.
  auto request = std::make_shared<ODUploadRangeRequest>(
      url, static_cast<int64_t>(offset),
      std::span<const uint8_t>(static_cast<const uint8_t*>(data), static_cast<size_t>(length)),
      static_cast<int64_t>(desiredSize_));
  connection->Request(request);
  auto guard = Lock();
  if (SetErrorFromResponse(request->result, err)) return 0;
  // The session may have been replaced while the request ran. The flag belongs to the session that
  // was written to, so it is set only if the URL is still the same.
  if (request->result.completed && uploadState_.url == url) {
    uploadState_.completed = true;
    // Saved at once: if the process ends before Flush, the next InitMultipartUpload can still see
    // that the upload was finished.
    StoreUpload();
  }
  pendingTruncation_ = false;
  uploadedSize_ += length;
  if (result != nullptr) result->count = length;
  CountTransfer(length, 0);
  return length;
}

uint32_t ODFileHandle::Write(const void* data, uint32_t length) {
  auto guard = Lock();
  // As in Read, the lock stays held during the request, so that sequential writes follow one
  // another.
  const uint32_t count = WriteAsync(data, length, position_, nullptr);
  position_ += count;
  return count;
}

// The caller holds the lock, has a connection and has set the sizes.
bool ODFileHandle::CreateSession(ErrorInfo* err) {
  auto request = std::make_shared<ODCreateUploadSessionRequest>(cloudPath_.GetKey());
  connection_->Request(request);
  if (SetErrorFromResponse(request->result, err)) return false;
  // Checked before it is kept, so that a refused URL gets neither into the handle nor into the
  // storage.
  if (!IsFollowableServiceUrl(request->result.upload_url)) {
    return FailWith(ServiceUrlRefused(), err);
  }
  uploadState_.url = request->result.upload_url;
  uploadState_.completed = false;
  // A new session holds nothing, whatever this handle sent before.
  uploadedSize_ = 0;
  // Stored before the first part is sent, so that an interrupted upload can be resumed or
  // cancelled by a later handle.
  StoreUpload();
  pendingTruncation_ = false;
  LogDebug(LogCategory::kFiles,
           "OD_HANDLE[%p][%s]: initiated upload to %s, desired_size = %Lu, part_size = %z", this,
           path_.c_str(), ServiceUrlForLog(uploadState_.url).c_str(), desiredSize_,
           static_cast<size_t>(partSize_));
  return true;
}

// Starts an upload or resumes the stored one. With continueExisting, the stored session must exist
// and the position moves to its first missing byte. Without it, a session that is left over is
// cancelled and a new one is made. A failing status request other than a vanished session ends the
// call in both cases.
bool ODFileHandle::InitMultipartUpload(uint64_t desiredSize, uint64_t partSize,
                                       bool continueExisting, IOResult* result) {
  auto guard = Lock();
  ErrorInfo* err = result != nullptr ? &result->error : nullptr;
  // 0 means that no size was announced yet, and matches whatever is asked for.
  if ((desiredSize_ != 0 && desiredSize_ != desiredSize) ||
      (partSize_ != 0 && partSize_ != partSize)) {
    // One size per upload: a caller that changes it has a stale handle.
    LogDebug(LogCategory::kFiles,
             "OD_HANDLE[%p][%s]: upload sizes differ from the ones announced before", this,
             path_.c_str());
    return FailWith(EINVAL, err);
  }
  if (connection_ == nullptr) return FailWith(EBADF, err);
  // The service would refuse every part of such an upload but the last;
  // refused here, no session is made for it.
  if (partSize != 0 && desiredSize > partSize && !IsPartSizeAccepted(partSize)) {
    LogDebug(LogCategory::kFiles,
             "OD_HANDLE[%p][%s]: part size %Lu is not a multiple of %Lu, upload refused", this,
             path_.c_str(), partSize, kPartGranularity);
    return FailWith(PartSizeRefused(partSize), err);
  }
  desiredSize_ = desiredSize;
  partSize_ = partSize;
  uploadState_ = LoadStoredUpload();
  if (uploadState_.url.empty()) {
    if (continueExisting) {
      LogDebug(LogCategory::kFiles,
               "OD_HANDLE[%p][%s]: expected existing multipart upload was not found in storage",
               this, path_.c_str());
      return FailWith(ENOENT, err);
    }
    return CreateSession(err);
  }
  if (!IsFollowableServiceUrl(uploadState_.url)) {
    // The record is dropped in both cases, so that the refused URL is not met again on the next
    // call.
    RemoveStoredUpload();
    uploadState_ = UploadState();
    return continueExisting ? FailWith(ServiceUrlRefused(), err) : CreateSession(err);
  }
  auto status = std::make_shared<ODGetUploadSessionStatusRequest>(uploadState_.url);
  connection_->Request(status);
  const ErrorInfo& statusError = status->result.error;
  // A session that has ended shows up as not found or as a 401.
  const bool gone = statusError.IsFileNotFound() || statusError.http_code == 401;
  if (gone && !continueExisting) {
    LogDebug(LogCategory::kFiles,
             "OD_HANDLE[%p][%s]: expected existing multipart upload was not found on onedrive, "
             "remove it from storage",
             this, path_.c_str());
    RemoveStoredUpload();
    uploadState_ = UploadState();
    return CreateSession(err);
  }
  // A session that is gone without the completed flag does not enter here: its status error is
  // returned below, and the caller has to start anew.
  if (gone && uploadState_.completed) {
    LogDebug(LogCategory::kFiles,
             "OD_HANDLE[%p][%s]: existing multipart upload has been completed and doesnt exist "
             "on server anymore",
             this, path_.c_str());
    // Every byte is there: the file is whole.
    uploadedSize_ = desiredSize_;
    position_ = desiredSize_;
    return true;
  }
  if (SetErrorFromResponse(status->result, err)) return false;
  const auto& ranges = status->result.next_expected_ranges;
  // The service's answer, not ours: more than one range still resumes from
  // the first, none is refused below.
  if (ranges.size() != 1) {
    LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: upload session expects %z ranges", this,
             path_.c_str(), ranges.size());
  }
  if (continueExisting) {
    if (ranges.empty()) {
      return FailWith(ErrorInfo(SE_FS_CLOUD_ERROR, "The upload session expects no range"), err);
    }
    // The first expected range starts where the uploaded bytes end: with a size of 25 and a range
    // from 20, the next part goes to offset 20.
    uploadedSize_ = ranges.front().first;
    position_ = uploadedSize_;
    return true;
  }
  if (!ranges.empty()) uploadedSize_ = ranges.front().first;
  // The abort takes the lock for itself where it needs it. Giving it up here lets other calls
  // through while the cancel request runs.
  guard.unlock();
  const bool cancelled = AbortMultipartUpload(0, err);
  guard.lock();
  if (!cancelled) return false;
  // The cancel forgets the sizes; the new session is for the ones asked.
  desiredSize_ = desiredSize;
  partSize_ = partSize;
  return CreateSession(err);
}

// Cancels the session at the service and forgets it here and in the storage. It also works on a
// closed handle, with a temporary connection and the stored record. ENOENT means that neither the
// handle nor the storage knows a session.
bool ODFileHandle::AbortMultipartUpload(uint64_t /*uploadTag*/, ErrorInfo* err) {
  std::shared_ptr<ODConnection> connection;
  UploadState state;
  {
    auto guard = Lock();
    connection = connection_;
    state = uploadState_;
  }
  if (connection == nullptr) connection = MakeODConnection();
  if (state.url.empty()) state = LoadStoredUpload();
  if (state.url.empty()) {
    auto guard = Lock();
    return FailWith(ENOENT, err);
  }
  // No request goes to a URL that fails the check; the session is then just forgotten on this
  // side.
  if (IsFollowableServiceUrl(state.url)) {
    auto request = std::make_shared<ODCancelUploadSessionRequest>(state.url);
    connection->Request(request);
    auto guard = Lock();
    // A failed cancel keeps the state and the stored record, so that the call can be repeated.
    if (SetErrorFromResponse(request->result, err)) return false;
  }
  RemoveStoredUpload();
  auto guard = Lock();
  uploadState_ = UploadState();
  uploadedSize_ = 0;
  // The sizes are cleared as well, or InitMultipartUpload would refuse an upload of another size
  // with EINVAL.
  desiredSize_ = 0;
  partSize_ = 0;
  return true;
}

// Without a session this stores a pending truncation, if there is one. With a finished session it
// ends the upload on this side; the service made the file whole when it took the last part, so no
// request is sent. An upload that still lacks parts is left as it is and gives true, which
// therefore does not mean that the file is complete.
bool ODFileHandle::Flush(ErrorInfo* err) {
  auto guard = Lock();
  if (uploadState_.url.empty()) {
    if (pendingTruncation_ && connection_ != nullptr) return StorePendingTruncation(err);
    return true;
  }
  if (!uploadState_.completed) {
    if (desiredSize_ != 0 && uploadedSize_ >= desiredSize_) {
      // Every byte went up, yet the service did not report the file whole.
      return FailWith(
          ErrorInfo(SE_FS_CLOUD_ERROR, "The upload session was not completed by the service"),
          err);
    }
    return true;
  }
  LogDebug(LogCategory::kFiles, "OD_HANDLE[%p][%s]: completing upload %s", this, path_.c_str(),
           ServiceUrlForLog(uploadState_.url).c_str());
  // With the sizes back at 0, the same handle can take another upload of a different size.
  desiredSize_ = 0;
  partSize_ = 0;
  uploadedSize_ = 0;
  RemoveStoredUpload();
  uploadState_ = UploadState();
  return true;
}

// ---- Items

bool ODFileHandle::CopyFrom(const std::string& sourcePath, int32_t /*sourceType*/,
                            uint32_t /*flags*/) {
  // Held until the copy has ended or the deadline has passed, so other calls that need the lock
  // wait that long.
  auto guard = Lock();
  const CloudPath source(sourcePath, false);
  if (source.GetRoot().path != cloudPath_.GetRoot().path) {
    // The request copies within this path's drive: another drive's item
    // would be taken for the one at the same path here.
    return FailWith(EXDEV, nullptr);
  }
  // Looks at the source first, so that a missing or unreadable one fails with its own error before
  // a copy is requested.
  const ODFileInfoImpl info(sourcePath, 1);
  if (info.GetLastError().IsError()) return FailWith(info.GetLastError(), nullptr);
  const std::shared_ptr<ODConnection> connection = ConnectionForCall();
  const PathVector target = PathVector::FromString(cloudPath_.GetKey(), '/');
  const std::string name = target.IsEmpty() ? std::string() : std::string(target.Back());
  auto copy = std::make_shared<ODCopyDriveItemRequest>(source.GetKey(), target.GetParentPath(),
                                                       name);
  connection->Request(copy);
  if (SetErrorFromResponse(copy->result, nullptr)) return false;
  const std::string monitor = copy->result.monitor_url;
  // The copy already runs at the service by now. A refused URL means that its outcome cannot be
  // followed, not that nothing was copied.
  if (!IsFollowableServiceUrl(monitor)) return FailWith(ServiceUrlRefused(), nullptr);
  const int64_t deadline = CopyPollNowMs() + kCopyDeadlineMs;
  for (int64_t n = 0;; ++n) {
    // The wait comes before the first poll as well, about 17 ms, to give a small copy time to
    // finish.
    CopyPollSleep(CopyPollWaitUs(n));
    auto status = std::make_shared<ODGetCopyingStatusRequest>(monitor);
    connection->Request(status);
    if (SetErrorFromResponse(status->result, nullptr)) return false;
    switch (status->result.status) {
      case ODCopyingStatus::kCompleted:
        return true;
      case ODCopyingStatus::kFailed:
      case ODCopyingStatus::kCancelled:
      case ODCopyingStatus::kCancelPending:
        return FailWith(ErrorInfo(SE_FS_CLOUD_ERROR, "Copy " + status->result.status_text),
                        nullptr);
      // Other states mean that the copy is still under way, and the loop goes on.
      default:
        break;
    }
    // Tested after the status, so a copy that finished during the last wait still succeeds. On a
    // timeout no cancel is sent, and the service may finish the copy later.
    if (CopyPollNowMs() >= deadline) {
      return FailWith(ErrorInfo(SE_FS_CLOUD_ERROR, "Copy did not finish in time"), nullptr);
    }
  }
}

bool ODFileHandle::Delete(bool /*recursive*/, ErrorInfo* err) {
  auto guard = Lock();
  const std::shared_ptr<ODConnection> connection = ConnectionForCall();
  // The handle's open session is cancelled before the item is deleted, and if that fails the item
  // stays. A session known only to the storage is not touched here.
  if (!uploadState_.url.empty() && !AbortMultipartUpload(0, err)) return false;
  auto request = std::make_shared<ODDeleteDriveItemRequest>(cloudPath_.GetKey());
  connection->Request(request);
  return !SetErrorFromResponse(request->result, err);
}

bool ODFileHandle::DeleteStreams() {
  // The bridge reports that streams are not supported, so a call to this is a mistake of the
  // caller.
  ASSERT_FATAL();
  return false;
}

bool ODFileHandle::CreateItem(bool /*executable*/, const std::string* /*linkTarget*/) {
  auto guard = Lock();
  // Meant for a handle that is not open. The request gets a connection of its own, and the handle
  // is still closed afterwards.
  if (connection_ != nullptr) ASSERT_FATAL();
  const PathVector path = PathVector::FromString(cloudPath_.GetKey(), '/');
  const std::string name = path.IsEmpty() ? std::string() : std::string(path.Back());
  auto request = std::make_shared<ODCreateDriveItemRequest>(path.GetParentPath(), name, 1, -1, -1);
  MakeODConnection()->Request(request);
  return !SetErrorFromResponse(request->result, nullptr);
}

bool ODFileHandle::SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) {
  auto guard = Lock();
  auto request = std::make_shared<ODSetDriveItemMetadataRequest>(cloudPath_.GetKey(),
                                                                 modificationTime, creationTime);
  // Works on a closed handle too, by way of a temporary connection.
  ConnectionForCall()->Request(request);
  return !SetErrorFromResponse(request->result, err);
}
