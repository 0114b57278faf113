#include "util/PeerBytesDump.h"

#include <algorithm>

#include "util/string/HexText.h"

std::string PeerBytesDump::ToString() const {
  const size_t shown = data_ != nullptr ? std::min(size_, kShownBytes) : 0;
  std::string text = UpperHex(data_, shown);
  if (shown < size_) text += "...";
  text += " (" + std::to_string(size_) + " bytes)";
  return text;
}
