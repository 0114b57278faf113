/*
 * Shortens file names that exceed a byte limit while favouring their ending, and checks single
 * path components.
 */
#include "fs/util/FileUtil.h"

#include <algorithm>

#include "logging/Log.h"
#include "util/PathUtil.h"
#include "util/string/Utf8.h"

namespace FileUtil {

namespace {

std::string TrimmedPrefix(std::string_view text, size_t length) {
  std::string prefix(text.substr(0, length));
  TrimIncompleteUtf8(prefix);
  return prefix;
}

}  // namespace

std::string MakeValidFileName(std::string_view name, size_t maxLength, size_t tailLength) {
  const size_t length = name.size();
  if (length <= maxLength) return std::string(name);
  if (tailLength > length) {
    ASSERT_FAILED();
    tailLength = length;
  }
  if (tailLength == 0) {
    const std::string text(name);
    const char* extension = GetFileExtension(text.c_str());
    // The pointer lies past the dot, which the added 1 takes in: for "a.txt" 5 - 2 + 1 = 4 bytes.
    if (extension != nullptr)
      tailLength = text.size() - static_cast<size_t>(extension - text.c_str()) + 1;
  }
  const std::string_view tail = name.substr(length - tailLength);
  // For maxLength 30 and a 12-byte tail the head gets at most 20 bytes, and the tail's beginning
  // fills the rest.
  if (tailLength > maxLength / 3) {
    std::string head = TrimmedPrefix(name.substr(0, length - tailLength), (2 * maxLength) / 3);
    const size_t room = maxLength - head.size();
    head += tail.size() > room ? TrimmedPrefix(tail, room) : std::string(tail);
    return head;
  }
  // This cannot wrap: the tail is at most a third of maxLength here.
  std::string head = TrimmedPrefix(name, std::min(length, maxLength - tailLength));
  head.append(tail);
  return head;
}

}  // namespace FileUtil

bool IsValidNameComponent(std::string_view name) {
  // Without the length 2 the view would end before the NUL and never search for it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}
