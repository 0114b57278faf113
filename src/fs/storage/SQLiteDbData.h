#pragma once

struct sqlite3;

// Two table-valued functions over the records of one table of a connection's
// main database file, read straight from its pages (SQLitePageReader) rather
// than through queries, so that a whole table is read front to back through
// the file:
//  - sqlite_dbdata(pgno, cell, field, value): one row per field of every
//    record of the table (field -1 is the rowid of a rowid table), page by
//    page in ascending page order, cells in page order;
//  - sqlite_dbptr(pgno, child): the links from the table's interior pages to
//    their children.
// The pages are read through the connection's own main file, so a VFS the
// connection was opened with serves the reads. A database without the table
// gives no rows; a file whose header is damaged fails the query with
// SQLITE_CORRUPT_VTAB. Damaged pages and cells give fewer rows: every record
// that can be read comes, then the query fails with SQLITE_CORRUPT_VTAB, so
// that the connection shows the damage. Nothing thrown leaves a callback.
namespace SQLiteDbData {

// Registers both functions on db for the named table. SQLite's result code.
int Register(sqlite3* db, const char* table);

}  // namespace SQLiteDbData
