#include "util/FileData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "util/posix/PosixUtil.h"

namespace {

// Opens an existing file for reading. Non-blocking, so that a FIFO at the
// path cannot hold the caller; such files are refused once opened.
int OpenForReading(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

FileData::FileData(const std::string& path) {
  if (!Load(path)) {
    failed_ = kUnreadable;
    bytes_ = ByteVector();
  }
}

FileData::FileData(ByteVector&& bytes) {
  if (bytes.empty()) {
    failed_ = kEmptyBytes;
    return;
  }
  bytes_ = std::move(bytes);
}

bool FileData::Load(const std::string& path) {
  const int descriptor = OpenForReading(path);
  if (descriptor < 0) return false;
  struct stat status;
  bool loaded = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<uint64_t>(status.st_size) <= kMaxFileSize;
  if (loaded && status.st_size > 0) {
    try {
      bytes_.resize(static_cast<size_t>(status.st_size));
      loaded = ReadExact(descriptor, bytes_.data(), bytes_.size()) == 0;
    } catch (const std::bad_alloc&) {
      loaded = false;
    }
  }
  close(descriptor);
  return loaded;
}
