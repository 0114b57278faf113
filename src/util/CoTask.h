#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

// Coroutines for multi-step work that waits for jobs, peers or timers without
// blocking its thread. A BaseTask owns one coroutine frame; destroying the
// task destroys the frame without resuming it. A coroutine may co_await
// another BaseTask (its child): the child runs at once when it has not run
// yet, and when it finishes the awaiting coroutine continues in the same
// resumption. The owner (a scheduled coroutine task of the core) resumes the
// innermost suspended coroutine of the chain once per pass
// (ResumeInnermost) unless the chain sleeps.
//
// Two kinds: BaseTask<std::suspend_always> is created suspended and first runs
// at its owner's first resumption; BaseTask<std::suspend_never> runs up to its
// first suspension while being created.
//
// Threads: a task and its chain belong to the thread that resumes them.
// Goes before the definition of every coroutine function: clang's coverage
// instrumentation (the fuzzing build) cannot emit its tables for a
// coroutine's split parts, so coroutines go without it.
#if defined(__clang__)
#define QM_COROUTINE __attribute__((no_sanitize("coverage")))
#else
#define QM_COROUTINE
#endif

namespace CoTask {

// What every coroutine of a chain keeps: the child it awaits and the
// coroutine that awaits it, and the sleeping flag. Only the outermost
// coroutine's sleeping flag counts: a coroutine anywhere in the chain that
// goes to sleep sets that one.
class PromiseBase {
 public:
  PromiseBase() = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;

  PromiseBase& Root() {
    PromiseBase* promise = this;
    while (promise->parent_ != nullptr) promise = promise->parent_;
    return *promise;
  }
  PromiseBase& Innermost() {
    PromiseBase* promise = this;
    while (promise->child_ != nullptr) promise = promise->child_;
    return *promise;
  }
  bool HasChild() const { return child_ != nullptr; }
  bool IsSleeping() const { return sleeping_; }
  void SetSleeping(bool sleeping) { sleeping_ = sleeping; }

  void unhandled_exception() noexcept { std::terminate(); }

 protected:
  template <class>
  friend class BaseTask;

  // A finished child hands control straight back to its parent.
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      PromiseBase* parent = self.promise().parent_;
      if (parent == nullptr) return std::noop_coroutine();
      parent->child_ = nullptr;
      self.promise().parent_ = nullptr;
      return parent->self_;
    }
    void await_resume() const noexcept {}
  };

  std::coroutine_handle<> self_;
  PromiseBase* parent_ = nullptr;
  PromiseBase* child_ = nullptr;
  bool started_ = false;
  bool sleeping_ = false;
};

template <class InitialSuspend>
class [[nodiscard]] BaseTask {
  static_assert(std::is_same_v<InitialSuspend, std::suspend_always> ||
                std::is_same_v<InitialSuspend, std::suspend_never>);

 public:
  class promise_type : public PromiseBase {
   public:
    BaseTask get_return_object() {
      auto handle = std::coroutine_handle<promise_type>::from_promise(*this);
      self_ = handle;
      return BaseTask(handle);
    }
    InitialSuspend initial_suspend() noexcept {
      started_ = std::is_same_v<InitialSuspend, std::suspend_never>;
      return {};
    }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
  };

  BaseTask() = default;
  BaseTask(BaseTask&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  BaseTask& operator=(BaseTask&& other) noexcept {
    if (this != &other) {
      Destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~BaseTask() { Destroy(); }

  // Resumes the innermost suspended coroutine of the chain (the task's own
  // coroutine when it awaits nothing); a child that finishes passes control
  // outwards in the same call. True while the task's own coroutine has not
  // finished. Not to be called on a finished or empty task.
  bool ResumeInnermost() {
    PromiseBase& innermost = handle_.promise().Innermost();
    innermost.started_ = true;
    innermost.self_.resume();
    return !handle_.done();
  }

  bool IsDone() const { return handle_.done(); }
  bool IsSleeping() const { return handle_.promise().IsSleeping(); }
  void SetSleeping(bool sleeping) { handle_.promise().SetSleeping(sleeping); }

  // co_await of a child task from another coroutine.
  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> child) : child_(child) {}
    bool await_ready() const noexcept { return child_.done(); }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> parent) noexcept {
      PromiseBase& parentPromise = parent.promise();
      promise_type& childPromise = child_.promise();
      parentPromise.child_ = &childPromise;
      childPromise.parent_ = &parentPromise;
      // An eager child that went to sleep before it was awaited puts its
      // chain to sleep.
      if (childPromise.sleeping_) {
        childPromise.sleeping_ = false;
        parentPromise.Root().sleeping_ = true;
      }
      if (childPromise.started_) return std::noop_coroutine();
      childPromise.started_ = true;
      return child_;
    }
    void await_resume() const noexcept {}

   private:
    std::coroutine_handle<promise_type> child_;
  };
  Awaiter operator co_await() && noexcept { return Awaiter(handle_); }

 private:
  explicit BaseTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void Destroy() {
    if (handle_) handle_.destroy();
    handle_ = nullptr;
  }

  std::coroutine_handle<promise_type> handle_;
};

// co_await Sleep() suspends the coroutine and puts its chain to sleep: the
// owner does not resume it until it is woken (the owner clears the flag).
struct Sleep {
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> self) noexcept {
    self.promise().Root().SetSleeping(true);
  }
  void await_resume() const noexcept {}
};

}  // namespace CoTask
