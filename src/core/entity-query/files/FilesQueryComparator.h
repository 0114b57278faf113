#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "fs/InvalidatedKind.h"

class SyncFileEntry;
struct FilesQueryColumn;
struct ShareContext;

// What the files columns read of the folder whose entries are queried.
struct FilesQueryContext {
  // Null: the columns that need the folder's context count as not set.
  const ShareContext* share = nullptr;
  bool selectiveSync = false;
  // Minutes; 0: "lastSeen" compares with the query's value.
  int64_t waveAndGoTimeout = 0;
  // The folder's path separator and root path, which "path" values are
  // brought to when the query is built.
  char separator = '/';
  std::string rootPath;
  // What was done to an invalidated entry; null: changed.
  std::function<InvalidatedKind(const SyncFileEntry&)> keptKind;
};

// A files query's comparator: looks every column up in the files column
// table and runs its functions. Held by the query's tree; used on the thread
// that evaluates it.
class FilesQueryComparator
    : public EntityQuery::Comparator<SyncFileEntry, FilesQueryComparatorResult> {
 public:
  using Operation = EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>;

  explicit FilesQueryComparator(bool caseInsensitive) : caseInsensitive_(caseInsensitive) {}
  // Logs how many failed searches went unlogged.
  ~FilesQueryComparator() override;
  FilesQueryComparator(const FilesQueryComparator&) = delete;
  FilesQueryComparator& operator=(const FilesQueryComparator&) = delete;

  void PrepareValue(std::string_view operatorName, std::string_view column,
                    BencEntity& value) override;
  FilesQueryComparatorResult Compare(const SyncFileEntry& entry, std::string_view column,
                                     const BencEntity& value, const Operation& operation) override;
  FilesQueryComparatorResult Like(const SyncFileEntry& entry, std::string_view column,
                                  const boost::regex& regex, const Operation& operation) override;
  FilesQueryComparatorResult Substring(const SyncFileEntry& entry, std::string_view column,
                                       const BencEntity& value,
                                       const Operation& operation) override;
  bool IsValidValue(std::string_view column, const BencEntity& value) override;
  bool IsCaseInsensitive() override { return caseInsensitive_; }
  bool FoldsCase() const { return caseInsensitive_; }

  void SetContext(const FilesQueryContext& context) { context_ = context; }
  void ClearContext() { context_ = FilesQueryContext(); }
  const FilesQueryContext& GetContext() const { return context_; }

  // A "LIKE" search that made the engine throw (the entry counts as not
  // matched): the first kMaxLoggedSearchErrors are logged, the rest counted,
  // so that a pattern that fails on every entry of a large folder does not
  // flood the log.
  void OnSearchError(const char* what) const;
  uint64_t GetSearchErrors() const { return searchErrors_; }
  static constexpr uint64_t kMaxLoggedSearchErrors = 10;

 private:
  // The column named column. The first few found are kept, since a tree asks
  // for the same few names entry after entry.
  const FilesQueryColumn* Column(std::string_view column);

  static constexpr size_t kKnownColumns = 4;
  bool caseInsensitive_;
  FilesQueryContext context_;
  std::pair<std::string, const FilesQueryColumn*> known_[kKnownColumns];
  size_t knownCount_ = 0;
  mutable uint64_t searchErrors_ = 0;
};
