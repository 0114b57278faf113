#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/ByteVector.h"

class BencEntity;
class BencodedDict;

// The list view of a BencEntity, built like BencodedDict: every BencEntity is
// a BencodedList, and a BencodedList never exists on its own. Operations
// first check that the value is a BENC_LIST: otherwise they raise a non-fatal
// assertion and give their fallback (a count of 0, null, the default, nothing
// stored). An index at or past GetCount is a programming error handled the
// same way.
//
// Owned lists are BencEntity values: BencEntity(BENC_LIST) or FromValues.
class BencodedList {
 public:
  // Iterates by index; dereferencing gives the iterator itself, whose
  // accessors read the element at the index:
  //   for (auto& item : list) total += item.GetInt64(0);
  // Two iterators are equal when they have the same list and index, or when
  // both indexes are at or past the ends of their lists.
  template <typename List>
  class BasicIterator {
   public:
    BasicIterator(List* list, size_t index) : list_(list), index_(index) {}

    BasicIterator& operator*() { return *this; }
    BasicIterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const BasicIterator& other) const {
      if (list_ == other.list_ && index_ == other.index_) return true;
      return index_ >= list_->GetCount() && other.index_ >= other.list_->GetCount();
    }

    size_t Index() const { return index_; }
    auto* GetDict() const { return list_->GetDict(index_); }
    auto* GetList() const { return list_->GetList(index_); }
    int32_t GetInt(int32_t defaultValue) const { return list_->GetInt(index_, defaultValue); }
    uint32_t GetUInt(uint32_t defaultValue) const { return list_->GetUInt(index_, defaultValue); }
    int64_t GetInt64(int64_t defaultValue) const { return list_->GetInt64(index_, defaultValue); }
    bool GetBool(bool defaultValue) const { return list_->GetBool(index_, defaultValue); }
    ByteVector GetBytes() const { return list_->GetBytes(index_); }
    // BENC_STR only, else the shared empty string; no assertion.
    const std::string& GetStringRef() const { return list_->GetStringRefOrEmpty(index_); }
    // BENC_STR only; any other kind, views included, asserts and gives "".
    std::string GetString() const { return list_->CopyOwnedString(index_); }
    // BENC_STR and BENC_STR_VIEW; else (null, 0).
    std::string_view GetStringView() const { return list_->StringViewAt(index_); }

   private:
    List* list_;
    size_t index_;
  };
  using Iterator = BasicIterator<BencodedList>;
  using ConstIterator = BasicIterator<const BencodedList>;

  BencodedList(const BencodedList&) = delete;
  BencodedList& operator=(const BencodedList&) = delete;

  // A list holding copies of count values.
  static BencEntity FromValues(const BencEntity* values, size_t count);

  BencEntity& AsEntity();
  const BencEntity& AsEntity() const;

  size_t GetCount() const;
  // The element when it is a dictionary (a list), else null.
  BencodedDict* GetDict(size_t index);
  const BencodedDict* GetDict(size_t index) const;
  BencodedList* GetList(size_t index);
  const BencodedList* GetList(size_t index) const;
  // BENC_STR; any other kind asserts and gives the shared empty string.
  const std::string& GetStringRef(size_t index) const;
  // BENC_STR; else the shared empty string, without an assertion.
  const std::string& GetStringRefOrEmpty(size_t index) const;
  // BENC_STR only; else null.
  const char* GetStringData(size_t index) const;
  // BENC_STR and BENC_STR_VIEW; else empty.
  std::string GetString(size_t index) const;
  int32_t GetInt(size_t index, int32_t defaultValue) const;
  uint32_t GetUInt(size_t index, uint32_t defaultValue) const;
  int64_t GetInt64(size_t index, int64_t defaultValue) const;
  // Integers and booleans.
  bool GetBool(size_t index, bool defaultValue) const;
  // BENC_STR and BENC_STR_VIEW; any other kind asserts and gives an empty vector.
  ByteVector GetBytes(size_t index) const;
  BencEntity* ElementAt(size_t index);
  const BencEntity* ElementAt(size_t index) const;

  // Appenders return the stored element (null for a wrong-kind list).
  BencEntity* Append(BencEntity&& value);
  BencEntity* AppendInt(int32_t value);
  BencEntity* AppendInt64(int64_t value);
  BencEntity* AppendBool(bool value);
  // length (size_t)-1: text is a C string. A null text is a fatal assertion.
  BencEntity* AppendString(const char* text, size_t length = static_cast<size_t>(-1));
  BencEntity* AppendBytes(const ByteVector& bytes);
  // Borrows the bytes: they must outlive the list or be copied by
  // BencEntity::MakeOwned.
  BencEntity* AppendStringView(const char* data, size_t length);
  BencodedDict* AppendDict();
  BencodedList* AppendList();

  // Later elements move down one place.
  void Erase(size_t index);
  void Clear();
  void Reserve(size_t count);

  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, GetCount()); }
  ConstIterator begin() const { return ConstIterator(this, 0); }
  ConstIterator end() const { return ConstIterator(this, GetCount()); }

 private:
  // Only BencEntity makes one, as its base: that is what makes AsEntity sound.
  friend class BencEntity;
  BencodedList() = default;
  ~BencodedList() = default;

  std::string CopyOwnedString(size_t index) const;
  std::string_view StringViewAt(size_t index) const;
};

// BencEntity derives from BencodedList, so its definition follows this one.
#include "util/BencEntity.h"
