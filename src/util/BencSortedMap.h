#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/iterator/indirect_iterator.hpp>

#include "util/BencNodeAllocator.h"

// A key being looked up, measured once: its C string and that string's length.
struct BencKeyLookup {
  explicit BencKeyLookup(const char* key) : text(key), length(strlen(key)) {}
  // A key whose first NUL, if any, is at length.
  BencKeyLookup(const char* key, size_t keyLength) : text(key), length(keyLength) {}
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

// The members of a dictionary value: (key, value) pairs in key order
// (BencKeyLess), no two keys equal, reached through one array of pointers. A
// parsed document holds hundreds of thousands of small dictionaries; members
// cut from slabs and one small array each, instead of a balanced tree, is
// what keeps parsing, walking and freeing them cheap.
//
// A member stays where it is until it is erased: pointers and references to
// members survive inserts and erases of other keys (iterators do not).
//
// Parsers take members in input order (AdoptUnsorted, Append) and restore
// the order once (SortKeepingFirst, MergeUnsortedTail) before anyone else sees
// the dictionary.
template <typename Value>
class BencSortedMap {
 public:
  using Member = std::pair<std::string, Value>;
  using value_type = Member;
  using Order = std::vector<Member*, BencNodeAllocator<Member*>>;
  using iterator = boost::indirect_iterator<typename Order::iterator>;
  using const_iterator = boost::indirect_iterator<typename Order::const_iterator, const Member>;

  BencSortedMap() = default;
  BencSortedMap(const BencSortedMap& other) {
    order_.reserve(other.order_.size());
    for (const Member* member : other.order_) order_.push_back(NewMember(*member));
  }
  BencSortedMap(BencSortedMap&& other) noexcept : order_(std::move(other.order_)) {
    other.order_.clear();
  }
  BencSortedMap& operator=(const BencSortedMap& other) {
    if (this != &other) *this = BencSortedMap(other);
    return *this;
  }
  BencSortedMap& operator=(BencSortedMap&& other) noexcept {
    if (this != &other) {
      clear();
      order_ = std::move(other.order_);
      other.order_.clear();
    }
    return *this;
  }
  ~BencSortedMap() { clear(); }

  iterator begin() { return iterator(order_.begin()); }
  iterator end() { return iterator(order_.end()); }
  const_iterator begin() const { return const_iterator(order_.begin()); }
  const_iterator end() const { return const_iterator(order_.end()); }
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear() {
    for (Member* member : order_) {
      PrefetchAhead(member);
      DeleteMember(member);
    }
    order_.clear();
  }
  Member& back() { return *order_.back(); }
  void reserve(size_t members) { order_.reserve(members); }

  // The first member whose key is not below key.
  iterator lower_bound(const BencKeyLookup& key) {
    return iterator(std::lower_bound(order_.begin(), order_.end(), key, MemberBelow));
  }
  iterator find(const BencKeyLookup& key) {
    const iterator found = lower_bound(key);
    return found != end() && BencKeyLess::Compare(found->first, key) == 0 ? found : end();
  }
  const_iterator find(const BencKeyLookup& key) const {
    const auto found = std::lower_bound(order_.begin(), order_.end(), key, MemberBelow);
    const bool equal = found != order_.end() && BencKeyLess::Compare((*found)->first, key) == 0;
    return const_iterator(equal ? found : order_.end());
  }

  // The member under key, or a new member in its place built from makeKey()
  // and valueArgs; makeKey is called only for a new member. The flag tells
  // whether the member is new.
  template <typename MakeKey, typename... ValueArgs>
  std::pair<iterator, bool> FindOrEmplace(const BencKeyLookup& key, MakeKey&& makeKey,
                                          ValueArgs&&... valueArgs) {
    // Keys mostly arrive in order (built documents, merged reports): past the
    // last key the member goes at the end without a search.
    auto position = order_.end();
    if (!empty() && BencKeyLess::Compare(order_.back()->first, key) >= 0) {
      position = lower_bound(key).base();
      if (BencKeyLess::Compare((*position)->first, key) == 0) return {iterator(position), false};
    }
    Member* member = NewMember(std::piecewise_construct, std::forward_as_tuple(makeKey()),
                               std::forward_as_tuple(std::forward<ValueArgs>(valueArgs)...));
    return {iterator(order_.insert(position, member)), true};
  }
  // As std::map's: the key is stored whole, and a present key keeps its value.
  std::pair<iterator, bool> emplace(std::string&& key, Value&& value) {
    const BencKeyLookup lookup(key.c_str());
    return FindOrEmplace(
        lookup, [&key] { return std::move(key); }, std::move(value));
  }

