#include "util/FormatSink.h"

#include <cstring>

void WriteCodesAsBytes(FormatSink* sink, const uint32_t* codes, size_t count) {
  char chunk[256];
  while (count > 0) {
    const size_t n = count < sizeof(chunk) ? count : sizeof(chunk);
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(codes[i]);
    sink->write(sink, chunk, static_cast<uint32_t>(n));
    codes += n;
    count -= n;
  }
}

void WriteToBuffer(FormatSink* sink, const char* bytes, uint32_t length) {
  auto* self = static_cast<BufferSink*>(sink);
  memcpy(self->cursor, bytes, length);
  self->cursor += length;
}
