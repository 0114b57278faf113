#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class BencEntity;

// One JSON object from members given in any order, written as
// BencEntity::ToJson writes the dictionary of the same members, without the
// dictionary: each value's text is written when it is given, and the members
// go out in the byte order of their keys (as C strings) when the object is
// appended. Of a key given twice the first value is kept, as the dictionary's
// Insert family keeps it. Keys are borrowed: they must outlive the
// AppendTo that writes them (string literals, as a record's keys are).
//
// For replies that list many records of the same members. One thread.
class JsonObjectBuilder {
 public:
  void InsertInt64(const char* key, int64_t value);
  void InsertInt(const char* key, int32_t value) { InsertInt64(key, value); }
  void InsertBool(const char* key, bool value);
  void InsertString(const char* key, std::string_view text);
  void Insert(const char* key, const BencEntity& value);
  // A value already written as JSON text (a list of records written the
  // same way), taken as it is.
  void InsertJsonText(const char* key, std::string_view json);

  // Appends the object's text to out, and the builder is empty again with
  // its buffers kept for the next object.
  void AppendTo(std::string& out);

 private:
  struct Member {
    const char* key;
    size_t begin;
    size_t end;
  };

  void Add(const char* key, size_t begin) { members_.push_back(Member{key, begin, values_.size()}); }

  // One member as it goes out: its place among the members given, and its
  // key's length.
  struct Written {
    uint32_t index;
    uint32_t keyLength;
  };

  // Puts order_ in the members' key order without the later ones of equal
  // keys, unless the members have the keys of the last object, in order.
  void SortMembers();

  std::string values_;
  std::vector<Member> members_;
  // The keys of the last object as given, and the order they went out in:
  // records of one reply have the same keys, sorted once.
  std::vector<const char*> lastKeys_;
  std::vector<Written> order_;
};
