/*
 * Measures by experiment what the storage of a synced folder can do, and keeps the answers so that
 * each is worked out once. Init restores earlier answers and the probe file's name from the
 * configuration, TakeProbes fills in the ones still absent, and Save writes the present ones back.
 * The answers share one array of optionals, where absent means "not known yet" and is distinct
 * from a stored 0. The probes work on one file name in the folder, one after another, so what one
 * leaves there is seen by the next. Some also build on earlier answers: the creation-time probe on
 * the modification-time resolution, folder notification on the file-system type.
 */
#include "fs/FSProbes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudRequestsFor.h"
#include "cloud/util/CloudStorage.h"
#include "core/BinarySemaphore.h"
#include "core/FolderKey.h"
#include "core/SharedBufferPool.h"
#include "core/TransferSettings.h"
#include "crypto/CryptoFactory.h"
#include "fs/AsyncIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"
#include "util/FormatArgs.h"
#include "util/Random.h"
#include "util/Sanitizers.h"
#include "util/Wildcard.h"
#include "util/posix/ExtendedAttributes.h"
#include "util/posix/RandomSource.h"
#include "util/string/StringUtil.h"

namespace {

// The key of the dictionary in the folder's configuration. Init reads it and Save writes it, so a
// change here discards the answers saved so far.
constexpr const char* kStoredKey = "fs_probes";
constexpr const char* kStoredNameKey = "probes_file_name";

// The entry kinds of CreateHandle and the open modes the probes use.
constexpr uint32_t kFile = 1;
constexpr uint32_t kFolder = 2;
constexpr uint32_t kStream = 5;
// Besides reading, the probes open in two ways: replacing takes over a file that is already there,
// while create-new has to refuse one. Only the exclusive-create probe depends on that refusal.
constexpr int32_t kOpenRead = 0;
constexpr int32_t kOpenReplace = 2;
constexpr int32_t kOpenCreateNew = 6;

constexpr char kStreamData[] = "testdata";
// Eight bytes are the letters alone, without the terminating zero of the array. The listing must
// later report exactly this size.
constexpr uint32_t kStreamDataSize = 8;
constexpr uint32_t kAsyncDataSize = 32;
// One page: what unbuffered I/O moves at least, from page-aligned buffers.
constexpr uint32_t kUnbufferedDataSize = 4096;

// The times the time probes set: 127 seconds from this one on for the
// modification time; the creation-time probe sets the first one as the
// creation time and a modification time far from it.
constexpr int64_t kProbeTime = 1000000001;
// The modification-time probe tries each second from kProbeTime up to and including this one, so
// it makes at most 127 attempts.
constexpr int64_t kProbeTimeLast = 1000000127;
// This lies 10000 seconds after kProbeTime. A storage that reports the modification time as the
// creation time is therefore off by 10000 and is caught.
constexpr int64_t kCtimeProbeMtime = 1000010001;

// Whether a file-system name is NFS's: bridges answer in their own case
// ("nfs" and "nfs4" from Linux, "NFS" elsewhere), a version number may follow.
bool IsNfsName(const std::string& name) {
  // The length test comes first, so shorter names never reach substr. Behind the three letters
  // only digits may follow, or nothing at all: "NFS" and "nfs4" match, "nfsd" does not.
  if (name.size() < 3 || CompareNoCase(name.substr(0, 3).c_str(), "nfs") != 0) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The completion target of the asynchronous probe's requests: wakes the
// probe when a request has ended.
class ProbeCompletion final : public AsyncIO {
 public:
  // Nothing has to be done on submission; the probe waits for the end of the request alone.
  void OnSubmit(const void*, uint64_t) override {}
  void OnComplete(const void*) override { ended_.Post(); }
  // Until a request has ended; the request owns no deadline.
  void Wait() {
    // TimedWait returns false when its time runs out, and the loop then waits again. Giving up
    // instead would let the caller return while a request may still use the buffers and the
    // IOResult on its stack. Each Wait uses up one completion, so one object can serve a write and
    // then a read.
    while (!ended_.TimedWait(1000)) {
    }
  }

 private:
  BinarySemaphore ended_;
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A stored probe file name that may be used: ".fsprobe." and four
// hexadecimal digits, the form the agent makes.
bool IsValidProbeFileName(std::string_view name) {
  // The prefix has nine characters, so a valid name has exactly thirteen, as in ".fsprobe.0A3F".
  // Since only hexadecimal digits may follow the prefix, no separator or ".." can get in.
  const std::string_view prefix = ".fsprobe.";
  if (name.size() != prefix.size() + 4 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), IsHexDigit);
}

}  // namespace

// Indexed by Key, so the entries must stand in the order of the enum. The names are also the keys
// of the saved dictionary: renaming one makes its saved answer unreadable, and the probe runs
// again. The number is what Get returns while there is no answer.
const std::array<FSProbesController::KeyInfo, FSProbesController::kKeyCount>
    FSProbesController::kKeys = {{
        {"get_final_path_by_handle_api", 1},
        {"open_create_new_api", 1},
        {"alternate_data_streams", 0},
        {"async_io", 0},
        {"etags", 1},
        {"mtime_resolution", 0},
        {"ctime", 1},
        {"file_system_type", 0},
        {"folder_notify", 1},
        {"ext_dir_info_win32", 0},
        {"opplocks", 0},
        {"unbuffered_io", 0},
        {"fake_folders", 0},
    }};

std::optional<int32_t> FSProbesController::Find(Key key) const {
  return results_[key];
}

void FSProbesController::Set(Key key, int32_t value) {
  results_[key] = value;
}

void FSProbesController::SetFileSystemType(std::string type) {
  // The text lives outside the results array, whose entry only marks it as present. An empty text
  // counts as present too, so the file system is not asked again.
  fileSystemType_ = std::move(type);
  results_[kFileSystemType] = 1;
}

void FSProbesController::SetPath(const std::string& path, char separator) {
  path_ = path;
  separator_ = separator;
}

void FSProbesController::Init(std::shared_ptr<TransferSettings> settings,
                              std::shared_ptr<ShareContext> share, const std::string& path,
                              char separator, const BencodedDict* config,
                              const std::string& logName) {
  settings_ = std::move(settings);
  share_ = std::move(share);
  SetPath(path, separator);
  logName_ = logName;
  const BencEntity* stored = config != nullptr ? config->Find(kStoredKey) : nullptr;
  // Without a saved dictionary there is no answer to restore either, so making the name is all
  // that is left to do.
  if (stored == nullptr || !stored->IsDict()) {
    AppendPeerIDSuffix();
    return;
  }
  // The name comes from a file anyone may have edited: anything but the
  // agent's own form could point the probes (and their deletes) elsewhere.
  const BencEntity* name = stored->AsDict().Find(kStoredNameKey);
  if (name != nullptr && name->IsString() && IsValidProbeFileName(name->GetStringView())) {
    // Replaces the bare prefix the member starts with. The saved name wins over one made from the
    // PeerID, so a probe file left by an earlier run is still found and removed after the PeerID
    // has changed.
    probeFileName_ = name->GetString();
  } else {
    AppendPeerIDSuffix();
  }
  LoadStored(stored->AsDict());
}

void FSProbesController::AppendPeerIDSuffix() {
  const PeerID empty;
  // A context without a key gives the empty PeerID, so a suffix of the right form is made in that
  // case as well.
  const PeerID& id =
      share_ != nullptr && share_->key != nullptr ? share_->key->GetPeerIDOrEmpty() : empty;
  const uint8_t* bytes = id.data();
  std::string suffix;
  // Joins the last two bytes of the PeerID, the higher one first: 0x0A and 0x3F give 0x0A3F and
  // the name ".fsprobe.0A3F". The padding to four digits is needed, since IsValidProbeFileName
  // accepts no shorter name when this one is read back.
  FormatString(suffix, ".%04X",
               static_cast<uint32_t>(bytes[PeerID::kSize - 2]) << 8 | bytes[PeerID::kSize - 1]);
  // Appends to the current name, so this may run only while the name is still the bare prefix. A
  // second call would add a second suffix, and the saved name would be refused on loading.
  probeFileName_ += suffix;
}

void FSProbesController::LoadStored(const BencodedDict& stored) {
  for (uint32_t key = 0; key < kKeyCount; ++key) {
    const BencEntity* value = stored.Find(kKeys[key].name);
    // A key missing from the configuration stays absent, which is what makes TakeProbes run its
    // probe.
    if (value == nullptr) continue;
    switch (key) {
      case kFileSystemType:
        // A value that is no string becomes the empty text, yet still marks the type as present.
        SetFileSystemType(value->IsString() ? value->GetString() : std::string());
        break;
      case kMtimeResolution:
        // The only answer that is a number of seconds, so it is kept as it is and not reduced to 0
        // or 1.
        results_[key] = value->GetInt(0);
        break;
      default:
        // Any number other than zero counts as yes, so a stored 5 is read as 1 and saved as 1 the
        // next time.
        results_[key] = value->GetInt64(0) != 0 ? 1 : 0;
        break;
    }
  }
}

void FSProbesController::Save(BencStreamWriter& writer) const {
  writer.AddString(kStoredKey);
  writer.AddToken(BencStreamWriter::kDictStart);
  writer.AddString(kStoredNameKey);
  writer.AddString(probeFileName_.c_str());
  for (uint32_t key = 0; key < kKeyCount; ++key) {
    // Leaving the key out keeps "not known" apart from "no" across a restart. Writing the default
    // here would stop the probe from ever running.
    if (!results_[key].has_value()) continue;
    writer.AddString(kKeys[key].name);
    if (key == kFileSystemType) {
      writer.AddString(fileSystemType_.c_str());
    } else {
      writer.AddInt(*results_[key]);
    }
  }
  writer.AddToken(BencStreamWriter::kDictEnd);
}

// Splits without copying: the views point into the caller's text, which must outlive them. "a;;b"
// gives "a", "" and "b", and "a;" gives "a" and "".
std::vector<std::string_view> FSProbesController::SplitEndpointPatterns(std::string_view text) {
  std::vector<std::string_view> patterns;
  for (;;) {
    const size_t end = text.find(';');
    // For the last piece end is npos, and substr then takes all that remains.
    patterns.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return patterns;
    text.remove_prefix(end + 1);
  }
}

const FSBridgeImplBase& FSProbesController::Bridge() const {
  // Callers must have made sure of a bridge. TakeProbes returns before its first use when there is
  // none.
  if (share_ == nullptr || share_->bridge == nullptr) ASSERT_FATAL();
  return *share_->bridge;
}

bool FSProbesController::IsCloudFolder() const {
  // Decided by the path alone, so it can be asked without touching the storage.
  return path_.starts_with("cloud:");
}

std::string FSProbesController::CloudProvider() const {
  return CloudPath(path_, false).GetProvider();
}

std::string FSProbesController::ProbePath() const {
  return JoinDirAndName(path_, probeFileName_);
}

std::string FSProbesController::SeparatedProbePath() const {
  return path_ + separator_ + probeFileName_;
}

bool FSProbesController::DeleteProbeFile() const {
  const std::shared_ptr<SyncHandle> handle = Bridge().CreateHandle(ProbePath(), kFile);
  // Also false when the bridge gives no handle, so callers need no check of their own.
  return handle != nullptr && handle->Delete(false, nullptr);
}

// Makes the file without opening it for data. A file already there can make this fail, which is
// why the probes that use it delete their file on the way out.
bool FSProbesController::CreateEmptyProbeFile(ErrorInfo* error) const {
  const std::shared_ptr<SyncHandle> handle = Bridge().CreateHandle(SeparatedProbePath(), kFile);
  if (handle == nullptr) {
    *error = ErrorInfo::FromSystemError(ENOTSUP);
    return false;
  }
  // The error is written on failure only; after a success the caller must not read it.
  if (handle->CreateItem(false, nullptr)) return true;
  *error = handle->GetLastError();
  return false;
}

void FSProbesController::TakeProbes() {
  if (settings_ == nullptr) ASSERT_FATAL();
  // Set before the early returns below, so IsTaken is true after a skipped run as well.
  taken_ = true;
  // A folder whose storage has no bridge here (a cloud kind without its
  // back-end) has nothing to probe through.
  if (share_ == nullptr || share_->bridge == nullptr) return;
  // The check below also lets a root pass that lies under path_. That happens when the root is a
  // single file: a run for "/data/a.txt" shortens path_ to "/data", and a later run then sees a
  // root that begins with "/data/". An empty root tells nothing and passes too.
  const FSBridgeImplBase& bridge = Bridge();
  // Probes that waited while the folder moved to another root would make
  // their files at the old root's path, reached by name and wherever it
  // leads now.
  if (const auto* local = dynamic_cast<const FSBridgeImpl*>(&bridge);
      local != nullptr && !local->GetRootPath().empty() && path_ != local->GetRootPath() &&
      !local->GetRootPath().starts_with(path_ + separator_)) {
    LogDebug(LogCategory::kFiles, "FC[%s]: skip fs probes, path \"%s\" is no longer the root",
             logName_.c_str(), path_.c_str());
    return;
  }
  // The probes are the folder's work wherever they are taken.
  const CloudRequestsFor requests(path_);
  const SyncFileInfo folder = bridge.CreateFileInfo(path_, 0);
  if (!folder.Exists()) {
    LogDebug(LogCategory::kFiles, "FC[%s]: skip fs probes, path \"%s\" does not exist",
             logName_.c_str(), path_.c_str());
    return;
  }
  if (!folder.IsDirectory()) {
    const PathVector parsed = PathVector::FromString(path_, separator_);
    // A probe file cannot be made inside a file, so the parent folder stands in for it. The change
    // stays in path_ after the run. A path of one component has no parent to take and is kept.
    if (parsed.Size() > 1) path_ = parsed.GetParentPath();
  }
  LogDebug(LogCategory::kFiles, "FC[%s]: will take fs probes in path \"%s\"", logName_.c_str(),
           path_.c_str());
  if (path_.empty()) ASSERT_FATAL();

  // The order of these calls matters. The modification-time probe must precede the creation-time
  // probe, which takes its tolerance from it, and the file-system type must be set before folder
  // notification is judged.
  if (!Find(kOpenCreateNewApi)) ProbeExclusiveCreate();
  if (!Find(kAlternateDataStreams)) ProbeStreams();
  if (!Find(kAsyncIo)) ProbeAsyncIo();
  if (!Find(kMtimeResolution)) ProbeMtimeResolution();
  if (!Find(kETags)) ProbeETags();
  if (!Find(kCtime)) ProbeCtime();
  if (!Find(kFileSystemType)) SetFileSystemType(bridge.GetFileSystemName(path_));
  if (!Find(kFolderNotify)) {
    // No experiment here: the file-system name decides. "nfs4" gives 0 and "ext4" gives 1.
    Set(kFolderNotify, !Find(kFileSystemType) || !IsNfsName(fileSystemType_));
  }
  // This answer and the next are fixed at 0 without an experiment. Setting them makes them
  // present, so they are saved like the others.
  if (!Find(kExtDirInfoWin32)) Set(kExtDirInfoWin32, 0);
  if (!Find(kOpplocks)) Set(kOpplocks, 0);
  if (!Find(kUnbufferedIo)) ProbeUnbufferedIo();
  if (!Find(kFakeFolders)) ProbeFakeFolders();
  // Whatever the probes left behind.
  DeleteProbeFile();
}

void FSProbesController::ProbeExclusiveCreate() {
  // The answer stays absent for cloud folders, and readers get the default of 1.
  if (IsCloudFolder()) return;
  const FSBridgeImplBase& bridge = Bridge();
  const std::string probePath = ProbePath();
  const char* log = logName_.c_str();
  // The experiment means something only if the name is free. With a leftover file, EEXIST would be
  // the correct reply and would be taken for a failure of the storage.
  if (bridge.CreateFileInfo(probePath, 0).Exists()) {
    LogDebug(LogCategory::kFiles,
             "FC[%s]: found supposedly unexisting file while trying to take o_excl fs probe on "
             "path: \"%s\"",
             log, probePath.c_str());
    if (!DeleteProbeFile()) {
      LogDebug(LogCategory::kFiles, "FC[%s]: unable to remove file to take o_excl fs probe", log);
      return;
    }
  }
  std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(probePath, kFile);
  if (handle == nullptr) return;
  // Only EEXIST fails the probe: the name was free a moment ago, so that error shows that the
  // storage objects to a file the open itself has made. Other errors say nothing against exclusive
  // creation and count as passed.
  if (handle->Open(kOpenCreateNew) || handle->GetLastError().system_error != EEXIST) {
    LogDebug(LogCategory::kFiles, "FC[%s]: o_excl fs probe passed", log);
    Set(kOpenCreateNewApi, 1);
  } else {
    const ErrorInfo error = handle->GetLastError();
    LogDebug(LogCategory::kFiles,
             "FC[%s]: unable to open handle %d, error %O, while trying to take o_excl fs probe "
             "on path: %s",
             log, 0, &error, probePath.c_str());
    // Tells in the log whether the refused open left a file behind. The answer does not depend on
    // it.
    if (!bridge.IsNotFound(probePath)) {
      LogDebug(LogCategory::kFiles,
               "FC[%s]: found file which shouldn't be created, while trying to take o_excl fs "
               "probe on path: %s",
               log, probePath.c_str());
    }
    LogDebug(LogCategory::kFiles, "FC[%s]: o_excl fs probe failed", log);
    Set(kOpenCreateNewApi, 0);
  }
  // The handle is closed before the file is removed through a second one.
  handle->Close();
  if (!DeleteProbeFile()) {
    LogDebug(LogCategory::kFiles, "FC[%s]: unable to remove file after taking o_excl fs probe",
             log);
  }
}

void FSProbesController::ProbeStreams() {
  const FSBridgeImplBase& bridge = Bridge();
  // Leaves the answer absent, which reads as 0.
  if (!bridge.SupportsStreams()) return;
  const char* log = logName_.c_str();
  ErrorInfo error;
  if (!CreateEmptyProbeFile(&error)) {
    LogDebug(LogCategory::kFiles, "FC[%s]: unable to create file to take stream probe, error - %O",
             log, &error);
    return;
  }
  // The answer is no until proven otherwise: each failing exit below can simply return, and only a
  // matching entry in the listing turns it into 1. The exit above comes before this line because a
  // file that cannot be made says nothing about streams.
  Set(kAlternateDataStreams, 0);
  // A stream is addressed as if it were an item below its file: the file's path, the separator,
  // then the stream's name.
  const std::string streamPath = SeparatedProbePath() + separator_ + kStreamName;
  std::shared_ptr<SyncHandle> stream = bridge.CreateHandle(streamPath, kStream);
  if (stream == nullptr || !stream->Open(kOpenReplace)) {
    const ErrorInfo failure =
        stream != nullptr ? stream->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
    LogDebug(LogCategory::kFiles,
             "FC[%s]: unable to open stream handle to take stream probe, error - %O", log,
             &failure);
    DeleteProbeFile();
    return;
  }
  // A short write counts as a failure even when part of the data was taken.
  if (stream->Write(kStreamData, kStreamDataSize) < kStreamDataSize) {
    const ErrorInfo failure = stream->GetLastError();
    LogDebug(LogCategory::kFiles,
             "FC[%s]: unable to write to stream while taking stream probe, error - %O", log,
             &failure);
    stream->Close();
    DeleteProbeFile();
    return;
  }
  // The close writes the stream.
  stream->Close();
  // An error may appear only now, so a successful Write alone does not prove that the stream was
  // stored.
  if (stream->GetLastError().IsError()) {
    const ErrorInfo failure = stream->GetLastError();
    LogDebug(LogCategory::kFiles,
             "FC[%s]: unable to flush stream buffer while taking stream probe, error - %O", log,
             &failure);
    DeleteProbeFile();
    return;
  }
  SyncFileInfo info = bridge.CreateFileInfo(SeparatedProbePath(), 1);
  if (!info.ListStreams()) {
    const ErrorInfo failure = info.GetError();
    LogDebug(LogCategory::kFiles,
             "FC[%s]: unable to list file streams while taking stream probe, error - %O", log,
             &failure);
    DeleteProbeFile();
    return;
  }
  // The streams have already been read into info, so the file can go before they are searched.
  DeleteProbeFile();
  // Listings name user attributes without their namespace.
  const std::string_view listedName = ListedExtendedAttributeName(kStreamName);
  for (const FileInfoImplBase::Stream& listed : info.GetStreams()) {
    // The size is compared as well as the name, so a stream that was created but lost its data
    // does not count as support.
    if (listed.name == listedName && listed.size == kStreamDataSize) {
      LogDebug(LogCategory::kFiles,
               "FC[%s]: stream probe taken, alternate streams (xattrs) supported", log);
      Set(kAlternateDataStreams, 1);
      return;
    }
  }
  LogDebug(LogCategory::kFiles,
           "FC[%s]: unable to find probe stream, marking streams as unsupported", log);
}

void FSProbesController::ProbeAsyncIo() {
  // Left absent for cloud folders, which reads as 0.
  if (IsCloudFolder()) return;
#if defined(QM_THREAD_SANITIZER)
  // A ThreadSanitizer test build cannot run the probe: the C library runs AIO
  // completions on threads it starts out of the sanitizer's sight, which
  // crash it. Such a build takes the result the other builds measure here.
  Set(kAsyncIo, 1);
  return;
#endif
  const FSBridgeImplBase& bridge = Bridge();
  const char* log = logName_.c_str();
  const std::string probePath = ProbePath();
  uint8_t written[kAsyncDataSize];
  // Fresh random bytes ensure that the comparison at the end cannot succeed on the content of an
  // older probe file.
  RandomBytes(written, sizeof(written));
  // Declared before the handles: their requests end before it goes.
  ProbeCompletion completion;

  std::shared_ptr<SyncHandle> writer = bridge.CreateAsyncFileHandle(probePath, &completion);
  if (writer == nullptr || !writer->Open(kOpenReplace)) {
    const ErrorInfo failure =
        writer != nullptr ? writer->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io open (write) failed - %O", log, &failure);
    // A failed open leaves the answer absent, so the probe is tried again at the next run. From
    // here on, a failed request sets it to 0.
    return;
  }
  IOResult result;
  // Zero means that the request has started. From then until Wait returns, the buffer and result
  // belong to the request and must stay alive. Any other value means that nothing is under way, so
  // waiting would never end.
  const uint32_t started = writer->WriteAsync(written, kAsyncDataSize, 0, &result);
  if (started != 0) {
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io write failed - %d", log,
               static_cast<int>(started));
    Set(kAsyncIo, 0);
    return;
  }
  completion.Wait();
  if (result.error.IsError()) {
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io write failed 2 - %O", log, &result.error);
    Set(kAsyncIo, 0);
    return;
  }
  // A request may end without an error and still have moved fewer bytes than asked.
  if (result.count != kAsyncDataSize) {
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io write failed, written %u of %z bytes", log,
               result.count, static_cast<uint64_t>(kAsyncDataSize));
    Set(kAsyncIo, 0);
    return;
  }

  // A second handle reads the data back, so the check does not depend on the state of the writer.
  // The completion can be shared because the first Wait has used up the write's signal.
  std::shared_ptr<SyncHandle> reader = bridge.CreateAsyncFileHandle(probePath, &completion);
  if (reader == nullptr || !reader->Open(kOpenRead)) {
    const ErrorInfo failure =
        reader != nullptr ? reader->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io open (read) failed - %O", log, &failure);
    return;
  }
  uint8_t read[kAsyncDataSize] = {};
  // Clears the outcome of the write. Its count of 32 would otherwise look like a full read if the
  // read left the field alone.
  result = IOResult();
  const uint32_t readStarted = reader->ReadAsync(read, kAsyncDataSize, 0, &result);
  if (readStarted != 0) {
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io read failed - %d", log,
               static_cast<int>(readStarted));
    Set(kAsyncIo, 0);
    return;
  }
  completion.Wait();
  if (result.error.IsError()) {
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io read failed 2 - %O", log, &result.error);
    Set(kAsyncIo, 0);
  } else if (result.count != kAsyncDataSize) {
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io read failed, read %u of %z bytes", log,
               result.count, static_cast<uint64_t>(kAsyncDataSize));
    Set(kAsyncIo, 0);
  } else if (memcmp(read, written, kAsyncDataSize) != 0) {
    const ByteVector readBytes(read, kAsyncDataSize);
    const ByteVector writtenBytes(written, kAsyncDataSize);
    LogMessage(LogCategory::kFiles, "FC[%s]: async_io read failed, data mismatch, %O != %O", log,
               &readBytes, &writtenBytes);
    Set(kAsyncIo, 0);
  } else {
    LogDebug(LogCategory::kFiles, "FC[%s]: async_io probe taken successfully", log);
    Set(kAsyncIo, 1);
  }
}

