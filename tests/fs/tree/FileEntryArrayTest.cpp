/*
 * Exercises the array that holds a folder's children by name: a sorted block, an appended block
 * merged into it later, a hash index over the names and a second index over names on disk. The
 * first fixture drives one array directly with entries from a shared pool; the later one reaches
 * the arrays through the entries of a tree. An array is created, changed and cleared with the same
 * pool. It frees the children it removes, while an entry it refuses or replaces stays with the
 * caller, who has to free it.
 */
#include "fs/tree/FileEntryArray.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "fs/tree/SyncTreeRoot.h"

namespace {

using Pool = MemAllocator<1024u, 8u>;

// An array of its own, over entries of a tree whose pool it shares.
class FileEntryArrayTest : public ::testing::Test {
 protected:
  FileEntryArrayTest() : poolOwner_(std::make_shared<Pool>(1048576)), tree_(poolOwner_, 20) {
    array_.Create(20, pool_);
  }
  // A created array must be cleared before it is destroyed, which is fatal otherwise. The pool and
  // the tree are still alive here, as members are destroyed after this body.
  ~FileEntryArrayTest() override { array_.Clear(pool_); }

  // Gives the entry the root as its parent but does not add it to the root's children, so array_
  // is the one container meant to hold it.
  SyncFileEntry* Make(const std::string& name) {
    return SyncFileEntry::ConstructNamedInTree(&tree_.GetRoot(), name.data(), name.size(), pool_);
  }
  // For entries that array_ refused or no longer holds. Release works on the entry's memory, so it
  // comes before Free.
  void Drop(SyncFileEntry* entry) {
    entry->Release();
    pool_.Free(entry);
  }
  static void SetDiskName(SyncFileEntry* entry, const std::string& name) {
    ASSERT_TRUE(FileEntryExtra(entry).SetText(ExtraPart::NameOnDisk, name));
  }
  // A refused entry would be lost here, so tests that expect a refusal call Make themselves and
  // drop the entry afterwards.
  bool Insert(const std::string& name) { return array_.Insert(Make(name), pool_); }
  void InsertNumbered(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) ASSERT_TRUE(Insert(Numbered(i)));
  }
  // Seven padded digits make byte order equal to number order: n0000009 sorts before n0000010,
  // where n9 would sort after n10.
  static std::string Numbered(uint32_t i) {
    char text[16];
    snprintf(text, sizeof(text), "n%07u", i);
    return text;
  }
  // Walks by index, which is the sorted block and then the appended one, so the result can be out
  // of name order until a merge.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (FileEntryArray::Iterator it(&array_, 0); !it.IsEnd(); it.Next()) {
      names.emplace_back(it.Get()->GetNameView());
    }
    return names;
  }

  std::shared_ptr<Pool> poolOwner_;
  Pool& pool_ = *poolOwner_;
  SyncTreeRoot tree_;
  FileEntryArray array_;
};

TEST(FileEntryArrayNamesTest, BytesCompareUnsignedShorterFirst) {
  struct Case {
    std::string a;
    std::string b;
    int order;
  };
  // The byte 0x80 sorts after 'z' (0x7A), though as a signed char it would be negative and come
  // first. The string with a zero byte is built with its length, or the literal would end at the
  // zero and equal "a".
  const Case cases[] = {
      {"B", "a", -1},    {"a", "ab", -1},
      {"ab", "b", -1},   {"a", "A", 1},
      {"abc", "abc", 0}, {"", "a", -1},
      {"z", "\x80", -1}, {"\xff", "\x80\xff", 1},
      {"a\x01", "a", 1}, {std::string("a\0b", 3), "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(FileEntryArray::CompareNames(c.a, c.b), c.order);
    EXPECT_EQ(FileEntryArray::CompareNames(c.b, c.a), -c.order);
  }
}

TEST_F(FileEntryArrayTest, ChildrenComeInByteOrderAndCaseMakesDistinctNames) {
  for (const char* name : {"b", "ab", "a", "B", "A"}) ASSERT_TRUE(Insert(name));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "a", "ab", "b"}));
  EXPECT_EQ(array_.Find("ab")->GetNameView(), "ab");
  EXPECT_EQ(array_.Find("Ab"), nullptr);

  SyncFileEntry* again = Make("a");
  EXPECT_FALSE(array_.Insert(again, pool_));
  Drop(again);
  EXPECT_EQ(array_.Size(), 5u);
}

