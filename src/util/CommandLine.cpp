#include "util/CommandLine.h"

#include <cstdlib>
#include <cstring>

#include "util/string/StringUtil.h"

namespace {

// Cuts the quoted argument that starts after the opening quote at text, in
// place; returns where the scan goes on, or null at the end of the text.
char* CutQuotedArgument(char* text) {
  char* read = text;
  char* write = text;
  while (*read != '\0' && *read != '"') {
    if (*read == '\\' && read[1] == '"') ++read;
    *write++ = *read++;
  }
  const bool closed = *read == '"';
  *write = '\0';
  return closed ? read + 1 : nullptr;
}

char* CutPlainArgument(char* text) {
  char* end = text;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  if (*end == '\0') return nullptr;
  *end = '\0';
  return end + 1;
}

}  // namespace

void SplitCommandLine(char* text, std::vector<std::string>& arguments) {
  char* cursor = text;
  while (cursor != nullptr) {
    while (IsBlank(*cursor)) ++cursor;
    if (*cursor == '\0') return;
    char* start = cursor;
    if (*cursor == '"') {
      start = cursor + 1;
      cursor = CutQuotedArgument(start);
    } else {
      cursor = CutPlainArgument(start);
    }
    arguments.emplace_back(start);
  }
}

int BuildArgv(const char* text, char*** argv) {
  std::string copy(text == nullptr ? "" : text);
  std::vector<std::string> arguments;
  SplitCommandLine(copy.data(), arguments);
  char** array = new char*[arguments.size() + 1];
  int count = 0;
  for (const std::string& argument : arguments) {
    array[count] = strdup(argument.c_str());
    if (array[count] == nullptr) {
      FreeArgv(array, count);
      array = new char*[1];
      count = 0;
      break;
    }
    ++count;
  }
  array[count] = nullptr;
  *argv = array;
  return count;
}

void FreeArgv(char** argv, int count) {
  if (argv == nullptr) return;
  for (int i = 0; i < count; ++i) free(argv[i]);
  delete[] argv;
}
