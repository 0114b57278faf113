#pragma once

#include <cstdint>

// An object with a signed 32-bit priority by which its owner orders it
// (higher first): core errors, transfers, peers, pattern feeds. The priority
// belongs to the owner's thread.
class IPrioritized {
 public:
  int32_t GetPriority() const { return priority_; }
  void SetPriority(int32_t priority) { priority_ = priority; }

 protected:
  IPrioritized() = default;
  IPrioritized(const IPrioritized&) = default;
  IPrioritized& operator=(const IPrioritized&) = default;
  ~IPrioritized() = default;

 private:
  int32_t priority_ = 0;
};
