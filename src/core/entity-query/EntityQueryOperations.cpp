#include "core/entity-query/EntityQueryOperations.h"

#include <exception>

#include "core/entity-query/AgentTags.h"
#include "core/entity-query/EntityQueryParse.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace EntityQuery {

bool MatchWhole(std::string_view text, const boost::regex& regex) {
  // The matcher's record of sub-matches is kept from one call to the next:
  // made per call, it costs an allocation for every entity a query tests.
  thread_local boost::match_results<std::string_view::const_iterator> found;
  try {
    return boost::regex_match(text.begin(), text.end(), found, regex, boost::match_any);
  } catch (const std::exception& error) {
    LogAlways("tregex_match error = %S", error.what());
    return false;
  }
}

template <class T, class R>
BencEntity Operation<T, R>::MakeSource(BencEntity node) {
  if (!node.IsDict()) return BencEntity(BENC_DICT);
  node.AsDict().Delete("operator");
  node.AsDict().Delete("operands");
  return node;
}

// ---- UnaryOperation

template <class T, class R>
UnaryOperation<T, R>::UnaryOperation(std::string operatorName, OperationPtr<T, R> operand,
                                     BencEntity source)
    : Operation<T, R>(std::move(source)),
      operatorName_(std::move(operatorName)),
      operand_(std::move(operand)),
      isNot_(operatorName_ == "NOT") {}

template <class T, class R>
R UnaryOperation<T, R>::Evaluate(const T& entity) const {
  if (isNot_) return R(!operand_->Evaluate(entity).value);
  LogDebug(LogCategory::kCore, "QueryOperator: unknown unary operation \"%s\"",
           operatorName_.c_str());
  return R();
}

template <class T, class R>
bool UnaryOperation<T, R>::IsValid() const {
  return isNot_ && operand_->IsValid();
}

template <class T, class R>
BencEntity UnaryOperation<T, R>::ToJson() const {
  BencEntity json = this->source_;
  json.AsDict().InsertString("operator", operatorName_);
  json.AsDict().Insert("operands", operand_->ToJson());
  return json;
}

// ---- MultinaryOperation

template <class T, class R>
MultinaryOperation<T, R>::MultinaryOperation(std::string operatorName,
                                             std::vector<OperationPtr<T, R>> operands,
                                             BencEntity source)
    : Operation<T, R>(std::move(source)),
      operands_(std::move(operands)),
      resultTemplate_(R::MakeTemplate(this->source_)),
      operatorName_(std::move(operatorName)),
      kind_(KindOf(operatorName_)) {}

template <class T, class R>
MultinaryOperation<T, R>::MultinaryOperation(std::string operatorName, OperationPtr<T, R> first,
                                             OperationPtr<T, R> second, BencEntity source)
    : Operation<T, R>(std::move(source)),
      operands_{std::move(first), std::move(second)},
      resultTemplate_(R::MakeTemplate(this->source_)),
      operatorName_(std::move(operatorName)),
      kind_(KindOf(operatorName_)) {}

template <class T, class R>
typename MultinaryOperation<T, R>::Kind MultinaryOperation<T, R>::KindOf(
    const std::string& operatorName) {
  if (operatorName == "AND") return Kind::kAnd;
  if (operatorName == "OR") return Kind::kOr;
  if (operatorName == "BIT_OR") return Kind::kBitOr;
  return Kind::kOther;
}

template <class T, class R>
R MultinaryOperation<T, R>::Evaluate(const T& entity) const {
  switch (kind_) {
    case Kind::kAnd:
      return EvaluateAnd(entity);
    case Kind::kOr:
      return EvaluateOr(entity);
    case Kind::kBitOr:
      return EvaluateBitOr(entity);
    case Kind::kOther:
      break;
  }
  return R();
}

