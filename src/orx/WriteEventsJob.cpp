#include "orx/WriteEventsJob.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "orx/ArchiveEventsLogJob.h"
#include "util/FormatArgs.h"

namespace {

constexpr uint64_t kMiB = 1048576;
// Failure lines of one transfer at LogMessage level: one a minute.
constexpr int64_t kFailureLogInterval = 60;
// Rotations of one file within one second that get a name of their own.
constexpr int kMaxSameSecondRotations = 1000;

// The path's extension (after the last "." of its last component), and
// where its dot is; npos when it has none.
size_t ExtensionDot(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return std::string::npos;
  }
  return dot;
}

std::string WithSuffix(const std::string& path, const std::string& suffix) {
  const size_t dot = ExtensionDot(path);
  if (dot == std::string::npos) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

int OpenForAppend(const std::string& path) {
  return OsFile::Open(path.c_str(), 4);
}

}  // namespace

std::string GetRotatedLogName(const std::string& path, int64_t second) {
  if (ExtensionDot(path) == std::string::npos) ASSERT_FAILED();
  // Built in steps: GCC 12 at -O3 takes "_" + std::to_string(...) for an
  // overlapping copy.
  std::string suffix = "_";
  suffix += std::to_string(second);
  return WithSuffix(path, suffix);
}

std::string MoveToRotatedName(const std::string& path, int64_t second) {
  const std::string base = GetRotatedLogName(path, second);
  for (int number = 0; number <= kMaxSameSecondRotations; ++number) {
    std::string suffix = ".";
    suffix += std::to_string(number);
    const std::string name = number == 0 ? base : WithSuffix(base, suffix);
    if (OsFile::MoveFile(path.c_str(), name.c_str())) return name;
    // Only a name that is taken is worth another try.
    if (errno != EEXIST && errno != ENOTEMPTY) return std::string();
  }
  return std::string();
}

void WriteEventsJob::LogFailure(const std::string& text) const {
  const TransferEventsWriteContext& context = *context_;
  const int64_t now = context.services->now();
  int64_t last = context.lastFailureLog != nullptr ? context.lastFailureLog->load() : 0;
  if (context.lastFailureLog != nullptr && now - last >= kFailureLogInterval &&
      context.lastFailureLog->compare_exchange_strong(last, now)) {
    LogMessage(LogCategory::kCore, "%s", text.c_str());
    return;
  }
  LogDebug(LogCategory::kCore, "%s", text.c_str());
}

void WriteEventsJob::LogOpenFailure(int error, size_t lost) const {
  std::string text;
  FormatString(text,
               "TransferEventHandler: Failed to open handle to \"%s\". Error - %s. %lu events will "
               "be lost.",
               context_->path.c_str(), strerror(error), static_cast<unsigned long>(lost));
  LogFailure(text);
}

bool WriteEventsJob::Execute() {
  TransferEventsWriteContext& context = *context_;
  const std::string folder = context.path.substr(0, context.path.rfind('/'));
  if (!OsFile::IsDirectory(folder.c_str())) OsFile::CreateDirectories(folder + "/");
  int descriptor = OpenForAppend(context.path);
  if (descriptor < 0) {
    LogOpenFailure(errno, context.lines.size());
    context.lines.clear();
    return true;
  }
  int64_t size = 0;
  OsFile::GetFileSizeByHandle(descriptor, &size);
  const uint64_t limit = context.maxSizeMb * kMiB;
  for (size_t index = 0; index < context.lines.size(); ++index) {
    const std::string& line = context.lines[index];
    size_t written = 0;
    if (!OsFile::WriteFile(descriptor, line.data(), line.size(), &written)) {
      const int error = errno;
      std::string text;
      FormatString(text,
                   "TransferEventHandler: Failed to write event to \"%s\". Error - %s. %lu "
                   "events will be lost.",
                   context.path.c_str(), strerror(error),
                   static_cast<unsigned long>(context.lines.size() - index));
      LogFailure(text);
      break;
    }
    size += static_cast<int64_t>(line.size());
    if (static_cast<uint64_t>(size) < limit) continue;
    // The line that reached the limit stays whole in the full file.
    OsFile::Close(&descriptor);
    const std::string rotated = MoveToRotatedName(context.path, context.services->now());
    const size_t after = context.lines.size() - index - 1;
    if (rotated.empty()) {
      const int error = errno;
      std::string text;
      FormatString(text,
                   "TransferEventHandler: Failed to rename \"%s\" to \"%s\". Error code %d. %lu "
                   "events will be lost.",
                   context.path.c_str(),
                   GetRotatedLogName(context.path, context.services->now()).c_str(), error,
                   static_cast<unsigned long>(after));
      LogFailure(text);
      context.lines.clear();
      return true;
    }
    context.rotated.push_back(rotated);
    descriptor = OpenForAppend(context.path);
    if (descriptor < 0) {
      LogOpenFailure(errno, after);
      context.lines.clear();
      return true;
    }
    size = 0;
  }
  OsFile::SetFileMTime(descriptor, 0, context.lastEventTime);
  context.lines.clear();
  OsFile::Close(&descriptor);
  return true;
}

bool WriteEventsJob::Complete() {
  TransferEventsWriteContext& context = *context_;
  context.finished = true;
  if (context.archive == nullptr) {
    ASSERT_FAILED();
    ReleaseWaitingArchives(context.waiting);
    return true;
  }
  for (const std::string& path : context.rotated) {
    if (path == context.path) {
      QueueArchiveRequest(context.archive);
      continue;
    }
    auto request = std::make_shared<TransferEventsArchiveContext>(*context.archive);
    request->paths = {path};
    request->excludedName.clear();
    request->finished = false;
    request->waiting.clear();
    QueueArchiveRequest(request);
  }
  ReleaseWaitingArchives(context.waiting);
  return true;
}