TEST_F(FileEntryArrayTest, TheChildAfter1024GoesToTheAppendedBlock) {
  InsertNumbered(1, 1024);
  EXPECT_EQ(array_.SortedCount(), 1024u);
  EXPECT_EQ(array_.AppendedCount(), 0u);

  ASSERT_TRUE(Insert("n0000000"));  // sorts first, yet comes last by index
  EXPECT_EQ(array_.SortedCount(), 1024u);
  EXPECT_EQ(array_.AppendedCount(), 1u);
  EXPECT_EQ(array_.At(0)->GetNameView(), Numbered(1));
  EXPECT_EQ(array_.At(1023)->GetNameView(), Numbered(1024));
  EXPECT_EQ(array_.At(1024)->GetNameView(), Numbered(0));
  // Find and Insert see the appended child.
  EXPECT_EQ(array_.Find(Numbered(0)), array_.At(1024));
  SyncFileEntry* duplicate = Make(Numbered(0));
  EXPECT_FALSE(array_.Insert(duplicate, pool_));
  Drop(duplicate);
  EXPECT_EQ(array_.Size(), 1025u);
}

TEST_F(FileEntryArrayTest, AppendedBatchMergesAtASixteenthOfTheSortedBlock) {
  // 2000 sorted children: even numbers, so that new odd ones fall between.
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(Insert(Numbered(2 * i)));
  for (uint32_t i = 1024; i < 2000; ++i) ASSERT_TRUE(Insert(Numbered(2 * i)));
  // Some of the children past 1024 may still be appended; merging them gives a known start of 2000
  // sorted and none appended.
  array_.Merge(pool_);
  ASSERT_EQ(array_.SortedCount(), 2000u);

  // The names run down from 3999 in steps of 32 to 31. These 125 are a sixteenth of 2000, and they
  // still stay appended.
  for (uint32_t i = 0; i < 125; ++i) ASSERT_TRUE(Insert(Numbered(4000 - 32 * i - 1)));
  EXPECT_EQ(array_.SortedCount(), 2000u);
  EXPECT_EQ(array_.AppendedCount(), 125u);

  // The next insert first merges the 125, giving 2000 + 125 sorted, and then becomes the first of
  // a new appended batch.
  ASSERT_TRUE(Insert(Numbered(1)));
  EXPECT_EQ(array_.SortedCount(), 2125u);
  EXPECT_EQ(array_.AppendedCount(), 1u);
  std::vector<std::string> names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end() - 1));
  EXPECT_EQ(names.back(), Numbered(1));
  array_.Merge(pool_);
  names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 2126u);
}

TEST_F(FileEntryArrayTest, RemoveMergesFirstAndKeepsNameOrder) {
  InsertNumbered(10, 1024);
  // Ten is under a sixteenth of 1024, which is 64, so these stay in the appended block.
  InsertNumbered(0, 10);
  ASSERT_EQ(array_.AppendedCount(), 10u);
  array_.Remove(array_.Find(Numbered(500)), pool_);
  EXPECT_EQ(array_.AppendedCount(), 0u);
  EXPECT_EQ(array_.Size(), 1033u);
  EXPECT_EQ(array_.Find(Numbered(500)), nullptr);
  const std::vector<std::string> names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // Names 0 to 1033 end in 7 at 7, 17 and so on up to 1027, which makes 103; 1033 less 103 leaves
  // 930.
  EXPECT_EQ(array_.RemoveIf([](SyncFileEntry* child) { return child->GetNameView().back() == '7'; },
                            pool_),
            103u);
  EXPECT_EQ(array_.Size(), 930u);
  EXPECT_EQ(array_.Find(Numbered(17)), nullptr);
  EXPECT_NE(array_.Find(Numbered(18)), nullptr);
}

