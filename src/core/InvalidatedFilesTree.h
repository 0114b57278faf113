#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/InvalidatedKind.h"
#include "fs/util/PathVector.h"

class BencodedDict;
class BencodedList;
class SyncFileEntry;

// The files changed on a read-only agent, as a tree of folder names and file
// names below the folder root: each folder name is stored once, however many
// files lie below it. A node exists only while something is listed below it.
// The name vectors and the totals describe the tree as of the last Recount;
// AddEntry and RemoveEntry keep the root's totals current as they go, so the
// limit holds within one pass. Every tree owns its nodes: merging copies.
// Each file keeps what was done to it; a file saved before kinds were kept
// reads as changed. Core thread only.
class InvalidatedFilesTree {
 public:
  using Ptr = std::shared_ptr<InvalidatedFilesTree>;

  static constexpr uint64_t kDefaultLimit = 100;

  using Kind = InvalidatedKind;
  // "changed", "deleted", "added".
  static const char* KindName(Kind kind);

  // A deep copy of this node and everything below it.
  Ptr Clone() const;

  // Fills an empty tree from its saved form {"folders": [{"name", "tree"}],
  // "files": [names], "kinds": {name: "deleted" or "added"}}; folders that
  // hold nothing are left out, and a file "kinds" does not name is changed.
  void Parse(const BencodedDict& saved);
  // "folders" and "files" of this node from start on, count names in all
  // (0: all), and "kinds" of the files written that are not changed, when
  // any; recursive writes each folder's whole tree. Needs a recount after
  // the last change.
  void Write(BencodedDict& out, bool recursive, uint64_t start, uint64_t count) const;
  // Appends "prefix/name" texts of the listed files, folders first, until
  // the list holds limit entries (0: no limit).
  void WritePaths(BencodedList& out, uint64_t limit, const std::string& prefix) const;
  // Rebuilds the name vectors and the totals; returns {files, folders}.
  std::pair<uint64_t, uint64_t> Recount();
  // Removes every file for whose path (relative to this node) remove holds,
  // and the folders left empty; true when anything was removed.
  bool Prune(const std::function<bool(const PathVector&)>& remove);
  bool Contains(const SyncFileEntry* entry) const;
  // Lists the entry unless the limit is reached, when it is counted among
  // the unlisted files instead; a listed entry takes the kind given.
  void AddEntry(const SyncFileEntry* entry, Kind kind = Kind::kChanged);
  // True when the entry was listed.
  bool RemoveEntry(const SyncFileEntry* entry);
  // One unlisted file fewer (one the limit kept out is no longer kept).
  void ForgetUnlisted();
  uint64_t GetUnlisted() const { return unlisted_; }
  // The kind the unlisted files share; none when they differ or are none.
  std::optional<Kind> GetUnlistedKind() const {
    return unlistedMixed_ ? std::nullopt : unlistedKind_;
  }
  // Counts files read back from a save; kind none: their kinds differed.
  void RestoreUnlisted(uint64_t count, std::optional<Kind> kind);
  // Takes other's folders and files (copies) while the limit leaves room,
  // the rest counted as unlisted; recounts.
  void MergeFrom(const InvalidatedFilesTree& other);
  // Takes the file or folder at path (from component first on) out of this
  // tree into a new one; null when path names nothing.
  Ptr ExtractPath(const PathVector& path, size_t first = 0);
  // created (may be null) tells whether the child is new.
  Ptr GetOrCreateChild(const std::string& name, bool* created = nullptr);
  Ptr FindChild(const std::string& name) const;
  // The first file name found depth-first, files of a node before its
  // folders; empty for an empty tree. kind (may be null) takes its kind.
  std::string GetFirstFileName(Kind* kind = nullptr) const;
  // The kind every listed file has; changed when they differ or for an
  // empty tree.
  Kind GetCommonKind() const;

  bool IsEmpty() const { return files_.empty() && children_.empty(); }
  // A change anywhere in the tree since the last Recount: AddEntry and
  // RemoveEntry below the root mark only the node they change.
  bool HasChanges() const;
  uint64_t GetTotalFiles() const { return totalFiles_; }
  // The files kept apart, listed or not: what a user is told the count is.
  uint64_t GetKeptFiles() const { return totalFiles_ + unlisted_; }
  uint64_t GetTotalFolders() const { return totalFolders_; }
  uint64_t GetLimit() const { return limit_; }
  void SetLimit(uint64_t limit) { limit_ = limit; }

 private:
  bool NodeChanged() const { return childrenChanged_ || filesChanged_; }
  // The limit leaves no room for one more file or folder.
  bool IsFull() const;
  void MergeWithRoom(const InvalidatedFilesTree& other, uint64_t& room);
  bool PruneAt(const std::function<bool(const PathVector&)>& remove,
               std::vector<std::string>& path);
  // The folder names from the root's children down to the entry's parent;
  // false for a missing entry or one outside a tree.
  static bool AncestorNames(const SyncFileEntry* entry, std::vector<std::string>& names);
  Kind KindOf(const std::string& file) const;
  void SetKind(const std::string& file, Kind kind);
  void CountUnlisted(Kind kind, uint64_t count);
  // Walks the files' kinds; false once two differ.
  bool CollectKind(std::optional<Kind>& common) const;

  std::map<std::string, Ptr> children_;
  std::vector<std::string> childNames_;
  std::set<std::string> files_;
  // The files of files_ that are not changed.
  std::map<std::string, Kind> kinds_;
  std::vector<std::string> fileNames_;
  uint64_t totalFiles_ = 0;
  uint64_t totalFolders_ = 0;
  // Files added while the limit left no room (the root's only): known by
  // count, not by name, and not saved.
  uint64_t unlisted_ = 0;
  // The kind of every unlisted file, while they share one.
  std::optional<Kind> unlistedKind_;
  bool unlistedMixed_ = false;
  bool childrenChanged_ = false;
  bool filesChanged_ = false;
  uint64_t limit_ = kDefaultLimit;
};
