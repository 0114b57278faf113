// Hosts one files controller over a folder inside a started agent, for the
// tests of a folder's start, saves, stop, kill and restart before the sync
// folders that will own controllers exist.
//
//   qm-folder-host --host-folder <R> --host-state <file> [--host-set name=value]...
//                  [--host-job-id <n>] [--host-entries <n>] [--host-churn <n>]
//                  <agent options>
//
// The agent starts as it always does (storage folder, log, core thread and
// pools). A stand-in transfer then owns the controller: it configures it from
// the stored state file (a new folder when the file is missing), hears its
// notices in place of a transfer (each one logged as "FolderHost: <notice>"),
// calls its per-second work from the core manager's second tick and writes
// the folder's key and "fc" dictionary back to the state file as a transfer
// writes them to sync.dat. At the agent's orderly stop it hands the
// controller to the core manager, which saves and closes it.
//
// Until scans exist, --host-entries puts that many file entries into the
// tree once the folder is initialised (folders "dK" of 1000 files "dK/fI"),
// marked modified as indexing will mark them, and --host-churn changes that
// many of them every second.
//
// Until the torrent engine brings data, --host-downloads <n> finishes n
// downloads through a download file ("dl/sI") and n held in memory
// ("dl/dI") over the files already there, as finished torrents hand them to
// the controller: each file's entry (made once, recording what is on disk as
// its previous version) gets the new content of DownloadContent, and every
// entry not yet complete is handed over again at each start, its download
// file written anew where it is missing, as a torrent would fetch it again.
// The entries are saved before the hand-over, and the file "<state>.handing"
// appears as it begins.
//
// --host-peer-folder <R2> --host-peer-state <file2> hosts a second folder of
// the same share beside the first, under a peer id of its own (the agent's
// with its last byte changed), each the other's peer over in-process pipes.
// Once both have scanned, the first asks the second for a merge, then the
// second the first; each end is logged as "FolderHost: merge <from> into
// <to> finished with <code>" and the last as "FolderHost: merges done, root
// hashes equal" (or "differ").
//
// --host-new-downloads <n> hands over n downloads held in memory into the
// empty folder "new" (folders "new/K" of 200 files "new/K/fI", 10,240 bytes
// each) once, and logs "FolderHost: completed <n> new downloads in <us> us"
// from the first hand-over to the last completion, for the benchmark.
//
// --host-move-received <n>, once the folder is initialised and its
// controller idle, writes n received files into the controller's
// "tmp_files" (folders "dK" of 1000 files "dK/fI", 10,240 bytes each), gives
// each its entry in the tree, and moves them into the folder as a slave
// transfer job does (MoveTransferJobFilesToOriginalDestinationJob); the end
// is logged as "FolderHost: move finished - <1 or 0>", for the benchmark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../HostedAgent.h"
#include "FolderHostPipes.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "net/util/SockAddr.h"
#include "torrent/BaseTorrentFile.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"

namespace {

struct HostOptions {
  std::string folder;
  std::string statePath;
  std::vector<std::pair<std::string, std::string>> settings;
  uint64_t jobId = 0;
  uint64_t entries = 0;
  uint64_t churn = 0;
  uint64_t downloads = 0;
  uint64_t newDownloads = 0;
  uint64_t moveReceived = 0;
  std::string peerFolder;
  std::string peerStatePath;
};

// Takes the host's own options out of argv; the rest goes to the agent.
bool TakeHostOptions(std::vector<char*>& args, HostOptions& options) {
  std::vector<char*> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    const bool hasValue = i + 1 < args.size();
    auto value = [&]() { return std::string(args[++i]); };
    if (arg == "--host-folder" && hasValue) {
      options.folder = value();
    } else if (arg == "--host-state" && hasValue) {
      options.statePath = value();
    } else if (arg == "--host-set" && hasValue) {
      const std::string setting = value();
      const size_t equals = setting.find('=');
      if (equals == std::string::npos) return false;
      options.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    } else if (arg == "--host-job-id" && hasValue) {
      options.jobId = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--host-entries" && hasValue) {
      options.entries = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--host-churn" && hasValue) {
      options.churn = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--host-downloads" && hasValue) {
      options.downloads = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--host-new-downloads" && hasValue) {
      options.newDownloads = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--host-move-received" && hasValue) {
      options.moveReceived = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--host-peer-folder" && hasValue) {
      options.peerFolder = value();
    } else if (arg == "--host-peer-state" && hasValue) {
      options.peerStatePath = value();
    } else {
      rest.push_back(args[i]);
    }
  }
  args.swap(rest);
  return !options.folder.empty() && !options.statePath.empty() &&
         options.peerFolder.empty() == options.peerStatePath.empty();
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return bytes;
}

