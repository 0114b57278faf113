#include "fs/storage/SQLiteDbData.h"

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fs/storage/SQLitePageReader.h"

namespace {

// What a registration reads: the table, and whether it lists links
// (sqlite_dbptr) rather than fields (sqlite_dbdata).
struct ModuleInfo {
  std::string table;
  bool links;
};

struct Table {
  sqlite3_vtab base;  // first: SQLite hands this back as the table
  sqlite3* db;
  const ModuleInfo* info;
};

struct Cursor {
  sqlite3_vtab_cursor base;  // first: SQLite hands this back as the cursor
  std::unique_ptr<SQLitePageReader> reader;
  std::vector<uint32_t> pages;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  // sqlite_dbdata: the page, cell and field the cursor is on.
  size_t pageIndex = 0;
  SQLitePageReader::Page page;
  int64_t cell = -1;
  SQLitePageReader::Record record;
  int64_t field = 0;
  // sqlite_dbptr: the link the cursor is on.
  bool listsLinks = false;
  size_t linkIndex = 0;
  bool eof = true;
  int64_t rowid = 0;
};

Table* AsTable(sqlite3_vtab* table) {
  return reinterpret_cast<Table*>(table);
}

Cursor* AsCursor(sqlite3_vtab_cursor* cursor) {
  return reinterpret_cast<Cursor*>(cursor);
}

void SetMessage(sqlite3_vtab* table, const char* message) {
  sqlite3_free(table->zErrMsg);
  table->zErrMsg = sqlite3_mprintf("%s", message);
}

// Runs the body of a callback: SQLite is C, and no exception may unwind
// through it. A failed allocation is SQLite's own out-of-memory failure.
template <typename Body>
int Guarded(sqlite3_vtab* table, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::exception& failure) {
    if (table != nullptr) SetMessage(table, failure.what());
    return SQLITE_ERROR;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

// The end of a walk: a file where records were lost fails the query after
// every readable record, so that its connection shows the damage.
int AtEnd(Cursor* cursor) {
  cursor->eof = true;
  if (cursor->reader == nullptr || !cursor->reader->IsDamaged()) return SQLITE_OK;
  SetMessage(cursor->base.pVtab, "damaged pages or cells: some records could not be read");
  return SQLITE_CORRUPT_VTAB;
}

int Connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** table, char**) {
  const auto* info = static_cast<const ModuleInfo*>(aux);
  const int code = sqlite3_declare_vtab(
      db, info->links ? "CREATE TABLE x(pgno INTEGER, child INTEGER)"
                      : "CREATE TABLE x(pgno INTEGER, cell INTEGER, field INTEGER, value)");
  if (code != SQLITE_OK) return code;
  auto* made = new (std::nothrow) Table{};
  if (made == nullptr) return SQLITE_NOMEM;
  made->db = db;
  made->info = info;
  *table = &made->base;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* table) {
  sqlite3_free(table->zErrMsg);
  delete AsTable(table);
  return SQLITE_OK;
}

int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  // A full scan; nothing narrows it.
  info->estimatedCost = 1e9;
  return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
  auto* made = new (std::nothrow) Cursor{};
  if (made == nullptr) return SQLITE_NOMEM;
  *cursor = &made->base;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cursor) {
  delete AsCursor(cursor);
  return SQLITE_OK;
}

// Moves to the first field of the next record that has one; false at the end.
bool NextRecord(Cursor* cursor) {
  SQLitePageReader& reader = *cursor->reader;
  while (true) {
    ++cursor->cell;
    if (cursor->cell >= cursor->page.cellCount) {
      cursor->cell = -1;
      if (cursor->pageIndex >= cursor->pages.size()) return false;
      const uint32_t number = cursor->pages[cursor->pageIndex++];
      // A page that cannot be read, or that belongs to another kind of tree,
      // is damage: its cells are left out.
      if (!reader.LoadCollectedPage(number, cursor->page) ||
          !SQLitePageReader::HoldsRecords(cursor->page)) {
        cursor->page.cellCount = 0;
      }
      continue;
    }
    if (reader.ReadCell(cursor->page, static_cast<uint32_t>(cursor->cell), cursor->record) &&
        (cursor->record.hasRowid || !cursor->record.fields.empty())) {
      cursor->field = cursor->record.hasRowid ? -1 : 0;
      return true;
    }
  }
}

int NextRow(Cursor* cursor) {
  ++cursor->rowid;
  if (cursor->reader == nullptr) {
    cursor->eof = true;
  } else if (cursor->listsLinks) {
    if (++cursor->linkIndex >= cursor->links.size()) return AtEnd(cursor);
  } else if (++cursor->field >= static_cast<int64_t>(cursor->record.fields.size())) {
    if (!NextRecord(cursor)) return AtEnd(cursor);
  }
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* base) {
  return Guarded(base->pVtab, [base] { return NextRow(AsCursor(base)); });
}

