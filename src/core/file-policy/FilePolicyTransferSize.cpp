/*
 * Adds file-policy counters, each a byte size with a file count, on top of the plain transfer
 * figures. AddEntry sorts a counted entry into the pinned or the hydrated pair, and
 * OnSelectionChanged feeds the re-downloaded counter. Serialize and the dictionary constructor
 * share one set of key names and so must change together, while ToJson reports the same counters
 * under other names. Overrides that extend a base method run the base first and build on its
 * result.
 */
#include "core/file-policy/FilePolicyTransferSize.h"

#include <string>

#include "core/file-policy/FilePolicyCacheController.h"
#include "fs/SyncFileEntry.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

// One counter spans two keys: "totalPinnedSize" is read from "totalPinnedSize_size" and
// "totalPinnedSize_files". The values are added, so the counter has to be fresh.
void Read(const BencodedDict& dict, const char* name, TransferSize::Counter& counter) {
  const std::string key = name;
  counter.Add(static_cast<uint64_t>(dict.GetInt64(key + "_size", 0)),
              static_cast<int32_t>(dict.GetInt64(key + "_files", 0)));
}

void Write(BencStreamWriter& writer, const char* name, const TransferSize::Counter& counter) {
  const std::string key = name;
  writer.AddString((key + "_size").c_str());
  writer.AddInt64(static_cast<int64_t>(counter.GetSize()));
  writer.AddString((key + "_files").c_str());
  // Goes through uint32_t, so the stored number is not negative: a count of -1 is written as
  // 4294967295, which the int32_t cast in Read turns back into -1.
  writer.AddInt64(static_cast<uint32_t>(counter.GetFiles()));
}

// Inserts an integer unless the key holds something already.
void Keep(BencodedDict& dict, const char* key, int64_t value) {
  if (dict.Find(key) == nullptr) dict.InsertInt64(key, value);
}

}  // namespace

FilePolicyTransferSize::FilePolicyTransferSize(const BencodedDict& dict) : TransferSize(dict) {
  Read(dict, "totalHydratedSize", totalHydrated_);
  Read(dict, "totalPinnedSize", totalPinned_);
  Read(dict, "localHydratedSizeOnDisk", localHydrated_);
  Read(dict, "localPinnedSizeOnDisk", localPinned_);
  Read(dict, "localExcludedSizeOnDisk", localExcluded_);
  Read(dict, "redownloadedSizeOnDisk", redownloaded_);
}

bool FilePolicyTransferSize::Serialize(BencStreamWriter& writer) const {
  if (!TransferSize::Serialize(writer)) return false;
  writer.AddString("type");
  writer.AddString("filePolicy");
  Write(writer, "totalHydratedSize", totalHydrated_);
  Write(writer, "totalPinnedSize", totalPinned_);
  Write(writer, "localHydratedSizeOnDisk", localHydrated_);
  Write(writer, "localPinnedSizeOnDisk", localPinned_);
  // The excluded figures before the re-downloaded ones, as stored files
  // have them.
  Write(writer, "localExcludedSizeOnDisk", localExcluded_);
  Write(writer, "redownloadedSizeOnDisk", redownloaded_);
  return true;
}

void FilePolicyTransferSize::ToJson(BencodedDict& dict) const {
  TransferSize::ToJson(dict);
  // An existing dictionary is reused, and Keep leaves the values it already holds as they are.
  BencEntity* found = dict.Find("filePolicy");
  if (found == nullptr || !found->IsDict()) found = dict.InsertDict("filePolicy");
  if (found == nullptr) return;
  BencodedDict& status = found->AsDict();
  // A limit of 0 is also what a missing or disabled cache reports.
  const uint64_t limit = cache_ != nullptr && cache_->IsEnabled() ? cache_->GetSizeLimit() : 0;
  Keep(status, "cacheSizeLimitBytes", static_cast<int64_t>(limit));
  const struct {
    const char* count;
    const char* bytes;
    const Counter& counter;
  } rows[] = {
      {"localExcludedFilesCount", "localExcludedFilesBytes", localExcluded_},
      {"totalPinnedFilesCount", "totalPinnedFilesBytes", totalPinned_},
      {"localPinnedFilesCount", "localPinnedFilesBytes", localPinned_},
      {"totalHydratedFilesCount", "totalHydratedFilesBytes", totalHydrated_},
      {"localHydratedFilesCount", "localHydratedFilesBytes", localHydrated_},
      {"redownloadedFilesCount", "redownloadedFilesBytes", redownloaded_},
  };
  for (const auto& row : rows) {
    Keep(status, row.count, static_cast<uint32_t>(row.counter.GetFiles()));
    Keep(status, row.bytes, static_cast<int64_t>(row.counter.GetSize()));
  }
}

