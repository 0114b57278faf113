#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/ErrorInfo.h"
#include "util/posix/ReadWriteLock.h"

// A PCRE2 expression compiled and JIT-compiled once, matched from many threads
// at once: the code is shared read-only, and each thread matches with a state
// of its own (match context, JIT stack, match data), made at its first match
// and kept until the expression goes. The state map is read under lock_ for
// reading and extended under it for writing; each thread also remembers its
// states of the last few expressions it used, by an id no other expression
// of the process ever has, so that a match writes no shared memory.
// Everything else is immutable after construction.
class CompiledRegex {
 public:
  // The JIT stack a thread's state starts with and may grow to.
  static constexpr size_t kJitStackStart = 32768;
  static constexpr size_t kJitStackMax = 524288;

  // Compiling failures are kept in the error (see GetError), never thrown.
  CompiledRegex(const char* expression, bool caseless);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  // Whether the expression matches anywhere in the subject. False for an
  // expression that did not compile and on a thread whose state could not be
  // made (that thread does not try again).
  bool Match(const char* subject, size_t length) const;
  // As Match, telling a search that could not finish from no match: 1 for a
  // match, 0 for none, else the PCRE2 error (the match limit or the JIT
  // stack's limit reached) or -1 when the expression or this thread's state
  // is unusable. The JIT stack lives on the heap, so a deep match never
  // grows the calling thread's stack.
  int MatchOrError(const char* subject, size_t length) const;

  // No error unless compiling or JIT-compiling failed: then the PCRE2 text
  // with the PCRE2 error number (or the JIT's answer) as system error.
  const ErrorInfo& GetError() const { return error_; }
  const std::string& GetText() const { return text_; }

 private:
  struct MatchState;

  MatchState* StateOfThisThread() const;
  MatchState* FindStateOfThisThread() const;

  const uint64_t id_;
  pcre2_code* code_ = nullptr;
  ErrorInfo error_;
  std::string text_;
  mutable ReadWriteLock lock_;
  mutable std::unordered_map<uint64_t, std::unique_ptr<MatchState>> matchStates_;
};
