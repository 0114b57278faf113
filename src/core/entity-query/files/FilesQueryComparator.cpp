/*
 * Answers the query tree by finding the column's entry and calling the function stored in it. The
 * functions receive this comparator, through which they can reach the folder's context and report
 * failed searches. Column fills its small store without a lock, so one comparator must not serve
 * several threads at once.
 */
#include "core/entity-query/files/FilesQueryComparator.h"

#include "core/entity-query/FilesQueryColumns.h"
#include "logging/Log.h"

FilesQueryComparator::~FilesQueryComparator() {
  // After 13 failed searches, 10 have been logged one by one and this line reports the other 3.
  if (searchErrors_ > kMaxLoggedSearchErrors) {
    LogAlways("tregex_search: %t further errors not logged",
              static_cast<uint64_t>(searchErrors_ - kMaxLoggedSearchErrors));
  }
}

void FilesQueryComparator::OnSearchError(const char* what) const {
  if (++searchErrors_ <= kMaxLoggedSearchErrors) LogAlways("tregex_search error = %S", what);
}

const FilesQueryColumn* FilesQueryComparator::Column(std::string_view column) {
  for (size_t i = 0; i < knownCount_; ++i) {
    if (known_[i].first == column) return known_[i].second;
  }
  const FilesQueryColumn* found = FindFilesQueryColumn(column);
  // Nothing is evicted: once the store is full, further names are looked up in the table each
  // time, as are unknown names, which are not kept. The stored pointers rely on the table's
  // columns staying where they are.
  if (found != nullptr && knownCount_ < kKnownColumns)
    known_[knownCount_++] = {std::string(column), found};
  return found;
}

void FilesQueryComparator::PrepareValue(std::string_view operatorName, std::string_view column,
                                        BencEntity& value) {
  const FilesQueryColumn* found = Column(column);
  // A column without a preparer keeps the value as the query gave it.
  if (found != nullptr && found->valuePreparer) found->valuePreparer(*this, operatorName, value);
}

FilesQueryComparatorResult FilesQueryComparator::Compare(const SyncFileEntry& entry,
                                                         std::string_view column,
                                                         const BencEntity& value,
                                                         const Operation& operation) {
  const FilesQueryColumn* found = Column(column);
  if (found == nullptr) return FilesQueryComparatorResult();
  // Every column that can be found must have a comparator, while an empty likeMatcher is allowed
  // and means no match.
  if (!found->comparator) ASSERT_FATAL();
  return found->comparator(*this, entry, value, operation);
}

FilesQueryComparatorResult FilesQueryComparator::Like(const SyncFileEntry& entry,
                                                      std::string_view column,
                                                      const boost::regex& regex,
                                                      const Operation& operation) {
  const FilesQueryColumn* found = Column(column);
  if (found == nullptr || !found->likeMatcher) return FilesQueryComparatorResult();
  // Only the matcher's value is carried over, into a newly built result.
  return FilesQueryComparatorResult(
      found->likeMatcher(*this, entry, regex, operation.GetLikeLiteral()).value);
}

FilesQueryComparatorResult FilesQueryComparator::Substring(const SyncFileEntry&, std::string_view,
                                                           const BencEntity&, const Operation&) {
  // No files column supports a substring search, so the answer is no match whatever the arguments.
  return FilesQueryComparatorResult();
}

bool FilesQueryComparator::IsValidValue(std::string_view column, const BencEntity& value) {
  // Accepted before the column is looked up, so BENC_NONE passes even for an unknown column.
  if (value.GetKind() == BENC_NONE) return true;
  const FilesQueryColumn* found = Column(column);
  if (found == nullptr) return false;
  if (!found->validator) ASSERT_FATAL();
  return found->validator(value);
}
