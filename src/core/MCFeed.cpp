#include "core/MCFeed.h"

#include <zlib.h>

#include <algorithm>

#include "util/BencEntity.h"

uint32_t PatternList::MCFeed::HashText(std::string_view text) {
  // zlib takes lengths as uInt: feed longer blocks in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!text.empty()) {
    const size_t piece = std::min<size_t>(text.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(piece));
    text.remove_prefix(piece);
  }
  return static_cast<uint32_t>(crc);
}

void PatternList::MCFeed::SetText(std::string_view text, bool normalize) {
  textHash_ = HashText(text);
  std::string copy(text);
  const std::string_view separators = GetSeparators();
  for (char& byte : copy) {
    if (separators.find(byte) != std::string_view::npos) byte = '\n';
  }
  if (normalize) {
    if (copy.empty()) return;
    std::replace(copy.begin(), copy.end(), '\\', '/');
  }
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find('\n', start);
    if (end == std::string::npos) end = copy.size();
    if (end > start) patterns_.push_back(copy.substr(start, end - start));
    start = end + 1;
  }
}

void PatternList::MCFeed::Deserialize(const BencodedDict& dict) {
  Feed::Deserialize(dict);
  const BencEntity* hash = dict.Find("hash");
  textHash_ = static_cast<uint32_t>(hash != nullptr ? hash->GetInt(0) : 0);
}

void PatternList::MCFeed::Serialize(BencEntity& dict) const {
  Feed::Serialize(dict);
  dict.AsDict().InsertInt("hash", static_cast<int32_t>(textHash_));
}
