#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/BencNodeAllocator.h"

// A key being looked up, measured once: its C string and that string's length.
struct BencKeyLookup {
  explicit BencKeyLookup(const char* key) : text(key), length(strlen(key)) {}
  const char* text;
  size_t length;
};

// Orders dictionary keys as C strings: unsigned bytes up to the first NUL, so
// keys that differ only after an embedded NUL are the same key. Transparent,
// so that a lookup builds no std::string and measures its key once.
struct BencKeyLess {
  using is_transparent = void;

  // Two C strings, as strcmp orders them.
  static bool Less(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
      ++x;
      ++y;
    }
    return *x < *y;
  }
  // The stored key's C string against the lookup's, as strcmp orders them.
  // The lookup has no NUL in its length, so a NUL of the stored key inside the
  // common length shows as a difference; only the byte after it is left.
  static int Compare(const std::string& stored, const BencKeyLookup& key) {
    const size_t common = std::min(stored.size(), key.length);
    const int order = memcmp(stored.data(), key.text, common);
    if (order != 0) return order;
    if (stored.size() <= key.length) return stored.size() < key.length ? -1 : 0;
    return stored[key.length] == '\0' ? 0 : 1;
  }

  bool operator()(const std::string& a, const std::string& b) const {
    return Less(a.c_str(), b.c_str());
  }
  bool operator()(const std::string& a, const BencKeyLookup& b) const { return Compare(a, b) < 0; }
  bool operator()(const BencKeyLookup& a, const std::string& b) const { return Compare(b, a) > 0; }
};

// The members of a dictionary value: (key, value) pairs in one array, in key
// order (BencKeyLess), no two keys equal. A parsed document holds hundreds of
// thousands of small dictionaries; one array each (from slabs while it is
// small), instead of a tree node per member, is what keeps parsing and
// freeing them cheap.
//
// Unlike a tree, the array moves its members: an insert or erase invalidates
// every pointer, reference and iterator into the dictionary's members (what a
// member's own list or dictionary holds stays where it is). Code that keeps a
// member's address therefore takes it after the last insert into the same
// dictionary.
//
// Parsers take members in input order (AssignUnsorted, Append) and restore
// the order once (SortKeepingFirst, MergeUnsortedTail) before anyone else sees
// the dictionary.
template <typename Value>
class BencSortedMap {
 public:
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member, BencNodeAllocator<Member>>;
  using value_type = Member;
  using iterator = typename Members::iterator;
  using const_iterator = typename Members::const_iterator;

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void clear() { members_.clear(); }
  Member& back() { return members_.back(); }
  void reserve(size_t count) { members_.reserve(count); }

  // The first member whose key is not below key.
  iterator lower_bound(const BencKeyLookup& key) {
    return std::lower_bound(members_.begin(), members_.end(), key,
                            [](const Member& member, const BencKeyLookup& lookup) {
                              return BencKeyLess::Compare(member.first, lookup) < 0;
                            });
  }
  iterator find(const BencKeyLookup& key) {
    const iterator found = lower_bound(key);
    return found != end() && BencKeyLess::Compare(found->first, key) == 0 ? found : end();
  }
  const_iterator find(const BencKeyLookup& key) const {
    return const_cast<BencSortedMap*>(this)->find(key);
  }

  // The member under key, or a new member in its place built from makeKey()
  // and valueArgs; makeKey is called only for a new member. The flag tells
  // whether the member is new.
  template <typename MakeKey, typename... ValueArgs>
  std::pair<iterator, bool> FindOrEmplace(const BencKeyLookup& key, MakeKey&& makeKey,
                                          ValueArgs&&... valueArgs) {
    // Keys mostly arrive in order (built documents, merged reports): past the
    // last key the member goes at the end without a search.
    iterator position = end();
    if (!empty() && BencKeyLess::Compare(members_.back().first, key) >= 0) {
      position = lower_bound(key);
      if (BencKeyLess::Compare(position->first, key) == 0) return {position, false};
    }
    position =
        members_.emplace(position, std::piecewise_construct, std::forward_as_tuple(makeKey()),
                         std::forward_as_tuple(std::forward<ValueArgs>(valueArgs)...));
    return {position, true};
  }
  // As std::map's: the key is stored whole, and a present key keeps its value.
  std::pair<iterator, bool> emplace(std::string&& key, Value&& value) {
    const BencKeyLookup lookup(key.c_str());
    return FindOrEmplace(
        lookup, [&key] { return std::move(key); }, std::move(value));
  }

  iterator erase(iterator member) { return members_.erase(member); }

  // Replaces the members by those of [first, last), moved, in one allocation
  // of their number; their order is left for SortKeepingFirst.
  template <typename Iterator>
  void AssignUnsorted(Iterator first, Iterator last) {
    members_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  // Adds a member at the end with no search: the order, and the rule that no
  // two keys are equal, are left for the caller to restore.
  Member& Append(std::string&& key, Value&& value) {
    return members_.emplace_back(std::move(key), std::move(value));
  }
  // Restores the order after Appends; of equal keys the first appended stays.
  void SortKeepingFirst() {
    const auto notLess = [](const Member& a, const Member& b) { return !KeyLess(a, b); };
    // Documents mostly come in order already; checking costs one pass.
    if (std::adjacent_find(members_.begin(), members_.end(), notLess) == members_.end()) return;
    std::stable_sort(members_.begin(), members_.end(), KeyLess);
    members_.erase(std::unique(members_.begin(), members_.end(), notLess), members_.end());
  }
  // Restores the order when the first sortedMembers are in order and the
  // members appended after them have keys unequal to each other's and to
  // theirs.
  void MergeUnsortedTail(size_t sortedMembers) {
    // A small array is sorted whole, by insertion, without the buffer that
    // a merge takes from the heap.
    constexpr size_t kSortedWhole = 16;
    if (members_.size() <= kSortedWhole) {
      std::sort(members_.begin(), members_.end(), KeyLess);
      return;
    }
    const iterator middle = members_.begin() + static_cast<ptrdiff_t>(sortedMembers);
    std::sort(middle, members_.end(), KeyLess);
    std::inplace_merge(members_.begin(), middle, members_.end(), KeyLess);
  }

 private:
  static bool KeyLess(const Member& a, const Member& b) {
    return BencKeyLess::Less(a.first.c_str(), b.first.c_str());
  }

  Members members_;
};