// Written beside the file, flushed (unless flush is false: a kill of the
// process alone cannot lose what is written) and renamed over it: a kill
// leaves the old state or the new one, never a part.
bool WriteWholeFile(const std::string& path, std::string_view bytes, bool flush = true) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  const bool ok = done == bytes.size() && (!flush || fsync(fd) == 0);
  close(fd);
  return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

bool WriteWholeFile(const std::string& path, const ByteVector& bytes, bool flush = true) {
  return WriteWholeFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), flush);
}

constexpr size_t kDownloadSize = 10000;

// The new content of download "dl/<kind><index>": kDownloadSize bytes that
// name it. Doubled rather than appended a name at a time: the host makes a
// thousand of them at each start.
std::string DownloadContent(char kind, uint64_t index) {
  std::string content = std::string(1, kind) + std::to_string(index) + " ";
  while (content.size() < kDownloadSize) content += content;
  content.resize(kDownloadSize);
  return content;
}

// Hears the controller in place of a transfer: logs the notices tests look
// for, answers the rest as the stub does.
class RecordingListener : public FilesControllerListenerStub {
 public:
  explicit RecordingListener(uint64_t jobId) : jobId_(jobId) {}

  void OnFilesControllerInitialized(SyncFilesController*) override {
    LogAlways("FolderHost: OnFilesControllerInitialized");
    initialized = true;
  }
  void OnLocalFileAdded(SyncFileEntry* entry) override { Log("OnLocalFileAdded", entry); }
  void OnLocalFileUpdated(SyncFileEntry* entry) override { Log("OnLocalFileUpdated", entry); }
  void OnLocalFileDeleted(SyncFileEntry* entry) override { Log("OnLocalFileDeleted", entry); }
  bool OnFileError(SyncFileEntry* entry, uint32_t errorKind) override {
    LogAlways("FolderHost: OnFileError %s %u",
              entry != nullptr ? entry->GetRelativePath().c_str() : "", errorKind);
    return true;
  }
  void OnFileSkipped(const std::string& path, const std::string& reason) override {
    LogAlways("FolderHost: OnFileSkipped %s (%s)", path.c_str(), reason.c_str());
  }
  void OnTreeHashUpdated() override { LogAlways("FolderHost: OnTreeHashUpdated"); }
  uint64_t GetJobId() override { return jobId_; }
  // A merge's held answer goes out through the transfer that merges.
  void OnExclusiveMergeResumed() override {
    if (merging != nullptr) merging->OnExclusiveMergeResumed();
  }
  void OnFileDownloadCompleted(SyncFileEntry*, uint32_t) override {
    if (awaited_ == 0 || ++completed_ != awaited_) return;
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - awaitedSince_);
    LogAlways("FolderHost: completed %Lu new downloads in %Lu us", awaited_,
              static_cast<uint64_t>(spent.count()));
  }
  // The next count completions are timed from now.
  void AwaitDownloads(uint64_t count) {
    awaited_ = count;
    completed_ = 0;
    awaitedSince_ = std::chrono::steady_clock::now();
  }

  bool initialized = false;
  BaseTransfer* merging = nullptr;

 private:
  static void Log(const char* notice, SyncFileEntry* entry) {
    LogAlways("FolderHost: %s %s", notice,
              entry != nullptr ? entry->GetRelativePath().c_str() : "");
  }

  uint64_t jobId_;
  uint64_t awaited_ = 0;
  uint64_t completed_ = 0;
  std::chrono::steady_clock::time_point awaitedSince_;
};

