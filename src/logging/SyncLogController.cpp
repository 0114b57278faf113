#include "logging/SyncLogController.h"

#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/Settings.h"
#include "core/TransferSettingsValue.h"
#include "fs/util/GuardedFile.h"
#include "lang/LocalizedStrings.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Bencoding.h"

namespace {

constexpr char kFileName[] = "history.dat";
constexpr int kRemotePeerCapitalised = 30;
constexpr int kRemotePeer = 93;

// An entry's text as the history keeps it: history.dat, the UI's queries and
// the events feedback quote it as the log would, its registered secrets
// masked (a service's error, a name a peer chose).
std::string Masked(std::string text) {
  text.resize(LogSecrets::Instance().Mask(text.data(), text.size()));
  return text;
}

// Process-wide so that ids stay unique across a restart of the core manager.
// Only one history exists at a time, and it changes the counter under its
// lock.
int64_t nextEventId = 1;

}  // namespace

SyncLogController::SyncLogController(std::shared_ptr<TransferSettings> settings,
                                     AsyncCoreListeners* events)
    : events_(events) {
  if (events_ != nullptr) events_->AddListener(this, "SyncLogController");
  SetSettings(std::move(settings));
  BencEntity dict(BENC_DICT);
  // A damaged file without a kept copy is set aside: the history starts
  // empty, and the next saves would rotate the file away unseen.
  const int result = LoadGuardedStateFile(Settings::GetStorageFilePath(kFileName), dict, nullptr,
                                          DamagedWithoutCopy::kSetAside);
  if (result < kGuardedNoFile && dict.GetKind() == BENC_DICT && !dict.GetMapUnchecked().empty()) {
    Load(dict);
    // What was just read needs no save of its own.
    changed_ = false;
  }
}

SyncLogController::~SyncLogController() {
  if (changed_ && !failedSinceChange_) Save();
  if (events_ != nullptr) events_->RemoveListener(this);
  if (settings_ != nullptr) settings_->RemoveListener(this);
}

void SyncLogController::SetSettings(std::shared_ptr<TransferSettings> settings) {
  if (settings_ != nullptr) settings_->RemoveListener(this);
  settings_ = std::move(settings);
  if (settings_ != nullptr) settings_->AddListener(this);
}

void SyncLogController::MarkChanged() {
  failedSinceChange_ = false;
  if (!changed_) {
    changed_ = true;
    changedSince_ = CachedMonotonicSeconds();
  }
}

void SyncLogController::AddEntry(const HistoryEntry& entry) {
  std::lock_guard guard(lock_);
  SyncEvent& event = entries_.emplace_back();
  event.message = Masked(entry.message);
  event.type = entry.type;
  event.id = nextEventId++;
  event.timestamp = CachedWallClockSeconds();
  if (entry.folder) {
    event.folder = std::make_shared<const SyncEvent::FolderHolder>(
        SyncEvent::FolderHolder{entry.folder->id, Masked(entry.folder->name)});
  }
  if (entry.peer) {
    event.peer = std::make_shared<const SyncEvent::PeerHolder>(
        SyncEvent::PeerHolder{entry.peer->id, Masked(entry.peer->name)});
  }
  MarkChanged();
  Trim();
}

void SyncLogController::Trim() {
  std::lock_guard guard(lock_);
  const uint64_t limit = static_cast<uint64_t>(maxEntries_);
  if (limit >= entries_.size()) return;
  while (entries_.size() > limit) entries_.pop_front();
  MarkChanged();
}