template <class T, class R>
R MultinaryOperation<T, R>::EvaluateAnd(const T& entity) const {
  if (operands_.empty()) return resultTemplate_;
  // The template is copied only once the first operand holds: most entries
  // fail a query's first test.
  R part = operands_.front()->Evaluate(entity);
  if (!part.value) return R();
  R result = R::MergedInto(resultTemplate_, std::move(part));
  for (size_t i = 1; i < operands_.size(); ++i) {
    part = operands_[i]->Evaluate(entity);
    if (!part.value) return R();
    result.Merge(std::move(part));
  }
  return result;
}

template <class T, class R>
R MultinaryOperation<T, R>::EvaluateOr(const T& entity) const {
  for (const OperationPtr<T, R>& operand : operands_) {
    R part = operand->Evaluate(entity);
    if (part.value) return R::MergedInto(resultTemplate_, std::move(part));
  }
  return R();
}

template <class T, class R>
R MultinaryOperation<T, R>::EvaluateBitOr(const T& entity) const {
  R result = resultTemplate_;
  bool any = false;
  for (const OperationPtr<T, R>& operand : operands_) {
    R part = operand->Evaluate(entity);
    if (!part.value) continue;
    any = true;
    result.Merge(std::move(part));
  }
  return any ? result : R();
}

template <class T, class R>
bool MultinaryOperation<T, R>::IsValid() const {
  if (kind_ == Kind::kOther) return false;
  for (const OperationPtr<T, R>& operand : operands_) {
    if (!operand->IsValid()) return false;
  }
  return true;
}

template <class T, class R>
BencEntity MultinaryOperation<T, R>::ToJson() const {
  BencEntity json = this->source_;
  json.AsDict().InsertString("operator", operatorName_);
  BencEntity list(BENC_LIST);
  for (const OperationPtr<T, R>& operand : operands_) list.AsList().Append(operand->ToJson());
  json.AsDict().Insert("operands", std::move(list));
  return json;
}

// ---- CompareOperation

template <class T, class R>
CompareOperation<T, R>::CompareOperation(std::string operatorName,
                                         std::shared_ptr<Comparator<T, R>> comparator,
                                         std::string column, BencEntity value, BencEntity source)
    : Operation<T, R>(std::move(source)),
      resultTemplate_(R::MakeTemplate(this->source_)),
      value_(std::move(value)),
      operatorName_(std::move(operatorName)),
      column_(std::move(column)),
      comparator_(std::move(comparator)),
      kind_(KindOf(operatorName_)) {
  if (!comparator_) ASSERT_FATAL();
  if (!ValidateOperand(operatorName_, *comparator_, column_, value_)) {
    LogDebug(LogCategory::kCore, "QueryOperator: invalid value \"%s\" -> \"%s\", operation \"%s\"",
             column_.c_str(), value_.ToJsonString().c_str(), operatorName_.c_str());
    return;
  }
  PrepareValue();
  if (IsLike()) {
    const BencEntity& pattern = preparedValue_.GetStringRef().empty() ? value_ : preparedValue_;
    valid_ = CompileRegex(pattern.GetStringRef());
    return;
  }
  const CompareOperatorTable& table = GetCompareOperatorTable<T, R>();
  const auto found = table.find(operatorName_);
  if (found == table.end()) {
    LogDebug(LogCategory::kCore, "QueryOperator: invalid compare operation \"%s\"",
             operatorName_.c_str());
    return;
  }
  predicate_ = found->second;
  valid_ = true;
}

template <class T, class R>
bool CompareOperation<T, R>::ValidateOperand(std::string_view operatorName,
                                             Comparator<T, R>& comparator, std::string_view column,
                                             const BencEntity& value) {
  if (operatorName == "IN" || operatorName == "NOT IN") {
    if (!value.IsList() || value.AsList().GetCount() == 0) return false;
    for (const BencEntity& element : value.GetVectorUnchecked()) {
      if (!comparator.IsValidValue(column, element)) return false;
    }
    return true;
  }
  if (operatorName == "LIKE") {
    if (value.GetKind() != BENC_STR) return false;
    return !value.GetStringRef().empty() || comparator.AcceptsEmptyPattern(column);
  }
  return comparator.IsValidValue(column, value);
}

