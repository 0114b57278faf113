#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// The per-peer tables that map a peer's own numbers to this folder's while
// entries from that peer are read: row 0 maps the peer's owner indexes, row 1
// its ACL ids. The column is the peer's index in the folder's PeerIDStorage.
// Held in memory; the folder merge fills a column from the peer's lists before
// it reads the peer's entries. Any thread: every operation takes mutex_.
class ConversionTableStorage {
 public:
  static constexpr uint32_t kOwnerRow = 0;
  static constexpr uint32_t kAclRow = 1;

  // The local number that the peer's index maps to, -1 when there is none.
  // A row other than 0 and 1 is a fatal assertion.
  int64_t Get(uint32_t row, uint32_t index, uint32_t column) const;
  // Maps index to value in the column, growing it with unmapped slots as
  // needed; false (and nothing changes) when index lies more than one past
  // the column's end.
  bool Set(uint32_t row, uint32_t column, uint32_t value, uint32_t index);

 private:
  using Column = std::vector<int64_t>;

  mutable std::mutex mutex_;
  std::vector<Column> rows_[2];
};