TEST_F(FileEntryArrayTest, ReplacePutsTheEntryInTheSlotOfItsName) {
  // Name 5 ends up in the sorted block and name 0 in the appended one, so both kinds of slot are
  // replaced.
  InsertNumbered(1, 1024);
  InsertNumbered(0, 1);
  for (const std::string& name : {Numbered(5), Numbered(0)}) {
    SCOPED_TRACE(name);
    // Taken before the replacement, since Find returns the new entry afterwards and array_ does
    // not free the old one.
    SyncFileEntry* old = array_.Find(name);
    SyncFileEntry* fresh = Make(name);
    array_.Replace(fresh);
    EXPECT_EQ(array_.Find(name), fresh);
    Drop(old);
  }
  // No slot has this name, so nothing is replaced or added and the entry stays with the test.
  SyncFileEntry* stranger = Make("stranger");
  array_.Replace(stranger);
  EXPECT_EQ(array_.Find("stranger"), nullptr);
  EXPECT_EQ(array_.Size(), 1025u);
  Drop(stranger);
}

TEST_F(FileEntryArrayTest, DiskNameIndexFilesAndDropsEntriesByTheirNameOnDisk) {
  Insert("a");
  Insert("b");
  SyncFileEntry* a = array_.Find("a");
  SyncFileEntry* b = array_.Find("b");
  SetDiskName(a, "Z");
  SetDiskName(b, "Y");
  array_.InsertByDiskName(a, "Z", pool_);
  array_.InsertByDiskName(b, "Y", pool_);
  EXPECT_EQ(array_.FindByDiskName("Z"), a);
  EXPECT_EQ(array_.FindByDiskName("Y"), b);
  EXPECT_EQ(array_.FindByDiskName("a"), nullptr);

  // Only the entry filed under the name takes itself out.
  array_.RemoveByDiskName(b, "Z", pool_);
  EXPECT_EQ(array_.FindByDiskName("Z"), a);
  array_.RemoveByDiskName(a, "Z", pool_);
  array_.RemoveByDiskName(b, "Y", pool_);
  EXPECT_EQ(array_.FindByDiskName("Z"), nullptr);
  EXPECT_EQ(array_.FindByDiskName("Y"), nullptr);
}

// A removed child must leave the disk-name index before it is freed, or the
// index hands out freed memory.
TEST_F(FileEntryArrayTest, RemovedChildLeavesTheDiskNameIndex) {
  for (const char* name : {"a", "b", "c"}) {
    Insert(name);
    SyncFileEntry* child = array_.Find(name);
    SetDiskName(child, std::string("disk-") + name);
    array_.InsertByDiskName(child, child->GetDiskNameView(), pool_);
  }
  array_.Remove(array_.Find("b"), pool_);
  EXPECT_EQ(array_.FindByDiskName("disk-b"), nullptr);
  EXPECT_EQ(
      array_.RemoveIf([](SyncFileEntry* child) { return child->GetNameView() == "a"; }, pool_), 1u);
  EXPECT_EQ(array_.FindByDiskName("disk-a"), nullptr);
  EXPECT_EQ(array_.FindByDiskName("disk-c"), array_.Find("c"));
}

TEST_F(FileEntryArrayTest, HashSlotKeepsTheChildrenHash) {
  auto [hash, length] = array_.GetHash();
  ASSERT_EQ(length, 20u);
  EXPECT_EQ(std::count(hash, hash + length, 0), 20);
  uint8_t bytes[20];
  for (uint8_t i = 0; i < 20; ++i) bytes[i] = i + 1;
  array_.SetHash(bytes, sizeof(bytes));
  InsertNumbered(0, 300);
  // Fetched again after the inserts, so the check does not depend on the slot staying at one
  // address.
  hash = array_.GetHash().first;
  EXPECT_EQ(memcmp(hash, bytes, sizeof(bytes)), 0);
}

TEST_F(FileEntryArrayTest, IteratorSeesChangesAndCountsDistances) {
  InsertNumbered(0, 5);
  FileEntryArray::Iterator first(&array_, 0);
  FileEntryArray::Iterator third = first.Advance(2);
  EXPECT_EQ(third.Index(), 2);
  EXPECT_EQ(third.Distance(first), 2);
  EXPECT_TRUE(first.Advance(5).IsEnd());
  // An index past the end counts as the end: 7 is cut to 5, the number of children.
  EXPECT_EQ(FileEntryArray::Iterator(&array_, 7).Distance(first), 5);
  // A null array acts as an empty one that does not change.
  EXPECT_TRUE(FileEntryArray::Iterator(nullptr, 0).IsEnd());
  EXPECT_FALSE(FileEntryArray::Iterator(nullptr, 0).IsChanged());

  EXPECT_FALSE(first.IsChanged());
  Insert("x");
  EXPECT_TRUE(first.IsChanged());
}

