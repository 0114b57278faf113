#include "util/BencodedDict.h"

#include "logging/Log.h"
#include "util/Bencoding.h"
#include "util/BencodingWriter.h"
#include "util/ByteVector.h"
#include "util/FoundValue.h"
#include "util/PacketBuffer.h"

namespace {

BencMap* CheckedMap(BencodedDict& dict) {
  BencEntity& self = dict.AsEntity();
  if (self.IsDict()) return &self.GetMapUnchecked();
  ASSERT_FAILED();
  return nullptr;
}

// Stores a value built from valueArgs under the key unless the key is present;
// the stored key comes from makeKey, called only when the entry is new.
template <typename MakeKey, typename... ValueArgs>
std::pair<BencEntity*, bool> EmplaceEntry(BencMap& map, const char* lookup, MakeKey&& makeKey,
                                          ValueArgs&&... valueArgs) {
  const auto [stored, inserted] = map.FindOrEmplace(
      BencKeyLookup(lookup), std::forward<MakeKey>(makeKey), std::forward<ValueArgs>(valueArgs)...);
  return {&stored->second, inserted};
}

// The insert family's common step: kind and key checks, then EmplaceEntry.
template <typename... ValueArgs>
std::pair<BencEntity*, bool> InsertEntry(BencodedDict& dict, BencKey key,
                                         ValueArgs&&... valueArgs) {
  BencMap* map = CheckedMap(dict);
  if (map == nullptr) return {nullptr, false};
  if (key.IsNull()) ASSERT_FAILED();
  return EmplaceEntry(
      *map, key.CString(), [&key] { return key.ToString(); },
      std::forward<ValueArgs>(valueArgs)...);
}

}  // namespace

BencEntity BencodedDict::FromBytes(const void* data, size_t length) {
  if (length == 0) {
    ASSERT_FAILED();
    return BencEntity(BENC_DICT);
  }
  BencEntity value;
  const char* begin = static_cast<const char*>(data);
  if (Bencoding::Parse(begin, value, begin + length) == nullptr) return BencEntity(BENC_DICT);
  return value;
}

BencEntity BencodedDict::Parse(const void* data, size_t length, bool* success) {
  BencEntity value;
  const bool parsed =
      Bencoding::ParseInPlace(static_cast<const char*>(data), length, value) != nullptr &&
      value.IsDict();
  if (success != nullptr) *success = parsed;
  return parsed ? std::move(value) : BencEntity(BENC_DICT);
}

void BencodedDict::SerializeToSpan(PacketBuffer& buffer, const BencEntity& value) {
  BencodingWriter<PacketBuffer> writer(buffer);
  writer.Write(value);
}

ByteVector BencodedDict::Serialize() const {
  const BencEntity& self = AsEntity();
  if (!self.IsDict()) ASSERT_FAILED();
  return Bencoding::Serialize(self);
}

BencEntity* BencodedDict::Find(BencKey key) {
  BencMap* map = CheckedMap(*this);
  if (map == nullptr) return nullptr;
  const auto found = map->find(BencKeyLookup(key.CString()));
  return found == map->end() ? nullptr : &found->second;
}

const BencEntity* BencodedDict::Find(BencKey key) const {
  return const_cast<BencodedDict*>(this)->Find(key);
}

const std::string& BencodedDict::GetStringRef(BencKey key) const {
  return FoundValue(Find(key)).StringRef();
}

std::string_view BencodedDict::GetStringView(BencKey key) const {
  return FoundValue(Find(key)).StringView();
}

std::string BencodedDict::GetString(BencKey key) const {
  return FoundValue(Find(key)).String();
}

const char* BencodedDict::GetCString(BencKey key) const {
  return FoundValue(Find(key)).CString();
}

int32_t BencodedDict::GetInt(BencKey key, int32_t defaultValue) const {
  return FoundValue(Find(key)).Int(defaultValue);
}

uint32_t BencodedDict::GetUInt(BencKey key, uint32_t defaultValue) const {
  return static_cast<uint32_t>(GetInt(key, static_cast<int32_t>(defaultValue)));
}

int64_t BencodedDict::GetInt64(BencKey key, int64_t defaultValue) const {
  return FoundValue(Find(key)).Int64(defaultValue);
}

bool BencodedDict::GetBool(BencKey key, bool defaultValue) const {
  return FoundValue(Find(key)).Bool(defaultValue);
}

