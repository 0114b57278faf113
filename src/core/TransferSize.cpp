#include "core/TransferSize.h"

#include <algorithm>

#include "core/file-policy/FilePolicyTransferSize.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

// The stored keys, in the order they are written; each counter has a
// "_size" and a "_files" key.
constexpr const char* kCounterNames[7] = {
    "treeSize",          "totalFolderSize", "selectedSizeOnPeer", "currentSizeOnDisk",
    "payloadSizeOnDisk", "trashTotalSize",  "trashManagedSize",
};

bool IsFileType(const SyncFileEntry& entry) {
  return entry.GetType() == SyncFileEntry::kTypeFile ||
         entry.GetType() == SyncFileEntry::kTypeEmpty;
}

bool IsPlainFile(const SyncFileEntry& entry) {
  return entry.GetType() == SyncFileEntry::kTypeFile;
}

// Detached copies, which have no parent in a tree, are not the folder's.
bool HasParent(const SyncFileEntry& entry) {
  return entry.GetParentRaw() != nullptr;
}

// size × present ÷ total without overflow: the product can pass 64 bits for
// files of many terabytes with many pieces.
uint64_t PresentBytes(uint64_t size, uint64_t present, uint64_t total) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(size) * present / total);
}

}  // namespace

void TransferSize::Counter::Add(uint64_t size, int32_t files) {
  size_ += size;
  files_ += files;
}

void TransferSize::Counter::Subtract(uint64_t size, int32_t files) {
  size_ -= std::min(size, size_);
  files_ = files_ > files ? files_ - files : 0;
}

std::string TransferSize::Counter::ToString() const {
  char text[64];
  FormatToBuffer(text, sizeof text, "{%Lu, %d}", size_, files_);
  return text;
}

TransferSize::TransferSize(const BencodedDict& dict) {
  Counter* counters[7] = {&treeSize_,          &totalFolderSize_,   &selectedSizeOnPeer_,
                          &currentSizeOnDisk_, &payloadSizeOnDisk_, &trashTotalSize_,
                          &trashManagedSize_};
  for (size_t i = 0; i < 7; ++i) {
    const std::string name = kCounterNames[i];
    counters[i]->size_ = static_cast<uint64_t>(dict.GetInt64(name + "_size", 0));
    counters[i]->files_ = static_cast<int32_t>(dict.GetInt64(name + "_files", 0));
  }
}

std::unique_ptr<TransferSize> TransferSize::Create(const BencodedDict& dict) {
  const BencEntity* type = dict.Find("type");
  if (type != nullptr && type->IsString() && type->GetStringView() == "filePolicy") {
    return std::make_unique<FilePolicyTransferSize>(dict);
  }
  return std::make_unique<TransferSize>(dict);
}

bool TransferSize::Serialize(BencStreamWriter& writer) const {
  const Counter* counters[7] = {&treeSize_,          &totalFolderSize_,   &selectedSizeOnPeer_,
                                &currentSizeOnDisk_, &payloadSizeOnDisk_, &trashTotalSize_,
                                &trashManagedSize_};
  for (size_t i = 0; i < 7; ++i) {
    const std::string name = kCounterNames[i];
    writer.AddString((name + "_size").c_str());
    writer.AddInt64(static_cast<int64_t>(counters[i]->size_));
    writer.AddString((name + "_files").c_str());
    writer.AddInt64(static_cast<uint32_t>(counters[i]->files_));
  }
  return true;
}

void TransferSize::ToJson(BencodedDict& dict) const {
  BencEntity* size = dict.InsertDict("size");
  if (size == nullptr) return;
  BencodedDict& object = size->AsDict();
  object.InsertInt64("total_files_count", static_cast<uint32_t>(totalFolderSize_.files_));
  object.InsertInt64("total_bytes", static_cast<int64_t>(totalFolderSize_.size_));
  object.InsertInt64("selected_files_count", static_cast<uint32_t>(selectedSizeOnPeer_.files_));
  object.InsertInt64("selected_bytes", static_cast<int64_t>(selectedSizeOnPeer_.size_));
  object.InsertInt64("synced_files_count", static_cast<uint32_t>(currentSizeOnDisk_.files_));
  object.InsertInt64("synced_bytes", static_cast<int64_t>(currentSizeOnDisk_.size_));
}

