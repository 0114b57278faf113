// The database page reader on arbitrary file images: it must walk the schema
// and the files table without reading outside what it was given, loop or
// abort, and its tree walk must list each page once, in ascending order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/storage/SQLitePageReader.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

void ReadTree(SQLitePageReader& reader, uint32_t root) {
  std::vector<uint32_t> pages;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  if (!reader.CollectTree(root, pages, links)) return;
  Require(pages.size() <= reader.GetPageCount());
  for (size_t i = 1; i < pages.size(); ++i) Require(pages[i - 1] < pages[i]);
  Require(links.size() + 1 == pages.size());
  SQLitePageReader::Page page;
  SQLitePageReader::Record record;
  for (uint32_t number : pages) {
    if (!reader.LoadPage(number, page)) continue;
    for (uint32_t cell = 0; cell < page.cellCount; ++cell) {
      if (!reader.ReadCell(page, cell, record)) continue;
      for (const SQLitePageReader::Field& field : record.fields) {
        // Touch every byte, so that the sanitizer sees a field past its page.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < field.size; ++i) sum = sum + field.bytes[i];
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  SQLitePageReader reader(
      [bytes, size](uint8_t* out, size_t count, int64_t offset) {
        if (offset < 0 || static_cast<uint64_t>(offset) > size || count > size - offset) {
          return false;
        }
        memcpy(out, bytes + offset, count);
        return true;
      },
      static_cast<int64_t>(size));
  if (!reader.ReadHeader()) return 0;
  ReadTree(reader, 1);
  const uint32_t root = reader.FindTableRoot("files");
  if (root != 0) ReadTree(reader, root);
  return 0;
}
