#include "util/ZipWriter.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/zip.h>

#include <cstdint>
#include <cstdio>

#include "util/FileData.h"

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

bool WriteEntry(zipFile archive, const void* data, uint64_t size, const char* entryName) {
  zip_fileinfo info{};
  if (zipOpenNewFileInZip(archive, entryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION) != ZIP_OK) {
    return false;
  }
  const bool written = zipWriteInFileInZip(archive, data, static_cast<unsigned>(size)) == ZIP_OK;
  return zipCloseFileInZip(archive) == ZIP_OK && written;
}

bool WriteArchive(const void* data, uint64_t size, const std::string& entryName,
                  const std::string& archivePath) {
  if (size > kMaxEntrySize) return false;
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = CreatePrivateFile;
  zipFile archive = zipOpen2_64(archivePath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (archive == nullptr) return false;
  const bool written = WriteEntry(archive, data, size, entryName.c_str());
  const bool closed = zipClose(archive, nullptr) == ZIP_OK;
  if (written && closed) return true;
  unlink(archivePath.c_str());
  return false;
}

}  // namespace

bool ZipFileToFile(const std::string& sourcePath, const std::string& archivePath) {
  const FileData source(sourcePath);
  if (source.Failed() != 0) return false;
  const size_t slash = sourcePath.rfind('/');
  const std::string entryName =
      slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
  return WriteArchive(source.Data(), source.Size(), entryName, archivePath);
}

bool ZipBufferToFile(const ByteVector& bytes, const std::string& entryName,
                     const std::string& archivePath) {
  return WriteArchive(bytes.data(), bytes.size(), entryName, archivePath);
}
