#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/BencNodeAllocator.h"
#include "util/BencSortedMap.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

// Kind codes of a BencEntity. The numbers are part of the value model.
enum BencKind : uint32_t {
  BENC_NONE = 0,
  BENC_INVALID = 1,
  BENC_INT = 2,
  BENC_BIGINT = 3,
  BENC_BOOL = 4,
  BENC_STR = 5,
  BENC_LIST = 6,
  BENC_DICT = 7,
  BENC_STR_VIEW = 8,
  BENC_REF = 9,
  BENC_RAW_VIEW = 10,
  BENC_NULL = 253,
  BENC_DOUBLE = 255,
};

using BencMap = BencSortedMap<BencEntity>;
// Most lists hold a few elements: their arrays come from the slabs that hold
// dictionaries' members.
using BencVector = std::vector<BencEntity, BencNodeAllocator<BencEntity>>;

// The tagged value in which every structured document is held: an integer,
// a boolean, a byte string, a list, a dictionary, or a borrowed form (string
// view, reference to another value, raw view). A value owns its string, list
// or dictionary; views and references own nothing, and what they borrow must
// outlive them. No virtual table; values sit directly in the arrays of lists
// and dictionaries.
//
// A value is also its own dictionary and list view (the empty bases): pass it
// where a BencodedDict& or BencodedList& is wanted, or use AsDict and AsList
// where a name of this class hides the view's (GetInt, GetString, ...).
//
// Not synchronised: one thread uses a value at a time; a value moves to
// another thread as a whole.
class BencEntity final : public BencodedDict, public BencodedList {
 public:
  // Called for each dictionary entry met by Walk, with the entry's key and
  // value, which it may change; returning false skips the rest of that
  // dictionary.
  using WalkCallback = std::function<bool(const std::string& key, BencEntity* value)>;

  BencEntity() noexcept : kind_(BENC_NONE) {}
  // An empty value of the kind: an empty string, list or dictionary; 0 for
  // the integer kinds and doubles; null for views and references.
  explicit BencEntity(BencKind kind);
  // Deep copy; a string view is copied as a view of the same bytes. Copying a
  // reference, an invalid value or a raw view raises a non-fatal assertion: a
  // reference is copied as the value its chain leads to, the others keep only
  // their kind.
  BencEntity(const BencEntity& other);
  // Takes the content over. A string, list or dictionary source keeps its
  // kind, empty; a reference source keeps its kind, pointing at null; a view
  // source is unchanged.
  BencEntity(BencEntity&& other) noexcept : kind_(other.kind_) {
    // Integers are most of a document's values: their move is a copy.
    if (HoldsWord(kind_)) {
      value_.word = other.value_.word;
    } else {
      MoveConstruct(std::move(other));
    }
  }
  // Both assignments accept a source that lives inside this value.
  BencEntity& operator=(const BencEntity& other);
  BencEntity& operator=(BencEntity&& other) noexcept;
  ~BencEntity() { FreeMembers(); }

  // In-place parse of bencoded bytes (strings borrow data): the value read,
  // of any kind; BENC_NONE when the parse fails or data is empty.
  static BencEntity Parse(const char* data, size_t length);

  BencodedDict& AsDict() { return *this; }
  const BencodedDict& AsDict() const { return *this; }
  BencodedList& AsList() { return *this; }
  const BencodedList& AsList() const { return *this; }

  BencKind GetKind() const { return kind_; }
  bool IsDict() const { return kind_ == BENC_DICT; }
  bool IsList() const { return kind_ == BENC_LIST; }
  // BENC_INT or BENC_BIGINT; booleans are not integers for the integer getters.
  bool IsInteger() const { return kind_ == BENC_INT || kind_ == BENC_BIGINT; }
  // BENC_STR or BENC_STR_VIEW.
  bool IsString() const { return kind_ == BENC_STR || kind_ == BENC_STR_VIEW; }

