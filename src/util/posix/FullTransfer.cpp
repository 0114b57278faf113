#include "util/posix/FullTransfer.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Linux moves at most about 2 GiB per call; asking for less keeps every count
// well inside ssize_t.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// Runs transfer (read- or write-shaped: the next span and its offset, or -1
// for the file position) until length bytes moved, the file ended (0 from a
// read) or a call failed.
template <typename Transfer>
bool TransferFully(size_t length, size_t* count, int64_t offset, bool stopAfterFirst, bool isWrite,
                   Transfer transfer) {
  size_t done = 0;
  bool ok = true;
  while (done < length) {
    const size_t chunk = length - done < kMaxTransfer ? length - done : kMaxTransfer;
    const ssize_t moved =
        transfer(done, chunk, offset < 0 ? off_t{-1} : static_cast<off_t>(offset + done));
    if (moved < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (moved == 0) {
      if (isWrite) {
        errno = EIO;
        ok = false;
      }
      break;
    }
    done += static_cast<size_t>(moved);
    if (stopAfterFirst) break;
  }
  if (count != nullptr) *count = done;
  return ok;
}

}  // namespace

bool ReadFullyAt(int descriptor, void* buffer, size_t length, size_t* count, int64_t offset,
                 bool stopAfterFirst) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return TransferFully(length, count, offset, stopAfterFirst, false,
                       [&](size_t done, size_t chunk, off_t at) {
                         return at < 0 ? read(descriptor, bytes + done, chunk)
                                       : pread(descriptor, bytes + done, chunk, at);
                       });
}

bool WriteFullyAt(int descriptor, const void* data, size_t length, size_t* count, int64_t offset,
                  bool stopAfterFirst) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return TransferFully(length, count, offset, stopAfterFirst, true,
                       [&](size_t done, size_t chunk, off_t at) {
                         return at < 0 ? write(descriptor, bytes + done, chunk)
                                       : pwrite(descriptor, bytes + done, chunk, at);
                       });
}

bool WriteVectorFully(int descriptor, const iovec* pieces, int count) {
  if (count <= 0) return true;
  ssize_t written = 0;
  do {
    written = writev(descriptor, pieces, count);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return false;
  if (written == 0) {
    errno = EIO;
    return false;
  }
  auto left = static_cast<size_t>(written);
  for (int i = 0; i < count; ++i) {
    const size_t length = pieces[i].iov_len;
    if (left >= length) {
      left -= length;
      continue;
    }
    if (!WriteFullyAt(descriptor, static_cast<const char*>(pieces[i].iov_base) + left,
                      length - left, nullptr)) {
      return false;
    }
    left = 0;
  }
  return true;
}
