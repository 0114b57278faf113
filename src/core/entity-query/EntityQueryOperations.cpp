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

namespace {

bool IsPatternSyntax(char c) {
  switch (c) {
    case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
    case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAt(std::string_view text, size_t at, std::string_view literal, bool fold) {
  if (!fold) return text.compare(at, literal.size(), literal) == 0;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (FoldAscii(text[at + i]) != literal[i]) return false;
  }
  return true;
}

}  // namespace

LikeLiteral AnalyzeLikePattern(std::string_view pattern, bool foldCase) {
  LikeLiteral literal;
  literal.foldCase = foldCase;
  bool start = false;
  bool end = false;
  size_t at = 0;
  if (!pattern.empty() && pattern[0] == '^') {
    start = true;
    at = 1;
  }
  for (; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c == '$' && at + 1 == pattern.size()) {
      end = true;
      break;
    }
    if (c == '\\') {
      // Only punctuation stands for itself: escaped letters and digits are
      // classes, anchors, references or the start of longer escapes.
      if (at + 1 >= pattern.size()) return LikeLiteral();
      const char next = pattern[++at];
      // The engine's own escapes of punctuation: word and text boundaries.
      if (IsAsciiAlnum(next) || next == '<' || next == '>' || next == '`' || next == '\'' ||
          static_cast<unsigned char>(next) >= 0x80 || static_cast<unsigned char>(next) < 0x20) {
        return LikeLiteral();
      }
      literal.text += next;
      continue;
    }
    if (IsPatternSyntax(c)) return LikeLiteral();
    literal.text += c;
  }
  if (foldCase) {
    for (char& c : literal.text) {
      if (static_cast<unsigned char>(c) >= 0x80) return LikeLiteral();
      c = FoldAscii(c);
    }
  }
  literal.plain = true;
  literal.anchor = start && end ? LikeLiteral::Anchor::kWhole
                   : start      ? LikeLiteral::Anchor::kStart
                   : end        ? LikeLiteral::Anchor::kEnd
                                : LikeLiteral::Anchor::kNone;
  return literal;
}

bool LikeLiteralNeedsEngine(const LikeLiteral& literal, std::string_view text) {
  if (!literal.plain) return true;
  const bool endAnchored =
      literal.anchor == LikeLiteral::Anchor::kEnd || literal.anchor == LikeLiteral::Anchor::kWhole;
  // The engine's line breaks for narrow text, before which "$" also matches.
  return endAnchored && !text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '\f');
}

bool MatchLikeLiteral(const LikeLiteral& literal, std::string_view text) {
  const std::string_view want = literal.text;
  if (want.size() > text.size()) return false;
  const bool fold = literal.foldCase;
  switch (literal.anchor) {
    case LikeLiteral::Anchor::kStart:
      return EqualAt(text, 0, want, fold);
    case LikeLiteral::Anchor::kEnd:
      return EqualAt(text, text.size() - want.size(), want, fold);
    case LikeLiteral::Anchor::kWhole:
      return want.size() == text.size() && EqualAt(text, 0, want, fold);
    case LikeLiteral::Anchor::kNone:
      break;
  }
  if (want.empty()) return true;
  if (!fold) return text.find(want) != std::string_view::npos;
  for (size_t at = 0; at + want.size() <= text.size(); ++at) {
    if (FoldAscii(text[at]) == want[0] && EqualAt(text, at, want, true)) return true;
  }
  return false;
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
  literal_ = AnalyzeLikePattern(pattern, comparator_->IsCaseInsensitive());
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
