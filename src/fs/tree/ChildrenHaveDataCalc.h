#pragma once

#include <cstdint>
#include <vector>

class SyncFileEntry;

// ChildrenHavePiecesCalc (the file is named for what it finds): clears the
// childrenHavePieces mark of the folders whose subtree holds no
// pieces, in one pre-order walk over a tree below its root: Visit every entry
// the walk keeps (parents before children), then Finish. It only ever clears
// the mark; entries set it when they gain pieces. Core thread only (or under
// the core lock).
class ChildrenHavePiecesCalc {
 public:
  void Visit(SyncFileEntry* entry);
  void Finish();

 private:
  struct Pending {
    SyncFileEntry* folder;
    uint64_t sum;  // have-pieces counts of the folder's walked subtree
  };

  // Takes the top folder off the stack, handing its sum to the one below.
  void Pop();
  static void Settle(const Pending& folder);

  std::vector<Pending> stack_;
};
