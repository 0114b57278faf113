#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/MemArena.h"

// One log line and the memory it owns: text points into span, at a NUL-
// terminated byte string that begins with the 26-character time prefix once
// the line is committed. capacity counts the bytes from text to the end of the
// memory the line was given. Move-only; moved-from and released lines are
// empty. Any thread may release a line.
struct LogLine {
  char* text = nullptr;
  uint64_t capacity = 0;
  Memory::ArenaSpan span;

  LogLine() = default;
  LogLine(LogLine&& other) noexcept;
  LogLine& operator=(LogLine&& other) noexcept;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine() = default;

  bool empty() const { return text == nullptr; }
  // Bytes between the start of the memory and text.
  uint64_t Offset() const {
    return static_cast<uint64_t>(reinterpret_cast<uint8_t*>(text) - span.data());
  }
  // A second owner of the same text: one more reference on an arena block,
  // a heap copy of any other memory. Empty when this line is empty or the
  // heap refuses.
  LogLine Copy() const;
  void Release();
};

// The lines queued between the logging threads and the writer: the first
// count slots are in use.
struct LogLineBatch {
  static constexpr size_t kCapacity = 10000;

  std::array<LogLine, kCapacity> lines;
  uint64_t count = 0;
};

// Releases count lines that may hold only arena memory or nothing; lines in a
// row from one block cost one atomic subtraction. Any other memory is fatal.
void ReleaseLogLines(LogLine* lines, size_t count);
