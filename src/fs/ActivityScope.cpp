#include "fs/ActivityScope.h"

#include <mutex>
#include <set>

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<const ActivityScope*>& Registry() {
  static std::set<const ActivityScope*> running;
  return running;
}

}  // namespace

ActivityScope::ActivityScope(int32_t kind, std::string description)
    : kind_(kind), description_(std::move(description)) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(this);
}

ActivityScope::~ActivityScope() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(this);
}

size_t ActivityScope::GetRunningCount() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().size();
}

ArchiveActivityScope::ArchiveActivityScope(const std::string& path)
    : ActivityScope(12, std::string("Moving ").append(path).append(" to Archive")) {}
