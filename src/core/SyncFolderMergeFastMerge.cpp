// The fast merge: the two sides exchange their owner-time tables (per owner
// the highest otime held) and send each other the entries beyond what the
// other side's table says it has; only when that finds nothing and the root
// hashes still differ does the master fall back to the node walk.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/OwnerTimesHeld.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// An owner whose remote otime already covers everything held locally.
constexpr uint64_t kOwnerSettled = ~uint64_t{0};

void FastMergeWriteOwnerTimes(BencodedDict& out, const std::vector<uint64_t>& times) {
  BencEntity* list = out.InsertList("owner_times");
  for (uint64_t otime : times) {
    BencEntity element;
    element.SetInt64(static_cast<int64_t>(otime));
    list->AsList().Append(std::move(element));
  }
}

size_t FastMergeBatchSize(const BencodedDict& response) {
  const BencEntity* files = response.Find("files");
  return files != nullptr && files->IsList() ? files->GetVectorUnchecked().size() : 0;
}

}  // namespace

std::vector<uint64_t> SyncFolderMergeController::ReadOwnerTimes(const BencodedDict& message) const {
  std::vector<uint64_t> times;
  const BencEntity* list = message.Find("owner_times");
  if (list == nullptr || !list->IsList()) return times;
  const BencVector& elements = list->GetVectorUnchecked();
  OwnerTimesHeld held;
  held.whole = true;
  for (size_t remoteIndex = 0; remoteIndex < elements.size(); ++remoteIndex) {
    const int64_t local = share_->conversionTables->Get(
        ConversionTableStorage::kOwnerRow, static_cast<uint32_t>(remoteIndex), remoteOwnerIndex_);
    if (local < 0) {
      held.whole = false;
      break;
    }
    const auto index = static_cast<size_t>(local);
    if (times.size() <= index) {
      times.resize(index + 1, 0);
      held.figures.resize(index + 1);
    }
    times[index] = static_cast<uint64_t>(elements[remoteIndex].GetInt64(0));
    held.figures[index] = times[index];
  }
  // A whole list names every owner the peer holds versions of: one it left
  // out is one it holds none of. Past a name this side cannot read, nothing
  // is known.
  if (held.whole) {
    for (std::optional<uint64_t>& figure : held.figures) {
      if (!figure.has_value()) figure = 0;
    }
  }
  if (peer_ != nullptr && held.Said()) peer_->SetOTimesHeld(std::move(held));
  // Index 0 is this agent's own: what the peer holds of its versions.
  if (!times.empty() && peer_ != nullptr) peer_->SetOwnOTimeHeld(times[0]);
  return times;
}

bool SyncFolderMergeController::HasNewerOwnerTimes(const std::vector<uint64_t>& a,
                                                   const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] > (i < b.size() ? b[i] : 0)) return true;
  }
  return false;
}

QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnStartFullMerge(
    RequestPtr request) {
  const BencodedDict& message = request->message.AsDict();
  BencodedDict& response = request->response.AsDict();
  if (message.Find("owner_times") == nullptr || !UseFastMerge()) {
    RequestRootNodes(response);
    request->keepGoing = true;
    co_return;
  }
  remoteHash_ = message.GetBytes("hash");
  const std::vector<uint64_t> local = tree_->GetOwnerOtimes();
  remoteOwnerTimes_ = ReadOwnerTimes(message);

  if (HasNewerOwnerTimes(remoteOwnerTimes_, local)) {
    LogDebug(LogCategory::kMergeController, "%ssending get_files2 message", logPrefix_.c_str());
    response.InsertString("m", "get_files2");
    FastMergeWriteOwnerTimes(response, local);
    request->keepGoing = true;
    co_return;
  }
  // No entry has been taken in this merge yet, so this is the master's last
  // step of an exchange: its own newer entries, else the hash decision. A
  // response left empty ends the merge.
  co_await FastMergeStep(request);
  if (LockFilesController(*request) != nullptr) request->keepGoing = true;
}

QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnGetFiles2(
    RequestPtr request) {
  filesGenerator_ = SendFilesGenerator(ReadOwnerTimes(request->message.AsDict()));
  co_await WriteFiles(request);
  if (!LockFilesController(*request)) co_return;
  request->keepGoing = true;
}

QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::FastMergeStep(
    RequestPtr request) {
  if (HasNewerOwnerTimes(tree_->GetOwnerOtimes(), remoteOwnerTimes_)) {
    filesGenerator_ = SendFilesGenerator(std::exchange(remoteOwnerTimes_, {}));
    co_await WriteFiles(request);
    if (FastMergeBatchSize(request->response.AsDict()) > 0) co_return;
    if (!LockFilesController(*request)) co_return;
    LogDebug(LogCategory::kMergeController, "%sfailed to find files to send for fast merge",
             logPrefix_.c_str());
    request->response = BencEntity(BENC_DICT);
  } else {
    remoteOwnerTimes_.clear();
  }
  if (acceptedCount_ == 0) DecideFullMerge(request->response.AsDict());
}

