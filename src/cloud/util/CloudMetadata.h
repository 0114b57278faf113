#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/ByteVector.h"

// An object's user metadata, name to value; names compare byte for byte.
using CloudMetadataMap = std::unordered_map<std::string, std::string>;

// The value under name, URL-decoded when urlDecode; none when absent.
std::optional<std::string> GetMetadataString(const CloudMetadataMap& metadata,
                                             const std::string& name, bool urlDecode);
// The bytes that the value's hexadecimal digit pairs write (first digit
// high; an odd last digit ignored; a character that is no digit counts 0).
std::optional<ByteVector> GetMetadataHexBytes(const CloudMetadataMap& metadata,
                                              const std::string& name);
// The decimal whole part before the first "." (a fraction is ignored); none
// when absent, empty, not only digits or above 2^64 - 1.
std::optional<uint64_t> GetMetadataNumber(const CloudMetadataMap& metadata,
                                          const std::string& name);

// The pieces between the delimiters; empty ones only when keepEmpty (an
// empty text then gives one empty piece). Any thread.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters,
                                     bool keepEmpty);
// The text without the characters of set at its end.
std::string TrimRight(std::string_view text, std::string_view set);

// The tables the back-ends look names up in; built once, constant after.
const std::map<int32_t, std::string>& AzBlockListTypes();
const std::map<std::string, std::string>& GSMetadataKeys();
const std::map<std::string, std::string>& S3MetadataKeys();
// The copy status of a OneDrive copy by the service's name; 0 for a name
// that is not in the table.
int32_t ODCopyStatusFromName(const std::string& name);
const std::map<std::string, int32_t>& ODCopyStatusNames();

// The S3 endpoints whose object listings use the version-2 form. It starts
// with the public service's host and grows at run time when a version-1
// answer cannot be paged; nothing is removed while the process runs. Any
// thread, under its mutex.
class S3ListV2Endpoints {
 public:
  static bool Contains(const std::string& endpoint);
  // Logs the switch, unconditionally.
  static void Add(const std::string& endpoint);
  // Back to the start (tests).
  static void Reset();

 private:
  static std::mutex& Mutex();
  static std::set<std::string>& Endpoints();
};
