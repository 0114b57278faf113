#include "util/ZipArchiveReader.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "logging/Log.h"

namespace {

// minizip counts the bytes of one read in an int.
constexpr uint64_t kMaxReadableSize = INT_MAX;

using MemoryStream = ZipArchiveReader::MemoryStream;

voidpf OpenStream(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  auto* stream = static_cast<MemoryStream*>(opaque);
  stream->position = 0;
  stream->error = false;
  return stream;
}

uLong ReadStream(voidpf, voidpf opaque, void* buffer, uLong size) {
  auto* stream = static_cast<MemoryStream*>(opaque);
  const uint64_t count = std::min<uint64_t>(size, stream->size - stream->position);
  if (count != 0) memcpy(buffer, stream->base + stream->position, count);
  stream->position += count;
  return static_cast<uLong>(count);
}

uLong WriteStream(voidpf, voidpf opaque, const void*, uLong) {
  static_cast<MemoryStream*>(opaque)->error = true;
  return 0;
}

ZPOS64_T TellStream(voidpf, voidpf opaque) {
  return static_cast<MemoryStream*>(opaque)->position;
}

// Positions past the end are refused, so that reads never leave the block.
long SeekStream(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
  auto* stream = static_cast<MemoryStream*>(opaque);
  uint64_t from = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      from = stream->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      from = stream->size;
      break;
    default:
      stream->error = true;
      return -1;
  }
  if (offset > stream->size - from) {
    stream->error = true;
    return -1;
  }
  stream->position = from + offset;
  return 0;
}

int CloseStream(voidpf, voidpf) {
  return 0;
}

int TestStreamError(voidpf, voidpf opaque) {
  return static_cast<MemoryStream*>(opaque)->error ? 1 : 0;
}

// The current entry's name, however long: the header states its length.
bool CurrentEntryName(unzFile archive, std::string& name) {
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  std::vector<char> buffer(info.size_filename + 1);
  if (unzGetCurrentFileInfo64(archive, &info, buffer.data(), buffer.size(), nullptr, 0, nullptr,
                              0) != UNZ_OK) {
    return false;
  }
  name.assign(buffer.data(), info.size_filename);
  return true;
}

}  // namespace

ZipArchiveReader::~ZipArchiveReader() {
  CloseArchive();
}

void ZipArchiveReader::CloseArchive() {
  if (archive_ != nullptr) unzClose(archive_);
  archive_ = nullptr;
}

int32_t ZipArchiveReader::Open(std::shared_ptr<DataContainer> data) {
  CloseArchive();
  entryNames_.clear();
  positions_.clear();
  data_ = std::move(data);
  const int32_t failed = data_ != nullptr ? data_->Failed() : 0;
  if (failed != 0) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Data is broken. Error is %d", failed);
    state_ = failed;
    return failed;
  }

  if (data_ != nullptr) stream_ = MemoryStream{data_->Data(), data_->Size(), 0, false};
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell64_file = TellStream;
  functions.zseek64_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = TestStreamError;
  functions.opaque = &stream_;
  archive_ = unzOpen2_64("", &functions);

  unz_global_info globalInfo;
  if (unzGetGlobalInfo(archive_, &globalInfo) != UNZ_OK) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Can't get zip's global info.");
    state_ = kStateDirectoryUnreadable;
    const int status = unzClose(archive_);
    archive_ = nullptr;
    return status;
  }

  int status = unzGoToFirstFile(archive_);
  while (status == UNZ_OK) {
    std::string name;
    if (CurrentEntryName(archive_, name)) {
      unz64_file_pos position;
      if (unzGetFilePos64(archive_, &position) == UNZ_OK) {
        positions_.emplace(name, std::pair<uint64_t, uint64_t>(position.pos_in_zip_directory,
                                                               position.num_of_file));
      }
      entryNames_.push_back(std::move(name));
    }
    status = unzGoToNextFile(archive_);
  }
  return status;
}

bool ZipArchiveReader::ReadFile(const std::string& name, ByteVector& out, uint64_t maxSize) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string entryName = !name.empty() && name[0] == '/' ? name.substr(1) : name;
  const bool read = ReadCurrentEntry(entryName, out, maxSize);
  if (!read) out.clear();
  return read;
}

bool ZipArchiveReader::ReadCurrentEntry(const std::string& name, ByteVector& out,
                                        uint64_t maxSize) {
  const char* text = name.c_str();
  const auto found = positions_.find(name);
  int status = UNZ_END_OF_LIST_OF_FILE;
  if (found != positions_.end()) {
    unz64_file_pos position{found->second.first, found->second.second};
    status = unzGoToFilePos64(archive_, &position);
  }
  if (status != UNZ_OK) {
    if (const uint64_t count = notFoundLines_.Count(); count == 1) {
      LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Can't locate [%s] in zip, error %d.", text,
                 status);
    } else if (count > 1) {
      LogMessage(LogCategory::kZipAndDesktopUi,
                 "ZIP: Can't locate [%s] in zip, error %d (%t names not found since the last "
                 "such line).",
                 text, status, count);
    }
    state_ = kStateNotFound;
    return false;
  }
  unz_file_info64 info;
  status = unzGetCurrentFileInfo64(archive_, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (status != UNZ_OK) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Can't get info from zip for [%s], error %d.",
               text, status);
    state_ = kStateOpenFailed;
    return false;
  }
  // The stated size comes from the archive: it must not decide alone how
  // much memory a read takes.
  if (info.uncompressed_size > std::min<uint64_t>(maxSize, kMaxReadableSize)) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: [%s] in zip is too large: %t bytes.", text,
               static_cast<uint64_t>(info.uncompressed_size));
    state_ = kStateReadFailed;
    return false;
  }
  status = unzOpenCurrentFile(archive_);
  if (status != UNZ_OK) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Can't open [%s] from zip, error %d.", text,
               status);
    state_ = kStateOpenFailed;
    return false;
  }

  const auto size = static_cast<unsigned>(info.uncompressed_size);
  out.assign(size, 0);
  const int got = unzReadCurrentFile(archive_, out.data(), size);
  // Closing after the whole stated size was read checks the CRC-32.
  const int closed = unzCloseCurrentFile(archive_);
  if (got < 0) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Read [%s] from zip is empty.", text);
    state_ = kStateReadFailed;
    return false;
  }
  if (static_cast<unsigned>(got) != size) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Read [%s] from zip is short: %d of %u bytes.",
               text, got, size);
    state_ = kStateReadFailed;
    return false;
  }
  if (closed != UNZ_OK) {
    LogMessage(LogCategory::kZipAndDesktopUi, "ZIP: Can't close [%s] in zip, error %d.", text,
               closed);
    state_ = kStateReadFailed;
    return false;
  }
  state_ = kStateOk;
  return true;
}
