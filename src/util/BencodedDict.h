#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

class BencEntity;
class ByteVector;
class PacketBuffer;

// A dictionary key as the dictionary operations take it: a C string or a
// std::string. Keys match as C strings, so a std::string key is looked up by
// its bytes before the first NUL; an insert stores the whole std::string. A
// null pointer stands for the empty key.
class BencKey {
 public:
  BencKey(const char* text) : text_(text) {}
  BencKey(const std::string& text) : text_(text.c_str()), string_(&text) {}

  const char* CString() const { return text_ != nullptr ? text_ : ""; }
  bool IsNull() const { return text_ == nullptr; }
  // The key as it is stored by an insert.
  std::string ToString() const { return string_ != nullptr ? *string_ : std::string(CString()); }

 private:
  const char* text_;
  const std::string* string_ = nullptr;
};

// The dictionary view of a BencEntity. Every BencEntity is a BencodedDict (it
// derives from this empty class), so a value anywhere in a document converts
// to a BencodedDict reference or pointer without a copy and without a cast;
// a BencodedDict never exists on its own. Operations first check that the
// value is a BENC_DICT: otherwise they raise a non-fatal assertion and give
// their fallback (nothing found, the default, nothing stored).
//
// Getters take a default and never assert on the stored value's kind. The
// insert family never overwrites: it returns the value now stored under the
// key, the older one when the key was present, whatever its kind. The replace
// family always leaves the new value stored.
//
// Owned dictionaries are BencEntity values: BencEntity(BENC_DICT).
class BencodedDict {
 public:
  BencodedDict(const BencodedDict&) = delete;
  BencodedDict& operator=(const BencodedDict&) = delete;

  BencEntity& AsEntity();
  const BencEntity& AsEntity() const;

  // Copying parse of a byte range: the value read, whatever its kind (callers
  // test it). A failed parse gives an empty dictionary; so does an empty
  // range, which also raises a non-fatal assertion.
  static BencEntity FromBytes(const void* data, size_t length);
  // In-place parse (strings borrow data): the dictionary read. A failed parse
  // or a value of another kind gives an empty dictionary and a false flag.
  static BencEntity Parse(const void* data, size_t length, bool* success = nullptr);
  // Writes value in bencoding (exactly the bytes of Bencoding::SerializeTo)
  // into the packet buffer, which grows as needed.
  static void SerializeToSpan(PacketBuffer& buffer, const BencEntity& value);

  // The bencoded bytes (Bencoding::Serialize); a value that is not a
  // dictionary raises a non-fatal assertion and is written anyway.
  ByteVector Serialize() const;

  // The value stored under key, or null. Find and Get are the same lookup.
  BencEntity* Find(BencKey key);
  const BencEntity* Find(BencKey key) const;
  BencEntity* Get(BencKey key) { return Find(key); }
  const BencEntity* Get(BencKey key) const { return Find(key); }

  // BENC_STR only; else the shared empty string.
  const std::string& GetStringRef(BencKey key) const;
  // BENC_STR and BENC_STR_VIEW; else (null, 0).
  std::string_view GetStringView(BencKey key) const;
  // BENC_STR and BENC_STR_VIEW; else empty.
  std::string GetString(BencKey key) const;
  // BENC_STR only; else null.
  const char* GetCString(BencKey key) const;
  int32_t GetInt(BencKey key, int32_t defaultValue) const;
  uint32_t GetUInt(BencKey key, uint32_t defaultValue) const;
  int64_t GetInt64(BencKey key, int64_t defaultValue) const;
  // Integers and booleans.
  bool GetBool(BencKey key, bool defaultValue) const;
  // Integers only (not booleans): the low 32 bits != 0.
  bool GetIntAsBool(BencKey key, bool defaultValue) const;
  // Integers, booleans, and texts that read whole as a decimal 64-bit integer.
  bool GetBoolParsed(BencKey key, bool defaultValue) const;
  // BENC_STR and BENC_STR_VIEW; a value of another kind also asserts.
  ByteVector GetBytes(BencKey key) const;

