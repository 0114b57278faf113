// The HTTP client's response reader on arbitrary bytes, delivered in pieces
// whose sizes the input chooses, then the stream's end: every response ends
// once, complete or failed, its body within the caller's limit, and what the
// client and its log read of it runs over what was read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/http/HttpIncomingMessage.h"

namespace {

constexpr uint64_t kBodyLimit = 1 << 20;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte: the largest piece a read delivers (1 to 128 bytes),
  // and whether the response answers a HEAD (no body).
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] & 0x7F) + 1;
  int completions = 0;
  HttpServerResponse response([&completions](HttpIncomingMessage*) { ++completions; }, nullptr,
                              kBodyLimit);
  response.SetNoBody((data[0] & 0x80) != 0);
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty() && completions == 0) {
    std::span<const uint8_t> bytes = rest.subspan(0, std::min(piece, rest.size()));
    const size_t offered = bytes.size();
    response.Consume(&bytes);
    Check(bytes.size() <= offered);
    if (bytes.size() == offered && completions == 0) break;
    rest = rest.subspan(offered - bytes.size());
  }
  // The stream ends: a body read until then is complete, anything else cut.
  if (completions == 0) response.Finish(response.ReadsUntilClose());
  Check(completions <= 1);
  if (response.GetError() == SE_NO_ERROR && response.IsCompleted()) {
    Check(response.GetBody().size() <= kBodyLimit);
  }
  (void)response.ReportText();
  (void)response.IsStatusFailed();
  (void)response.IsKeepAlive();
  (void)response.GetBodyString();
  (void)response.GetHeader("Content-Type");
  return 0;
}
