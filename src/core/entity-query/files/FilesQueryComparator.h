#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/FilesQueryComparatorResult.h"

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
};

// A files query's comparator: looks every column up in the files column
// table and runs its functions. Held by the query's tree; used on the thread
// that evaluates it.
class FilesQueryComparator
    : public EntityQuery::Comparator<SyncFileEntry, FilesQueryComparatorResult> {
 public:
  using Operation = EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>;

  explicit FilesQueryComparator(bool caseInsensitive) : caseInsensitive_(caseInsensitive) {}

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

 private:
  // The column named column. The first few found are kept, since a tree asks
  // for the same few names entry after entry.
  const FilesQueryColumn* Column(std::string_view column);

  static constexpr size_t kKnownColumns = 4;
  bool caseInsensitive_;
  FilesQueryContext context_;
  std::pair<std::string, const FilesQueryColumn*> known_[kKnownColumns];
  size_t knownCount_ = 0;
};
