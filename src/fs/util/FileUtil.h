#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// File names made to fit a storage's limits. Reentrant; any thread.
namespace FileUtil {

// name unchanged when it has at most maxLength bytes; else shortened to at
// most maxLength bytes keeping its last tailLength bytes (0: its extension
// with the dot), never cutting a UTF-8 sequence. A tail longer than a third
// of maxLength is shortened with the rest of the name. A tail longer than
// the name is a caller error (reported).
std::string MakeValidFileName(std::string_view name, size_t maxLength, size_t tailLength = 0);

}  // namespace FileUtil
