#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <utility>

namespace CoUtil {

// Handed by reference to every coroutine its owner makes, and owned by that
// owner (a scheduled coroutine task), which outlives the coroutines. A
// coroutine that polls a condition in a loop asks it after each unsuccessful
// poll whether to yield to the owner now or poll again at once, so that cheap
// polls are not paid for with a whole pass of the core loop each.
//
// Threads: the owner's thread alone.
class Scheduler {
 public:
  // With mask 0 (the default) every unsuccessful poll yields; with mask
  // 2^n - 1 one poll in 2^n does.
  explicit Scheduler(uint64_t mask = 0) : mask_(mask) {}

  // Counts an unsuccessful poll; true when the coroutine should yield now,
  // that is when the new count has no bit of the mask set.
  bool CountPollAndYield() { return (++steps_ & mask_) == 0; }

  uint64_t GetSteps() const { return steps_; }

 private:
  uint64_t steps_ = 0;
  uint64_t mask_;
};

// A resumable producer of values: the body runs only inside Next, up to
// its next co_yield or its end. Made suspended; destroying the generator
// destroys its frame wherever it stands. A value type with a "nothing" value
// (a null pointer) lets a body yield that to give its caller a pause.
//
// Threads: the thread that calls Next.
template <class T>
class [[nodiscard]] Generator {
 public:
  class promise_type {
   public:
    Generator get_return_object() {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(T value) noexcept {
      value_ = std::move(value);
      return {};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }

   private:
    friend class Generator;
    T value_{};
  };

  Generator() = default;
  Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      Destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() { Destroy(); }

  // Runs the body to its next value: true with that value in Value(), false
  // once the body has ended (and on an empty generator).
  bool Next() {
    if (!handle_ || handle_.done()) return false;
    handle_.resume();
    return !handle_.done();
  }
  T& Value() { return handle_.promise().value_; }
  bool IsEmpty() const { return !handle_; }

 private:
  explicit Generator(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void Destroy() {
    if (handle_) handle_.destroy();
    handle_ = nullptr;
  }

  std::coroutine_handle<promise_type> handle_;
};

}  // namespace CoUtil