// Only for cloud folders whose storage has an endpoint; anything else ends the program.
std::string FSProbesController::CloudEndpointHost() const {
  std::optional<std::string> endpoint = CloudStorage::Instance().GetEndpointHost(path_);
  // The bridge factory makes cloud bridges for the five providers only.
  if (!endpoint.has_value()) ASSERT_FATAL();
  return *endpoint;
}

void FSProbesController::ProbeMtimeResolution() {
  const char* log = logName_.c_str();
  // For cloud folders the provider decides and no file is made. Providers not named here leave the
  // answer absent, which reads as 0.
  if (IsCloudFolder()) {
    const std::string provider = CloudProvider();
    if (provider == "s3") {
      const std::string endpoint = CloudEndpointHost();
      if (endpoint == CloudEndpoints::kS3) {
        Set(kMtimeResolution, 0);
      } else {
        LogMessage(LogCategory::kFiles,
                   "FC[%s]: set mtime resolution to 2 for non-default s3 endpoint %S", log,
                   endpoint.c_str());
        // A tolerance of one second is what a two-second storage needs.
        Set(kMtimeResolution, 1);
      }
    } else if (provider == "od" || provider == "af") {
      Set(kMtimeResolution, 0);
    }
    return;
  }
  const FSBridgeImplBase& bridge = Bridge();
  ErrorInfo error;
  if (!CreateEmptyProbeFile(&error)) {
    LogDebug(LogCategory::kFiles, "FC[%s]: unable to create file to take mtime probe, error - %O",
             log, &error);
    return;
  }
  const std::string probePath = SeparatedProbePath();
  std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(probePath, kFile);
  int64_t resolution = 0;
  bool matched = false;
  // Sets one second after another until one is read back unchanged, and keeps the largest
  // difference met before that. A storage that rounds down to even seconds turns 1000000001 into
  // 1000000000, a difference of 1, and keeps 1000000002, so the result is 1. One that rounds down
  // to tens misses by 1 up to 9 and matches at 1000000010, giving 9.
  for (int64_t expected = kProbeTime; expected <= kProbeTimeLast; ++expected) {
    ErrorInfo failure;
    if (!handle->SetFileTimes(expected, -1, &failure)) {
      LogMessage(LogCategory::kFiles, "FC[%s]: Failed to check modification time resolution  - %d",
                 log, failure.system_error);
      // Drops the differences found so far, since the series was cut short before a match.
      resolution = 0;
      break;
    }
    const int64_t actual = bridge.CreateFileInfo(probePath, 0).GetMTime();
    if (actual == expected) {
      matched = true;
      break;
    }
    LogMessage(LogCategory::kFiles,
               "FC[%s]: mtime probe step, res = %u, actual_mtime = %u, expected_mtime = %u", log,
               static_cast<uint32_t>(resolution), static_cast<uint32_t>(actual),
               static_cast<uint32_t>(expected));
    // The direction of the rounding does not matter, so the absolute difference is taken.
    resolution = std::max(resolution, std::abs(actual - expected));
  }
  // A storage that never keeps the time set tells nothing of its resolution.
  if (!matched) resolution = 0;
  // The difference is a 64-bit number and the results hold 32 bits, so a wildly wrong time is
  // capped instead of wrapping round.
  Set(kMtimeResolution, static_cast<int32_t>(std::min<int64_t>(resolution, INT32_MAX)));
  DeleteProbeFile();
}