template <class T, class R>
typename CompareOperation<T, R>::Kind CompareOperation<T, R>::KindOf(
    const std::string& operatorName) {
  if (operatorName == "LIKE") return Kind::kLike;
  if (operatorName == "SUBSTRING") return Kind::kSubstring;
  if (operatorName == "IN") return Kind::kIn;
  if (operatorName == "NOT IN") return Kind::kNotIn;
  return Kind::kOther;
}

template <class T, class R>
void CompareOperation<T, R>::PrepareValue() {
  preparedValue_ = value_;
  if (!IsIn()) {
    comparator_->PrepareValue(operatorName_, column_, preparedValue_);
    return;
  }
  for (BencEntity& element : preparedValue_.GetVectorUnchecked()) {
    comparator_->PrepareValue(operatorName_, column_, element);
  }
}

template <class T, class R>
bool CompareOperation<T, R>::CompileRegex(const std::string& pattern) {
  boost::regex::flag_type flags = boost::regex::perl;
  if (comparator_->IsCaseInsensitive()) flags |= boost::regex::icase;
  try {
    regex_.assign(pattern, flags);
  } catch (const std::exception& error) {
    // Not only the library's own error: a console's pattern must never end
    // the agent, whatever the compiler throws.
    regex_ = boost::regex();
    LogDebug(LogCategory::kCore, "QueryOperator: invalid regex \"%s\" -> %s, error: %S",
             column_.c_str(), pattern.c_str(), error.what());
    return false;
  }
  LogDebug(LogCategory::kCore, "QueryOperator: regex \"%s\" -> %s builded", column_.c_str(),
           pattern.c_str());
  return true;
}

template <class T, class R>
const BencEntity& CompareOperation<T, R>::GetValue() const {
  return preparedValue_.GetKind() != BENC_NONE ? preparedValue_ : value_;
}

template <class T, class R>
R CompareOperation<T, R>::Evaluate(const T& entity) const {
  if (!valid_) return R();
  if (kind_ == Kind::kIn) return EvaluateIn(entity);
  if (kind_ == Kind::kNotIn) return EvaluateNotIn(entity);
  R part = IsLike()        ? comparator_->Like(entity, column_, regex_, *this)
           : IsSubstring() ? comparator_->Substring(entity, column_, GetValue(), *this)
                           : comparator_->Compare(entity, column_, GetValue(), *this);
  if (!part.value) return R();
  return R::MergedInto(resultTemplate_, std::move(part));
}

template <class T, class R>
R CompareOperation<T, R>::EvaluateIn(const T& entity) const {
  for (const BencEntity& element : GetValue().GetVectorUnchecked()) {
    R part = comparator_->Compare(entity, column_, element, *this);
    if (part.value) return R::MergedInto(resultTemplate_, std::move(part));
  }
  return R();
}

template <class T, class R>
R CompareOperation<T, R>::EvaluateNotIn(const T& entity) const {
  for (const BencEntity& element : GetValue().GetVectorUnchecked()) {
    if (!comparator_->Compare(entity, column_, element, *this).value) return R();
  }
  // Information of the elements is not passed up, nor is the node's name.
  return R(true);
}

template <class T, class R>
BencEntity CompareOperation<T, R>::ToJson() const {
  BencEntity json = this->source_;
  BencEntity operands(BENC_DICT);
  operands.AsDict().InsertString("column", column_);
  operands.AsDict().InsertCopy("value", value_);
  json.AsDict().InsertString("operator", operatorName_);
  json.AsDict().Insert("operands", std::move(operands));
  return json;
}

#define QM_INSTANTIATE_OPERATIONS(T, R)    \
  template class Operation<T, R>;          \
  template class UnaryOperation<T, R>;     \
  template class MultinaryOperation<T, R>; \
  template class CompareOperation<T, R>;

QM_INSTANTIATE_OPERATIONS(AgentTags, ComparatorResult)
QM_INSTANTIATE_OPERATIONS(SyncFileEntry, FilesQueryComparatorResult)
QM_INSTANTIATE_OPERATIONS(LockEntry, ComparatorResult)
template class NoOperation<LockEntry, ComparatorResult>;

}  // namespace EntityQuery