  iterator erase(iterator member) {
    DeleteMember(&*member);
    return iterator(order_.erase(member.base()));
  }

  // A member on its own, which a parser fills in place and then hands over
  // with AdoptUnsorted; FreeDetached frees one that was never handed over.
  template <typename... Args>
  static Member* MakeDetached(Args&&... args) {
    return NewMember(std::forward<Args>(args)...);
  }
  static void FreeDetached(Member* member) { DeleteMember(member); }
  // Replaces the members by the detached members [first, last), taken over;
  // their order is left for SortKeepingFirst.
  void AdoptUnsorted(Member* const* first, Member* const* last) {
    clear();
    order_.assign(first, last);
  }
  // Adds a member at the end with no search, its value built in place with
  // its default: the order, and the rule that no two keys are equal, are left
  // for the caller to restore.
  // The key is built in place from keyArgs, as std::string's constructor takes them.
  template <typename... KeyArgs>
  Member& Append(KeyArgs&&... keyArgs) {
    return *order_.emplace_back(NewMember(std::piecewise_construct,
                                          std::forward_as_tuple(std::forward<KeyArgs>(keyArgs)...),
                                          std::tuple<>()));
  }
  // Restores the order after Appends; of equal keys the first appended stays.
  void SortKeepingFirst() {
    const auto notLess = [](const Member* a, const Member* b) { return !KeyLess(a, b); };
    // Documents mostly come in order already; checking costs one pass.
    if (std::adjacent_find(order_.begin(), order_.end(), notLess) == order_.end()) return;
    std::stable_sort(order_.begin(), order_.end(), KeyLess);
    auto kept = order_.begin();
    for (auto member = order_.begin() + 1; member != order_.end(); ++member) {
      if (KeyLess(*kept, *member)) {
        *++kept = *member;
      } else {
        DeleteMember(*member);
      }
    }
    order_.erase(kept + 1, order_.end());
  }
  // Restores the order when the first sortedMembers are in order and the
  // members appended after them have keys unequal to each other's and to
  // theirs.
  void MergeUnsortedTail(size_t sortedMembers) {
    if (order_.size() <= kInsertionSortMembers) {
      // Each member of the tail moves down into place: no buffer to allocate.
      for (size_t i = sortedMembers; i < order_.size(); ++i) {
        Member* const member = order_[i];
        size_t j = i;
        for (; j > 0 && KeyLess(member, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = member;
      }
      return;
    }
    const auto middle = order_.begin() + static_cast<ptrdiff_t>(sortedMembers);
    std::sort(middle, order_.end(), KeyLess);
    std::inplace_merge(order_.begin(), middle, order_.end(), KeyLess);
  }

 private:
  // Up to this many members, an insertion sort costs less than a merge.
  static constexpr size_t kInsertionSortMembers = 32;
  // How far ahead of a member being freed its slab is asked for.
  static constexpr uintptr_t kPrefetchAhead = 2048;

  // Members are cut one after another from their slabs, and a document is
  // freed in the order it was built, so what lies a little past the member
  // being freed is what the walk reaches next, in this dictionary or in the
  // ones after it. Asked for now, it has arrived by then: the walk otherwise
  // waits on memory at every member. Two lines, as a member is longer than one.
  // A prefetch never faults, wherever the address falls.
  static void PrefetchAhead(const Member* member) {
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(member) + kPrefetchAhead;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
  }

  static bool MemberBelow(const Member* member, const BencKeyLookup& key) {
    return BencKeyLess::Compare(member->first, key) < 0;
  }
  static bool KeyLess(const Member* a, const Member* b) {
    return BencKeyLess::Less(a->first.c_str(), b->first.c_str());
  }
  template <typename... Args>
  static Member* NewMember(Args&&... args) {
    BencNodeAllocator<Member> allocator;
    Member* member = allocator.allocate(1);
    new (member) Member(std::forward<Args>(args)...);
    return member;
  }
  static void DeleteMember(Member* member) {
    member->~Member();
    BencNodeAllocator<Member>().deallocate(member, 1);
  }

  Order order_;
};