// The transfer that owns the hosted controller. Core thread.
// A finished download as the engine hands it over: its kind, its folder, and
// the data in memory or the download file it left.
class HostedTorrent : public BaseTorrentFile {
 public:
  HostedTorrent(int32_t kind, std::shared_ptr<SyncFilesController> controller, std::string fullPath,
                ByteVector data, std::string transferPath)
      : BaseTorrentFile(nullptr),
        kind_(kind),
        data_(std::move(data)),
        transferPath_(std::move(transferPath)) {
    name_ = std::move(fullPath);
    controller_ = std::move(controller);
  }
  int32_t GetType() const override { return kind_; }
  void OnMetadataLoaded() override {}
  void Start() override {}
  void Remove(const std::string&) override { removed_.store(true, std::memory_order_release); }
  void OnTick() override {}
  void LogStatus() override {}
  bool NeedsPeers() const override { return false; }
  bool CanUnload() const override { return false; }
  bool ConnectPeer(const std::shared_ptr<SyncPeer>&) override { return false; }
  void DisconnectPeers(const std::string&) override {}
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override { return {}; }
  uint64_t GetBytesLeft() const override { return 0; }
  std::string GetTransferPath() const override { return transferPath_; }
  std::span<const uint8_t> GetReceivedData() const override {
    return std::span<const uint8_t>(data_.data(), data_.size());
  }

 private:
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                             const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) override {}

  const int32_t kind_;
  const ByteVector data_;
  const std::string transferPath_;
};

class HostMergePair;

class HostTransfer : public BaseTransfer {
 public:
  // A second folder takes the share's key from keySource at its start.
  explicit HostTransfer(HostOptions options, const HostTransfer* keySource = nullptr)
      : BaseTransfer(kSyncFolder),
        options_(std::move(options)),
        listener_(options_.jobId),
        keySource_(keySource) {}
  ~HostTransfer() override;

  // The first folder, and the second beside it when the options name one.
  bool Open() {
    if (!OpenFolder()) return false;
    if (options_.peerFolder.empty()) return true;
    HostOptions second = options_;
    second.folder = options_.peerFolder;
    second.statePath = options_.peerStatePath;
    second.peerFolder.clear();
    second.peerStatePath.clear();
    second.entries = second.churn = second.downloads = second.newDownloads = 0;
    second.moveReceived = 0;
    auto peerSide = std::make_unique<HostTransfer>(std::move(second), this);
    if (!peerSide->OpenFolder()) return false;
    // The core manager ticks, scans, stops and deletes it as it does the
    // first.
    peerSide_ = peerSide.get();
    if (!SyncManager::Instance()->AddTransfer(peerSide.release())) return false;
    mergePair_ = std::make_unique<HostMergePair>(*this, *peerSide_);
    if (pipes != nullptr) return true;
    LogAlways("FolderHost: a second folder needs a build with the test support");
    return false;
  }