int FilterRows(sqlite3_vtab_cursor* base) {
  Cursor* cursor = AsCursor(base);
  Table* table = AsTable(base->pVtab);
  const ModuleInfo& info = *table->info;
  *cursor = Cursor{};
  cursor->base.pVtab = &table->base;
  cursor->listsLinks = info.links;

  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(table->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return SQLITE_OK;  // no file (an in-memory database): nothing to read
  }
  sqlite3_int64 size = 0;
  const int code = file->pMethods->xFileSize(file, &size);
  if (code != SQLITE_OK) return code;
  if (size == 0) return SQLITE_OK;  // a database nothing was written to yet
  cursor->reader = std::make_unique<SQLitePageReader>(
      [file](uint8_t* out, size_t count, int64_t offset) {
        return file->pMethods->xRead(file, out, static_cast<int>(count), offset) == SQLITE_OK;
      },
      size);
  if (!cursor->reader->ReadHeader()) {
    SetMessage(&table->base, "the database file's header is damaged");
    cursor->reader.reset();
    return SQLITE_CORRUPT_VTAB;
  }
  const uint32_t root = cursor->reader->FindTableRoot(info.table);
  std::vector<uint32_t> pages;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  if (root == 0 || !cursor->reader->CollectTree(root, pages, links)) return AtEnd(cursor);
  if (info.links) {
    cursor->links = std::move(links);
    if (cursor->links.empty()) return AtEnd(cursor);
  } else {
    cursor->pages = std::move(pages);
    cursor->page = {};
    cursor->cell = -1;
    if (!NextRecord(cursor)) return AtEnd(cursor);
  }
  cursor->eof = false;
  return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
  return Guarded(base->pVtab, [base] { return FilterRows(base); });
}

int Eof(sqlite3_vtab_cursor* cursor) {
  return AsCursor(cursor)->eof ? 1 : 0;
}

void ResultText(sqlite3_context* context, const SQLitePageReader::Field& field, uint32_t encoding) {
  const auto* bytes = reinterpret_cast<const char*>(field.bytes);
  const auto size = static_cast<sqlite3_uint64>(field.size);
  const unsigned char textEncoding =
      encoding == 2 ? SQLITE_UTF16LE : (encoding == 3 ? SQLITE_UTF16BE : SQLITE_UTF8);
  sqlite3_result_text64(context, bytes, size, SQLITE_TRANSIENT, textEncoding);
}

void ResultField(sqlite3_context* context, const Cursor& cursor) {
  if (cursor.field < 0) {
    sqlite3_result_int64(context, cursor.record.rowid);
    return;
  }
  const SQLitePageReader::Field& field = cursor.record.fields[cursor.field];
  switch (field.type) {
    case SQLITE_INTEGER:
      sqlite3_result_int64(context, field.integer);
      break;
    case SQLITE_FLOAT:
      sqlite3_result_double(context, field.real);
      break;
    case SQLITE_TEXT:
      ResultText(context, field, cursor.reader->GetTextEncoding());
      break;
    case SQLITE_BLOB:
      sqlite3_result_blob64(context, field.bytes, field.size, SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_result_null(context);
  }
}

int Column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  const Cursor& cursor = *AsCursor(base);
  if (cursor.listsLinks) {
    const auto& link = cursor.links[cursor.linkIndex];
    sqlite3_result_int64(context, column == 0 ? link.first : link.second);
    return SQLITE_OK;
  }
  switch (column) {
    case 0:
      sqlite3_result_int64(context, cursor.page.number);
      break;
    case 1:
      sqlite3_result_int64(context, cursor.cell);
      break;
    case 2:
      sqlite3_result_int64(context, cursor.field);
      break;
    default:
      ResultField(context, cursor);
  }
  return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = AsCursor(cursor)->rowid;
  return SQLITE_OK;
}

sqlite3_module MakeModule() {
  sqlite3_module module{};
  module.iVersion = 0;
  // No xCreate: the functions exist on every connection they are registered
  // on, under their own names, and cannot be made into tables.
  module.xConnect = Connect;
  module.xBestIndex = BestIndex;
  module.xDisconnect = Disconnect;
  module.xDestroy = Disconnect;
  module.xOpen = Open;
  module.xClose = Close;
  module.xFilter = Filter;
  module.xNext = Next;
  module.xEof = Eof;
  module.xColumn = Column;
  module.xRowid = Rowid;
  return module;
}

const sqlite3_module kModule = MakeModule();

void DestroyInfo(void* info) {
  delete static_cast<ModuleInfo*>(info);
}

}  // namespace

namespace SQLiteDbData {

int Register(sqlite3* db, const char* table) {
  int code = sqlite3_create_module_v2(db, "sqlite_dbdata", &kModule, new ModuleInfo{table, false},
                                      DestroyInfo);
  if (code != SQLITE_OK) return code;
  code = sqlite3_create_module_v2(db, "sqlite_dbptr", &kModule, new ModuleInfo{table, true},
                                  DestroyInfo);
  return code;
}

}  // namespace SQLiteDbData
