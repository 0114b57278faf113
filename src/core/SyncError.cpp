#include "core/SyncError.h"

namespace {

struct NamedCode {
  SYNC_ERROR code;
  const char* name;
};

constexpr NamedCode kNames[] = {
    {SE_INVALID_ERROR, "SE_INVALID_ERROR"},
    {SE_NO_ERROR, "SE_NO_ERROR"},
    {SE_BIND_PORT_BUSY, "SE_BIND_PORT_BUSY"},
    {SE_SETTINGS_NO_ACCESS, "SE_SETTINGS_NO_ACCESS"},
    {SE_SM_NOT_INITIALIZED, "SE_SM_NOT_INITIALIZED"},
    {SE_ENC_UNKNOWN_ERROR, "SE_ENC_UNKNOWN_ERROR"},
    {SE_ENC_PEER_VERIFY_ERROR, "SE_ENC_PEER_VERIFY_ERROR"},
    {SE_ENC_TLS_ERROR, "SE_ENC_TLS_ERROR"},
    {SE_CONFIG_DECRYPT_FAILED, "SE_CONFIG_DECRYPT_FAILED"},
};

}  // namespace

const char* SyncErrorToName(SYNC_ERROR code) {
  for (const NamedCode& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return "";
}

const char* SyncErrorToMessage(SYNC_ERROR code) {
  switch (code) {
    case SE_BIND_PORT_BUSY:
      return "Bind port is busy";
    case SE_SETTINGS_NO_ACCESS:
      return "Can't load/save the settings file. Restart required";
    case SE_CONFIG_DECRYPT_FAILED:
      return "Failed to unlock file";
  }
  return "";
}
