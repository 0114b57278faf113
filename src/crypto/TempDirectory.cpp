#include "crypto/TempDirectory.h"

#include <cerrno>
#include <cstdlib>

#include "fs/util/OsFile.h"
#include "logging/Log.h"

namespace {

constexpr const char* kTemplate = "/tmp/qvXXXXXX";

}  // namespace

TempDirectory::TempDirectory() : path_(kTemplate) {
  created_ = mkdtemp(path_.data()) != nullptr;
  if (!created_) createError_ = errno;
}

TempDirectory::~TempDirectory() {
  if (created_) OsFile::DeleteTree(path_.c_str());
}

std::string TempDirectory::FilePath(std::string_view name) const {
  std::string path = path_;
  path.push_back('/');
  path.append(name);
  return path;
}

bool TempDirectory::ReportToolFailure(const char* step, int error, std::string_view toolText) {
  const std::string text(toolText.substr(0, toolText.find('\0')));
  LogDebug(LogCategory::kCore, "AS: %s failed, err=%d\n%s", step, error, text.c_str());
  return false;
}
