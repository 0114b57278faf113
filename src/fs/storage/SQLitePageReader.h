#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

// Reads the records of one b-tree of a SQLite database file straight from
// its pages, on the file format SQLite documents: the 100-byte header, page
// sizes 512 to 65536 with reserved bytes at their end, the four b-tree page
// kinds, cells, varints, the record format and overflow chains.
//
// The file is outside input: every offset, length and page number is checked
// before use, tree walks stop at a page seen before and at SQLite's own depth
// bound, overflow chains stop at a page seen before in the same chain, and a
// damaged page or cell is skipped whole. A damaged file gives fewer records,
// never a crash or a loop, and IsDamaged says that records were lost. A
// record's buffer grows with the overflow pages actually read, never to the
// size a damaged cell claims.
//
// It reads the file as it lies on disk: a write-ahead log must have been
// checkpointed into it first. One thread at a time.
class SQLitePageReader {
 public:
  // Reads size bytes at offset of the file into out; false unless all were
  // read.
  using ReadAt = std::function<bool(uint8_t* out, size_t size, int64_t offset)>;

  // How a record field is stored. Text and blob bytes point into the page or
  // into the record's own buffer, valid until the record is read again.
  struct Field {
    int type = 0;  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB
    int64_t integer = 0;
    double real = 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
  };

  struct Record {
    bool hasRowid = false;
    int64_t rowid = 0;
    std::vector<Field> fields;
    // The payload when it spills onto overflow pages.
    std::vector<uint8_t> spilled;
  };

  struct Page {
    uint32_t number = 0;
    uint8_t kind = 0;
    uint32_t headerOffset = 0;  // 100 on page 1, which starts with the file header
    uint32_t cellCount = 0;
    std::vector<uint8_t> bytes;
  };

  // Page kinds.
  static constexpr uint8_t kIndexInterior = 2;
  static constexpr uint8_t kTableInterior = 5;
  static constexpr uint8_t kIndexLeaf = 10;
  static constexpr uint8_t kTableLeaf = 13;

  SQLitePageReader(ReadAt read, int64_t fileSize);

  // Reads and checks the file header; false for a file that is not a
  // database this reader can read (an empty file included).
  bool ReadHeader();
  uint32_t GetPageSize() const { return pageSize_; }
  uint32_t GetUsableSize() const { return usableSize_; }
  uint32_t GetPageCount() const { return pageCount_; }
  // 1 UTF-8, 2 UTF-16le, 3 UTF-16be: how text fields are encoded.
  uint32_t GetTextEncoding() const { return textEncoding_; }

  // Whether a check has failed since the reader was made: a page, link,
  // cell or overflow chain that was skipped, so records may be missing.
  bool IsDamaged() const { return damaged_; }

  // The root page of the named table, from the schema; 0 when there is none
  // (damage when the schema names a root outside the file).
  uint32_t FindTableRoot(std::string_view table);

  // Every page of the b-tree at root, in ascending order, and each link from
  // an interior page to a child, by parent page in ascending order. Only
  // interior pages are read, level by level, each level from the back of the
  // file to the front. False when root itself is not a b-tree page.
  bool CollectTree(uint32_t root, std::vector<uint32_t>& pages,
                   std::vector<std::pair<uint32_t, uint32_t>>& links);
  // Reads a page of the tree the last CollectTree listed, checking the kind
  // its place requires: false for a page that cannot be read or belongs to
  // another kind of tree; an interior page where the leaves lie (its
  // children were never listed) reads, but counts as damage.
  bool LoadCollectedPage(uint32_t number, Page& page);

  // Reads a b-tree page; false when it cannot be read or its header is
  // damaged (which counts as damage: only pages of a tree are read here).
  bool LoadPage(uint32_t number, Page& page);
  // Whether the page's cells hold records: leaves of either tree and the
  // interior pages of an index tree.
  static bool HoldsRecords(const Page& page);
  // Whether a page of kind belongs to a tree whose root is of rootKind: both
  // table pages or both index pages.
  static bool SameTree(uint8_t rootKind, uint8_t kind) {
    const bool rootIsTable = rootKind == kTableInterior || rootKind == kTableLeaf;
    return rootIsTable == (kind == kTableInterior || kind == kTableLeaf);
  }
  // The record of a cell; false, with nothing in record, for a damaged cell
  // and for the cells of table interior pages.
  bool ReadCell(const Page& page, uint32_t cell, Record& record);

 private:
  static bool IsInterior(uint8_t kind) { return kind == kIndexInterior || kind == kTableInterior; }
  bool ValidPageNumber(uint64_t number) const { return number >= 1 && number <= pageCount_; }
  // The offset of a cell in the page, or 0 when its pointer is damaged.
  uint32_t CellOffset(const Page& page, uint32_t cell) const;
  void ReadChildren(const Page& page, std::vector<uint32_t>& children);
  // How many levels the tree at root has below it, along its leftmost path
  // of pages that read.
  uint32_t LeafDepth(uint32_t root);
  // Appends count bytes of the chain starting at page first to out, a page
  // at a time.
  bool ReadOverflow(uint32_t first, size_t count, std::vector<uint8_t>& out);
  bool ReadRecordCell(const Page& page, uint32_t cell, Record& record);
  static bool ParseRecord(const uint8_t* payload, size_t size, Record& record);
  // False, the file marked damaged.
  bool Damaged() {
    damaged_ = true;
    return false;
  }

  ReadAt read_;
  int64_t fileSize_;
  uint32_t pageSize_ = 0;
  uint32_t usableSize_ = 0;
  uint32_t pageCount_ = 0;
  uint32_t textEncoding_ = 1;
  bool damaged_ = false;
  // Of the last CollectTree: the root's kind, and the pages at the depth of
  // its leaves.
  uint8_t rootKind_ = 0;
  std::vector<bool> leafLevel_;
  // The chain each overflow page was last seen in, to stop at a cycle.
  std::vector<uint32_t> overflowSeen_;
  uint32_t overflowChain_ = 0;
  Page overflowPage_;
};
