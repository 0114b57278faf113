#pragma once

#include <cstdint>
#include <utility>

template <typename T>
class CountedPtr;

// Base of core objects that callbacks may still reference when they are
// removed: Schedule hands the object to the core message thread, which
// deletes it after its next drain of posted work, once the code that
// scheduled the deletion has returned. Scheduling twice, deleting an object
// that was not scheduled, and deleting one twice are fatal.
//
// An object may instead be held by CountedPtr: an intrusive count of
// holders, whose last one to go schedules it. A counted object is held from
// birth to its last holder once; taking it up again after it fell to no
// holder is fatal, since it is already scheduled.
//
// Threads: core thread (or under the core lock).
class RemoveNextMtCycle {
 public:
  // Calls BeforeRemove, then defers the deletion; creates the thread's
  // instance when missing.
  static void Schedule(RemoveNextMtCycle* object);

  // Only SyncMessageThread::ProcessRemovals deletes such an object.
  virtual ~RemoveNextMtCycle();
  RemoveNextMtCycle(const RemoveNextMtCycle&) = delete;
  RemoveNextMtCycle& operator=(const RemoveNextMtCycle&) = delete;

  uint32_t GetHolderCount() const { return holders_; }

 protected:
  RemoveNextMtCycle() = default;

  // Called when the object is scheduled for deletion.
  virtual void BeforeRemove() {}

 private:
  template <typename T>
  friend class CountedPtr;

  void AddHolder();
  void DropHolder();

  static constexpr int32_t kDestroyedMarker = 0xABCD;

  int32_t marker_ = 0;
  uint32_t holders_ = 0;
  bool scheduled_ = false;
  bool notYetReferenced_ = true;
};

// A holder of a RemoveNextMtCycle object (T derives from it): copies count,
// and the last one released schedules the object. Core thread only.
template <typename T>
class CountedPtr {
 public:
  CountedPtr() = default;
  // Takes up object (may be null).
  explicit CountedPtr(T* object) : object_(object) { Take(); }
  CountedPtr(const CountedPtr& other) : object_(other.object_) { Take(); }
  CountedPtr(CountedPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  template <typename U>
  CountedPtr(const CountedPtr<U>& other) : object_(other.get()) {
    Take();
  }
  ~CountedPtr() { reset(); }

  CountedPtr& operator=(const CountedPtr& other) {
    CountedPtr copy(other);
    swap(copy);
    return *this;
  }
  CountedPtr& operator=(CountedPtr&& other) noexcept {
    CountedPtr moved(std::move(other));
    swap(moved);
    return *this;
  }

  void reset() {
    T* object = object_;
    object_ = nullptr;
    if (object != nullptr) static_cast<RemoveNextMtCycle*>(object)->DropHolder();
  }
  void swap(CountedPtr& other) noexcept {
    T* object = object_;
    object_ = other.object_;
    other.object_ = object;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const CountedPtr& other) const { return object_ == other.object_; }
  bool operator==(const T* other) const { return object_ == other; }

 private:
  void Take() {
    if (object_ != nullptr) static_cast<RemoveNextMtCycle*>(object_)->AddHolder();
  }

  T* object_ = nullptr;
};
