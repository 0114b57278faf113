// The names of the per-file error codes: the kinds of an entry's file-system
// error records and of the per-file errors the agent reports. Read-only, any
// thread.

#include <algorithm>
#include <array>

#include "fs/SyncFileEntry.h"

namespace {

// Maps per-file error codes to names and back through one constant table. Code to name is a binary
// search, so the table must stay sorted; name to code is a plain scan. The public methods differ
// in how they report a miss: a fixed text, no value, zero or an empty string.
struct FileErrorText {
  uint32_t code;
  const char* name;
};

// Ordered by code as an unsigned number: the codes with the top bit set come
// last.
constexpr std::array<FileErrorText, 27> kFileErrorNames = {{
    {0, "ERROR_NONE"},
    {1, "ERROR_LOCK_BUSY"},
    {2, "ERROR_LOCK_PERMISSIONS"},
    {3, "ERROR_WRITE_ACL"},
    {4, "ERROR_READ_ACL"},
    {5, "ERROR_SET_MODIFICATION_TIME"},
    {6, "ERROR_INVALID_FILENAME"},
    {7, "ERROR_CONFLICT_FILENAME"},
    {8, "ERROR_FILENAME_TOO_LONG"},
    {9, "ERROR_UNSUPPORT_SYMLINK"},
    {10, "ERROR_INVALID_MTIME"},
    {11, "ERROR_FIND_OWNER_GROUP_ACL"},
    {12, "ERROR_CANT_LIST_FOLDER"},
    {13, "ERROR_WRITE_FILE"},
    {14, "ERROR_READ_FILE"},
    {15, "ERROR_PLACEHOLDER"},
    {16, "ERROR_MOVE_FILE_TO_ARCHIVE"},
    {17, "ERROR_CANT_DELETE_ARCHIVE_FILE"},
    {18, "ERROR_CANT_MOVE_SUFFIX"},
    {19, "ERROR_CREATE_FILE"},
    {20, "ERROR_INVALID_SYMLINK"},
    {21, "ERROR_CANT_WRITE_FS_META"},
    {22, "ERROR_FILE_UPDATE_COLLISION"},
    {23, "ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE"},
    {0x80000001, "ERROR_DEHYDRATE_POSTPONED"},
    {0x80000002, "ERROR_EXCESSIVE_FUTURE_MODIFY_TIME"},
    {0x80000003, "ERROR_MOVE_FILE_IN_PLACE"},
}};

// The binary search relies on this order; a row put in the wrong place, or one whose code is lower
// than the row before it, stops the build.
static_assert(std::is_sorted(kFileErrorNames.begin(), kFileErrorNames.end(),
                             [](const FileErrorText& a, const FileErrorText& b) {
                               return a.code < b.code;
                             }));

// The code's name; null for a code without one.
const char* FindFileErrorName(uint32_t code) {
  // The search returns the first row not below the code, which need not be a match: 24 lands on
  // the row 0x80000001, so the codes are compared again before the name is used.
  const auto found = std::lower_bound(
      kFileErrorNames.begin(), kFileErrorNames.end(), code,
      [](const FileErrorText& entry, uint32_t wanted) { return entry.code < wanted; });
  return found != kFileErrorNames.end() && found->code == code ? found->name : nullptr;
}

}  // namespace

// Never returns null, so the result can go straight into a log line.
const char* SyncFileEntry::FileErrorName(uint32_t code) {
  const char* name = FindFileErrorName(code);
  return name != nullptr ? name : "Unknown error type";
}

std::optional<uint32_t> SyncFileEntry::FileErrorCodeFromName(std::string_view name) {
  for (const FileErrorText& entry : kFileErrorNames) {
    // The fallback text of FileErrorName matches no row and gives no value, so an unknown code
    // does not survive a round trip.
    if (name == entry.name) return entry.code;
  }
  return std::nullopt;
}

const char* SyncFileEntry::FSErrorKindName(uint32_t kind) {
  return FileErrorName(kind);
}

// An unknown name gives 0, the same as "ERROR_NONE"; a caller that must tell them apart needs
// FileErrorCodeFromName.
uint32_t SyncFileEntry::FSErrorKindFromName(std::string_view name) {
  return FileErrorCodeFromName(name).value_or(0);
}

std::vector<std::string> SyncFileEntry::GetFSErrorNames() const {
  std::vector<std::string> names;
  for (const FileEntryFSError& record : GetFSErrorsVector()) {
    const char* name = FindFileErrorName(record.kind);
    // An unnamed kind still takes its place as an empty string, so the names line up with the
    // error records by index.
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}
