#pragma once

#include <cstdint>
#include <string>

// The agent's own error codes: SE_NO_ERROR (0), SE_INVALID_ERROR (-1, what a
// failed name look-up gives) and kSyncErrorBase + n for the others, each with
// an SE_* name. The numbers and names travel to peers, the management console
// and the stored transfer errors, so they never change. Any thread.
using SYNC_ERROR = int64_t;

constexpr SYNC_ERROR SE_INVALID_ERROR = -1;
constexpr SYNC_ERROR SE_NO_ERROR = 0;
constexpr SYNC_ERROR kSyncErrorBase = 1000000000000;

// Every named code: X(name, n, form, message) with the code kSyncErrorBase + n.
// form says how the user message is made:
//   kName         the name itself (message is empty)
//   kFixed        message as it stands
//   kTitled       message is a format whose one "%s" takes the product title
//   kLocal        the current text of message in the language table
//   kLocalTitled  the same, then filled with the product title as kTitled
// A number missing here has no name and no message of its own.
#define QM_SYNC_ERRORS(X)                                                                          \
  X(SE_MASK_NON_OVERLAP, 0, kName, "")                                                             \
  X(SE_INVALID_PARAMETER, 1, kName, "")                                                            \
  X(SE_OPERATION_DENIED, 2, kName, "")                                                             \
  X(SE_UNKNOWN_ERROR, 3, kName, "")                                                                \
  X(SE_UNMANAGED_FOLDER, 4, kName, "")                                                             \
  X(SE_NO_OWNER_PERMISSIONS, 5, kName, "")                                                         \
  X(SE_OPERATION_DELAYED, 6, kName, "")                                                            \
  X(SE_MISSING_REQUIRED_PARAMETER, 7, kName, "")                                                   \
  X(SE_INVALID_PARAMETER_VALUE, 8, kName, "")                                                      \
  X(SE_OBJECT_NOT_FOUND, 9, kName, "")                                                             \
  X(SE_OBJECT_EXISTS, 10, kName, "")                                                               \
  X(SE_NO_TRACKER_CONNECTION, 11, kFixed, "There's no connection to tracker")                      \
  X(SE_NO_NETWORK, 12, kFixed, "No network connection")                                            \
  X(SE_NO_TRACKER_LIST_ERROR, 13, kFixed, "There is no list of trackers")                          \
  X(SE_NO_RELAY_CONNECTION, 14, kFixed, "No connection to relay server")                           \
  X(SE_NOT_ENOUGH_MEMORY, 15, kFixed,                                                              \
    "The system the Quorvex Marlund Agent is installed on doesn't have enough memory to run "      \
    "efficiently. This may cause slower operations of the Quorvex Marlund Agent")                  \
  X(SE_OPERATION_ABORTED, 16, kName, "")                                                           \
  X(SE_POST_COMMAND_FAILED, 17, kFixed, "'After an agent completes downloading' script failed")    \
  X(SE_PRE_COMMAND_FAILED, 18, kFixed, "'Before file-indexing begins' script failed")              \
  X(SE_COMPLETE_COMMAND_FAILED, 19, kFixed,                                                        \
    "'After all agents complete downloading' script failed")                                       \
  X(SE_BIND_PORT_BUSY, 20, kFixed, "Bind port is busy")                                            \
  X(SE_NO_WARNING, 22, kName, "")                                                                  \
  X(SE_OPERATION_IS_QUEUED, 23, kName, "")                                                         \
  X(SE_RUNNING_OUT_OF_FREE_SPACE, 24, kTitled,                                                     \
    "Disk with storage is almost full. %s may fail to save its database files")                    \
  X(SE_MASTER_FOLDER_ERROR, 25, kName, "")                                                         \
  X(SE_RELAY_CONNECTION_ONLY, 27, kName, "")                                                       \
  X(SE_NO_ONLINE_PEERS, 28, kName, "")                                                             \
  X(SE_SETTINGS_NO_ACCESS, 29, kFixed, "Can't load/save the settings file. Restart required")      \
  X(SE_NO_MANAGEMENT_SERVER_CONNECTION, 30, kFixed, "No connection to Management Console")         \
  X(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, 31, kFixed,                                          \
    "Failed to connect to Management Console: wrong certificate fingerprint")                      \
  X(SE_SHUTTING_DOWN, 32, kName, "")                                                               \
  X(SE_TOO_MANY_OPEN_FILES, 33, kFixed, "Too many open files")                                     \
  X(SE_SCRIPT_STDERR, 34, kName, "")                                                               \
  X(SE_POLICY_JSON_ERROR, 35, kFixed, "Failed to parse policy JSON message")                       \
  X(SE_MANAGEMENT_SERVER_BAD_ADDRESS, 36, kFixed,                                                  \
    "Unable to connect to proxy via addresses configured in Proxy configuration")                  \
  X(SE_SCRIPT_ABORTED_DURING_SHUTDOWN, 37, kFixed,                                                 \
    "Script was aborted during shutdown of the agent")                                             \
  X(SE_CLEANUP_FAILED, 38, kFixed, "Cleanup failed")                                               \
  X(SE_PRE_MOVE_COMMAND_FAILED, 39, kFixed, "Pre-move command failed")                             \
  X(SE_MOVE_FILES_INPLACE_FAILED, 40, kName, "")                                                   \
  X(SE_FS_NO_FOLDER, 100, kLocal, "Can't open the destination folder.")                            \
  X(SE_FS_NO_PERMISSIONS, 101, kLocal, "Don't have permissions to write to the selected folder.")  \
  X(SE_FS_NOT_ENOUGH_FREE_SPACE, 102, kLocal, "Not enough free space on the drive.")               \
  X(SE_FS_NOT_MOUNTED_FOLDER, 103, kLocalTitled, "%s cannot identify the destination folder.")     \
  X(SE_FS_INVALID_FOLDER_OWNERSHIP, 104, kLocal,                                                   \
    "Destination folder cannot be identified. Would you like to reset ownership?")                 \
  X(SE_FS_FOLDER_NOT_EMPTY, 105, kLocal, "Destination folder is not empty. Add anyway?")           \
  X(SE_FS_RO_FOLDER_NOT_EMPTY, 106, kLocal,                                                        \
    "Destination folder is not empty and files could be overwritten.  Add anyway?")                \
  X(SE_FS_INVALID_MUTEX_FILE, 107, kName, "")                                                      \
  X(SE_FS_RESTRICTED_AREA, 108, kLocal, "Access to destination folder not permitted")              \
  X(SE_FS_FOLDER_EXISTS, 109, kLocal, "Destination folder already exists")                         \
  X(SE_FS_DATABASE_ERROR, 110, kLocal, "Database error.")                                          \
  X(SE_FS_ACCESS_REVOKED, 111, kName, "")                                                          \
  X(SE_FS_LOCKED_FILES, 112, kName, "")                                                            \
  X(SE_FS_CANNOT_WRITE_ACL, 113, kLocal, "FS permissions can't be applied.")                       \
  X(SE_FS_FILE_WAS_MODIFIED, 114, kName, "")                                                       \
  X(SE_FS_INVALIDATED_FILE, 115, kName, "")                                                        \
  X(SE_FS_CANNOT_READ_ACL, 116, kName, "")                                                         \
  X(SE_FS_CANNOT_SET_MODIFICATION_TIME, 117, kName, "")                                            \
  X(SE_FS_INVALID_FILENAME, 118, kName, "")                                                        \
  X(SE_FS_TOO_BIG_FILE, 119, kName, "")                                                            \
  X(SE_FS_FILE_PERMISSIONS_ERROR, 120, kName, "")                                                  \
  X(SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH, 121, kFixed,                                                 \
    "Changing folder path between storage connectors and local file system is not supported")      \
  X(SE_FS_MALFORMED_CLOUD_PATH, 122, kFixed, "Storage connectors location is invalid")             \
  X(SE_FS_TOO_MANY_SUBSCRIPTIONS, 123, kFixed,                                                     \
    "Agent run out of system notify watchers. Updated files will be uploaded only after periodic " \
    "folder rescan")                                                                               \
  X(SE_FS_CONFLICT_FILENAME, 124, kName, "")                                                       \
  X(SE_FS_UNSUPPORT_SYMLINK, 125, kFixed, "Job can't finish - symlink detected in job folder.")    \
  X(SE_FS_INVALID_PATH, 126, kFixed, "Invalid path")                                               \
  X(SE_FS_CLOUD_ERROR, 127, kFixed, "Cloud request failed")                                        \
  X(SE_FS_INVALID_MODIFICATION_TIME, 128, kFixed, "Invalid modification time")                     \
  X(SE_FS_INVALID_UNICODE_IN_FILE_NAME, 129, kFixed, "Invalid unicode in file name")               \
  X(SE_FS_CANT_LIST_FOLDER, 130, kFixed, "Can't list folder")                                      \
  X(SE_FS_DEHYDRATE_POSTPONED, 131, kFixed,                                                        \
    "Can't dehydrate file right now, it wasn't uploaded to reference peers yet")                   \
  X(SE_FS_CANNOT_READ_OWNER_GROUP_ACL, 132, kName, "")                                             \
  X(SE_FS_CANT_WRITE_FILE, 133, kFixed, "Can't write file")                                        \
  X(SE_FS_CANT_READ_FILE, 134, kFixed, "Can't read file")                                          \
  X(SE_FS_PLACEHOLDER_ERROR, 135, kFixed, "Placeholder error")                                     \
  X(SE_FS_CANT_MOVE_TO_ARCHIVE, 136, kFixed, "Can't move file to archive")                         \
  X(SE_FS_CANT_DELETE_ARCHIVE_FILE, 137, kFixed, "Can't remove file from archive")                 \
  X(SE_FS_CANT_MOVE_SUFFIX, 138, kFixed, "Can't move suffix")                                      \
  X(SE_FS_ERROR_CREATE_FILE, 139, kFixed, "Error creating file")                                   \
  X(SE_FS_EXCESSIVE_FUTURE_MODIFY_TIME, 140, kName, "")                                            \
  X(SE_FS_CLOUD_AGENT_BEING_THROTTLED, 141, kName, "")                                             \
  X(SE_FS_INVALID_SYMLINK, 142, kName, "")                                                         \
  X(SE_FS_CANT_WRITE_FS_META, 143, kName, "")                                                      \
  X(SE_FS_FILE_UPDATE_COLLISION, 144, kFixed, "File update collision")                             \
  X(SE_FS_FILE_CHANGED, 145, kName, "")                                                            \
  X(SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE, 146, kFixed,                                       \
    "File lock rejected due to access race")                                                       \
  X(SE_SM_DUPLICATE_FOLDER, 200, kLocalTitled, "Selected folder is already added to %s.")          \
  X(SE_SM_INVALID_SECRET, 201, kLocal,                                                             \
    "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared "   \
    "folder.")                                                                                     \
  X(SE_SM_SYNC_FOLDER_INSIDE_FOLDER, 202, kLocalTitled,                                            \
    "This folder cannot be added to %s. It contains a folder that is already syncing.")            \
  X(SE_SM_FOLDER_INSIDE_SYNC_FOLDER, 203, kLocalTitled,                                            \
    "You don't have enough permissions to share part of a read-only folder. Please choose "        \
    "another folder.")                                                                             \
  X(SE_SM_INVALID_FOLDER_TYPE, 204, kLocal, "Invalid folder type.")                                \
  X(SE_SM_NO_IDENTITY, 205, kName, "")                                                             \
  X(SE_SM_PARENT_NESTED_FOLDER, 206, kLocalTitled,                                                 \
    "This folder cannot be added to %s. Its parent folder has conflicting Selective Sync mode "    \
    "within another job.")                                                                         \
  X(SE_SM_NOT_INITIALIZED, 207, kName, "")                                                         \
  X(SE_SM_CHILD_NESTED_FOLDER, 208, kLocalTitled,                                                  \
    "This folder cannot be added to %s. Its nested folder has conflicting Selective Sync mode "    \
    "within another job.")                                                                         \
  X(SE_SM_INVALID_IDENTITY, 209, kName, "")                                                        \
  X(SE_SM_SYNC_FOLDER_DELETE_PENDING, 210, kFixed, "Folder is awaiting removal")                   \
  X(SE_SM_SCRIPTS_ARE_FORBIDDEN, 211, kFixed, "Running scripts is not allowed by the user")        \
  X(SE_SM_TAGS_CONDITION, 212, kName, "")                                                          \
  X(SE_MC_EXCESSIVE_TIME_DIFF, 300, kFixed, "Excessive time difference")                           \
  X(SE_MC_INVALID_MESSAGE, 301, kName, "")                                                         \
  X(SE_MC_INVALID_HASH, 302, kName, "")                                                            \
  X(SE_MC_INVALID_OR_MISSING_PARAMETER, 303, kName, "")                                            \
  X(SE_MC_DICTIONARY_CREATION_ERROR, 304, kName, "")                                               \
  X(SE_MC_FILE_ENTRY_CREATION_ERROR, 305, kName, "")                                               \
  X(SE_MC_BAD_SIGNATURE, 306, kName, "")                                                           \
  X(SE_MC_HASH_CHANGED_DURING_MERGE, 307, kName, "")                                               \
  X(SE_MC_INVALID_ACL, 308, kName, "")                                                             \
  X(SE_MC_INCOMPATIBLE_SETTINGS, 309, kName, "")                                                   \
  X(SE_SD_SEVERAL_FOLDERS_SELECTED, 400, kFixed,                                                   \
    "Only one folder at a time may be selected to share")                                          \
  X(SE_SD_DIRECTORY_NOT_EXISTS, 401, kFixed, "Directory does not exist")                           \
  X(SE_SD_OPERATION_DELAYED, 402, kFixed, "The operation will be performed later")                 \
  X(SE_SD_CANT_SHARE_PENDING_FOLDER, 403, kFixed, "Can not share pending folder")                  \
  X(SE_SD_SYNC_FOLDER_NOT_FOUND, 404, kFixed, "Can't find Sync folder for path")                   \
  X(SE_SD_SYNC_PATH_NOT_FOUND, 405, kFixed, "Can't find Sync path")                                \
  X(SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES, 406, kName, "")                                          \
  X(SE_SD_SS_FOLDER_IS_DISABLED, 407, kName, "")                                                   \
  X(SE_SD_SS_FOLDER_IS_PAUSED, 408, kName, "")                                                     \
  X(SE_SD_SS_FOLDER_IS_SYNCING, 409, kName, "")                                                    \
  X(SE_SD_SS_UNKNOWN_PLACEHOLDER, 410, kName, "")                                                  \
  X(SE_SD_SS_INCORRECT_PLACEHOLDER, 411, kName, "")                                                \
  X(SE_SD_CANT_SHARE_ITEMS, 412, kFixed, "Only files and folders can be shared")                   \
  X(SE_WU_PASSWORD_MISMATCH, 502, kName, "")                                                       \
  X(SE_WU_PASSWORD_EMPTY, 503, kName, "")                                                          \
  X(SE_WU_MISSING_USERNAME, 504, kName, "")                                                        \
  X(SE_WU_TOO_MANY_CONNECTIONS, 505, kName, "")                                                    \
  X(SE_WU_CONNECTION_NOT_INITIALIZED, 506, kName, "")                                              \
  X(SE_MF_ALREADY_EXISTS, 601, kName, "")                                                          \
  X(SE_MF_NOT_EXISTS, 602, kFixed, "Master folder does not exist.")                                \
  X(SE_MF_INCOMPATIBLE_DEVICE, 603, kName, "")                                                     \
  X(SE_SL_INVALID_LINK, 800, kLocal, "Invalid link")                                               \
  X(SE_SL_UNSUPPORTED_VERSION, 801, kName, "")                                                     \
  X(SE_TRACKER_NOT_RESPONDING, 32769, kName, "")                                                   \
  X(SE_TRACKER_CONNECTION_CLOSED, 32770, kName, "")                                                \
  X(SE_RATE_LIMIT_TOO_LOW_FOR_UDP, 36865, kName, "")                                               \
  X(SE_NET_TUNNEL_COMPRESSION_MISCONFIG, 36866, kName, "")                                         \
  X(SE_NET_TIMEOUT, 36867, kName, "")                                                              \
  X(SE_NET_TCP_ERROR, 36868, kName, "")                                                            \
  X(SE_NET_UTP_ERROR, 36869, kName, "")                                                            \
  X(SE_NET_UTP2_ERROR, 36870, kName, "")                                                           \
  X(SE_NET_COMPRESSION_ERROR, 36871, kName, "")                                                    \
  X(SE_NET_STREAM_ERROR, 36872, kName, "")                                                         \
  X(SE_NET_PROTOCOL_DISABLED, 36873, kFixed, "Protocol disabled")                                  \
  X(SE_NET_PEER_DISALLOWED, 36874, kFixed, "Peer disallowed")                                      \
  X(SE_NET_REQUEST_RESTART, 36875, kName, "")                                                      \
  X(SE_NET_RESTART, 36876, kName, "")                                                              \
  X(SE_ENC_UNKNOWN_ERROR, 36877, kName, "")                                                        \
  X(SE_ENC_FORBIDDEN_BY_REMOTE, 36878, kName, "")                                                  \
  X(SE_ENC_PEER_VERIFY_ERROR, 36879, kName, "")                                                    \
  X(SE_ENC_NEGOTIATION_ERROR, 36880, kName, "")                                                    \
  X(SE_ENC_UNKNOWN_SHARE_ERROR, 36881, kName, "")                                                  \
  X(SE_ENC_FATAL_ERROR, 36882, kName, "")                                                          \
  X(SE_ENC_SRP_ERROR, 36883, kName, "")                                                            \
  X(SE_ENC_TLS_ERROR, 36884, kName, "")                                                            \
  X(SE_HTTP_API_INIT_ERROR, 36885, kName, "")                                                      \
  X(SE_HTTP_UI_INIT_ERROR, 36886, kName, "")                                                       \
  X(SE_HTTP_CLIENT_ERROR, 36887, kFixed, "HTTP client error")                                      \
  X(SE_HTTP_CLIENT_INCOMPLETE_HEADER, 36888, kFixed, "Incomplete HTTP header")                     \
  X(SE_HTTP_CLIENT_INCOMPLETE_BODY, 36889, kFixed, "Incomplete HTTP response body")                \
  X(SE_NET_UTP3_ERROR, 36890, kName, "")                                                           \
  X(SE_SYNC_ID_ACCESS_DENIED, 36891, kFixed,                                                       \
    "Failed to create identifying .sync/ID file for this shared folder")                           \
  X(SE_SYNC_ID_DELETED, 36892, kFixed, "Share's identifying .sync/ID file is missing")             \
  X(SE_SYNC_ID_CORRUPTED, 36893, kFixed, "Share's identifying .sync/ID file is broken")            \
  X(SE_STUCK_JOBS_ACTIVITY_ERROR, 36894, kFixed, "Agent underperforms on a certain operation")     \
  X(SE_FILE_ENTRY, 36895, kFixed, "Can't download file")                                           \
  X(SE_CONNECTION_THROTTLING, 36896, kFixed,                                                       \
    "Connection disabled temporarily, too many recent disconnects")                                \
  X(SE_CONNECTION_EOF, 36897, kFixed, "Connection closed")                                         \
  X(SE_CF_API_NOT_AVAILABLE, 36898, kFixed, "Cloud Filter API is not available")                   \
  X(SE_CF_REGISTRY_INIT_FAILED, 36899, kFixed, "Failed to initialize sync root manager registry")  \
  X(SE_CF_FAILED_TO_REGISTER, 36900, kFixed, "Failed to register sync root")                       \
  X(SE_CF_FAILED_TO_CONNECT, 36901, kFixed, "Failed to connect to sync root")                      \
  X(SE_CF_FAILED_TO_DISCONNECT, 36902, kFixed, "Failed to disconnect from sync root")              \
  X(SE_CF_FAILED_TO_UNREGISTER, 36903, kFixed, "Failed to unregister sync root")                   \
  X(SE_NET_DNS_LOOKUP_FAILED, 36904, kFixed, "Name resolution failed")                             \
  X(SE_FUSE_MOUNT_FAILED, 36905, kFixed, "Failed to mount the folder on the chosen path")          \
  X(SE_FUSE_UNMOUNTED, 36906, kFixed,                                                              \
    "The folder location was unexpectedly unmounted. Restart the Agent")                           \
  X(SE_FUSE_ALREADY_MOUNTED, 36907, kFixed, "There’s already a folder mounted on the chosen path") \
  X(SE_FUSE_MOUNT_NOT_EMPTY, 36908, kFixed,                                                        \
    "Cannot mount folder: the chosen path location is not empty")                                  \
  X(SE_FUSE_WAITING_KEXT, 36909, kFixed, "Waiting for system extensions to be allowed")            \
  X(SE_FUSE_CHANGING_MOUNTPOINT_FORBIDDEN, 36910, kFixed,                                          \
    "Changing the mountpoint for Selective Sync folder is not supported")                          \
  X(SE_FUSE_APPS_PREVENT_UNMOUNT, 36911, kName, "")                                                \
  X(SE_FUSE_RESTRICTED_AREA, 36912, kFixed,                                                        \
    "It's not possible to create a folder inside the mountpoint. Choose another location.")        \
  X(SE_LOGFILE_ERROR, 36913, kFixed, "Failed writing to log file")                                 \
  X(SE_FILENAME_PRIORITY_ERROR, 36914, kFixed, "Invalid regex rules")                              \
  X(SE_PEERS_POLICY_INVALID_USE, 36915, kFixed,                                                    \
    "Mutually exclusive peers connectivity options are set")                                       \
  X(SE_TORRENT_INIT_ERROR, 36916, kName, "")                                                       \
  X(SE_TORRENT_FILE_CANT_SEED, 36917, kName, "")                                                   \
  X(SE_TORRENT_FILE_NOT_FOUND, 36918, kName, "")                                                   \
  X(SE_NO_PRIORITY_PEERS_ONLINE, 36919, kFixed,                                                    \
    "The Agent cannot reach the configured main servers")                                          \
  X(SE_POST_DOWNLOAD_ERROR, 36920, kName, "")                                                      \
  X(SE_RECHECK_SUFFIX_FILE, 36921, kName, "")                                                      \
  X(SE_RECHECK_FILE, 36922, kName, "")                                                             \
  X(SE_WRITE_FILE, 36923, kName, "")                                                               \
  X(SE_INACTIVE_TORRENT_TIMEOUT, 36924, kName, "")                                                 \
  X(SE_CONFIG_DECRYPT_FAILED, 36925, kFixed, "Failed to unlock file")                              \
  X(SE_CLUSTER_NOT_APPROVED_BY_LEADER, 36926, kName, "")                                           \
  X(SE_CLUSTER_BAD_CONFIG, 36927, kName, "")                                                       \
  X(SE_CLUSTER_VERSION_IS_OLD, 36928, kName, "")                                                   \
  X(SE_FS_NOTIFICATIONS_LOST, 36929, kName, "")                                                    \
  X(SE_FS_ATIME_UPDATE_DISABLED, 36930, kFixed,                                                    \
    "Recording of files' access time is not enabled on the Windows OS where the Agent is "         \
    "installed. Cache cleanup policy may work unexpectedly.")                                      \
  X(SE_FOLLOWER_USES_DIFFERENT_STORAGE, 36931, kFixed,                                             \
    "Storage path is misconfigured for High Availability group: agents are not synchronizing the " \
    "same storage.Please check storage mounting configuration.")                                   \
  X(SE_NET_GOT_BETTER_TUNNEL, 36932, kName, "")                                                    \
  X(SE_SL_DRIVER_ERROR, 36933, kName, "")                                                          \
  X(SE_SL_SERVER_CONNECTION_LOST, 36934, kName, "")

#define QM_DEFINE_SYNC_ERROR(name, n, form, message) \
  constexpr SYNC_ERROR name = kSyncErrorBase + (n);
QM_SYNC_ERRORS(QM_DEFINE_SYNC_ERROR)
#undef QM_DEFINE_SYNC_ERROR

// The code's SE_* name; the empty text for a number without a name.
const char* SyncErrorToName(SYNC_ERROR code);

// The code's user message, made now, so a language change shows in the next
// call: its own text when it has one, else its name; the empty text for
// SE_NO_ERROR; "Unknown error <code as unsigned 64-bit decimal>" (translated)
// for a number without a name.
std::string SyncErrorToMessage(SYNC_ERROR code);

// The code of a name, compared byte by byte and case-sensitively;
// SE_INVALID_ERROR for any text that is not one of the names.
SYNC_ERROR SyncErrorFromName(const char* name);

// The code's message, followed by ": " and the detail when there is one.
std::string SyncErrorToMessageWithDetail(SYNC_ERROR code, const std::string& detail);
