#include "orx/TestFile.h"

#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {
// Removes an existing file and creates it anew, empty.
constexpr int32_t kOpenReplace = 2;
}  // namespace

TestFile::TestFile(std::filesystem::path path, uint64_t size, bool unbuffered,
                   HandleMaker makeHandle)
    : path_(std::move(path)),
      size_(size),
      unbuffered_(unbuffered),
      makeHandle_(std::move(makeHandle)) {}

TestFile::~TestFile() {
  close();
}

std::shared_ptr<SyncHandle> TestFile::open() {
  if (handle_) {
    LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: TestFile::open() - file is already open: %s",
             path_.c_str());
    return handle_;
  }
  handle_ = makeHandle_ ? makeHandle_(path_.native())
                        : SyncHandle::CreateLocal(path_.native(), SyncHandle::kTypeFile);
  if (!handle_ || !handle_->Open(kOpenReplace, unbuffered_, 0, 0)) {
    handle_.reset();
    return nullptr;
  }
  return handle_;
}

uint32_t TestFile::write(const void* data, uint32_t length) {
  if (!handle_) return 0;
  ioResult_ = IOResult{};
  uint32_t written = handle_->WriteAsync(data, length, offset_, &ioResult_);
  offset_ += ioResult_.count;
  return written;
}

int32_t TestFile::close() {
  if (handle_) {
    handle_->Close();
    handle_.reset();
  }
  return 0;
}
