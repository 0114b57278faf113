#include "orx/actions/ListingGenerator.h"

#include <dirent.h>

#include <algorithm>
#include <utility>

#include "fs/DirectoryEnum.h"
#include "fs/SyncFileInfo.h"
#include "util/BencodedDict.h"
#include "util/PathUtil.h"
#include "util/linux/MountInfo.h"
#include "util/posix/PosixUtil.h"

namespace {

bool IsCancelled(const std::atomic<bool>* cancelled) {
  return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

// Whether the entry is a folder, by its target for a link; the enumerator's
// type when it knows one, so that a large directory costs no stat per name.
bool IsFolderEntry(const std::string& folder, DirectoryEnumImplBase& entry) {
  switch (entry.GetEntryType()) {
    case SyncFileInfo::kTypeFile:
      return false;
    case SyncFileInfo::kTypeFolder:
      return true;
    default:
      break;
  }
  const auto* native = static_cast<const struct dirent*>(entry.GetNativeEntry());
  SyncFileInfo info = native != nullptr
                          ? SyncFileInfo::CreateChild(folder, *native)
                          : SyncFileInfo::CreateLocal(PathJoin(folder, entry.GetName()));
  if (info.IsSymlink() && !info.IsDirectory()) {
    // An unresolvable link is judged by what resolution returns.
    info = SyncFileInfo::CreateLocal(RealPath(PathJoin(folder, entry.GetName()).c_str(), false));
  }
  return info.IsDirectory();
}

// The local step: a directory enumerator kept open for the refills of one
// page, with the count of matching names it has passed or delivered.
class LocalEntriesStep final : public ListingGenerator::RefillStep {
 public:
  explicit LocalEntriesStep(bool files) : files_(files) {}

  RefillResult Refill(const std::string& path, uint64_t fetched,
                      const std::atomic<bool>* cancelled) override {
    RefillResult result;
    if (entries_.IsEmpty() || counted_ != fetched) {
      // A new page, or a stream that is not where the listing is: read the
      // directory from its start and pass over what was delivered.
      entries_ = DirectoryEnum();
      entries_.OpenLocal(path, 0);
      counted_ = 0;
      onDelivered_ = false;
    }
    if (onDelivered_) {
      onDelivered_ = false;
      if (!entries_.MoveNext()) return result;
    }
    while (!entries_.IsEmpty()) {
      DirectoryEnumImplBase& entry = *entries_.Get();
      if (entry.GetError().IsError()) {
        result.error = entry.GetError().ToString();
        result.names.clear();
        entries_ = DirectoryEnum();
        return result;
      }
      if (IsFolderEntry(path, entry) != files_) {
        ++counted_;
        if (counted_ > fetched) {
          result.names.push_back(entry.GetName());
          if (result.names.size() >= ListingGenerator::kRefillBatch || IsCancelled(cancelled)) {
            onDelivered_ = true;
            break;
          }
        }
      }
      if (!entries_.MoveNext()) break;
    }
    result.more = result.names.size() >= ListingGenerator::kRefillBatch;
    return result;
  }

  void Park() override { entries_ = DirectoryEnum(); }

 private:
  const bool files_;
  DirectoryEnum entries_;
  // Matching entries of the open stream up to and with the current one.
  uint64_t counted_ = 0;
  // The current entry was delivered: the next refill moves on first.
  bool onDelivered_ = false;
};

class MountPointsStep final : public ListingGenerator::RefillStep {
 public:
  RefillResult Refill(const std::string&, uint64_t, const std::atomic<bool>*) override {
    RefillResult result;
    result.names = ListMountPoints();
    return result;
  }
};

}  // namespace

ListingGenerator::ListingGenerator(std::string path, int64_t pageSize,
                                   const std::atomic<bool>* cancelled, std::string pageKey,
                                   std::unique_ptr<RefillStep> refill)
    : path_(std::move(path)),
      pageSize_(static_cast<uint64_t>(pageSize)),
      cancelled_(cancelled),
      pageKey_(std::move(pageKey)),
      refill_(std::move(refill)) {}

bool ListingGenerator::Resume() {
  if (finished_) return false;
  current_ = ListingPage();
  BencodedDict& page = current_.page.AsDict();
  uint64_t room = pageSize_;
  while (room > 0) {
    if (position_ == buffer_.size()) {
      if (!more_) break;
      RefillResult refill = refill_->Refill(path_, fetched_, cancelled_);
      more_ = false;
      if (!refill.error.empty()) {
        current_.error = std::move(refill.error);
        break;
      }
      if (IsCancelled(cancelled_)) {
        current_.error = "Cancelled";
        break;
      }
      buffer_ = std::move(refill.names);
      position_ = 0;
      fetched_ += buffer_.size();
      more_ = refill.more;
    }
    const uint64_t left = buffer_.size() - position_;
    const uint64_t count = std::min(room, left);
    BencEntity* list = page.Find(pageKey_.c_str());
    if (list == nullptr) list = page.InsertList(pageKey_.c_str());
    list->AsList().Reserve(list->AsList().GetCount() + count);
    for (uint64_t i = 0; i < count; ++i) {
      const std::string& name = buffer_[position_++];
      list->AsList().AppendString(name.data(), name.size());
    }
    room -= count;
  }
  refill_->Park();
  // An error ends the listing: nothing more may be taken from it.
  current_.has_more = current_.error.empty() && (more_ || position_ < buffer_.size());
  current_.is_empty = fetched_ == 0 && position_ == buffer_.size();
  if (!current_.has_more) finished_ = true;
  return true;
}

std::unique_ptr<ListingGenerator::RefillStep> ListingGenerator::LocalEntries(bool files) {
  return std::make_unique<LocalEntriesStep>(files);
}

std::unique_ptr<ListingGenerator::RefillStep> ListingGenerator::MountPoints() {
  return std::make_unique<MountPointsStep>();
}
