#include "orx/MCEventHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "orx/HistoryReporter.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencStreamWriter.h"
#include "util/Bencoding.h"
#include "util/JsonSerializer.h"
#include "util/ParseBounds.h"

namespace {

constexpr const char* kMetadataFile = "clienthistory.dat";
// The threshold that stands for "the agent-wide one" (3 agent-wide).
constexpr int32_t kInheritLevel = 6;

// The core thread, or a thread holding the core lock (the core manager's
// start); without a running core thread (a tool, a test) the caller stands
// for it.
void AssertOnCoreThread() {
  if (IsMessageThreadRunning() && !IsOnMessageThread() && !CoreLock::IsHeld()) ASSERT_FAILED();
}

ByteVector Sha1Of(const ByteVector& bytes) {
  std::unique_ptr<BaseHash> hash = CreateSha1();
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  hash->Update(bytes);
  if (!hash->Final(digest.data(), digest.size())) return ByteVector();
  return digest;
}

std::string HexUpper(const ByteVector& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class LoadMetadataJob final : public BaseEventsDiskJob {
 public:
  LoadMetadataJob(std::weak_ptr<MCEventHandler> handler, std::string folder)
      : handler_(std::move(handler)), folder_(std::move(folder)) {}
  bool Execute() override {
    const std::string path = folder_ + "/" + kMetadataFile;
    if (!IsFile(path)) {
      LogDebug(LogCategory::kConsoleEvents, "MCEvents: Metadata file doesn't exist");
      return true;
    }
    present_ = true;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      LogMessage(LogCategory::kConsoleEvents,
                 "MCEvents: Failed to open metadata file for reading. Error %d", errno);
      return true;
    }
    unsigned char buffer[65536];
    bool failed = false;
    while (true) {
      const ssize_t count = read(fd, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) failed = true;
      if (count <= 0) break;
      data_.insert(data_.end(), buffer, buffer + count);
    }
    close(fd);
    if (failed) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Failed to read metadata file. Error %d",
                 errno);
      data_.clear();
    } else if (data_.empty()) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Metedata file is empty");
    } else {
      LogDebug(LogCategory::kConsoleEvents, "MCEvents: Successfully loaded metadata file (%Z)",
               static_cast<uint64_t>(data_.size()));
      RemoveUnlistedFiles();
    }
    return true;
  }
  void OnCompleted() override {
    if (const std::shared_ptr<MCEventHandler> handler = handler_.lock()) {
      handler->OnMetadataLoaded(data_, present_);
    }
  }

 private:
  // Files of the cache folder that a readable metadata does not list belong
  // to no item (a crash between an item's write and the next metadata save,
  // an item lost to failed loads): they are removed so they do not pile up.
  void RemoveUnlistedFiles() {
    BencEntity root;
    if (Bencoding::ParseByteVector(data_, root) == nullptr || !root.IsDict()) return;
    std::set<std::string> listed;
    for (const char* key : {"cache", "cache_ew"}) {
      const BencEntity* list = root.AsDict().Find(key);
      if (list == nullptr || !list->IsList()) continue;
      for (const BencEntity& element : list->GetVectorUnchecked()) {
        if (element.IsDict()) listed.insert(element.AsDict().GetString("file_name"));
      }
    }
    const std::string folder = folder_ + "/" + EventsCacheQueues::kFolder;
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
      closedir(dir);
    }
    for (const std::string& name : names) {
      const std::string relative = std::string(EventsCacheQueues::kFolder) + "/" + name;
      const bool temporary =
          name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
          EventsCacheQueues::IsCacheFileName(relative.substr(0, relative.size() - 4));
      if (!EventsCacheQueues::IsCacheFileName(relative) && !temporary) continue;
      if (listed.count(relative) != 0) continue;
      if (unlink((folder + "/" + name).c_str()) == 0) {
        LogMessage(LogCategory::kConsoleEvents, "MCEvents: Successfully deleted file \"%s\"",
                   relative.c_str());
      }
    }
  }

  std::weak_ptr<MCEventHandler> handler_;
  std::string folder_;
  ByteVector data_;
  bool present_ = false;
};

