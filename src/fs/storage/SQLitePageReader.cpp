#include "fs/storage/SQLitePageReader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

constexpr size_t kFileHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
// SQLite refuses deeper trees as damaged; so do we.
constexpr uint32_t kMaxDepth = 20;
// The smallest usable page size SQLite accepts.
constexpr uint32_t kMinUsableSize = 480;

uint32_t Get16(const uint8_t* p) {
  return (uint32_t{p[0]} << 8) | p[1];
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A varint of 1 to 9 bytes at p, not reaching end; the bytes it took, or 0
// when it runs past end.
size_t GetVarint(const uint8_t* p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      value = (value << 8) | p[i];
      return 9;
    }
    value = (value << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

// The bytes a field of serial type takes in the record body; false for the
// reserved types.
bool SerialTypeSize(uint64_t type, uint64_t& size) {
  static constexpr uint8_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) {
    size = kSizes[type];
    return true;
  }
  if (type < 12) return false;
  size = (type - 12) / 2;
  return true;
}

int64_t GetSignedBigEndian(const uint8_t* p, size_t size) {
  uint64_t value = (p[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return static_cast<int64_t>(value);
}

// The largest payload kept whole on a page of usable size: table leaves keep
// more than index pages.
uint64_t MaxLocal(uint32_t usable, bool tableLeaf) {
  if (tableLeaf) return usable - 35;
  return (uint64_t{usable} - 12) * 64 / 255 - 23;
}

uint64_t LocalPayload(uint64_t payload, uint32_t usable, bool tableLeaf) {
  const uint64_t maxLocal = MaxLocal(usable, tableLeaf);
  if (payload <= maxLocal) return payload;
  const uint64_t minLocal = (uint64_t{usable} - 12) * 32 / 255 - 23;
  const uint64_t local = minLocal + (payload - minLocal) % (usable - 4);
  return local <= maxLocal ? local : minLocal;
}

}  // namespace

SQLitePageReader::SQLitePageReader(ReadAt read, int64_t fileSize)
    : read_(std::move(read)), fileSize_(fileSize) {}

bool SQLitePageReader::ReadHeader() {
  uint8_t header[kFileHeaderSize];
  if (fileSize_ < static_cast<int64_t>(kFileHeaderSize) || !read_(header, sizeof(header), 0)) {
    return false;
  }
  if (memcmp(header, kMagic, sizeof(kMagic)) != 0) return false;
  const uint32_t pageSize = Get16(header + 16) == 1 ? 65536 : Get16(header + 16);
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return false;
  const uint32_t reserved = header[20];
  if (pageSize - reserved < kMinUsableSize) return false;
  // The payload fractions are fixed by the format.
  if (header[21] != 64 || header[22] != 32 || header[23] != 32) return false;
  uint64_t pages = static_cast<uint64_t>(fileSize_) / pageSize;
  // The page count in the header holds only when the version it was written
  // with matches the change counter.
  const uint32_t headerPages = Get32(header + 28);
  if (headerPages != 0 && Get32(header + 24) == Get32(header + 92)) {
    pages = std::min<uint64_t>(pages, headerPages);
  }
  if (pages == 0 || pages > UINT32_MAX) return false;
  const uint32_t encoding = Get32(header + 56);
  pageSize_ = pageSize;
  usableSize_ = pageSize - reserved;
  pageCount_ = static_cast<uint32_t>(pages);
  textEncoding_ = encoding >= 1 && encoding <= 3 ? encoding : 1;
  return true;
}

bool SQLitePageReader::LoadPage(uint32_t number, Page& page) {
  if (!ValidPageNumber(number)) return Damaged();
  page.bytes.resize(pageSize_);
  if (!read_(page.bytes.data(), pageSize_, int64_t{number - 1} * pageSize_)) return Damaged();
  page.number = number;
  page.headerOffset = number == 1 ? kFileHeaderSize : 0;
  const uint8_t* header = page.bytes.data() + page.headerOffset;
  page.kind = header[0];
  if (page.kind != kIndexInterior && page.kind != kTableInterior && page.kind != kIndexLeaf &&
      page.kind != kTableLeaf) {
    return Damaged();
  }
  page.cellCount = Get16(header + 3);
  const uint32_t headerSize = IsInterior(page.kind) ? 12 : 8;
  if (page.headerOffset + headerSize + 2 * uint64_t{page.cellCount} > usableSize_) return Damaged();
  return true;
}

bool SQLitePageReader::LoadCollectedPage(uint32_t number, Page& page) {
  if (!LoadPage(number, page)) return false;
  if (!SameTree(rootKind_, page.kind)) return Damaged();
  if (IsInterior(page.kind) && number < leafLevel_.size() && leafLevel_[number]) Damaged();
  return true;
}

bool SQLitePageReader::HoldsRecords(const Page& page) {
  return page.kind != kTableInterior;
}

uint32_t SQLitePageReader::CellOffset(const Page& page, uint32_t cell) const {
  if (cell >= page.cellCount) return 0;
  const uint32_t pointers = page.headerOffset + (IsInterior(page.kind) ? 12 : 8);
  const uint32_t offset = Get16(page.bytes.data() + pointers + 2 * cell);
  // A cell lies after the pointer array, inside the usable part of the page.
  if (offset < pointers + 2 * page.cellCount || offset >= usableSize_) return 0;
  return offset;
}

void SQLitePageReader::ReadChildren(const Page& page, std::vector<uint32_t>& children) {
  children.clear();
  if (!IsInterior(page.kind)) return;
  for (uint32_t cell = 0; cell < page.cellCount; ++cell) {
    const uint32_t offset = CellOffset(page, cell);
    if (offset == 0 || offset + 4 > usableSize_) {
      Damaged();
      continue;
    }
    children.push_back(Get32(page.bytes.data() + offset));
  }
  children.push_back(Get32(page.bytes.data() + page.headerOffset + 8));
}

uint32_t SQLitePageReader::LeafDepth(uint32_t root) {
  Page page;
  if (!LoadPage(root, page)) return 0;
  std::vector<uint32_t> children;
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    if (!IsInterior(page.kind)) return depth;
    ReadChildren(page, children);
    // The first child that reads: one damaged link must not make the whole
    // tree look shallower than it is.
    const bool descended = std::any_of(children.begin(), children.end(), [&](uint32_t child) {
      return child >= 2 && LoadPage(child, page);
    });
    if (!descended) return depth + 1;
  }
  Damaged();
  return kMaxDepth;
}

bool SQLitePageReader::CollectTree(uint32_t root, std::vector<uint32_t>& pages,
                                   std::vector<std::pair<uint32_t, uint32_t>>& links) {
  pages.clear();
  links.clear();
  leafLevel_.assign(size_t{pageCount_} + 1, false);
  Page page;
  if (!LoadPage(root, page)) return false;
  rootKind_ = page.kind;
  // Every leaf of a b-tree lies at the same depth, so the pages at that depth
  // are known to be leaves without reading them here.
  const uint32_t leafDepth = LeafDepth(root);
  if (leafDepth == 0) leafLevel_[root] = true;
  std::vector<bool> seen(size_t{pageCount_} + 1);
  seen[root] = true;
  pages.push_back(root);
  std::vector<uint32_t> level{root};
  std::vector<uint32_t> below;
  std::vector<uint32_t> children;
  for (uint32_t depth = 0; depth < leafDepth && !level.empty(); ++depth) {
    // Back to front: a read-ahead file hands its next chunk to the first
    // read that lands in it, so a walk from the front would carry the
    // read-ahead to the end of the file before the page-order pass, which
    // starts at the front, could use it.
    std::sort(level.begin(), level.end(), std::greater<uint32_t>());
    below.clear();
    for (uint32_t parent : level) {
      if (!LoadPage(parent, page)) continue;
      // A leaf above the leaves' depth still gives its records.
      if (!IsInterior(page.kind) || !SameTree(rootKind_, page.kind)) Damaged();
      ReadChildren(page, children);
      for (uint32_t child : children) {
        // Page 1 is the schema's root and never anyone's child.
        if (child < 2 || !ValidPageNumber(child) || seen[child]) {
          Damaged();
          continue;
        }
        seen[child] = true;
        if (depth + 1 == leafDepth) leafLevel_[child] = true;
        pages.push_back(child);
        links.emplace_back(parent, child);
        below.push_back(child);
      }
    }
    level.swap(below);
  }
  std::sort(pages.begin(), pages.end());
  std::stable_sort(links.begin(), links.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

bool SQLitePageReader::ReadOverflow(uint32_t first, size_t count, std::vector<uint8_t>& out) {
  if (overflowSeen_.empty()) overflowSeen_.resize(size_t{pageCount_} + 1);
  ++overflowChain_;
  std::vector<uint8_t>& bytes = overflowPage_.bytes;
  bytes.resize(pageSize_);
  const size_t perPage = usableSize_ - 4;
  uint32_t number = first;
  while (count > 0) {
    if (number < 2 || !ValidPageNumber(number) || overflowSeen_[number] == overflowChain_) {
      return false;
    }
    overflowSeen_[number] = overflowChain_;
    if (!read_(bytes.data(), pageSize_, int64_t{number - 1} * pageSize_)) return false;
    const size_t take = std::min(count, perPage);
    out.insert(out.end(), bytes.begin() + 4, bytes.begin() + 4 + static_cast<ptrdiff_t>(take));
    count -= take;
    number = Get32(bytes.data());
  }
  return true;
}

bool SQLitePageReader::ReadCell(const Page& page, uint32_t cell, Record& record) {
  record.hasRowid = false;
  record.fields.clear();
  if (!HoldsRecords(page)) return false;
  if (ReadRecordCell(page, cell, record)) return true;
  record.hasRowid = false;
  record.fields.clear();
  return Damaged();
}

bool SQLitePageReader::ReadRecordCell(const Page& page, uint32_t cell, Record& record) {
  const uint32_t offset = CellOffset(page, cell);
  if (offset == 0) return false;
  const uint8_t* p = page.bytes.data() + offset;
  const uint8_t* end = page.bytes.data() + usableSize_;
  if (page.kind == kIndexInterior) {
    if (offset + 4 >= usableSize_) return false;
    p += 4;  // the left child
  }
  uint64_t payload = 0;
  size_t used = GetVarint(p, end, payload);
  if (used == 0) return false;
  p += used;
  const bool tableLeaf = page.kind == kTableLeaf;
  if (tableLeaf) {
    uint64_t rowid = 0;
    used = GetVarint(p, end, rowid);
    if (used == 0) return false;
    p += used;
    record.hasRowid = true;
    record.rowid = static_cast<int64_t>(rowid);
  }
  const uint64_t local = LocalPayload(payload, usableSize_, tableLeaf);
  const uint64_t room = static_cast<uint64_t>(end - p);
  if (local > room || (local < payload && local + 4 > room)) return false;
  if (local == payload) return ParseRecord(p, payload, record);
  // Each overflow page gives at most usable - 4 bytes and is read once per
  // chain, so a larger payload than the file can hold is damage.
  const uint64_t spill = payload - local;
  if (spill > uint64_t{pageCount_} * (usableSize_ - 4)) return false;
  record.spilled.assign(p, p + local);
  if (!ReadOverflow(Get32(p + local), spill, record.spilled)) return false;
  return ParseRecord(record.spilled.data(), payload, record);
}

bool SQLitePageReader::ParseRecord(const uint8_t* payload, size_t size, Record& record) {
  const uint8_t* end = payload + size;
  uint64_t headerSize = 0;
  size_t used = GetVarint(payload, end, headerSize);
  if (used == 0 || headerSize < used || headerSize > size) return false;
  const uint8_t* type = payload + used;
  const uint8_t* typesEnd = payload + headerSize;
  const uint8_t* body = typesEnd;
  while (type < typesEnd) {
    uint64_t serialType = 0;
    uint64_t length = 0;
    used = GetVarint(type, typesEnd, serialType);
    if (used == 0 || !SerialTypeSize(serialType, length)) return false;
    type += used;
    if (length > static_cast<uint64_t>(end - body)) return false;
    Field field;
    if (serialType == 0) {
      field.type = SQLITE_NULL;
    } else if (serialType <= 6) {
      field.type = SQLITE_INTEGER;
      field.integer = GetSignedBigEndian(body, length);
    } else if (serialType == 7) {
      field.type = SQLITE_FLOAT;
      const uint64_t bits = static_cast<uint64_t>(GetSignedBigEndian(body, 8));
      memcpy(&field.real, &bits, sizeof(bits));
    } else if (serialType <= 9) {
      field.type = SQLITE_INTEGER;
      field.integer = serialType - 8;
    } else {
      field.type = (serialType & 1) != 0 ? SQLITE_TEXT : SQLITE_BLOB;
      field.bytes = body;
      field.size = length;
    }
    body += length;
    record.fields.push_back(field);
  }
  return true;
}

uint32_t SQLitePageReader::FindTableRoot(std::string_view table) {
  std::vector<uint32_t> pages;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  if (!CollectTree(1, pages, links)) return 0;
  Page page;
  Record record;
  auto isText = [](const Field& field, std::string_view text) {
    return field.type == SQLITE_TEXT && field.size == text.size() &&
           memcmp(field.bytes, text.data(), text.size()) == 0;
  };
  for (uint32_t number : pages) {
    if (!LoadCollectedPage(number, page) || page.kind != kTableLeaf) continue;
    for (uint32_t cell = 0; cell < page.cellCount; ++cell) {
      // type, name, tbl_name, rootpage, sql
      if (!ReadCell(page, cell, record) || record.fields.size() < 4) continue;
      const Field& root = record.fields[3];
      if (!isText(record.fields[0], "table") || !isText(record.fields[1], table)) continue;
      if (root.type == SQLITE_INTEGER && root.integer >= 2 && root.integer <= pageCount_) {
        return static_cast<uint32_t>(root.integer);
      }
      Damaged();
    }
  }
  return 0;
}
