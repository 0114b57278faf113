#include "core/SyncConfig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ConfigParser.h"
#include "core/Settings.h"
#include "fs/util/OsFile.h"
#include "util/FormatArgs.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

enum class ReadResult { kRead, kCannotOpen, kEmpty, kTooLarge, kShortRead };

// Why a configuration file cannot be opened as a regular file: the system's
// reason, or the kind of thing that stands at its path.
std::string OpenFailureReason(int descriptor, int openError) {
  if (descriptor < 0) return strerror(openError);
  struct stat status;
  if (fstat(descriptor, &status) != 0) return strerror(errno);
  return S_ISDIR(status.st_mode) ? strerror(EISDIR) : "Not a regular file";
}

// The whole regular file at path into text, in one read of its size. When it
// cannot be opened as a regular file, reason says why.
ReadResult ReadConfigText(const std::string& path, std::string* text, std::string* reason) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the load.
  int descriptor = OsFile::Open(path.c_str(), 0, 0, O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    *reason = OpenFailureReason(descriptor, errno);
    return ReadResult::kCannotOpen;
  }
  const int64_t size = OsFile::GetRegularFileSize(descriptor);
  ReadResult result = ReadResult::kRead;
  if (size < 0) {
    *reason = OpenFailureReason(descriptor, 0);
    result = ReadResult::kCannotOpen;
  } else if (size == 0) {
    result = ReadResult::kEmpty;
  } else if (static_cast<uint64_t>(size) > kMaxConfigFileSize) {
    result = ReadResult::kTooLarge;
  } else {
    text->resize(static_cast<size_t>(size));
    size_t count = 0;
    if (!OsFile::ReadFile(descriptor, text->data(), text->size(), &count) ||
        count != text->size()) {
      result = ReadResult::kShortRead;
    }
  }
  OsFile::Close(&descriptor);
  return result;
}

}  // namespace

SyncConfig::SyncConfig(std::unique_ptr<ConfigTypedSettings> typedSettings,
                       ConfigStoreSettings& storeSettings)
    : orx_(std::make_shared<ORX>()),
      typedSettings_(std::move(typedSettings)),
      storeSettings_(storeSettings) {
  std::string folder;
  FormatString(folder, "%s/.%s/", ".", "sync");
  Settings::SetStorageFolder(folder);
}

bool SyncConfig::LoadFromStorageFolder() {
  std::string path;
  FormatString(path, "%s/sync.conf", Settings::GetStorageFolder().c_str());
  if (OsFile::IsNotFound(path.c_str())) return true;
  path_ = path;
  typedSettings_->MakeChildTransferSettings();
  storeSettings_.ClearPending();
  if (!LoadConfigFile(*this, path)) {
    path_.clear();
    return false;
  }
  loadedFromStorageFolder_ = true;
  return true;
}

bool SyncConfig::LoadBesideExecutable() {
  const std::string folder = SyncPlatformAPI::GetExeDir();
  if (folder.empty()) return true;
  const std::string path = folder + "/sync.conf";
  if (OsFile::IsNotFound(path.c_str())) return true;
  return LoadConfigFile(*this, path);
}

void SyncConfig::AddCommandLineSetting(const std::string& name, const std::string& value) {
  commandLineSettings_.InsertString(name, value);
}

void SyncConfig::SetCommandLineListeningPort(int32_t port) {
  commandLineListeningPort_ = port;
  listeningPort_ = port;
}

void SyncConfig::SetCommandLineIntSetting(int64_t index, int32_t value) {
  commandLineTyped_.push_back({index, false, value});
  typedSettings_->SetConfigIntSetting(index, value);
}

void SyncConfig::SetCommandLineBoolSetting(int64_t index, bool value) {
  commandLineTyped_.push_back({index, true, value ? 1 : 0});
  typedSettings_->SetConfigBoolSetting(index, value);
}

void SyncConfig::TakeCommandLine(const SyncConfig& other) {
  if (other.commandLineListeningPort_ != 0) {
    SetCommandLineListeningPort(other.commandLineListeningPort_);
  }
  for (const TypedOverride& typed : other.commandLineTyped_) {
    if (typed.isBool) {
      SetCommandLineBoolSetting(typed.index, typed.value != 0);
    } else {
      SetCommandLineIntSetting(typed.index, typed.value);
    }
  }
  for (const auto& [name, value] : other.commandLineSettings_.GetMapUnchecked()) {
    commandLineSettings_.AsDict().ReplaceCopy(name, value);
  }
}

bool SyncConfig::ApplyStoragePath() {
  const std::string path = storagePath_;
  return SetProcessStoragePath(storagePath_, path);
}

bool SyncConfig::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FailV(format, args);
  va_end(args);
  return false;
}

void SyncConfig::FailV(const char* format, va_list args) {
  char* text = VFormatToNewString(format, args);
  error_ = text;
  free(text);
}

bool LoadConfigFile(SyncConfig& config, const std::string& path) {
  config.path_ = path;
  std::string text;
  std::string reason;
  switch (ReadConfigText(path, &text, &reason)) {
    case ReadResult::kCannotOpen:
      return config.Fail("Error while opening config file %s: %s", path.c_str(), reason.c_str());
    case ReadResult::kEmpty:
      return config.Fail("Error: config file \"%s\" is empty", path.c_str());
    case ReadResult::kTooLarge:
      return config.Fail("Error: config file \"%s\" is larger than %z bytes", path.c_str(),
                         static_cast<uint64_t>(kMaxConfigFileSize));
    case ReadResult::kShortRead:
      return config.Fail("Error while reading config file %s", path.c_str());
    case ReadResult::kRead:
      break;
  }
  SyncConfig::ConfigParser parser(config);
  const bool parsed = parser.Parse(text.data(), text.size());
  // The text holds the file's secrets in the clear.
  Secrets::WipeMemory(text.data(), text.size());
  if (!parsed) {
    const std::string reason = config.error_;
    return config.Fail("Error while parsing config file: %s", reason.c_str());
  }
  if (!config.storagePath_.empty() && !config.ApplyStoragePath()) {
    return config.Fail("Storage path specified in config file does not exist.");
  }
  if (config.orx_->host.empty()) return config.Fail("Management server is not configured");
  return true;
}

bool SetProcessStoragePath(std::string& holder, const std::string& path) {
  if (!Settings::GetStoragePath().empty()) return true;
  if (!OsFile::IsDirectory(path.c_str())) return false;
  holder = path;
  // The root folder keeps its only "/".
  if (holder.size() > 1 && holder.back() == '/') holder.pop_back();
  Settings::SetStoragePath(holder);
  return true;
}
