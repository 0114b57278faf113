#include "cloud/util/CloudDiskInfo.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "cloud/util/CloudPath.h"

namespace {

struct StoreNumbers {
  std::mutex mutex;
  std::map<std::string, int64_t> byKey;
  int64_t last = 0;
};

StoreNumbers& TheStoreNumbers() {
  static StoreNumbers* numbers = new StoreNumbers();  // never destroyed: used up to the exit
  return *numbers;
}

// "cloud:/" + the provider + the container components.
std::string StoreKeyOf(const std::string& path) {
  const CloudPath parsed(path, false);
  std::string key = "cloud:/";
  key += parsed.GetProvider();
  for (const std::string& component : parsed.GetRoot().components) {
    key += '/';
    key += component;
  }
  return key;
}

int64_t StoreNumberOf(const std::string& key) {
  StoreNumbers& numbers = TheStoreNumbers();
  std::lock_guard<std::mutex> lock(numbers.mutex);
  const auto [found, added] = numbers.byKey.emplace(key, numbers.last + 1);
  if (added) ++numbers.last;
  return found->second;
}

}  // namespace

CloudDiskInfo::CloudDiskInfo(const std::string& path, bool /*probe*/) : DiskInfoImplBase(path) {
  id = StoreNumberOf(StoreKeyOf(path));
  type = kTypeCloud;
  capacity = kUnlimited;
  freeSpace = kUnlimited;
}
