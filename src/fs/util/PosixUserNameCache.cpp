/*
 * Answers user and group lookups from memory first and from the system's account database second.
 * Each of the four lookups takes the same path: Find in its map, AskSystem on a miss, Store on
 * success. Since the lock is given up between these steps, two threads that miss the same key may
 * both ask the system, and the later Store overwrites the earlier.
 */
#include "fs/util/PosixUserNameCache.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace {

// Calls lookup(record, buffer, size, &found) with a zero-filled buffer of 4096
// bytes, doubled while the entry does not fit (a group with a long member
// list); then answer(record) when an entry was found.
template <typename Record, typename Lookup, typename Answer>
auto AskSystem(Lookup lookup, Answer answer) -> std::optional<decltype(answer(Record{}))> {
  Record record{};
  Record* found = nullptr;
  for (size_t size = 4096;; size *= 2) {
    // The record's strings point into this buffer, which dies at the end of each pass. So answer
    // has to copy what it needs (a std::string or a number) before the return.
    std::vector<char> buffer(size, 0);
    const int error = lookup(&record, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    // The getpw*_r and getgr*_r calls report a missing entry as 0 with found null, so both tests
    // are needed. The caller can't tell a system error from an unknown entry.
    if (error != 0 || found == nullptr) return std::nullopt;
    return answer(record);
  }
}

}  // namespace

template <typename Key, typename Value>
std::optional<Value> PosixUserNameCache::Map<Key, Value>::Find(const Key& key) {
  std::shared_lock lock(mutex);
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the map changes.
  return it->second;
}

template <typename Key, typename Value>
void PosixUserNameCache::Map<Key, Value>::Store(const Key& key, const Value& value) {
  std::unique_lock lock(mutex);
  values[key] = value;
}

PosixUserNameCache& PosixUserNameCache::Instance() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race for it.
  static PosixUserNameCache cache;
  return cache;
}

std::string PosixUserNameCache::GetUserName(uint32_t userId) {
  if (auto name = userNames_.Find(userId)) return *name;
  const auto name = AskSystem<passwd>(
      [userId](passwd* record, char* buffer, size_t size, passwd** found) {
        return getpwuid_r(userId, record, buffer, size, found);
      },
      [](const passwd& record) { return std::string(record.pw_name); });
  if (!name) return {};
  userNames_.Store(userId, *name);
  return *name;
}

std::string PosixUserNameCache::GetGroupName(uint32_t groupId) {
  if (auto name = groupNames_.Find(groupId)) return *name;
  const auto name = AskSystem<group>(
      [groupId](group* record, char* buffer, size_t size, group** found) {
        return getgrgid_r(groupId, record, buffer, size, found);
      },
      [](const group& record) { return std::string(record.gr_name); });
  if (!name) return {};
  groupNames_.Store(groupId, *name);
  return *name;
}

std::optional<uint32_t> PosixUserNameCache::FindUserId(const std::string& userName) {
  if (auto id = userIds_.Find(userName)) return id;
  const auto id = AskSystem<passwd>(
      [&userName](passwd* record, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(userName.c_str(), record, buffer, size, found);
      },
      [](const passwd& record) { return static_cast<uint32_t>(record.pw_uid); });
  if (id) userIds_.Store(userName, *id);
  return id;
}

std::optional<uint32_t> PosixUserNameCache::FindGroupId(const std::string& groupName) {
  if (auto id = groupIds_.Find(groupName)) return id;
  const auto id = AskSystem<group>(
      [&groupName](group* record, char* buffer, size_t size, group** found) {
        return getgrnam_r(groupName.c_str(), record, buffer, size, found);
      },
      [](const group& record) { return static_cast<uint32_t>(record.gr_gid); });
  if (id) groupIds_.Store(groupName, *id);
  return id;
}
