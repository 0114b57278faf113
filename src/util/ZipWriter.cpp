#include "util/ZipWriter.h"

#include "util/FileData.h"

bool ZipFileToFile(const std::string& sourcePath, const std::string& archivePath) {
  const FileData source(sourcePath);
  if (source.Failed() != 0) return false;
  const size_t slash = sourcePath.rfind('/');
  const std::string entryName =
      slash == std::string::npos ? sourcePath : sourcePath.substr(slash + 1);
  return ZipEntriesToFile({ZipWriterEntry{entryName, source.Data(), source.Size()}}, archivePath);
}

bool ZipBufferToFile(const ByteVector& bytes, const std::string& entryName,
                     const std::string& archivePath) {
  return ZipEntriesToFile({ZipWriterEntry{entryName, bytes.data(), bytes.size()}}, archivePath);
}