class SaveMetadataJob final : public BaseEventsDiskJob {
 public:
  SaveMetadataJob(std::weak_ptr<MCEventHandler> handler, std::string folder, ByteVector data,
                  ByteVector hash)
      : handler_(std::move(handler)),
        folder_(std::move(folder)),
        data_(std::move(data)),
        hash_(std::move(hash)) {}
  bool Execute() override {
    ok_ = WriteFileReplacing(folder_ + "/" + kMetadataFile, data_, false) ==
          EventsCache::SaveResult::kSaved;
    if (ok_) {
      LogDebug(LogCategory::kConsoleEvents, "MCEvents: Successfully saved metadata file (%Z)",
               static_cast<uint64_t>(data_.size()));
    } else {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Failed to write metadata file. Error %d",
                 errno);
    }
    return true;
  }
  void OnCompleted() override {
    if (const std::shared_ptr<MCEventHandler> handler = handler_.lock()) {
      handler->OnMetadataSaved(hash_, ok_);
    }
  }

 private:
  std::weak_ptr<MCEventHandler> handler_;
  std::string folder_;
  ByteVector data_;
  ByteVector hash_;
  bool ok_ = false;
};

}  // namespace

MCEventHandler::MCEventHandler(std::shared_ptr<RunContext> runContext,
                               std::weak_ptr<ManagedClient> client)
    : runContext_(std::move(runContext)), client_(std::move(client)) {
  Listener<SyncCoreListener*>(this, "MCEventHandler").Register();
  HistoryReporter::Instance().AddHandler(this);
}

MCEventHandler::~MCEventHandler() {
  Listener<SyncCoreListener*>::Unregister(this);
  HistoryReporter::Instance().RemoveHandler(this);
  if (connection_ != nullptr) connection_->ForceClose();
}

void MCEventHandler::SetStorageFolder(std::string folder) {
  storageFolder_ = std::move(folder);
}

void MCEventHandler::SetJobSubmitter(EventsJobSubmitter submitJob) {
  submitJob_ = std::move(submitJob);
}

EventsJobSubmitter MCEventHandler::MakeDefaultSubmitter() {
  const std::weak_ptr<MCEventHandler> weak = weak_from_this();
  return [weak](std::unique_ptr<BaseEventsDiskJob> job) {
    AssertOnCoreThread();
    const std::shared_ptr<MCEventHandler> handler = weak.lock();
    if (handler == nullptr) return false;
    job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
    const std::shared_ptr<DiskIO> diskIO =
        handler->runContext_ != nullptr ? handler->runContext_->diskIO.lock() : nullptr;
    if (diskIO == nullptr) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: Failed to get diskio ptr");
      return false;
    }
    std::unique_ptr<Worker::Job> queued = std::move(job);
    return diskIO->AddJob(DiskIO::kServiceDriveId, queued, true);
  };
}

void MCEventHandler::Init() {
  AssertOnCoreThread();
  if (storageFolder_.empty()) storageFolder_ = Settings::GetStoragePath();
  // Every job completes under this handler's mutex, or not at all once the
  // handler is gone.
  const EventsJobSubmitter inner = submitJob_ ? submitJob_ : MakeDefaultSubmitter();
  const std::weak_ptr<EventsCacheGuard> guard = guard_;
  submitJob_ = [guard, inner](std::unique_ptr<BaseEventsDiskJob> job) {
    job->SetGuard(guard);
    return inner(std::move(job));
  };
  std::unique_ptr<BaseEventsDiskJob> job;
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    caches_.SetStorageFolder(storageFolder_);
    caches_.SetSubmitter(submitJob_);
    // An upload that found its front item on disk goes on once the item is
    // read back, not at the next send interval (10 s by default, for every
    // 5000 events kept on disk). Posted: the load completes inside the
    // cache's own work.
    const std::weak_ptr<MCEventHandler> weak = weak_from_this();
    caches_.SetLoadedCallback([weak] {
      PostFunctionToMessageThread([weak] {
        if (const std::shared_ptr<MCEventHandler> handler = weak.lock()) handler->SendIfWaiting();
      });
    });
  }
  LogDebug(LogCategory::kConsoleEvents, "MCEvents: Loading metadata file");
  if (!submitJob_(std::make_unique<LoadMetadataJob>(weak_from_this(), storageFolder_))) {
    // Without a disk pool nothing was ever stored: start empty.
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    OnMetadataLoaded(ByteVector(), false);
  }
}

