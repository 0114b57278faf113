#pragma once

#include <cstdint>

// The category bits of the masked log calls (Log.h), one per component. A
// call passes the category of the line it writes, or a detail bit together
// with the category that the detail refines; the log mask of DebugOptions
// says which of them are written. A bit means the same thing everywhere: the
// bits are what users put into debug.txt to ask for a component's lines.
namespace LogCategory {

// Peers, folder lines about one peer, trackers, the relay, UDP, the HTTP
// client, task scheduling and the core thread's load line.
inline constexpr uint32_t kNetwork = 0x00000001;
// Files controllers, transfer files, cloud handles, the trash, folder
// mutexes, clean-up jobs, system resources, file policies, disk I/O.
inline constexpr uint32_t kFiles = 0x00000002;
// The management console's event cache.
inline constexpr uint32_t kConsoleEvents = 0x00000004;
// The folder scanner and file-system change notifications.
inline constexpr uint32_t kFolderScanner = 0x00000008;
// UPnP and NAT-PMP. Every load of the debug options clears it, so these
// lines are written only while the debug-log switch has turned it on.
inline constexpr uint32_t kPortMapping = 0x00000010;
// Peer wire connections; after a load of debug.txt it also decides whether
// bad authentication headers are logged.
inline constexpr uint32_t kPeerConnections = 0x00000020;
// The folder merge controller.
inline constexpr uint32_t kMergeController = 0x00000040;
// SQLite connections, folder databases and their tables.
inline constexpr uint32_t kDatabases = 0x00000080;
// The JavaScript API.
inline constexpr uint32_t kJavaScriptApi = 0x00000200;
// The local API, the web UI and the REST routes.
inline constexpr uint32_t kLocalApi = 0x00000400;
// Zip archives and the desktop UI.
inline constexpr uint32_t kZipAndDesktopUi = 0x00000800;
// TLS, TLS-PSK, SRP and HTTPS.
inline constexpr uint32_t kTls = 0x00001000;
// Peer discovery.
inline constexpr uint32_t kPeerDiscovery = 0x00004000;
// The core: folders, settings, transfers, stored secrets, clusters,
// feedback and the debug options' own lines.
inline constexpr uint32_t kCore = 0x00008000;
// The management console client and its actions.
inline constexpr uint32_t kConsoleClient = 0x00200000;
// The scripted command processor.
inline constexpr uint32_t kCommandProcessor = 0x00800000;
// Memory reports.
inline constexpr uint32_t kMemory = 0x01000000;

// Detail bits, never used alone: a line that carries one is written only
// when the log mask holds it and the category it is combined with.
inline constexpr uint32_t kDetail28 = 0x10000000;
inline constexpr uint32_t kDetail29 = 0x20000000;
inline constexpr uint32_t kDetail30 = 0x40000000;

// While it is set in the log mask every LogMessage line is written; a
// category line that also carries it needs it set as well.
inline constexpr uint32_t kStandard = 0x80000000;

}  // namespace LogCategory
