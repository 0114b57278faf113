#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/LogThrottle.h"
#include "util/ByteVector.h"
#include "util/DataContainer.h"

// Reads entries by name from a zip archive held in a DataContainer: the web
// UI archive compiled into the agent, the language archive loaded from disk.
// Open lists the entry names and where each one is once; ReadFile then goes
// straight to the entry asked for, with no walk through the directory.
//
// Construction, Open and destruction happen on one thread before and after
// all reads. ReadFile may be called from any thread: the archive handle keeps
// one current entry, so reads run one at a time under mutex_ (recursive, so
// that a thread already inside may read again).
class ZipArchiveReader {
 public:
  // Outcomes kept in GetState(); a failing container's own code is kept as is.
  static constexpr int32_t kStateOk = 0;
  static constexpr int32_t kStateNotFound = 1;
  static constexpr int32_t kStateReadFailed = 2;
  static constexpr int32_t kStateOpenFailed = 3;
  static constexpr int32_t kStateDirectoryUnreadable = 4;

  // The largest entry ReadFile inflates unless its caller allows another.
  static constexpr uint64_t kDefaultMaxEntrySize = 64 * 1024 * 1024;

  ZipArchiveReader() = default;
  ~ZipArchiveReader();
  ZipArchiveReader(const ZipArchiveReader&) = delete;
  ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

  // Keeps the container and lists the archive's entries. Returns the
  // container's failure code when it has one, else minizip's status of the
  // last step (its end-of-list status after a complete listing).
  int32_t Open(std::shared_ptr<DataContainer> data);

  // Reads the entry whose stored name equals name exactly (one leading "/"
  // is dropped). False, with out emptied, when the entry is missing, larger
  // than maxSize (or 2 GiB), damaged, short or fails its CRC-32.
  bool ReadFile(const std::string& name, ByteVector& out, uint64_t maxSize = kDefaultMaxEntrySize);

  // Every entry name in the order of the central directory, directories
  // included, exactly as stored. Read after Open.
  const std::vector<std::string>& EntryNames() const { return entryNames_; }
  int32_t GetState() const { return state_; }

  // The read-only stream minizip reads the archive through; it never moves
  // past the container's end.
  struct MemoryStream {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    bool error = false;
  };

 private:
  void CloseArchive();
  bool ReadCurrentEntry(const std::string& name, ByteVector& out, uint64_t maxSize);

  std::shared_ptr<DataContainer> data_;
  void* archive_ = nullptr;
  MemoryStream stream_;
  int32_t state_ = kStateOk;
  std::vector<std::string> entryNames_;
  // Each name's first entry in the central directory: its directory offset
  // and its number, as minizip places the current entry.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> positions_;
  std::recursive_mutex mutex_;
  // Any web client names the entries looked up: a missing one is counted,
  // its line written at most once a second.
  LogThrottle notFoundLines_;
};