void MCEventHandler::OnMetadataLoaded(const ByteVector& data, bool present) {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  // A file that is there but yields no usable next id lost the ids already
  // sent: the wall clock in microseconds lies above every id counted up
  // from an earlier such floor (fewer than a million events a second), so
  // the console never sees an id again.
  bool damaged = present && data.empty();
  if (!data.empty()) {
    BencEntity root;
    const BencEntity* next = nullptr;
    if (Bencoding::ParseByteVector(data, root) == nullptr || !root.IsDict()) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: metadata is corrupted");
      damaged = true;
    } else if (root.GetMapUnchecked().empty()) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: metadata is empty");
      damaged = true;
    } else if (next = root.AsDict().Find("next_event_id");
               next == nullptr || !next->IsInteger() || next->GetInt64(-1) < 0) {
      LogMessage(LogCategory::kConsoleEvents, "MCEvents: metadata has no valid next event id");
      damaged = true;
    }
    if (!damaged) {
      metadataHash_ = Sha1Of(data);
      nextEventId_ = static_cast<uint64_t>(next->GetInt64(0));
      const uint64_t largest = caches_.LoadMetadata(root.AsDict(), wallSeconds_());
      if (caches_.CountEvents(0) + caches_.CountEvents(1) != 0 && nextEventId_ < largest + 1) {
        nextEventId_ = largest + 1;
      }
      LogDebug(LogCategory::kConsoleEvents,
               "MCEvents: Loaded metadata with hash %s. Next event id is %Lu",
               HexUpper(metadataHash_).c_str(), static_cast<unsigned long long>(nextEventId_));
    }
  }
  if (damaged) {
    const uint64_t floor = static_cast<uint64_t>(std::max<int64_t>(wallSeconds_(), 0)) * 1000000;
    nextEventId_ = std::max(nextEventId_, floor);
    LogMessage(LogCategory::kConsoleEvents, "MCEvents: event ids go on from %Lu",
               static_cast<unsigned long long>(nextEventId_));
  }
  ready_ = true;
  lastMetadataSave_ = coreSeconds_();
  // Records held until now are recorded once the first policy came too.
  if (!suspended_ && !pendingEvents_.empty()) UpdateTransfersInfo();
}

void MCEventHandler::Save() {
  AssertOnCoreThread();
  ByteVector text;
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    if (!ready_ || metadataSaveInFlight_) return;
    BencStreamWriter writer;
    writer.AddToken(BencStreamWriter::kDictStart);
    writer.AddString("next_event_id").AddInt64(static_cast<int64_t>(nextEventId_));
    caches_.WriteMetadata(writer);
    writer.AddToken(BencStreamWriter::kDictEnd);
    text = writer.TakeBuffer();
  }
  if (text.empty()) {
    LogMessage(LogCategory::kConsoleEvents, "MCEvents: Failed to serialize metadata");
    lastMetadataSave_ = coreSeconds_();
    return;
  }
  ByteVector hash = Sha1Of(text);
  if (hash == metadataHash_) {
    LogDebug(LogCategory::kConsoleEvents, "MCEvents: Skip events metadata saving: same hash %s",
             HexUpper(hash).c_str());
    lastMetadataSave_ = coreSeconds_();
    return;
  }
  LogDebug(LogCategory::kConsoleEvents, "MCEvents: Saving metadata file (%Z, %s)",
           static_cast<uint64_t>(text.size()), HexUpper(hash).c_str());
  metadataSaveInFlight_ = true;
  if (!submitJob_ || !submitJob_(std::make_unique<SaveMetadataJob>(
                         weak_from_this(), storageFolder_, std::move(text), std::move(hash)))) {
    metadataSaveInFlight_ = false;
  }
}

void MCEventHandler::OnMetadataSaved(const ByteVector& hash, bool ok) {
  // A failed write keeps the old digest, so the next due save tries again.
  if (ok) metadataHash_ = hash;
  metadataSaveInFlight_ = false;
  lastMetadataSave_ = coreSeconds_();
}

void MCEventHandler::SaveIfDue() {
  if (metadataSaveInFlight_) return;
  if (coreSeconds_() - lastMetadataSave_ >= CoreSettings().config_save_interval.load()) {
    Save();
  }
}

void MCEventHandler::Resume() {
  AssertOnCoreThread();
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    suspended_ = false;
  }
  UpdateTransfersInfo();
}

// ---- Intake