void FSProbesController::ProbeETags() {
  if (!IsCloudFolder()) {
    // Local folders have no entity tags, so this is a real answer and not an absent one, which
    // would read as 1.
    Set(kETags, 0);
    return;
  }
  const std::string endpoint = CloudEndpointHost();
  // Must stay a named variable: the patterns below are views into it.
  const std::string setting = settings_->GetString(TransferSettings::kEtagDisableEndpoints);
  for (std::string_view pattern : SplitEndpointPatterns(setting)) {
    if (WildcardMatch(pattern, endpoint)) {
      // A copy for the log, which needs a terminated string; the view may end in the middle of the
      // setting.
      const std::string patternText(pattern);
      LogMessage(LogCategory::kFiles,
                 "FC[%s]: mark etags as unsupported, endpoint \"%s\" matches pattern \"%s\"",
                 logName_.c_str(), endpoint.c_str(), patternText.c_str());
      Set(kETags, 0);
      // The first matching pattern decides, so the order of the patterns affects only which one is
      // logged.
      return;
    }
  }
  Set(kETags, 1);
}

void FSProbesController::ProbeCtime() {
  const FSBridgeImplBase& bridge = Bridge();
  // Leaves the answer absent, which reads as 1.
  if (!bridge.SupportsSetFileTimes()) return;
  const char* log = logName_.c_str();
  if (IsCloudFolder()) {
    const std::string provider = CloudProvider();
    if (provider == "od" || provider == "af") {
      // These two providers are taken to keep creation times without trying it.
      Set(kCtime, 1);
      return;
    }
  }
  ErrorInfo error;
  if (!CreateEmptyProbeFile(&error)) {
    LogDebug(LogCategory::kFiles, "FC[%s]: unable to create file to take mtime probe, error - %O",
             log, &error);
    return;
  }
  const std::string probePath = SeparatedProbePath();
  std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(probePath, kFile);
  ErrorInfo failure;
  // Sets both times in one call, the modification time first. The creation time is the earlier of
  // the two.
  if (!handle->SetFileTimes(kCtimeProbeMtime, kProbeTime, &failure)) {
    Set(kCtime, 0);
    LogMessage(LogCategory::kFiles, "FC[%s]: unable to set mtime&ctime on probe file - %u", log,
               static_cast<uint32_t>(failure.system_error));
    DeleteProbeFile();
    return;
  }
  // The mtime probe leaves no resolution when its file could not be made
  // (one already there): judged then with no tolerance.
  const int64_t tolerance = Find(kMtimeResolution).value_or(0);
  const SyncFileInfo info = bridge.CreateFileInfo(probePath, 0);
  if (info.GetError().IsError()) {
    LogMessage(LogCategory::kFiles,
               "FC[%s]: unable to query probe file attributes while taking ctime probe - %O", log,
               &info.GetError());
    DeleteProbeFile();
    // A failed query says nothing about the creation time, so the answer stays absent.
    return;
  }
  const int64_t creationTime = info.GetCreationTime();
  // Tested before the comparison, so that a time the storage does not supply gets its own log
  // message.
  if (creationTime == -1) {
    LogMessage(LogCategory::kFiles, "FC[%s]: probe file has invalid ctime, marking as unsupported",
               log);
    Set(kCtime, 0);
  } else if (std::abs(creationTime - kProbeTime) > tolerance) {
    LogMessage(LogCategory::kFiles,
               "FC[%s]: probe file ctime differs from expected, %t != %t (res = %d)", log,
               static_cast<uint64_t>(creationTime), static_cast<uint64_t>(kProbeTime),
               static_cast<int>(tolerance));
    Set(kCtime, 0);
  } else {
    Set(kCtime, 1);
  }
  DeleteProbeFile();
}

