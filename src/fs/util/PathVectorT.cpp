#include "fs/util/PathVectorT.h"

PathVectorT PathVectorT::FromString(std::string_view text, char separator) {
  PathVectorT path;
  size_t position = 0;
  if (!text.empty() && text[0] == separator) {
    path.components_.push_back(text.substr(0, 1));
    position = 1;
  }
  while (position < text.size()) {
    size_t next = text.find(separator, position);
    if (next == std::string_view::npos) next = text.size();
    if (next > position) path.components_.push_back(text.substr(position, next - position));
    position = next + 1;
  }
  return path;
}

std::string_view PathVectorT::Span() const {
  if (components_.empty()) return {};
  const char* begin = components_.front().data();
  const char* end = components_.back().data() + components_.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}
