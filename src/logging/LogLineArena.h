#pragma once

#include <cstddef>
#include <cstdint>

#include "util/MemArena.h"

// A logging thread's own source of line memory: blocks of 16 KiB, or one
// block of exactly a longer line's size, in an arena named "logLines" with no
// memory limit. Used by its thread alone; the lines made from it are released
// on any thread through the blocks' atomic counts. When the thread ends while
// some of its lines are still queued or kept in memory, its arena is retired,
// and a later thread's exit frees it once the last of them is released.
class LogLineArena {
 public:
  static constexpr uint64_t kBlockSize = 16384;

  // The calling thread's arena, made at its first line; null once the
  // thread's exit clean-up has run (or if it cannot be registered).
  static LogLineArena* ForThisThread();
  // Arenas of ended threads that still wait for lines to be released.
  static size_t RetiredCount();

  LogLineArena();
  LogLineArena(const LogLineArena&) = delete;
  LogLineArena& operator=(const LogLineArena&) = delete;

  // size bytes from the current block, else from the largest free block that
  // holds them, else from a new block; the empty span when no memory is had.
  Memory::ArenaSpan Allocate(uint64_t size);
  // Shrinks the last allocation (Memory::ArenaAllocator::ShrinkLast).
  bool ShrinkLast(const uint8_t* start, uint64_t length, uint64_t keep) {
    return allocator_.ShrinkLast(start, length, keep);
  }
  // Lets go of the current block and frees every unreferenced block; true
  // when no block is left.
  bool Trim();

 private:
  Memory::Arena arena_;
  // Declared after the arena: it lets go of its block before the arena goes.
  Memory::ArenaAllocator allocator_;
};
