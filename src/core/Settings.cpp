#include "core/Settings.h"

#include "util/PathUtil.h"

namespace {

std::string& StoragePath() {
  static auto* path = new std::string();
  return *path;
}

}  // namespace

const std::string& Settings::GetStoragePath() {
  return StoragePath();
}

std::string Settings::GetStorageFilePath(std::string_view name) {
  return PathJoin(StoragePath(), name);
}

void Settings::SetStoragePath(std::string_view path) {
  StoragePath() = path;
}
