#pragma once

#include <cstdint>

// What was done on a read-only side to a file it keeps apart from its peers'
// version. The values are saved with the folder's warnings.
enum class InvalidatedKind : uint8_t { kChanged = 0, kDeleted = 1, kAdded = 2 };

// The word a user reads for the kind, as in "was deleted": "changed",
// "deleted", "added".
constexpr const char* InvalidatedKindName(InvalidatedKind kind) {
  switch (kind) {
    case InvalidatedKind::kDeleted:
      return "deleted";
    case InvalidatedKind::kAdded:
      return "added";
    case InvalidatedKind::kChanged:
      break;
  }
  return "changed";
}
