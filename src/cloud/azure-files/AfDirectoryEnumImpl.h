#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudEnumeration.h"
#include "core/ErrorInfo.h"
#include "fs/DirectoryEnumImplBase.h"

// The children of one directory of a share, a page of 16 at a time: each
// page is one listing and then the properties of all its items, asked for
// side by side and handed out in listing order. An item gone between the
// listing and its properties is left out. Names that are no single name of
// this folder (".", "..", "\\", control bytes) are skipped: another agent
// would write them outside the folder. Used by one thread, the job's that
// made it; the connection lives as long as the enumerator.
class AfDirectoryEnumImpl : public DirectoryEnumImplBase {
 public:
  static constexpr uint32_t kPageSize = 16;

  struct Entry {
    // 1 file, 2 folder.
    int32_t type = 1;
    int64_t size = 0;
    int64_t last_write_time = -1;
    int64_t creation_time = -1;
    // Empty for a folder.
    std::string etag;
    std::string name;
    uint64_t file_id = 0;
  };

  // Positioned on the first entry, at the end, or failed.
  explicit AfDirectoryEnumImpl(const std::string& folderPath);
  ~AfDirectoryEnumImpl() override;

  uint32_t GetEntryType() const override { return static_cast<uint32_t>(entries.front().type); }
  // The current Entry, valid until MoveNext.
  const void* GetNativeEntry() const override { return &entries.front(); }
  const ErrorInfo& GetError() const override { return error; }
  std::string GetName() const override { return entries.front().name; }
  bool MoveNext() override;
  // An entry, a further page or an error to report.
  bool IsActive() const override;

  const Entry& GetEntry() const { return entries.front(); }
  // One page into the entries; false, with the error kept, when it failed.
  bool Fetch();

 private:
  using Connection = CloudConnection<AfRequest, AfCredentials>;

  std::string path;
  std::string marker;
  // Made once the path is known.
  std::optional<CloudEnumeration> enumeration;
  std::deque<Entry> entries;
  ErrorInfo error;
  std::shared_ptr<Connection> connection;
};