bool BencodedDict::GetIntAsBool(BencKey key, bool defaultValue) const {
  const BencEntity* value = Find(key);
  if (value == nullptr || !value->IsInteger()) return defaultValue;
  return value->GetInt(0) != 0;
}

bool BencodedDict::GetBoolParsed(BencKey key, bool defaultValue) const {
  return FoundValue(Find(key)).BoolParsed(defaultValue);
}

ByteVector BencodedDict::GetBytes(BencKey key) const {
  return FoundValue(Find(key)).Bytes();
}

BencEntity* BencodedDict::Insert(BencKey key, BencEntity&& value) {
  return InsertEntry(*this, key, std::move(value)).first;
}

BencEntity* BencodedDict::InsertCopy(BencKey key, const BencEntity& value) {
  return InsertEntry(*this, key, value).first;
}

std::pair<BencEntity*, bool> BencodedDict::Emplace(BencKey key, BencEntity&& value) {
  return InsertEntry(*this, key, std::move(value));
}

BencEntity* BencodedDict::FindOrInsert(std::string&& key, BencEntity&& value) {
  BencMap* map = CheckedMap(*this);
  if (map == nullptr) return nullptr;
  const char* lookup = key.c_str();
  return EmplaceEntry(
             *map, lookup, [&key] { return std::move(key); }, std::move(value))
      .first;
}

BencEntity* BencodedDict::InsertInt(BencKey key, int32_t value) {
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->SetInt(value);
  return stored;
}

BencEntity* BencodedDict::InsertInt64(BencKey key, int64_t value) {
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->SetInt64(value);
  return stored;
}

BencEntity* BencodedDict::InsertBool(BencKey key, bool value) {
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->SetBool(value);
  return stored;
}

BencEntity* BencodedDict::InsertString(BencKey key, const char* text, size_t length) {
  if (text == nullptr) ASSERT_FATAL();
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->SetString(text, length);
  return stored;
}

BencEntity* BencodedDict::InsertString(BencKey key, const std::string& text) {
  return InsertString(key, text.data(), text.size());
}

BencEntity* BencodedDict::InsertBytes(BencKey key, const void* bytes, size_t length) {
  return InsertString(key, static_cast<const char*>(bytes), length);
}

BencEntity* BencodedDict::InsertByteVector(BencKey key, const ByteVector& bytes) {
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->TakeString(std::string(bytes.begin(), bytes.end()));
  return stored;
}

BencEntity* BencodedDict::InsertUtf8String(BencKey key, const char* text, size_t length) {
  if (text == nullptr) ASSERT_FATAL();
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->SetUtf8String(text, length);
  return stored;
}

BencEntity* BencodedDict::InsertUtf8String(BencKey key, std::string_view text) {
  // An empty view may have no data pointer; it still stands for an empty text.
  return InsertUtf8String(key, text.empty() ? "" : text.data(), text.size());
}

BencEntity* BencodedDict::InsertStringView(BencKey key, const char* data, size_t length) {
  const auto [stored, inserted] = InsertEntry(*this, key);
  if (inserted) stored->SetStringView(data, length);
  return stored;
}

BencEntity* BencodedDict::InsertList(BencKey key) {
  return InsertEntry(*this, key, BENC_LIST).first;
}

BencEntity* BencodedDict::InsertDict(BencKey key) {
  return InsertEntry(*this, key, BENC_DICT).first;
}

BencEntity* BencodedDict::Replace(BencKey key, BencEntity&& value) {
  BencMap* map = CheckedMap(*this);
  if (map == nullptr) return nullptr;
  BencEntity* stored = EmplaceEntry(*map, key.CString(), [&key] { return key.ToString(); }).first;
  // Move assignment takes value over before releasing what it replaces, so a
  // value from inside the old entry survives.
  *stored = std::move(value);
  return stored;
}

BencEntity* BencodedDict::ReplaceCopy(BencKey key, const BencEntity& value) {
  // Copied before anything changes, so that a value holding this dictionary
  // is copied as it was.
  return Replace(key, BencEntity(value));
}

void BencodedDict::Delete(BencKey key) {
  BencMap* map = CheckedMap(*this);
  if (map == nullptr) return;
  if (key.IsNull()) ASSERT_FAILED();
  const auto found = map->find(BencKeyLookup(key.CString()));
  if (found != map->end()) map->erase(found);
}