void MCEventHandler::HoldEvent(const HistoryEventPtr& event, uint64_t transferId) {
  pendingEvents_.push_back({event, transferId});
  if (pendingEvents_.size() <= kMaxPendingEvents) return;
  pendingEvents_.pop_front();
  if (droppedPending_++ == 0) {
    LogMessage(LogCategory::kConsoleEvents,
               "MCEvents: more than %z events wait to be recorded: the oldest are dropped",
               static_cast<uint64_t>(kMaxPendingEvents));
  }
}

size_t MCEventHandler::GetPendingCount() {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  return pendingEvents_.size();
}

void MCEventHandler::OnHistoryEvent(const HistoryEventPtr& event, uint64_t transferId) {
  if (event == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  // Behind records still held, a new one waits its turn.
  if (!ready_ || transfersInfoPending_ || suspended_ ||
      (!replayingPending_ && !pendingEvents_.empty())) {
    HoldEvent(event, transferId);
    if (ready_ && !suspended_ && !transfersInfoPending_) UpdateTransfersInfo();
    return;
  }
  int32_t level = 0;
  if (HistoryEventFilter* filter = FindFilter(transferId)) {
    level = filter->Classify(*event);
  } else if (!replayingPending_) {
    HoldEvent(event, transferId);
    return;
  } else {
    level = event->level;
    if (level == -1) {
      LogDebug(LogCategory::kConsoleEvents, "MCEvents: invalid event, id: %d", event->type);
      return;
    }
  }
  if (level == 0) return;
  RecordEvent(event, transferId, level);
}

void MCEventHandler::RecordEvent(const HistoryEventPtr& event, uint64_t transferId, int32_t level) {
  const uint64_t id = nextEventId_++;
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("id").WriteRaw(std::to_string(id).c_str(), std::to_string(id).size());
  writer.WriteString("eid").WriteInt(event->type);
  writer.WriteString("ts").WriteInt64(event->time.seconds);
  writer.WriteString("tick").WriteInt(event->seq);
  writer.WriteString("t").WriteInt(level);
  writer.WriteString("e").WriteString(event->message);
  writer.WriteString("src").WriteString(event->source);
  const std::string* meta = &event->meta;
  if (meta->empty() && transferId != 0) {
    const auto found = transferMeta_.find(transferId);
    if (found != transferMeta_.end()) meta = &found->second;
  }
  if (!meta->empty()) writer.WriteString("meta").WriteString(*meta);
  writer.WriteString("data").WriteRaw(event->data);
  writer.EndObject();
  caches_.AddEvent(
      level == 1 || level == 2 ? 1 : 0,
      {id, event->time.seconds, std::make_shared<const ByteVector>(writer.TakeText())});
}

HistoryEventFilter* MCEventHandler::FindFilter(uint64_t transferId) {
  auto found = filters_.find(transferId);
  if (found != filters_.end()) return found->second.get();
  if (replayingPending_) return nullptr;
  if (!UpdateTransfersInfo()) return nullptr;
  found = filters_.find(transferId);
  return found != filters_.end() ? found->second.get() : nullptr;
}

bool MCEventHandler::UpdateTransfersInfo() {
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    transfersInfoPending_ = true;
  }
  const auto rebuild = [](MCEventHandler& handler) {
    const std::shared_ptr<TransferSettings> global =
        handler.runContext_ != nullptr ? handler.runContext_->settings.Get() : nullptr;
    const auto read = [](const TransferSettings* settings, int32_t& level, std::string& masks,
                         BencEntity& errors) {
      level = settings != nullptr ? settings->GetInt(TransferSettings::kEventsLoggingLevel)
                                  : kInheritLevel;
      masks = settings != nullptr ? settings->GetString(TransferSettings::kEventsLoggingFilter)
                                  : std::string();
      return settings != nullptr &&
             HistoryEventFilter::ParseErrorsFilter(
                 settings->GetString(TransferSettings::kEventsLoggingErrorsFilter), errors);
    };
    int32_t globalLevel = 0;
    std::string globalMasks;
    BencEntity globalErrors;
    const bool hasGlobalErrors = read(global.get(), globalLevel, globalMasks, globalErrors);
    if (globalLevel == kInheritLevel) globalLevel = 3;
    FilterMap filters;
    std::map<uint64_t, std::string> meta;
    auto agent = std::make_unique<HistoryEventFilter>();
    agent->SetLevel(globalLevel);
    agent->SetErrorLevels(nullptr, hasGlobalErrors ? &globalErrors : nullptr);
    agent->SetMasks("", globalMasks);
    filters.emplace(0, std::move(agent));
    if (SyncManager* manager = SyncManager::Instance()) {
      for (BaseTransfer* transfer : manager->GetAllTransfers()) {
        int32_t level = 0;
        std::string masks;
        BencEntity errors;
        const bool hasErrors = read(transfer->settings.get(), level, masks, errors);
        auto filter = std::make_unique<HistoryEventFilter>();
        filter->SetLevel(level != kInheritLevel ? level : globalLevel);
        filter->SetErrorLevels(hasGlobalErrors ? &globalErrors : nullptr,
                               hasErrors ? &errors : nullptr);
        filter->SetMasks(globalMasks, masks);
        filters.emplace(transfer->transferId, std::move(filter));
        if (!transfer->eventMeta.empty()) meta.emplace(transfer->transferId, transfer->eventMeta);
      }
    }
    handler.ApplyTransfersInfo(std::move(filters), std::move(meta));
  };
  if (!IsMessageThreadRunning() || IsOnMessageThread() || CoreLock::IsHeld()) {
    rebuild(*this);
    return true;
  }
  const std::weak_ptr<MCEventHandler> weak = weak_from_this();
  PostFunctionToMessageThread([weak, rebuild] {
    if (const std::shared_ptr<MCEventHandler> handler = weak.lock()) rebuild(*handler);
  });
  return false;
}

