#include "fs/util/ParsedCommand.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/FormatArgs.h"

namespace {

constexpr const char* kParseFailure = "Can't parse command '%s' - %s";

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

}  // namespace

void ParsedCommand::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::unique_ptr<char, decltype(&free)> text(VFormatToNewString(format, args), &free);
  va_end(args);
  message_ = text != nullptr ? text.get() : "";
}

void ParsedCommand::Reset() {
  argumentCount_ = -1;
  program_.clear();
  arguments_.clear();
  message_.clear();
}

int ParsedCommand::Parse(const char* command) {
  const size_t length = strlen(command);
  if (length > kMaxCommandLength) {
    SetError("can't support command with length %d (more than %d)", static_cast<int>(length),
             static_cast<int>(kMaxCommandLength));
    return -1;
  }
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool inQuotes = false;
  char quote = '\0';
  size_t i = 0;
  while (i < length) {
    const char c = command[i];
    const char next = command[i + 1];  // the terminating NUL after the last one
    if (c == ' ' && !inQuotes) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
    } else if (IsQuote(c) && !inWord) {
      inWord = true;
      inQuotes = true;
      quote = c;
      ++i;
    } else if (inQuotes && c == quote) {
      if (next != ' ' && next != '\0') {
        SetError(kParseFailure, command,
                 "can't handle an ending quote not preceding end of command or a space");
        return -1;
      }
      words.push_back(std::move(word));
      word.clear();
      inWord = false;
      inQuotes = false;
      ++i;
    } else if (c == '\\' && inQuotes) {
      const bool escapesQuote = i + 1 < length && next == quote;
      word += escapesQuote ? quote : c;
      i += escapesQuote ? 2 : 1;
    } else if (c == '\\') {
      inWord = true;
      const bool escapes = next == ' ' || IsQuote(next) || next == '\\';
      word += escapes ? next : c;
      i += escapes ? 2 : 1;
    } else {
      inWord = true;
      word += c;
      ++i;
    }
  }
  if (inQuotes) {
    SetError(kParseFailure, command, "mismatched quotes");
    return -1;
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return -1;
  program_ = std::move(words.front());
  arguments_.assign(std::make_move_iterator(words.begin() + 1),
                    std::make_move_iterator(words.end()));
  argumentCount_ = static_cast<int>(arguments_.size());
  message_.clear();
  return argumentCount_;
}
