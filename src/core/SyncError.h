#pragma once

#include <cstdint>
#include <string>

// The agent's own error codes: 0, -1, and 1000000000000 + n for the others,
// each with an SE_* name. The numbers travel to the management console and
// the user interfaces, so they never change. Any thread; the values are
// constants.
using SYNC_ERROR = int64_t;

constexpr SYNC_ERROR SE_INVALID_ERROR = -1;
constexpr SYNC_ERROR SE_NO_ERROR = 0;
constexpr SYNC_ERROR SE_NO_NETWORK = 1000000000012;
constexpr SYNC_ERROR SE_NOT_ENOUGH_MEMORY = 1000000000015;
constexpr SYNC_ERROR SE_BIND_PORT_BUSY = 1000000000020;
constexpr SYNC_ERROR SE_RUNNING_OUT_OF_FREE_SPACE = 1000000000024;
constexpr SYNC_ERROR SE_SETTINGS_NO_ACCESS = 1000000000029;
constexpr SYNC_ERROR SE_NO_MANAGEMENT_SERVER_CONNECTION = 1000000000030;
constexpr SYNC_ERROR SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT = 1000000000031;
// A folder or transfer job that could not be set up; its record stays as stored.
constexpr SYNC_ERROR SE_SM_NOT_INITIALIZED = 1000000000207;
constexpr SYNC_ERROR SE_SM_TAGS_CONDITION = 1000000000212;
constexpr SYNC_ERROR SE_ENC_UNKNOWN_ERROR = 1000000036877;
constexpr SYNC_ERROR SE_ENC_PEER_VERIFY_ERROR = 1000000036879;
// What a connection reports when its failed encryption handler has no code.
constexpr SYNC_ERROR SE_ENC_TLS_ERROR = 1000000036884;
constexpr SYNC_ERROR SE_STUCK_JOBS_ACTIVITY_ERROR = 1000000036894;
constexpr SYNC_ERROR SE_NO_PRIORITY_PEERS_ONLINE = 1000000036919;
constexpr SYNC_ERROR SE_CONFIG_DECRYPT_FAILED = 1000000036925;
constexpr SYNC_ERROR SE_SL_SERVER_CONNECTION_LOST = 1000000036934;

// The code's SE_* name; the empty text for a number without a name.
const char* SyncErrorToName(SYNC_ERROR code);

// The user message of code: its own text, else its name; the empty text for
// SE_NO_ERROR and for a number without a name.
const char* SyncErrorToMessage(SYNC_ERROR code);

// The code's message, followed by ": " and the detail when there is one.
std::string SyncErrorToMessageWithDetail(SYNC_ERROR code, const std::string& detail);