void MCEventHandler::ApplyTransfersInfo(FilterMap filters, std::map<uint64_t, std::string> meta) {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  filters_ = std::move(filters);
  transferMeta_ = std::move(meta);
  transfersInfoPending_ = false;
  ReplayPending();
}

void MCEventHandler::ReplayPending() {
  if (pendingEvents_.empty() || !ready_ || suspended_ || replayingPending_) return;
  if (droppedPending_ != 0) {
    LogMessage(LogCategory::kConsoleEvents,
               "MCEvents: %Lu events were dropped while waiting to be recorded",
               static_cast<unsigned long long>(droppedPending_));
    droppedPending_ = 0;
  }
  replayingPending_ = true;
  std::deque<PendingEvent> pending = std::exchange(pendingEvents_, {});
  for (const PendingEvent& held : pending) OnHistoryEvent(held.event, held.transferId);
  replayingPending_ = false;
}

// ---- Ticks and accessors

void MCEventHandler::OnCoreStarted() {
  bool suspended = false;
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    suspended = suspended_;
  }
  if (!suspended) UpdateTransfersInfo();
}

bool MCEventHandler::IsClientConnected() const {
  if (connected_) return connected_();
  const std::shared_ptr<ManagedClient> client = client_.lock();
  return client != nullptr && client->GetState() == ManagedClient::CONNECTED;
}

int64_t MCEventHandler::ReadTransferSetting(uint64_t key) const {
  if (runContext_ == nullptr) return 0;
  const std::shared_ptr<TransferSettings> settings = runContext_->settings.Get();
  return settings != nullptr ? settings->GetInt(key) : 0;
}

void MCEventHandler::OnSecondsTick(time_t /*now*/) {
  if (!ready_) return;
  if (lastSendAttempt_ + GetSendInterval() < coreSeconds_() && IsClientConnected()) {
    SendEvents();
  }
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  const int64_t ttl = ReadTransferSetting(TransferSettings::kMcEventsTtl);
  if (ttl != 0) caches_.ExpireEvents(wallSeconds_() - ttl);
  caches_.ManageMemory(0);
  caches_.ManageMemory(1);
  SaveIfDue();
}

uint64_t MCEventHandler::GetEventCount(bool atPriority) {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  if (atPriority && priority_ != 0) return priority_ == 1 ? caches_.CountEvents(1) : 0;
  return caches_.CountEvents(0) + caches_.CountEvents(1);
}

bool MCEventHandler::HasEventsToSend(bool atPriority) {
  return GetEventCount(atPriority) != 0;
}

int64_t MCEventHandler::GetOldestEventTime(bool atPriority) {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  if (atPriority && priority_ != 0) return priority_ == 1 ? caches_.GetOldestEventTime(1) : 0;
  const int64_t first = caches_.GetOldestEventTime(0);
  const int64_t second = caches_.GetOldestEventTime(1);
  if (first == 0) return second;
  if (second == 0) return first;
  return std::min(first, second);
}

