#pragma once

#include <cstddef>
#include <cstdint>

// The state of one formatting run: where its text goes and how much of it
// may be produced. A sink embeds this record first and adds the state of its
// destination. One run, one thread.
//
// Room left is limit - position. Whoever calls write or writeCodes clamps to
// the room left first and adds what it passed to position, so no run ever
// produces more than limit characters (WriteBytes does both).
struct FormatSink {
  using WriteFunction = void (*)(FormatSink* sink, const char* bytes, uint32_t length);
  using WriteCodesFunction = void (*)(FormatSink* sink, const uint32_t* codes, size_t count);

  // Appends bytes to the destination; never given more than the room left.
  WriteFunction write = nullptr;
  // Appends the low byte of each code; never given more than the room left.
  WriteCodesFunction writeCodes = nullptr;
  uint64_t position = 0;  // characters produced so far
  uint64_t limit = 0;     // the most characters this run may produce
  // Text arguments write their control bytes as escapes (WriteText), so
  // that a name from outside cannot split or colour a log line.
  bool escapeControls = false;
  // A text argument that a precision or the room left would cut has the
  // log's registered secrets masked in its whole text before the cut: the
  // line's own mask, which runs on the cut text, would miss a value's head.
  bool maskSecrets = false;
};

inline uint64_t RoomLeft(const FormatSink* sink) {
  return sink->position < sink->limit ? sink->limit - sink->position : 0;
}

// Writes what fits of length bytes and advances position.
inline void WriteBytes(FormatSink* sink, const char* bytes, size_t length) {
  uint64_t room = RoomLeft(sink);
  if (length > room) length = room;
  while (length > 0) {
    const uint32_t chunk = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
    sink->write(sink, bytes, chunk);
    sink->position += chunk;
    bytes += chunk;
    length -= chunk;
  }
}

// A writeCodes for sinks of bytes: narrows the codes and passes them to write.
void WriteCodesAsBytes(FormatSink* sink, const uint32_t* codes, size_t count);

// The write of a BufferSink: copies the bytes to its cursor.
void WriteToBuffer(FormatSink* sink, const char* bytes, uint32_t length);

// A caller's buffer: the text goes to cursor onwards, at most limit
// characters. The NUL is the caller's to add.
struct BufferSink : FormatSink {
  BufferSink(char* start, uint64_t room) : cursor(start) {
    write = WriteToBuffer;
    writeCodes = WriteCodesAsBytes;
    limit = room;
  }

  char* cursor = nullptr;
};
