#pragma once

#include "core/SettingDescriptor.h"

// The keys of the settings store, one row each: X(type, variable, key name,
// default, groups, value check). The type is a SettingType without its prefix;
// the variable is the key name with "." turned into "_"; the default is a
// number for the integer and boolean types (1 is true) and a text, or nullptr
// for the empty text, for the text types; groups are kU (a restricted caller
// may change the key), kC (console), kA (advanced) and kR (core restart).
// Row order is key-id order and the order of every listing of the keys.

// Table 0, the core keys.
#define QM_CORE_SETTING_KEYS(X)                                                                   \
  X(INT64, install_time, "install_time", 0, 0, nullptr)                                           \
  X(INT64, offer_last_shown, "offer_last_shown", 0, 0, nullptr)                                   \
  X(INT32, offers_shown, "offers_shown", 0, 0, nullptr)                                           \
  X(INT32, offers_opened, "offers_opened", 0, 0, nullptr)                                         \
  X(INT32, offers_last_id, "offers_last_id", 0, 0, nullptr)                                       \
  X(CSTRING, share_link_server, "share_link_server", kShareLinkServer, 0, nullptr)                \
  X(BOOL, show_share_file_dialog, "show_share_file_dialog", 1, 0, nullptr)                        \
  X(INT32, share_file_ttl, "share_file_ttl", 3, kA, ValidateDays)                                 \
  X(CSTRING, files_default_path, "files_default_path", nullptr, kC, nullptr)                      \
  X(INT64, ui_version, "ui_version", 0, 0, nullptr)                                               \
  X(CSTRING, webui_local_storage, "webui_local_storage", nullptr, 0, nullptr)                     \
  X(BOOL, show_copy_key, "show_copy_key", 0, 0, nullptr)                                          \
  X(BOOL, delete_from_remote_notified, "delete_from_remote_notified", 0, 0, nullptr)              \
  X(CSTRING, install_path_folder, "install_path_folder", nullptr, 0, nullptr)                     \
  X(CSTRING, install_path_text, "install_path_text", nullptr, 0, nullptr)                         \
  X(CSTRING, install_path_image, "install_path_image", nullptr, 0, nullptr)                       \
  X(BLOB_FIXED, mainWndLocation, "mainWndLocation", 0, 0, nullptr)                                \
  X(CSTRING, folders_storage_path, "folders_storage_path", nullptr, kC, nullptr)                  \
  X(CSTRING, downloads_folder_path, "downloads_folder_path", nullptr, kC | kR, nullptr)           \
  X(CSTRING, user_profile_folder_path, "user_profile_folder_path", nullptr, kC, nullptr)          \
  X(CSTRING, home_folder_path, "home_folder_path", nullptr, kC | kR, nullptr)                     \
  X(INT32, md_update_interval, "md_update_interval", 300, kC, nullptr)                            \
  X(INT32, md_last_seen_update_interval, "md_last_seen_update_interval", 86400, 0, nullptr)       \
  X(BOOL, md_auto_add_folders, "md_auto_add_folders", 1, 0, nullptr)                              \
  X(BOOL, send_statistics, "send_statistics", 0, kA, nullptr)                                     \
  X(BOOL, is_aod, "is_aod", 1, 0, nullptr)                                                        \
  X(INT64, history_time_limit, "history_time_limit", 30, 0, nullptr)                              \
  X(INT64, history_log_size, "history_log_size", 100, 0, nullptr)                                 \
  X(BOOL, enable_history_reporter, "enable_history_reporter", 1, kA | kR, nullptr)                \
  X(INT32, skipped_version, "skipped_version", 0, 0, nullptr)                                     \
  X(BOOL, disable_remove_from_all_devices, "disable_remove_from_all_devices", 0, kA, nullptr)     \
  X(INT32, md_device_expiration_time, "md_device_expiration_time", 2592000, kC, nullptr)          \
  X(CSTRING, vendor, "vendor", nullptr, kC, nullptr)                                              \
  X(BOOL, confirm_exit, "confirm_exit", 1, 0, nullptr)                                            \
  X(BOOL, close_to_tray, "close_to_tray", 1, 0, nullptr)                                          \
  X(BOOL, minimize_to_tray, "minimize_to_tray", 1, 0, nullptr)                                    \
  X(BOOL, start_minimized, "start_minimized", 1, 0, nullptr)                                      \
  X(BOOL, tray_activate, "tray_activate", 1, 0, nullptr)                                          \
  X(BOOL, tray_show, "tray.show", 1, 0, nullptr)                                                  \
  X(BOOL, tray_single_click, "tray.single_click", 0, 0, nullptr)                                  \
  X(BOOL, activate_on_file, "activate_on_file", 1, 0, nullptr)                                    \
  X(BOOL, silent_auto_updates, "silent_auto_updates", 0, 0, nullptr)                              \
  X(BOOL, check_assoc_on_start, "check_assoc_on_start", 1, 0, nullptr)                            \
  X(BOOL, gui_report_problems, "gui.report_problems", 1, 0, nullptr)                              \
  X(BOOL, check_update, "check_update", 0, kU | kC, nullptr)                                      \
  X(BOOL, display_new_version, "display_new_version", 1, kU, nullptr)                             \
  X(BOOL, check_update_beta, "check_update_beta", 0, kU, nullptr)                                 \
  X(BOOL, anoninfo, "anoninfo", 1, kU, nullptr)                                                   \
  X(INT64, tu, "tu", 0, 0, nullptr)                                                               \
  X(INT64, td, "td", 0, 0, nullptr)                                                               \
  X(INT32, fd, "fd", 0, 0, nullptr)                                                               \
  X(INT64, rt, "rt", 0, 0, nullptr)                                                               \
  X(INT32, st, "st", 0, 0, nullptr)                                                               \
  X(INT32, v, "v", 0, 0, nullptr)                                                                 \
  X(INT64, lit, "lit", 0, 0, nullptr)                                                             \
  X(INT64, lit_remote, "lit_remote", 0, 0, nullptr)                                               \
  X(INT64, fgt, "fgt", 0, 0, nullptr)                                                             \
  X(INT64, born_on, "born_on", 0, 0, nullptr)                                                     \
  X(INT64, born_on_remote, "born_on_remote", 0, 0, nullptr)                                       \
  X(INT32, language, "language", -1, kU, nullptr)                                                 \
  X(BOOL, notify_complete, "notify_complete", 1, kA, nullptr)                                     \
  X(INT32, gui_update_rate, "gui.update_rate", 1000, kU, ValidateUpdateRate)                      \
  X(BOOL, gui_use_bits, "gui.use_bits", 1, kC, nullptr)                                           \
  X(CSTRING, exe_path, "exe_path", nullptr, 0, nullptr)                                           \
  X(INT32, runs_since_born, "runs_since_born", 0, 0, nullptr)                                     \
  X(INT32, runtime_since_born, "runtime_since_born", 0, 0, nullptr)                               \
  X(INT32, initial_install_version, "initial_install_version", 0, kC, nullptr)                    \
  X(BOOL, is_email_set, "is_email_set", 0, 0, nullptr)                                            \
  X(BOOL, is_firstrun_window_shown, "is_firstrun_window_shown", 0, 0, nullptr)                    \
  X(BOOL, is_webui_language_set, "is_webui_language_set", 0, 0, nullptr)                          \
  X(BOOL, is_webui_credentials_set, "is_webui_credentials_set", 0, 0, nullptr)                    \
  X(INT32, agreed_userterms_version, "agreed_userterms_version", 0, 0, nullptr)                   \
  X(INT32, campaign_code, "campaign_code", 0, 0, nullptr)                                         \
  X(RAW, computer_id, "computer_id", nullptr, 0, nullptr)                                         \
  X(BLOB, peer_id, "peer_id", 0, 0, nullptr)                                                      \
  X(CSTRING, tracker_mode, "tracker_mode", "lb", kC, Tracker::ValidateTrackerMode)                  \
  X(BOOL, service_folders_use_relay, "service_folders.use_relay", 1, kC, nullptr)                 \
  X(BOOL, service_folders_use_tracker, "service_folders.use_tracker", 1, kC, nullptr)             \
  X(BOOL, service_folders_use_lan_broadcast, "service_folders.use_lan_broadcast", 1, kC, nullptr) \
  X(CSTRING, service_folders_known_hosts, "service_folders.known_hosts", nullptr, kC, nullptr)    \
  X(INT32, peer_expiration_days, "peer_expiration_days", 1, kA, ValidateNonNegative)              \
  X(INT32, logger_mask, "logger_mask", -1, kU, ValidateByte)                                      \
  X(INT64, log_size, "log_size", 1000, kA, nullptr)                                               \
  X(INT32, free_space_warning_threshold, "free_space_warning_threshold", 1024, kA, nullptr)       \
  X(INT32, log_ttl, "log_ttl", 90, kA, nullptr)                                                   \
  X(INT32, max_compressed_logs, "max_compressed_logs", 100, kA, nullptr)                          \
  X(BOOL, profiler_enabled, "profiler_enabled", 0, kA, nullptr)                                   \
  X(INT32, config_refresh_interval, "config_refresh_interval", 3600, kA, nullptr)                 \
  X(INT32, config_save_interval, "config_save_interval", 600, kA, nullptr)                        \
  X(INT32, settings_saved_systime, "settings_saved_systime", 0, 0, nullptr)                       \
  X(BOOL, disk_low_priority, "disk_low_priority", 0, kA | kR, nullptr)                            \
  X(INT64, diskio_cache_limit, "diskio_cache_limit", 500, kC | kR, nullptr)                       \
  X(INT32, hashing_memory_limit, "hashing_memory_limit", 128, kC, nullptr)                        \
  X(INT32, worker_threads_count, "worker_threads_count", 0, kA | kR, nullptr)                     \
  X(BOOL, show_service_disk_thread, "show_service_disk_thread", 0, kA, nullptr)                   \
  X(BOOL, enable_warning_no_source, "enable_warning_no_source", 1, kA, nullptr)                   \
  X(BOOL, upnp, "upnp", 1, kU, nullptr)                                                           \
  X(STDSTRING, upnp_cached_host, "upnp_cached_host", nullptr, kC, nullptr)                        \
  X(INT32, upnp_external_tcp_port, "upnp.external_tcp_port", 0, 0, nullptr)                       \
  X(INT32, upnp_external_udp_port, "upnp.external_udp_port", 0, 0, nullptr)                       \
  X(STDSTRING, upnp_external_ip, "upnp.external_ip", nullptr, 0, nullptr)                         \
  X(BOOL, net_enable_api, "net.enable_api", 0, kC, nullptr)                                       \
  X(CSTRING, net_bind_ip, "net.bind_ip", nullptr, kU, nullptr)                                    \
  X(CSTRING, net_outgoing_ip, "net.outgoing_ip", nullptr, kU, nullptr)                            \
  X(INT32, net_outgoing_port, "net.outgoing_port", 0, kU, ValidatePort)                           \
  X(INT32, net_outgoing_max_port, "net.outgoing_max_port", 0, kU, ValidatePort)                   \
  X(BOOL, net_upnp_tcp_only, "net.upnp_tcp_only", 0, kU, nullptr)                                 \
  X(BOOL, net_disable_ipv4, "net.disable_ipv4", 0, kU | kC, nullptr)                              \
  X(BOOL, net_disable_ipv6, "net.disable_ipv6", 1, kU | kC, nullptr)                              \
  X(BOOL, net_disable_incoming_ipv6, "net.disable_incoming_ipv6", 0, kU | kC | kR, nullptr)       \
  X(CSTRING, net_friendly_name, "net.friendly_name", nullptr, kU, nullptr)                        \
  X(BOOL, net_allow_lan_connections, "net.allow_lan_connections", 1, kC, nullptr)                 \
  X(BOOL, net_enable_utp2, "net.enable_utp2", 1, kA, nullptr)                                     \
  X(INT64, net_utp2_limit, "net.utp2_limit", 0, kC, nullptr)                                      \
  X(CSTRING, net_utp2_congestion, "net.utp2_congestion", "wan", kC, ValidateUtp2Congestion)       \
  X(INT64, net_utp2_max_rate, "net.utp2_max_rate", 125829120, kC, ValidateInt32Range)             \
  X(INT64, net_utp2_initial_rate, "net.utp2_initial_rate", 10000000, kC, ValidateInt32Range)      \
  X(INT64, net_utp2_rtt_correction, "net.utp2_rtt_correction", 10000, kC, ValidateInt32Range)     \
  X(INT64, net_utp2_min_rate, "net.utp2_min_rate", 262144, kC, ValidateInt32Range)                \
  X(INT64, net_utp2_max_loss, "net.utp2_max_loss", 50, kC, ValidateInt32Range)                    \
  X(INT32, max_dl_rate, "max_dl_rate", 0, kU, ValidateNonNegative)                                \
  X(INT32, max_ul_rate, "max_ul_rate", 0, kU, ValidateNonNegative)                                \
  X(BOOL, rate_limit_local_peers, "rate_limit_local_peers", 0, kU | kA, nullptr)                  \
  X(BOOL, only_proxied_conns, "only_proxied_conns", 0, kU, nullptr)                               \
  X(BOOL, no_local_dns, "no_local_dns", 0, kU, nullptr)                                           \
  X(CSTRING, bind_interface, "bind_interface", nullptr, kA, ValidateBindInterface)                \
  X(BOOL, use_only_bind_interface, "use_only_bind_interface", 0, kA, nullptr)                     \
  X(INT32, bind_port, "bind_port", 0, kU, ValidatePort)                                           \
  X(INT32, actual_bind_port, "actual_bind_port", 0, 0, ValidatePort)                              \
  X(BOOL, rand_port_on_start, "rand_port_on_start", 0, kU, nullptr)                               \
  X(INT32, external_port, "external_port", 0, kA, ValidatePort)                                   \
  X(BOOL, allow_untrusted_https, "allow_untrusted_https", 0, kC, nullptr)                         \
  X(BLOB, selfcert, "selfcert", 0, 0, nullptr)                                                    \
  X(INT32, max_packet_size, "max_packet_size", 32, kA, nullptr)                                   \
  X(BOOL, pex, "pex", 1, kC, nullptr)                                                             \
  X(INT32, max_chunk_size, "max_chunk_size", 262144, kC, nullptr)                                 \
  X(INT32, partial_piece_ttl, "partial_piece_ttl", 86400, kC, nullptr)                            \
  X(INT32, max_torrent_metadata_size, "max_torrent_metadata_size", 128, kA, nullptr)              \
  X(INT32, transfer_peers_limit, "transfer_peers_limit", 50, kC, ValidateNonNegative)             \
  X(INT32, max_active_uploads, "max_active_uploads", 2000, kC, ValidatePositive)                  \
  X(INT32, sync_max_time_diff, "sync_max_time_diff", 600, kA, nullptr)                            \
  X(BOOL, ignore_mtime_assign_errors, "ignore_mtime_assign_errors", 0, kA, nullptr)               \
  X(BOOL, enable_placeholders, "enable_placeholders", 0, kC, nullptr)                             \
  X(BOOL, advanced_preallocate, "advanced_preallocate", 0, kC, nullptr)                           \
  X(BOOL, unbuffered_io, "unbuffered_io", 0, kC, nullptr)                                         \
  X(BOOL, managed_selective_sync, "managed_selective_sync", 0, kC, nullptr)                       \
  X(INT64, direct_torrent_max_file_size, "direct_torrent_max_file_size", 10485760, kC | kR,       \
    nullptr)                                                                                      \
  X(INT32, max_running_scripts, "max_running_scripts", 32, kC, nullptr)                           \
  X(BOOL, collect_stats, "collect_stats", 1, kC, nullptr)                                         \
  X(INT64, marlund_cpu_max_cache_size, "marlund_cpu_max_cache_size", 52428800, kC | kR, nullptr)

