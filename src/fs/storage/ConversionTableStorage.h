#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/ByteVector.h"

class FolderKey;
class SyncDb;
struct ShareContext;

// The per-peer tables that map a peer's own numbers to this folder's while
// entries from that peer are read: row 0 maps the peer's owner indexes, row 1
// its ACL ids. The column is the peer's index in the folder's PeerIDStorage;
// position p of a column holds the local number of the peer's number p. The
// folder merge fills a column from the peer's lists and confirms it against
// the peer's list hash (VerifyTable); confirmed columns are queued as rows of
// the folder database's conversion_table (SaveTable): key row and column,
// 4 bytes little-endian each; value the list hash, then the ids, 4 bytes
// little-endian each.
//
// Any thread: every operation holds mutex_ (lock order: mutex_, then the
// peer-id or ACL storage's mutex in VerifyTable, then the database's queue
// mutex). A row other than 0 and 1 is a caller's mistake: fatal.
class ConversionTableStorage {
 public:
  static constexpr uint32_t kOwnerRow = 0;
  static constexpr uint32_t kAclRow = 1;
  // How far beyond the rows it has a stored column may lie: columns are
  // owner indexes, and the placeholders before a column cost memory. A row
  // further out comes from a damaged table.
  static constexpr uint32_t kMaxColumnsBeyondRows = 65536;

  // The key gives the log tag and the list hashes' algorithm (SHA-256
  // without one); digestLength is that algorithm's digest size, 0 taking it
  // from the key. The database may be attached later.
  explicit ConversionTableStorage(std::shared_ptr<FolderKey> key = nullptr, SyncDb* db = nullptr,
                                  size_t digestLength = 0);
  ConversionTableStorage(const ConversionTableStorage&) = delete;
  ConversionTableStorage& operator=(const ConversionTableStorage&) = delete;

  // The folder's database from now on (not owned; null detaches).
  void SetDb(SyncDb* db);

  // The local number at position of the column, -1 when the column does not
  // exist or is shorter.
  int64_t Get(uint32_t row, uint32_t position, uint32_t column) const;
  // Stores localId at position, creating the column (and the missing ones
  // before it); position may replace a value or append one. Further out is
  // refused: a non-fatal assertion and false.
  bool Set(uint32_t row, uint32_t column, uint32_t localId, uint32_t position);
  // (last position, -1 for none; the column's list hash); a missing column
  // gives -1 and the hash of the empty list.
  std::pair<int32_t, ByteVector> GetTableInfo(uint32_t row, uint32_t column);
  // Whether the column's ids hash (through the share's peer-id or ACL
  // storage) to the peer's hash: then the hash is kept as the column's;
  // otherwise the column is emptied in memory and false. A column naming an
  // id beyond those storages never matches.
  bool VerifyTable(const ShareContext& share, uint32_t row, uint32_t column,
                   const ByteVector& hash);
  // Queues the row of an existing column.
  void SaveTable(uint32_t row, uint32_t column);

  // Reads the conversion_table (the folder's start). Damaged rows are
  // skipped with a non-fatal assertion; a column far beyond the rows read
  // also puts the database in error. True when the database reports no
  // error afterwards.
  bool Load();

  // The key of a column's row.
  static ByteVector MakeKey(uint32_t row, uint32_t column);

 private:
  struct Column {
    std::vector<uint32_t> ids;
    ByteVector listHash;
  };

  // Null entries stand for columns created empty.
  using Row = std::vector<std::unique_ptr<Column>>;

  static void CheckRow(uint32_t row);
  const Column* FindLocked(uint32_t row, uint32_t column) const;
  Column& GetColumnLocked(uint32_t row, uint32_t column);
  void ResetLocked(Column& column) const;

  std::shared_ptr<FolderKey> key_;
  SyncDb* db_ = nullptr;
  Row rows_[2];
  size_t digestLength_ = 0;
  ByteVector emptyListHash_;
  mutable std::mutex mutex_;
};
