#include "core/CompiledRegex.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr size_t kErrorTextSize = 512;

// Expression ids start at 1: a remembered entry of id 0 is empty.
std::atomic<uint64_t> nextExpressionId{1};

// A thread's states of recently used expressions, by id modulo the size.
struct RememberedState {
  uint64_t expression = 0;
  void* state = nullptr;
};
constexpr size_t kRememberedStates = 16;
thread_local RememberedState rememberedStates[kRememberedStates];

ErrorInfo MakeError(const char* text, int32_t number) {
  ErrorInfo error(SE_NO_ERROR, text);
  error.system_error = number;
  return error;
}

}  // namespace

struct CompiledRegex::MatchState {
  MatchState() {
    context = pcre2_match_context_create(nullptr);
    if (context == nullptr) {
      error = MakeError("cannot allocate match context", -1);
      return;
    }
    stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (stack == nullptr) {
      error = MakeError("JIT compilation failed", -1);
      return;
    }
    pcre2_jit_stack_assign(context, nullptr, stack);
    data = pcre2_match_data_create(1, nullptr);
    if (data == nullptr) error = MakeError("cannot allocate match data", -1);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;

  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;
  ErrorInfo error;
};

CompiledRegex::CompiledRegex(const char* expression, bool caseless)
    : id_(nextExpressionId.fetch_add(1, std::memory_order_relaxed)), text_(expression) {
  int errorNumber = 0;
  PCRE2_SIZE errorOffset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED,
                        caseless ? PCRE2_CASELESS : 0, &errorNumber, &errorOffset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR text[kErrorTextSize] = {};
    pcre2_get_error_message(errorNumber, text, kErrorTextSize);
    error_ = MakeError(reinterpret_cast<const char*>(text), errorNumber);
    return;
  }
  const int result = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  if (result != 0) error_ = MakeError("JIT compilation failed", result);
}

CompiledRegex::~CompiledRegex() {
  {
    std::unique_lock<ReadWriteLock> guard(lock_);
    matchStates_.clear();
  }
  pcre2_code_free(code_);
}

CompiledRegex::MatchState* CompiledRegex::StateOfThisThread() const {
  const uint64_t thread = static_cast<uint64_t>(pthread_self());
  {
    std::shared_lock<ReadWriteLock> guard(lock_);
    const auto found = matchStates_.find(thread);
    if (found != matchStates_.end()) return found->second.get();
  }
  auto state = std::make_unique<MatchState>();
  std::unique_lock<ReadWriteLock> guard(lock_);
  return matchStates_.emplace(thread, std::move(state)).first->second.get();
}

CompiledRegex::MatchState* CompiledRegex::FindStateOfThisThread() const {
  RememberedState& remembered = rememberedStates[id_ % kRememberedStates];
  if (remembered.expression != id_) {
    remembered.state = StateOfThisThread();
    remembered.expression = id_;
  }
  return static_cast<MatchState*>(remembered.state);
}

bool CompiledRegex::Match(const char* subject, size_t length) const {
  return MatchOrError(subject, length) > 0;
}

int CompiledRegex::MatchOrError(const char* subject, size_t length) const {
  if (error_.IsError()) return -1;
  const MatchState* state = FindStateOfThisThread();
  if (state->error.IsError()) return -1;
  // An empty component list gives no subject pointer at all.
  if (subject == nullptr) subject = "";
  const int result = pcre2_jit_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0,
                                     state->data, state->context);
  if (result >= 0) return 1;
  return result == PCRE2_ERROR_NOMATCH ? 0 : result;
}