  bool ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory, TunnelCommand) override {
    return pipes != nullptr && other != nullptr &&
           pipes->Connect(*other, folderKey->GetPeerIDOrEmpty(), factory);
  }
  bool IsReady() const { return listener_.initialized && filesController != nullptr; }

  // Set by the merge pair: the folder this one merges with, and the pipes.
  HostTransfer* other = nullptr;
  HostPipes* pipes = nullptr;

  bool OpenFolder() {
    SyncManager* manager = SyncManager::Instance();
    settings = std::make_shared<TransferSettings>(manager->GetRunContext()->settings.Get());
    for (const auto& [name, value] : options_.settings) {
      const int64_t index = settings->FindIndex(name);
      if (index < 0 || !settings->SetValueFromText(static_cast<uint64_t>(index), value.c_str())) {
        LogAlways("FolderHost: cannot set %s to \"%s\"", name.c_str(), value.c_str());
        return false;
      }
    }
    folderPath = options_.folder;
    mcInfo.jobId = static_cast<int64_t>(options_.jobId);

    const std::string stored = ReadWholeFile(options_.statePath);
    BencEntity state = stored.empty() ? BencEntity(BENC_DICT)
                                      : BencodedDict::FromBytes(stored.data(), stored.size());
    if (!state.IsDict()) state = BencEntity(BENC_DICT);
    const ByteVector storedShareId = state.AsDict().GetBytes("share_id");
    const BencEntity* keyDict = state.AsDict().Find("key");
    if (keyDict != nullptr && keyDict->IsDict() && !storedShareId.empty()) {
      folderKey = FolderKey::FromDict(keyDict->AsDict(), storedShareId, true);
    }
    const bool newFolder = folderKey == nullptr;
    if (newFolder && keySource_ != nullptr) {
      BencEntity shared(BENC_DICT);
      if (keySource_->folderKey->WriteStored(shared.AsDict())) {
        folderKey = FolderKey::FromDict(shared.AsDict(), keySource_->shareId, true);
      }
      if (folderKey == nullptr) return false;
    } else if (newFolder) {
      folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    }
    PeerID own = PeerID::GetCurrent();
    if (keySource_ != nullptr) {
      // The second folder stands for another agent of the share.
      uint8_t bytes[PeerID::kSize];
      std::memcpy(bytes, own.data(), sizeof bytes);
      bytes[PeerID::kSize - 1] ^= 0x5A;
      own = PeerID::FromBytes(bytes, sizeof bytes);
    }
    folderKey->SetPeerID(own);
    shareId = folderKey->GetShareId();

    filesController = SyncFilesController::Create(settings, nullptr, 0);
    if (filesController == nullptr) return false;
    filesController->runContext = manager->GetRunContext();
    const BencEntity* fc = state.AsDict().Find("fc");
    Configure(newFolder || fc == nullptr || !fc->IsDict() ? nullptr : &fc->AsDict());
    return true;
  }

  void SecondsTick() override {
    if (filesController == nullptr) return;
    // A folder with a peer runs the transfer's whole second, which ends
    // merges whose connection went.
    if (other != nullptr) {
      BaseTransfer::SecondsTick();
    } else {
      filesController->OnTransferTick();
    }
    if (listener_.initialized) {
      if (!entriesAdded_) AddEntries();
      if (!downloadsHandedOver_) HandOverDownloads();
      if (!newDownloadsHandedOver_) HandOverNewDownloads();
      if (!moveQueued_ && filesController->IsIdle()) MoveReceived();
      Churn();
    }
    // As a transfer marks sync.dat dirty: at once when the folder came up,
    // then now and then.
    if (listener_.initialized != savedInitialized_ || ++ticksSinceSave_ >= 10) SaveState();
    if (mergePair_ != nullptr) StepMerges();
  }

  void Shutdown() override {
    if (mergePair_ != nullptr) StopMerges();
    if (filesController == nullptr) return;
    SaveState();
    LogAlways("FolderHost: unloading the folder");
    // The controller outlives this transfer until it is saved: what it still
    // tells goes to the shared stub, never to this object once deleted.
    filesController->SetListener(nullptr);
    SyncManager::Instance()->AddUnloadingFilesController(std::move(filesController));
  }

  // Each folder the other's peer.
  std::shared_ptr<SyncPeer> AddPeerFor(HostTransfer& peerSide) {
    other = &peerSide;
    listener_.merging = this;
    // Started as a loaded folder is, so that it merges.
    folderState->SetInitialState(false, false);
    bool announce = false;
    return AddOrUpdatePeer(peerSide.folderKey->GetPeerIDOrEmpty(), std::nullopt,
                           SockAddr::FromIPv4(0x7F000001, 4000), TRANSPORT::TCP,
                           PeerVersion(4, 1, 1), ByteVector(), SyncPeer::kStoredPeer, announce);
  }
  // Whether the folder has scanned, hashed what it found and knows its root
  // hash, as a merge needs.
  bool Indexed() {
    return filesController->GetLatestScanEndTime() != 0 && filesController->IsIdle() &&
           !SyncFileEntryTree::IsUncalculatedHash(
               filesController->GetTree().CalcEntryTreeHash(false));
  }
  // Whether nothing of a merge is left on this side.
  bool MergesIdle() {
    return GetMergeController().IsIdle() && filesController->IsIdle() &&
           filesController->GetRemoteFilesQueueLength() == 0 && filesController->liveEntryJobs == 0;
  }
  void StepMerges();
  void StopMerges();
  friend class HostMergePair;

 private:
  // The transfer's configuration of a new or stored folder.
  void Configure(const BencodedDict* fc) {
    SyncFilesController::InitParams params;
    params.folderPath = options_.folder;
    params.folderKey = folderKey;
    params.cluster = std::make_shared<SyncFilesController::ClusterObject>();
    std::shared_ptr<DiskIO> disk = SyncManager::Instance()->GetDiskIO();
    std::weak_ptr<ErrorHandler> state = folderState;
    if (fc == nullptr) {
      filesController->SetupNewFolder(params, 0, &listener_, std::move(disk), state, nullptr);
    } else {
      filesController->LoadConfig(params, *fc, &listener_, std::move(disk), state, nullptr, true);
    }
  }

  void SaveState() {
    ticksSinceSave_ = 0;
    savedInitialized_ = listener_.initialized;
    BencEntity state(BENC_DICT);
    state.AsDict().InsertByteVector("share_id", shareId);
    BencEntity key(BENC_DICT);
    folderKey->WriteStored(key.AsDict());
    state.AsDict().Insert("key", std::move(key));
    BencEntity fc = filesController->GetConfig();
    if (fc.IsDict()) state.AsDict().Insert("fc", std::move(fc));
    const ByteVector bytes = state.AsDict().Serialize();
    if (bytes == lastSaved_) return;
    if (!WriteWholeFile(options_.statePath, bytes)) {
      LogAlways("FolderHost: cannot write %s", options_.statePath.c_str());
      return;
    }
    lastSaved_ = bytes;
  }

  SyncFileEntry* Insert(const std::string& path, bool folder, uint64_t size, int64_t mtime) {
    SyncFilesController& fc = *filesController;
    if (SyncFileEntry* existing = fc.FindEntry(path)) return existing;
    SyncFileEntry detached(fc.GetShare(), PathVector::FromString(path, '/'), ByteVector(), 0,
                           folder ? 0 : size,
                           folder ? SyncFileEntry::kTypeFolder : SyncFileEntry::kTypeEmpty);
    detached.SetMTime(mtime);
    SyncFileEntry* entry = fc.GetTree().InsertEntryCopy(detached);
    if (entry != nullptr) entry->SetModified(true);
    return entry;
  }

  void AddEntries() {
    entriesAdded_ = true;
    if (options_.entries == 0) return;
    ScopedCoreLock lock;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (uint64_t i = 0; i < options_.entries; ++i) {
      const std::string folder = "d" + std::to_string(i / 1000);
      Insert(folder, true, 0, now);
      Insert(folder + "/f" + std::to_string(i), false, 0, now);
    }
    LogAlways("FolderHost: added %Lu entries", options_.entries);
  }

  void HandOverDownloads() {
    downloadsHandedOver_ = true;
    if (options_.downloads == 0) return;
    ScopedCoreLock lock;
    MakeDownloadEntriesLocked();
    // Stored before any completes, as a real download's entry is long
    // before its data is in: a kill from the marker on finds the folder and
    // its entries at the next start.
    filesController->SaveNow();
    SaveState();
    // Said at once by a file beside the state file, where a test waiting to
    // kill the host while the downloads complete sees it sooner than in the
    // log.
    const int marker =
        open((options_.statePath + ".handing").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0) close(marker);
    HandOverDownloadsLocked();
  }

  void MakeDownloadEntriesLocked() {
    SyncFilesController& fc = *filesController;
    if (SyncFileEntry* folder = Insert("dl", true, 0, 1700000000)) {
      folder->SetSelectedForDownload(true);
      folder->SetFlag(1, SyncFileEntry::kExists, true);
    }
    for (uint64_t i = 0; i < options_.downloads; ++i) {
      for (const char kind : {'s', 'd'}) {
        const std::string path = "dl/" + std::string(1, kind) + std::to_string(i);
        if (fc.FindEntry(path) == nullptr) InsertDownloadEntry(path, kDownloadSize, i, true);
      }
    }
  }

  void HandOverDownloadsLocked() {
    SyncFilesController& fc = *filesController;
    const ShareContext& share = fc.GetShare();
    uint64_t handed = 0;
    for (uint64_t i = 0; i < options_.downloads; ++i) {
      for (const char kind : {'s', 'd'}) {
        const std::string path = "dl/" + std::string(1, kind) + std::to_string(i);
        SyncFileEntry* entry = fc.FindEntry(path);
        // Contents only for the downloads still to complete.
        if (entry == nullptr || entry->ExistsOnDisk(true)) continue;
        const std::string content = DownloadContent(kind, i);
        if (kind == 's') {
          const std::string download = entry->GetDownloadPath(share);
          if (ReadWholeFile(download) != content && !WriteWholeFile(download, content, false)) {
            LogAlways("FolderHost: cannot write %s", download.c_str());
            continue;
          }
          FinishTorrent(entry, BaseTorrentFile::kKindFile, ByteVector(), download);
        } else {
          FinishTorrent(entry, BaseTorrentFile::kKindDirect,
                        ByteVector(content.data(), content.size()), std::string());
        }
        ++handed;
      }
    }
    LogAlways("FolderHost: handed over %Lu downloads", handed);
  }

  void HandOverNewDownloads() {
    newDownloadsHandedOver_ = true;
    if (options_.newDownloads == 0) return;
    ScopedCoreLock lock;
    constexpr uint64_t kPerFolder = 200;
    const std::string content(10240, 'n');
    const ByteVector data(content.data(), content.size());
    listener_.AwaitDownloads(options_.newDownloads);
    for (uint64_t i = 0; i < options_.newDownloads; ++i) {
      const std::string folderPath = "new/" + std::to_string(i / kPerFolder);
      if (i % kPerFolder == 0) {
        for (const std::string& folder : {std::string("new"), folderPath}) {
          SyncFileEntry* entry = Insert(folder, true, 0, 1700000000);
          if (entry == nullptr) continue;
          mkdir((options_.folder + "/" + folder).c_str(), 0755);
          entry->SetSelectedForDownload(true);
          entry->SetFlag(1, SyncFileEntry::kExists, true);
        }
      }
      SyncFileEntry* entry =
          InsertDownloadEntry(folderPath + "/f" + std::to_string(i), content.size(), i, false);
      if (entry == nullptr) continue;
      FinishTorrent(entry, BaseTorrentFile::kKindDirect, data, std::string());
    }
  }

  void MoveReceived() {
    moveQueued_ = true;
    if (options_.moveReceived == 0) return;
    ScopedCoreLock lock;
    SyncFilesController& fc = *filesController;
    const std::string tmp = fc.GetTmpFilesPath();
    const std::string content(10240, 'r');
    const ByteVector data(content.data(), content.size());
    mkdir(tmp.c_str(), 0755);
    for (uint64_t i = 0; i < options_.moveReceived; ++i) {
      const std::string folder = "d" + std::to_string(i / 1000);
      if (i % 1000 == 0) {
        mkdir((tmp + "/" + folder).c_str(), 0755);
        Insert(folder, true, 0, 1700000000);
      }
      const std::string path = folder + "/f" + std::to_string(i);
      if (!WriteWholeFile(tmp + "/" + path, data, false)) {
        LogAlways("FolderHost: cannot write %s/%s", tmp.c_str(), path.c_str());
        return;
      }
      InsertDownloadEntry(path, content.size(), i, false);
    }
    LogAlways("FolderHost: %Lu received files wait in %s", options_.moveReceived, tmp.c_str());
    fc.QueueEntryJob(std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(
        fc, [](bool success) { LogAlways("FolderHost: move finished - %d", success ? 1 : 0); }));
  }

  // A file entry of size whose download is to come (its hash made up from
  // index), recording what is on disk at its path as its previous version
  // when recordDisk; marked modified.
  SyncFileEntry* InsertDownloadEntry(const std::string& path, uint64_t size, uint64_t index,
                                     bool recordDisk) {
    const ShareContext& share = filesController->GetShare();
    const std::string hash(20, static_cast<char>('A' + index % 26));
    SyncFileEntry detached(share, PathVector::FromString(path, '/'),
                           ByteVector(hash.data(), hash.size()), 1, size, SyncFileEntry::kTypeFile);
    detached.SetMTime(1700000000);
    detached.SetOTime(5);
    detached.SetSelectedForDownload(true);
    if (recordDisk) {
      const SyncFileInfo onDisk = SyncFileInfo::CreateLocal(options_.folder + "/" + path, 0);
      detached.SetPVInfo(PVInfo::FromFileInfo(onDisk, share), share);
    }
    SyncFileEntry* entry = filesController->GetTree().InsertEntryCopy(detached);
    if (entry != nullptr) entry->SetModified(true);
    return entry;
  }

  // Hands entry's finished download to the controller as a torrent of kind
  // does: its data in memory, or in the download file at suffixPath.
  void FinishTorrent(SyncFileEntry* entry, int32_t kind, ByteVector data,
                     const std::string& suffixPath) {
    auto torrent = std::make_shared<HostedTorrent>(kind, filesController, entry->GetFullPath(),
                                                   std::move(data), suffixPath);
    filesController->OnTorrentFinished(entry, torrent, std::nullopt);
  }

  void Churn() {
    if (options_.churn == 0 || options_.entries == 0) return;
    ScopedCoreLock lock;
    ++churnRound_;
    for (uint64_t n = 0; n < options_.churn; ++n) {
      const uint64_t i = (churnRound_ * options_.churn + n) % options_.entries;
      SyncFileEntry* entry =
          filesController->FindEntry("d" + std::to_string(i / 1000) + "/f" + std::to_string(i));
      if (entry == nullptr) continue;
      entry->SetMTime(static_cast<int64_t>(1700000000 + churnRound_));
      entry->SetModified(true);
    }
  }

  HostOptions options_;
  RecordingListener listener_;
  const HostTransfer* keySource_;
  HostTransfer* peerSide_ = nullptr;
  std::unique_ptr<HostMergePair> mergePair_;
  ByteVector lastSaved_;
  bool entriesAdded_ = false;
  bool downloadsHandedOver_ = false;
  bool newDownloadsHandedOver_ = false;
  bool moveQueued_ = false;
  bool savedInitialized_ = false;
  int ticksSinceSave_ = 0;
  uint64_t churnRound_ = 0;
};

