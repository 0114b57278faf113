// Hook 38: a per-file problem that arises becomes an error record, one that
// is resolved a trace record under the next type id.
#include "fs/SyncFileEntry.h"
#include "orx/HistoryReporter.h"
#include "util/FormatArgs.h"
#include "util/JsonSerializer.h"

namespace {

struct FileProblemRow {
  uint32_t kind;
  int32_t type;
  const char* title;
  const char* format;
};

constexpr FileProblemRow kProblemRows[] = {
    {1, 44, "Locked", "File \"%s\" is opened by another application, agent can't process it"},
    {2, 46, "No permission", "There is not enough permission to access the file \"%s\""},
    {3, 48, "No privileges (ACL)",
     "Marlund Agent cannot set ACL to file \"%s\": not enough privileges or a new permission is "
     "incorrect"},
    {4, 50, "No access (ACL)", "Can't read ACL of file \"%s\""},
    {5, 52, "Modification time issue", "Can't set modification time for file \"%s\""},
    {6, 54, "Bad name", "Can't download file \"%s\": filename contains unsupported characters"},
    {9, 81, "Unsupport symlink", "File \"%s\" is an unsupported symlink"},
    {10, 83, "Invalid mtime", "File \"%s\" has an invalid mtime"},
    {11, 85, "Can't find owner", "Cannot find owner/group for file \"%s\""},
    {12, 65, "Can't index folder", "Cannot index folder \"%s\""},
    {13, 67, "Can't write file", "Cannot write file \"%s\""},
    {14, 69, "Can't read file", "Cannot read file \"%s\""},
    {15, 71, "Can't create or update placeholder",
     "Cannot create or update placeholder for file \"%s\""},
    {16, 73, "Can't move file to archive", "Cannot move file \"%s\" to archive"},
    {17, 75, "Can't remove file from archive", "Cannot remove file \"%s\" from archive"},
    {18, 77, "Can't finish download", "Cannot finish download for file \"%s\""},
    {19, 79, "Can't create file", "Cannot create file \"%s\""},
    {22, 88, "File update collision",
     "Collision during update of the file \"%s\" after downloading"},
    {23, 90, "File is locked by multiple users",
     "File lock was rejected for file \"%s\" by the lock server due to access race"},
    {0x80000002u, 64, "Excessive future modify time",
     "File \"%s\" will be re-downloaded to the destination Agent, because its modification "
     "timestamp has a future date"},
};

constexpr FileProblemRow kFixRows[] = {
    {1, 45, "Unlocked", "File \"%s\" is closed, agent can resume processing"},
    {2, 47, "Permission granted", "Got permission to access the file \"%s\""},
    {3, 49, "Fixed no privileges (ACL)", "Applied permissions to file \"%s\""},
    {4, 51, "Fixed no access (ACL)", "ACL is read from file \"%s\""},
    {5, 53, "Fixed modification time issue", "Modification time is set for file \"%s\""},
    {6, 55, "Fixed bad name", "Incorrect filename is fixed for file \"%s\""},
    {9, 82, "Fix unsupport symlink", "Fixed file \"%s\" is an unsupported symlink"},
    {10, 84, "Fixed invalid mtime", "Fixed file \"%s\" has an invalid mtime"},
    {11, 86, "Found owner of file", "Found owner/group for file \"%s\""},
    {12, 66, "Can index folder", "Can now index folder \"%s\""},
    {13, 68, "Can write file", "Can now write file \"%s\""},
    {14, 70, "Can read file", "Can now read file \"%s\""},
    {15, 72, "Can create or update placeholder",
     "Can now create or update placeholder for file \"%s\""},
    {16, 74, "Can move file to archive", "Can now move file \"%s\" to archive"},
    {17, 76, "Can remove file from archive", "Can now remove file \"%s\" from archive"},
    {18, 78, "Can finish download", "Can now finish download for file \"%s\""},
    {19, 80, "Can create file", "Can now create file \"%s\""},
    {22, 89, "File update collision fixed", "Can now update file \"%s\" after previous collision"},
    {23, 91, "File is exclusively locked", "File lock was successfully acquired for file \"%s\""},
};

template <size_t N>
const FileProblemRow* FindRow(const FileProblemRow (&rows)[N], uint32_t kind) {
  for (const FileProblemRow& row : rows) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

std::string FormatPath(const char* format, const std::string& path) {
  std::string text;
  FormatString(text, format, path.c_str());
  return text;
}

}  // namespace

void HistoryReporter::OnSyncFileError(const TransferInfo* transfer, const SyncFileEntry& entry,
                                      int32_t resolved, int32_t kind) {
  if (transfer == nullptr) return;
  const bool fixed = resolved == 1;
  const FileProblemRow* row =
      fixed ? FindRow(kFixRows, static_cast<uint32_t>(kind)) : FindRow(kProblemRows, static_cast<uint32_t>(kind));
  if (row == nullptr) return;
  JsonSerializer writer{ByteVector()};
  ReportFileEntryEvent(FormatPath(row->format, entry.GetRelativeDiskPath()), row->title, row->type,
                       fixed ? HistoryEvent::kTrace : HistoryEvent::kError, fixed ? 1 : 0, entry,
                       *transfer, writer);
}