  // Releases the content (recursively) and leaves BENC_NONE.
  void FreeMembers() {
    if (kind_ == BENC_STR || kind_ == BENC_LIST || kind_ == BENC_DICT) ReleaseOwned();
    kind_ = BENC_NONE;
  }

  // Setters release the previous content; a text that they copy may come from it.
  void SetInt(int32_t value);
  void SetInt64(int64_t value);
  void SetBool(bool value);
  // BENC_DOUBLE: the bits of the double in the word.
  void SetDouble(double value);
  // length (size_t)-1: text is a C string. A null text is a fatal assertion.
  void SetString(const char* text, size_t length = static_cast<size_t>(-1));
  void TakeString(std::string&& text);
  void SetUtf8String(const char* text, size_t length = static_cast<size_t>(-1));
  // Borrows the bytes: they must outlive the value or be copied by MakeOwned.
  void SetStringView(const char* data, size_t length);
  void SetReference(BencEntity* target);
  void SetRawView(const void* data, size_t length);

  // Getters never assert; other kinds give the default.
  // BENC_INT, BENC_BIGINT: the low 32 bits. Booleans are not integers here.
  int32_t GetInt(int32_t defaultValue) const {
    return IsInteger() ? static_cast<int32_t>(value_.word) : defaultValue;
  }
  int64_t GetInt64(int64_t defaultValue) const { return IsInteger() ? value_.word : defaultValue; }
  // Integers and booleans: the word != 0.
  bool GetBool(bool defaultValue) const {
    return (IsInteger() || kind_ == BENC_BOOL) ? value_.word != 0 : defaultValue;
  }
  // BENC_DOUBLE, and the integer kinds converted; booleans are not numbers here.
  double GetDouble(double defaultValue) const;
  // Integers, or a text that reads whole as a decimal 64-bit integer: an
  // optional "-" and one or more digits, nothing else.
  int64_t GetIntParsed(int64_t defaultValue) const;
  // Texts only, read as for GetIntParsed.
  std::optional<int64_t> GetInt64FromString() const;
  // Integers and booleans: the word != 0; texts as for GetIntParsed, != 0.
  bool GetBoolParsed(bool defaultValue) const;

  // BENC_STR and BENC_STR_VIEW; any other kind asserts and gives null.
  const char* GetStringData() const;
  // BENC_STR and BENC_STR_VIEW; else empty.
  std::string GetString() const;
  // BENC_STR and BENC_STR_VIEW; else (null, 0).
  std::string_view GetStringView() const;
  // BENC_STR; else (views included) the shared empty string.
  const std::string& GetStringRef() const;
  // Unchecked access to the owned content: callers test the kind first.
  std::string& GetStringUnchecked() { return value_.string; }
  const std::string& GetStringUnchecked() const { return value_.string; }
  BencVector& GetVectorUnchecked() { return value_.list; }
  const BencVector& GetVectorUnchecked() const { return value_.list; }
  BencMap& GetMapUnchecked() { return value_.dict; }
  const BencMap& GetMapUnchecked() const { return value_.dict; }
  // The target of a BENC_REF (null for other kinds).
  BencEntity* GetReference() const { return kind_ == BENC_REF ? value_.reference : nullptr; }

  // The dictionary lookup on a value of any kind; non-dictionaries have no
  // entries and raise no assertion.
  BencEntity* FindKey(BencKey key);
  const BencEntity* FindKey(BencKey key) const;

  // Never true for references, raw views, BENC_NULL, doubles and invalid
  // values. Integer kinds compare by number across kinds; owned strings and
  // views by bytes; dictionary keys by their whole bytes.
  bool Equals(const BencEntity& other) const;
  // Turns every string view inside into an owned string, so that the value
  // outlives the buffer it was parsed from. References are not followed.
  void MakeOwned();
  // Visits every dictionary entry below this value (references followed, see
  // WalkCallback). A value that leads to neither a list nor a dictionary
  // asserts and visits nothing.
  void Walk(const WalkCallback& callback);

