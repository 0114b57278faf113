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

// False for a name that could step out of its folder or alias another entry:
// "", ".", "..", and a name holding "/" or a NUL byte (which would cut the
// name for every C-string user). A folder's root has no name and is never
// passed here.
bool IsValidNameComponent(std::string_view name);