// Names of any bytes but '/', NUL and newline, in random order: after a
// merge the array's order is the C locale's sort order.
TEST_F(FileEntryArrayTest, FiveThousandRandomNamesInTheOrderOfCSort) {
  std::mt19937 random(5000);
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> byte(1, 255);
  std::set<std::string> unique;
  std::vector<std::string> names;
  while (names.size() < 5000) {
    std::string name;
    for (int i = length(random); i > 0; --i) {
      // A newline would split one name into two lines for sort, so it is drawn again along with
      // '/'.
      int b = byte(random);
      while (b == '/' || b == '\n') b = byte(random);
      name += static_cast<char>(b);
    }
    // Insert refuses duplicates, which would fail the assertion below, so a name drawn twice is
    // kept once.
    if (unique.insert(name).second) names.push_back(name);
  }
  for (const std::string& name : names) ASSERT_TRUE(Insert(name));
  array_.Merge(pool_);

  char folder[] = "/tmp/FileEntryArrayTest.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string input = std::string(folder) + "/names";
  const std::string output = std::string(folder) + "/sorted";
  {
    // The enclosing block closes the stream, so the names are written out before sort reads the
    // file.
    std::ofstream file(input, std::ios::binary);
    for (const std::string& name : names) file << name << '\n';
  }
  const std::string command = "LC_ALL=C sort '" + input + "' > '" + output + "'";
  ASSERT_EQ(system(command.c_str()), 0);
  std::vector<std::string> sorted;
  {
    std::ifstream file(output, std::ios::binary);
    for (std::string line; std::getline(file, line);) sorted.push_back(line);
  }
  unlink(input.c_str());
  unlink(output.c_str());
  rmdir(folder);
  EXPECT_EQ(Names(), sorted);
}

// Through random inserts (in name order and not, across the appended
// block's threshold), removals, replacements and batch removals, Find by the
// name index answers what the blocks hold, and the index stays at most half
// full.
TEST_F(FileEntryArrayTest, NameIndexAgreesWithTheBlocksThroughEveryChange) {
  std::mt19937 random(21);
  std::map<std::string, SyncFileEntry*> held;
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(array_.Size(), held.size());
    for (const auto& [name, entry] : held) {
      ASSERT_EQ(array_.Find(name), entry) << name;
      // No generated name contains '~', so this lookup has to fail although it comes close to a
      // name that is held.
      ASSERT_EQ(array_.Find(name + "~"), nullptr) << name;
    }
    EXPECT_FALSE(array_.IsNameIndexOff());
    // A smaller array need not have an index. From the threshold on, 1500 children for example
    // need at least 3000 slots.
    if (held.size() >= FileEntryArray::kNameIndexMinCount) {
      EXPECT_GE(array_.NameIndexCapacity(), 2 * held.size());
    }
  };
  const auto insert = [&](const std::string& name) {
    // A name already held would be refused and its new entry left without an owner.
    if (held.count(name) != 0) return;
    SyncFileEntry* entry = Make(name);
    ASSERT_TRUE(array_.Insert(entry, pool_));
    held[name] = entry;
  };
  // Needs at least one held entry, as the size is the divisor; the loop below inserts instead when
  // fewer than 8 are left.
  const auto any = [&] {
    auto it = held.begin();
    std::advance(it, random() % held.size());
    return it;
  };
  for (uint32_t i = 0; i < 40; ++i) insert(Numbered(i * 100));
  check("in name order, past the threshold");
  while (held.size() < 1500) insert(Numbered(random() % 100000));
  EXPECT_GT(array_.AppendedCount(), 0u);
  check("in random order, past the appended block's threshold");
  for (int step = 0; step < 6000; ++step) {
    const uint32_t what = random() % 32;
    if (what < 18 || held.size() < 8) {
      // Mostly random names, some after every name held.
      insert(what < 2 ? std::string("z") + Numbered(step) : Numbered(random() % 100000));
    } else if (what < 26) {
      const auto it = any();
      array_.Remove(it->second, pool_);
      held.erase(it);
    } else if (what < 31) {
      const auto it = any();
      SyncFileEntry* fresh = Make(it->first);
      array_.Replace(fresh);
      // Replace does not free the old entry, so it is dropped here, after array_ has let go of it.
      Drop(it->second);
      it->second = fresh;
    } else {
      const uint32_t digit = random() % 10;
      // One rule serves both the array and the model, so they lose the same names. It relies on
      // the names made in this test ending in a digit.
      const auto doomed = [digit](std::string_view name) {
        return static_cast<uint32_t>(name.back() - '0') == digit;
      };
      array_.RemoveIf([&](SyncFileEntry* child) { return doomed(child->GetNameView()); }, pool_);
      std::erase_if(held, [&](const auto& pair) { return doomed(pair.first); });
    }
    if (step % 500 == 0) check("midway");
  }
  check("at the end");
  // Below the threshold after a batch removal the index goes.
  array_.RemoveIf([](SyncFileEntry*) { return true; }, pool_);
  // The batch removal freed these entries, so the model must not keep their pointers.
  held.clear();
  EXPECT_EQ(array_.NameIndexCapacity(), 0u);
  insert("a");
  check("after emptying");
}

