#include "util/GrowableArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "util/Memory.h"

GrowableArray::GrowableArray(GrowableArray&& other) noexcept
    : data(other.data), allocated(other.allocated), count(other.count), borrowed(other.borrowed) {
  other.data = nullptr;
  other.allocated = 0;
  other.count = 0;
  other.borrowed = false;
}

GrowableArray& GrowableArray::operator=(GrowableArray&& other) noexcept {
  if (this != &other) {
    Free();
    std::swap(data, other.data);
    std::swap(allocated, other.allocated);
    std::swap(count, other.count);
    std::swap(borrowed, other.borrowed);
  }
  return *this;
}

void* GrowableArray::AllocStorage(size_t size, bool borrowed) {
  return borrowed ? Memory::Alloc(size) : malloc(size);
}

uint64_t GrowableArray::GrowStorage(void** storage, uint64_t oldCount, uint64_t newCount,
                                    size_t elem, bool borrowed) {
  if (!borrowed) {
    *storage = realloc(*storage, newCount * elem);
  } else if (*storage == nullptr || newCount > oldCount) {
    void* own = Memory::Alloc(newCount * elem);
    if (*storage != nullptr && oldCount > 0) memcpy(own, *storage, oldCount * elem);
    *storage = own;
  }
  return newCount;
}

void GrowableArray::FreeStorage(void* storage) {
  Memory::Free(storage);
}

void GrowableArray::Reallocate(uint64_t newAllocated, size_t elem) {
  void* before = data;
  allocated = GrowStorage(&data, allocated, newAllocated, elem, borrowed);
  // A copy made for a borrowed array belongs to the array.
  borrowed = borrowed && data == before;
}

void GrowableArray::EnsureRoom(uint64_t n, size_t elem) {
  const uint64_t needed = count + n;
  if (needed <= allocated) return;
  Reallocate(std::max({2 * allocated, needed, kMinAllocation}), elem);
}

void GrowableArray::GrowWhenFull(size_t elem) {
  if (count < allocated) return;
  Reallocate(std::max(2 * allocated, kMinAllocation), elem);
}

void GrowableArray::MoveElements(uint64_t from, uint64_t to, size_t elem) {
  if (from != to && count > 0) memmove(At(to, elem), At(from, elem), count * elem);
}

void* GrowableArray::Append(const void* source, size_t n, size_t elem) {
  void* target = AppendN(n, elem);
  if (n > 0) memcpy(target, source, n * elem);
  return target;
}

void* GrowableArray::AppendN(size_t n, size_t elem) {
  EnsureRoom(n, elem);
  void* first = data == nullptr ? nullptr : At(count, elem);
  count += n;
  return first;
}

void* GrowableArray::AppendOne(size_t elem, uint64_t* newCount) {
  GrowWhenFull(elem);
  void* element = At(count, elem);
  ++count;
  if (newCount != nullptr) *newCount = count;
  return element;
}

void* GrowableArray::InsertAt(size_t index, size_t elem) {
  if (index > count) {
    ASSERT_FAILED();
    return nullptr;
  }
  GrowWhenFull(elem);
  char* slot = At(index, elem);
  memmove(slot + elem, slot, (count - index) * elem);
  ++count;
  return slot;
}

void GrowableArray::RemoveRange(size_t index, size_t n, size_t elem) {
  if (index > count || n > count - index) {
    ASSERT_FAILED();
    return;
  }
  if (n == 0) return;
  char* slot = At(index, elem);
  memmove(slot, slot + n * elem, (count - index - n) * elem);
  count -= n;
}

bool GrowableArray::RemoveSwapLast(size_t index, size_t elem) {
  if (index >= count) {
    ASSERT_FAILED();
    return false;
  }
  --count;
  if (index == count) return false;
  memcpy(At(index, elem), At(count, elem), elem);
  return true;
}

uint64_t GrowableArray::PopBack() {
  if (count == 0) {
    ASSERT_FAILED();
    return 0;
  }
  return --count;
}

int64_t GrowableArray::FindIndex(const void* key, size_t elem, Predicate predicate) const {
  for (uint64_t i = 0; i < count; ++i) {
    if (predicate(key, At(i, elem))) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t GrowableArray::FindPresentIndex(const void* key, size_t elem, Predicate predicate) const {
  const int64_t index = FindIndex(key, elem, predicate);
  if (index < 0) ASSERT_FAILED();
  return index;
}

void GrowableArray::Reserve(size_t n, size_t elem) {
  if (n <= allocated) return;
  Reallocate(std::max<uint64_t>(n, kMinAllocation), elem);
}

void GrowableArray::SetAllocation(size_t n, size_t elem) {
  if (n == 0) {
    Free();
    return;
  }
  if (n < count) {
    ASSERT_FAILED();
    n = count;
  }
  Reallocate(std::max<uint64_t>(n, kMinAllocation), elem);
}

void GrowableArray::ShrinkToFit(size_t elem, uint64_t* front) {
  if (front != nullptr) {
    MoveElements(*front, 0, elem);
    *front = 0;
  }
  if (count == 0) {
    Free();
    return;
  }
  Reallocate(count, elem);
}

void GrowableArray::Assign(const GrowableArray& source, size_t elem) {
  if (&source == this) return;
  count = 0;
  if (source.data == nullptr) return;
  Reallocate(std::max(source.allocated, kMinAllocation), elem);
  Append(source.data, source.count, elem);
}

void GrowableArray::Swap(GrowableArray& other) {
  std::swap(data, other.data);
  std::swap(allocated, other.allocated);
  std::swap(count, other.count);
}

void GrowableArray::Attach(void* buffer, size_t size, size_t elem) {
  Free();
  data = buffer;
  allocated = size / elem;
  count = allocated;
}

void* GrowableArray::Detach(uint64_t* countOut) {
  void* storage = data;
  if (countOut != nullptr) *countOut = count;
  data = nullptr;
  allocated = 0;
  count = 0;
  borrowed = false;
  return storage;
}

void GrowableArray::Free() {
  if (!borrowed) FreeStorage(data);
  data = nullptr;
  allocated = 0;
  count = 0;
  borrowed = false;
}

void* GrowableArray::PushBack(size_t elem, uint64_t& front) {
  if (count >= allocated || front + count >= allocated) {
    GrowWhenFull(elem);
    if (front + count >= allocated) Recenter(elem, front);
  }
  ++count;
  return At(front + count - 1, elem);
}

void* GrowableArray::PushFront(size_t elem, uint64_t& front) {
  GrowWhenFull(elem);
  if (front == 0) {
    // Centring needs room for at least one element on each side.
    if (allocated - count < 2) Reallocate(std::max(2 * allocated, kMinAllocation), elem);
    Recenter(elem, front);
  }
  ++count;
  --front;
  return At(front, elem);
}

void GrowableArray::Recenter(size_t elem, uint64_t& front) {
  const uint64_t centred = (allocated - count) / 2;
  MoveElements(front, centred, elem);
  front = centred;
}

void GrowableArray::AppendChar(char c) {
  *static_cast<char*>(AppendOne(1)) = c;
}

void GrowableArray::AppendCString(const char* text) {
  Append(text, strlen(text), 1);
}

void* GrowableArray::AppendBytes(const void* bytes, size_t length) {
  return Append(bytes, length, 1);
}

char* GrowableArray::DetachCString() {
  AppendChar('\0');
  return static_cast<char*>(Detach());
}

char* GrowableArray::TerminateCString() {
  EnsureRoom(1, 1);
  *At(count, 1) = '\0';
  return static_cast<char*>(data);
}
