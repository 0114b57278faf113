#include "lang/LanguageLineReader.h"

namespace {

bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

void DropFinalStar(std::string_view& text) {
  if (!text.empty() && text.back() == '*') text.remove_suffix(1);
}

}  // namespace

LanguageLineReader::LanguageLineReader(std::string_view text, StarRemoval starRemoval)
    : text_(text.substr(0, text.find('\0'))), starRemoval_(starRemoval) {}

bool LanguageLineReader::NextLine(std::string& line) {
  if (Exhausted()) return false;
  size_t end = position_;
  while (end < text_.size() && !IsLineBreak(text_[end])) ++end;
  std::string_view raw = text_.substr(position_, end - position_);
  while (end < text_.size() && IsLineBreak(text_[end])) ++end;
  position_ = end;

  if (starRemoval_ == StarRemoval::kBeforeDecoding) {
    DropFinalStar(raw);
    line = Decode(raw);
  } else {
    line = Decode(raw);
    if (!line.empty() && line.back() == '*') line.pop_back();
  }
  return true;
}

std::string LanguageLineReader::Decode(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A backslash that ends the line has nothing to escape and stays itself.
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      decoded.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
    } else if (c == '|' && i + 1 < raw.size() && raw[i + 1] == '|') {
      decoded.push_back('\0');
      ++i;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}
