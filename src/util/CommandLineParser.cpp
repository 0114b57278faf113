#include "util/CommandLineParser.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "util/FormatArgs.h"

namespace {

bool IsOptionArgument(const char* argument) {
  return argument[0] == '-' && argument[1] == '-' && argument[2] != '\0';
}

std::function<bool()> ConstantShown(bool shown) {
  return [shown] { return shown; };
}

}  // namespace

CommandLineOption::CommandLineOption(std::string name, std::string description, bool shown)
    : CommandLineOption(std::move(name), std::string(), std::move(description),
                        ConstantShown(shown)) {}

CommandLineOption::CommandLineOption(std::string name, std::string argumentName,
                                     std::string description, bool shown)
    : CommandLineOption(std::move(name), std::move(argumentName), std::move(description),
                        ConstantShown(shown)) {}

CommandLineOption::CommandLineOption(std::string name, std::string description,
                                     std::function<bool()> shown)
    : CommandLineOption(std::move(name), std::string(), std::move(description), std::move(shown)) {}

CommandLineOption::CommandLineOption(std::string name, std::string argumentName,
                                     std::string description, std::function<bool()> shown)
    : name(std::move(name)),
      argumentName(std::move(argumentName)),
      description(std::move(description)),
      shown(std::move(shown)) {}

CommandLineParser::CommandLineParser(const CommandLineOption* table, int32_t rowCount)
    : table_(table), rowCount_(table != nullptr && rowCount > 0 ? rowCount : 0) {}

CommandLineParser::~CommandLineParser() {
  Clear();
}

void CommandLineParser::Clear() {
  while (parsed_ != nullptr) {
    ParsedOption* older = parsed_->next;
    delete parsed_;
    parsed_ = older;
  }
  parsedCount_ = 0;
  for (char* error : errors_) free(error);
  errors_.clear();
}

bool CommandLineParser::IsKnownOption(const char* name) const {
  for (int32_t row = 0; row < rowCount_; ++row) {
    if (strcasecmp(name, table_[row].name.c_str()) == 0) return true;
  }
  return false;
}

bool CommandLineParser::Check(int argc, const char* const* argv) {
  bool accepting = false;
  for (int i = 0; i < argc; ++i) {
    const char* argument = argv[i];
    if (IsOptionArgument(argument)) {
      if (IsKnownOption(argument + 2)) {
        accepting = true;
      } else {
        errors_.push_back(FormatToNewString("Can't accept '%s%s' as argument", "--", argument + 2));
      }
    } else if (i >= 1 && !accepting) {
      errors_.push_back(FormatToNewString("Can't accept '%s' as argument", argument));
    }
  }
  return errors_.empty();
}

void CommandLineParser::Push(const char* const* argv, int32_t index, int32_t count,
                             const char* name, int32_t isOption) {
  auto* option = new ParsedOption;
  option->arguments = argv;
  option->index = index;
  option->count = count;
  option->name = name;
  option->isOption = isOption;
  option->next = parsed_;
  parsed_ = option;
  ++parsedCount_;
}

void CommandLineParser::Record(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (!IsOptionArgument(argv[i])) continue;
    int end = i + 1;
    while (end < argc && !IsOptionArgument(argv[end])) ++end;
    Push(argv, i, end - i, argv[i] + 2, 1);
  }
  if (parsedCount_ == 0 && argc > 1) Push(argv, 1, argc - 1, "", 0);
}

bool CommandLineParser::Parse(int argc, const char* const* argv) {
  Clear();
  if (argc <= 0) return true;
  if (argv == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) {
      ASSERT_FAILED();
      return false;
    }
  }
  if (rowCount_ > 0 && !Check(argc, argv)) return false;
  Record(argc, argv);
  return true;
}

ParsedOption* CommandLineParser::Find(const char* name) {
  for (ParsedOption* option = parsed_; option != nullptr; option = option->next) {
    if (strcasecmp(option->name, name) == 0) {
      option->used = true;
      return option;
    }
  }
  return nullptr;
}

std::vector<ParsedOption*> CommandLineParser::FindAll(const char* name) {
  std::vector<ParsedOption*> found;
  for (ParsedOption* option = parsed_; option != nullptr; option = option->next) {
    if (strcasecmp(option->name, name) == 0) {
      option->used = true;
      found.push_back(option);
    }
  }
  std::reverse(found.begin(), found.end());
  return found;
}
