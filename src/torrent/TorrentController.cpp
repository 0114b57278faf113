/*
 * Keeps one owning list of torrents and a set of tables derived from it: a path index of raw
 * pointers, counters and the top priority. AddTorrent and RemoveTorrent must mirror each other, or
 * the derived figures drift from the list. Removal has two steps: Remove marks a torrent, and
 * Release drops it once it is idle, from the periodic pass or through ReleaseIfDone. On release,
 * running peer blame is set aside under the file version's key, where the next AddTorrent of that
 * version picks it up.
 */
#include "torrent/TorrentController.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentFile.h"
#include "util/FormatArgs.h"

namespace {

std::mutex priorityMutex;
// Keyed by the share id's bytes.
std::set<std::string>& PrioritizedShares() {
  // Built on first use. The reference escapes this function, so callers take priorityMutex before
  // asking for it and hold it while they use the set.
  static std::set<std::string> shares;
  return shares;
}

std::string KeyOf(const ByteVector& shareId) {
  return std::string(reinterpret_cast<const char*>(shareId.data()), shareId.size());
}

// A version of a file of a share: the share id's length, its bytes, the
// path and the version's hash. What a peer sent of one version says nothing
// of its copy of the next: pieces of a file that changed at the seeder while
// it was served fail against the old version's hashes, and the new version's
// torrent must still ask that peer (often the only one holding it).
std::string VersionKeyOf(const TorrentFile& torrent) {
  const ByteVector& hash = torrent.ExpectedHash();
  // The lengths keep different pairs apart: share "ab" with path "c" gives "2:ab1:c", share "a"
  // with path "bc" gives "1:a2:bc". The hash comes last and needs none.
  return std::to_string(torrent.GetShareId().size()) + ":" + KeyOf(torrent.GetShareId()) +
         std::to_string(torrent.GetName().size()) + ":" + torrent.GetName() +
         std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

}  // namespace

bool TorrentController::IsSharePrioritized(const ByteVector& shareId) {
  std::lock_guard<std::mutex> lock(priorityMutex);
  return PrioritizedShares().count(KeyOf(shareId)) != 0;
}

// Listing is not counted: one call with false undoes any number of calls with true.
void TorrentController::SetSharePrioritized(const ByteVector& shareId, bool prioritized) {
  std::lock_guard<std::mutex> lock(priorityMutex);
  if (prioritized) {
    PrioritizedShares().insert(KeyOf(shareId));
  } else {
    PrioritizedShares().erase(KeyOf(shareId));
  }
}

void TorrentController::ChangeTopPriority(int32_t priority, const char* why) {
  if (priority == top_priority_) return;
  LogDebug(LogCategory::kFiles, "TC: change prio from %d to %d (%s)", top_priority_, priority, why);
  top_priority_ = priority;
}

void TorrentController::AddTorrent(std::shared_ptr<BaseTorrentFile> torrent) {
  BaseTorrentFile* raw = torrent.get();
  // Init named the torrent by its entry's absolute path.
  std::string key = raw->GetName();
  // RemoveTorrent looks the torrent up by this stored key, so it must equal the key used in
  // by_path_.
  raw->SetControllerKey(key);
  by_path_.emplace(std::move(key), raw);
  if (auto* file = dynamic_cast<TorrentFile*>(raw); file != nullptr) {
    if (const auto kept = kept_blame_.find(VersionKeyOf(*file)); kept != kept_blame_.end()) {
      // The kept blame is handed over once: a second torrent of the same version added later finds
      // none, unless another release has stored some again.
      file->TakeOverBlame(kept->second);
      kept_blame_.erase(kept);
    }
  }
  raw->SetSeedCounter(this);
  // Counts the state at registration; later changes arrive through OnSeedStateChanged.
  if (raw->GetState() == BaseTorrentFile::SEED) ++seeding_count_;
  loaded_.push_back(std::move(torrent));
  if (raw->GetPriority() > top_priority_) ChangeTopPriority(raw->GetPriority(), "tf load");
  if (raw->IsSeedSide()) ++seed_side_count_;
  if (raw->GetType() == BaseTorrentFile::kKindArchive) ++archive_count_;
  ++torrents_per_share_[KeyOf(raw->GetShareId())];
}

void TorrentController::RemoveTorrent(BaseTorrentFile* torrent) {
  // The top is never below a loaded torrent's priority. Raising a torrent's priority without
  // updating the top breaks this and stops here.
  if (torrent->GetPriority() > top_priority_) ASSERT_FATAL();
  const auto [first, last] = by_path_.equal_range(torrent->GetControllerKey());
  for (auto it = first; it != last; ++it) {
    // Several torrents may share a path, so the pointer decides which pair goes.
    if (it->second == torrent) {
      by_path_.erase(it);
      break;
    }
  }
  if (torrent->IsSeedSide()) --seed_side_count_;
  if (torrent->GetState() == BaseTorrentFile::SEED) --seeding_count_;
  // Detached after its count is taken back, so a later state change cannot be counted a second
  // time.
  torrent->SetSeedCounter(nullptr);
  if (torrent->GetType() == BaseTorrentFile::kKindArchive) --archive_count_;
  // The entry stays at zero, which is why HasTorrentsOfShare tests the value and not just the key.
  --torrents_per_share_[KeyOf(torrent->GetShareId())];
  if (torrent->GetPriority() != top_priority_) return;
  // Only a leaver at the top can lower it. With priorities 5, 3 and 1, losing the 5 makes the top
  // 3; with 5, 5 and 3 it stays 5. With nothing left it returns to INT32_MIN, so the next torrent
  // sets it afresh.
  int32_t highest = INT32_MIN;
  for (const std::shared_ptr<BaseTorrentFile>& other : loaded_) {
    if (other.get() == torrent) continue;
    // Another torrent of the top priority keeps it.
    if (other->GetPriority() == top_priority_) return;
    highest = std::max(highest, other->GetPriority());
  }
  ChangeTopPriority(highest, "tf unload");
}

// Returns the list's size when the torrent is not loaded; callers compare against it before
// indexing.
size_t TorrentController::IndexOf(const BaseTorrentFile* torrent) const {
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (loaded_[i].get() == torrent) return i;
  }
  return loaded_.size();
}