// Past 2^16 slots the tag no longer tells a slot's home: growing and closing
// gaps hash the names again, and finds still agree.
TEST_F(FileEntryArrayTest, NameIndexBeyondTheTagsReachStillFindsEveryChild) {
  InsertNumbered(0, 70000);
  // At most half full, 70000 names need 140000 slots: 2^17 is 131072 and too few, so the capacity
  // is 2^18.
  EXPECT_EQ(array_.NameIndexCapacity(), 1u << 18);
  for (uint32_t i = 0; i < 70000; i += 7) array_.Remove(array_.Find(Numbered(i)), pool_);
  for (uint32_t i = 0; i < 70000; ++i) {
    SyncFileEntry* found = array_.Find(Numbered(i));
    if (i % 7 == 0) {
      ASSERT_EQ(found, nullptr) << i;
    } else {
      ASSERT_NE(found, nullptr) << i;
      ASSERT_EQ(found->GetNameView(), Numbered(i));
    }
  }
}

// Every name hashes alike: one probe run holds every child and every probe
// compares names. Past kMaxNameProbe the index is switched off for good, and
// the binary search answers.
TEST_F(FileEntryArrayTest, NamesCollidingOnOneSlotSwitchTheIndexOffAndFindsStillWork) {
  // The name hash is set for the whole class, not for one array, so the destructor resets it, also
  // when an assertion ends the test early.
  struct HashGuard {
    HashGuard() {
      FileEntryArray::SetNameHashForTesting(
          [](std::string_view) -> uint64_t { return 0x5A5A000000000007ull; });
    }
    ~HashGuard() { FileEntryArray::SetNameHashForTesting(nullptr); }
  } guard;
  const auto allFound = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (i % 3 == 1) {
        if (array_.Find(Numbered(i)) != nullptr) return false;
      } else if (array_.Find(Numbered(i)) == nullptr ||
                 array_.Find(Numbered(i))->GetNameView() != Numbered(i)) {
        return false;
      }
    }
    return array_.Find("missing") == nullptr;
  };
  // These 100 names form one run, and 67 are left after the removals; that is still short enough
  // to keep the index on.
  InsertNumbered(0, 100);
  for (uint32_t i = 1; i < 100; i += 3) array_.Remove(array_.Find(Numbered(i)), pool_);
  EXPECT_FALSE(array_.IsNameIndexOff());
  EXPECT_GT(array_.NameIndexCapacity(), 0u);
  EXPECT_TRUE(allFound(100));

  // Adds 200 lasting names to the 67, and a single run of 267 is too long for the index.
  for (uint32_t i = 100; i < 400; ++i) {
    ASSERT_TRUE(Insert(Numbered(i)));
    if (i % 3 == 1) array_.Remove(array_.Find(Numbered(i)), pool_);
  }
  EXPECT_TRUE(array_.IsNameIndexOff());
  EXPECT_EQ(array_.NameIndexCapacity(), 0u);
  EXPECT_TRUE(allFound(400));
  // A batch removal does not bring it back.
  array_.RemoveIf([](SyncFileEntry* child) { return child->GetNameView() < "n0000100"; }, pool_);
  EXPECT_TRUE(array_.IsNameIndexOff());
  EXPECT_EQ(array_.Find(Numbered(99)), nullptr);
  EXPECT_NE(array_.Find(Numbered(399)), nullptr);
}

