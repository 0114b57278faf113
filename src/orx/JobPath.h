#pragma once

#include <cstdint>
#include <string>

// A console job's path after its macros: the kind says whether it was the
// whole "%USERDEFINED%" (1) or "%GETFILES%" (2) macro, else 0; error is the
// reason it cannot be used (empty when it can).
struct JobPath {
  enum Kind : uint8_t { kPlain = 0, kUserDefined = 1, kGetFiles = 2 };
  uint8_t kind = kPlain;
  std::string path;
  std::string error;
};
