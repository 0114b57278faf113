#pragma once

#include <cstddef>
#include <cstdint>

// Untyped growable array of fixed-size elements; every operation takes the
// element size (elem) in bytes. Typed views wrap it and pass their element
// size. It serves as a text builder, a list and, with a front offset kept by
// its owner, a double-ended queue (the elements in use are then those at
// front to front + count - 1).
//
// Storage that the array owns comes from realloc and goes back through
// Memory::Free, so a detached block can be released with either free() or
// Memory::Free. A borrowed storage is never reallocated or freed by the
// array: the first change of storage copies the elements into a block of the
// array's own (from Memory::Alloc), after which the array is no longer
// borrowed.
//
// Bad indexes and counts are reported with AssertFailed and leave the array
// unchanged; allocation failure is not handled. No lock: the owner serialises
// access.
struct GrowableArray {
  // Growth never goes below this many elements.
  static constexpr uint64_t kMinAllocation = 16;

  using Predicate = bool (*)(const void* key, const void* element);

  void* data = nullptr;
  uint64_t allocated = 0;  // elements the storage can hold
  uint64_t count = 0;      // elements in use, at most allocated
  bool borrowed = false;

  GrowableArray() = default;
  GrowableArray(GrowableArray&& other) noexcept;
  GrowableArray& operator=(GrowableArray&& other) noexcept;
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  ~GrowableArray() { Free(); }

  // Copies n elements to the end; returns where they were copied.
  void* Append(const void* source, size_t n, size_t elem);
  // Counts n more elements at the end, contents undefined; returns the first.
  void* AppendN(size_t n, size_t elem);
  // Adds one element at the end; returns it (contents undefined).
  void* AppendOne(size_t elem, uint64_t* newCount = nullptr);
  // Inserts one element at index (0 to count); returns it, or null for a bad
  // index.
  void* InsertAt(size_t index, size_t elem);
  void RemoveRange(size_t index, size_t n, size_t elem);
  // Moves the last element into index's place. True when an element moved,
  // false when the removed one was the last (or the index was bad).
  bool RemoveSwapLast(size_t index, size_t elem);
  // Returns the new count.
  uint64_t PopBack();
  // The first index whose element satisfies predicate, or -1.
  int64_t FindIndex(const void* key, size_t elem, Predicate predicate) const;
  // As FindIndex, for callers that know a match exists; a missing match is
  // reported and gives -1.
  int64_t FindPresentIndex(const void* key, size_t elem, Predicate predicate) const;

  // Makes allocated at least n (at least 16); never shrinks.
  void Reserve(size_t n, size_t elem);
  // 0 releases the storage and empties the array; otherwise the storage holds
  // exactly max(n, 16) elements. n below count is reported and taken as count.
  void SetAllocation(size_t n, size_t elem);
  // Moves the elements to the start (*front becomes 0; null front means 0)
  // and fits the storage to count; an empty array releases its storage.
  void ShrinkToFit(size_t elem, uint64_t* front = nullptr);
  // Copies source's elements into storage of max(source.allocated, 16).
  void Assign(const GrowableArray& source, size_t elem);
  // Exchanges data, allocated and count; each keeps its own borrowed flag.
  void Swap(GrowableArray& other);
  // Takes over buffer (a realloc-compatible heap block of size bytes) as full
  // storage of size / elem elements, releasing the previous storage.
  void Attach(void* buffer, size_t size, size_t elem);
  // Hands the storage to the caller and leaves the array empty, no storage.
  void* Detach(uint64_t* countOut = nullptr);
  // Releases the storage (unless borrowed) and leaves the array empty.
  void Free();

  // Deque operations over the caller's front offset.
  void* PushBack(size_t elem, uint64_t& front);
  void* PushFront(size_t elem, uint64_t& front);
  // Splits the free room evenly before and after the elements.
  void Recenter(size_t elem, uint64_t& front);

  // Byte arrays (elem 1).
  void AppendChar(char c);
  void AppendCString(const char* text);
  void* AppendBytes(const void* bytes, size_t length);
  // Appends a NUL and detaches: a heap C string (never null) that the caller
  // frees; the array is left empty with no storage.
  char* DetachCString();
  // Stores a NUL after the bytes without counting it; the storage stays the
  // array's.
  char* TerminateCString();

  // Storage primitives.
  static void* AllocStorage(size_t size, bool borrowed);
  // Not borrowed: realloc to newCount elements. Borrowed: fresh storage from
  // Memory::Alloc with the old elements copied in (when null or growing).
  // Returns the new count.
  static uint64_t GrowStorage(void** storage, uint64_t oldCount, uint64_t newCount, size_t elem,
                              bool borrowed);
  static void FreeStorage(void* storage);

 private:
  char* At(uint64_t index, size_t elem) const { return static_cast<char*>(data) + index * elem; }
  // Grows so that count + n elements fit (doubling, at least 16).
  void EnsureRoom(uint64_t n, size_t elem);
  // Grows to twice allocated (at least 16) when full.
  void GrowWhenFull(size_t elem);
  // Sets the storage to exactly newAllocated elements (> 0, >= count).
  void Reallocate(uint64_t newAllocated, size_t elem);
  void MoveElements(uint64_t from, uint64_t to, size_t elem);
};
