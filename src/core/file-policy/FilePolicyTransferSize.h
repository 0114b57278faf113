#pragma once

#include <memory>

#include "core/TransferSize.h"

class FilePolicyCacheController;

// The size figures of a folder under a file policy: the plain ones and how
// much of the folder the policy pins, hydrates, excludes and had to fetch
// again. Stored with "type":"filePolicy", which TransferSize::Create restores
// as this class; reported under "filePolicy" in the status. Core thread, as
// its base.
class FilePolicyTransferSize : public TransferSize {
 public:
  explicit FilePolicyTransferSize(const FilePolicyCacheController* cache = nullptr)
      : cache_(cache) {}
  // The counters of a stored dictionary (a missing key reads 0); no cache
  // controller.
  explicit FilePolicyTransferSize(const BencodedDict& dict);

  void SetCacheController(const FilePolicyCacheController* cache) { cache_ = cache; }

  bool Serialize(BencStreamWriter& writer) const override;
  void ToJson(BencodedDict& dict) const override;
  // Keeps the archive's figures, the re-downloaded and the excluded ones.
  std::unique_ptr<TransferSize> CloneForRecount() const override;
  bool AddEntry(const SyncFileEntry& entry, bool totalsOnly, bool countPolicy) override;
  // A dehydrated file selected again counts as re-downloaded.
  bool OnSelectionChanged(const SyncFileEntry* entry) override;
  bool SizeOnDiskDiffers(const TransferSize* other) const override;
  bool FilesOnDiskDiffer(const TransferSize* other) const override;

  const Counter& TotalHydratedSize() const { return totalHydrated_; }
  const Counter& TotalPinnedSize() const { return totalPinned_; }
  const Counter& LocalHydratedSizeOnDisk() const { return localHydrated_; }
  const Counter& LocalPinnedSizeOnDisk() const { return localPinned_; }
  const Counter& RedownloadedSizeOnDisk() const { return redownloaded_; }
  const Counter& LocalExcludedSizeOnDisk() const { return localExcluded_; }

 private:
  const FilePolicyCacheController* cache_ = nullptr;
  Counter totalHydrated_;
  Counter totalPinned_;
  Counter localHydrated_;
  Counter localPinned_;
  Counter redownloaded_;
  Counter localExcluded_;
};
