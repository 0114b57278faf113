// What testing one entity against a files query costs: a query whose nodes
// carry no information allocates nothing per entity, and its results stay a
// flag and a pointer, since a query over a large folder makes, moves and
// drops several of them for every entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/FolderKey.h"
#include "core/entity-query/EntityQueryParse.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "core/entity-query/files/FilesQueryComparator.h"
#include "crypto/Secrets.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/BencJsonParser.h"

namespace {

// Allocations of the thread while it counts.
thread_local bool gCounting = false;
thread_local size_t gAllocations = 0;

void* CountedAllocation(size_t size) noexcept {
  if (gCounting) ++gAllocations;
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

// Kept out of line: inlined, GCC at -O3 pairs the free() inside with the
// callers' operator new and reports a mismatch.
[[gnu::noinline]] void* operator new(size_t size) {
  void* block = CountedAllocation(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
[[gnu::noinline]] void* operator new[](size_t size) {
  void* block = CountedAllocation(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
[[gnu::noinline]] void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, size_t) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace {

TEST(EntityQueryCost, APlainQueryAllocatesNothingPerEntityAndItsResultsAreSmall) {
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"), 2);
  SyncFileEntryTree tree(share, nullptr, '/');
  SyncFileEntry record;
  record.SetState(SyncFileEntry::kStateCreated);
  record.SetType(SyncFileEntry::kTypeFolder);
  record.SetName("logs");
  SyncFileEntry* folder = SyncFileEntry::ConstructInTree(nullptr, record, *tree.GetAllocator());
  tree.AddEntry(&tree.GetRoot(), folder);
  struct File {
    const char* name;
    uint64_t size;
    bool matches;
  };
  const File files[] = {{"a.log", 2000, true}, {"b.txt", 2000, false}, {"c.log", 10, false}};
  std::vector<const SyncFileEntry*> entries;
  record.SetType(SyncFileEntry::kTypeFile);
  for (const File& file : files) {
    record.SetName(file.name);
    record.SetSize(file.size);
    SyncFileEntry* entry = SyncFileEntry::ConstructInTree(nullptr, record, *tree.GetAllocator());
    tree.AddEntry(folder, entry);
    entries.push_back(entry);
  }
  const auto query = EntityQuery::ParseOperation<SyncFileEntry, FilesQueryComparatorResult>(
      JsonToBenc(
          "{\"operator\":\"AND\",\"operands\":["
          "{\"operator\":\">\",\"operands\":{\"column\":\"size\",\"value\":1000}},"
          "{\"operator\":\"LIKE\",\"operands\":{\"column\":\"path\",\"value\":\".*\\\\.log\"}}]}"),
      std::make_shared<FilesQueryComparator>(false));
  ASSERT_TRUE(query != nullptr && query->IsValid());
  // The first round may set up what the thread keeps (its path buffer, the
  // matcher's record).
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(query->Evaluate(*entries[i]).IsMatch(), files[i].matches) << files[i].name;
  }
  size_t matched = 0;
  gAllocations = 0;
  gCounting = true;
  for (int round = 0; round < 100; ++round) {
    for (const SyncFileEntry* entry : entries) matched += query->Evaluate(*entry).IsMatch();
  }
  gCounting = false;
  EXPECT_EQ(gAllocations, 0u);
  EXPECT_EQ(matched, 100u);
  // A result without information is moved and dropped as a flag and a
  // pointer, not as an empty list, map and name.
  EXPECT_LE(sizeof(FilesQueryComparatorResult), 2 * sizeof(void*));
}

}  // namespace
