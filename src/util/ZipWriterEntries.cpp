// The archive writing of ZipWriter.h, on minizip alone: the build's page
// packer links this file without the rest of the agent.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/zip.h>

#include <cstdint>
#include <cstdio>

#include "util/ZipWriter.h"

namespace {

// minizip's archive writer counts in 32 bits without its zip64 form.
constexpr uint64_t kMaxEntrySize = 0xFFFFFFFEu;

// Creates the archive afresh for the agent's user alone: whatever was at the
// path (a file, a link) is removed rather than written through.
voidpf CreatePrivateFile(voidpf, const void* path, int) {
  const char* text = static_cast<const char*>(path);
  unlink(text);
  const int descriptor = open(text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return nullptr;
  FILE* file = fdopen(descriptor, "wb");
  if (file == nullptr) close(descriptor);
  return file;
}

bool WriteEntry(zipFile archive, const ZipWriterEntry& entry) {
  const bool folder = !entry.name.empty() && entry.name.back() == '/';
  const uint64_t size = folder ? 0 : entry.size;
  if (size > kMaxEntrySize) return false;
  zip_fileinfo info{};
  if (zipOpenNewFileInZip(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          folder ? 0 : Z_DEFLATED, folder ? 0 : Z_DEFAULT_COMPRESSION) != ZIP_OK) {
    return false;
  }
  const bool written =
      size == 0 || zipWriteInFileInZip(archive, entry.data, static_cast<unsigned>(size)) == ZIP_OK;
  return zipCloseFileInZip(archive) == ZIP_OK && written;
}

}  // namespace

bool ZipEntriesToFile(const std::vector<ZipWriterEntry>& entries, const std::string& archivePath) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = CreatePrivateFile;
  zipFile archive = zipOpen2_64(archivePath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (archive == nullptr) return false;
  bool written = true;
  for (const ZipWriterEntry& entry : entries) {
    if (!WriteEntry(archive, entry)) {
      written = false;
      break;
    }
  }
  const bool closed = zipClose(archive, nullptr) == ZIP_OK;
  if (written && closed) return true;
  unlink(archivePath.c_str());
  return false;
}
