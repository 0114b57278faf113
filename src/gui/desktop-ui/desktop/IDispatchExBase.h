#pragma once

#include <atomic>
#include <cstdint>

#include "util/IDispatch.h"

// The common base of every host object that a desktop page's script calls:
// the reference count. An object
// starts with one reference, its creator's, and deletes itself when the last
// one is released.
//
// Threads: AddRef and Release on any thread (the count is atomic); the rest
// of an object belongs to the thread that calls into it.
class IDispatchExBase : public IDispatch {
 public:
  uint32_t AddRef() override;
  uint32_t Release() override;

 protected:
  IDispatchExBase() = default;
  ~IDispatchExBase() override = default;

 private:
  std::atomic<int32_t> refCount_{1};
};
