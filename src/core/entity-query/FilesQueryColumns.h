#pragma once

#include <boost/regex.hpp>
#include <functional>
#include <string_view>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/FilesQueryComparatorResult.h"

class FilesQueryComparator;
class SyncFileEntry;

// The columns a files query names: for each, which query values it accepts,
// how an entry compares with one, and for "path" how a pattern matches.
// Filled before main, read-only after: any thread.
struct FilesQueryColumn {
  using Operation = EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>;

  std::function<bool(const BencEntity& value)> validator;
  std::function<FilesQueryComparatorResult(const FilesQueryComparator& comparator,
                                           const SyncFileEntry& entry, const BencEntity& value,
                                           const Operation& operation)>
      comparator;
  // Empty: LIKE never matches the column.
  std::function<FilesQueryComparatorResult(const FilesQueryComparator& comparator,
                                           const SyncFileEntry& entry, const boost::regex& regex,
                                           const EntityQuery::LikeLiteral& literal)>
      likeMatcher;
  // Empty: the value is used as given. Given the operator's keyword.
  std::function<void(const FilesQueryComparator& comparator, std::string_view operatorName,
                     BencEntity& value)>
      valuePreparer;
};

// The column of that name (exact, case-sensitive), or null.
const FilesQueryColumn* FindFilesQueryColumn(std::string_view name);

// The info texts of the columns.
extern const char* const kInfoNotSelectedInTss;
extern const char* const kInfoDeletionNotPropagated;
extern const char* const kInfoIgnored;
extern const char* const kInfoNoSource;
extern const char* const kInfoIgnoredModified;
