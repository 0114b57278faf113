/*
 * Splits text at a separator into owned strings and joins them again. Empty pieces are lost on the
 * way, so ";a;;b;" comes back from ToString as "a;b".
 */
#include "fs/util/TokenVector.h"

#include <algorithm>

TokenVector::TokenVector(std::string_view text, char separator) : separator_(separator) {
  // Assign reads separator_, so that has to be set first.
  TokenVector::Assign(text);
}

TokenVector::TokenVector(const std::vector<std::string>& tokens, char separator)
    : tokens_(tokens), separator_(separator) {}

void TokenVector::Assign(std::string_view text) {
  tokens_.clear();
  while (!text.empty()) {
    // Without a further separator, find gives npos and min turns it into the rest of the text.
    const size_t next = std::min(text.find(separator_), text.size());
    if (next > 0) tokens_.emplace_back(text.substr(0, next));
    text.remove_prefix(std::min(next + 1, text.size()));
  }
}

std::string TokenVector::Join(size_t count, bool leading, char separator) const {
  if (separator == 0) separator = separator_;
  const size_t end = count == 0 ? tokens_.size() : std::min(count, tokens_.size());
  std::string text;
  text.reserve(256);
  if (leading) text += separator;
  for (size_t i = 0; i < end; ++i) {
    if (i > 0) text += separator;
    text += tokens_[i];
  }
  return text;
}
