#pragma once

// The listings the cloud folder tests compare: A's files and the reference
// client's view of B's prefix, one line per file.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "support/TestSecret.h"

inline constexpr const char* kCloudSecret = kTestFolderSecret;
inline constexpr uint64_t kMiB = 1048576;
inline constexpr std::chrono::seconds kChangeDeadline{90};
// How long a service fails or stands stopped in the failure tests: 30 s,
// past B's first retries (pauses of 1, 2, 4, 8 and 16 s), well short of its
// last and of its 120 s request timeout, so that B meets the failure and
// must ride it out.
inline constexpr std::chrono::seconds kServiceFailure{30};

// QM_CLOUD_FOLDER_FULL=1 asks for the full sizes instead of CI's.
bool CloudFullSizes();

// What a folder holds, one line per file ("<sha1> ./<name>") and per folder
// marker ("dir ./<name>/"), as a sorted set.
using Listing = std::set<std::string>;

Listing SortedLines(const std::string& text);
// A's side: every file outside ".sync".
Listing LocalFiles(const std::string& folder);
// A's side with times: "<sha1> <mtime> ./<name>", the modification time in
// whole seconds, the resolution every provider's store keeps.
Listing LocalFileTimes(const std::string& folder);
// A's side as names and sizes, "<size> ./<name>", read without a process:
// what a service's listing of sizes is compared with before its contents.
// Where changed, each line holds the times of the file's last write and
// change too (in nanoseconds), which every write to it moves.
Listing LocalFileSizes(const std::string& folder, bool changed = false);
// A service's listing of sizes, "<size> <version> ./<name>" (its version
// the object's entity tag and time, "-" where the listing names none),
// without the versions: what LocalFileSizes lists.
Listing Sizes(const Listing& versioned);
// Whether the listing names a version of every object.
bool Versioned(const Listing& versioned);
// The files of the reference client's listing, without the "mtime" it shows.
Listing Files(const Listing& listing);
// The files of the reference client's listing with their times, its folder
// markers left out.
Listing ListedFileTimes(const Listing& listing);
std::string Lines(const Listing& listing);
// The listing without what B keeps of its own under ".sync" (its archive).
Listing OutsideSyncFolder(Listing listing);
std::string FileSha1(const std::string& path);
// The Graph double's store below a prefix of drive D1 (the double's control
// port), as the reference reads it: "<sha1> <mtime> ./<path>" per file,
// "dir ./<path>/" per folder, the names as they were given (the store's keys
// are folded), B's own ".sync" left out.
Listing GraphFiles(int controlPort, const std::string& prefix);
// The same store's files as "<size> - ./<path>", without their sums.
Listing GraphFileSizes(int controlPort, const std::string& prefix);