std::unique_ptr<TransferSize> TransferSize::CloneForRecount() const {
  auto clone = std::make_unique<TransferSize>();
  clone->trashTotalSize_ = trashTotalSize_;
  clone->trashManagedSize_ = trashManagedSize_;
  return clone;
}

bool TransferSize::AddEntry(const SyncFileEntry& entry, bool totalsOnly, bool) {
  const uint64_t size = entry.GetSize();
  treeSize_.Add(size, 1);
  if (!IsFileType(entry)) return false;
  if (!entry.IsCreated(true) || entry.IsIgnored()) return false;
  totalFolderSize_.Add(size, 1);
  if (totalsOnly || !entry.IsSelectedForDownload()) return true;
  selectedSizeOnPeer_.Add(size, 1);
  if (entry.ExistsOnDisk(true)) {
    currentSizeOnDisk_.Add(size, 1);
    payloadSizeOnDisk_.Add(size, 1);
  } else if (entry.GetTotalPieces() != 0 && IsPlainFile(entry) && size != 0) {
    currentSizeOnDisk_.Add(PresentBytes(size, entry.GetHavePieces(), entry.GetTotalPieces()), 0);
  }
  return true;
}

void TransferSize::SetTrashSizes(const SyncTrashFolder& archive) {
  trashManagedSize_.size_ = archive.GetManagedSize();
  trashManagedSize_.files_ = archive.GetManagedFiles();
  trashTotalSize_.size_ = archive.GetTotalSize();
  trashTotalSize_.files_ = archive.GetTotalFiles();
}

bool TransferSize::RemoveEntry(const SyncFileEntry* entry, uintptr_t forceTotal, bool totalsOnly,
                               bool fromTree) {
  if (entry == nullptr) return false;
  const uint64_t size = entry->GetSize();
  if (fromTree) treeSize_.Subtract(size, 1);
  if (!IsFileType(*entry) || entry->IsIgnored()) return false;
  if (totalsOnly && forceTotal == 0) return false;
  totalFolderSize_.Subtract(size, 1);
  if (!totalsOnly && entry->IsSelectedForDownload()) {
    selectedSizeOnPeer_.Subtract(size, 1);
    if (entry->ExistsOnDisk(true)) {
      currentSizeOnDisk_.Subtract(size, 1);
      payloadSizeOnDisk_.Subtract(size, 1);
    } else if (entry->GetTotalPieces() != 0 && IsPlainFile(*entry) && size != 0) {
      // The present share AddEntry and the pieces' progress counted: left
      // behind, a file replaced or deleted mid-download would count its
      // bytes twice in what is done, above the run's total.
      currentSizeOnDisk_.Subtract(
          PresentBytes(size, entry->GetHavePieces(), entry->GetTotalPieces()), 0);
    }
  }
  return true;
}

bool TransferSize::ReplaceEntry(const SyncFileEntry* oldEntry, const SyncFileEntry& newEntry,
                                bool totalsOnly) {
  // The old form leaves the tree and the totals whatever totalsOnly says:
  // the entry pointer itself stands for the non-zero force.
  bool changed = RemoveEntry(oldEntry, reinterpret_cast<uintptr_t>(oldEntry), totalsOnly, true);
  changed |= AddEntry(newEntry, totalsOnly, false);
  if (totalsOnly && oldEntry != nullptr && oldEntry->IsSelectedForDownload() &&
      newEntry.IsSelectedForDownload()) {
    // Only the size moves: the file stays selected.
    if (newEntry.GetSize() >= oldEntry->GetSize()) {
      selectedSizeOnPeer_.Add(newEntry.GetSize() - oldEntry->GetSize(), 0);
    } else {
      selectedSizeOnPeer_.Subtract(oldEntry->GetSize() - newEntry.GetSize(), 0);
    }
  }
  return changed;
}

