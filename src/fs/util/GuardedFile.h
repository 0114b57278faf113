#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/BencEntity.h"
#include "util/ByteVector.h"

// Bencoded state files saved whole and never edited in place. A save writes
// "<path>.new" with an integrity record (OsFile::WriteGuardedData), reads it back
// as a dictionary, keeps the previous file as "<path>.old" and only then gives
// the new file the path; a load takes the newest copy that is intact. So a
// crash or a full disk at any step leaves one loadable copy. Reentrant; two
// threads never save the same path at once.

// Results of LoadGuardedBencodedFile: below kGuardedNoFile is success.
constexpr int kGuardedLoaded = 0;
// Loaded from "<path>.new" or "<path>.old".
constexpr int kGuardedLoadedCopy = 1;
constexpr int kGuardedNoFile = 2;
// Not a bencoded dictionary, or its integrity record does not match.
constexpr int kGuardedNotParsed = 4;
constexpr int kGuardedUnreadableFile = 5;

// Reads the dictionary saved at path into dict: from "<path>.new" when that
// loads (kGuardedLoadedCopy), else from the path (kGuardedLoaded); when the
// path gives no dictionary, from "<path>.old" (kGuardedLoadedCopy). When none
// loads, dict is left as it was and the path's own failure is returned, with
// the system error number of its failed read in *error (may be null; 0 when
// the file was read but is damaged, and after a success), taken where the read
// failed: errno after the call may tell of a later attempt.
int LoadGuardedBencodedFile(const std::string& path, BencEntity& dict, int* error = nullptr);

// What LoadGuardedStateFile does with a damaged or unreadable file when no
// kept copy loads either: leaves it for a look (a file the agent cannot start
// without), or sets it aside (one it starts without, as history.dat).
enum class DamagedWithoutCopy { kLeave, kSetAside };

// The load of a state file that the agent saves again (sync.dat, settings.dat,
// history.dat), once per run before its first save; the same results as
// LoadGuardedBencodedFile. First an interrupted save is finished or undone: an
// intact "<path>.new" takes the path (the earlier file becoming "<path>.old"),
// a damaged one is removed. Then the path is read, and when it gives no
// dictionary, "<path>.old": a load from that kept copy sets a damaged file
// aside as "<path>.damaged-<unix time>" (OsFile::MoveAside), so that the next
// save does not rotate it over the only good copy; where it cannot be moved,
// the next save replaces it and leaves "<path>.old" as it is. Each step is
// logged with the file's name.
int LoadGuardedStateFile(const std::string& path, BencEntity& dict, int* error = nullptr,
                         DamagedWithoutCopy withoutCopy = DamagedWithoutCopy::kLeave);

// True when the file at path now holds data, a bencoded dictionary, saved as
// described above (0600, and the kept "<path>.old" too). On false the file at path is as it was,
// or, when only the last rename failed, the previous content is in "<path>.old" and the new one in
// "<path>.new".
// *error (may be null) receives the failing step's system error number, 0
// after a success.
bool SaveGuardedBencodedFile(const std::string& path, const void* data, size_t length,
                             int* error = nullptr);

// One guarded file (no side files) into dict: kGuardedLoaded, kGuardedNoFile
// when no regular file is at the path, kGuardedNotParsed or
// kGuardedUnreadableFile; dict is left as it was on failure.
int LoadGuardedBencoded(const std::string& path, BencEntity& dict);

// Replaces the file at path with the guarded form of dict (0600), written
// beside it, read back and renamed over it, so that a crash at any moment
// leaves the old or the new dictionary at the path; no side files are kept.
bool WriteGuardedBencodedInPlace(const std::string& path, const BencodedDict& dict);

// The whole file's bytes; empty on failure (a file longer than a non-zero
// sizeLimit fails with ENOMEM).
ByteVector ReadFileToByteVector(const std::string& path, uint64_t sizeLimit);

// Replaces the file at path with bytes (0600); no sync.
bool WriteByteVectorToFile(const std::string& path, const ByteVector& bytes);
