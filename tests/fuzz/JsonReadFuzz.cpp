// JSON text from outside into bencoded values: the reader must never crash,
// read the same value whether the text comes whole or in two pieces, and
// whatever it reads must be written back as JSON that it reads again to the
// same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

// Reads the text in two pieces and writes the value back as JSON; false when
// the text does not parse.
bool ReadWritten(const char* text, size_t length, size_t split, std::string* written) {
  BencJson::Parser parser;
  const bool ok =
      parser.Feed(text, split) && parser.Feed(text + split, length - split) && parser.Feed(nullptr);
  if (!ok) return false;
  if (parser.Depth() != 1 || parser.Root().AsList().GetCount() != 1) abort();
  *written = parser.Root().GetVectorUnchecked().front().ToJson();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const BencEntity whole = JsonToBenc(std::string_view(text, size));

  std::string written;
  const size_t split = size > 0 ? data[0] % (size + 1) : 0;
  if (!ReadWritten(text, size, split, &written)) {
    if (whole.GetKind() != BENC_NONE) abort();
    return 0;
  }
  if (whole.ToJson() != written) abort();

  std::string again;
  if (!ReadWritten(written.data(), written.size(), written.size() / 2, &again)) abort();
  if (again != written) abort();
  return 0;
}