void TorrentController::Release(size_t index) {
  // Held until it is out of every table: its destructor posts its notice.
  const std::shared_ptr<BaseTorrentFile> torrent = loaded_[index];
  KeepBlame(*torrent);
  RemoveTorrent(torrent.get());
  // Later torrents move down one place, so a loop over indexes must look at the same index again.
  loaded_.erase(loaded_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TorrentController::KeepBlame(const BaseTorrentFile& torrent) {
  const int64_t now = CachedMonotonicSeconds();
  // What has ended goes: the table holds only what runs, for ten minutes at
  // most.
  for (auto file = kept_blame_.begin(); file != kept_blame_.end();) {
    std::erase_if(file->second, [now](const auto& entry) {
      // A standing goes only when both times have passed: at 100, a cut-off until 90 with reports
      // ignored until 130 is kept.
      return entry.second.cut_until <= now && entry.second.reports_ignored_until <= now;
    });
    file = file->second.empty() ? kept_blame_.erase(file) : std::next(file);
  }
  const auto* file = dynamic_cast<const TorrentFile*>(&torrent);
  if (file == nullptr) return;
  PeerBlame::Standings running = file->RunningBlame(now);
  if (running.empty()) return;
  PeerBlame::Standings& kept = kept_blame_[VersionKeyOf(*file)];
  // Extended rather than assigned, because an earlier torrent of this version may already have
  // left a standing for the same peer.
  for (const auto& [peer, standing] : running) kept[peer].Extend(standing);
}

void TorrentController::ReleaseIfDone(BaseTorrentFile* torrent) {
  if (torrent == nullptr || !torrent->IsRemovedAndIdle()) return;
  const size_t index = IndexOf(torrent);
  if (index < loaded_.size()) Release(index);
}

void TorrentController::ProcessTorrents() {
  // Summed anew on each pass, so a torrent added between passes counts only from the next one.
  unwritten_bytes_.clear();
  for (size_t i = 0; i < loaded_.size();) {
    BaseTorrentFile* torrent = loaded_[i].get();
    torrent->OnTick();
    torrent->LogStatus();
    if (torrent->CanUnload()) {
      // Removing does not yet release: a torrent with work outstanding stays in the list until a
      // later pass or ReleaseIfDone finds it idle.
      torrent->Remove("unloadable");
    } else if (torrent->GetPriority() < top_priority_ &&
               torrent->GetState() == BaseTorrentFile::DOWNLOAD) {
      LogDebug(LogCategory::kFiles, "TC: Force unloading unprioritized torrent %s",
               torrent->GetName().c_str());
      torrent->Remove("priority");
    }
    if (torrent->IsRemovedAndIdle()) {
      Release(i);
      continue;
    }
    if (const SyncFilesController* controller = torrent->GetFilesController();
        controller != nullptr) {
      // Removed torrents that are still busy count too. Two torrents with 30 and 70 bytes left on
      // one device give 100.
      unwritten_bytes_[controller->deviceId] += torrent->GetBytesLeft();
    }
    ++i;
  }
}

void TorrentController::SetSharePriority(int32_t priority, const ByteVector& shareId) {
  LogDebug(LogCategory::kFiles, "TC: change prio for share %B to %d", &shareId, priority);
  int32_t highest = INT32_MIN;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded_) {
    if (torrent->GetShareId() == shareId) torrent->SetPriority(priority);
    // Taken over all shares, so the top can also fall: if the share at 5 is set to 1 and another
    // torrent has 3, the top becomes 3.
    highest = std::max(highest, torrent->GetPriority());
  }
  ChangeTopPriority(highest, "force change");
}

bool TorrentController::HasTorrentsOfShare(const ByteVector& shareId) const {
  const auto it = torrents_per_share_.find(KeyOf(shareId));
  return it != torrents_per_share_.end() && it->second != 0;
}

bool TorrentController::HasUnfinishedTorrentsOfShare(const ByteVector& shareId) const {
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded_) {
    // Seed-side torrents are passed over whatever their state, since they may not have reached
    // SEED yet.
    if (torrent->GetShareId() != shareId || torrent->IsSeedSide()) continue;
    if (torrent->GetState() != BaseTorrentFile::SEED) return true;
  }
  return false;
}