bool TransferSize::UpdatePiecesOnDisk(const SyncFileEntry& entry, uint64_t previous) {
  const uint64_t total = entry.GetTotalPieces();
  // More pieces before than the file has is no count at all: taken as one,
  // its share would wipe out what every other file holds on disk.
  if (previous == kNoPreviousPieces || previous > total || !IsPlainFile(entry) || total == 0)
    return false;
  const uint64_t size = entry.GetSize();
  const uint64_t present = size != 0 ? entry.GetHavePieces() : 0;
  if (previous == present) return false;
  currentSizeOnDisk_.Subtract(PresentBytes(size, previous, total), 0);
  if (size != 0 && !entry.IsIgnored())
    currentSizeOnDisk_.Add(PresentBytes(size, present, total), 0);
  if (previous != 0 && (size == 0 || present == 0)) currentSizeOnDisk_.Subtract(0, 1);
  const bool onDisk = entry.ExistsOnDisk(true);
  if (onDisk && previous != total) {
    currentSizeOnDisk_.Add(0, 1);
    payloadSizeOnDisk_.Add(size, 1);
  } else if (!onDisk && previous == total) {
    payloadSizeOnDisk_.Subtract(size, 1);
  }
  return true;
}

bool TransferSize::OnSelectionChanged(const SyncFileEntry* entry) {
  if (entry == nullptr || !IsFileType(*entry) || !HasParent(*entry)) return false;
  if (entry->IsSelectedForDownload()) {
    selectedSizeOnPeer_.Add(entry->GetSize(), 1);
  } else {
    selectedSizeOnPeer_.Subtract(entry->GetSize(), 1);
  }
  return true;
}

bool TransferSize::OnIgnoredChanged(const SyncFileEntry* entry) {
  if (entry == nullptr || !IsFileType(*entry) || !HasParent(*entry)) return false;
  if (!entry->IsCreated(false)) return false;
  if (entry->IsIgnored()) {
    totalFolderSize_.Subtract(entry->GetSize(), 1);
  } else {
    totalFolderSize_.Add(entry->GetSize(), 1);
  }
  return true;
}

bool TransferSize::OnFileDownloaded(const SyncFileEntry& entry) {
  return IsPlainFile(entry) && entry.IsCreated(false);
}

bool TransferSize::OnScanFinished(const SharedScanState*, const SyncTrashFolder* archive) {
  if (archive != nullptr && archive->IsContentsLoaded()) SetTrashSizes(*archive);
  return true;
}

bool TransferSize::OnFileArchived(const SyncFileEntry& entry) {
  // A file waiting for its full index carries the size it had on disk.
  const uint64_t amount = entry.HasExtraPart19() ? entry.GetPVInfo().size : entry.GetSize();
  trashManagedSize_.Add(amount, 1);
  trashTotalSize_.Add(amount, 1);
  return true;
}

bool TransferSize::SizeOnDiskDiffers(const TransferSize* other) const {
  return other != nullptr && other->currentSizeOnDisk_.size_ != currentSizeOnDisk_.size_;
}

bool TransferSize::FilesOnDiskDiffer(const TransferSize* other) const {
  return other != nullptr && other->currentSizeOnDisk_.files_ != currentSizeOnDisk_.files_;
}

std::string TransferSize::ToString() const {
  return "[total: " + totalFolderSize_.ToString() + ", sel: " + selectedSizeOnPeer_.ToString() +
         ", cur: " + currentSizeOnDisk_.ToString() + ", tree: " + treeSize_.ToString() + "]";
}
