/*
 * Reads typed values out of an object's user metadata and holds the name tables and the endpoint
 * set that cloud back-ends consult. Each getter looks its name up once and gives nullopt when it
 * is absent; the number getter relies on SplitString to drop a fraction. The tables are
 * function-local statics, built on the first call and handed out by const reference. The endpoint
 * set is the one piece of state that changes, and its public methods reach it under a single
 * mutex.
 */
#include "cloud/util/CloudMetadata.h"

#include "cloud/util/CloudEndpoints.h"
#include "logging/Log.h"
#include "util/UrlUtil.h"

namespace {

int HexDigitOrZero(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::optional<std::string> GetMetadataString(const CloudMetadataMap& metadata,
                                             const std::string& name, bool urlDecode) {
  const auto found = metadata.find(name);
  if (found == metadata.end()) return std::nullopt;
  return urlDecode ? UrlDecode(found->second) : found->second;
}

// An empty value gives an empty vector, which a caller can tell from the nullopt of an absent
// name.
std::optional<ByteVector> GetMetadataHexBytes(const CloudMetadataMap& metadata,
                                              const std::string& name) {
  const auto found = metadata.find(name);
  if (found == metadata.end()) return std::nullopt;
  const std::string& value = found->second;
  ByteVector bytes;
  bytes.reserve(value.size() / 2);
  // The bound keeps value[i + 1] in range and drops an odd last digit: "0a1" gives the single byte
  // 10.
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(HexDigitOrZero(value[i]) * 16 + HexDigitOrZero(value[i + 1])));
  }
  return bytes;
}

std::optional<uint64_t> GetMetadataNumber(const CloudMetadataMap& metadata,
                                          const std::string& name) {
  const auto found = metadata.find(name);
  if (found == metadata.end()) return std::nullopt;
  const std::vector<std::string> pieces = SplitString(found->second, ".", true);
  // front() needs at least one piece, which keepEmpty guarantees even for an empty value. "12.75"
  // gives "12" here; ".5" gives an empty piece, refused below.
  const std::string& whole = pieces.front();
  if (whole.empty()) return std::nullopt;
  uint64_t number = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With number at
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters,
                                     bool keepEmpty) {
  std::vector<std::string> pieces;
  if (delimiters.empty()) {
    if (!text.empty() || keepEmpty) pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last piece as a
  // delimiter would. "a..b" split at "." gives "a", "", "b" with keepEmpty and "a", "b" without.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && delimiters.find(text[i]) == std::string_view::npos) continue;
    if (i > start || keepEmpty) pieces.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return pieces;
}

std::string TrimRight(std::string_view text, std::string_view set) {
  const size_t last = text.find_last_not_of(set);
  if (set.empty()) return std::string(text);
  return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

const std::map<int32_t, std::string>& AzBlockListTypes() {
  static const std::map<int32_t, std::string> kTypes = {
      {0, "all"}, {1, "committed"}, {2, "uncommitted"}};
  return kTypes;
}

const std::map<std::string, std::string>& GSMetadataKeys() {
  static const std::map<std::string, std::string> kKeys = {
      {"goog-reserved-posix-uid", "uid"},    {"goog-reserved-posix-gid", "gid"},
      {"goog-reserved-posix-mode", "mode"},  {"goog-reserved-file-atime", "atime"},
      {"goog-reserved-file-ctime", "ctime"}, {"goog-reserved-file-mtime", "mtime"}};
  return kKeys;
}

const std::map<std::string, std::string>& S3MetadataKeys() {
  static const std::map<std::string, std::string> kKeys = {{"file-owner", "uid"},
                                                           {"file-group", "gid"},
                                                           {"file-atime", "atime"},
                                                           {"file-mtime", "mtime"}};
  return kKeys;
}

const std::map<std::string, int32_t>& ODCopyStatusNames() {
  static const std::map<std::string, int32_t> kNames = {
      {"notStarted", 0}, {"inProgress", 1}, {"completed", 2},    {"failed", 3},
      {"cancelled", 4},  {"waiting", 5},    {"cancelPending", 6}};
  return kNames;
}

// 0 is also the number of "notStarted", so a caller that must tell an unknown name apart has to
// look in ODCopyStatusNames itself.
int32_t ODCopyStatusFromName(const std::string& name) {
  const auto found = ODCopyStatusNames().find(name);
  return found == ODCopyStatusNames().end() ? 0 : found->second;
}

std::mutex& S3ListV2Endpoints::Mutex() {
  static std::mutex* mutex = new std::mutex();  // used up to the exit
  return *mutex;
}

// The reference may be used only while Mutex() is held. The set is never destroyed, so a thread
// still running during static destruction can use it.
std::set<std::string>& S3ListV2Endpoints::Endpoints() {
  static std::set<std::string>* endpoints = new std::set<std::string>{CloudEndpoints::kS3};
  return *endpoints;
}

bool S3ListV2Endpoints::Contains(const std::string& endpoint) {
  std::lock_guard<std::mutex> guard(Mutex());
  return Endpoints().count(endpoint) != 0;
}

void S3ListV2Endpoints::Add(const std::string& endpoint) {
  // Logged before the lock is taken, so other threads do not wait on the log, and logged again for
  // an endpoint the set already holds.
  LogAlways(
      "Looks like endpoint %S does not support list-objects-v1, switch to v2 by default for the "
      "endpoint.",
      endpoint.c_str());
  std::lock_guard<std::mutex> guard(Mutex());
  Endpoints().insert(endpoint);
}

void S3ListV2Endpoints::Reset() {
  std::lock_guard<std::mutex> guard(Mutex());
  Endpoints() = {CloudEndpoints::kS3};
}
