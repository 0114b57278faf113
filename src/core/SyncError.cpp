#include "core/SyncError.h"

#include <array>
#include <mutex>
#include <string>

#include "core/ProxyRole.h"
#include "util/FormatArgs.h"

namespace {

struct NamedCode {
  SYNC_ERROR code;
  const char* name;
};

constexpr NamedCode kNames[] = {
    {SE_INVALID_ERROR, "SE_INVALID_ERROR"},
    {SE_NO_ERROR, "SE_NO_ERROR"},
    {SE_NO_NETWORK, "SE_NO_NETWORK"},
    {SE_NOT_ENOUGH_MEMORY, "SE_NOT_ENOUGH_MEMORY"},
    {SE_BIND_PORT_BUSY, "SE_BIND_PORT_BUSY"},
    {SE_RUNNING_OUT_OF_FREE_SPACE, "SE_RUNNING_OUT_OF_FREE_SPACE"},
    {SE_SETTINGS_NO_ACCESS, "SE_SETTINGS_NO_ACCESS"},
    {SE_NO_MANAGEMENT_SERVER_CONNECTION, "SE_NO_MANAGEMENT_SERVER_CONNECTION"},
    {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, "SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT"},
    {SE_FS_NO_FOLDER, "SE_FS_NO_FOLDER"},
    {SE_FS_MALFORMED_CLOUD_PATH, "SE_FS_MALFORMED_CLOUD_PATH"},
    {SE_SM_DUPLICATE_FOLDER, "SE_SM_DUPLICATE_FOLDER"},
    {SE_SM_INVALID_SECRET, "SE_SM_INVALID_SECRET"},
    {SE_SM_SYNC_FOLDER_INSIDE_FOLDER, "SE_SM_SYNC_FOLDER_INSIDE_FOLDER"},
    {SE_SM_FOLDER_INSIDE_SYNC_FOLDER, "SE_SM_FOLDER_INSIDE_SYNC_FOLDER"},
    {SE_SM_INVALID_FOLDER_TYPE, "SE_SM_INVALID_FOLDER_TYPE"},
    {SE_SM_PARENT_NESTED_FOLDER, "SE_SM_PARENT_NESTED_FOLDER"},
    {SE_SM_NOT_INITIALIZED, "SE_SM_NOT_INITIALIZED"},
    {SE_SM_CHILD_NESTED_FOLDER, "SE_SM_CHILD_NESTED_FOLDER"},
    {SE_SM_TAGS_CONDITION, "SE_SM_TAGS_CONDITION"},
    {SE_ENC_UNKNOWN_ERROR, "SE_ENC_UNKNOWN_ERROR"},
    {SE_ENC_PEER_VERIFY_ERROR, "SE_ENC_PEER_VERIFY_ERROR"},
    {SE_ENC_TLS_ERROR, "SE_ENC_TLS_ERROR"},
    {SE_STUCK_JOBS_ACTIVITY_ERROR, "SE_STUCK_JOBS_ACTIVITY_ERROR"},
    {SE_NO_PRIORITY_PEERS_ONLINE, "SE_NO_PRIORITY_PEERS_ONLINE"},
    {SE_CONFIG_DECRYPT_FAILED, "SE_CONFIG_DECRYPT_FAILED"},
    {SE_SL_SERVER_CONNECTION_LOST, "SE_SL_SERVER_CONNECTION_LOST"},
};

// A message that names the product, whose title the proxy role changes: each
// role's text is made on its first use in that role.
class TitledMessage {
 public:
  explicit TitledMessage(const char* format) : format_(format) {}

  const char* Get() {
    const size_t role = IsProxyRole() ? 1 : 0;
    std::call_once(made_[role], [this, role] {
      FormatString(texts_[role], format_, std::string(GetProductTitle()).c_str());
    });
    return texts_[role].c_str();
  }

 private:
  const char* format_;
  std::array<std::once_flag, 2> made_;
  std::array<std::string, 2> texts_;
};

const char* Titled(SYNC_ERROR code) {
  static TitledMessage freeSpace(
      "Disk with storage is almost full. %s may fail to save its database files");
  static TitledMessage duplicateFolder("Selected folder is already added to %s.");
  static TitledMessage syncFolderInside(
      "This folder cannot be added to %s. It contains a folder that is already syncing.");
  static TitledMessage parentNested(
      "This folder cannot be added to %s. Its parent folder has conflicting Selective Sync mode "
      "within another job.");
  static TitledMessage childNested(
      "This folder cannot be added to %s. Its nested folder has conflicting Selective Sync mode "
      "within another job.");
  switch (code) {
    case SE_RUNNING_OUT_OF_FREE_SPACE:
      return freeSpace.Get();
    case SE_SM_DUPLICATE_FOLDER:
      return duplicateFolder.Get();
    case SE_SM_SYNC_FOLDER_INSIDE_FOLDER:
      return syncFolderInside.Get();
    case SE_SM_PARENT_NESTED_FOLDER:
      return parentNested.Get();
    case SE_SM_CHILD_NESTED_FOLDER:
      return childNested.Get();
  }
  return "";
}

}  // namespace

const char* SyncErrorToName(SYNC_ERROR code) {
  for (const NamedCode& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return "";
}

const char* SyncErrorToMessage(SYNC_ERROR code) {
  switch (code) {
    case SE_NO_ERROR:
      return "";
    case SE_NO_NETWORK:
      return "No network connection";
    case SE_NOT_ENOUGH_MEMORY:
      return "The system the Quorvex Marlund Agent is installed on doesn't have enough memory to "
             "run efficiently. This may cause slower operations of the Quorvex Marlund Agent";
    case SE_BIND_PORT_BUSY:
      return "Bind port is busy";
    case SE_RUNNING_OUT_OF_FREE_SPACE:
    case SE_SM_DUPLICATE_FOLDER:
    case SE_SM_SYNC_FOLDER_INSIDE_FOLDER:
    case SE_SM_PARENT_NESTED_FOLDER:
    case SE_SM_CHILD_NESTED_FOLDER:
      return Titled(code);
    case SE_SETTINGS_NO_ACCESS:
      return "Can't load/save the settings file. Restart required";
    case SE_NO_MANAGEMENT_SERVER_CONNECTION:
      return "No connection to Management Console";
    case SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT:
      return "Failed to connect to Management Console: wrong certificate fingerprint";
    case SE_STUCK_JOBS_ACTIVITY_ERROR:
      return "Agent underperforms on a certain operation";
    case SE_NO_PRIORITY_PEERS_ONLINE:
      return "The Agent cannot reach the configured main servers";
    case SE_CONFIG_DECRYPT_FAILED:
      return "Failed to unlock file";
    case SE_FS_NO_FOLDER:
      return "Can't open the destination folder.";
    case SE_FS_MALFORMED_CLOUD_PATH:
      return "Storage connectors location is invalid";
    case SE_SM_INVALID_SECRET:
      return "This secret is invalid.\nPlease generate a new secret or enter the secret for your "
             "shared folder.";
    case SE_SM_FOLDER_INSIDE_SYNC_FOLDER:
      return "You don't have enough permissions to share part of a read-only folder. Please "
             "choose another folder.";
    case SE_SM_INVALID_FOLDER_TYPE:
      return "Invalid folder type.";
  }
  return SyncErrorToName(code);
}

std::string SyncErrorToMessageWithDetail(SYNC_ERROR code, const std::string& detail) {
  if (detail.empty()) return SyncErrorToMessage(code);
  std::string text;
  FormatString(text, "%s: %s", SyncErrorToMessage(code), detail.c_str());
  return text;
}
