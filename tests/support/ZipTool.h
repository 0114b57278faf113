#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/TempFolder.h"

// Archives made by Info-ZIP's zip for the zip readers' tests, and the header
// offsets that tests patch to damage them.

// Writes files (name to contents; a name ending in "/" makes an empty folder)
// under folder/tree, runs "zip -q -r <options> <archive> ." there and returns
// the archive's bytes; a failure fails the test and gives "".
std::string MakeZipWithTool(const TempFolder& folder,
                            const std::map<std::string, std::string>& files,
                            const std::vector<std::string>& options,
                            const std::string& archiveName = "archive.zip");

// The offset of the local file header of the entry named name, or npos.
size_t FindLocalHeader(const std::string& archive, const std::string& name);
// The offset of the central directory header of the entry, or npos.
size_t FindCentralHeader(const std::string& archive, const std::string& name);

uint32_t GetLe32(const std::string& bytes, size_t offset);
void PutLe32(std::string& bytes, size_t offset, uint32_t value);
void PutLe16(std::string& bytes, size_t offset, uint16_t value);
