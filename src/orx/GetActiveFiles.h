#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "util/ByteVector.h"

class BaseTorrentFile;
class BaseTransfer;
class BencodedDict;

// Which files are moving now: the loaded torrents of the transfers a caller
// wants, as two lists (downloads, then uploads) with their counts, sizes,
// progress and, on request, each file's error names. Used by the console's
// "getFilesQueue" and the web UI. Core thread.
using ActiveFilesLookup = std::function<BaseTransfer*(const ByteVector& shareId)>;

// directions: bit 0 downloads, bit 1 uploads. limit: most entries in both
// lists together (downloads first); the counts are of every selected file.
void GetActiveFiles(BencodedDict& result, const std::vector<BaseTorrentFile*>& torrents,
                    uint32_t directions, uint64_t limit, bool withErrors,
                    const ActiveFilesLookup& lookup);
// The same over the core manager's loaded torrents.
void WriteActiveFiles(BencodedDict& result, uint32_t directions, uint64_t limit, bool withErrors,
                      const ActiveFilesLookup& lookup);