void SyncLogController::Load(const BencodedDict& dict) {
  std::lock_guard guard(lock_);
  nextEventId = 1;
  std::deque<SyncEvent> earlier = std::exchange(entries_, {});
  const BencEntity* events = dict.Find("events");
  if (events != nullptr && events->GetKind() == BENC_LIST) {
    for (auto& item : events->AsList()) {
      const BencodedDict* stored = item.GetDict();
      if (stored == nullptr) continue;
      SyncEvent& event = entries_.emplace_back();
      event.message = std::string(stored->GetStringView("msg"));
      event.id = stored->GetInt64("id", 0);
      if (event.id == 0) {
        event.id = nextEventId++;
      } else if (event.id >= nextEventId) {
        nextEventId = event.id + 1;
      }
      event.timestamp = stored->GetInt64("timestamp", 0);
      event.type = stored->GetInt("type", 0);
      const BencEntity* folder = stored->Find("folder");
      if (folder != nullptr && folder->GetKind() == BENC_DICT) {
        event.folder = std::make_shared<const SyncEvent::FolderHolder>(
            SyncEvent::FolderHolder{folder->AsDict().GetInt64("id", 0),
                                    std::string(folder->AsDict().GetStringView("name"))});
      }
      // A peer without a whole PeerID is dropped; the entry stays.
      const BencEntity* peer = stored->Find("peer");
      if (peer != nullptr && peer->GetKind() == BENC_DICT) {
        const std::string_view id = peer->AsDict().GetStringView("id");
        SyncEvent::PeerHolder holder;
        if (id.size() == holder.id.size()) {
          memcpy(holder.id.data(), id.data(), id.size());
          holder.name = std::string(peer->AsDict().GetStringView("name"));
          event.peer = std::make_shared<const SyncEvent::PeerHolder>(std::move(holder));
        }
      }
    }
  }
  for (SyncEvent& event : earlier) {
    event.id = nextEventId++;
    entries_.push_back(std::move(event));
  }
  Trim();
  LogDebug(LogCategory::kFiles, "loaded history: %z events",
           static_cast<uint64_t>(entries_.size()));
}

std::string SyncLogController::SerializeEvents() {
  std::lock_guard guard(lock_);
  BencEntity document(BENC_DICT);
  BencodedList& list = *document.AsDict().InsertList("events");
  for (const SyncEvent& event : entries_) list.Append(event.ToDict(false));
  const ByteVector bytes = Bencoding::Serialize(document);
  return std::string(bytes.begin(), bytes.end());
}

bool SyncLogController::Save() {
  std::lock_guard guard(lock_);
  const std::string content = SerializeEvents();
  int error = 0;
  const bool saved = SaveGuardedBencodedFile(Settings::GetStorageFilePath(kFileName),
                                             content.data(), content.size(), &error);
  changed_ = !saved;
  failedSinceChange_ = !saved;
  changedSince_ = CachedMonotonicSeconds();
  if (!saved) {
    // Tried again by the tick after another delay.
    LogAlways("Failed to save %s: %s", kFileName, strerror(error));
    return false;
  }
  LogDebug(LogCategory::kFiles, "saved history: %z events", static_cast<uint64_t>(entries_.size()));
  return true;
}

void SyncLogController::OnTick() {
  std::lock_guard guard(lock_);
  if (changed_ && CachedMonotonicSeconds() - changedSince_ >= kSaveDelaySeconds) Save();
}

std::string SyncLogController::GetPeerName(const PeerId& peer, bool capitalised) {
  std::lock_guard guard(lock_);
  const auto found = peerNames_.find(peer);
  if (found != peerNames_.end()) return found->second;
  return GetLocalizedString(capitalised ? kRemotePeerCapitalised : kRemotePeer);
}

void SyncLogController::SetPeerName(const PeerId& peer, std::string name) {
  std::lock_guard guard(lock_);
  peerNames_[peer] = std::move(name);
}

void SyncLogController::ForEachNewestFirst(const std::function<bool(const SyncEvent&)>& visit) {
  std::lock_guard guard(lock_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!visit(*it)) return;
  }
}

void SyncLogController::ForEachOldestFirst(const std::function<bool(const SyncEvent&)>& visit) {
  std::lock_guard guard(lock_);
  for (const SyncEvent& event : entries_) {
    if (!visit(event)) return;
  }
}

void SyncLogController::OnTransferSettingsChanged(int index, int64_t value) {
  if (index != kMaxEventsSetting) return;
  std::lock_guard guard(lock_);
  maxEntries_ = value;
  // A lower limit holds from the change, not from the next entry.
  Trim();
}

void SyncLogController::OnTransferSettingsChanged(uint64_t index,
                                                  const TransferSettings::BaseVal* newValue,
                                                  const TransferSettings::BaseVal* /*oldValue*/) {
  if (index != kMaxEventsSetting) return;
  const auto* typed = dynamic_cast<const TransferSettings::TypedVal<int>*>(newValue);
  if (typed != nullptr) OnTransferSettingsChanged(kMaxEventsSetting, typed->GetValue());
}

size_t SyncLogController::GetCount() {
  std::lock_guard guard(lock_);
  return entries_.size();
}