void FSProbesController::ProbeUnbufferedIo() {
  if (IsCloudFolder()) {
    // Cloud folders have no local file to open in this way, so the answer is a definite no.
    Set(kUnbufferedIo, 0);
    return;
  }
  const char* log = logName_.c_str();
  const char* key = kKeys[kUnbufferedIo].name;
  const std::string probePath = ProbePath();
  std::shared_ptr<SyncHandle> handle = Bridge().CreateHandle(probePath, kFile);
  // Unbuffered is O_DIRECT here: a file system that refuses it fails the
  // open, and every transfer needs page-aligned buffers and lengths.
  if (handle == nullptr || !handle->Open(kOpenReplace, true, O_DIRECT)) {
    const ErrorInfo failure =
        handle != nullptr ? handle->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
    LogMessage(LogCategory::kFiles,
               "FC[%s]: mark %S as unsupported, unable to open file \"%s\", error %O", log, key,
               probePath.c_str(), &failure);
    Set(kUnbufferedIo, 0);
    return;
  }
  SharedBufferPool::Ref written(SharedBufferPool::Alloc(kUnbufferedDataSize, 0));
  SharedBufferPool::Ref read(SharedBufferPool::Alloc(kUnbufferedDataSize, 0));
  // Without memory the experiment cannot run.
  if (written == nullptr || read == nullptr) return;
  ReadRandomBytes(written->Data(), kUnbufferedDataSize);
  // The returned count is not looked at: the handle's error is checked next, and the comparison
  // after the read judges the data itself.
  handle->Write(written->Data(), kUnbufferedDataSize);
  if (handle->GetLastError().IsError()) {
    const ErrorInfo failure = handle->GetLastError();
    LogMessage(LogCategory::kFiles,
               "FC[%s]: mark %S as unsupported, unable to write to file \"%s\", error %O", log, key,
               probePath.c_str(), &failure);
    Set(kUnbufferedIo, 0);
    return;
  }
  // Without an IOResult the return value is used as the number of bytes read. In the asynchronous
  // probe the same method's return value is an error code, with zero for success.
  const uint32_t count = handle->ReadAsync(read->Data(), kUnbufferedDataSize, 0, nullptr);
  // A failed read also reads short: its error says more than a mismatch.
  if (handle->GetLastError().IsError()) {
    const ErrorInfo failure = handle->GetLastError();
    LogMessage(LogCategory::kFiles,
               "FC[%s]: mark %S as unsupported, unable to read from file \"%s\", error %O", log,
               key, probePath.c_str(), &failure);
    Set(kUnbufferedIo, 0);
  } else if (count < kUnbufferedDataSize ||
             memcmp(read->Data(), written->Data(), kUnbufferedDataSize) != 0) {
    LogMessage(LogCategory::kFiles,
               "FC[%s]: mark %S as unsupported, read data mismatch for file \"%s\"", log, key,
               probePath.c_str());
    Set(kUnbufferedIo, 0);
  } else {
    // The file is left in place on this path too; TakeProbes removes it at its end.
    Set(kUnbufferedIo, 1);
  }
}

