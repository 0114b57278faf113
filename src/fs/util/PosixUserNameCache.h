#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// The process-wide cache of user and group names by id and of ids by name,
// for file information, ACLs and attribute bits. An answer the system gave is
// kept for the life of the process; an id or name the system does not know is
// asked again each time. Any thread: each of the four maps has its own
// read-write lock, and no lock is held while the system is asked.
class PosixUserNameCache {
 public:
  static PosixUserNameCache& Instance();

  // The name, or "" when the system knows none.
  std::string GetUserName(uint32_t userId);
  std::string GetGroupName(uint32_t groupId);
  // The id, or nothing when the system knows no such name.
  std::optional<uint32_t> FindUserId(const std::string& userName);
  std::optional<uint32_t> FindGroupId(const std::string& groupName);

 private:
  template <typename Key, typename Value>
  struct Map {
    std::shared_mutex mutex;
    std::unordered_map<Key, Value> values;

    std::optional<Value> Find(const Key& key);
    void Store(const Key& key, const Value& value);
  };

  Map<uint32_t, std::string> userNames_;
  Map<uint32_t, std::string> groupNames_;
  Map<std::string, uint32_t> groupIds_;
  Map<std::string, uint32_t> userIds_;
};