// The pinned and hydrated counters start afresh because AddEntry fills them again during the
// recount. It never touches the re-downloaded and excluded ones, which would be lost if they were
// not copied here.
std::unique_ptr<TransferSize> FilePolicyTransferSize::CloneForRecount() const {
  auto clone = std::make_unique<FilePolicyTransferSize>(cache_);
  // The base keeps the archive's figures only; taken over from its clone.
  static_cast<TransferSize&>(*clone) = *TransferSize::CloneForRecount();
  clone->redownloaded_ = redownloaded_;
  clone->localExcluded_ = localExcluded_;
  return clone;
}

bool FilePolicyTransferSize::AddEntry(const SyncFileEntry& entry, bool totalsOnly,
                                      bool countPolicy) {
  const bool counted = TransferSize::AddEntry(entry, totalsOnly, countPolicy);
  // Without a controller, as after restoring from a dictionary, only the base figures grow until
  // SetCacheController is called.
  if (!counted || cache_ == nullptr || !countPolicy || entry.IsIgnored()) return counted;
  Counter* total = nullptr;
  Counter* onDisk = nullptr;
  // Pinned is tested first, so an entry that is also hydrated counts once, as pinned.
  if (entry.IsAlwaysSelectedSelf()) {
    total = &totalPinned_;
    onDisk = &localPinned_;
  } else if ((entry.IsSelectedForDownload() || entry.IsDehydrated()) &&
             cache_->GetPolicy().IsHydrated(entry)) {
    total = &totalHydrated_;
    onDisk = &localHydrated_;
  } else {
    return counted;
  }
  total->Add(entry.GetSize(), 1);
  // A pinned file of 10 bytes adds 10 bytes and 1 file to the total, and the same to the on-disk
  // counter only if it is present.
  if (entry.ExistsOnDisk(true)) onDisk->Add(entry.GetSize(), 1);
  return counted;
}

bool FilePolicyTransferSize::OnSelectionChanged(const SyncFileEntry* entry) {
  const bool counted = TransferSize::OnSelectionChanged(entry);
  // Needs no cache controller, unlike AddEntry. The entry is read only once the base has counted
  // it.
  if (counted && entry->IsSelectedForDownload() && entry->IsCreated(false) &&
      entry->IsDehydrated()) {
    redownloaded_.Add(entry->GetSize(), 1);
  }
  return counted;
}

bool FilePolicyTransferSize::SizeOnDiskDiffers(const TransferSize* other) const {
  if (TransferSize::SizeOnDiskDiffers(other)) return true;
  // Null when other is a plain TransferSize, and then the base comparison alone decides.
  // Differences in totals, excluded or re-downloaded figures are not looked at.
  const auto* policy = dynamic_cast<const FilePolicyTransferSize*>(other);
  return policy != nullptr && (policy->localHydrated_.GetSize() != localHydrated_.GetSize() ||
                               policy->localPinned_.GetSize() != localPinned_.GetSize());
}

// Catches what sizes miss: one hydrated file of 10 bytes against two of 5 gives equal sizes but
// counts of 1 and 2.
bool FilePolicyTransferSize::FilesOnDiskDiffer(const TransferSize* other) const {
  if (TransferSize::FilesOnDiskDiffer(other)) return true;
  const auto* policy = dynamic_cast<const FilePolicyTransferSize*>(other);
  return policy != nullptr && (policy->localHydrated_.GetFiles() != localHydrated_.GetFiles() ||
                               policy->localPinned_.GetFiles() != localPinned_.GetFiles());
}
