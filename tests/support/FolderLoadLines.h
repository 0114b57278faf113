#pragma once

#include <string>
#include <vector>

// What a folder's restart logs while it loads its database, in this order,
// each after "FC[<tag>]: " (the start of each line).
inline const std::vector<std::string>& FolderLoadLines() {
  static const std::vector<std::string> lines = {
      "start reading storages from DB",
      "end reading storages from DB",
      "start reading files from DB, preload_mode = ",
      "end reading files from DB, read ",
      "start reading deleted_files from DB",
      "end reading deleted_files from DB",
      "updating tree hash",
      "loaded tree hash ",
      "start tree traversal",
      "end tree traversal. size: ",
      "db load complete (",
  };
  return lines;
}
