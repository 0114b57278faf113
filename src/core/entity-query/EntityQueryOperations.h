#pragma once

#include <boost/regex.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/BencEntity.h"

// Query trees evaluated against one entity at a time: NOT, AND, OR, BIT_OR
// and compare leaves, over agent tags, file entries and shared locks. The
// templates are instantiated in EntityQueryOperations.cpp for exactly
// (AgentTags, ComparatorResult), (SyncFileEntry, FilesQueryComparatorResult)
// and (LockEntry, ComparatorResult).
//
// Threads: a tree is immutable once built, so any thread may evaluate it; a
// comparator's own state is the comparator's concern.
namespace EntityQuery {

// The outcome of evaluating a node for one entity.
class ComparatorResult {
 public:
  ComparatorResult() = default;
  explicit ComparatorResult(bool matched) : value(matched) {}

  // What a true evaluation of a node with this source returns a copy of.
  static ComparatorResult MakeTemplate(const BencEntity& /*source*/) {
    return ComparatorResult(true);
  }

  bool IsMatch() const { return value; }
  void Merge(ComparatorResult&& other) { value = value && other.value; }
  // A copy of resultTemplate merged with a true part.
  static ComparatorResult MergedInto(const ComparatorResult& /*resultTemplate*/,
                                     ComparatorResult&& /*part*/) {
    return ComparatorResult(true);
  }

  bool value = false;
};

// Whether regex matches the whole of text. An exception of the matcher (its
// complexity limit on a long text, for one) is logged and counts as no match:
// a pattern from outside never ends the agent.
bool MatchWhole(std::string_view text, const boost::regex& regex);

// What a LIKE pattern asks when it is plain text, at most anchored at either
// end ("\.log$", "^docs/"): a column may test that without the expression
// engine, which costs several times more per entity.
struct LikeLiteral {
  enum class Anchor { kNone, kStart, kEnd, kWhole };
  // False: the pattern needs the engine.
  bool plain = false;
  Anchor anchor = Anchor::kNone;
  // ASCII letters compared without regard to case (the text is then ASCII).
  bool foldCase = false;
  std::string text;
};

// The literal form of a Perl-syntax pattern: a leading "^", then characters
// other than the syntax's own and punctuation escaped with a backslash, then
// a trailing "$". Anything else (classes, repeats, alternatives, escapes of
// letters or digits) is not plain; with foldCase neither is a text beyond
// ASCII, whose case folding is the locale's.
LikeLiteral AnalyzeLikePattern(std::string_view pattern, bool foldCase);

// Whether text holds what literal asks, as the engine would answer for its
// pattern searched in text as one line; a text that ends in a line break
// (which a Perl "$" may stand before) or a pattern that is not plain is
// the caller's to search with the engine.
bool MatchLikeLiteral(const LikeLiteral& literal, std::string_view text);
// Whether the engine is needed for text: the literal is not plain, or it
// ends at "$" and text ends in a line break.
bool LikeLiteralNeedsEngine(const LikeLiteral& literal, std::string_view text);

// The predicate of a compare keyword, applied to (comparison, 0).
using ComparePredicate = std::function<bool(const int&, const int&)>;

template <class T, class R>
class CompareOperation;

// How a compare leaf reads one entity type's columns. One implementation
// per entity type; the leaves of one tree usually share one comparator.
template <class T, class R>
class Comparator {
 public:
  virtual ~Comparator() = default;

  // Rewrites a query value (once, or per element for IN and NOT IN) before
  // the leaf uses it.
  virtual void PrepareValue(std::string_view /*operatorName*/, std::string_view /*column*/,
                            BencEntity& /*value*/) {}
  // Three-way comparison of the entity's column with value, passed through
  // operation.Check.
  virtual R Compare(const T& entity, std::string_view column, const BencEntity& value,
                    const CompareOperation<T, R>& operation) = 0;
  virtual R Like(const T& entity, std::string_view column, const boost::regex& regex,
                 const CompareOperation<T, R>& operation) = 0;
  virtual R Substring(const T& entity, std::string_view column, const BencEntity& value,
                      const CompareOperation<T, R>& operation) = 0;
  virtual bool IsValidValue(std::string_view column, const BencEntity& value) = 0;
  // Whether LIKE patterns are compiled ignoring case.
  virtual bool IsCaseInsensitive() { return true; }
  virtual bool AcceptsEmptyPattern(std::string_view /*column*/) { return true; }
};

// Every node of a tree; owned through shared pointers, children by parents.
template <class T, class R>
class Operation {
 public:
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Never throws and never changes the tree.
  virtual R Evaluate(const T& entity) const = 0;
  // Whether this node and every node below it are well formed; callers
  // reject a tree whose root is not.
  virtual bool IsValid() const { return true; }
  // The node in its JSON form: the source's keys with "operator" and
  // "operands".
  virtual BencEntity ToJson() const = 0;

