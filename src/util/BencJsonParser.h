#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/BencEntity.h"
#include "util/ParseBounds.h"

struct yajl_handle_t;

// JSON text to bencoded values in one pass over YAJL's callback parser, with
// no JSON tree in between: each value goes into its container as YAJL reports
// it. Objects become dictionaries (members in key order, the first value of a
// repeated key kept, except that a later boolean or double replaces it and a
// later container of the same kind adds its members to the first), arrays
// lists, strings owned strings (an escaped NUL stays inside), integers
// BENC_BIGINT, numbers with a fraction or exponent BENC_DOUBLE, true and false
// BENC_BOOL, null the empty value. YAJL runs with its defaults: no comments,
// UTF-8 checked, one top-level value, integers within 64 bits.
namespace BencJson {

// Options of a Parser.
constexpr uint32_t JSON_REJECT_NULL = 1;  // a null fails the parse

// The most objects and arrays open at once: the text comes from outside, and
// every consumer of the values recurses.
constexpr size_t kMaxDepth = 512;

// One level of the nesting stack: the container that takes the values of the
// level and, in a dictionary, the member that takes the next value, made (or
// found) when its key arrives. Keys are cut at their first NUL. The container
// is borrowed from the parser's root.
//
// A dictionary's members are appended as their keys come; the first
// sortedMembers are in key order, the rest are put in order when they grow
// too many for a linear search, when the level closes and when a Feed
// returns, so that an object whose keys come unordered costs no shifting per
// member and readers between Feeds see ordered dictionaries.
struct BuildMode {
  bool isDict;
  // Whether pending is new, or an earlier member of the same key.
  bool pendingIsNew = false;
  BencEntity* target;
  // Null once the member has taken its value.
  BencMap::Member* pending = nullptr;
  size_t sortedMembers = 0;
  // One bit (KeyBit) for each key of the dictionary: a key whose bit is
  // clear is new, and needs no search for an earlier member. All set for a
  // dictionary met again under its key, whose members came before.
  uint64_t keyBits = 0;
  // A key whose value is in the next piece of text (HoldPendingKey).
  std::string heldKey;

  // Makes pending the member of the key: a new member with an empty value at
  // the end, or the earlier member of the same key.
  void TakeKey(const char* key, size_t length);
  // The element that takes the next value: a new empty element, or in a
  // dictionary that has the key already, the earlier value (placed false).
  BencEntity* Place(bool& placed) {
    if (!isDict) {
      placed = true;
      return &target->GetVectorUnchecked().emplace_back();
    }
    if (pending == nullptr) TakeKey(heldKey.data(), heldKey.size());
    placed = pendingIsNew;
    BencEntity* value = &pending->second;
    pending = nullptr;
    return value;
  }
  // The key of the next value.
  const std::string& PendingKey() const;
  // At the end of a piece of text: a new member still without its value is
  // taken out again, its key kept for the value in the next piece, so that
  // readers between pieces see no member that the text has not given.
  void HoldPendingKey();
  // Puts a dictionary's members in order.
  void SettleOrder();

 private:
  // The member under the key, or null.
  BencMap::Member* Find(const BencKeyLookup& key);
};

// The incremental reader, for callers that feed text in pieces or want the
// error text. Used once: construct, feed, finish, read. One thread.
//
// The values read take at most maxTreeBytes (ParseBounds.h): each value
// counts its slot twice (a list's array grows by doubling), each member its
// node, key and pointers, each string its bytes, before it is made; a text
// that needs more fails there.
class Parser {
 public:
  static constexpr size_t kNulTerminated = static_cast<size_t>(-1);

  explicit Parser(uint32_t options = 0, size_t maxTreeBytes = ParseBounds::kStoredFile.treeBytes);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses one more piece (kNulTerminated: up to its NUL). A null text is the
  // end of input: a number still pending is delivered, and a value still
  // unfinished is an error. True while the text is well formed so far.
  bool Feed(const char* text, size_t length = kNulTerminated);
  // The whole text, then the end of input.
  bool ParseText(const char* text, size_t length);

  // A list whose first element is the value read.
  BencEntity& Root() { return root_; }
  // The first error, in YAJL's short form ("parse error: premature EOF\n")
  // or "null value for 'key'" for a rejected null; empty while there is none.
  const std::string& Error() const { return error_; }
  // Levels on the nesting stack: 1 when every container opened is closed.
  size_t Depth() const { return stack_.size(); }

 private:
  friend struct ParserCallbacks;

  // The element for a new value in the innermost level, or null when the
  // innermost dictionary has its key already (the new value is dropped).
  BencEntity* Place() {
    bool placed = false;
    BencEntity* element = stack_.back().Place(placed);
    return placed ? element : nullptr;
  }
  // The element for a value that replaces an earlier one under the same key.
  BencEntity* PlaceReplacing() {
    bool placed = false;
    return stack_.back().Place(placed);
  }
  // Adds an empty container (or finds the earlier one under the same key) and
  // makes it the innermost level; false when that cannot be done.
  bool Open(BencKind kind);
  void Close();
  // SettleOrder on every level.
  void SettleOpenDictionaries();
  // Takes bytes from what the tree may still take; false, with the error
  // set, when they are not there.
  bool Charge(size_t bytes);

  static constexpr size_t kSlotBytes = 2 * sizeof(BencEntity);
  static constexpr size_t kMemberBytes = sizeof(BencMap::Member) + 2 * sizeof(BencMap::Member*);

  yajl_handle_t* handle_;
  std::vector<BuildMode> stack_;
  BencEntity root_;
  uint32_t options_;
  size_t treeLeft_;
  std::string error_;
};

}  // namespace BencJson

// The value of a JSON text; the empty value when the text does not parse,
// stops inside a value, holds null or would take more than maxTreeBytes.
BencEntity JsonToBenc(std::string_view text,
                      size_t maxTreeBytes = ParseBounds::kStoredFile.treeBytes);
// As JsonToBenc, but an empty list unless the text holds an array.
BencEntity JsonToBencList(std::string_view text,
                          size_t maxTreeBytes = ParseBounds::kStoredFile.treeBytes);
