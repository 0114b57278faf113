#include "util/PeerBytesDump.h"

#include <algorithm>

#include "util/string/HexText.h"

std::string PeerBytesDump::ToString() const {
  const size_t shown = data_ != nullptr ? std::min(size_, kShownBytes) : 0;
  std::string text;
  if (form_ == Form::kHex) {
    text = UpperHex(data_, shown);
  } else {
    const auto* bytes = static_cast<const unsigned char*>(data_);
    for (size_t i = 0; i < shown; ++i) {
      if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
        text += static_cast<char>(bytes[i]);
      } else {
        text += "\\x" + UpperHex(bytes + i, 1);
      }
    }
  }
  if (shown < size_) text += "...";
  text += " (" + std::to_string(size_) + " bytes)";
  return text;
}