  // Becomes an empty dictionary, then the dictionary of the guarded file at
  // path (LoadGuardedBencodedFile, whose result it returns: below 2 is
  // success).
  int32_t LoadGuardedFile(const std::string& path);

  // Given back by the reference-returning accessors when there is no string.
  static const std::string& SharedEmptyString();

  // Text forms. JSON: compact, see BencJson::WriteValue; both names give the
  // same text.
  std::string ToJson() const;
  std::string ToJsonString() const { return ToJson(); }
  // One "path=value" line per scalar, each ended by "\r\n", paths joined
  // with "." from keys and list indexes and cut at 63 characters; a scalar
  // alone gives its bare text. Strings are written unescaped. Kinds without
  // a text here (the empty value, null, doubles, raw views, references,
  // invalid values) contribute nothing and raise a non-fatal assertion.
  std::string ToText() const;
  // An XML-like element tree without declaration or attributes: tag names and
  // string contents are URL-encoded instead of escaped; list elements are
  // named "item"; nested elements are indented by two blanks a level, at
  // most 24. Only integers, owned strings, lists and dictionaries have
  // content; other kinds give an empty element and a non-fatal assertion.
  std::string ToXml(const char* rootName) const;

  // Log-safe masking (Bencoding::IsSensitiveKey names the keys). Both walks
  // change this value in place, references followed, and return it. Under a
  // secret key ("secret", "key", ...) a text becomes "RW***" when its first
  // byte is "A" or "G" (read-write access), "RO***" for "B" or "H" (read-only)
  // and "***" otherwise; any other kind becomes "***" after a non-fatal
  // assertion. Under a credential key ("password", "token", ...) the whole
  // value, whatever its kind, becomes "***". The token texts ("v") inside
  // "key_tokens" become "***". Scalar list elements are never masked.
  BencEntity& RemoveSensitiveInfo();
  // The same; also the byte strings under identifier keys ("share", "peer",
  // "hash", ..., exact case) become their upper-case hexadecimal text, and
  // other kinds there an empty text.
  BencEntity& RemoveSensitiveInfoAndConvertKnownKeysToHex();
  // The JSON text of a copy after RemoveSensitiveInfoAndConvertKnownKeysToHex:
  // the form in which documents reach the log. This value is not changed.
  std::string ToSanitizedJson() const;
  // Replaces this value by the stored form (Secrets::String::ToStored) of its
  // text, an empty text for kinds other than strings, after overwriting the
  // text's bytes with the wipe pattern. For a string view those are the
  // viewed bytes, which must therefore be writable.
  void EncryptSecretValue();

 private:
  struct View {
    const char* data;
    uint64_t length;
  };
  union Value {
    Value() : word(0) {}
    ~Value() {}
    // The integer kinds and the bits of a double.
    int64_t word;
    std::string string;
    BencVector list;
    BencMap dict;
    View view;
    BencEntity* reference;
  };

  // Both expect this value to hold nothing.
  static bool HoldsWord(BencKind kind) {
    return kind == BENC_INT || kind == BENC_BIGINT || kind == BENC_BOOL || kind == BENC_DOUBLE;
  }
  // Destroys the owned string, vector or map; the kind is left to the caller.
  void ReleaseOwned();
  void CopyConstruct(const BencEntity& other);
  void MoveConstruct(BencEntity&& other);
  void SetWord(BencKind kind, int64_t word);
  void InstallString(std::string&& text);
  void WalkContainer(const WalkCallback& callback);

  Value value_;
  BencKind kind_;
};

inline BencEntity& BencodedDict::AsEntity() {
  return static_cast<BencEntity&>(*this);
}
inline const BencEntity& BencodedDict::AsEntity() const {
  return static_cast<const BencEntity&>(*this);
}
inline BencEntity& BencodedList::AsEntity() {
  return static_cast<BencEntity&>(*this);
}
inline const BencEntity& BencodedList::AsEntity() const {
  return static_cast<const BencEntity&>(*this);
}