bool SyncFolderMergeController::DecideFullMerge(BencodedDict& out) {
  if (!isMaster_ || peer_->HasFellBackToFullMerge()) return false;
  LogDebug(LogCategory::kMergeController, "%sno files to exchange using fast merge",
           logPrefix_.c_str());
  const ByteVector& local = OwnRootHash();
  // An empty local hash is an empty folder's: compared like any other.
  if (SyncFileEntryTree::IsSameHash(local, remoteHash_) || tree_->IsOwnHash(local) ||
      tree_->IsOwnHash(remoteHash_)) {
    LogDebug(LogCategory::kMergeController,
             "%stree hashes are equal or not yet calculated %B/%B, skipping full merge",
             logPrefix_.c_str(), &local, &remoteHash_);
    return false;
  }
  LogDebug(LogCategory::kMergeController,
           "%stree hashes are different %B/%B, falling back to full merge", logPrefix_.c_str(),
           &local, &remoteHash_);
  if (GetIntSetting(TransferSettings::kMergeFull) == 2) {
    LogDebug(LogCategory::kMergeController, "%sfull merge is disabled", logPrefix_.c_str());
    return false;
  }
  RequestRootNodes(out);
  return true;
}

QM_COROUTINE SyncFolderMergeController::FilesGenerator
SyncFolderMergeController::SendFilesGenerator(std::vector<uint64_t> remoteOwnerTimes) {
  SyncFileEntry* const sentinel = &tree_->GetRoot();
  if (!tree_->IsOwnerTimeListEnabled()) co_return;
  const std::vector<uint64_t>& remote = remoteOwnerTimes;
  uint64_t steps = 0;
  auto countStep = [&steps] { return (++steps & kStepMask) == 0; };
  std::vector<uint64_t> sent;

  // The backward scan finds the latest point after which every change the
  // remote lacks lies.
  SyncFileEntry* start = sentinel->NextLink();
  const std::vector<uint64_t> localTimes = tree_->GetOwnerOtimes();
  if (remote.size() >= localTimes.size()) {
    std::vector<uint64_t> wanted(remote.begin(), remote.begin() + localTimes.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] >= localTimes[i]) wanted[i] = kOwnerSettled;
    }
    for (SyncFileEntry* entry = sentinel->PrevLink(); entry != sentinel;
         entry = entry->PrevLink()) {
      if (countStep()) {
        const FileEntryWeakPtr reference(entry);
        co_yield nullptr;
        // The list changed under the scan: the forward scan from the head
        // finds everything all the same.
        if (reference.Get() == nullptr) break;
      }
      const uint32_t owner = entry->GetOwner();
      if (owner >= wanted.size() || wanted[owner] == kOwnerSettled ||
          wanted[owner] < entry->GetOTime()) {
        continue;
      }
      wanted[owner] = kOwnerSettled;
      if (std::all_of(wanted.begin(), wanted.end(),
                      [](uint64_t otime) { return otime == kOwnerSettled; })) {
        start = entry;
        break;
      }
    }
  }

  for (SyncFileEntry* entry = start; entry != nullptr && entry != sentinel;) {
    if (countStep()) {
      const FileEntryWeakPtr reference(entry);
      co_yield nullptr;
      if (reference.Get() == nullptr) {
        LogDebug(LogCategory::kMergeController,
                 "%sSendFilesGenerator: iterator invalidated, restarting", logPrefix_.c_str());
        entry = sentinel->NextLink();
        continue;
      }
    }
    const uint32_t owner = entry->GetOwner();
    const uint64_t otime = entry->GetOTime();
    const bool isWanted = owner >= remote.size() || remote[owner] < otime;
    if (isWanted) {
      if (sent.size() <= owner) sent.resize(owner + 1, 0);
      if (otime >= sent[owner]) {
        sent[owner] = otime;
        const FileEntryWeakPtr reference(entry);
        co_yield entry;
        // The entry was changed (its otime raised and moved to the tail) or
        // removed while the stream waited.
        if (reference.Get() == nullptr) {
          LogDebug(LogCategory::kMergeController,
                   "%sSendFilesGenerator: iterator invalidated, restarting", logPrefix_.c_str());
          entry = sentinel->NextLink();
          continue;
        }
      }
    }
    entry = entry->NextLink();
  }
}