// With every name hashing alike, each probe decides by comparing names: at
// every length a word compare meets, names one byte apart anywhere are told
// apart, and a name absent by one byte is not found.
TEST_F(FileEntryArrayTest, CollidingNamesOneByteApartAreToldApartAtEveryLength) {
  struct HashGuard {
    HashGuard() {
      FileEntryArray::SetNameHashForTesting(
          [](std::string_view) -> uint64_t { return 0x3C3C000000000001ull; });
    }
    ~HashGuard() { FileEntryArray::SetNameHashForTesting(nullptr); }
  } guard;
  const auto changed = [](size_t length, size_t at, char c) {
    std::string name(length, 'a');
    name[at] = c;
    return name;
  };
  for (size_t length = 1; length <= 40; ++length) {
    FileEntryArray array;
    array.Create(20, pool_);
    // One name of all 'a' and one with a 'b' at each position, so a compare that skips a byte
    // would confuse two of them.
    std::vector<std::string> names{std::string(length, 'a')};
    for (size_t at = 0; at < length; ++at) names.push_back(changed(length, at, 'b'));
    // Longer names up to the index's threshold: the index answers.
    for (size_t i = names.size(); i < FileEntryArray::kNameIndexMinCount; ++i) {
      // The filler is longer than 50 bytes, so it can equal none of the other names looked up,
      // which have at most 41.
      names.push_back(std::string(50, 'p') + std::to_string(i));
    }
    for (const std::string& name : names) ASSERT_TRUE(array.Insert(Make(name), pool_)) << name;
    // Without an index the lookups would go by binary search and not reach the compare being
    // tested.
    ASSERT_GT(array.NameIndexCapacity(), 0u);
    for (const std::string& name : names) {
      const SyncFileEntry* found = array.Find(name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->GetNameView(), name);
    }
    for (size_t at = 0; at < length; ++at) {
      EXPECT_EQ(array.Find(changed(length, at, 'c')), nullptr) << length << " " << at;
    }
    EXPECT_EQ(array.Find(std::string(length + 1, 'a')), nullptr);
    EXPECT_FALSE(array.IsNameIndexOff());
    array.Clear(pool_);
  }
}

TEST_F(FileEntryArrayTest, SeededNameHashSpreadsSimilarNames) {
  // Names one byte apart, at every length a word loop meets.
  std::set<uint64_t> hashes;
  std::set<uint64_t> tags;
  for (size_t length = 0; length <= 40; ++length) {
    for (int c = 0; c < 64; ++c) {
      std::string name(length, 'a');
      if (length > 0) name[length - 1] = static_cast<char>('0' + c);
      hashes.insert(FileEntryArray::HashName(name));
      tags.insert(FileEntryArray::HashName(name) >> 48);
    }
  }
  // 41 lengths of 64 names, of which length 0 gives one name.
  EXPECT_EQ(hashes.size(), 40u * 64u + 1u);
  // Tags have 16 bits, so a few of the 2561 names may share one; the full hashes may not.
  EXPECT_GT(tags.size(), 2000u);
  EXPECT_EQ(FileEntryArray::HashName("abc"), FileEntryArray::HashName(std::string("abc")));
}

TEST(FileEntryArrayDeathTest, BrokenInvariantsAreFatal) {
  // Each block below runs in a child process, so the array is created and lost there and this pool
  // stays unchanged.
  Pool pool(1048576);
  EXPECT_DEATH(
      {
        FileEntryArray array;
        array.Create(64, pool);
      },
      "");
  EXPECT_DEATH(
      {
        FileEntryArray array;
        array.Create(20, pool);
        const uint8_t hash[32] = {};
        array.SetHash(hash, sizeof(hash));
      },
      "");
  // Going out of scope without Clear is fatal for an array that has been created.
  EXPECT_DEATH(
      {
        FileEntryArray array;
        array.Create(20, pool);
      },
      "");
}

}  // namespace

namespace {

// Children arrays as the entries of a tree keep them.
class TreeChildrenTest : public ::testing::Test {
 protected:
  TreeChildrenTest() : poolOwner_(std::make_shared<Pool>(1048576)), tree_(poolOwner_, 20) {}

