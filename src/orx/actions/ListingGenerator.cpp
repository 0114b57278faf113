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

RefillResult RefillFromDirectory(const std::string& path, uint64_t fetched,
                                 const std::atomic<bool>* cancelled, bool files) {
  RefillResult result;
  DirectoryEnum entries;
  entries.OpenLocal(path, 0);
  uint64_t skip = fetched;
  while (!entries.IsEmpty()) {
    DirectoryEnumImplBase& entry = *entries.Get();
    if (entry.GetError().IsError()) {
      result.error = entry.GetError().ToString();
      result.names.clear();
      return result;
    }
    if (IsFolderEntry(path, entry) != files) {
      if (skip > 0) {
        --skip;
      } else {
        result.names.push_back(entry.GetName());
        if (result.names.size() >= ListingGenerator::kRefillBatch || IsCancelled(cancelled)) {
          break;
        }
      }
    }
    if (!entries.MoveNext()) break;
  }
  result.more = result.names.size() >= ListingGenerator::kRefillBatch;
  return result;
}

}  // namespace

ListingGenerator::ListingGenerator(std::string path, int64_t pageSize,
                                   const std::atomic<bool>* cancelled, std::string pageKey,
                                   RefillStep refill)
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
      RefillResult refill = refill_(path_, fetched_, cancelled_);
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
  // An error ends the listing: nothing more may be taken from it.
  current_.has_more = current_.error.empty() && (more_ || position_ < buffer_.size());
  current_.is_empty = fetched_ == 0 && position_ == buffer_.size();
  if (!current_.has_more) finished_ = true;
  return true;
}

ListingGenerator::RefillStep ListingGenerator::LocalEntries(bool files) {
  return [files](const std::string& path, uint64_t fetched, const std::atomic<bool>* cancelled) {
    return RefillFromDirectory(path, fetched, cancelled, files);
  };
}

ListingGenerator::RefillStep ListingGenerator::MountPoints() {
  return [](const std::string&, uint64_t, const std::atomic<bool>*) {
    RefillResult result;
    result.names = ListMountPoints();
    return result;
  };
}
