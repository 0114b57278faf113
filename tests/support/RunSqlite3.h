#pragma once

#include <string>

// What the sqlite3 command line prints for sql run on the database at path
// (its default list mode: columns joined by "|", one row a line); a failed run
// fails the test.
std::string RunSqlite3(const std::string& path, const std::string& sql);
