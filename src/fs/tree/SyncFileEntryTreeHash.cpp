#include <algorithm>
#include <cstring>
#include <memory>

#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"

namespace {

ByteVector MakeMarker(size_t size) {
  ByteVector marker;
  marker.resize(size, 0);
  marker[0] = 1;
  return marker;
}

// Clears the flag however the run ends: finished, or destroyed while
// suspended.
class RunningFlag {
 public:
  explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~RunningFlag() { flag_ = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// One entry being hashed: holds its place on the hash stack. Once armed
// (its children mark was cleared and its children are being walked), unless
// disarmed again (the hash was computed), it marks the folder stale again
// when the step ends early or is destroyed while suspended, so that the next
// run redoes it. An entry struck from the stack (destroyed meanwhile) is not
// touched.
class SyncFileEntryTree::HashFrame {
 public:
  HashFrame(SyncFileEntryTree& tree, SyncFileEntry* entry)
      : tree_(tree), index_(tree.hashStack_.size()) {
    tree.hashStack_.push_back(entry);
  }
  ~HashFrame() {
    SyncFileEntry* entry = Entry();
    if (entry != nullptr && armed_) {
      entry->MarkTreeHashStale();
      entry->SetFlag(2, SyncFileEntry::kNeedToRecalcChildrenTreeHash, true);
      MarkChildrenStale(entry->GetParentRaw());
    }
    tree_.hashStack_.resize(index_);
  }
  HashFrame(const HashFrame&) = delete;
  HashFrame& operator=(const HashFrame&) = delete;

  // Null once the entry was struck.
  SyncFileEntry* Entry() const { return tree_.hashStack_[index_]; }
  void Arm() { armed_ = true; }
  void Disarm() { armed_ = false; }

 private:
  // MarkTreeHashStale stops early on an entry already marked; the ancestors
  // must still hash their children again.
  static void MarkChildrenStale(SyncFileEntry* folder) {
    for (SyncFileEntry* entry = folder; entry != nullptr; entry = entry->GetParentRaw()) {
      entry->SetFlag(2, SyncFileEntry::kNeedToRecalcChildrenTreeHash, true);
      entry->SetFlag(2, SyncFileEntry::kNeedToRecalcPiecesHash, true);
    }
  }

  SyncFileEntryTree& tree_;
  size_t index_;
  bool armed_ = false;
};

// Contributions are gathered and handed to the hasher in batches: one update
// per child costs more than the bytes it feeds.
class SyncFileEntryTree::ContributionBuffer {
 public:
  explicit ContributionBuffer(BaseHash& hasher) : hasher_(hasher) {}

  void Append(const uint8_t* bytes, size_t length) {
    if (length == 0) return;
    if (used_ + length > sizeof(bytes_)) Flush();
    if (length > sizeof(bytes_)) {
      hasher_.Update(bytes, length);
      return;
    }
    memcpy(bytes_ + used_, bytes, length);
    used_ += length;
  }
  void Append(const ByteVector& bytes) { Append(bytes.data(), bytes.size()); }
  void Flush() {
    if (used_ != 0) hasher_.Update(bytes_, used_);
    used_ = 0;
  }

 private:
  BaseHash& hasher_;
  size_t used_ = 0;
  uint8_t bytes_[4096];
};

void SyncFileEntryTree::StrikeFromHashStack(const SyncFileEntry* entry) {
  for (SyncFileEntry*& slot : hashStack_) {
    if (slot == entry) slot = nullptr;
  }
}

void SyncFileEntryTree::FeedContribution(const SyncFileEntry& child, ContributionBuffer& buffer) {
  const HashProvider& provider = share_->GetHashProvider();
  if (child.GetChildren().IsEmpty()) {
    const auto [bytes, length] = child.GetLeafTreeHash(provider);
    buffer.Append(bytes, length);
    return;
  }
  if (!child.IsTreeHashCurrent() || child.GetParentRaw() == nullptr) {
    buffer.Append(child.GetTreeHash(provider));
    return;
  }
  // A current folder's contribution only changes with its own hash or its
  // children hash: the one kept from the last run is used while both hold.
  FileEntryArray& children = *child.GetChildrenArray();
  const auto [own, ownLength] = child.GetOwnTreeHash();
  const uint8_t* kept = children.FindContribution(own, ownLength);
  if (kept != nullptr) {
    buffer.Append(kept, GetHashLength());
    return;
  }
  const ByteVector contribution = child.GetTreeHash(provider);
  if (contribution.size() == GetHashLength()) {
    children.KeepContribution(own, ownLength, contribution.data(), *GetAllocator());
  }
  buffer.Append(contribution);
}

bool SyncFileEntryTree::RefreshOwnHash(SyncFileEntry* entry, bool whatIf) {
  if (entry->GetParentRaw() != nullptr) entry->UpdateStoredDigest(*share_);
  if (entry->NeedsChildrenTreeHashRecalc()) {
    if (!whatIf) entry->SetFlag(2, SyncFileEntry::kNeedToRecalcChildrenTreeHash, false);
    return true;
  }
  return whatIf;
}

QM_COROUTINE SyncFileEntryTree::HashTask SyncFileEntryTree::CalcUpdateOfTreeHashWithout(
    CoUtil::Scheduler& scheduler, SyncFileEntry* entry, const SyncFileEntry* without,
    ByteVector& out) {
  out.clear();
  const bool whatIf = entry->GetParentRaw() == nullptr && without != nullptr;
  if (entry->IsTreeHashCurrent() && !whatIf) co_return;
  // The entry may go away while this step is suspended: from here on it is
  // watched through the frame.
  HashFrame frame(*this, entry);
  if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  if (frame.Entry() == nullptr || !RefreshOwnHash(entry, whatIf)) co_return;
  FileEntryArray* children = entry->GetChildrenArray();
  if (children == nullptr) co_return;
  children->Merge(*GetAllocator());
  const FileEntryArray::Iterator snapshot(children, 0);
  frame.Arm();
  // Children added or removed, or new changes below: what was computed no
  // longer describes the folder.
  const auto outdated = [&] {
    return frame.Entry() == nullptr || snapshot.IsChanged() ||
           (!whatIf && entry->NeedsChildrenTreeHashRecalc());
  };
  for (uint32_t i = 0; i < children->Size(); ++i) {
    SyncFileEntry* child = children->At(i);
    // A current child has nothing to do: no step is started for it.
    if (child->IsTreeHashCurrent()) continue;
    if (child->GetChildrenArray() != nullptr) {
      co_await RecalcChildrenHash(scheduler, child);
    } else {
      // A child without children has nothing to walk: its step runs here,
      // with the same yield, instead of in a coroutine of its own.
      HashFrame leaf(*this, child);
      if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
      if (leaf.Entry() != nullptr) RefreshOwnHash(child, false);
    }
    if (frame.Entry() == nullptr) co_return;
  }
  if (outdated()) co_return;
  const std::unique_ptr<BaseHash> hasher = share_->GetHashProvider().CreateTreeHash();
  const auto buffer = std::make_unique<ContributionBuffer>(*hasher);
  for (uint32_t i = 0; i < children->Size(); ++i) {
    if (outdated()) co_return;
    const SyncFileEntry* child = children->At(i);
    if (child != without) FeedContribution(*child, *buffer);
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  if (outdated()) co_return;
  buffer->Flush();
  out.resize(hasher->GetDigestSize());
  if (!hasher->Final(out.data(), out.size())) {
    out.clear();
    co_return;
  }
  frame.Disarm();
}

QM_COROUTINE SyncFileEntryTree::HashTask SyncFileEntryTree::RecalcChildrenHash(
    CoUtil::Scheduler& scheduler, SyncFileEntry* entry) {
  ByteVector hash;
  co_await CalcUpdateOfTreeHashWithout(scheduler, entry, nullptr, hash);
  // A hash is only given by a step that ended without suspending since it
  // last saw the entry, so the entry is still there.
  if (!hash.empty()) entry->GetChildrenArray()->SetHash(hash.data(), hash.size());
}

QM_COROUTINE SyncFileEntryTree::HashTask SyncFileEntryTree::CalcTreeHash(
    CoUtil::Scheduler& scheduler) {
  if (hashCalcRunning_) ASSERT_FATAL();
  const RunningFlag running(hashCalcRunning_);
  SyncFileEntry& root = GetRoot();
  if (!root.NeedsChildrenTreeHashRecalc()) co_return;
  co_await RecalcChildrenHash(scheduler, &root);
  const HashProvider& provider = share_->GetHashProvider();
  if (root.GetChildren().IsEmpty()) {
    const auto [bytes, length] = root.GetLeafTreeHash(provider);
    rootHash_ = ByteVector(bytes, length);
  } else {
    rootHash_ = root.GetTreeHash(provider);
  }
}

QM_COROUTINE SyncFileEntryTree::HashTask SyncFileEntryTree::CalcTreeHashWithout(
    CoUtil::Scheduler& scheduler, const SyncFileEntry* without, ByteVector& out) {
  if (without == nullptr) {
    co_await CalcTreeHash(scheduler);
    if (&out != &rootHash_) out = rootHash_;
    co_return;
  }
  SyncFileEntry& root = GetRoot();
  const uint32_t count = root.GetChildren().Size();
  if (count > 1) {
    co_await CalcUpdateOfTreeHashWithout(scheduler, &root, without, out);
  } else if (count == 1 && root.GetChildren().At(0) != without) {
    ASSERT_FATAL();
  }
}

const ByteVector& SyncFileEntryTree::CalcEntryTreeHash(bool force) {
  SyncFileEntry& root = GetRoot();
  // A scheduled run suspended midway holds the marks: a second run may not
  // start, and the marker stands until that run completes.
  if (root.NeedsChildrenTreeHashRecalc() && (force || mergeFullAvailability_) &&
      !hashCalcRunning_) {
    CoUtil::Scheduler scheduler;
    HashTask task = CalcTreeHash(scheduler);
    while (task.ResumeInnermost()) {
    }
  }
  if (root.IsTreeHashCurrent()) return rootHash_;
  if (!IsOwnHash(rootHash_)) rootHash_ = GetPendingMarker(GetHashLength());
  return rootHash_;
}

const ByteVector& SyncFileEntryTree::GetPendingMarker(size_t digestSize) {
  static const ByteVector kSha1Marker = MakeMarker(20);
  static const ByteVector kSha256Marker = MakeMarker(32);
  return digestSize == 32 ? kSha256Marker : kSha1Marker;
}

bool SyncFileEntryTree::IsOwnHash(const ByteVector& hash) const {
  return hash.size() == GetHashLength() && hash == GetPendingMarker(GetHashLength());
}

bool SyncFileEntryTree::IsUncalculatedHash(const ByteVector& hash) {
  return (hash.size() == 20 || hash.size() == 32) && hash == GetPendingMarker(hash.size());
}

bool SyncFileEntryTree::IsSameHash(const ByteVector& a, const ByteVector& b) {
  if (a.size() == b.size()) return a == b;
  // An empty tree's hash is empty here and zeros on the wire: both sides
  // compare alike.
  const ByteVector& other = a.empty() ? b : a;
  if (a.empty() || b.empty()) {
    return std::all_of(other.begin(), other.end(), [](uint8_t byte) { return byte == 0; });
  }
  return false;
}

void SyncFileEntryTree::WriteHash(BencodedDict& dict, const char* key, const ByteVector& hash,
                                  size_t expectedLength) {
  if (!hash.empty()) {
    if (hash.size() != expectedLength) ASSERT_FAILED();
    dict.InsertBytes(key, hash.data(), hash.size());
    return;
  }
  if (expectedLength != 20 && expectedLength != 32) ASSERT_FAILED();
  static const uint8_t kZeros[32] = {};
  dict.InsertBytes(key, kZeros, expectedLength == 20 ? 20 : 32);
}

void SyncFileEntryTree::WriteHashHex(BencodedDict& dict, const char* key, const ByteVector& hash,
                                     size_t expectedLength) {
  std::string text;
  if (hash.empty()) {
    text.assign(2 * expectedLength, '0');
  } else {
    if (hash.size() != expectedLength) ASSERT_FAILED();
    text = UpperHex(hash.data(), hash.size());
  }
  dict.InsertString(key, text);
}
