#pragma once

#include <string>

#include "util/ByteVector.h"

// Writers of small zip archives of one deflated entry (log files for
// feedback reports, archived event logs). The archive replaces any file at its
// path and is readable by the agent's user alone. They log nothing and leave
// no archive behind when they fail. Any thread.

// Packs the file at sourcePath into a new archive whose one entry is named
// after the source's last path component. False when the source cannot be
// read whole or any step of writing fails.
bool ZipFileToFile(const std::string& sourcePath, const std::string& archivePath);

// Packs bytes into a new archive under entryName.
bool ZipBufferToFile(const ByteVector& bytes, const std::string& entryName,
                     const std::string& archivePath);