int64_t MCEventHandler::GetSendInterval() {
  const int64_t send = ReadTransferSetting(TransferSettings::kMcEventsSendInterval);
  const int64_t ask = ReadTransferSetting(TransferSettings::kMcEventsRequestPriorityInterval);
  if (priority_ == 0) return send;
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  if (priority_ == 1) return caches_.HasEvents(1) ? send : ask;
  if (priority_ == 0) return caches_.HasEvents(0) || caches_.HasEvents(1) ? send : ask;
  return ask;
}

uint64_t MCEventHandler::RemoveAllEvents() {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  const uint64_t count = caches_.CountEvents(0) + caches_.CountEvents(1);
  if (count != 0) {
    caches_.RemoveAll();
    LogDebug(LogCategory::kConsoleEvents, "MCEvents: Removed %Lu events",
             static_cast<unsigned long long>(count));
  }
  return count;
}

void MCEventHandler::CloseConnection() {
  if (connection_ == nullptr) return;
  connection_->ForceClose();
  connection_.reset();
  requestInFlight_ = false;
}

void MCEventHandler::SetEventsServerUrl(const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  eventsServerUrl_ = url;
  sendFunction_ = nullptr;
  priority_ = 0;
}

void MCEventHandler::SetEventsSender(Sender sender) {
  std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
  eventsServerUrl_.clear();
  sendFunction_ = std::move(sender);
}

// ---- Upload