void TorrentController::RemoveTorrentsOfShare(const ByteVector& shareId,
                                              const std::string& reason) {
  // A removal may register or release torrents: walk a copy.
  const std::vector<std::shared_ptr<BaseTorrentFile>> loaded = loaded_;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded) {
    if (torrent->GetShareId() == shareId) torrent->Remove(reason);
  }
}

bool TorrentController::RemoveTorrentsByPath(const std::string& path, const std::string& reason) {
  // The result holds shared references, so a torrent released during its own Remove stays valid
  // for the rest of the loop.
  const std::vector<std::shared_ptr<BaseTorrentFile>> found = FindTorrentsByPath(path);
  for (const std::shared_ptr<BaseTorrentFile>& torrent : found) torrent->Remove(reason);
  return !found.empty();
}

void TorrentController::RemoveAllTorrents() {
  const std::vector<std::shared_ptr<BaseTorrentFile>> loaded = loaded_;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded) torrent->Remove("unload all");
}

std::vector<std::shared_ptr<BaseTorrentFile>> TorrentController::FindTorrentsByPath(
    const std::string& path) const {
  std::vector<std::shared_ptr<BaseTorrentFile>> found;
  const auto [first, last] = by_path_.equal_range(path);
  for (auto it = first; it != last; ++it) {
    // The path index holds raw pointers; the owning reference has to come from loaded_.
    const size_t index = IndexOf(it->second);
    if (index < loaded_.size()) found.push_back(loaded_[index]);
  }
  return found;
}

BaseTorrentFile* TorrentController::FindTorrent(const SyncFileEntry& entry) const {
  const auto [first, last] = by_path_.equal_range(entry.GetFullPath());
  for (auto it = first; it != last; ++it) {
    // Compares addresses: a copy of the entry with the same path does not match.
    if (it->second->GetEntryRef().Get() == &entry) return it->second;
  }
  return nullptr;
}

uint64_t TorrentController::GetUnwrittenBytes(uint64_t deviceId) const {
  const auto it = unwritten_bytes_.find(deviceId);
  return it != unwritten_bytes_.end() ? it->second : 0;
}

TorrentController::~TorrentController() {
  // A torrent still held elsewhere would otherwise report its state changes to a destroyed
  // controller.
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded_) torrent->SetSeedCounter(nullptr);
}

size_t TorrentController::CountDownloadsOf(const SyncFilesController* controller) const {
  size_t count = 0;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded_) {
    count +=
        torrent->GetFilesController() == controller && torrent->GetState() != BaseTorrentFile::SEED;
  }
  return count;
}

// The pointers own nothing and hold only while their torrents stay loaded.
std::vector<BaseTorrentFile*> TorrentController::GetLoadedTorrents() const {
  std::vector<BaseTorrentFile*> loaded;
  loaded.reserve(loaded_.size());
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded_) loaded.push_back(torrent.get());
  return loaded;
}

std::atomic<uint64_t>& TorrentController::DirectTorrentMemory() {
  static std::atomic<uint64_t> bytes{0};
  return bytes;
}
