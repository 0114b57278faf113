#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/ByteVector.h"

// Writers of small zip archives of deflated entries (log files for feedback
// reports, archived event logs, the web UI's page). The archive replaces any file at its
// path and is readable by the agent's user alone. They log nothing and leave
// no archive behind when they fail. Any thread.

// Packs the file at sourcePath into a new archive whose one entry is named
// after the source's last path component. False when the source cannot be
// read whole or any step of writing fails.
bool ZipFileToFile(const std::string& sourcePath, const std::string& archivePath);

// Packs bytes into a new archive under entryName.
bool ZipBufferToFile(const ByteVector& bytes, const std::string& entryName,
                     const std::string& archivePath);

// One entry of ZipEntriesToFile, its bytes borrowed for the call: a name
// ending in "/" is a folder (its bytes are ignored).
struct ZipWriterEntry {
  std::string name;
  const void* data = nullptr;
  uint64_t size = 0;
};

// Packs the entries, in their order, into a new archive.
bool ZipEntriesToFile(const std::vector<ZipWriterEntry>& entries, const std::string& archivePath);
