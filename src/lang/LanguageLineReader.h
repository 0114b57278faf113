#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reads the lines of a language text (an entry of the language archive, or
// the override file beside the executable) and decodes them.
//
// Line syntax: a line ends at a line feed, a carriage return or the end of
// the text, and every line break after it is skipped, so only the first line
// can be empty. "\n" is a line feed, "\r" a carriage return, a backslash
// before any other character is that character; "||" is a NUL byte and a
// single "|" is itself. One final "*" is dropped: it marks texts whose end
// would otherwise be invisible (a trailing blank, an empty text).
//
// The text ends at its first NUL byte. The reader borrows it: the text must
// outlive the reader. One thread at a time.
class LanguageLineReader {
 public:
  // Where the final "*" is dropped: archive entries drop it from the raw
  // line, the override file from the decoded one.
  enum class StarRemoval { kBeforeDecoding, kAfterDecoding };

  LanguageLineReader(std::string_view text, StarRemoval starRemoval);

  // True when every line has been read.
  bool Exhausted() const { return position_ >= text_.size(); }

  // The next line, decoded (NUL bytes included) into line. False, with line
  // untouched, when the text is exhausted.
  bool NextLine(std::string& line);

  // The raw line decoded by the rules above, the final "*" left alone.
  static std::string Decode(std::string_view raw);

 private:
  std::string_view text_;
  size_t position_ = 0;
  StarRemoval starRemoval_;
};