// The pipes between the two folders. The agent's core thread deletes them
// after the folders stopped, so they are left to the end of the process
// rather than waited for on that thread.
HostPipes* gHostPipes = nullptr;

// The two folders of the host and their merges: once both have scanned,
// the first asks the second, then the second the first. Core thread.
class HostMergePair {
 public:
  HostMergePair(HostTransfer& first, HostTransfer& second) : sides_{&first, &second} {
    gHostPipes =
        MakeHostPipes(first.folderKey->GetPeerIDOrEmpty(), second.folderKey->GetPeerIDOrEmpty());
    tunnel_ = gHostPipes;
    peers_[0] = first.AddPeerFor(second);
    peers_[1] = second.AddPeerFor(first);
    first.pipes = second.pipes = tunnel_;
  }

  void Step() {
    HostTransfer& from = *sides_[step_ == 0 ? 0 : 1];
    HostTransfer& to = *sides_[step_ == 0 ? 1 : 0];
    if (step_ > 1 || !from.IsReady() || !to.IsReady()) return;
    if (connection_ == nullptr && (!from.Indexed() || !to.Indexed())) return;
    const std::shared_ptr<SyncPeer>& peer = peers_[step_ == 0 ? 0 : 1];
    if (connection_ == nullptr) {
      LogAlways("FolderHost: merging %s into %s", from.options_.folder.c_str(),
                to.options_.folder.c_str());
      connection_ = std::make_shared<PeerMessageConnection>(peer, &from, "state sync");
      peer->StateSyncConnection() = connection_;
      if (!connection_->Connect()) LogAlways("FolderHost: the merge could not connect");
      return;
    }
    // The end of the state sync lets the connection go.
    if (peer->StateSyncConnection() != nullptr || !from.MergesIdle() || !to.MergesIdle()) return;
    LogAlways("FolderHost: merge %s into %s finished with %Ld", from.options_.folder.c_str(),
              to.options_.folder.c_str(), static_cast<long long>(peer->GetLastError()));
    connection_->Close();
    connection_.reset();
    if (++step_ < 2) return;
    const bool equal = sides_[0]->filesController->GetTree().CalcEntryTreeHash(true) ==
                       sides_[1]->filesController->GetTree().CalcEntryTreeHash(true);
    LogAlways("FolderHost: merges done, root hashes %s", equal ? "equal" : "differ");
  }