void FSProbesController::ProbeFakeFolders() {
  const FSBridgeImplBase& bridge = Bridge();
  // A bridge with folders of its own needs no experiment. The probe is for storages where a folder
  // has to be imitated by an item.
  if (bridge.SupportsFolders()) {
    Set(kFakeFolders, 1);
    return;
  }
  const char* log = logName_.c_str();
  const char* key = kKeys[kFakeFolders].name;
  const std::string probePath = ProbePath();
  std::shared_ptr<SyncHandle> folder = bridge.CreateHandle(probePath, kFolder);
  if (folder == nullptr ||
      (!folder->CreateItem(false, nullptr) && folder->GetLastError().system_error != EEXIST)) {
    const ErrorInfo failure =
        folder != nullptr ? folder->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
    // A storage that could not be reached (no or wrong credentials yet, a
    // service failing) says nothing of its folders: the probe stays untaken
    // and the next start takes it again. Marked unsupported for good, the
    // folder's empty folders were never made there, and their deletion
    // reached the other agents.
    if (failure.sync_error == SE_FS_CLOUD_ERROR || failure.http_code != 0) {
      LogMessage(LogCategory::kFiles,
                 "FC[%s]: %S probe left untaken, unable to create folder \"%s\", error %O", log,
                 key, probePath.c_str(), &failure);
      // Returning without Set is what keeps the question open: the results, and with them the
      // saved configuration, get no entry.
      return;
    }
    LogMessage(LogCategory::kFiles,
               "FC[%s]: mark %S as unsupported, unable to create folder \"%s\", error %O", log, key,
               probePath.c_str(), &failure);
    Set(kFakeFolders, 0);
    return;
  }
  // Only the folder it made: whatever a service lists below the probe's
  // name is no file of the probe's, and a listing that never ends would
  // hold the probe deleting for ever.
  ErrorInfo failure;
  // A failed deletion is only logged. The folder could be made, and that was the question.
  if (!folder->Delete(false, &failure)) {
    LogMessage(LogCategory::kFiles,
               "FC[%s]: unable to delete folder \"%s\" after taking %S probe, error %O", log,
               probePath.c_str(), key, &failure);
  }
  Set(kFakeFolders, 1);
}
