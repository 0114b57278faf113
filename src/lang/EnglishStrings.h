#pragma once

#include <string_view>

#include "lang/LocalizedStrings.h"

// The English key texts by string id: each is the default text of its entry
// and the key translations are matched by (length and bytes, embedded NUL
// bytes included). Built into the program at compile time, so the keys are
// there before main and are read by any thread without a lock.
class EnglishStrings {
 public:
  // The key of id, every byte up to its terminating NUL (embedded NUL bytes
  // included); data() is NUL-terminated. Empty for an id outside the table.
  static std::string_view Key(int id);
};
