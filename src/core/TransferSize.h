#pragma once

#include <cstdint>
#include <memory>
#include <string>

class BencStreamWriter;
class BencodedDict;
struct SharedScanState;
class SyncFileEntry;
class SyncTrashFolder;

// The size figures of one folder or transfer job: what its tree holds, what of
// it is selected for download, what of that is on disk, and what its archive
// holds. The owner feeds it entries as the files controller reports them and
// reads the counters back; a recount replaces the instance whole. The
// operations are virtual because the file-policy counters extend them.
//
// Counters never go below zero: a decrease by more than a counter holds
// leaves 0, for bytes and files alike, so a missed event cannot turn into
// 18 exabytes or four billion files in the user's view.
//
// Single owner, no lock: the owner serialises every call (the transfer's
// event handlers and its statistics pass, core thread).
class TransferSize {
 public:
  // A byte count and a file count.
  class Counter {
   public:
    uint64_t GetSize() const { return size_; }
    int32_t GetFiles() const { return files_; }
    void Add(uint64_t size, int32_t files);
    // Takes away at most what the counter holds.
    void Subtract(uint64_t size, int32_t files);
    // "{%Lu, %d}".
    std::string ToString() const;

   private:
    friend class TransferSize;
    uint64_t size_ = 0;
    int32_t files_ = 0;
  };

  TransferSize() = default;
  // The counters of the stored "size" dictionary; a missing key reads 0.
  explicit TransferSize(const BencodedDict& dict);
  virtual ~TransferSize() = default;
  // Copies the counters: the core's event records keep copies.
  TransferSize(const TransferSize&) = default;
  TransferSize& operator=(const TransferSize&) = default;

  // The kind the stored dictionary asks for: the file-policy counters
  // (FilePolicyTransferSize) for "type":"filePolicy", else the plain ones.
  static std::unique_ptr<TransferSize> Create(const BencodedDict& dict);

  // The fourteen "size" keys, inside a dictionary the caller has opened.
  virtual bool Serialize(BencStreamWriter& writer) const;
  // Adds the "size" object of the local API and the console to dict.
  virtual void ToJson(BencodedDict& dict) const;
  // A fresh instance for a recount, keeping only the archive's figures.
  virtual std::unique_ptr<TransferSize> CloneForRecount() const;

  // Counts an entry; true when it counted as a file of the folder.
  virtual bool AddEntry(const SyncFileEntry& entry, bool totalsOnly, bool countPolicy);
  virtual void SetTrashSizes(const SyncTrashFolder& archive);
  // Uncounts an entry; true when a counter beyond the tree's changed.
  virtual bool RemoveEntry(const SyncFileEntry* entry, uintptr_t forceTotal, bool totalsOnly,
                           bool fromTree);
  virtual bool ReplaceEntry(const SyncFileEntry* oldEntry, const SyncFileEntry& newEntry,
                            bool totalsOnly);
  // previous: the pieces present before, kNoPreviousPieces when unknown (so
  // is a count above the file's pieces).
  virtual bool UpdatePiecesOnDisk(const SyncFileEntry& entry, uint64_t previous);
  virtual bool OnSelectionChanged(const SyncFileEntry* entry);
  virtual bool OnIgnoredChanged(const SyncFileEntry* entry);
  virtual bool OnFileDownloaded(const SyncFileEntry& entry);
  virtual bool OnScanFinished(const SharedScanState* scan, const SyncTrashFolder* archive);
  virtual bool OnFileArchived(const SyncFileEntry& entry);
  virtual bool SizeOnDiskDiffers(const TransferSize* other) const;
  virtual bool FilesOnDiskDiffer(const TransferSize* other) const;

  static constexpr uint64_t kNoPreviousPieces = ~uint64_t{0};

  const Counter& TreeSize() const { return treeSize_; }
  const Counter& TotalFolderSize() const { return totalFolderSize_; }
  const Counter& SelectedSizeOnPeer() const { return selectedSizeOnPeer_; }
  const Counter& CurrentSizeOnDisk() const { return currentSizeOnDisk_; }
  const Counter& PayloadSizeOnDisk() const { return payloadSizeOnDisk_; }
  const Counter& TrashTotalSize() const { return trashTotalSize_; }
  const Counter& TrashManagedSize() const { return trashManagedSize_; }

  // "[total: {%Lu, %d}, sel: …, cur: …, tree: …]".
  std::string ToString() const;

 private:
  Counter treeSize_;
  Counter totalFolderSize_;
  Counter selectedSizeOnPeer_;
  Counter currentSizeOnDisk_;
  Counter payloadSizeOnDisk_;
  Counter trashTotalSize_;
  Counter trashManagedSize_;
};
