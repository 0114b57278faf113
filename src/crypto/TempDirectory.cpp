#include "crypto/TempDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "logging/LogClass.h"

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
  LogDebug(LogCategory::kCore, "AS: %s failed, err=%d", step, error);
  LogToolOutput(step, toolText);
  return false;
}

void TempDirectory::LogToolOutput(const char* step, std::string_view toolText) {
  // A machine without a TPM makes the tools write a screenful of errors: a
  // log file keeps them for whoever looks into the probe, a terminal shows
  // only the failure line and what the agent does instead.
  if (LogClass::Instance().WritesToStandardError()) return;
  std::string_view text = toolText.substr(0, toolText.find('\0'));
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty()) LogDebug(LogCategory::kCore, "AS: %s: %s", step, line.c_str());
  }
}