// Table 1, the web UI keys.
#define QM_WEBUI_SETTING_KEYS(X)                                                           \
  X(INT8, webui_enable, "webui.enable", 1, 0, ValidateZeroOrOne)                           \
  X(BOOL, webui_token_auth, "webui.token_auth", 1, kU, nullptr)                            \
  X(RAW, webui_username, "webui.username", "admin", kU, HttpServer::ValidateWebUIUsername) \
  X(RAW, webui_password, "webui.password", nullptr, kU, nullptr)                           \
  X(BLOB, webui_hashword, "webui.hashword", 0, 0, nullptr)                                 \
  X(RAW, webui_salt, "webui.salt", nullptr, 0, nullptr)                                    \
  X(RAW, webui_restrict, "webui.restrict", nullptr, kU, HttpServer::ValidateWebUIRestrict) \
  X(INT32, webui_port, "webui.port", 8888, kU, ValidatePort)                               \
  X(INT8, webui_only_localhost, "webui.only_localhost", 1, 0, ValidateZeroOrOne)           \
  X(RAW, webui_update_message, "webui.update_message", nullptr, 0, nullptr)

#define QM_SETTING_VARIABLE(type, variable, name, defaultValue, groups, validator) \
  SettingVariable<SETTING_##type> variable;

// The process-wide variables of the store's keys, read directly by the code
// that uses a key: CoreSettings().bind_port. Integer and boolean variables are
// atomic words; texts and blobs are SettingValues. Any thread. Every variable
// is zero or empty until the store's first load.
struct CoreSettingsRecord {
  QM_CORE_SETTING_KEYS(QM_SETTING_VARIABLE)
};

struct WebUISettingsRecord {
  QM_WEBUI_SETTING_KEYS(QM_SETTING_VARIABLE)
};

#undef QM_SETTING_VARIABLE

// The records of the two tables; made on first use and never destroyed.
CoreSettingsRecord& CoreSettings();
WebUISettingsRecord& WebUISettings();