  // Unlike Make in the first fixture, this also enters the child into its parent, which creates
  // the parent's array if it has none.
  SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name) {
    SyncFileEntry* child =
        SyncFileEntry::ConstructNamedInTree(parent, name.data(), name.size(), pool_);
    EXPECT_TRUE(parent->AddChild(child));
    return child;
  }

  std::shared_ptr<Pool> poolOwner_;
  Pool& pool_ = *poolOwner_;
  SyncTreeRoot tree_;
  SyncFileEntry& root_ = tree_.GetRoot();
};

TEST_F(TreeChildrenTest, FirstChildMakesAnArrayWithTheTreesHashLength) {
  SyncFileEntry* folder = Add(&root_, "folder");
  // A folder without children has no array of its own, yet GetChildren can be used on it and reads
  // as empty.
  EXPECT_EQ(folder->GetChildrenArray(), nullptr);
  EXPECT_TRUE(folder->GetChildren().IsEmpty());
  EXPECT_EQ(&folder->GetSiblings(), root_.GetChildrenArray());

  SyncFileEntry* file = Add(folder, "file");
  ASSERT_NE(folder->GetChildrenArray(), nullptr);
  EXPECT_EQ(folder->GetChildren().GetHash().second, 20u);
  EXPECT_EQ(folder->GetChildren().Find("file"), file);
  EXPECT_EQ(file->GetParentRaw(), folder);

  SyncFileEntry* again = SyncFileEntry::ConstructNamedInTree(folder, "file", 4, pool_);
  EXPECT_FALSE(folder->AddChild(again));
  again->Release();
  pool_.Free(again);
  EXPECT_EQ(folder->GetChildren().Size(), 1u);
}

TEST_F(TreeChildrenTest, EntryWithANameOnDiskIsFiledUnderItInItsParent) {
  // Stands outside the tree and serves as a template; the tree's entry takes its name and its name
  // on disk from it.
  SyncFileEntry source;
  source.SetName("Cafe");
  ASSERT_TRUE(FileEntryExtra(&source).SetText(ExtraPart::NameOnDisk, "CAFE~1"));
  SyncFileEntry* entry = SyncFileEntry::ConstructInTree(&root_, source, pool_);
  // AddChild files the entry under its name on disk as well, with no separate call to
  // InsertByDiskName.
  ASSERT_TRUE(root_.AddChild(entry));
  EXPECT_EQ(root_.GetChildren().FindByDiskName("CAFE~1"), entry);
  EXPECT_TRUE(tree_.HasNamesOnDisk());

  root_.GetChildrenArray()->Remove(entry, pool_);
  EXPECT_EQ(root_.GetChildren().FindByDiskName("CAFE~1"), nullptr);
  EXPECT_EQ(root_.GetChildren().Find("Cafe"), nullptr);
}

TEST_F(TreeChildrenTest, RemovingAFolderGivesItsSubtreeBackToThePool) {
  SyncFileEntry* folder = Add(&root_, "folder");
  SyncFileEntry* inner = Add(folder, "inner");
  for (int i = 0; i < 100; ++i) Add(inner, "file" + std::to_string(i));
  const uint64_t freeBefore = pool_.GetFreeBytes();
  root_.GetChildrenArray()->Remove(folder, pool_);
  // The 102 counts folder, inner and the 100 files. It is a lower bound, as the children arrays
  // can give back memory too.
  EXPECT_GE(pool_.GetFreeBytes() - freeBefore, 102 * (sizeof(SyncFileEntry) + 8));
  EXPECT_TRUE(root_.GetChildren().IsEmpty());
}

TEST_F(TreeChildrenTest, SwapChildrenHandsTheArrayAndItsChildrenOver) {
  SyncFileEntry* from = Add(&root_, "from");
  SyncFileEntry* to = Add(&root_, "to");
  SyncFileEntry* child = Add(from, "child");
  to->SwapChildren(*from);
  EXPECT_EQ(to->GetChildren().Find("child"), child);
  // The same child entry has moved, not a copy, and its parent pointer has to follow or it would
  // still lead to from.
  EXPECT_EQ(child->GetParentRaw(), to);
  EXPECT_TRUE(from->GetChildren().IsEmpty());
}

}  // namespace