std::string MCEventHandler::BuildMessage(const Batch& batch, bool http) const {
  JsonSerializer writer{ByteVector()};
  writer.BeginObject();
  writer.WriteString("m").WriteString("events");
  writer.WriteString("priority").WriteInt(priority_);
  if (http) {
    writer.WriteString("peer").WriteString(PeerID::GetCurrent().ToBase32());
    const SyncManager* manager = SyncManager::Instance();
    writer.WriteString("agent_name")
        .WriteString(manager != nullptr ? manager->GetDeviceName() : std::string());
  }
  writer.WriteString("events").BeginArray();
  for (const CachedEventList& part : batch) {
    for (const CachedEvent& event : part) {
      if (event.json != nullptr) writer.WriteRaw(*event.json);
    }
  }
  writer.EndArray();
  writer.EndObject();
  const ByteVector& text = writer.Text();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool MCEventHandler::EventsWaitAt(int32_t priority) const {
  if (priority == 0) return caches_.HasEvents(0) || caches_.HasEvents(1);
  if (priority == 1) return caches_.HasEvents(1);
  return false;
}

void MCEventHandler::SendEvents() {
  AssertOnCoreThread();
  lastSendAttempt_ = coreSeconds_();
  if (!ready_ || (eventsServerUrl_.empty() && !sendFunction_) || nextSendTime_ > coreSeconds_() ||
      requestInFlight_) {
    return;
  }
  if (!HasEventsToSend(false) && (priority_ == 0 || priority_ == 1)) return;
  const size_t limit = static_cast<size_t>(
      std::max<int64_t>(0, ReadTransferSetting(TransferSettings::kMcEventsPackSize)));
  auto batch = std::make_shared<Batch>();
  if (priority_ == 0 || priority_ == 1) {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    caches_.GetEvents(1, (*batch)[1], limit);
    if (priority_ == 0 && (limit == 0 || (*batch)[1].size() < limit)) {
      caches_.GetEvents(0, (*batch)[0], limit);
      if ((*batch)[0].empty() && (*batch)[1].empty()) return;
    }
  }
  const bool http = !eventsServerUrl_.empty();
  const std::string message = BuildMessage(*batch, http);
  const std::weak_ptr<MCEventHandler> weak = weak_from_this();
  if (!http) {
    requestInFlight_ = true;
    const Sender sender = sendFunction_;
    sender(
        message,
        [weak, batch](const BencodedDict* reply) {
          AssertOnCoreThread();
          const std::shared_ptr<MCEventHandler> handler = weak.lock();
          if (handler == nullptr) return;
          if (reply == nullptr) {
            handler->OnSendCompleted(*batch, 0, 0);
            return;
          }
          const int32_t priority = reply->GetInt("priority", 0);
          const int64_t delay = reply->GetInt64("delay", 0);
          if (reply->GetBool("rejected", false)) {
            handler->OnSendCompleted(Batch{}, priority, delay);
          } else {
            handler->OnSendCompleted(*batch, priority, delay);
          }
        },
        [weak] {
          const std::shared_ptr<MCEventHandler> handler = weak.lock();
          if (handler == nullptr) return;
          handler->requestInFlight_ = false;
          const std::shared_ptr<ManagedClient> client = handler->client_.lock();
          if (client != nullptr && client->GetState() != ManagedClient::CONNECTED) {
            handler->lastSendAttempt_ = 0;
          }
        });
    return;
  }
  connection_ = HttpClientConnection::MakeConnection(false);
  if (connection_ == nullptr) return;
  // The events service is checked like the console: against mc_ca_path
  // when it is set, else the system's trusted authorities.
  if (runContext_ != nullptr) {
    connection_->SetCaLocation(runContext_->settings->GetString(TransferSettings::kMcCaPath));
  }
  HttpRequest request(HttpRequestType::POST, eventsServerUrl_);
  request.SetJsonBody(message.data(), message.size());
  requestInFlight_ = true;
  connection_->SendRequestOrConnect(std::move(request), [weak,
                                                         batch](HttpClientConnection* connection) {
    const std::shared_ptr<MCEventHandler> handler = weak.lock();
    if (handler == nullptr) return;
    const std::shared_ptr<HttpServerResponse> response = connection->TakeResponse();
    if (handler->connection_ != nullptr) {
      // Released on the core thread once this callback has returned.
      HttpClientConnection::ForceCloseOnCoreThread(std::move(handler->connection_));
      handler->requestInFlight_ = false;
    }
    const int32_t status = response != nullptr ? response->GetStatusCode() : 0;
    handler->HandleHttpReply(status, response != nullptr ? response->GetBodyString() : "", *batch);
  });
}

void MCEventHandler::SendIfWaiting() {
  AssertOnCoreThread();
  if (!ready_ || requestInFlight_ || nextSendTime_ > coreSeconds_()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    if (!EventsWaitAt(priority_)) return;
  }
  if (IsClientConnected()) SendEvents();
}

void MCEventHandler::HandleHttpReply(int32_t status, const std::string& body, const Batch& batch) {
  AssertOnCoreThread();
  if (status != 200) {
    LogMessage(LogCategory::kConsoleEvents,
               "MCEvents: received invalid response from events server - code: %d", status);
    requestInFlight_ = false;
    return;
  }
  const BencEntity reply = JsonToBenc(body, ParseBounds::kConsoleMessage.treeBytes);
  if (!reply.IsDict() || reply.AsDict().Find("id") == nullptr) {
    LogMessage(LogCategory::kConsoleEvents,
               "MCEvents: received invalid response from the events server: \"%S\"", body.c_str());
    requestInFlight_ = false;
    return;
  }
  const uint64_t expected = !batch[1].empty()   ? batch[1].back().id
                            : !batch[0].empty() ? batch[0].back().id
                                                : 0;
  const uint64_t received = static_cast<uint64_t>(reply.AsDict().GetInt64("id", 0));
  if (received != expected) {
    LogMessage(LogCategory::kConsoleEvents,
               "MCEvents: Got unexpected server response. Expected id is %Lu, but got %Lu",
               static_cast<unsigned long long>(expected),
               static_cast<unsigned long long>(received));
    requestInFlight_ = false;
    return;
  }
  OnSendCompleted(batch, reply.AsDict().GetInt("priority", 0), reply.AsDict().GetInt64("delay", 0));
}

void MCEventHandler::OnSendCompleted(const Batch& batch, int32_t priority, int64_t delay) {
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    for (int queue = 0; queue < 2; ++queue) {
      if (batch[queue].empty()) continue;
      caches_.RemoveThrough(queue, batch[queue].back().id);
      // An item that moved to the front two starts loading now, while the
      // next upload takes the front one.
      caches_.ManageMemory(queue);
    }
    requestInFlight_ = false;
    priority_ = priority;
  }
  if (delay != 0) {
    nextSendTime_ = coreSeconds_() + delay;
    return;
  }
  bool more = false;
  {
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    more = EventsWaitAt(priority);
  }
  if (more && IsClientConnected()) SendEvents();
}
