#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "core/entity-query/EntityQueryOperations.h"

// Query trees from their JSON form (held as a BencEntity): each node is
// {"operator", "operands", other keys}. Every parser returns an empty
// pointer for a node it cannot build, writes no log line of its own and
// never throws; callers reject an empty result or a root that is not valid.
// The templates are instantiated for the three entity types of
// EntityQueryOperations.h.
class AgentTags;
class FilesQueryComparatorResult;
class SyncFileEntry;
struct LockEntry;

namespace EntityQuery {

// Compare keywords to their predicates, byte-wise ordered. "LIKE" has none.
using CompareOperatorTable = std::map<std::string_view, ComparePredicate>;

// The table of one entity type, filled before main and read-only after.
template <class T, class R>
const CompareOperatorTable& GetCompareOperatorTable();
// The three tables are explicit specializations: declared here, so that no
// use reaches the primary template before them.
template <>
const CompareOperatorTable& GetCompareOperatorTable<AgentTags, ComparatorResult>();
template <>
const CompareOperatorTable& GetCompareOperatorTable<SyncFileEntry, FilesQueryComparatorResult>();
template <>
const CompareOperatorTable& GetCompareOperatorTable<LockEntry, ComparatorResult>();

// Tries the unary, then the multinary, then the compare form.
template <class T, class R>
OperationPtr<T, R> ParseOperation(const BencEntity& node,
                                  const std::shared_ptr<Comparator<T, R>>& comparator);
// "NOT" over one node object.
template <class T, class R>
OperationPtr<T, R> ParseUnaryOperation(const BencEntity& node,
                                       const std::shared_ptr<Comparator<T, R>>& comparator);
// "AND", "OR" or "BIT_OR" over an array of at least two node objects.
template <class T, class R>
OperationPtr<T, R> ParseMultinaryOperation(const BencEntity& node,
                                           const std::shared_ptr<Comparator<T, R>>& comparator);
// "LIKE" or a table keyword over {"column", "value"}.
template <class T, class R>
OperationPtr<T, R> ParseCompareOperation(const BencEntity& node,
                                         const std::shared_ptr<Comparator<T, R>>& comparator);

}  // namespace EntityQuery
