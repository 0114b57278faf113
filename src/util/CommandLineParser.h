#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The agent's command line: long options only, "--name" followed by any
// number of values. Used by the start-up code on the main thread before any
// other thread exists; one parser belongs to one thread.

// One row of the option table.
struct CommandLineOption {
  CommandLineOption(std::string name, std::string description, bool shown);
  CommandLineOption(std::string name, std::string argumentName, std::string description,
                    bool shown);
  CommandLineOption(std::string name, std::string description, std::function<bool()> shown);
  CommandLineOption(std::string name, std::string argumentName, std::string description,
                    std::function<bool()> shown);

  std::string name;  // without the leading dashes
  // Shown after the name in the usage text ("<path>"); empty for an option
  // without values.
  std::string argumentName;
  std::string description;  // empty for an option the usage text leaves out
  std::function<bool()> shown;
};

// One occurrence of an option (or the positional group) on the command line.
struct ParsedOption {
  // The vector the parse ran on; it must outlive the parser's results.
  const char* const* arguments = nullptr;
  int32_t index = 0;
  // The option itself plus its values, which are arguments[index + 1] to
  // arguments[index + count - 1].
  int32_t count = 0;
  // Points into the argument vector after the two dashes; "" for the
  // positional group.
  const char* name = "";
  ParsedOption* next = nullptr;  // the next older occurrence
  int32_t isOption = 0;          // 0 for the positional group
  bool used = false;             // set when a lookup returns it
};

class CommandLineParser {
 public:
  // The table is borrowed and must outlive the parser. With no rows every
  // option is accepted under the name it carries.
  CommandLineParser(const CommandLineOption* table, int32_t rowCount);
  ~CommandLineParser();

  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // True when every argument was accepted. On false, Errors() holds one text
  // per rejected argument and no occurrence is recorded. The first argument,
  // when it is not an option, is the program name and is skipped.
  bool Parse(int argc, const char* const* argv);

  // The last occurrence of the option, names compared without regard to case;
  // null when absent. Marks it used.
  ParsedOption* Find(const char* name);
  // Every occurrence in command-line order; marks each used.
  std::vector<ParsedOption*> FindAll(const char* name);

  // Heap texts owned by the parser, in the order the arguments were found.
  const std::vector<char*>& Errors() const { return errors_; }
  // The newest occurrence; each links to the one before it.
  const ParsedOption* Newest() const { return parsed_; }
  int32_t ParsedCount() const { return parsedCount_; }

 private:
  void Clear();
  bool IsKnownOption(const char* name) const;
  bool Check(int argc, const char* const* argv);
  void Record(int argc, const char* const* argv);
  void Push(const char* const* argv, int32_t index, int32_t count, const char* name,
            int32_t isOption);

  const CommandLineOption* table_;
  int32_t rowCount_;
  ParsedOption* parsed_ = nullptr;
  int32_t parsedCount_ = 0;
  std::vector<char*> errors_;
};
