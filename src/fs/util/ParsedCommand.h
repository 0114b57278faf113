#pragma once

#include <string>
#include <vector>

// One command line split into a program and its arguments with shell-like
// quoting and escaping, but no shell: words are separated by spaces (0x20)
// only; a word may be quoted with " or ' (a closing quote must end the
// command or be followed by a space); outside quotes a backslash makes a
// following space, quote or backslash part of the word; inside quotes a
// backslash before the word's own quote makes it part of the word. Any other
// backslash stays as it is. Owned by one thread.
class ParsedCommand {
 public:
  // The longest command accepted, in bytes.
  static constexpr size_t kMaxCommandLength = 10000;

  // The number of arguments after the program (0 or more), or -1 on failure:
  // then the previous result stays and GetMessage says why (nothing for an
  // empty command or one of spaces only).
  int Parse(const char* command);
  // Forgets the result and the message.
  void Reset();

  // -1 until a command parsed.
  int GetArgumentCount() const { return argumentCount_; }
  const std::string& GetProgram() const { return program_; }
  const std::vector<std::string>& GetArguments() const { return arguments_; }
  const std::string& GetMessage() const { return message_; }

 private:
  // Makes the formatted text the message ("" when it cannot be formatted).
  void SetError(const char* format, ...);

  int argumentCount_ = -1;
  std::string program_;
  std::vector<std::string> arguments_;
  std::string message_;
};