  std::string ToJsonString() const { return ToJson().ToJsonString(); }
  const BencEntity& GetSource() const { return source_; }
  // The node dictionary without "operator" and "operands": what a built node
  // keeps and writes back.
  static BencEntity MakeSource(BencEntity node);

 protected:
  explicit Operation(BencEntity source) : source_(std::move(source)) {}

  // Keys of the node other than "operator" and "operands", such as
  // "getInfo".
  BencEntity source_;
};

template <class T, class R>
using OperationPtr = std::shared_ptr<Operation<T, R>>;

// "NOT" over one operand; any other operator never matches.
template <class T, class R>
class UnaryOperation : public Operation<T, R> {
 public:
  UnaryOperation(std::string operatorName, OperationPtr<T, R> operand, BencEntity source);

  R Evaluate(const T& entity) const override;
  bool IsValid() const override;
  BencEntity ToJson() const override;

 private:
  std::string operatorName_;
  OperationPtr<T, R> operand_;
  // operatorName_ is "NOT", resolved once.
  bool isNot_;
};

// "AND", "OR" and "BIT_OR" over operands in order.
template <class T, class R>
class MultinaryOperation : public Operation<T, R> {
 public:
  MultinaryOperation(std::string operatorName, std::vector<OperationPtr<T, R>> operands,
                     BencEntity source);
  MultinaryOperation(std::string operatorName, OperationPtr<T, R> first, OperationPtr<T, R> second,
                     BencEntity source);

  R Evaluate(const T& entity) const override;
  bool IsValid() const override;
  BencEntity ToJson() const override;

 private:
  R EvaluateAnd(const T& entity) const;
  R EvaluateOr(const T& entity) const;
  R EvaluateBitOr(const T& entity) const;

  enum class Kind { kAnd, kOr, kBitOr, kOther };
  static Kind KindOf(const std::string& operatorName);

  std::vector<OperationPtr<T, R>> operands_;
  R resultTemplate_;
  std::string operatorName_;
  // operatorName_ resolved once: evaluation runs per entity.
  Kind kind_;
};

// A leaf comparing one column of the entity with a value. Built whole by its
// constructor: operand checked, value prepared, then the LIKE pattern
// compiled or the keyword's predicate taken; an invalid leaf is built too and
// never matches.
template <class T, class R>
class CompareOperation : public Operation<T, R> {
 public:
  // comparator must not be null.
  CompareOperation(std::string operatorName, std::shared_ptr<Comparator<T, R>> comparator,
                   std::string column, BencEntity value, BencEntity source);

  R Evaluate(const T& entity) const override;
  bool IsValid() const override { return valid_; }
  BencEntity ToJson() const override;

  // The predicate applied to (comparison, 0); false without a predicate.
  bool Check(int comparison) const { return predicate_ ? predicate_(comparison, 0) : false; }
  const ComparePredicate& GetPredicate() const { return predicate_; }
  // The prepared value once there is one, else the value as given.
  const BencEntity& GetValue() const;
  const std::string& GetColumn() const { return column_; }
  const std::string& GetOperatorName() const { return operatorName_; }
  bool IsLike() const { return kind_ == Kind::kLike; }
  bool IsIn() const { return kind_ == Kind::kIn || kind_ == Kind::kNotIn; }
  bool IsSubstring() const { return kind_ == Kind::kSubstring; }
  // LIKE: the compiled pattern's plain form, if it has one.
  const LikeLiteral& GetLikeLiteral() const { return literal_; }

  // IN and NOT IN: a non-empty list of values the comparator accepts; LIKE:
  // an owned string (empty only where the comparator allows); else a value
  // the comparator accepts.
  static bool ValidateOperand(std::string_view operatorName, Comparator<T, R>& comparator,
                              std::string_view column, const BencEntity& value);

 private:
  enum class Kind { kLike, kSubstring, kIn, kNotIn, kOther };
  static Kind KindOf(const std::string& operatorName);

  void PrepareValue();
  bool CompileRegex(const std::string& pattern);
  R EvaluateIn(const T& entity) const;
  R EvaluateNotIn(const T& entity) const;

  R resultTemplate_;
  BencEntity value_;
  BencEntity preparedValue_;
  boost::regex regex_;
  LikeLiteral literal_;
  std::string operatorName_;
  std::string column_;
  std::shared_ptr<Comparator<T, R>> comparator_;
  bool valid_ = false;
  ComparePredicate predicate_;
  // operatorName_ resolved once: evaluation runs per entity.
  Kind kind_;
};

// A tree without a condition: matches every entity. Used by shared-locks
// queries only.
template <class T, class R>
class NoOperation : public Operation<T, R> {
 public:
  NoOperation() : Operation<T, R>(BencEntity(BENC_DICT)) {}

  R Evaluate(const T& /*entity*/) const override { return R(true); }
  BencEntity ToJson() const override { return BencEntity(BENC_DICT); }
};

}  // namespace EntityQuery
