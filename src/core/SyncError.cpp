#include "core/SyncError.h"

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
    {SE_SM_NOT_INITIALIZED, "SE_SM_NOT_INITIALIZED"},
    {SE_SM_TAGS_CONDITION, "SE_SM_TAGS_CONDITION"},
    {SE_ENC_UNKNOWN_ERROR, "SE_ENC_UNKNOWN_ERROR"},
    {SE_ENC_PEER_VERIFY_ERROR, "SE_ENC_PEER_VERIFY_ERROR"},
    {SE_ENC_TLS_ERROR, "SE_ENC_TLS_ERROR"},
    {SE_STUCK_JOBS_ACTIVITY_ERROR, "SE_STUCK_JOBS_ACTIVITY_ERROR"},
    {SE_NO_PRIORITY_PEERS_ONLINE, "SE_NO_PRIORITY_PEERS_ONLINE"},
    {SE_CONFIG_DECRYPT_FAILED, "SE_CONFIG_DECRYPT_FAILED"},
    {SE_SL_SERVER_CONNECTION_LOST, "SE_SL_SERVER_CONNECTION_LOST"},
};

std::string WithProductTitle(const char* format) {
  std::string text;
  FormatString(text, format, std::string(GetProductTitle()).c_str());
  return text;
}

// The message names the product, whose title the proxy role changes; each
// role's text is made on its first use in that role.
const char* FreeSpaceMessage() {
  static constexpr const char* kFormat =
      "Disk with storage is almost full. %s may fail to save its database files";
  if (IsProxyRole()) {
    static const std::string proxyText = WithProductTitle(kFormat);
    return proxyText.c_str();
  }
  static const std::string agentText = WithProductTitle(kFormat);
  return agentText.c_str();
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
      return FreeSpaceMessage();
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
  }
  return SyncErrorToName(code);
}

std::string SyncErrorToMessageWithDetail(SYNC_ERROR code, const std::string& detail) {
  if (detail.empty()) return SyncErrorToMessage(code);
  std::string text;
  FormatString(text, "%s: %s", SyncErrorToMessage(code), detail.c_str());
  return text;
}