  // Insert family. A wrong-kind dictionary stores nothing and gives null; a
  // null key stores under the empty key and asserts.
  BencEntity* Insert(BencKey key, BencEntity&& value);
  BencEntity* InsertCopy(BencKey key, const BencEntity& value);
  // The stored value and whether this call stored it.
  std::pair<BencEntity*, bool> Emplace(BencKey key, BencEntity&& value);
  BencEntity* FindOrInsert(std::string&& key, BencEntity&& value);
  BencEntity* InsertInt(BencKey key, int32_t value);
  BencEntity* InsertInt64(BencKey key, int64_t value);
  BencEntity* InsertBool(BencKey key, bool value);
  // length (size_t)-1: text is a C string. A null text is a fatal assertion.
  BencEntity* InsertString(BencKey key, const char* text, size_t length = static_cast<size_t>(-1));
  BencEntity* InsertString(BencKey key, const std::string& text);
  BencEntity* InsertBytes(BencKey key, const void* bytes, size_t length);
  BencEntity* InsertByteVector(BencKey key, const ByteVector& bytes);
  BencEntity* InsertUtf8String(BencKey key, const char* text,
                               size_t length = static_cast<size_t>(-1));
  BencEntity* InsertUtf8String(BencKey key, std::string_view text);
  // Borrows the bytes: they must outlive the dictionary or be copied by
  // BencEntity::MakeOwned.
  BencEntity* InsertStringView(BencKey key, const char* data, size_t length);
  BencEntity* InsertList(BencKey key);
  BencEntity* InsertDict(BencKey key);

  // Replace family: returns the stored value (null for a wrong-kind
  // dictionary). value may live inside the entry it replaces.
  BencEntity* Replace(BencKey key, BencEntity&& value);
  BencEntity* ReplaceCopy(BencKey key, const BencEntity& value);
  void Delete(BencKey key);

  // ---- Dotted paths, change merge and query strings (BencodedDictPaths.cpp)

  // The value under a "."-separated key path ("a.b": key b of the dictionary
  // under key a), or null when a component is missing or leads through a value
  // that is no dictionary. Empty components are keys too: "" is the empty key.
  // A value that is no dictionary has no paths (no assertion), so any text,
  // console input included, is safe here.
  BencEntity* FindPath(std::string_view path);
  const BencEntity* FindPath(std::string_view path) const;

  // Brings base up to date with update and returns the change report: a new
  // dictionary that holds, for each value of update that differs from or is
  // missing in base, a BENC_REF to base's now updated value, with changed
  // dictionaries reported as nested reports. Keys of update that are one of
  // skippedKeys (same bytes) are left out at the top level. Base entries
  // missing from update stay. update is consumed: its values are moved out,
  // and what is left of it is for the caller to discard. The report points
  // into base, which must outlive it and stay unchanged while it is used.
  // An update value whose kind differs from base's is reported as a changed
  // value after a non-fatal assertion.
  static BencEntity MergeChanges(BencodedDict& base, BencodedDict& update,
                                 std::span<const std::string_view> skippedKeys = {});

  // Reads "path?k=v&k2=v2" into {path: {k: v, k2: v2}}: keys as they are,
  // values URL-decoded (UrlDecodeString) as BENC_STR. Text without "?", or
  // with nothing after it, is all query, under the empty path. Items without
  // "=" or with an empty key are skipped. A repeated key, with repeat set,
  // turns its value into a list of every value in order; without, the last
  // value wins.
  static BencEntity FromQueryString(std::string_view text, bool repeat);
  // Puts the text under key of the dictionary parameters; with repeat, a key
  // already present turns its value into a list of every value in order,
  // without, the last value wins.
  static void AddQueryValue(BencEntity& parameters, std::string key, std::string value,
                            bool repeat);

  // The dictionary that a JSON text holds; an empty dictionary when the text
  // does not parse or holds something else.
  static BencEntity FromJson(std::string_view json);

  // The body of an HTTP reply in the form a content type asks for, chosen by
  // case-sensitive prefix: "text/xml" gives ToXml under rootName and
  // "text/ascii" gives ToText, each setting *replyContentType to its type with
  // "; charset=UTF-8"; "application/jsonrequest" sets that type and gives
  // JSON; anything else, or no content type, gives JSON and leaves
  // *replyContentType alone. A callback name wraps the JSON as
  // callback(json); when it holds anything but letters, digits, "_", "$" and
  // "." it is ignored, since it comes from the request and lands in script.
  std::string FormatForContentType(const char* contentType, const char* rootName,
                                   const char** replyContentType, const char* callbackName) const;

 private:
  // Only BencEntity makes one, as its base: that is what makes AsEntity sound.
  friend class BencEntity;
  BencodedDict() = default;
  ~BencodedDict() = default;
};

// BencEntity derives from BencodedDict, so its definition follows this one.
#include "util/BencEntity.h"
