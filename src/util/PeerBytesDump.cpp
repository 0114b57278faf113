#include "util/PeerBytesDump.h"

#include <algorithm>

#include "logging/LogSecrets.h"
#include "util/string/HexText.h"

std::string PeerBytesDump::ToString() const {
  std::string bytes;
  if (data_ != nullptr) {
    bytes.assign(static_cast<const char*>(data_), std::min(size_, kShownBytes + kMaskedPastCut));
    bytes.resize(LogSecrets::Instance().Mask(bytes.data(), bytes.size()));
  }
  const size_t shown = std::min(bytes.size(), kShownBytes);
  std::string text;
  if (form_ == Form::kHex) {
    text = UpperHex(bytes.data(), shown);
  } else {
    for (size_t i = 0; i < shown; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
        text += static_cast<char>(byte);
      } else {
        text += "\\x" + UpperHex(&byte, 1);
      }
    }
  }
  if (shown < bytes.size() || bytes.size() < size_) text += "...";
  text += " (" + std::to_string(size_) + " bytes)";
  return text;
}