  void Stop() {
    if (connection_ != nullptr) connection_->Close();
    for (const auto& peer : peers_) {
      if (peer->StateSyncConnection() != nullptr) peer->StateSyncConnection()->Close();
    }
    if (tunnel_ != nullptr) tunnel_->CloseAccepted();
  }

 private:
  HostPipes* tunnel_ = nullptr;
  HostTransfer* sides_[2];
  std::shared_ptr<SyncPeer> peers_[2];
  std::shared_ptr<PeerMessageConnection> connection_;
  int step_ = 0;
};

HostTransfer::~HostTransfer() = default;

void HostTransfer::StepMerges() {
  mergePair_->Step();
}

void HostTransfer::StopMerges() {
  mergePair_->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  PrepareHostedAgentProcess();

  std::vector<char*> args(argv, argv + argc);
  HostOptions options;
  if (!TakeHostOptions(args, options)) {
    PrintToStdout(
        "usage: %s --host-folder <folder> --host-state <file> [--host-set name=value]... "
        "[--host-job-id <n>] [--host-entries <n>] [--host-churn <n>] [--host-downloads <n>] "
        "[--host-new-downloads <n>] [--host-move-received <n>] "
        "[--host-peer-folder <folder> --host-peer-state <file>] "
        "<agent options>\n",
        argv[0]);
    return 2;
  }
  return RunHostedAgent(
      args,
      [&]() -> std::unique_ptr<BaseTransfer> {
        auto transfer = std::make_unique<HostTransfer>(options);
        if (!transfer->Open()) return nullptr;
        return transfer;
      },
      "FolderHost: the folder could not be opened");
}
