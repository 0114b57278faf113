/*
 * Counts and cuts text with plain substring searches, keeping no state between calls.
 */
#include "support/TextCount.h"

#include <algorithm>

size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  // The search resumes one character on, so "aa" counts twice in "aaa", at 0 and at 1.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

std::string LinesWith(const std::string& text, const std::string& piece) {
  std::string lines;
  for (size_t at = text.find(piece); at != std::string::npos;) {
    const size_t begin = text.rfind('\n', at);
    const size_t start = begin == std::string::npos ? 0 : begin + 1;
    const size_t end = text.find('\n', at);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.append(text, start, stop - start);
    if (end == std::string::npos) break;
    // Resuming after the line end adds a line once, however often it holds piece.
    at = text.find(piece, stop);
  }
  return lines;
}

size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // A last line without a line end runs to the end of text: "ab\ncde" gives 3.
    const size_t stop = end == std::string::npos ? text.size() : end;
    longest = std::max(longest, stop - start);
    start = stop + 1;
  }
  return longest;
}
