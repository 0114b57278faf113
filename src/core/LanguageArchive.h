#pragma once

#include <cstdint>
#include <span>

// The language archive "sync.lng" in the storage folder: the one compiled
// into the program, and one a translator puts beside the executable. Called
// by the start-up on the main thread, before SyncLocalization::Load.

// The archive compiled into the program (generated at build time): its one
// entry "english.txt" holds the English texts; no translations are shipped.
std::span<const uint8_t> CompiledLanguageArchive();

// Replaces the storage folder's "sync.lng" with the compiled-in archive.
// False when it cannot be written; the start-up goes on without it.
bool WriteLanguageArchive();

// Moves a "sync.lng" found beside the executable into the storage folder,
// replacing the one there, and logs the move. False when there is no such
// file, it is the storage folder's own, or the move fails.
bool InstallLanguageArchive();
