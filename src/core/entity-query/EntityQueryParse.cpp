#include "core/entity-query/EntityQueryParse.h"

#include "core/entity-query/AgentTags.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "fs/SyncFileEntry.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace EntityQuery {
namespace {

CompareOperatorTable MakeCompareOperatorTable() {
  return {
      {"=", [](const int& c, const int& zero) { return c == zero; }},
      {"!=", [](const int& c, const int& zero) { return c != zero; }},
      {">", [](const int& c, const int& zero) { return c > zero; }},
      {">=", [](const int& c, const int& zero) { return c >= zero; }},
      {"<", [](const int& c, const int& zero) { return c < zero; }},
      {"<=", [](const int& c, const int& zero) { return c <= zero; }},
      {"IN", [](const int& c, const int& zero) { return c == zero; }},
      {"NOT IN", [](const int& c, const int& zero) { return c != zero; }},
      {"SUBSTRING", [](const int& c, const int& zero) { return c == zero; }},
  };
}

// One per entity type, all alike; built before main.
const CompareOperatorTable kAgentTagsOperators = MakeCompareOperatorTable();
const CompareOperatorTable kFilesOperators = MakeCompareOperatorTable();
const CompareOperatorTable kSharedLocksOperators = MakeCompareOperatorTable();

const std::string& OperatorOf(const BencEntity& node) {
  return node.AsDict().GetStringRef("operator");
}

const BencEntity* OperandsOf(const BencEntity& node) {
  return node.AsDict().Find("operands");
}

}  // namespace

template <>
const CompareOperatorTable& GetCompareOperatorTable<AgentTags, ComparatorResult>() {
  return kAgentTagsOperators;
}
template <>
const CompareOperatorTable& GetCompareOperatorTable<SyncFileEntry, FilesQueryComparatorResult>() {
  return kFilesOperators;
}
template <>
const CompareOperatorTable& GetCompareOperatorTable<LockEntry, ComparatorResult>() {
  return kSharedLocksOperators;
}

template <class T, class R>
OperationPtr<T, R> ParseOperation(const BencEntity& node,
                                  const std::shared_ptr<Comparator<T, R>>& comparator) {
  if (!node.IsDict()) return nullptr;
  if (OperationPtr<T, R> unary = ParseUnaryOperation(node, comparator)) return unary;
  if (OperationPtr<T, R> multinary = ParseMultinaryOperation(node, comparator)) return multinary;
  return ParseCompareOperation(node, comparator);
}

template <class T, class R>
OperationPtr<T, R> ParseUnaryOperation(const BencEntity& node,
                                       const std::shared_ptr<Comparator<T, R>>& comparator) {
  if (!node.IsDict() || OperatorOf(node) != "NOT") return nullptr;
  const BencEntity* operand = OperandsOf(node);
  if (operand == nullptr || !operand->IsDict()) return nullptr;
  OperationPtr<T, R> child = ParseOperation(*operand, comparator);
  if (!child) return nullptr;
  return std::make_shared<UnaryOperation<T, R>>("NOT", std::move(child),
                                                Operation<T, R>::MakeSource(node));
}

template <class T, class R>
OperationPtr<T, R> ParseMultinaryOperation(const BencEntity& node,
                                           const std::shared_ptr<Comparator<T, R>>& comparator) {
  if (!node.IsDict()) return nullptr;
  const std::string& name = OperatorOf(node);
  if (name != "AND" && name != "OR" && name != "BIT_OR") return nullptr;
  const BencEntity* operands = OperandsOf(node);
  if (operands == nullptr || !operands->IsList() || operands->AsList().GetCount() < 2) {
    return nullptr;
  }
  std::vector<OperationPtr<T, R>> children;
  children.reserve(operands->AsList().GetCount());
  for (const BencEntity& element : operands->GetVectorUnchecked()) {
    if (!element.IsDict()) return nullptr;
    OperationPtr<T, R> child = ParseOperation(element, comparator);
    if (!child) return nullptr;
    children.push_back(std::move(child));
  }
  return std::make_shared<MultinaryOperation<T, R>>(name, std::move(children),
                                                    Operation<T, R>::MakeSource(node));
}

template <class T, class R>
OperationPtr<T, R> ParseCompareOperation(const BencEntity& node,
                                         const std::shared_ptr<Comparator<T, R>>& comparator) {
  if (!node.IsDict() || !comparator) return nullptr;
  const std::string& name = OperatorOf(node);
  if (name != "LIKE" && GetCompareOperatorTable<T, R>().count(name) == 0) return nullptr;
  const BencEntity* operands = OperandsOf(node);
  if (operands == nullptr || !operands->IsDict()) return nullptr;
  const std::string column = operands->AsDict().GetString("column");
  // No "value" is the none value, which the comparators accept for any
  // column: such a leaf is valid and matches nothing it cannot compare.
  const BencEntity* found = operands->AsDict().Find("value");
  const BencEntity value = found != nullptr ? *found : BencEntity();
  if (column.empty()) return nullptr;
  if (!CompareOperation<T, R>::ValidateOperand(name, *comparator, column, value)) return nullptr;
  return std::make_shared<CompareOperation<T, R>>(name, comparator, column, value,
                                                  Operation<T, R>::MakeSource(node));
}

#define QM_INSTANTIATE_PARSERS(T, R)                                                             \
  template OperationPtr<T, R> ParseOperation(const BencEntity&,                                  \
                                             const std::shared_ptr<Comparator<T, R>>&);          \
  template OperationPtr<T, R> ParseUnaryOperation(const BencEntity&,                             \
                                                  const std::shared_ptr<Comparator<T, R>>&);     \
  template OperationPtr<T, R> ParseMultinaryOperation(const BencEntity&,                         \
                                                      const std::shared_ptr<Comparator<T, R>>&); \
  template OperationPtr<T, R> ParseCompareOperation(const BencEntity&,                           \
                                                    const std::shared_ptr<Comparator<T, R>>&);

QM_INSTANTIATE_PARSERS(AgentTags, ComparatorResult)
QM_INSTANTIATE_PARSERS(SyncFileEntry, FilesQueryComparatorResult)
QM_INSTANTIATE_PARSERS(LockEntry, ComparatorResult)

}  // namespace EntityQuery
