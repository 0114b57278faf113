#include "logging/LogLine.h"

#include <utility>

LogLine::LogLine(LogLine&& other) noexcept
    : text(other.text), capacity(other.capacity), span(std::move(other.span)) {
  other.text = nullptr;
  other.capacity = 0;
}

LogLine& LogLine::operator=(LogLine&& other) noexcept {
  if (this != &other) {
    span = std::move(other.span);
    text = other.text;
    capacity = other.capacity;
    other.text = nullptr;
    other.capacity = 0;
  }
  return *this;
}

LogLine LogLine::Copy() const {
  LogLine copy;
  if (empty()) return copy;
  const uint64_t offset = Offset();
  copy.span = span.Copy(offset + capacity);
  if (copy.span.empty()) return copy;
  copy.text = reinterpret_cast<char*>(copy.span.data() + offset);
  copy.capacity = capacity;
  return copy;
}

void LogLine::Release() {
  span.Release();
  text = nullptr;
  capacity = 0;
}

void ReleaseLogLines(LogLine* lines, size_t count) {
  Memory::ArenaBlock* runBlock = nullptr;
  int64_t runLength = 0;
  for (size_t i = 0; i < count; ++i) {
    LogLine& line = lines[i];
    if (line.span.empty()) {
      line.text = nullptr;
      line.capacity = 0;
      continue;
    }
    if (line.span.kind() != Memory::ArenaSpan::kArenaSlice) Memory::ArenaCheckFailed();
    Memory::ArenaBlock* block = line.span.block();
    if (block != runBlock) {
      if (runBlock != nullptr) runBlock->DropReferences(runLength);
      runBlock = block;
      runLength = 0;
    }
    ++runLength;
    line.span.Forget();
    line.text = nullptr;
    line.capacity = 0;
  }
  if (runBlock != nullptr) runBlock->DropReferences(runLength);
}
